#include "PageProducer.h"

#include "SysUtils.h"

namespace {

bool IsBlank(char c) {
  return static_cast<unsigned char>(c) <= ' ';
}

bool IsQuote(char c) {
  return c == '"' || c == '\'';
}

// Where the tag that starts its parameters at `pos` ends: the position of its closing ">",
// or npos. A quote counts only where a value starts (right after "="), so an apostrophe in a
// bare word cannot swallow the rest of the page; an unclosed quote is taken literally.
size_t FindTagEnd(std::string_view text, size_t pos) {
  while (pos < text.size()) {
    char c = text[pos];
    if (c == '>') return pos;
    if (c == '=' && pos + 1 < text.size() && IsQuote(text[pos + 1])) {
      size_t close = text.find(text[pos + 1], pos + 2);
      if (close != std::string_view::npos) {
        pos = close + 1;
        continue;
      }
    }
    ++pos;
  }
  return std::string_view::npos;
}

}  // namespace

TTag TPageProducer::TagOfName(std::string_view name) {
  static constexpr struct {
    std::string_view name;
    TTag tag;
  } kTags[] = {{"LINK", tgLink},         {"IMAGE", tgImage},   {"TABLE", tgTable},
               {"IMAGEMAP", tgImageMap}, {"OBJECT", tgObject}, {"EMBED", tgEmbed}};
  for (const auto& entry : kTags)
    if (SameText(name, entry.name)) return entry.tag;
  return tgCustom;
}

void TPageProducer::ParseTagParams(std::string_view text, TStringList& params) {
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    if (pos >= text.size()) break;
    std::string item;
    while (pos < text.size() && !IsBlank(text[pos])) {
      char c = text[pos];
      if (c == '=' && pos + 1 < text.size() && IsQuote(text[pos + 1])) {
        size_t close = text.find(text[pos + 1], pos + 2);
        if (close != std::string_view::npos) {
          item += '=';
          item.append(text.substr(pos + 2, close - pos - 2));
          pos = close + 1;
          continue;
        }
      }
      item += c;
      ++pos;
    }
    params.Add(std::move(item));
  }
}

std::string TPageProducer::HandleTag(const std::string& tagString, TStringList& tagParams) {
  std::string replaceText;
  if (OnHTMLTag) OnHTMLTag(this, TagOfName(tagString), tagString, tagParams, replaceText);
  return replaceText;
}

std::string TPageProducer::ContentFromString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find("<#", pos);
    if (open == std::string_view::npos) break;
    size_t end = FindTagEnd(text, open + 2);
    if (end == std::string_view::npos) break;  // an unclosed tag is plain text
    out.append(text.substr(pos, open - pos));

    size_t nameEnd = open + 2;
    while (nameEnd < end && !IsBlank(text[nameEnd])) ++nameEnd;
    std::string tagString(text.substr(open + 2, nameEnd - open - 2));
    TStringList tagParams;
    ParseTagParams(text.substr(nameEnd, end - nameEnd), tagParams);
    out += HandleTag(tagString, tagParams);
    pos = end + 1;
  }
  out.append(text.substr(pos));
  return out;
}

std::string TPageProducer::ContentFromStream(TStream& stream) {
  TBytes bytes = stream.ReadRemaining();
  return ContentFromString(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void TPageProducer::LoadFromFile(const std::string& fileName) {
  HTMLDoc.Clear();
  TStringStream file;
  file.LoadFromFile(fileName);
  HTMLDoc.SetText(file.DataString());
}

std::string TPageProducer::Content() {
  if (!HTMLFile.empty()) {
    TFileStream file(HTMLFile, fmOpenRead | fmShareDenyWrite);
    return ContentFromStream(file);
  }
  return ContentFromString(HTMLDoc.Text());
}
