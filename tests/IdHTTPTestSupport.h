// In-memory request sources and response sinks for tests of the HTTP processing.
#pragma once

#include <regex>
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

// The bytes with every Date value, which must have the HTTP form, replaced by "*".
inline std::string MaskDates(const std::string& bytes) {
  static const std::regex kDate(
      "((?:Date|Last-Modified|Expires): )(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
      "(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} "
      "GMT\r\n");
  return std::regex_replace(bytes, kDate, "$1*\r\n");
}
