// The HTTP/2 frame layer (RFC 9113 sections 4 and 6) without sockets: an incremental frame reader
// that checks every frame against the rules of its type, writers that turn frames into bytes, and
// the decoding and validation of header blocks. The connection feeds the reader from its input
// and sends what the writers build; tests and fuzzers drive them with plain byte arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "Classes.h"
#include "kezHTTP2_HPACK.h"

// Frame types; the wire type is the ordinal. Any other wire type is h2ftUNKNOWN.
enum Th2FrameType : uint8_t {
  h2ftDATA,
  h2ftHEADERS,
  h2ftPRIORITY,
  h2ftRST_STREAM,
  h2ftSETTINGS,
  h2ftPUSH_PROMISE,
  h2ftPING,
  h2ftGOAWAY,
  h2ftWINDOW_UPDATE,
  h2ftCONTINUATION,
  h2ftUNKNOWN
};

// Error codes of RFC 9113 section 7; the wire code is the ordinal.
enum Th2ErrorCodes : uint32_t {
  h2erNO_ERROR,
  h2erPROTOCOL_ERROR,
  h2erINTERNAL_ERROR,
  h2erFLOW_CONTROL_ERROR,
  h2erSETTINGS_TIMEOUT,
  h2erSTREAM_CLOSED,
  h2erFRAME_SIZE_ERROR,
  h2erREFUSED_STREAM,
  h2erCANCEL,
  h2erCOMPRESSION_ERROR,
  h2erCONNECT_ERROR,
  h2erENHANCE_YOUR_CALM,
  h2erINADEQUATE_SECURITY,
  h2erHTTP_1_1_REQUIRED
};

// How the connection answers an error: a connection error ends it with GOAWAY, a stream error
// resets one stream and the connection goes on.
enum Th2ErrorResponse { h2errGO_AWAY, h2errRST_STREAM };

// Which side of a connection a reader or writer serves.
enum Th2FrameRole { h2frClientRead, h2frClientWrite, h2frServerRead, h2frServerWrite };

// Where the reader is: before or inside a frame header, or inside a payload.
enum TkezHTTP2ReadState { h2rsHeader, h2rsPayload };

// What one Read did.
enum TkezHTTP2ReadStatus {
  h2rdNeedMore,  // every byte given was consumed; no frame is complete
  h2rdFrame,     // a frame is complete: Frame()
  h2rdError      // a violation: Error(); sticky when it is a connection error
};

inline constexpr size_t kezH2FrameHeaderSize = 9;
inline constexpr uint32_t kezH2DefaultMaxFrameSize = 16384;
inline constexpr uint32_t kezH2LargestMaxFrameSize = 16777215;
inline constexpr uint32_t kezH2MaxWindowSize = 2147483647;
inline constexpr uint32_t kezH2StreamIdMask = 0x7FFFFFFF;

// Flag bits.
inline constexpr uint8_t kezH2FlagEndStream = 0x1;
inline constexpr uint8_t kezH2FlagAck = 0x1;
inline constexpr uint8_t kezH2FlagEndHeaders = 0x4;
inline constexpr uint8_t kezH2FlagPadded = 0x8;
inline constexpr uint8_t kezH2FlagPriority = 0x20;

// SETTINGS identifiers (RFC 9113 section 6.5.2, RFC 8441).
enum Th2SettingsId : uint16_t {
  h2siHeaderTableSize = 1,
  h2siEnablePush = 2,
  h2siMaxConcurrentStreams = 3,
  h2siInitialWindowSize = 4,
  h2siMaxFrameSize = 5,
  h2siMaxHeaderListSize = 6,
  h2siEnableConnectProtocol = 8
};

// The SETTINGS values of one side of a connection, with the RFC defaults.
// How request bodies reach the application.
enum Th2FragmentedData {
  h2fdOnlyBuffer,      // whole, with the request
  h2fdOnlyFragmented,  // DATA frame by DATA frame; the request event comes at the end, bodiless
  h2fdAll              // both
};

struct TkezHTTP2Settings {
  uint32_t FHeaderTableSize = 4096;
  bool FEnablePush = true;
  uint32_t FMaxConcurrentStreams = 2147483647;
  uint32_t FInitialWindowSize = 65535;
  uint32_t FMaxFrameSize = kezH2DefaultMaxFrameSize;
  uint32_t FMaxHeaderListSize = 2147483647;
  bool FEnableConnectProtocol = false;
};

// An error found in the peer's bytes.
struct TkezHTTP2FrameError {
  Th2ErrorCodes FErrorCode = h2erNO_ERROR;
  Th2ErrorResponse FErrorResponse = h2errGO_AWAY;
  // The stream to reset for a stream error; 0 for a connection error.
  uint32_t FStreamIdentifier = 0;
  std::string FMessage;
};

// PRIORITY fields, of a PRIORITY frame or a HEADERS frame with the PRIORITY flag.
struct TkezHTTP2Priority {
  uint32_t FStreamDependency = 0;
  bool FExclusive = false;
  // The weight as on the wire: one less than the weight it stands for.
  uint8_t FWeight = 15;
};

// One frame as read. Payload views point into the reader and stay valid until the next Read.
struct TkezHTTP2FrameInfo {
  Th2FrameType FFrameType = h2ftUNKNOWN;
  uint8_t FFlags = 0;
  uint32_t FStreamIdentifier = 0;
  // Payload length on the wire, padding included.
  uint32_t FFrameLength = 0;
  // DATA: the data; HEADERS, PUSH_PROMISE, CONTINUATION: the header block fragment; PING: the
  // 8 bytes; GOAWAY: the debug data. Padding is never part of it.
  std::span<const uint8_t> FPayload;
  uint8_t FPadLength = 0;
  // HEADERS with the PRIORITY flag, and PRIORITY.
  bool FHasPriority = false;
  TkezHTTP2Priority FPriority;
  uint32_t FPromisedStreamId = 0;
  // RST_STREAM and GOAWAY.
  uint32_t FErrorCode = 0;
  uint32_t FLastStreamId = 0;
  uint32_t FWindowSizeIncrement = 0;

  bool HasFlag(uint8_t aFlag) const noexcept { return (FFlags & aFlag) != 0; }
  bool EndStream() const noexcept { return HasFlag(kezH2FlagEndStream); }
  bool EndHeaders() const noexcept { return HasFlag(kezH2FlagEndHeaders); }
  bool Ack() const noexcept { return HasFlag(kezH2FlagAck); }
};

// The incremental frame reader. It consumes the bytes it is given and never waits: a frame header
// as far as it goes, then the payload into a buffer reused from frame to frame. Every rule a
// header breaks is found before a byte of its payload is kept, and no length from the peer
// reaches an allocation beyond the frame size limit.
//
// Frames of unknown type are skipped unseen. A header block (HEADERS or PUSH_PROMISE and its
// CONTINUATION frames) is gathered whole: when its last frame has been read, HeaderBlockDone() is
// true, HeaderBlock() holds the block and BlockFrame() the frame that opened it.
//
// A connection error is sticky: the reader reports it and consumes nothing more. After a stream
// error the offending frame has been consumed whole and the reader goes on with the next one; a
// HEADERS frame refused that way still adds its fragment to the block, which must be decoded and
// dropped so that the decoder's table stays in step.
class TkezHTTP2FrameReader {
 public:
  explicit TkezHTTP2FrameReader(Th2FrameRole aRole = h2frServerRead);
  TkezHTTP2FrameReader(const TkezHTTP2FrameReader&) = delete;
  TkezHTTP2FrameReader& operator=(const TkezHTTP2FrameReader&) = delete;

  // Our SETTINGS_MAX_FRAME_SIZE: the largest payload accepted (16384 unless set; clamped to the
  // RFC range).
  void SetMaxFrameSize(uint32_t aValue) noexcept;
  uint32_t MaxFrameSize() const noexcept { return FMaxFrameSize; }
  // Largest header block, all its frames together (64 KiB unless set); beyond it
  // ENHANCE_YOUR_CALM.
  void SetMaxHeaderBlockSize(size_t aValue) noexcept { FMaxHeaderBlockSize = aValue; }
  // Empty CONTINUATION frames allowed in one block (4 unless set); beyond it ENHANCE_YOUR_CALM.
  void SetMaxEmptyContinuations(uint32_t aValue) noexcept { FMaxEmptyContinuations = aValue; }
  // Tells whether a stream is open, so that HEADERS below the last stream received (trailers)
  // are told from HEADERS that try to reopen an old stream. Without it only the last stream
  // received counts as open.
  void SetIsStreamOpen(std::function<bool(uint32_t)> aIsStreamOpen) {
    FIsStreamOpen = std::move(aIsStreamOpen);
  }

  // Consumes bytes from aInput (aConsumed says how many) up to the end of one frame.
  TkezHTTP2ReadStatus Read(std::span<const uint8_t> aInput, size_t& aConsumed);

  const TkezHTTP2FrameInfo& Frame() const noexcept { return FFrame; }
  bool HeaderBlockDone() const noexcept { return FHeaderBlockDone; }
  // A HEADERS or PUSH_PROMISE frame has opened a block whose CONTINUATION frames are to come.
  bool HeaderBlockOpen() const noexcept { return FBlockOpen; }
  std::span<const uint8_t> HeaderBlock() const noexcept { return FHeaderBlock; }
  const TkezHTTP2FrameInfo& BlockFrame() const noexcept { return FBlockFrame; }
  // The peer's settings, as its SETTINGS frames so far have set them.
  const TkezHTTP2Settings& PeerSettings() const noexcept { return FPeerSettings; }
  // The highest stream the peer has opened (a client's streams; 0 for a client's reader).
  uint32_t LastStreamIdentifierRecv() const noexcept { return FLastStreamIdentifierRecv; }

  bool Failed() const noexcept { return FFailed; }
  const TkezHTTP2FrameError& Error() const noexcept { return FError; }

 private:
  // One handler per state.
  TkezHTTP2ReadStatus DoReadHeader(std::span<const uint8_t> aInput, size_t& aPos);
  TkezHTTP2ReadStatus DoReadPayload(std::span<const uint8_t> aInput, size_t& aPos);
  // The header is complete: the checks that need no payload.
  TkezHTTP2ReadStatus DoHeaderChecks();
  TkezHTTP2ReadStatus DoHeaderBlockSequence();
  // The payload is complete: the checks and fields of its type.
  TkezHTTP2ReadStatus DoPayload();
  TkezHTTP2ReadStatus DoPayloadData();
  TkezHTTP2ReadStatus DoPayloadHeaders();
  TkezHTTP2ReadStatus DoPayloadPriority();
  TkezHTTP2ReadStatus DoPayloadRSTStream();
  TkezHTTP2ReadStatus DoPayloadSettings();
  TkezHTTP2ReadStatus DoPayloadPushPromise();
  TkezHTTP2ReadStatus DoPayloadPing();
  TkezHTTP2ReadStatus DoPayloadGoAway();
  TkezHTTP2ReadStatus DoPayloadWindowUpdate();
  TkezHTTP2ReadStatus DoPayloadContinuation();
  // Strips the pad length byte and the padding from FFrame.FPayload.
  TkezHTTP2ReadStatus StripPadding();
  // Appends a fragment to the header block being gathered.
  TkezHTTP2ReadStatus AddFragment();
  bool IsStreamOpen(uint32_t aStreamIdentifier) const;
  bool PeerIsClient() const noexcept;
  TkezHTTP2ReadStatus Fail(Th2ErrorCodes aCode, std::string aMessage);
  TkezHTTP2ReadStatus FailStream(Th2ErrorCodes aCode, std::string aMessage);

  Th2FrameRole FFrameRole;
  TkezHTTP2ReadState FReadState = h2rsHeader;
  uint8_t FHeaderBytes[kezH2FrameHeaderSize] = {};
  size_t FHeaderFill = 0;
  uint8_t FWireType = 0;
  // Payload bytes of the current frame, gathered; unknown frames are counted, not kept.
  TBytes FPayload;
  size_t FPayloadLeft = 0;
  TkezHTTP2FrameInfo FFrame;
  uint32_t FMaxFrameSize = kezH2DefaultMaxFrameSize;
  size_t FMaxHeaderBlockSize = size_t{64} * 1024;
  uint32_t FMaxEmptyContinuations = 4;
  std::function<bool(uint32_t)> FIsStreamOpen;
  uint32_t FLastStreamIdentifierRecv = 0;
  // Header block in progress: open between a HEADERS or PUSH_PROMISE without END_HEADERS and the
  // CONTINUATION that ends it.
  bool FBlockOpen = false;
  bool FHeaderBlockDone = false;
  TBytes FHeaderBlock;
  TkezHTTP2FrameInfo FBlockFrame;
  uint32_t FEmptyContinuations = 0;
  TkezHTTP2Settings FPeerSettings;
  bool FFailed = false;
  TkezHTTP2FrameError FError;
};

// --- Writers: each appends whole frames to aOut. ---

// The 9-byte frame header, written in place (a payload can be read in behind it first) or
// appended.
void kezHTTP2PutFrameHeader(std::span<uint8_t, kezH2FrameHeaderSize> aAt, uint32_t aLength,
                            uint8_t aType, uint8_t aFlags, uint32_t aStreamIdentifier) noexcept;
void kezHTTP2WriteFrameHeader(TBytes& aOut, uint32_t aLength, uint8_t aType, uint8_t aFlags,
                              uint32_t aStreamIdentifier);
// DATA in frames of at most aMaxFrameSize payload bytes, END_STREAM on the last when asked. With
// aPadLength above 0 every frame is padded with that many zero bytes.
void kezHTTP2WriteData(TBytes& aOut, uint32_t aStreamIdentifier, std::span<const uint8_t> aData,
                       bool aEndStream, uint32_t aMaxFrameSize = kezH2DefaultMaxFrameSize,
                       uint8_t aPadLength = 0);
// HEADERS, and CONTINUATION frames for what does not fit aMaxFrameSize: the block is split,
// never cut. END_STREAM goes on the HEADERS frame, END_HEADERS on the last frame.
void kezHTTP2WriteHeaders(TBytes& aOut, uint32_t aStreamIdentifier,
                          std::span<const uint8_t> aHeaderBlock, bool aEndStream,
                          uint32_t aMaxFrameSize = kezH2DefaultMaxFrameSize,
                          const TkezHTTP2Priority* aPriority = nullptr);
// PUSH_PROMISE on the request's stream, with CONTINUATION frames as for HEADERS.
void kezHTTP2WritePushPromise(TBytes& aOut, uint32_t aStreamIdentifier, uint32_t aPromisedStreamId,
                              std::span<const uint8_t> aHeaderBlock,
                              uint32_t aMaxFrameSize = kezH2DefaultMaxFrameSize);
void kezHTTP2WritePriority(TBytes& aOut, uint32_t aStreamIdentifier,
                           const TkezHTTP2Priority& aPriority);
void kezHTTP2WriteRSTStream(TBytes& aOut, uint32_t aStreamIdentifier, Th2ErrorCodes aErrorCode);
// SETTINGS with the values that differ from the defaults, in identifier order.
void kezHTTP2WriteSettings(TBytes& aOut, const TkezHTTP2Settings& aSettings);
void kezHTTP2WriteSettingsAck(TBytes& aOut);
void kezHTTP2WritePing(TBytes& aOut, std::span<const uint8_t, 8> aPayload, bool aAck);
void kezHTTP2WriteGoAway(TBytes& aOut, uint32_t aLastStreamId, Th2ErrorCodes aErrorCode,
                         std::string_view aDebugData = {});
void kezHTTP2WriteWindowUpdate(TBytes& aOut, uint32_t aStreamIdentifier, uint32_t aIncrement);
// The answer a PING frame needs: its ACK with the same payload. False, writing nothing, for any
// other frame and for a PING that is itself an ACK.
bool kezHTTP2AnswerPing(TBytes& aOut, const TkezHTTP2FrameInfo& aFrame);

// --- Header blocks ---

// What a header block carries.
enum Th2HeaderBlockKind { h2hbRequest, h2hbResponse, h2hbTrailers };

// Decodes a whole header block through aHPACK and checks the fields (RFC 9113 section 8.2 and
// 8.3). A decoding failure is a COMPRESSION_ERROR of the connection; a malformed field list is a
// PROTOCOL_ERROR of aStreamIdentifier alone, and a list over the decoder's limit is refused on
// that stream. The block is always decoded to its end so that the table stays in step.
bool kezHTTP2DecodeHeaderBlock(TkezHTTP2_HPACK& aHPACK, std::span<const uint8_t> aBlock,
                               Th2HeaderBlockKind aKind, uint32_t aStreamIdentifier,
                               TkezHTTP2_HeaderList& aHeaders, TkezHTTP2FrameError& aError);
// A NUL, CR or LF anywhere in aText: what could split a header line. Eight bytes at a time.
bool kezHTTP2HasLineBreakOrNul(std::string_view aText) noexcept;
// Fields that name a connection, not a message: never sent or accepted on HTTP/2.
bool kezHTTP2IsConnectionSpecific(std::string_view aName) noexcept;
// The field checks alone; aMessage says what is wrong.
bool kezHTTP2ValidateHeaderList(const TkezHTTP2_HeaderList& aHeaders, Th2HeaderBlockKind aKind,
                                std::string& aMessage);
