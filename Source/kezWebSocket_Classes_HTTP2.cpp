/*
 * Implements the HTTP/2 side of a server connection around one frame engine, made on first use
 * with its callbacks bound to this connection's events and transport. A read pass copies the
 * buffered input, drops it from the transport and feeds it to the engine. The engine reports
 * complete requests through FOnHTTP2Request. Every writer builds a header list and an optional
 * body source and goes through DoWriteHTTP2Response. Push promises are queued by
 * DoWriteHTTP2PushPromise and answered later by DoHTTP2PushRequests, while TCurrentStream sets,
 * and afterwards restores, the stream that the plain-HTTP writers answer on.
 */
#include "kezWebSocket_Classes_HTTP2.h"

#include <algorithm>
#include <cstring>

#include "DateUtils.h"
#include "IdHTTPHeaderInfo.h"
#include "kezFileCache.h"
#include "kezVersion.h"

namespace {

// "Name: value" lines as fields; lines without a name are skipped.
void AddHeaderLines(const TStringList* aLines, TkezHTTP2_HeaderList& aFields) {
  // A null list adds nothing; fields keep the order of the lines.
  if (aLines == nullptr) return;
  for (const std::string& line : *aLines) {
    std::string_view name;
    std::string_view value;
    // A line that SplitLine rejects, or that has an empty name, adds no field.
    if (TIdHeaderList::SplitLine(line, name, value) && !name.empty()) {
      aFields.emplace_back(std::string(name), std::string(value));
    }
  }
}

}  // namespace

// TkezHTTP2_StreamSource

TkezHTTP2_StreamSource::TkezHTTP2_StreamSource(std::unique_ptr<TStream> aStream, int64_t aLength)
    : FStream(std::move(aStream)), FRemaining(0) {
  // With no stream, FRemaining stays 0, so AtEnd is true at once and Read returns 0.
  if (!FStream) return;
  FStream->SetPosition(0);
  const int64_t size = FStream->Size();
  // For a stream of 1000 bytes, -1 gives 1000, 300 gives 300, and 5000 gives 1000, so a length
  // beyond the stream is cut to its size.
  FRemaining = aLength < 0 ? size : std::min(aLength, size);
}

size_t TkezHTTP2_StreamSource::Read(std::span<uint8_t> aInto) {
  if (FRemaining <= 0 || aInto.empty()) return 0;
  // The read is capped by what is left and by the room given: with 1000 left and a 16384-byte
  // span, 1000 bytes are asked for.
  const int64_t want = std::min<int64_t>(FRemaining, static_cast<int64_t>(aInto.size()));
  int64_t got = 0;
  try {
    got = FStream->Read(aInto.data(), want);
  } catch (const std::exception&) {
    got = -1;
  }
  if (got <= 0) {
    // A file that shrank or failed: the stream is reset rather than left hanging.
    FFailed = true;
    FRemaining = 0;
    return 0;
  }
  // A short read is accepted; the next call asks for the rest.
  FRemaining -= got;
  return static_cast<size_t>(got);
}

// TkezWSConnection_Base_HTTP2

TkezWSConnection_Base_HTTP2::~TkezWSConnection_Base_HTTP2() = default;

TkezHTTP2_Frame& TkezWSConnection_Base_HTTP2::HTTP2Frame() {
  // call_once makes and binds the engine once, even when several threads call this first, so every
  // caller sees an engine whose callbacks are already set.
  std::call_once(FHTTP2FrameOnce, [this] {
    FHTTP2Frame = std::make_unique<TkezHTTP2_Frame>(h2frServerRead);
    BindEngine(*FHTTP2Frame);
  });
  return *FHTTP2Frame;
}

bool TkezWSConnection_Base_HTTP2::ResumeHTTP2Output() {
  TkezHTTP2_Frame& engine = HTTP2Frame();
  // Flush is called only when some stream has data waiting; the result is true only when it
  // reports more than 0.
  return engine.Streams().HasPendingData() && engine.Flush() > 0;
}

void TkezWSConnection_Base_HTTP2::BindEngine(TkezHTTP2_Frame& aEngine) {
  aEngine.FOnWriteBytes = [this](std::span<const uint8_t> aBytes) { DoHTTP2WriteBytes(aBytes); };
  aEngine.FOnWriteRoom = [this] { return DoHTTP2WriteRoom(); };
  aEngine.FOnReadStreamResponse = [this](TkezHTTP2Request& aRequest) {
    // Push stream 0 marks an ordinary request, not a promised one.
    if (FOnHTTP2Request) FOnHTTP2Request(*this, aRequest, 0);
  };
  aEngine.FOnReadCreatePostStream =
      [this](const TkezHTTP2_HeaderList& aHeaders) -> std::unique_ptr<TStream> {
    // Without a handler no body stream is made.
    if (!FOnHTTP2CreatePostStream) return nullptr;
    return FOnHTTP2CreatePostStream(aHeaders);
  };
  aEngine.FOnReadDonePostStream = [this](const TkezHTTP2_HeaderList& aHeaders,
                                         std::unique_ptr<TStream>& aStream) {
    if (FOnHTTP2DonePostStream) FOnHTTP2DonePostStream(aHeaders, aStream);
  };
  aEngine.FOnReadFrameSettings = [this](const TkezHTTP2FrameInfo&) { FSettingsReceived = true; };
  aEngine.FOnReadFramePing = [this](const TkezHTTP2FrameInfo& aFrame) {
    // Our ping answered: the heartbeat's pong.
    if (aFrame.Ack()) SetLastPong(Now());
    // Only a non-ACK PING with an 8-byte payload is kept, for DoPingHTTP2 to send back later; ACKs
    // only refresh the pong time.
    if (aFrame.Ack() || aFrame.FPayload.size() != 8) return;
    THTTP2Side& side = HTTP2Side();
    const std::lock_guard lock(side.PingLock);
    std::copy(aFrame.FPayload.begin(), aFrame.FPayload.end(), side.LastPingPayload.begin());
  };
}

void TkezWSConnection_Base_HTTP2::DoHTTP2Start(const TkezHTTP2ServerSettings& aSettings,
                                               Th2FragmentedData aFragmentedData) {
  TkezHTTP2_Frame& engine = HTTP2Frame();
  TkezHTTP2Settings& local = engine.LocalSettings();
  local.FEnablePush = aSettings.EnablePush;
  // Negative settings become 0 before the unsigned cast, so they cannot wrap to huge values.
  local.FHeaderTableSize = static_cast<uint32_t>(std::max(aSettings.HeaderTableSize, 0));
  local.FInitialWindowSize = static_cast<uint32_t>(std::max(aSettings.InitialWindowSize, 0));
  local.FMaxConcurrentStreams = static_cast<uint32_t>(std::max(aSettings.MaxConcurrentStreams, 0));
  // 16777215 is the largest frame size HTTP/2 allows; 0 becomes kezH2DefaultMaxFrameSize and
  // 20000000 becomes 16777215.
  local.FMaxFrameSize = static_cast<uint32_t>(
      std::clamp<int32_t>(aSettings.MaxFrameSize, kezH2DefaultMaxFrameSize, 16777215));
  local.FMaxHeaderListSize = static_cast<uint32_t>(std::max(aSettings.MaxHeaderListSize, 0));
  local.FEnableConnectProtocol = aSettings.EnableConnectProtocol;
  engine.SetFragmentedData(aFragmentedData);
  engine.Start();
}

void TkezWSConnection_Base_HTTP2::DoReadHTTP2() {
  TkezHTTP2_Frame& engine = HTTP2Frame();
  const std::span<const uint8_t> input = PeekInput();
  // Nothing buffered means no engine call and no change to the pong time.
  if (input.empty()) return;
  // Taken out of the input first: a request's handling may end the connection and empty it.
  TBytes& buffer = HTTP2Side().ReadBuffer;
  buffer.assign(input.begin(), input.end());
  if (AnyFrameAlive()) SetLastPong(Now());
  ConsumeInput(input.size());
  // Requests read before a file changed may be answered as it was: the file cache takes the
  // changes reported once for all of them.
  const TkezFileCache::TPass pass;
  const bool open = engine.ReadBytes(buffer);
  // FSettingsSent only ever turns true here; it is not reset.
  if (engine.LocalSettingsAcknowledged()) FSettingsSent = true;
  // After a connection error the GOAWAY is out: the server drops the socket on its next pass.
  if (!open) SetDisconnected(true);
}

void TkezWSConnection_Base_HTTP2::DoHTTP2PushRequests() {
  THTTP2Side* side = FHTTP2Side.IfMade();
  // The flag stops a nested call from a request handler from running this loop again. With no side
  // made yet, nothing was ever promised.
  if (FHTTP2PushPromiseSending || side == nullptr) return;
  FHTTP2PushPromiseSending = true;
  auto& pending = side->PushPromisePendingRequests;
  // A promise made by a handler inside this loop joins the list and is answered in the same pass.
  // Entries left after a disconnect stay in the list.
  while (!pending.empty() && !Disconnected()) {
    auto [stream, path] = std::move(pending.front());
    pending.pop_front();
    // The entry is dropped unanswered when there is no handler or the promised stream is no longer
    // open.
    if (!FOnHTTP2Request || !HTTP2Frame().Streams().IsStreamOpen(stream)) continue;
    TkezHTTP2Request request;
    // The request carries stream 0; the promised stream goes in the third argument, which tells
    // the handler where to answer.
    request.FStreamIdentifier = 0;
    request.FHeaders = {{":method", "GET"}, {":path", std::move(path)}};
    FOnHTTP2Request(*this, request, stream);
  }
  FHTTP2PushPromiseSending = false;
}

bool TkezWSConnection_Base_HTTP2::DoWriteHTTP2Response(
    uint32_t aStreamIdentifier, const TkezHTTP2_HeaderList& aHeaders,
    std::unique_ptr<TkezHTTP2_DataSource> aBody) {
  // Only an answer on the current stream sets the flag; answers on other streams leave it as it
  // is.
  if (aStreamIdentifier == FHTTP2CurrentStream) FHTTP2CurrentStreamAnswered = true;
  return HTTP2Frame().WriteResponse(aStreamIdentifier, aHeaders, std::move(aBody));
}

void TkezWSConnection_Base_HTTP2::DoWriteHTTP2Stream(std::unique_ptr<TStream> aStream,
                                                     const std::string& aContentType,
                                                     const TStringList* aHeaders,
                                                     uint32_t aStreamIdentifier) {
  TkezHTTP2_HeaderList fields{{":status", "200"}, {"cache-control", "no-cache"}};
  if (!aContentType.empty()) fields.emplace_back("content-type", aContentType);
  AddHeaderLines(aHeaders, fields);
  fields.emplace_back("server", kezServerSoftware);
  std::unique_ptr<TkezHTTP2_DataSource> body;
  if (aStream) {
    const int64_t size = aStream->Size();
    fields.emplace_back("content-length", std::to_string(size));
    // A size of 0 still sends "content-length: 0", but with no body source, so the HEADERS frame
    // alone ends the answer.
    if (size > 0) body = std::make_unique<TkezHTTP2_StreamSource>(std::move(aStream));
  }
  DoWriteHTTP2Response(aStreamIdentifier, fields, std::move(body));
}

void TkezWSConnection_Base_HTTP2::DoWriteHTTP2Text(const std::string& aText,
                                                   const std::string& aContentType,
                                                   const TStringList* aHeaders,
                                                   uint32_t aStreamIdentifier) {
  DoWriteHTTP2Stream(std::make_unique<TStringStream>(aText), aContentType, aHeaders,
                     aStreamIdentifier);
}

void TkezWSConnection_Base_HTTP2::DoWriteHTTP2Answer(int aCode, const std::string& aContentType,
                                                     const std::string& aBody,
                                                     const TStringList* aHeaders,
                                                     uint32_t aStreamIdentifier) {
  TkezHTTP2_HeaderList fields{{":status", std::to_string(aCode)}};
  if (!aContentType.empty()) fields.emplace_back("content-type", aContentType);
  AddHeaderLines(aHeaders, fields);
  // The length counts the string's bytes; an empty body gives "0" and no body source.
  fields.emplace_back("content-length", std::to_string(aBody.size()));
  fields.emplace_back("server", kezServerSoftware);
  std::unique_ptr<TkezHTTP2_DataSource> body;
  if (!aBody.empty())
    body = std::make_unique<TkezHTTP2_BytesSource>(TBytes(aBody.begin(), aBody.end()));
  DoWriteHTTP2Response(aStreamIdentifier, fields, std::move(body));
}

void TkezWSConnection_Base_HTTP2::DoWriteHTTP2Redirect(const std::string& aURL,
                                                       const TStringList* aHeaders,
                                                       uint32_t aStreamIdentifier) {
  TkezHTTP2_HeaderList fields{
      {":status", "302"}, {"location", aURL}, {"server", kezServerSoftware}};
  AddHeaderLines(aHeaders, fields);
  // A redirect carries no body and no content-length.
  DoWriteHTTP2Response(aStreamIdentifier, fields, nullptr);
}

void TkezWSConnection_Base_HTTP2::DoWriteHTTP2Status(int aCode, const std::string& /*aText*/,
                                                     uint32_t aStreamIdentifier) {
  DoWriteHTTP2Response(aStreamIdentifier,
                       {{":status", std::to_string(aCode)}, {"server", kezServerSoftware}},
                       nullptr);
}

uint32_t TkezWSConnection_Base_HTTP2::DoWriteHTTP2PushPromise(const std::string& aPath,
                                                              const std::string& aAuthority,
                                                              const std::string& aScheme,
                                                              uint32_t aAssociatedStream) {
  const uint32_t promised = HTTP2Frame().WritePushPromise(
      aAssociatedStream,
      {{":method", "GET"}, {":scheme", aScheme}, {":authority", aAuthority}, {":path", aPath}});
  // 0 means the engine made no promise, so nothing is queued.
  if (promised != 0) HTTP2Side().PushPromisePendingRequests.emplace_back(promised, aPath);
  return promised;
}

void TkezWSConnection_Base_HTTP2::DoHTTP2GoAway(Th2ErrorCodes aErrorCode,
                                                std::string_view aDebugData) {
  HTTP2Frame().WriteGoAway(aErrorCode, aDebugData);
  // The connection is marked disconnected only after the GOAWAY has been handed to the engine.
  SetDisconnected(true);
}

void TkezWSConnection_Base_HTTP2::DoCloseHTTP2(uint32_t aCloseCode) {
  // A normal close is no error; other codes keep their low byte, which HTTP/2 peers read as an
  // unknown code.
  const Th2ErrorCodes code = aCloseCode == 1000 || aCloseCode == 1001
                                 ? h2erNO_ERROR
                                 : static_cast<Th2ErrorCodes>(aCloseCode & 0xFF);
  // For close code 1002 (0x3EA), the low byte is 0xEA, so code 234 is sent. If the GOAWAY write
  // throws, the connection is still marked disconnected.
  try {
    DoHTTP2GoAway(code);
  } catch (const std::exception&) {
    // The peer may be gone already; the connection ends either way.
    SetDisconnected(true);
  }
}

void TkezWSConnection_Base_HTTP2::DoPingHTTP2() {
  std::array<uint8_t, 8> payload{};
  // IfMade does not create the side, so before any PING has been stored, eight zero bytes are
  // sent.
  if (THTTP2Side* side = FHTTP2Side.IfMade()) {
    const std::lock_guard lock(side->PingLock);
    payload = side->LastPingPayload;
  }
  HTTP2Frame().WritePing(payload);
}

// TCurrentStream

TkezWSConnection_Base_HTTP2::TCurrentStream::TCurrentStream(
    TkezWSConnection_Base_HTTP2& aConnection, uint32_t aStreamIdentifier) noexcept
    : FConnection(aConnection),
      FPrevious(aConnection.FHTTP2CurrentStream),
      FPreviousAnswered(aConnection.FHTTP2CurrentStreamAnswered) {
  // The previous stream and its answered flag are saved first, so nested guards restore them in
  // reverse order.
  FConnection.FHTTP2CurrentStream = aStreamIdentifier;
  FConnection.FHTTP2CurrentStreamAnswered = false;
}

TkezWSConnection_Base_HTTP2::TCurrentStream::~TCurrentStream() {
  // Restores the outer request's stream and flag, or 0 and false outside any request.
  FConnection.FHTTP2CurrentStream = FPrevious;
  FConnection.FHTTP2CurrentStreamAnswered = FPreviousAnswered;
}
