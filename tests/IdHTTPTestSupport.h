// In-memory request sources and response sinks for tests of the HTTP processing.
#pragma once

#include <cctype>
#include <string>
#include <vector>

#include "IdHTTPServer.h"

// Hands out its pieces one per wait, as a socket would deliver them (a look without waiting
// sees only what arrived already); once they are used up it reports the peer's close, or a
// time-out when told to.
class TMemoryRequestSource : public TIdHTTPRequestSource {
 public:
  explicit TMemoryRequestSource(std::vector<std::string> pieces, bool closeAtEnd = true)
      : FPieces(std::move(pieces)), FCloseAtEnd(closeAtEnd) {}

  std::string_view Peek(int timeoutMs) override {
    if (FBuffer.empty() && timeoutMs == 0 && FNext < FPieces.size()) return {};
    while (FBuffer.empty() && FNext < FPieces.size()) FBuffer = FPieces[FNext++];
    if (FBuffer.empty() && FCloseAtEnd)
      throw EIdConnClosedGracefully("Connection Closed Gracefully.");
    return FBuffer;
  }
  void Consume(size_t count) override { FBuffer.erase(0, count); }

  // What was neither consumed nor handed out yet.
  std::string Rest() const {
    std::string rest = FBuffer;
    for (size_t i = FNext; i < FPieces.size(); ++i) rest += FPieces[i];
    return rest;
  }

 private:
  std::vector<std::string> FPieces;
  size_t FNext = 0;
  std::string FBuffer;
  bool FCloseAtEnd;
};

struct TCapturedResponse {
  std::string Bytes;
  TIdHTTPResponseSink Sink() {
    return [this](const void* data, size_t size) {
      Bytes.append(static_cast<const char*>(data), size);
    };
  }
};

// Whether the text has the form "Sun, 06 Nov 1994 08:49:37 GMT".
inline bool IsHttpDate(std::string_view text) {
  // "A": an upper-case letter, "a": a lower-case one, "0": a digit, the rest as it is.
  static constexpr std::string_view kShape = "Aaa, 00 Aaa 0000 00:00:00 GMT";
  if (text.size() != kShape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const char want = kShape[i];
    const bool ok = want == 'A'   ? std::isupper(c)
                    : want == 'a' ? std::islower(c)
                    : want == '0' ? std::isdigit(c)
                                  : text[i] == want;
    if (!ok) return false;
  }
  return true;
}

// The bytes with every Date, Last-Modified and Expires value, which must have the HTTP form,
// replaced by "*".
inline std::string MaskDates(std::string bytes) {
  for (std::string_view name : {"\r\nDate: ", "\r\nLast-Modified: ", "\r\nExpires: "}) {
    for (size_t at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1)) {
      size_t start = at + name.size();
      size_t end = bytes.find("\r\n", start);
      if (end != std::string::npos &&
          IsHttpDate(std::string_view(bytes).substr(start, end - start)))
        bytes.replace(start, end - start, "*");
    }
  }
  return bytes;
}
