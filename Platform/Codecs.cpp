/*
 * Converts bytes to and from text forms: uppercase hex, standard and URL-safe Base64, and percent
 * escapes including %uXXXX code units, with code points written as UTF-8. The UTF-8 checks rest on
 * one lead-byte table that gives each byte's sequence length and the allowed range of the byte
 * after it. ScanWhole walks whole sequences with that table, skipping ASCII a word at a time, and
 * backs both the one-shot prefix check and TUTF8Validator, which keeps an unfinished sequence's
 * state between pieces. UTF8DecodeAt decodes a single sequence and reports how many bytes to
 * replace when it is ill-formed.
 */
#include "Codecs.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the 64-character alphabet, '=' included, maps to -1, which the decoders
// reject or skip.
constexpr std::array<int8_t, 256> MakeBase64Values() {
  std::array<int8_t, 256> table{};
  for (auto& value : table) value = -1;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr std::array<int8_t, 256> kBase64Values = MakeBase64Values();

// Length 0 marks bytes that cannot start a sequence: 0x80-0xBF, the overlong leads C0 and C1, and
// F5 up. Low and High bound only the second byte.
constexpr std::array<TUTF8Lead, 256> MakeUTF8Leads() {
  std::array<TUTF8Lead, 256> table{};
  for (int b = 0; b < 256; ++b) {
    TUTF8Lead& lead = table[static_cast<size_t>(b)];
    lead = {0, 0x80, 0xBF};
    if (b < 0x80) {
      lead.Length = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      lead.Length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      lead.Length = 3;
      if (b == 0xE0) lead.Low = 0xA0;   // shorter forms are overlong
      if (b == 0xED) lead.High = 0x9F;  // ED A0 and above are surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      lead.Length = 4;
      if (b == 0xF0) lead.Low = 0x90;   // shorter forms are overlong
      if (b == 0xF4) lead.High = 0x8F;  // F4 90 and above pass U+10FFFF
    }
  }
  return table;
}
constexpr std::array<TUTF8Lead, 256> kUTF8Leads = MakeUTF8Leads();

// A word ANDed with this is zero only when all eight of its bytes are ASCII.
constexpr uint64_t kHighBits = 0x8080808080808080ull;

bool Aligned8(const uint8_t* p) noexcept {
  return (reinterpret_cast<uintptr_t>(p) & 7) == 0;
}

uint64_t LoadWord(const uint8_t* p) noexcept {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// The value of `digits` hexadecimal digits at text[pos], or -1.
long HexAt(std::string_view text, size_t pos, size_t digits) {
  // Fails when the digits would run past the end; "%41" read at position 1 with two digits gives
  // 65.
  if (pos + digits > text.size()) return -1;
  long value = 0;
  for (size_t i = 0; i < digits; ++i) {
    const int digit = HexDigitValue(text[pos + i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

bool IsUnicodeEscape(std::string_view text, size_t i) {
  return i + 1 < text.size() && (text[i + 1] == 'u' || text[i + 1] == 'U');
}

// Decodes the "%uXXXX" escape (and a low surrogate escape after it) at text[i]; false when it
// is none.
bool DecodeUnicodeEscape(std::string_view text, size_t& i, std::string& out) {
  const long unit = HexAt(text, i + 2, 4);
  if (unit < 0) return false;
  uint32_t cp = static_cast<uint32_t>(unit);
  size_t next = i + 6;
  if (cp >= 0xD800 && cp <= 0xDBFF && text.size() > next && text[next] == '%' &&
      IsUnicodeEscape(text, next)) {
    const long low = HexAt(text, next + 2, 4);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      // %uD83D%uDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
      next += 6;
    }
  }
  // A high surrogate not followed by a low one stays unpaired and becomes U+FFFD; next still
  // points after the first escape, so the next escape is decoded on its own.
  if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // a lone surrogate has no UTF-8 form
  AppendUTF8(out, cp);
  i = next;
  return true;
}

// Checks whole sequences from p on, moving p to end when they all are well formed, or to the
// start of a sequence that end cuts (its lead byte is valid); false at an ill-formed one. ASCII
// runs go a word at a time. Inlined into each caller, so that p stays in a register.
[[gnu::always_inline]] inline bool ScanWhole(const uint8_t*& p, const uint8_t* const end) noexcept {
  while (p < end) {
    // Word loads start only at 8-byte aligned addresses; until then bytes go one at a time.
    if (Aligned8(p)) {
      while (end - p >= 32 &&
             ((LoadWord(p) | LoadWord(p + 8) | LoadWord(p + 16) | LoadWord(p + 24)) & kHighBits) ==
                 0) {
        p += 32;
      }
      while (end - p >= 8 && (LoadWord(p) & kHighBits) == 0) p += 8;
      if (p == end) break;
    }
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const TUTF8Lead lead = kUTF8Leads[*p];
    if (lead.Length == 0) return false;
    // A sequence cut by end is not judged: p stays on its lead and true leaves the remainder to
    // the caller.
    if (static_cast<size_t>(end - p) < lead.Length) return true;
    if (p[1] < lead.Low || p[1] > lead.High) return false;
    for (size_t i = 2; i < lead.Length; ++i) {
      if (!IsUTF8Continuation(p[i])) return false;
    }
    p += lead.Length;
  }
  return true;
}

}  // namespace

// U+00E9 gives C3 A9: 0xE9 >> 6 = 3 goes into C0, and 0xE9 & 0x3F = 0x29 goes into 80.
void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int HexDigitValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string HexEncode(std::span<const uint8_t> bytes) {
  std::string text(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    text[2 * i] = kHexDigitsUpper[bytes[i] >> 4];
    text[2 * i + 1] = kHexDigitsUpper[bytes[i] & 0x0F];
  }
  return text;
}

std::string PercentDecode(std::string_view text, TPercentForms forms) {
  std::string out;
  PercentDecodeAppend(text, forms, out);
  return out;
}

void PercentDecodeAppend(std::string_view text, TPercentForms forms, std::string& out) {
  out.reserve(out.size() + text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%') {
      // The run up to the next escape, in one piece.
      const size_t escape = std::min(text.find('%', i), text.size());
      out.append(text, i, escape - i);
      i = escape;
      continue;
    }
    // Only with pfBytesAndUnicode are "%u" escapes tried; a malformed one falls through to the
    // byte form, which fails on 'u' and copies the '%' as is.
    if (forms == pfBytesAndUnicode && IsUnicodeEscape(text, i) && DecodeUnicodeEscape(text, i, out))
      continue;
    // A '%' without two hex digits after it, as in "%zz" or a trailing '%', is copied literally;
    // decoded bytes are not checked as UTF-8.
    const long byte = HexAt(text, i + 1, 2);
    if (byte >= 0) {
      out += static_cast<char>(byte);
      i += 3;
    } else {
      out += text[i++];
    }
  }
}

std::string Base64Encode(std::span<const uint8_t> bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group =
        (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    text += kBase64Alphabet[group >> 18];
    text += kBase64Alphabet[(group >> 12) & 63];
    text += kBase64Alphabet[(group >> 6) & 63];
    text += kBase64Alphabet[group & 63];
  }
  const size_t left = bytes.size() - i;
  // One leftover byte gives two characters and "==", two give three and "="; "M" (0x4D) encodes as
  // TQ==.
  if (left > 0) {
    uint32_t group = uint32_t{bytes[i]} << 16;
    if (left == 2) group |= uint32_t{bytes[i + 1]} << 8;
    text += kBase64Alphabet[group >> 18];
    text += kBase64Alphabet[(group >> 12) & 63];
    text += left == 2 ? kBase64Alphabet[(group >> 6) & 63] : '=';
    text += '=';
  }
  return text;
}

std::string Base64Encode(std::string_view bytes) {
  return Base64Encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string Base64URLEncode(std::span<const uint8_t> bytes) {
  std::string text = Base64Encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

std::string Base64URLEncode(std::string_view bytes) {
  return Base64URLEncode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

bool Base64URLDecodeStrict(std::string_view text, std::string& bytes) {
  bytes.clear();
  // A length of 4n+1 leaves six bits, too few for a byte, so no valid text has it.
  if (text.size() % 4 == 1) return false;
  bytes.reserve(text.size() / 4 * 3 + 2);
  uint32_t bits = 0;
  int bitCount = 0;
  for (char c : text) {
    int8_t value = -1;
    if (c == '-') {
      value = 62;
    } else if (c == '_') {
      value = 63;
    } else if (c != '+' && c != '/') {
      value = kBase64Values[static_cast<unsigned char>(c)];
    }
    if (value < 0) return false;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    bitCount += 6;
    if (bitCount >= 8) {
      bitCount -= 8;
      bytes += static_cast<char>((bits >> bitCount) & 0xFF);
    }
  }
  // Leftover bits must be zero, or two texts would decode to the same bytes.
  return (bits & ((1u << bitCount) - 1)) == 0;
}

std::string Base64DecodeLenient(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3 + 2);
  uint32_t bits = 0;
  int bitCount = 0;
  for (char c : text) {
    // Ends at the first '=', wherever it is; characters outside the alphabet, such as line breaks,
    // - and _, are skipped and leftover bits dropped, so no input fails.
    if (c == '=') break;
    const int8_t value = kBase64Values[static_cast<unsigned char>(c)];
    if (value < 0) continue;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    bitCount += 6;
    if (bitCount >= 8) {
      bitCount -= 8;
      bytes += static_cast<char>((bits >> bitCount) & 0xFF);
    }
  }
  return bytes;
}

TUTF8Lead UTF8Lead(uint8_t aByte) noexcept {
  return kUTF8Leads[aByte];
}

TUTF8Sequence UTF8DecodeAt(std::span<const uint8_t> aBytes) noexcept {
  // aBytes must not be empty. On failure the second value counts the ill-formed bytes to replace
  // with one U+FFFD: 1 for a bad lead, or k when byte k is missing or out of range.
  const uint8_t first = aBytes[0];
  const TUTF8Lead lead = kUTF8Leads[first];
  if (lead.Length == 0) return {0, 1, 0xFFFD};
  // The lead byte's payload bits: 7, 5, 4 or 3 of them.
  char32_t cp = first & (lead.Length == 1 ? 0x7F : 0x7F >> lead.Length);
  uint8_t low = lead.Low;
  uint8_t high = lead.High;
  // Only byte 1 uses the lead's own range; E2 82 AC builds 0x02, then 0x82, then 0x20AC.
  for (size_t k = 1; k < lead.Length; ++k) {
    if (k >= aBytes.size() || aBytes[k] < low || aBytes[k] > high) return {0, k, 0xFFFD};
    cp = (cp << 6) | (aBytes[k] & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  return {lead.Length, 0, cp};
}

// FNeed, FLow, FHigh, FLead and FSeen carry an unfinished sequence into the next piece, and a set
// FFailed makes each later call return false at once. For E2 82 then AC, the first call stops on
// E2 with FNeed 2 and takes 82, and the second call checks AC, closing the sequence.
bool TUTF8Validator::Feed(std::span<const uint8_t> aBytes) noexcept {
  if (FFailed) return false;
  const uint8_t* p = aBytes.data();
  const uint8_t* const end = p + aBytes.size();
  // The rest of a sequence that the last piece left open.
  for (; FNeed > 0 && p < end; ++p) {
    if (*p < FLow || *p > FHigh) return Fail();
    FLow = 0x80;
    FHigh = 0xBF;
    --FNeed;
    ++FSeen;
  }
  if (!ScanWhole(p, end)) return Fail();
  if (p == end) return true;
  // The piece ends inside the sequence at p: what came of it must fit, the rest comes later.
  const TUTF8Lead lead = kUTF8Leads[*p];
  FLead = *p;
  FSeen = 1;
  // FLow and FHigh start as the lead's second-byte range and widen to 80..BF after one byte.
  FNeed = static_cast<uint8_t>(lead.Length - 1);
  FLow = lead.Low;
  FHigh = lead.High;
  for (++p; p < end; ++p) {
    if (*p < FLow || *p > FHigh) return Fail();
    FLow = 0x80;
    FHigh = 0xBF;
    --FNeed;
    ++FSeen;
  }
  return true;
}

// Gives the length of the longest run of whole well-formed sequences; aCut is true only when a
// truncated sequence at the end stops it: "ab" E2 82 gives 2 with aCut true, and "ab" FF gives 2
// with aCut false.
size_t UTF8WellFormedPrefix(std::span<const uint8_t> aBytes, bool& aCut) noexcept {
  const uint8_t* p = aBytes.data();
  const uint8_t* const end = p + aBytes.size();
  aCut = ScanWhole(p, end) && p != end;
  return static_cast<size_t>(p - aBytes.data());
}

bool IsValidUTF8(std::span<const uint8_t> aBytes) noexcept {
  bool cut = false;
  // A sequence cut at the end leaves the prefix shorter than the span, so truncated input counts
  // as invalid.
  return UTF8WellFormedPrefix(aBytes, cut) == aBytes.size();
}
