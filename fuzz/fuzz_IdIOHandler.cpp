// Reads arbitrary bytes, arriving in chunks of the fuzzer's choosing, through the IO handler's
// input buffer with every kind of read. The reads must hand out exactly the bytes that arrived,
// in order, and keep the buffer within what was asked plus one chunk.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "IdIOHandler.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// Serves the stream in chunks whose sizes the fuzzer picks; then the end of the stream.
class TMemoryTransport : public TIdTransport {
 public:
  TMemoryTransport(std::string stream, FuzzedDataProvider& chunks)
      : FStream(std::move(stream)), FChunks(chunks) {}

  TIdWaitResult WaitReadable(int, int) override { return TIdWaitResult::Readable; }
  size_t Receive(void* buffer, size_t size) override {
    size_t left = FStream.size() - FAt;
    size_t n = std::min({size, left, FChunks.ConsumeIntegralInRange<size_t>(1, 300)});
    std::memcpy(buffer, FStream.data() + FAt, n);
    FAt += n;
    return n;
  }
  void Send(const void*, size_t) override {}
  void Close(bool) override { FClosed = true; }
  bool Connected() const override { return !FClosed; }
  int Handle() const override { return -1; }

 private:
  std::string FStream;
  FuzzedDataProvider& FChunks;
  size_t FAt = 0;
  bool FClosed = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  const size_t chunk = provider.ConsumeIntegralInRange<size_t>(1, 64);
  const int maxLine = provider.ConsumeIntegralInRange<int>(0, 200);
  const std::string ops = provider.ConsumeRandomLengthString(64);
  const std::string stream = provider.ConsumeRandomLengthString(4096);

  TIdIOHandler io;
  io.SetTransport(std::make_unique<TMemoryTransport>(stream, provider));
  io.SetRecvBufferSize(chunk);
  io.SetMaxLineLength(maxLine);
  io.Open();

  // Every byte handed out must be the next byte of the stream.
  size_t at = 0;
  auto expect = [&](std::string_view piece) {
    Check(stream.compare(at, piece.size(), piece) == 0);
    at += piece.size();
  };
  // A line read drops its LF and one CR before it.
  auto expectLineEnd = [&] {
    if (stream.compare(at, 2, "\r\n") == 0)
      at += 2;
    else
      expect("\n");
  };
  try {
    for (char op : ops) {
      const size_t before = io.InputBuffer().Size();
      switch (static_cast<uint8_t>(op) % 6) {
        case 0: {
          TBytes bytes;
          const size_t count = static_cast<uint8_t>(op) % 97;
          io.ReadBytes(bytes, static_cast<ssize_t>(count), false);
          Check(bytes.size() == count);
          expect(std::string(bytes.begin(), bytes.end()));
          // What was buffered beyond the count, plus at most one chunk.
          Check(io.InputBuffer().Size() <= std::max(before, count) - count + chunk);
          break;
        }
        case 1:
          expect(io.ReadLn("\n"));
          expectLineEnd();
          break;
        case 2:
          expect(io.ReadLn("<>"));
          expect("<>");
          break;
        case 3:
          io.CheckForDataOnSource(0);
          Check(io.InputBuffer().Size() <= before + chunk);
          break;
        case 4: {
          TStringList lines;
          auto expectLines = [&] {
            for (const std::string& line : lines) {
              expect(line);
              expectLineEnd();
            }
          };
          try {
            io.Capture(lines, "", false);
          } catch (...) {
            expectLines();
            throw;
          }
          expectLines();
          expectLineEnd();
          break;
        }
        default:
          expect(io.InputBuffer().ExtractToString(static_cast<uint8_t>(op) % 13));
          break;
      }
    }
  } catch (const EIdConnClosedGracefully&) {
  } catch (const EIdReadLnMaxLineLengthExceeded&) {
  }
  expect(io.InputBuffer().ExtractToString());
  return 0;
}
