// Arbitrary bytes through the parser, the writer and node values: nothing may crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kezJSON.h"

namespace {

// Reads the values of the first few nodes of every level, as the command layer does.
void ReadValues(IkezJSON& document, int depth) {
  for (int32_t i = 0; i < document.Count() && i < 4; ++i) {
    auto node = document.GetItem(i);
    (void)node->Value();
    if (depth < 16 && node->Count() > 0) ReadValues(*node->JSONObject(), depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  TkezJSON document;
  document.Read(text);
  const std::string written = document.Text();
  ReadValues(document, 0);

  // What the writer produced parses again; escaped text is added as a member.
  TkezJSON again;
  again.Read(written);
  again.SetEscapeStrings(true);
  again.AddPair(text.substr(0, 16), text);
  (void)again.Text();
  return 0;
}
