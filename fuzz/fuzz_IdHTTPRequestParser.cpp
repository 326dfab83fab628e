// Arbitrary bytes, cut where the fuzzer says, through the request parser and through the whole
// HTTP processing: nothing may crash, hang, leak or take bytes it did not consume.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "IdHTTPRequestParser.h"
#include "IdHTTPServer.h"

namespace {

// Hands out the pieces one per wait; then the peer closes.
class TPiecesSource : public TIdHTTPRequestSource {
 public:
  explicit TPiecesSource(const std::vector<std::string>& pieces) : FPieces(pieces) {}
  std::string_view Peek(int timeoutMs) override {
    if (FBuffer.empty() && timeoutMs != 0 && FNext < FPieces.size()) FBuffer = FPieces[FNext++];
    if (FBuffer.empty() && FNext >= FPieces.size())
      throw EIdConnClosedGracefully("Connection Closed Gracefully.");
    return FBuffer;
  }
  void Consume(size_t count) override {
    if (count > FBuffer.size()) abort();
    FBuffer.erase(0, count);
  }

 private:
  const std::vector<std::string>& FPieces;
  size_t FNext = 0;
  std::string FBuffer;
};

void ParsePieces(const std::vector<std::string>& pieces, size_t maxHeader, uint64_t maxBody,
                 bool ownStream) {
  TIdHTTPRequestParser parser(maxHeader, maxBody);
  TMemoryStream body;
  for (const std::string& piece : pieces) {
    std::string_view rest = piece;
    while (!rest.empty()) {
      const TIdHTTPParseState before = parser.State();
      size_t n = parser.Put(rest);
      if (n > rest.size()) abort();
      if (n < rest.size() && parser.State() == before) abort();  // takes all unless it stops
      rest.remove_prefix(n);
      if (parser.State() == hpsError) return;
      if (parser.State() == hpsBody && before == hpsHeader) {
        (void)parser.Method();
        (void)parser.KeepAlive();
        (void)parser.ContentLength();
        if (ownStream) parser.SetBodyStream(&body);
      }
      if (parser.Done()) parser.Reset();  // what follows is the next request
    }
  }
}

TIdHTTPProcessor& MakeProcessor(bool sessions) {
  auto* made = new TIdHTTPProcessor;  // lives for the whole run
  TIdHTTPProcessor& processor = *made;
  processor.MaxHeaderSize = 4096;
  processor.MaxBodySize = 1 << 16;
  processor.SessionState = sessions;
  processor.AutoStartSession = sessions;
  processor.SessionTimeOut = 60000;
  processor.OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo& r, TIdHTTPResponseInfo& resp) {
    resp.ContentText = r.Document + r.Params.Text() + r.Cookies.Text() + r.AuthUsername;
    if (r.PostStream) resp.ContentText += std::to_string(r.PostStream->Size());
    if (r.Document.size() > 3) resp.SetResponseNo(404);
  };
  processor.OnCommandOther = [](TIdContext*, TIdHTTPRequestInfo& r, TIdHTTPResponseInfo& resp) {
    if (!r.Host.empty()) throw Exception(r.Host);
    resp.AuthRealm = "realm";
  };
  processor.Startup();
  return processor;
}

void ProcessPieces(const std::vector<std::string>& pieces, bool keepAlive, bool sessions) {
  static TIdHTTPProcessor& withSessions = MakeProcessor(true);
  static TIdHTTPProcessor& withoutSessions = MakeProcessor(false);
  TIdHTTPProcessor& processor = sessions ? withSessions : withoutSessions;
  processor.KeepAlive = keepAlive;
  TPiecesSource source(pieces);
  size_t written = 0;
  TIdHTTPResponseSink sink = [&](const void*, size_t size) { written += size; };
  for (int i = 0; i < 64 && processor.ProcessRequest(nullptr, source, sink, "127.0.0.1"); ++i) {
  }
  processor.SessionList().Clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  const bool smallHeader = provider.ConsumeBool();
  const bool ownStream = provider.ConsumeBool();
  const bool keepAlive = provider.ConsumeBool();
  const bool sessions = provider.ConsumeBool();
  std::vector<std::string> pieces;
  while (provider.remaining_bytes() > 0) {
    size_t length = provider.ConsumeIntegralInRange<size_t>(1, 512);
    pieces.push_back(provider.ConsumeBytesAsString(length));
  }
  ParsePieces(pieces, smallHeader ? 256 : TIdHTTPRequestParser::DefaultMaxHeaderSize,
              smallHeader ? 64 : 0, ownStream);
  ProcessPieces(pieces, keepAlive, sessions);
  return 0;
}
