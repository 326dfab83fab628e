// Arbitrary bytes from a hixie-76 peer through the socket-free reader. Nothing may crash or hang,
// a text never holds an FF nor passes the limit, and the frames and the error are those of a
// byte-at-a-time model of draft-hixie-76 section 5.3, however the bytes are split.
//
// Input: byte 0 picks the limit (0: none, else that many bytes), byte 1 the size of the pieces
// the bytes arrive in (0: all at once), the rest is what the peer sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "kezWebSocket_Hixie76.h"

namespace {

// "t<text>", "c" for the closing handshake, or "e" for the error, which ends the list.
using TEvents = std::vector<std::string>;

TEvents Model(std::span<const uint8_t> aBytes, size_t aLimit) {
  TEvents events;
  int state = 0;  // 0 between frames, 1 in a text frame, 2 after an FF
  std::string text;
  for (const uint8_t byte : aBytes) {
    if (state == 1) {
      if (byte == 0xFF) {
        events.push_back("t" + text);
        state = 0;
        continue;
      }
      text += static_cast<char>(byte);
      if (aLimit > 0 && text.size() > aLimit) {
        events.emplace_back("e");
        return events;
      }
    } else if (state == 2) {
      state = 0;
      if (byte == 0x00) events.emplace_back("c");
    } else if (byte == 0x00) {
      text.clear();
      state = 1;
    } else if (byte == 0xFF) {
      state = 2;
    }
  }
  return events;
}

TEvents Read(std::span<const uint8_t> aBytes, size_t aPiece, size_t aLimit) {
  TkezWSHixie76Reader reader;
  reader.SetMaxMessageSize(static_cast<int64_t>(aLimit));
  TEvents events;
  for (size_t at = 0; at < aBytes.size();) {
    std::span<const uint8_t> input = aBytes.subspan(at, std::min(aPiece, aBytes.size() - at));
    at += input.size();
    while (!input.empty()) {
      size_t consumed = 0;
      const TkezWSHixie76Status status = reader.Read(input, consumed);
      if (consumed > input.size()) abort();
      if (status == h76Error) {
        if (!reader.Failed() || reader.ErrorCode() != 1009) abort();
        size_t again = 0;
        if (reader.Read(input, again) != h76Error) abort();
        events.emplace_back("e");
        return events;
      }
      if (status == h76Incomplete && consumed != input.size()) abort();
      if (status == h76Done) {
        if (consumed == 0) abort();
        if (reader.Frame() == h76ClosingHandshake) {
          events.emplace_back("c");
        } else {
          const std::string text = reader.TakeText();
          if (text.find('\xFF') != std::string::npos) abort();
          if (aLimit > 0 && text.size() > aLimit) abort();
          events.push_back("t" + text);
        }
      }
      input = input.subspan(consumed);
    }
  }
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t limit = data[0];
  const std::span<const uint8_t> bytes(data + 2, size - 2);
  const size_t piece = data[1] == 0 ? bytes.size() + 1 : data[1];
  const TEvents expected = Model(bytes, limit);
  if (Read(bytes, piece, limit) != expected) abort();
  if (Read(bytes, 1, limit) != expected) abort();
  return 0;
}
