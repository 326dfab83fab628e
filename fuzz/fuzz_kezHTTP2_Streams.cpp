// A client's frames through the frame reader into a server's stream table, which answers every
// completed request with a body. A model of the windows, kept apart from the table, checks what
// the table sends: no DATA frame beyond the peer's frame size, its stream's window or the
// connection's window, and no WINDOW_UPDATE that takes the peer past 2^31-1. Nothing may crash,
// hang or leak.
//
// Input: byte 0 picks the settings, the rest is the byte stream (without the preface).
//   bits 0-1 body size of the answers: 0, 100, 20000 or 70000 bytes
//   bit 2    small local stream limit (2) and request body limit (1000)
//   bit 3    a large connection receive window announced first
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>

#include "kezHTTP2_Classes.h"

namespace {

void Check(bool aCondition) {
  if (!aCondition) std::abort();
}

uint32_t Get32(const uint8_t* aAt) {
  return (uint32_t{aAt[0]} << 24 | uint32_t{aAt[1]} << 16 | uint32_t{aAt[2]} << 8 | aAt[3]) &
         kezH2StreamIdMask;
}

class TWindowModel {
 public:
  // The peer's settings changed.
  void Settings(const TkezHTTP2Settings& aSettings) {
    const int64_t delta = int64_t{aSettings.FInitialWindowSize} - FInitial;
    for (auto& [id, window] : FStreams) window += delta;
    FInitial = aSettings.FInitialWindowSize;
    FMaxFrameSize = aSettings.FMaxFrameSize;
  }
  void Opened(uint32_t aStream) { FStreams.try_emplace(aStream, FInitial); }
  void Granted(uint32_t aStream, uint32_t aIncrement) {
    if (aStream == 0) {
      FConnection += aIncrement;
    } else if (auto it = FStreams.find(aStream); it != FStreams.end()) {
      it->second += aIncrement;
    }
  }
  void Received(int64_t aLength) { FPeerConnection -= aLength; }

  // Everything the table wrote.
  void Sent(std::span<const uint8_t> aOut) {
    for (size_t at = 0; at + kezH2FrameHeaderSize <= aOut.size();) {
      const uint8_t* p = aOut.data() + at;
      const uint32_t length = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
      const uint32_t stream = Get32(p + 5);
      if (p[3] == h2ftDATA) {
        Check(length <= FMaxFrameSize);
        FConnection -= length;
        Check(FConnection >= 0);
        auto it = FStreams.find(stream);
        Check(it != FStreams.end());
        it->second -= length;
        Check(it->second >= 0);
      } else if (p[3] == h2ftWINDOW_UPDATE && stream == 0) {
        FPeerConnection += Get32(p + kezH2FrameHeaderSize);
        Check(FPeerConnection <= kezH2MaxWindowSize);
      }
      at += kezH2FrameHeaderSize + length;
    }
  }

 private:
  int64_t FInitial = 65535;
  uint32_t FMaxFrameSize = kezH2DefaultMaxFrameSize;
  int64_t FConnection = 65535;
  int64_t FPeerConnection = 65535;
  std::map<uint32_t, int64_t> FStreams;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 1) return 0;
  const uint8_t settings = aData[0];
  static constexpr size_t kBodySizes[] = {0, 100, 20000, 70000};
  const size_t bodySize = kBodySizes[settings & 3];

  TkezHTTP2FrameReader reader(h2frServerRead);
  TkezHTTP2_HPACK hpack;
  TkezHTTP2_StreamResponses streams(h2frServerRead);
  reader.SetIsStreamOpen([&](uint32_t aStream) { return streams.IsStreamOpen(aStream); });
  TWindowModel model;
  TBytes out;
  if ((settings & 4) != 0) {
    TkezHTTP2Settings local;
    local.FMaxConcurrentStreams = 2;
    streams.SetLocalSettings(local);
    streams.SetMaxRequestBodySize(1000);
  }
  if ((settings & 8) != 0) {
    streams.SetConnectionReceiveWindow(int64_t{1} << 24, out);
    model.Sent(out);
    out.clear();
  }

  std::span<const uint8_t> rest(aData + 1, aSize - 1);
  while (!rest.empty()) {
    size_t consumed = 0;
    const TkezHTTP2ReadStatus status = reader.Read(rest, consumed);
    rest = rest.subspan(consumed);
    TkezHTTP2FrameError error;
    if (status == h2rdError) {
      if (reader.Error().FErrorResponse == h2errGO_AWAY) break;
      streams.ResetStream(reader.Error().FStreamIdentifier, reader.Error().FErrorCode, out);
    }
    if (status != h2rdFrame) continue;
    const TkezHTTP2FrameInfo& frame = reader.Frame();
    if (frame.FFrameType == h2ftSETTINGS && !frame.Ack()) {
      if (!streams.ApplyPeerSettings(reader.PeerSettings(), error)) break;
      model.Settings(reader.PeerSettings());
      continue;
    }
    const TkezHTTP2FrameInfo* toStreams = &frame;
    TkezHTTP2_HeaderList headers;
    if (frame.FFrameType == h2ftHEADERS || frame.FFrameType == h2ftCONTINUATION) {
      if (!reader.HeaderBlockDone()) continue;
      toStreams = &reader.BlockFrame();
      if (!kezHTTP2DecodeHeaderBlock(hpack, reader.HeaderBlock(), h2hbRequest,
                                     toStreams->FStreamIdentifier, headers, error)) {
        if (error.FErrorResponse == h2errGO_AWAY) break;
        streams.ResetStream(error.FStreamIdentifier, error.FErrorCode, out);
        continue;
      }
    }
    if (toStreams->FFrameType == h2ftDATA) model.Received(toStreams->FFrameLength);
    const bool known = streams.IsStreamOpen(toStreams->FStreamIdentifier);
    const Th2StreamVerdict verdict = streams.ReceiveFrame(*toStreams, &headers, out, error);
    if (verdict == h2svError) {
      if (error.FErrorResponse == h2errGO_AWAY) break;
      streams.ResetStream(error.FStreamIdentifier, error.FErrorCode, out);
    } else if (toStreams->FFrameType == h2ftWINDOW_UPDATE && verdict == h2svAccepted &&
               (known || toStreams->FStreamIdentifier == 0)) {
      model.Granted(toStreams->FStreamIdentifier, toStreams->FWindowSizeIncrement);
    } else if (toStreams->FFrameType == h2ftHEADERS && !known &&
               streams.IsStreamOpen(toStreams->FStreamIdentifier)) {
      model.Opened(toStreams->FStreamIdentifier);
    }
    const uint32_t id = toStreams->FStreamIdentifier;
    if (verdict == h2svBodyTooLarge) streams.ResetStream(id, h2erNO_ERROR, out);
    if (verdict == h2svEndOfStream) {
      if (!known) model.Opened(id);
      Check(streams.SendHeaders(id, bodySize == 0));
      if (bodySize != 0) {
        Check(streams.QueueData(id, std::make_unique<TkezHTTP2_BytesSource>(TBytes(bodySize, 0)),
                                true));
      }
      if ((id & 6) == 0) streams.ReservePush(id);
    }
    streams.Flush(out);
    model.Sent(out);
    out.clear();
  }
  return 0;
}
