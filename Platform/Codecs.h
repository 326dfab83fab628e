// The small codecs that the platform layer and the engine share: hexadecimal digits,
// percent-decoding, base64 (RFC 4648 alphabet, "=" padding) and the rules of well-formed UTF-8.
// Text is bytes as they are.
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
// The same, appended to out.
void PercentDecodeAppend(std::string_view text, TPercentForms forms, std::string& out);

std::string Base64Encode(std::span<const uint8_t> bytes);
std::string Base64Encode(std::string_view bytes);
// Lenient, as MIME decoders are: characters outside the alphabet (line breaks, spaces) are
// skipped, decoding stops at the first "=", and bits short of a whole byte are dropped.
std::string Base64DecodeLenient(std::string_view text);

// The URL-safe alphabet ("-" and "_") without padding (RFC 4648 section 5, as JOSE uses it).
std::string Base64URLEncode(std::span<const uint8_t> bytes);
std::string Base64URLEncode(std::string_view bytes);
// Strict: only the URL-safe alphabet, no padding, no blanks, a length that a whole number of
// bytes gives, and unused trailing bits zero (one text per byte string). False on any fault.
bool Base64URLDecodeStrict(std::string_view text, std::string& bytes);

// Well-formed UTF-8 by the table of RFC 3629 (Unicode's Table 3-7): no overlong forms, no
// surrogates, nothing above U+10FFFF.

// What a byte allows as the first of a sequence: the sequence's length (1 for ASCII, 2 to 4 for
// a lead byte, 0 for a byte that starts none: 80 to C1 and F5 to FF) and the range of the
// sequence's second byte. Every further byte is 80 to BF.
struct TUTF8Lead {
  uint8_t Length;
  uint8_t Low;
  uint8_t High;
};
TUTF8Lead UTF8Lead(uint8_t aByte) noexcept;

// The sequence at the start of a text: when well formed, its length and code point; otherwise
// Length 0, CodePoint U+FFFD and Bad the length of its maximal ill-formed part (Unicode's
// "maximal subpart": the lead byte and the continuation bytes that fit, at least 1), which a
// decoder replaces by one U+FFFD.
struct TUTF8Sequence {
  size_t Length;
  size_t Bad;
  char32_t CodePoint;
};
// aBytes must not be empty.
TUTF8Sequence UTF8DecodeAt(std::span<const uint8_t> aBytes) noexcept;

// A byte that continues a sequence: 80 to BF.
constexpr bool IsUTF8Continuation(uint8_t aByte) noexcept {
  return (aByte & 0xC0) == 0x80;
}

// Checks a text as its bytes arrive, in pieces cut anywhere: Feed fails at the first byte that
// no well-formed text can have where it stands, and a sequence cut between two pieces is carried
// over. ASCII runs are checked a word at a time; nothing is allocated.
class TUTF8Validator {
 public:
  // False from the first ill-formed byte on.
  bool Feed(std::span<const uint8_t> aBytes) noexcept;
  bool Failed() const noexcept { return FFailed; }
  // The bytes so far are well formed and end between two sequences.
  bool Complete() const noexcept { return !FFailed && FNeed == 0; }
  // The sequence left open at the end of the bytes so far: its lead byte and how many of its
  // bytes came (0: none is open, or the text failed).
  uint8_t OpenLead() const noexcept { return FNeed == 0 ? 0 : FLead; }
  uint8_t OpenCount() const noexcept { return FNeed == 0 ? 0 : FSeen; }
  // For the next text.
  void Reset() noexcept { *this = TUTF8Validator(); }

 private:
  bool Fail() noexcept {
    FFailed = true;
    FNeed = 0;  // a failed text has no open sequence
    return false;
  }

  uint8_t FNeed = 0;    // bytes still to come in the open sequence
  uint8_t FLow = 0x80;  // range of the next of them
  uint8_t FHigh = 0xBF;
  uint8_t FLead = 0;  // the open sequence's lead byte and the count of its bytes that came
  uint8_t FSeen = 0;
  bool FFailed = false;
};

// How far aBytes is whole well-formed sequences: its size when all of it is; otherwise the offset
// of the first sequence that is ill formed (aCut false) or that the end cuts short (aCut true).
size_t UTF8WellFormedPrefix(std::span<const uint8_t> aBytes, bool& aCut) noexcept;

// Well-formed UTF-8 as a whole.
bool IsValidUTF8(std::span<const uint8_t> aBytes) noexcept;

// Appends the UTF-8 form of a code point (at most U+10FFFF; surrogates are the caller's).
void AppendUTF8(std::string& out, uint32_t cp);
