// The hpack-test-case stories (github.com/http2jp/hpack-test-case), read for the HPACK tests
// and the HPACK benchmark. A story is a list of cases that share one compression context; each
// case has the encoded block ("wire", absent in raw-data), the header list it decodes to, and
// the SETTINGS_HEADER_TABLE_SIZE in force when the story's encoder changed it.
#pragma once

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Classes.h"

namespace kezHPackStories {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Case {
  std::optional<size_t> tableSize;
  TBytes wire;
  Fields headers;
};

using Story = std::vector<Case>;

inline TBytes FromHex(std::string_view hex) {
  TBytes bytes;
  int high = -1;
  for (const char c : hex) {
    if (c == ' ') continue;
    const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<uint8_t>(high * 16 + digit));
      high = -1;
    }
  }
  return bytes;
}

// Just enough JSON for the story files: objects, arrays, strings and numbers.
struct Json {
  std::string text;  // a string, or a number's characters
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;

  const Json* Get(std::string_view name) const {
    for (const auto& [key, value] : members)
      if (key == name) return &value;
    return nullptr;
  }
};

class JsonReader {
 public:
  explicit JsonReader(std::string text) : FText(std::move(text)) {}

  Json Read() {
    Json value;
    Skip();
    const char c = FText.at(FPos);
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++FPos;
      while (Skip(), FText.at(FPos) != close) {
        if (c == '{') {
          std::string key = Read().text;
          Skip();
          ++FPos;  // ':'
          value.members.emplace_back(std::move(key), Read());
        } else {
          value.items.push_back(Read());
        }
        Skip();
        if (FText.at(FPos) == ',') ++FPos;
      }
      ++FPos;
    } else if (c == '"') {
      value.text = ReadString();
    } else {
      while (FPos < FText.size() &&
             std::string_view("-+.eE0123456789").find(FText[FPos]) != std::string_view::npos)
        value.text += FText[FPos++];
    }
    return value;
  }

 private:
  void Skip() {
    while (FPos < FText.size() && std::isspace(static_cast<unsigned char>(FText[FPos]))) ++FPos;
  }

  std::string ReadString() {
    std::string out;
    ++FPos;
    while (FText.at(FPos) != '"') {
      char c = FText[FPos++];
      if (c == '\\') {
        c = FText.at(FPos++);
        if (c == 'n') c = '\n';
        if (c == 't') c = '\t';
        if (c == 'r') c = '\r';
        if (c == 'u') {
          // The stories escape only ASCII this way.
          const unsigned long code = std::stoul(FText.substr(FPos, 4), nullptr, 16);
          if (code >= 0x80) throw std::runtime_error("non-ASCII \\u escape in a story");
          c = static_cast<char>(code);
          FPos += 4;
        }
      }
      out += c;
    }
    ++FPos;
    return out;
  }

  std::string FText;
  size_t FPos = 0;
};

inline Story ReadStory(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  const Json json = JsonReader(text.str()).Read();
  Story story;
  for (const Json& item : json.Get("cases")->items) {
    Case c;
    if (const Json* size = item.Get("header_table_size")) c.tableSize = std::stoul(size->text);
    if (const Json* wire = item.Get("wire")) c.wire = FromHex(wire->text);
    for (const Json& field : item.Get("headers")->items)
      c.headers.emplace_back(field.members.at(0).first, field.members.at(0).second.text);
    story.push_back(std::move(c));
  }
  return story;
}

// The stories of one directory of the test-case tree, in file-name order; none when the
// directory is missing.
inline std::vector<Story> ReadStories(const std::filesystem::path& root,
                                      const std::string& directory) {
  const std::filesystem::path dir = root / directory;
  std::vector<std::filesystem::path> paths;
  if (std::filesystem::is_directory(dir)) {
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      if (entry.path().extension() == ".json") paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  std::vector<Story> stories;
  for (const auto& path : paths) stories.push_back(ReadStory(path));
  return stories;
}

}  // namespace kezHPackStories
