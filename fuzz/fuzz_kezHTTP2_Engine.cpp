// A client's bytes into a server connection's HTTP/2 engine, which answers every request (some
// with a push). Whatever the client sends, what the engine writes must be valid HTTP/2 for a
// client: a client's frame reader and HPACK decoder, held to the settings the client announced,
// read all of it without a single error.
// Nothing may crash, hang or leak.
//
// Input: byte 0 picks the settings, the rest is the byte stream (without the preface).
//   bits 0-1 how request bodies are delivered (buffered, fragments, both)
//   bit 2    bodies go to a post stream
//   bit 3    answers carry 20000 bytes (else 10)
//   bits 4-6 the client's bytes are fed in pieces of 1 << n bytes
//   bit 7    the bytes go in as they are; otherwise an empty SETTINGS frame goes first, as the
//            preface requires, so that the rest reaches the stream handling
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "kezHTTP2_FrameEngine.h"

namespace {

[[noreturn]] void Fail(const std::string& aWhy) {
  std::fprintf(stderr, "the engine wrote what a client refuses: %s\n", aWhy.c_str());
  std::abort();
}

// Reads the engine's output as a client would.
class TClientView {
 public:
  // What the client has announced, as far as the engine has received it.
  void Announced(const TkezHTTP2Settings& aSettings) {
    FReader.SetMaxFrameSize(aSettings.FMaxFrameSize);
    FDecoder.SetDynamicTableSizeLimit(aSettings.FHeaderTableSize);
  }
  void Read(std::span<const uint8_t> aBytes) {
    while (!aBytes.empty()) {
      size_t consumed = 0;
      const TkezHTTP2ReadStatus status = FReader.Read(aBytes, consumed);
      aBytes = aBytes.subspan(consumed);
      if (status == h2rdError) Fail(FReader.Error().FMessage);
      if (status == h2rdFrame && FReader.HeaderBlockDone()) {
        TkezHTTP2_HeaderList fields;
        if (!FDecoder.Decode(FReader.HeaderBlock(), fields)) Fail(FDecoder.ErrorMessage());
      }
    }
  }

 private:
  TkezHTTP2FrameReader FReader{h2frClientRead};
  TkezHTTP2_HPACK FDecoder;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 1) return 0;
  const uint8_t settings = aData[0];
  static constexpr Th2FragmentedData kModes[] = {h2fdOnlyBuffer, h2fdOnlyFragmented, h2fdAll,
                                                 h2fdAll};
  const size_t answerSize = (settings & 8) != 0 ? 20000 : 10;
  const size_t piece = size_t{1} << ((settings >> 4) & 7);

  TkezHTTP2_Frame engine(h2frServerRead);
  TClientView client;
  engine.SetFragmentedData(kModes[settings & 3]);
  engine.SetMaxRequestBodySize(4096);
  engine.FOnWriteBytes = [&](std::span<const uint8_t> aBytes) {
    client.Announced(engine.PeerSettings());
    client.Read(aBytes);
  };
  if ((settings & 4) != 0) {
    engine.FOnReadCreatePostStream = [](const TkezHTTP2_HeaderList&) {
      return std::unique_ptr<TStream>(std::make_unique<TMemoryStream>());
    };
  }
  engine.FOnReadStreamResponse = [&](TkezHTTP2Request& aRequest) {
    const uint32_t id = aRequest.FStreamIdentifier;
    if (aRequest.Header(":path") == "/push") {
      const uint32_t promised = engine.WritePushPromise(
          id, {{":method", "GET"}, {":scheme", "https"}, {":path", "/p"}, {":authority", "a"}});
      if (promised != 0) {
        engine.WriteResponse(promised, {{":status", "200"}},
                             std::make_unique<TkezHTTP2_BytesSource>(TBytes(answerSize, 'p')));
      }
    }
    engine.WriteResponse(id,
                         {{":status", "200"}, {"x-path", std::string(aRequest.Header(":path"))}},
                         std::make_unique<TkezHTTP2_BytesSource>(TBytes(answerSize, 'a')));
  };
  engine.Start();
  if ((settings & 0x80) == 0) {
    TBytes preface;
    kezHTTP2WriteSettings(preface, TkezHTTP2Settings{});
    if (!engine.ReadBytes(preface)) Fail("an empty SETTINGS frame was refused");
  }
  std::span<const uint8_t> rest(aData + 1, aSize - 1);
  while (!rest.empty()) {
    const size_t take = std::min(piece, rest.size());
    if (!engine.ReadBytes(rest.first(take))) break;
    rest = rest.subspan(take);
  }
  return 0;
}
