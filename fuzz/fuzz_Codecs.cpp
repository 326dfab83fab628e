// Percent-decoding in both forms and lenient base64 over arbitrary bytes, with the round trips
// that must hold: decoding what was encoded gives the bytes back. A target's path decoded
// without parsing must be what the parsed target's path and document decode to.
#include <cstdlib>
#include <string>
#include <string_view>

#include "Codecs.h"
#include "IdURI.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string bytes = PercentDecode(text);
  Check(bytes.size() <= text.size());
  Check(PercentDecode(TIdURI::PathEncode(text)) == text);
  // A "%uXXXX" escape (6 characters) gives at most 4 bytes, a surrogate pair (12) 4.
  Check(PercentDecode(text, pfBytesAndUnicode).size() <= text.size());

  // A target of the HTTP/2 file path: it begins with "/".
  const std::string target = "/" + std::string(text);
  std::string decodedPath;
  TIdURI::DecodeTargetPath(target, decodedPath);
  const TIdURI uri(std::string_view(target).substr(0, target.find('?')));
  Check(decodedPath == TIdURI::URLDecode(uri.Path) + TIdURI::URLDecode(uri.Document));

  Check(Base64DecodeLenient(text).size() <= text.size() * 3 / 4 + 1);
  const std::string encoded = Base64Encode(text);
  Check(encoded.size() == (text.size() + 2) / 3 * 4);
  Check(Base64DecodeLenient(encoded) == text);

  const std::string hex = HexEncode(std::span<const uint8_t>(data, size));
  for (size_t i = 0; i < size; ++i)
    Check(HexDigitValue(hex[2 * i]) * 16 + HexDigitValue(hex[2 * i + 1]) == data[i]);
  return 0;
}
