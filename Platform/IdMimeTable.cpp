#include "IdMimeTable.h"

#include <mutex>

#include "SysUtils.h"

namespace {

constexpr struct {
  const char* ext;
  const char* type;
} kBuiltInTypes[] = {
    {".html", "text/html"},     {".htm", "text/html"},
    {".js", "text/javascript"}, {".mjs", "text/javascript"},
    {".css", "text/css"},       {".json", "application/json"},
    {".png", "image/png"},      {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},    {".gif", "image/gif"},
    {".svg", "image/svg+xml"},  {".ico", "image/vnd.microsoft.icon"},
    {".txt", "text/plain"},     {".wasm", "application/wasm"},
};

std::string NormalisedExt(std::string_view ext) {
  std::string result = LowerCase(ext);
  if (result.empty() || result.front() != '.') result.insert(result.begin(), '.');
  return result;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

}  // namespace

void TIdMimeTable::EnsureLoaded() const {
  std::call_once(FLoaded, [this] {
    TStringList lines;
    bool read = false;
    try {
      TStringStream file;
      file.LoadFromFile(FFileName);
      lines.SetText(file.DataString());
      read = true;
    } catch (const EStreamError&) {
    }
    std::unique_lock lock(FLock);
    if (read) {
      LoadLocked(lines);
    } else {
      for (const auto& entry : kBuiltInTypes) AddLocked(entry.ext, entry.type);
    }
  });
}

void TIdMimeTable::AddLocked(std::string_view ext, std::string_view mimeType) const {
  if (ext.empty() || ext == "." || mimeType.empty()) return;
  std::string key = NormalisedExt(ext);
  if (FTypes.emplace(key, std::string(mimeType)).second)
    FExtensions.emplace(LowerCase(mimeType), key);
}

void TIdMimeTable::AddMimeType(std::string_view ext, std::string_view mimeType) {
  EnsureLoaded();
  std::unique_lock lock(FLock);
  AddLocked(ext, mimeType);
}

void TIdMimeTable::LoadFromStrings(const TStringList& lines) {
  EnsureLoaded();
  std::unique_lock lock(FLock);
  LoadLocked(lines);
}

void TIdMimeTable::LoadLocked(const TStringList& lines) const {
  for (const std::string& line : lines) {
    std::string_view text = line;
    text = text.substr(0, text.find('#'));
    std::string_view type;
    size_t pos = 0;
    while (pos < text.size()) {
      while (pos < text.size() && IsBlank(text[pos])) ++pos;
      size_t start = pos;
      while (pos < text.size() && !IsBlank(text[pos])) ++pos;
      if (start == pos) break;
      std::string_view word = text.substr(start, pos - start);
      if (type.empty()) {
        type = word;
      } else {
        AddLocked(word, type);
      }
    }
  }
}

std::string TIdMimeTable::GetFileMIMEType(std::string_view fileName) const {
  // The extension is after the last dot of the last segment: a separator first means none.
  size_t dot = fileName.size();
  while (dot > 0 && fileName[dot - 1] != '.' && fileName[dot - 1] != '/' &&
         fileName[dot - 1] != '\\')
    --dot;
  if (dot == 0 || fileName[dot - 1] != '.') return DefaultMIMEType;
  --dot;
  EnsureLoaded();
  std::shared_lock lock(FLock);
  auto found = FTypes.find(LowerCase(fileName.substr(dot)));
  return found == FTypes.end() ? DefaultMIMEType : found->second;
}

std::string TIdMimeTable::GetDefaultFileExt(std::string_view mimeType) const {
  EnsureLoaded();
  std::shared_lock lock(FLock);
  auto found = FExtensions.find(LowerCase(mimeType));
  return found == FExtensions.end() ? std::string() : found->second;
}

size_t TIdMimeTable::Count() const {
  EnsureLoaded();
  std::shared_lock lock(FLock);
  return FTypes.size();
}
