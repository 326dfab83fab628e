// Frames from a peer through the HTTP/2 frame reader. Two readers take the same bytes, one whole
// and one in pieces, and must report the same frames, header blocks and errors; every complete
// header block goes through the HPACK decoder and the field checks, and every frame read is
// written again by our writers and must read back the same. Nothing may crash, hang or leak.
//
// Input: byte 0 picks the settings, the rest is the byte stream.
//   bits 0-2 piece size for the second reader (1 to 8 bytes)
//   bit 3    the reader is a client's (else a server's)
//   bit 4    a larger max frame size (20000)
//   bit 5    small header block caps (64 bytes, 1 empty CONTINUATION)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "kezHTTP2_Frame.h"

namespace {

struct TReaderRun {
  TkezHTTP2FrameReader Reader;
  TkezHTTP2_HPACK HPACK;
  std::string Log;

  explicit TReaderRun(uint8_t aSettings)
      : Reader((aSettings & 0x08) != 0 ? h2frClientRead : h2frServerRead) {
    if ((aSettings & 0x10) != 0) Reader.SetMaxFrameSize(20000);
    if ((aSettings & 0x20) != 0) {
      Reader.SetMaxHeaderBlockSize(64);
      Reader.SetMaxEmptyContinuations(1);
    }
  }

  // One Read result: logged, and checked where a frame came.
  void Note(TkezHTTP2ReadStatus aStatus, bool aClient) {
    if (aStatus == h2rdNeedMore) return;
    if (aStatus == h2rdError) {
      const TkezHTTP2FrameError& e = Reader.Error();
      Log += "E" + std::to_string(e.FErrorCode) + "/" + std::to_string(e.FErrorResponse) + "/" +
             std::to_string(e.FStreamIdentifier) + ";";
    } else {
      const TkezHTTP2FrameInfo& f = Reader.Frame();
      if (f.FPayload.size() > f.FFrameLength || f.FFrameLength > Reader.MaxFrameSize())
        std::abort();
      Log += "F" + std::to_string(f.FFrameType) + "/" + std::to_string(f.FStreamIdentifier) + "/" +
             std::to_string(f.FFlags) + "/" + std::string(f.FPayload.begin(), f.FPayload.end()) +
             ";";
      CheckRewrite(f);
    }
    if (Reader.HeaderBlockDone()) {
      TkezHTTP2_HeaderList list;
      TkezHTTP2FrameError error;
      const bool ok = kezHTTP2DecodeHeaderBlock(HPACK, Reader.HeaderBlock(),
                                                aClient ? h2hbResponse : h2hbRequest,
                                                Reader.BlockFrame().FStreamIdentifier, list, error);
      Log += ok ? "B" + std::to_string(list.size()) + ";" : "BE" + error.FMessage + ";";
    }
  }

  // Frames our writers can produce come out equal when written and read again.
  static void CheckRewrite(const TkezHTTP2FrameInfo& f) {
    TBytes out;
    switch (f.FFrameType) {
      case h2ftDATA:
        kezHTTP2WriteData(out, f.FStreamIdentifier, f.FPayload, f.EndStream());
        break;
      case h2ftRST_STREAM:
        kezHTTP2WriteRSTStream(out, f.FStreamIdentifier, static_cast<Th2ErrorCodes>(f.FErrorCode));
        break;
      case h2ftWINDOW_UPDATE:
        kezHTTP2WriteWindowUpdate(out, f.FStreamIdentifier, f.FWindowSizeIncrement);
        break;
      case h2ftPING:
        kezHTTP2AnswerPing(out, f);
        break;
      default:
        return;
    }
    if (out.empty()) return;
    TkezHTTP2FrameReader again(h2frClientRead);
    size_t consumed = 0;
    if (again.Read(out, consumed) != h2rdFrame || consumed != out.size()) std::abort();
    const TkezHTTP2FrameInfo& g = again.Frame();
    if (g.FStreamIdentifier != f.FStreamIdentifier || g.FErrorCode != f.FErrorCode ||
        g.FWindowSizeIncrement != f.FWindowSizeIncrement || g.FFrameType != f.FFrameType)
      std::abort();
    // The payload bytes themselves only where they are data: a WINDOW_UPDATE from the peer may
    // carry the reserved bit, which we never send.
    if ((f.FFrameType == h2ftDATA || f.FFrameType == h2ftPING) &&
        !std::equal(g.FPayload.begin(), g.FPayload.end(), f.FPayload.begin(), f.FPayload.end()))
      std::abort();
  }

  void Feed(std::span<const uint8_t> aBytes, size_t aPiece, bool aClient) {
    size_t at = 0;
    while (at < aBytes.size() && !Reader.Failed()) {
      const size_t end = std::min(aBytes.size(), at + aPiece);
      std::span<const uint8_t> piece = aBytes.subspan(at, end - at);
      while (!Reader.Failed()) {
        size_t consumed = 0;
        const TkezHTTP2ReadStatus status = Reader.Read(piece, consumed);
        if (consumed > piece.size()) std::abort();
        piece = piece.subspan(consumed);
        Note(status, aClient);
        if (status == h2rdNeedMore) break;
      }
      at = end;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 1) return 0;
  const uint8_t settings = aData[0];
  const bool client = (settings & 0x08) != 0;
  const std::span<const uint8_t> bytes(aData + 1, aSize - 1);
  TReaderRun whole(settings);
  TReaderRun pieces(settings);
  whole.Feed(bytes, bytes.size() + 1, client);
  pieces.Feed(bytes, (settings & 0x07) + 1, client);
  if (whole.Log != pieces.Log) std::abort();
  return 0;
}
