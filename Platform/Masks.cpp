#include "Masks.h"

#include <cstdint>

#include "Codecs.h"

namespace {

struct TChar {
  uint32_t Code;
  size_t Length;
};

// A byte outside any valid sequence is a character alone, coded above Unicode so that it
// equals no real character.
constexpr uint32_t kStrayByte = 0x110000;

// One UTF-8 character at text[pos]. Lenient: the lead byte gives the length, and any
// continuation bytes complete it (an overlong form or a surrogate is a character too).
TChar CharAt(std::string_view text, size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  const size_t length = UTF8Lead(lead).Length;
  if (length == 1) return {lead, 1};
  if (length == 0 || pos + length > text.size()) return {kStrayByte + lead, 1};
  uint32_t code = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[pos + i]);
    if (!IsUTF8Continuation(next)) return {kStrayByte + lead, 1};
    code = (code << 6) | (next & 0x3F);
  }
  return {code, length};
}

uint32_t Fold(uint32_t c) {
  return c >= 'A' && c <= 'Z' ? c + 32 : c;
}
uint32_t OtherCase(uint32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c >= 'a' && c <= 'z') return c - 32;
  return c;
}

enum class TTokenKind { Literal, AnyOne, Set };

struct TToken {
  TTokenKind Kind;
  size_t Length;    // bytes of mask the token takes
  uint32_t Code;    // Literal: the character
  size_t SetStart;  // Set: first byte of the members, after "[" and "!"
  size_t SetEnd;    // Set: the closing "]"
  bool Negated;
};

TToken TokenAt(std::string_view mask, size_t pos) {
  if (mask[pos] == '?') return {TTokenKind::AnyOne, 1, 0, 0, 0, false};
  if (mask[pos] == '[') {
    size_t start = pos + 1;
    bool negated = start < mask.size() && mask[start] == '!';
    if (negated) ++start;
    size_t close = mask.find(']', start);
    if (close != std::string_view::npos)
      return {TTokenKind::Set, close + 1 - pos, 0, start, close, negated};
  }
  TChar c = CharAt(mask, pos);
  return {TTokenKind::Literal, c.Length, c.Code, 0, 0, false};
}

bool InSet(std::string_view mask, const TToken& token, uint32_t code) {
  const uint32_t other = OtherCase(code);
  bool found = false;
  for (size_t i = token.SetStart; i < token.SetEnd && !found;) {
    TChar low = CharAt(mask, i);
    i += low.Length;
    TChar high = low;
    if (i + 1 < token.SetEnd && mask[i] == '-') {
      high = CharAt(mask, i + 1);
      i += 1 + high.Length;
    }
    found = (code >= low.Code && code <= high.Code) || (other >= low.Code && other <= high.Code);
  }
  return found != token.Negated;
}

bool TokenMatches(std::string_view mask, const TToken& token, uint32_t code) {
  switch (token.Kind) {
    case TTokenKind::AnyOne:
      return true;
    case TTokenKind::Literal:
      return Fold(token.Code) == Fold(code);
    case TTokenKind::Set:
      return InSet(mask, token, code);
  }
  return false;
}

}  // namespace

// Greedy matching that, on a mismatch, retries from the last "*" one character further on.
// Since every other token takes exactly one character, only the last star needs revisiting.
bool MatchesMask(std::string_view text, std::string_view mask) noexcept {
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t t = 0, m = 0;
  size_t starMask = kNone, starText = 0;
  while (t < text.size()) {
    if (m < mask.size() && mask[m] == '*') {
      while (m < mask.size() && mask[m] == '*') ++m;
      starMask = m;
      starText = t;
      continue;
    }
    if (m < mask.size()) {
      const TToken token = TokenAt(mask, m);
      const TChar c = CharAt(text, t);
      if (TokenMatches(mask, token, c.Code)) {
        t += c.Length;
        m += token.Length;
        continue;
      }
    }
    if (starMask == kNone) return false;
    starText += CharAt(text, starText).Length;
    t = starText;
    m = starMask;
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}
