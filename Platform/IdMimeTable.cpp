#include "IdMimeTable.h"

#include <algorithm>
#include <array>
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
  FStamp.store(NextStamp(), std::memory_order_release);
}

void TIdMimeTable::LoadFromStrings(const TStringList& lines) {
  EnsureLoaded();
  std::unique_lock lock(FLock);
  LoadLocked(lines);
  FStamp.store(NextStamp(), std::memory_order_release);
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

namespace {

// The extension (with its dot) after the last dot of the last segment; empty when a separator
// comes first.
std::string_view FileExtension(std::string_view aFileName) {
  size_t dot = aFileName.size();
  while (dot > 0 && aFileName[dot - 1] != '.' && aFileName[dot - 1] != '/' &&
         aFileName[dot - 1] != '\\')
    --dot;
  if (dot == 0 || aFileName[dot - 1] != '.') return {};
  return aFileName.substr(dot - 1);
}

bool SameLetters(std::string_view aLower, std::string_view aText) noexcept {
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return std::equal(aLower.begin(), aLower.end(), aText.begin(), aText.end(),
                    [&fold](char a, char b) { return a == fold(b); });
}

}  // namespace

std::string TIdMimeTable::GetFileMIMEType(std::string_view fileName) const {
  const std::string_view ext = FileExtension(fileName);
  if (ext.empty()) return DefaultMIMEType;
  EnsureLoaded();
  std::shared_lock lock(FLock);
  auto found = FTypes.find(LowerCase(ext));
  return found == FTypes.end() ? DefaultMIMEType : found->second;
}

void TIdMimeTable::FileMIMEType(std::string_view fileName, std::string& aType) const {
  const std::string_view ext = FileExtension(fileName);
  if (ext.empty()) {
    aType.assign(DefaultMIMEType);
    return;
  }
  // The thread's last answers, each with the stamp of the table it came from.
  struct TKept {
    uint64_t Stamp = 0;
    std::string Ext;  // lower case
    std::string Type;
  };
  constexpr size_t kKept = 8;
  thread_local std::array<TKept, kKept> kept;
  thread_local size_t next = 0;
  const uint64_t stamp = FStamp.load(std::memory_order_acquire);
  for (const TKept& answer : kept) {
    if (answer.Stamp == stamp && SameLetters(answer.Ext, ext)) {
      aType.assign(answer.Type);
      return;
    }
  }
  TKept& answer = kept[next];
  next = (next + 1) % kKept;
  answer.Stamp = 0;  // matches nothing until it is whole again
  answer.Ext = LowerCase(ext);
  {
    EnsureLoaded();
    std::shared_lock lock(FLock);
    auto found = FTypes.find(answer.Ext);
    answer.Type.assign(found == FTypes.end() ? std::string_view(DefaultMIMEType)
                                             : std::string_view(found->second));
  }
  answer.Stamp = stamp;
  aType.assign(answer.Type);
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
