// The small codecs that the platform layer and the engine share: hexadecimal digits,
// percent-decoding and base64 (RFC 4648 alphabet, "=" padding). Text is bytes as they are.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

inline constexpr char kHexDigitsUpper[] = "0123456789ABCDEF";

// 0 to 15 for a hexadecimal digit of either case, -1 for any other character.
int HexDigitValue(char c) noexcept;

// Two upper-case hexadecimal digits per byte.
std::string HexEncode(std::span<const uint8_t> bytes);

enum TPercentForms {
  pfBytes,           // "%XX" only: document paths, where "%u" is no escape
  pfBytesAndUnicode  // also "%uXXXX": request URIs as browsers of old encoded them
};

// "%XX" becomes the byte XX; with pfBytesAndUnicode "%uXXXX" becomes the UTF-8 form of that
// UTF-16 unit (a surrogate pair given as two escapes becomes one character, a lone surrogate
// U+FFFD). A "%" not followed by a valid escape stays as it is; "+" is not a space.
std::string PercentDecode(std::string_view text, TPercentForms forms = pfBytes);

std::string Base64Encode(std::span<const uint8_t> bytes);
std::string Base64Encode(std::string_view bytes);
// Lenient, as MIME decoders are: characters outside the alphabet (line breaks, spaces) are
// skipped, decoding stops at the first "=", and bits short of a whole byte are dropped.
std::string Base64DecodeLenient(std::string_view text);
