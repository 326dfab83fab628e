/*
 * Runs a WebSocket-style connection over an Indy TCP connection, serving raw delimited TCP, RFC
 * 6455 and Flash frames, Hixie-76 frames, Server-Sent Events and HTTP/2. Reading drains the input
 * buffer through a reader chosen by transport and specification, then hands whole messages,
 * fragments, pings, pongs and close frames to the connection's handlers. Writing goes DoWriteData,
 * then DoWriteMessage (compression and fragmentation), then DoWriteFrame (masking and framing),
 * then WriteBuffered, which uses the send queue when it is active and a buffered direct write
 * otherwise. Ending uses SetDisconnected, BeginEnding and an FClosesWriting counter, so that a
 * close frame goes out before the reading thread drops the socket.
 */
#include "kezWebSocket_Classes_Indy.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "DateUtils.h"
#include "Format.h"
#include "kezWebSocket_Authentication.h"

namespace {

// Frame buffers larger than this go back to the system after their frame.
constexpr size_t kKeepFrameBuffer = size_t{256} * 1024;

// Frames are built in one buffer per thread, not one per connection: with many connections a
// buffer of each would be cold in the cache at every message. A frame written while another is
// being built on the same thread (from a send-queue event) gets a buffer of its own.
class TFrameScratch {
 public:
  // FOwn is true only for the first scratch made on a thread while no other is alive. A scratch
  // created while that one still exists uses its own FNested buffer and leaves the thread flag
  // alone.
  TFrameScratch() : FOwn(!tInUse) {
    if (FOwn) tInUse = true;
  }
  TFrameScratch(const TFrameScratch&) = delete;
  TFrameScratch& operator=(const TFrameScratch&) = delete;
  ~TFrameScratch() {
    if (!FOwn) return;
    // Only the owning scratch touches the thread buffer. A buffer that grew past 256 KiB is
    // swapped with an empty one to free its memory. A smaller one keeps its capacity for the next
    // frame on this thread.
    if (tBuffer.capacity() > kKeepFrameBuffer) TBytes().swap(tBuffer);
    tInUse = false;
  }
  TBytes& Bytes() noexcept { return FOwn ? tBuffer : FNested; }

 private:
  static thread_local TBytes tBuffer;
  static thread_local bool tInUse;
  // Set once at construction; the destructor relies on it to decide whether it may release tBuffer
  // and clear tInUse.
  const bool FOwn;
  TBytes FNested;
};
thread_local TBytes TFrameScratch::tBuffer;
thread_local bool TFrameScratch::tInUse = false;

// A view of the string's bytes with no copy, valid only while the string lives and stays
// unmodified.
std::span<const uint8_t> AsBytes(std::string_view text) noexcept {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TBytes ToBytes(std::string_view text) {
  return TBytes(text.begin(), text.end());
}

// The stream's whole contents: its own memory when it has one, else a copy in scratch.
const TBytes& StreamBytes(TStream& aStream, TBytes& scratch) {
  // A memory stream gives its whole byte storage whatever its position, and the position is left
  // as it was. Any other stream is rewound to 0 and read fully into scratch, so it ends at its
  // end.
  if (auto* memory = dynamic_cast<TMemoryStream*>(&aStream)) return memory->Bytes();
  aStream.SetPosition(0);
  scratch = aStream.ReadRemaining();
  return scratch;
}

// Wraps the reason in the fixed message text and throws, so callers need no return after it.
[[noreturn]] void RaiseWriteError(const char* aReason) {
  throw TkezWSException(Format("Error writing message %s.", {aReason}));
}

// Masking keys come from RAND_bytes a batch per thread at a time: one call per frame cost more
// than the rest of writing a small frame.
void NextMaskKey(uint8_t (&aKey)[4]) {
  // 256 bytes hold 64 four-byte keys, so RAND_bytes runs once per 64 frames on each thread. used
  // starts at the array size so that the first call fills the batch.
  thread_local std::array<uint8_t, 256> keys;
  thread_local size_t used = keys.size();
  if (used >= keys.size()) {
    // RAND_bytes returns 1 on success. On failure the exception leaves used unchanged, so the next
    // call tries to refill again.
    if (RAND_bytes(keys.data(), static_cast<int>(keys.size())) != 1) {
      RaiseWriteError("no random masking key");
    }
    used = 0;
  }
  // 256 is a multiple of 4, so a key is never split across two batches.
  std::memcpy(aKey, keys.data() + used, sizeof aKey);
  used += sizeof aKey;
}

}  // namespace

// TkezThreadListQueuePings

TkezThreadListQueuePings::~TkezThreadListQueuePings() {
  FreeAll();
}

void TkezThreadListQueuePings::AddPing(const std::string& aText, double aDate) {
  // The ping is built before the lock is taken. The unique_ptr frees it if push_back throws, and
  // ownership passes to the list only once the pointer is stored.
  auto ping = std::make_unique<TkezPing>();
  ping->Date = aDate;
  ping->Text = aText;
  TkezListLock lock(*this);
  lock.Items().push_back(ping.get());
  ping.release();
}

// Returns pmNoPings for an empty list. Otherwise it removes and deletes the first ping whose text
// equals aText and returns pmMatched. Pings before it stay queued, and with duplicate texts only
// the oldest goes. If nothing matches it returns pmUnmatched.
TkezThreadListQueuePings::TMatch TkezThreadListQueuePings::MatchPong(const std::string& aText) {
  TkezListLock lock(*this);
  TItems& items = lock.Items();
  if (items.empty()) return pmNoPings;
  for (auto it = items.begin(); it != items.end(); ++it) {
    auto* ping = static_cast<TkezPing*>(*it);
    if (ping->Text != aText) continue;
    items.erase(it);
    delete ping;
    return pmMatched;
  }
  return pmUnmatched;
}

int TkezThreadListQueuePings::Count() {
  TkezListLock lock(*this);
  return static_cast<int>(lock.Items().size());
}

void TkezThreadListQueuePings::FreeAll() {
  TkezListLock lock(*this);
  // The list holds owning raw pointers, so each item is deleted before the list is cleared, all
  // under one lock.
  for (TObject* item : lock.Items()) delete static_cast<TkezPing*>(item);
  lock.Items().clear();
}

// TkezWSServerForwardHTTP

TIdSSLOptions& TkezWSServerForwardHTTP::TLSOptions() {
  if (!FTLSOptions) FTLSOptions = std::make_unique<TIdSSLOptions>();
  return *FTLSOptions;
}

// TkezWSConnection_Base_Indy

TkezWSConnection_Base_Indy::TkezWSConnection_Base_Indy() {
  FReader.SetReadBufferSize(static_cast<size_t>(FReadBufferSize));
}

TkezWSConnection_Base_Indy::~TkezWSConnection_Base_Indy() {
  // IfMade avoids creating the ping list only to empty it.
  if (TkezThreadListQueuePings* pings = FQueuePingList.IfMade()) pings->FreeAll();
}

TkezWSHixie76Reader& TkezWSConnection_Base_Indy::Hixie76Reader() {
  if (!FHixie76Reader) FHixie76Reader = std::make_unique<TkezWSHixie76Reader>();
  return *FHixie76Reader;
}

TkezTCPDelimiterReader& TkezWSConnection_Base_Indy::TCPReader() {
  if (!FTCPReader) FTCPReader = std::make_unique<TkezTCPDelimiterReader>();
  return *FTCPReader;
}

TIdHeaderList& TkezWSConnection_Base_Indy::HeadersRequest() {
  // The lambda passed to Get sets the list's quote character to a double quote.
  return FHeadersRequest.Get([](TIdHeaderList& aList) { aList.QuoteChar = '"'; });
}

void TkezWSConnection_Base_Indy::CompactHeaders() {
  TkezWSConnection::CompactHeaders();
  FHeadersRequest.Compact();
}

TkezWSServerForwardHTTP& TkezWSConnection_Base_Indy::Forward_HTTP() {
  // Unlike the other lazy getters here, creation goes through call_once, so racing threads still
  // build only one forwarder.
  std::call_once(FForwardOnce,
                 [this] { FForward_HTTP = std::make_unique<TkezWSServerForwardHTTP>(); });
  return *FForward_HTTP;
}

// These three transports carry RFC 6455 frames. Close frames and the 125-byte control payload
// limit apply only to them.
bool TkezWSConnection_Base_Indy::IsFrameTransport() const noexcept {
  const TwsTransport transport = Transport();
  return transport == trpRFC6455 || transport == trpFlash || transport == trpRFC8441;
}

// Reading

void TkezWSConnection_Base_Indy::DoReadData(bool aMasked) {
  // Before the connection is enabled, incoming data belongs to the handshake. A Hixie-76 reader
  // left from before is reset so that frames start from a clean state.
  if (!Enabled()) {
    DoHandshake();
    if (FHixie76Reader) FHixie76Reader->Reset();
    return;
  }
  // Re-checked after each pass, because a handler or a protocol error may close the connection in
  // the middle of the buffer.
  auto reading = [this] { return HasTCPConnection() && !Disconnected() && !MustDisconnect(); };
  while (reading() && GetReadBufferSize() > 0) {
    switch (Transport()) {
      case trpTCP:
        DoReadTCP();
        break;
      case trpRFC8441:
        // The WebSocket data of such a connection travels inside HTTP/2.
        ConsumeInput(PeekInput().size());
        break;
      case trpHTTP2:
        DoReadHTTP2();
        break;
      default:
        if (Specification() == spRFC6455) {
          DoReadFrame(aMasked);
        } else if (Specification() == spHixie76) {
          DoReadFrameHixie76();
        } else {
          // Input for any other specification is discarded, so the loop cannot spin on it.
          ConsumeInput(PeekInput().size());
        }
        break;
    }
    // Only when a pass emptied the buffer does the loop block for more input. A non-empty
    // remainder is read straight away on the next pass.
    if (reading() && GetReadBufferSize() == 0) WaitForInput();
  }
  // Runs once per call whatever ended the loop; for HTTP/2 it sends any queued push requests.
  DoReadDataDone();
}

void TkezWSConnection_Base_Indy::DoReadDataDone() {
  if (Transport() == trpHTTP2) DoHTTP2PushRequests();
}

void TkezWSConnection_Base_Indy::DoReadFrame(bool aMasked) {
  const std::span<const uint8_t> input = PeekInput();
  if (input.empty()) return;
  // Settings are copied from the connection on each call, so changes take effect with the next
  // chunk of input.
  FReader.SetRequireMask(aMasked);
  FReader.SetExtensionNegotiated(ExtensionNegotiated());
  FReader.SetMaxMessageSize(MaxMessageSize());
  FReader.SetValidateUTF8(ValidateUTF8());
  size_t consumed = 0;
  const TkezWSReadStatus status = FReader.Read(input, consumed);
  // The consumed bytes are removed even on error, so they are never parsed a second time.
  ConsumeInput(consumed);
  if (status == rsError) {
    DoCloseConnection(FReader.ErrorMessage(), FReader.ErrorCode());
    return;
  }
  // A completed frame is processed only while the TCP connection is still there.
  if (status == rsFrame && HasTCPConnection()) DoFrameComplete();
}

void TkezWSConnection_Base_Indy::DoFrameComplete() {
  TkezWSMsg& msg = FReader.Current();
  // With AnyFrameAlive set, any frame, not only a pong, counts as a sign of life for keep-alive.
  if (AnyFrameAlive()) SetLastPong(Now());
  // The close frame is checked first because it may end the connection. Delivery then happens only
  // if the connection survived.
  if (msg.FOpCode == opClose) DoCloseFrameReceived(msg);
  if (HasTCPConnection()) DoFrameReceived();
}

void TkezWSConnection_Base_Indy::DoCloseFrameReceived(TkezWSMsg& aMsg) {
  const std::span<const uint8_t> payload = aMsg.Payload().View();
  // Code and reason are reset on every close frame, so an empty one reports code 0 and no reason.
  // The later opClose case in DoMessageReceived then closes normally.
  SetCloseCode(0);
  SetCloseReason(std::string());
  if (payload.empty()) return;
  // A close code needs two bytes, so a single byte is a protocol error.
  if (payload.size() == 1) {
    DoCloseConnection("Invalid Payload length for close code", kezWSCloseProtocolError);
    return;
  }
  // Big-endian: the bytes 0x03 0xE8 give code 1000.
  const uint32_t code = (uint32_t{payload[0]} << 8) | payload[1];
  SetCloseCode(code);
  // A frame with a reason only stores it here. Invalid UTF-8 in the reason closes the connection
  // inside GetTextFromStream. Otherwise the connection closes later as a normal close, whatever
  // the code.
  if (payload.size() > 2) {
    // A close frame with a reason is not checked further.
    SetCloseReason(GetTextFromStream(payload.subspan(2)));
  } else if (kezWSIsAllowedCloseCode(code)) {
    // A bare code that is allowed is answered with a normal close; any other bare code is a
    // protocol error.
    DoCloseConnection(std::string(), kezWSCloseNormal);
  } else {
    DoCloseConnection("Invalid close code", kezWSCloseProtocolError);
  }
}

void TkezWSConnection_Base_Indy::DoFrameReceived() {
  TkezWSMsg& msg = FReader.Current();
  // Control frames go straight to DoMessageReceived and never reach the fragment modes below.
  if (IsControlOpCode(msg.FOpCode)) {
    DoMessageReceived();
    return;
  }
  const bool final = msg.Final();
  // A compressed message is one deflate stream over all its frames: it is joined first and
  // inflated once, and its fragments are not delivered on their own.
  if (CompressionActive() && (msg.FFirstByte & kezWSRSV1) != 0) {
    // Fragments are returned early until the final one arrives. A failed inflate has already
    // closed the connection and cleared the message.
    if (!final || !DoInflateMessage(msg)) return;
  }
  // frgOnlyBuffer delivers only whole messages. frgOnlyFragmented delivers each fragment and never
  // a whole message. frgAll delivers each fragment and then the whole message on the final one.
  switch (FragmentedMessages()) {
    case frgOnlyBuffer:
      if (final) DoMessageReceived();
      break;
    case frgOnlyFragmented:
      DoFragmentReceived();
      break;
    case frgAll:
      DoFragmentReceived();
      if (final) DoMessageReceived();
      break;
  }
}

bool TkezWSConnection_Base_Indy::DoInflateMessage(TkezWSMsg& aMsg) {
  // The too-big reason is kept so that DoCloseConnection runs after the general lock is released,
  // not inside it.
  std::string tooBig;
  {
    TkezGeneralLock lock(*this);
    try {
      // DecodeHeader receives the first byte, which carries the RSV bits.
      Extensions().DecodeHeader(aMsg.FFirstByte);
      TkezWSPayload& payload = aMsg.Payload();
      // A text payload is inflated from a byte copy and assigned back; a binary payload is
      // inflated in place.
      if (payload.IsText()) {
        TBytes bytes(payload.View().begin(), payload.View().end());
        Extensions().ReadMessage(bytes);
        payload.Assign(bytes);
      } else {
        Extensions().ReadMessage(payload.Bytes());
      }
    } catch (const EkezWSMessageTooBig& e) {
      tooBig = e.what();
    } catch (const std::exception& e) {
      aMsg.Clear();
      throw TkezWSException(Format("Error Inflating Frame: %s", {e.what()}));
    }
  }
  if (tooBig.empty()) return true;
  aMsg.Clear();
  DoCloseConnection(tooBig, kezWSCloseMessageTooBig);
  return false;
}

void TkezWSConnection_Base_Indy::DoFragmentReceived() {
  TkezWSMsg& msg = FReader.Current();
  const TOpcode opCode = msg.FOpCode;
  const bool final = msg.Final();
  TMemoryStream stream;
  if (FragmentedMessages() == frgOnlyFragmented) {
    // Each fragment stands alone: its bytes move to the handler and the message lets go of them.
    if (msg.Payload().IsText()) {
      // Text is copied into the stream; binary bytes are moved, leaving the payload empty for the
      // next fragment.
      stream.SetBytes(TBytes(msg.Payload().View().begin(), msg.Payload().View().end()));
    } else {
      stream.SetBytes(std::move(msg.Payload().Bytes()));
    }
    // After the final fragment the whole message is cleared. A non-final one only calls
    // ClearStream, not Clear.
    if (final) {
      msg.Clear();
    } else {
      msg.ClearStream();
    }
  } else {
    // Each fragment shows everything received so far.
    stream.SetBytes(TBytes(msg.Payload().View().begin(), msg.Payload().View().end()));
  }
  // The third argument is true while more fragments are still to come.
  DoOnFragmented(stream, opCode, !final);
}

void TkezWSConnection_Base_Indy::DoMessageReceived() {
  TkezWSMsg& msg = FReader.Current();
  // The guard clears the message on every exit, including the early return on bad UTF-8 and any
  // exception from a handler.
  struct TClearOnExit {
    TkezWSMsg& Msg;
    ~TClearOnExit() { Msg.Clear(); }
  } clear{msg};
  const std::span<const uint8_t> payload = msg.Payload().View();
  // Logged before dispatch, so even a message rejected below appears in the log.
  DoLogRecv(msg.FOpCode, payload);
  switch (msg.FOpCode) {
    case opText:
      // The reader checked an uncompressed text as it arrived; an inflated one is checked here.
      if (!msg.FUTF8Checked && !IsValidUTF8(payload)) {
        DoCloseConnection("Invalid UTF8 message", kezWSCloseInvalidData);
        return;
      }
      DoOnMessage(msg.Payload().Text());
      break;
    case opBinary: {
      TMemoryStream stream;
      // The payload storage is moved into the stream, so the handler gets it without a copy.
      stream.SetBytes(std::move(msg.Payload().Bytes()));
      DoOnBinary(stream);
      // The storage serves the next message, unless the handler read one into a new buffer.
      if (msg.Payload().Bytes().capacity() == 0) msg.Payload().Bytes() = stream.TakeBytes();
      break;
    }
    case opClose:
      DoCloseConnection(std::string(), kezWSCloseNormal);
      break;
    case opPing:
      // A ping is answered with a pong that echoes its payload.
      DoWriteMessage(payload, opPong, false, 0, false);
      break;
    case opPong:
      DoPongReceived(msg);
      break;
    default:
      break;
  }
}

void TkezWSConnection_Base_Indy::DoPongReceived(TkezWSMsg& aMsg) {
  SetLastPong(Now());
  TkezThreadListQueuePings* pings = FQueuePingList.IfMade();
  // With no ping outstanding, a pong only refreshes the last-pong time.
  if (pings == nullptr || pings->IsEmpty()) return;
  const std::string text = GetTextFromStream(aMsg.Payload().View());
  // The text is taken before the Ending check, so invalid UTF-8 still closes the connection.
  if (Ending()) return;
  // A pong that matches no outstanding ping ends the connection with the normal close code.
  switch (pings->MatchPong(text)) {
    case TkezThreadListQueuePings::pmMatched:
      SetPong(text);
      break;
    case TkezThreadListQueuePings::pmUnmatched:
      DoCloseConnection("Received Pong is different from Sent Ping", kezWSCloseNormal);
      break;
    case TkezThreadListQueuePings::pmNoPings:
      break;
  }
}

bool TkezWSConnection_Base_Indy::IsValidUTF8(std::span<const uint8_t> aPayload) {
  // With validation off, or an empty payload, this always succeeds.
  return !ValidateUTF8() || aPayload.empty() || kezWSIsValidUTF8(aPayload);
}

std::string TkezWSConnection_Base_Indy::GetTextFromStream(std::span<const uint8_t> aPayload) {
  // Invalid text closes the connection and yields an empty string, which callers then use as if it
  // were valid.
  if (!IsValidUTF8(aPayload)) {
    DoCloseConnection("Invalid UTF8 message", kezWSCloseInvalidData);
    return std::string();
  }
  return std::string(aPayload.begin(), aPayload.end());
}

void TkezWSConnection_Base_Indy::DoReadFrameHixie76() {
  const std::span<const uint8_t> input = PeekInput();
  TkezWSHixie76Reader& reader = Hixie76Reader();
  reader.SetMaxMessageSize(MaxMessageSize());
  size_t consumed = 0;
  const TkezWSHixie76Status status = reader.Read(input, consumed);
  // The close comes first, and the consumed count is removed after it.
  if (status == h76Error) {
    // Ending the connection empties its input; what is left, if anything, goes too.
    DoCloseConnection(reader.ErrorMessage(), reader.ErrorCode());
    ConsumeInput(consumed);
    return;
  }
  ConsumeInput(consumed);
  // A partial frame stays inside the reader until more input arrives.
  if (status != h76Done) return;
  if (reader.Frame() == h76ClosingHandshake) {
    // The peer's closing handshake is answered with one of our own.
    DoWriteHixie76(std::string(), h76ClosingHandshake);
    return;
  }
  std::string text = reader.TakeText();
  DoOnMessage(text);
}

void TkezWSConnection_Base_Indy::DoReadTCP() {
  const std::span<const uint8_t> input = PeekInput();
  if (input.empty()) return;
  TkezTCPDelimiterReader& reader = TCPReader();
  // Delimiter, scan buffer and size limit are refreshed on each pass so that changes apply to new
  // input.
  reader.SetScanBuffer(TCPEndOfFrameScanBuffer());
  reader.SetDelimiter(TCPEndOfFrame());
  reader.SetMaxMessageSize(MaxMessageSize());
  size_t consumed = 0;
  TkezTCPReadStatus status = reader.Read(input, consumed);
  ConsumeInput(consumed);
  // Every message the input completed is delivered, even once a handler has ended the
  // connection: the reader holds them already.
  while (status == tcpMessage) {
    TMemoryStream stream;
    stream.SetBytes(reader.TakeMessage());
    DoOnBinary(stream);
    // Reading an empty span pulls further messages the reader already holds without consuming any
    // input.
    status = reader.Read({}, consumed);
  }
  // A delimiter or size error closes the connection only after the complete messages have been
  // delivered.
  if (status == tcpError) DoCloseConnection(reader.ErrorMessage(), reader.ErrorCode());
}

// Writing

void TkezWSConnection_Base_Indy::DoWriteData(const std::string& aText, int32_t aSize,
                                             TwsStreaming aStreaming) {
  // Nothing is sent before the connection is enabled; the call returns silently.
  if (!Enabled()) return;
  switch (Transport()) {
    case trpSSE:
      DoWriteSSE(aText);
      return;
    case trpTCP:
      DoWriteTCP(aText);
      return;
    default:
      break;
  }
  if (Specification() == spHixie76) {
    DoWriteHixie76(aText, h76Text);
    return;
  }
  // Other specifications write nothing.
  if (Specification() != spRFC6455) return;
  // The text's length counts UTF-16 code units; fragments are cut by UTF-8 bytes.
  const bool oneFrame = aSize <= 0 || static_cast<size_t>(aSize) >= kezUTF16Length(aText);
  // stmFirst opens a message without FIN. stmContinue sends a continuation without FIN. stmLast
  // sends the final continuation. stmContinueAndLast sends the rest of a streamed message, either
  // as one final continuation or in fragments.
  switch (aStreaming) {
    case stmNone:
      if (oneFrame) {
        DoWriteFrameText(aText, opText, false);
      } else {
        DoWriteFragmentedText(aText, opText, aSize, false);
      }
      break;
    case stmFirst:
      DoWriteFrameText(aText, opText, true);
      break;
    case stmContinue:
      DoWriteFrameText(aText, opContinuation, true);
      break;
    case stmLast:
      DoWriteFrameText(aText, opContinuation, false);
      break;
    case stmContinueAndLast:
      if (oneFrame) {
        DoWriteFrameText(aText, opContinuation, false);
      } else {
        // With aContinue set, DoWriteMessage turns the first frame's opcode into a continuation,
        // so opText never reaches the wire here.
        DoWriteFragmentedText(aText, opText, aSize, true);
      }
      break;
  }
}

void TkezWSConnection_Base_Indy::DoWriteData(TStream& aStream, int32_t aSize,
                                             TwsStreaming aStreaming) {
  if (!Enabled()) return;
  if (Transport() == trpTCP) {
    DoWriteTCP(aStream);
    return;
  }
  // An event stream carries text only.
  if (Transport() == trpSSE || Specification() != spRFC6455) return;
  // Fragmenting happens only when aSize is positive and smaller than the stream's byte size.
  const bool fragments = aSize > 0 && aSize < aStream.Size();
  switch (aStreaming) {
    case stmNone:
      if (fragments) {
        DoWriteFragmentedStream(aStream, opBinary, aSize, false);
      } else {
        DoWriteFrameStream(aStream, opBinary, false);
      }
      break;
    case stmFirst:
      DoWriteFrameStream(aStream, opBinary, true);
      break;
    case stmContinue:
      DoWriteFrameStream(aStream, opContinuation, true);
      break;
    case stmLast:
      DoWriteFrameStream(aStream, opContinuation, false);
      break;
    case stmContinueAndLast:
      if (fragments) {
        DoWriteFragmentedStream(aStream, opBinary, aSize, true);
      } else {
        DoWriteFrameStream(aStream, opContinuation, false);
      }
      break;
  }
}

void TkezWSConnection_Base_Indy::DoPing(const std::string& aText) {
  // The 125-byte limit applies only where the ping is a frame. SSE and TCP pings take any length.
  if (IsFrameTransport() && aText.size() > kezWSMaxControlPayload) {
    RaiseWriteError(
        "Control frames are only allowed to have payload up to and including 125 octets");
  }
  TkezWSConnection::DoPing(aText);
  switch (Transport()) {
    case trpRFC6455:
    case trpFlash:
    case trpRFC8441:
      // Queued first: the pong may come back before the write returns.
      QueuePingList().AddPing(aText, Now());
      // Written as a ping frame, so the 125-byte check in DoWriteMessage applies too.
      DoWriteFrameText(aText, opPing, false);
      break;
    case trpSSE:
      // Sent as an SSE event named Ping, with the text as its data.
      DoWriteSSE("event: Ping\ndata: " + aText);
      break;
    case trpTCP:
      DoWriteTCP(aText);
      break;
    case trpHTTP2:
      DoPingHTTP2();
      break;
    default:
      break;
  }
}

void TkezWSConnection_Base_Indy::DoWriteFrameText(const std::string& aText, TOpcode aOpCode,
                                                  bool aFragmented) {
  DoWriteMessage(AsBytes(aText), aOpCode, aFragmented, 0, false);
  DoLogSend(aText);
}

void TkezWSConnection_Base_Indy::DoWriteFrameStream(TStream& aStream, TOpcode aOpCode,
                                                    bool aFragmented) {
  TBytes scratch;
  // scratch keeps the bytes alive while DoWriteMessage uses them, when the stream is not a memory
  // stream.
  DoWriteMessage(StreamBytes(aStream, scratch), aOpCode, aFragmented, 0, false);
  DoLogSend(aStream);
}

void TkezWSConnection_Base_Indy::DoWriteFragmentedText(const std::string& aText, TOpcode aOpCode,
                                                       int32_t aSize, bool aContinue) {
  DoWriteMessage(AsBytes(aText), aOpCode, false, aSize, aContinue);
  DoLogSend(aText);
}

void TkezWSConnection_Base_Indy::DoWriteFragmentedStream(TStream& aStream, TOpcode aOpCode,
                                                         int32_t aSize, bool aContinue) {
  TBytes scratch;
  DoWriteMessage(StreamBytes(aStream, scratch), aOpCode, false, aSize, aContinue);
  DoLogSend(aStream);
}

void TkezWSConnection_Base_Indy::DoWriteMessage(std::span<const uint8_t> aPayload, TOpcode aOpCode,
                                                bool aFragmented, int32_t aSize, bool aContinue) {
  if (IsControlOpCode(aOpCode) && aPayload.size() > kezWSMaxControlPayload) {
    RaiseWriteError(
        "Control frames are only allowed to have payload up to and including 125 octets");
  }
  // Held across every frame of the message, so no other writer taking this lock can place a frame
  // between them.
  TkezGeneralLock lock(*this);
  // Only a whole data message is compressed: one deflate stream per message, RSV1 on its first
  // frame. A streamed message (first, continue, last) goes out as it is.
  TBytes compressed;
  // Fragmented or continued parts are never compressed. The compressed copy replaces the view for
  // the rest of the call.
  const bool compress = IsDataOpCode(aOpCode) && !aFragmented && !aContinue && CompressionActive();
  if (compress) {
    compressed.assign(aPayload.begin(), aPayload.end());
    try {
      Extensions().WriteMessage(compressed);
    } catch (const std::exception& e) {
      throw TkezWSException(Format("Error Deflating Frame: %s", {e.what()}));
    }
    // compressed outlives every use of aPayload below, so the rebound view stays valid.
    aPayload = compressed;
  }
  // With aContinue, even the first frame goes out as a continuation.
  uint8_t first = kezWSWireOpCode(aContinue ? opContinuation : aOpCode);
  if (compress) Extensions().EncodeHeader(first);
  // Example: 10 bytes with aSize 4 give frames of 4, 4 and 2. The first carries the opcode, the
  // others are continuations, and only the last has FIN (0x80).
  const size_t size = aSize > 0 ? static_cast<size_t>(aSize) : aPayload.size();
  if (aPayload.size() <= size) {
    // A single frame carries FIN unless the caller is streaming more parts after it.
    DoWriteFrame(aFragmented ? first : first | 0x80, aPayload);
  } else {
    for (size_t at = 0; at < aPayload.size(); at += size) {
      const size_t count = std::min(size, aPayload.size() - at);
      const bool last = at + count == aPayload.size();
      DoWriteFrame(last ? first | 0x80 : first, aPayload.subspan(at, count));
      // Every frame after the first is a continuation, and only the first carries the opcode and
      // the RSV1 compression bit.
      first = kezWSWireOpCode(opContinuation);
    }
  }
  // The queue gave up during this message: the peer is told why once the message is whole.
  if (FSendQueueGivenUp.exchange(false)) {
    DoSendQueueLimit(sqlClosed, 0);
    Close(kezWSClosePolicyViolation, "send queue full");
  }
}

void TkezWSConnection_Base_Indy::DoWriteFrame(uint8_t aFirstByte,
                                              std::span<const uint8_t> aPayload) {
  uint8_t key[4];
  const uint8_t* mask = nullptr;
  // A fresh masking key is drawn for each masked frame.
  if (Masked()) {
    NextMaskKey(key);
    mask = key;
  }
  // A whole message may be dropped by a full send queue; a close frame is always queued.
  const uint8_t opcode = aFirstByte & 0x0F;
  // Close frames are Final. A FIN frame with a data or control opcode, that is a one-frame
  // message, is Message. All other frames, including every frame of a fragmented message, are
  // Part.
  TIdQueuedWrite kind = TIdQueuedWrite::Part;
  if (opcode == kezWSWireOpCode(opClose)) {
    kind = TIdQueuedWrite::Final;
  } else if ((aFirstByte & 0x80) != 0 && opcode != kezWSWireOpCode(opContinuation)) {
    kind = TIdQueuedWrite::Message;
  }
  TkezGeneralLock lock(*this);
  // Taken after the lock, so on this thread the shared frame buffer serves one frame at a time.
  TFrameScratch scratch;
  try {
    kezWSBuildFrame(scratch.Bytes(), aFirstByte, aPayload, mask);
    WriteBuffered(scratch.Bytes(), kind);
  } catch (const std::exception& e) {
    // A failed build or write frees the buffer's memory before the error is rethrown in the write
    // error's wording.
    TBytes().swap(scratch.Bytes());
    RaiseWriteError(e.what());
  }
}

void TkezWSConnection_Base_Indy::WriteBuffered(const TBytes& aBytes, TIdQueuedWrite aKind) {
  TkezGeneralLock lock(*this);
  // When the send queue is active it takes the bytes and nothing is written here. Otherwise they
  // are written and flushed through the handler's write buffer.
  if (QueueWrite(aBytes, aKind)) return;
  WriteBufferOpen();
  try {
    WriteBytes(aBytes);
    WriteBufferFlush();
  } catch (...) {
    // Closing the write buffer is attempted even after a failed write. Its own error is swallowed
    // so the original exception is the one rethrown.
    try {
      WriteBufferClose();
    } catch (...) {
    }
    throw;
  }
  WriteBufferClose();
}

void TkezWSConnection_Base_Indy::DoHTTP2WriteBytes(std::span<const uint8_t> aBytes) {
  WriteBuffered(TBytes(aBytes.begin(), aBytes.end()));
}

void TkezWSConnection_Base_Indy::WriteBuffered(std::string_view aText) {
  WriteBuffered(ToBytes(aText));
}

void TkezWSConnection_Base_Indy::DoWriteHixie76(const std::string& aText,
                                                TkezWSHixie76Frame aFrame) {
  const std::string frame = kezWSHixie76Frame(aFrame, aText);
  // A frame kind that builds no bytes writes nothing.
  if (!frame.empty()) WriteBuffered(frame);
}

void TkezWSConnection_Base_Indy::DoWriteTCP(const std::string& aText) {
  WriteBuffered(aText);
}

void TkezWSConnection_Base_Indy::DoWriteTCP(TStream& aStream) {
  TBytes scratch;
  WriteBuffered(StreamBytes(aStream, scratch));
}

void TkezWSConnection_Base_Indy::DoWriteSSE(const std::string& aText) {
  TkezGeneralLock lock(*this);
  std::string text;
  // The SSE header block goes out once per connection, in front of the first event.
  if (!FSSEHeaderSent) {
    text = kezSSEHeaderBlock();
    FSSEHeaderSent = true;
  }
  text += kezSSEEvent(aText);
  WriteBuffered(text);
}

void TkezWSConnection_Base_Indy::DoWriteHTTPResponse(std::unique_ptr<TStream> aStream,
                                                     const std::string& aContentType,
                                                     const TStringList* aHeaders) {
  if (Transport() == trpHTTP2) {
    // For HTTP/2 the response goes to the current stream. With no current stream it is dropped.
    if (HTTP2CurrentStream() != 0)
      DoWriteHTTP2Stream(std::move(aStream), aContentType, aHeaders, HTTP2CurrentStream());
    return;
  }
  TBytes response = ToBytes(kezHTTPResponseHeader(aContentType, AltSvc(), aHeaders));
  if (aStream) {
    // The body is read from the stream's current position onward and appended after the header.
    const TBytes body = aStream->ReadRemaining();
    response.insert(response.end(), body.begin(), body.end());
  }
  WriteBuffered(response);
}

void TkezWSConnection_Base_Indy::DoWriteHTTPStatus(int aCode, const std::string& aText) {
  if (Transport() == trpHTTP2) {
    if (HTTP2CurrentStream() != 0) DoWriteHTTP2Status(aCode, aText, HTTP2CurrentStream());
    return;
  }
  WriteBuffered(kezHTTPStatusText(aCode, aText));
}

void TkezWSConnection_Base_Indy::DoWriteHTTPRedirect(const std::string& aURL,
                                                     const TStringList* aHeaders) {
  if (Transport() == trpHTTP2) {
    if (HTTP2CurrentStream() != 0) DoWriteHTTP2Redirect(aURL, aHeaders, HTTP2CurrentStream());
    return;
  }
  WriteBuffered(kezHTTPRedirectText(aURL, aHeaders));
}

void TkezWSConnection_Base_Indy::DoWriteHTTPAnswer(int aCode, const std::string& aText,
                                                   const std::string& aContentType,
                                                   const std::string& aBody,
                                                   const TStringList* aHeaders) {
  if (Transport() == trpHTTP2) {
    if (HTTP2CurrentStream() != 0)
      DoWriteHTTP2Answer(aCode, aContentType, aBody, aHeaders, HTTP2CurrentStream());
    return;
  }
  WriteBuffered(kezHTTPAnswerText(aCode, aText, aContentType, aBody, aHeaders));
}

// The send queue

void TkezWSConnection_Base_Indy::DoSendQueueLimit(TkezSendQueueLimit aLimit, size_t aCount) {
  // Only reports to the handler, if one is set; the limit itself is enforced elsewhere.
  if (OnSendQueueLimit) OnSendQueueLimit(this, aLimit, aCount);
}

// Ending

void TkezWSConnection_Base_Indy::DoClose(uint32_t aCloseCode) {
  DoClose(aCloseCode, {});
}

void TkezWSConnection_Base_Indy::DoClose(uint32_t aCloseCode, std::string_view aReason) {
  // Marking the connection disconnected and emptying its input stops the reading loop before the
  // close frame is written.
  SetDisconnected(true);
  ClearInputBuffer();
  if (!IsFrameTransport()) return;
  // A control frame carries the code and at most 123 bytes of the reason.
  aReason = aReason.substr(0, kezWSMaxControlPayload - 2);
  // The code is stored big-endian: 1001 becomes 0x03 0xE9.
  uint8_t payload[kezWSMaxControlPayload] = {static_cast<uint8_t>(aCloseCode >> 8),
                                             static_cast<uint8_t>(aCloseCode)};
  std::copy(aReason.begin(), aReason.end(), payload + 2);
  DoWriteMessage(std::span<const uint8_t>(payload, 2 + aReason.size()), opClose, false, 0, false);
}

void TkezWSConnection_Base_Indy::Close(uint32_t aCloseCode) {
  Close(aCloseCode, {});
}

void TkezWSConnection_Base_Indy::WaitForClosesWriting() {
  // Loads the counter and sleeps until it changes from that value, repeating until no Close call
  // is still writing.
  for (int count; (count = FClosesWriting.load()) != 0;) FClosesWriting.wait(count);
}

void TkezWSConnection_Base_Indy::Close(uint32_t aCloseCode, std::string_view aReason) {
  // The reading thread drops the connection once woken: only after the close frame is out.
  struct TWakeAtEnd {
    TkezWSConnection_Base_Indy& Connection;
    ~TWakeAtEnd() { Connection.WakeReader(); }
  } wake{*this};
  // Counted until the close is written: a reading pass that sees the connection disconnected
  // waits for it before it drops the socket.
  struct TClosing {
    std::atomic<int>& Count;
    explicit TClosing(std::atomic<int>& aCount) : Count(aCount) { Count.fetch_add(1); }
    ~TClosing() {
      Count.fetch_sub(1);
      Count.notify_all();
    }
  } closing(FClosesWriting);
  SetDisconnected(true);
  // Frame transports send a close frame, and HTTP/2 closes its own way. Other transports
  // disconnect at once.
  if (IsFrameTransport()) {
    DoClose(aCloseCode, aReason);
  } else if (Transport() == trpHTTP2) {
    DoCloseHTTP2(aCloseCode);
  } else {
    DoCloseConnection(std::string(), aCloseCode);
  }
}

void TkezWSConnection_Base_Indy::Disconnect(uint32_t aCloseCode) {
  SetDisconnected(true);
  DoCloseConnection(std::string(), aCloseCode);
}

void TkezWSConnection_Base_Indy::DoCloseConnection(const std::string& aMessage,
                                                   uint32_t aCloseCode) {
  // Returns when the connection is not marked disconnected and no TCP connection is left.
  if (!Disconnected() && !HasTCPConnection()) return;
  // BeginEnding gates the rest, so the work below runs only when it returns true.
  if (!BeginEnding()) return;
  SetDisconnected(true);
  if (CleanDisconnect()) {
    // A courtesy to the peer: its failure changes nothing.
    try {
      // Sends the close frame on frame transports, which also clears the input.
      DoClose(aCloseCode);
    } catch (...) {
    }
  }
  DisconnectPeer(false);
  // The disconnect happens first; the message is thrown afterwards, and only when
  // RaiseDisconnectExceptions is on.
  if (!aMessage.empty() && RaiseDisconnectExceptions()) throw TkezWSException(aMessage);
}

void TkezWSConnection_Base_Indy::DoDisconnect() {
  // Always marks the connection disconnected, but drops the peer only when this call begins the
  // ending.
  if (Disconnected() || !BeginEnding()) {
    SetDisconnected(true);
    return;
  }
  SetDisconnected(true);
  DisconnectPeer(true);
}

// TkezWSConnection_Indy

TkezWSConnection_Indy::~TkezWSConnection_Indy() {
  // The link is unbound so nothing reaches the TCP connection through it once this object is gone.
  FLink.Bind(nullptr);
}

void TkezWSConnection_Indy::SetTCPConnection(TIdTCPConnection* aTCPConnection) {
  FLink.Bind(aTCPConnection);
}

bool TkezWSConnection_Indy::GetActive() {
  bool active = false;
  try {
    // An exception from the link or from Connected counts as inactive.
    FLink.With([&](TIdTCPConnection& connection) { active = connection.Connected(); });
  } catch (...) {
    active = false;
  }
  return active;
}

void TkezWSConnection_Indy::ReadBytes(TBytes& aBytes, int64_t aCount) {
  AddRecBytes(FLink.ReadBytes(aBytes, aCount));
}

void TkezWSConnection_Indy::WriteBytes(const TBytes& aBytes) {
  // Bytes are counted only when the link ran the write.
  if (FLink.With([&](TIdTCPConnection& connection) { connection.IOHandler()->Write(aBytes); })) {
    AddSendBytes(aBytes.size());
  }
}

void TkezWSConnection_Indy::DoHTTP2WriteBytes(std::span<const uint8_t> aBytes) {
  // One engine call, one buffer, one write: the engine's lock already orders the writers.
  if (FLink.With([&](TIdTCPConnection& connection) {
        connection.IOHandler()->Write(aBytes.data(), aBytes.size());
      })) {
    AddSendBytes(aBytes.size());
  }
}

bool TkezWSConnection_Indy::DoHTTP2WriteRoom() {
  // Bodies fill the send queue up to its limit, no further: the rest waits in the streams.
  bool room = true;
  FLink.With([&](TIdTCPConnection& connection) {
    const TIdIOHandler* handler = connection.IOHandler();
    // There is room when no send queue is active or its bytes are below the configured limit.
    room = !handler->SendQueueActive() || handler->SendQueueBytes() < FSendQueueBytes;
  });
  return room;
}

void TkezWSConnection_Indy::WriteLn(const std::string& aText) {
  FLink.With([&](TIdTCPConnection& connection) { connection.IOHandler()->WriteLn(aText); });
}

void TkezWSConnection_Indy::WriteBufferOpen() {
  // Without a link, log suspension is skipped. WriteBufferClose checks the same condition, so
  // suspend and resume stay paired.
  if (!FLink.Bound()) return;
  DoLogSendSuspend();
  FLink.With([](TIdTCPConnection& connection) { connection.IOHandler()->WriteBufferOpen(); });
}

void TkezWSConnection_Indy::WriteBufferFlush() {
  FLink.With([](TIdTCPConnection& connection) { connection.IOHandler()->WriteBufferFlush(); });
}

void TkezWSConnection_Indy::WriteBufferClose() {
  if (!FLink.Bound()) return;
  FLink.With([](TIdTCPConnection& connection) { connection.IOHandler()->WriteBufferClose(); });
  DoLogSendResume();
}

// Returns false when the queue is inactive, telling WriteBuffered to write directly.
bool TkezWSConnection_Indy::QueueWrite(std::span<const uint8_t> aBytes, TIdQueuedWrite aKind) {
  bool queued = false;
  TIdSendQueuePush result;
  FLink.With([&](TIdTCPConnection& connection) {
    TIdIOHandler* handler = connection.IOHandler();
    if (!handler->SendQueueActive()) return;
    queued = true;
    result = handler->WriteQueued(aBytes, aKind);
  });
  if (!queued) return false;
  // Bytes are counted only when they were actually queued.
  if (result.Kind == TIdSendQueuePush::Queued) AddSendBytes(aBytes.size());
  // The sending side is woken when the push was not written straight away.
  if (!result.SentAtOnce) FLink.Wake();
  if (result.DroppedMessages > 0) {
    // The first drop reports sqlDropping and later ones sqlDropped. A push that finds the queue
    // empty resets this, so the next drop is reported as the first again.
    const bool first = !FSendQueueDropping.exchange(true);
    DoSendQueueLimit(first ? sqlDropping : sqlDropped, result.DroppedMessages);
  } else if (result.WasEmpty) {
    FSendQueueDropping.store(false);
  }
  // A full queue marks the connection as given up. DoWriteMessage then closes it with a policy
  // violation once the current message is done.
  if (result.Kind == TIdSendQueuePush::Full) MarkSendQueueGivenUp();
  return true;
}

void TkezWSConnection_Indy::StartSendQueue() {
  // A limit of 0 leaves the send queue off.
  if (FSendQueueBytes == 0) return;
  FLink.With([&](TIdTCPConnection& connection) {
    connection.IOHandler()->StartSendQueue(FSendQueueBytes, FSendQueuePolicy,
                                           FSendQueueStallTimeOut);
  });
}

bool TkezWSConnection_Indy::SendQueueStalled() {
  bool stalled = false;
  FLink.With(
      [&](TIdTCPConnection& connection) { stalled = connection.IOHandler()->SendQueueStalled(); });
  return stalled;
}

void TkezWSConnection_Indy::DisconnectPeer(bool aCallOnDisconnectIfClosed) {
  if (!FLink.Bound()) return;
  SetDisconnected(true);
  // Queued objects are freed from level 2 down to 0 before the socket is touched.
  for (int level = 2; level >= 0; --level) {
    if (TkezQueueList* queue = QueueLevelMade(level)) queue->FreeObjects();
  }
  try {
    FLink.With([&](TIdTCPConnection& connection) {
      TIdIOHandler* handler = connection.IOHandler();
      // The last frames (a close) go if the socket takes them now; a peer not reading loses
      // them.
      if (handler->Opened()) handler->FlushSendQueue(false);
      handler->WriteBufferClear();
      handler->InputBuffer().Clear();
      // The connection is disconnected unless the caller asked for a report and the handler is
      // already closed. In that case the status handler still hears of the disconnection.
      if (!aCallOnDisconnectIfClosed || handler->Opened()) {
        connection.Disconnect(false);
      } else if (connection.OnStatus) {
        // Closed already: the disconnection is still reported.
        connection.OnStatus(&connection, hsDisconnected, std::string());
      }
    });
  } catch (const EIdSilentException&) {
    // Silent exceptions are swallowed unless RaiseDisconnectExceptions is on.
    if (RaiseDisconnectExceptions()) throw;
  }
}

void TkezWSConnection_Indy::DoLogRecv(TOpcode aOpCode, std::span<const uint8_t> aPayload) {
  FLink.With([&](TIdTCPConnection& connection) {
    auto* log = dynamic_cast<TkezWSIdLogFileServerConnection*>(connection.Intercept());
    // Logs only when the intercept is this library's log connection, with UnMaskFrames set and
    // logging active.
    if (log == nullptr || !log->UnMaskFrames || !log->Active()) return;
    const std::string payload(aPayload.begin(), aPayload.end());
    log->LogWriteString(log->PeerText() + " <<-- " + DateTimeToStr(Now()) + ": " +
                        Format("[%s] %s", {kezWSOpCodeName(aOpCode), payload}) + "\r\n");
  });
}

void TkezWSIdLogFileServerConnection::LogReceivedData(const std::string& AText,
                                                      const std::string& AData) {
  // Credentials are redacted before the data reaches the base class log.
  TIdServerInterceptLogConnection::LogReceivedData(AText, kezRedactCredentials(AData));
}

// TkezWSIdLogFileServer

std::unique_ptr<TIdConnectionIntercept> TkezWSIdLogFileServer::Accept(
    TIdTCPConnection* AConnection) {
  // Each accepted connection gets its own intercept, which copies the server's current logging
  // settings.
  auto log = std::make_unique<TkezWSIdLogFileServerConnection>(this, AConnection);
  log->LogTime = LogTime;
  log->ReplaceCRLF = ReplaceCRLF;
  log->UnMaskFrames = UnMaskFrames;
  log->SetActive(Active);
  return log;
}
