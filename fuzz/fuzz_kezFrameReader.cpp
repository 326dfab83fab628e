// Arbitrary bytes from a peer, through a connection's whole receive path: the frame reader,
// fragment and message delivery, close-code and UTF-8 checks, pongs, and decompression when an
// extension was negotiated. Nothing may crash, hang, leak or hold more than the size limit.
//
// Input: byte 0 picks the settings, byte 1 the size of the pieces the bytes arrive in (the
// fuzzer chooses where frames are cut), the rest is what the peer sends.
//   bit 0 frames must be masked        bit 1 compression negotiated
//   bit 2 x-webkit-deflate-frame       bits 3-4 fragment delivery mode
//   bit 5 UTF-8 validation             bit 6 clean disconnect     bit 7 a 4 KiB size limit
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "kezWebSocket_Classes_Indy.h"

namespace {

constexpr int64_t kSmallLimit = 4096;

// A connection whose socket is a byte array: input appended by the test, output counted.
class TMemoryConnection : public TkezWSConnection_Base_Indy {
 public:
  void Receive(std::span<const uint8_t> aBytes) {
    FInput.insert(FInput.end(), aBytes.begin(), aBytes.end());
  }
  size_t Written() const noexcept { return FWritten; }

  bool GetActive() override { return FBound; }
  std::string GetIP() override { return "127.0.0.1"; }
  std::string GetLocalIP() override { return "127.0.0.1"; }
  uint32_t GetLocalPort() override { return 80; }
  uint32_t GetPort() override { return 50000; }
  TwsIPVersion GetIPVersion() override { return ipV4; }
  int64_t GetReadBufferSize() override { return static_cast<int64_t>(FInput.size() - FRead); }
  void ReadBytes(TBytes& aBytes, int64_t aCount) override {
    size_t count = std::min<size_t>(aCount < 0 ? SIZE_MAX : static_cast<size_t>(aCount),
                                    FInput.size() - FRead);
    aBytes.insert(aBytes.end(), FInput.begin() + FRead, FInput.begin() + FRead + count);
    ConsumeInput(count);
  }
  void WriteBytes(const TBytes& aBytes) override { FWritten += aBytes.size(); }
  void WriteLn(const std::string& aText) override { FWritten += aText.size() + 2; }
  void WriteBufferOpen() override {}
  void WriteBufferFlush() override {}
  void WriteBufferClose() override {}
  bool HasTCPConnection() override { return FBound; }
  std::span<const uint8_t> PeekInput() override {
    return {FInput.data() + FRead, FInput.size() - FRead};
  }
  void ConsumeInput(size_t aCount) override {
    FRead += std::min(aCount, FInput.size() - FRead);
    AddRecBytes(aCount);
  }
  void WaitForInput() override {}
  void ClearInputBuffer() override { FRead = FInput.size(); }
  void DisconnectPeer(bool) override {
    SetDisconnected(true);
    ClearInputBuffer();
    FBound = false;
  }

 private:
  TBytes FInput;
  size_t FRead = 0;
  size_t FWritten = 0;
  bool FBound = true;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  const size_t piece = data[1] == 0 ? size : data[1];
  const std::span<const uint8_t> bytes(data + 2, size - 2);

  auto* connection = new TMemoryConnection();
  connection->SetTransport(trpRFC6455);
  connection->SetFragmentedMessages(static_cast<TwsFragmentedMessages>(((flags >> 3) & 3) % 3));
  connection->SetValidateUTF8((flags & 0x20) != 0);
  connection->SetCleanDisconnect((flags & 0x40) != 0);
  const int64_t limit = (flags & 0x80) != 0 ? kSmallLimit : kezWSDefaultMaxMessageSize;
  connection->SetMaxMessageSize(limit);
  if ((flags & 0x02) != 0) {
    TkezWSExtensions& extensions = connection->Extensions();
    extensions.SetMode(appServer);
    extensions.PerMessage_Deflate().SetEnabled((flags & 0x04) == 0);
    extensions.DeflateFrame().SetEnabled(true);
    extensions.DecodeExtensions((flags & 0x04) == 0 ? "permessage-deflate; client_max_window_bits"
                                                    : "x-webkit-deflate-frame");
    if (!extensions.Compression()) abort();
  }
  const bool validate = (flags & 0x20) != 0;
  connection->OnMessage = [&](TkezWSConnection*, const std::string& text) {
    if (validate && !kezWSIsValidUTF8({reinterpret_cast<const uint8_t*>(text.data()), text.size()}))
      abort();
    if (static_cast<int64_t>(text.size()) > limit) abort();
  };
  connection->OnBinary = [&](TkezWSConnection*, TMemoryStream& stream) {
    if (stream.Size() > limit) abort();
  };
  connection->OnFragmented = [&](TkezWSConnection*, TMemoryStream& stream, TOpcode, bool) {
    if (stream.Size() > limit) abort();
  };
  connection->SetEnabled(true);

  const bool masked = (flags & 0x01) != 0;
  for (size_t at = 0; at < bytes.size() && !connection->Disconnected(); at += piece) {
    connection->Receive(bytes.subspan(at, std::min(piece, bytes.size() - at)));
    try {
      connection->DoReadData(masked);
    } catch (const TkezWSException&) {
      // A protocol violation (the connection has ended) or a message that does not inflate
      // (the server drops the connection after reporting it).
      break;
    }
  }
  connection->Free();
  return 0;
}
