// Connections over the network pack: the frame codec driven by the connection's read loop, the
// write path, the ways a connection ends, pings awaiting their pongs, and the smaller transports
// that share the class (plain TCP, server-sent events, plain HTTP responses).
//
// TkezWSConnection_Base_Indy holds all of it over a handful of byte operations (a view of the
// buffered input, consuming it, waiting for more, writing with write buffering);
// TkezWSConnection_Indy implements those on the network pack's TCP connection.
//
// Threads. One thread reads (the connection's own); any thread may write. Every write, frames
// and everything else, holds the general lock (recursive) from opening the write buffer to
// closing it, so one writer's bytes never mix with another's; a whole message, compression and
// all of its fragments included, is written under one hold, so messages reach the wire whole
// and in the order their compression saw them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "Classes.h"
#include "IdHTTPHeaderInfo.h"
#include "IdIntercept.h"
#include "IdSSLOptions.h"
#include "IdSendQueue.h"
#include "IdTCPConnection.h"
#include "Lazy.h"
#include "kezBase_Classes.h"
#include "kezSocket_Classes_Indy.h"
#include "kezTCP_Classes_Indy.h"
#include "kezTCP_DelimiterReader.h"
#include "kezWebSocket_Classes.h"
#include "kezWebSocket_Classes_HTTP2.h"
#include "kezWebSocket_Frame.h"
#include "kezWebSocket_Hixie76.h"

// A ping sent and not yet answered.
class TkezPing : public TObject {
 public:
  double Date = 0;  // when it was sent, in days
  std::string Text;
};

// The pings sent and not yet answered, oldest first. Frees every ping it removes, and those left
// when it is destroyed.
class TkezThreadListQueuePings : public TkezThreadList {
 public:
  ~TkezThreadListQueuePings() override;

  enum TMatch { pmNoPings, pmMatched, pmUnmatched };

  void AddPing(const std::string& aText, double aDate);
  // Under the list's lock: pmNoPings when none is queued; otherwise the first ping whose text
  // equals aText exactly is removed (pmMatched), or none is (pmUnmatched).
  TMatch MatchPong(const std::string& aText);
  int Count();
  void FreeAll();
};

class TkezWSServerForwardBase {
 public:
  virtual ~TkezWSServerForwardBase() = default;
  bool Enabled = false;
};

// Where the HTTP forwarding feature sends a request.
class TkezWSServerForwardHTTP : public TkezWSServerForwardBase {
 public:
  std::string URL;
  std::string Document;
  // Made on first use.
  TIdSSLOptions& TLSOptions();
  std::string GetForwardURL() const { return URL + Document; }

 private:
  std::unique_ptr<TIdSSLOptions> FTLSOptions;
};

// A limit of a connection's send queue reached: the first messages dropped after the queue was
// last empty (sqlDropping) and the ones dropped after them (sqlDropped), with their count; the
// queue given up, the connection closing with 1008; the peer dropped for taking nothing within
// the send time-out (the count: bytes waiting).
enum TkezSendQueueLimit { sqlDropping, sqlDropped, sqlClosed, sqlStalled };
using TkezSendQueueLimitEvent =
    std::function<void(TkezWSConnection* Connection, TkezSendQueueLimit aLimit, size_t aCount)>;

class TkezWSConnection_Base_Indy : public TkezWSConnection_Base_HTTP2 {
 public:
  TkezWSConnection_Base_Indy();
  ~TkezWSConnection_Base_Indy() override;

  std::string GetURL() override { return LockedRead(FURL); }

  // Binding

  // A network connection is bound.
  virtual bool HasTCPConnection() = 0;
  // Waits up to the read time-out for more input.
  virtual void WaitForInput() = 0;
  virtual void ClearInputBuffer() = 0;

  // Reading (the connection's own thread only)

  // One pass: the handshake while the connection is not Enabled; afterwards everything
  // buffered, and what arrives within the read time-out of the buffer running dry. aMasked:
  // frames from the peer must be masked.
  virtual void DoReadData(bool aMasked);
  // Runs while the connection is not Enabled; the server's connection answers the handshake.
  virtual void DoHandshake() {}
  // One step of the frame reader: header bytes and one chunk of payload.
  void DoReadFrame(bool aMasked);
  // One step of the hixie-76 reader: up to the end of one frame, which is then delivered (a text
  // frame) or answered (the closing handshake).
  void DoReadFrameHixie76();
  // Everything buffered, as plain TCP messages split by the end-of-frame bytes.
  void DoReadTCP();
  // The end of a pass: an HTTP/2 connection answers the requests it promised.
  virtual void DoReadDataDone();
  // A frame is complete: deliver a fragment, the whole message, or wait, by FragmentedMessages.
  virtual void DoFrameReceived();
  // Payload bytes of the current frame still to come.
  virtual int64_t GetPayloadLength() { return FReader.PayloadLength(); }
  // The payload as text; when ValidateUTF8 is on and it is not valid UTF-8, the connection ends
  // with "Invalid UTF8 message" (1007) and the text is empty.
  virtual std::string GetTextFromStream(std::span<const uint8_t> aPayload);
  bool IsValidUTF8(std::span<const uint8_t> aPayload);

  // Writing (any thread)

  void DoWriteData(const std::string& aText, int32_t aSize, TwsStreaming aStreaming) override;
  void DoWriteData(TStream& aStream, int32_t aSize, TwsStreaming aStreaming) override;
  void DoPing(const std::string& aText) override;

  // One frame; aFragmented leaves FIN clear. A data frame with FIN (a whole message) is
  // compressed while an extension is active. Raise TkezWSException "Error Deflating Frame: %s"
  // or "Error writing message %s.".
  virtual void DoWriteFrameText(const std::string& aText, TOpcode aOpCode, bool aFragmented);
  virtual void DoWriteFrameStream(TStream& aStream, TOpcode aOpCode, bool aFragmented);
  // One message in frames of aSize payload bytes, written under one hold of the lock; aContinue
  // makes every frame a continuation frame (the end of a streamed message), otherwise the whole
  // message is compressed first while an extension is active and its first frame says so.
  virtual void DoWriteFragmentedText(const std::string& aText, TOpcode aOpCode, int32_t aSize,
                                     bool aContinue);
  virtual void DoWriteFragmentedStream(TStream& aStream, TOpcode aOpCode, int32_t aSize,
                                       bool aContinue);
  // A text frame (00, the text, FF) or the closing handshake (FF 00, aText unused).
  virtual void DoWriteHixie76(const std::string& aText, TkezWSHixie76Frame aFrame);
  void DoWriteTCP(const std::string& aText);
  void DoWriteTCP(TStream& aStream);
  // One event of an event stream; the first write sends the stream's response header first.
  void DoWriteSSE(const std::string& aText);

  // Plain HTTP responses, before or instead of an upgrade. The response takes the stream (from
  // its position to its end) and frees it. On an HTTP/2 connection they answer the stream whose
  // request is being handled (none outside a request).
  virtual void DoWriteHTTPResponse(std::unique_ptr<TStream> aStream,
                                   const std::string& aContentType, const TStringList* aHeaders);
  virtual void DoWriteHTTPStatus(int aCode, const std::string& aText);
  virtual void DoWriteHTTPRedirect(const std::string& aURL, const TStringList* aHeaders);
  // Any status with a body and the extra header lines.
  virtual void DoWriteHTTPAnswer(int aCode, const std::string& aText,
                                 const std::string& aContentType, const std::string& aBody,
                                 const TStringList* aHeaders);

  // Log hooks: a received message, and what the client log sees of writes.
  virtual void DoLogRecv(TOpcode aOpCode, std::span<const uint8_t> aPayload) {}
  virtual void DoLogSend(const std::string& aText) {}
  virtual void DoLogSend(TStream& aStream) {}

  // The send queue

  // Set by the owning server before the connection is shared; called on the thread that reached
  // the limit.
  TkezSendQueueLimitEvent OnSendQueueLimit;
  void DoSendQueueLimit(TkezSendQueueLimit aLimit, size_t aCount);

  // Ending

  // A close frame with the code (for the WebSocket transports), after marking the connection
  // disconnected and emptying its input.
  void DoClose(uint32_t aCloseCode) override;
  void DoClose(uint32_t aCloseCode, std::string_view aReason);
  void Close(uint32_t aCloseCode) override;
  // The same with a reason in the close frame (at most 123 bytes of it are sent).
  void Close(uint32_t aCloseCode, std::string_view aReason);
  // The reading thread, before it drops a disconnected connection: returns once no Close on
  // another thread is still writing its close frame (or GOAWAY).
  void WaitForClosesWriting();
  void Disconnect(uint32_t aCloseCode) override;
  using TkezWSConnection::Close;
  using TkezWSConnection::Disconnect;
  // Ends the connection once: the close frame when CleanDisconnect is on, then the socket; then,
  // with a message and RaiseDisconnectExceptions, raises TkezWSException with the message.
  virtual void DoCloseConnection(const std::string& aMessage, uint32_t aCloseCode);
  // Drops the socket: queued sends and buffered bytes are discarded. With
  // aCallOnDisconnectIfClosed and the socket already closed, only its disconnected status is
  // reported.
  virtual void DisconnectPeer(bool aCallOnDisconnectIfClosed) = 0;
  // After an error the component reported: drops the socket unless an ending has started.
  void DoDisconnect() override;

  // Information

  // Made on first use.
  TkezThreadListQueuePings& QueuePingList() { return FQueuePingList.Get(); }
  // Made on first use; folded into one text with the response's lines once the handshake is
  // answered, and unfolded when read again.
  TIdHeaderList& HeadersRequest();
  TkezWSServerForwardHTTP& Forward_HTTP();
  std::string AltSvc() const { return LockedRead(stAltSvc); }
  void SetAltSvc(std::string_view value) { LockedWrite(stAltSvc, value); }
  // Largest payload chunk read at once: 16384.
  int32_t ReadBufferSize() const noexcept { return FReadBufferSize; }

 protected:
  // The transports that speak RFC 6455 frames.
  bool IsFrameTransport() const noexcept;
  // Marks the connection as ending; true for the first caller only.
  bool BeginEnding() noexcept { return !FDoDisconnect.exchange(true); }
  bool Ending() const noexcept { return FDoDisconnect.load(); }

  // HTTP/2 bytes through the write buffering, as every other write.
  void DoHTTP2WriteBytes(std::span<const uint8_t> aBytes) override;

  // A write joins the connection's send queue when it has one: false when it has none. Full
  // marks the connection for a close with 1008 once the current message is written.
  virtual bool QueueWrite(std::span<const uint8_t> aBytes, TIdQueuedWrite aKind) { return false; }
  void MarkSendQueueGivenUp() noexcept { FSendQueueGivenUp.store(true); }
  void CompactHeaders() override;

  // The reader of frames and its two messages (data and control).
  TkezWSFrameReader FReader;

 private:
  // One whole message or part of a streamed one; see DoWriteFragmentedStream. aSize 0: one
  // frame.
  void DoWriteMessage(std::span<const uint8_t> aPayload, TOpcode aOpCode, bool aFragmented,
                      int32_t aSize, bool aContinue);
  // One frame in one buffered write.
  void DoWriteFrame(uint8_t aFirstByte, std::span<const uint8_t> aPayload);
  // The bytes inside the write buffer, under the general lock; the buffer is closed also after
  // a failure, which passes on. With a send queue they join it as one write of aKind.
  void WriteBuffered(const TBytes& aBytes, TIdQueuedWrite aKind = TIdQueuedWrite::Part);
  void WriteBuffered(std::string_view aText);

  // Called once a frame is complete.
  void DoFrameComplete();
  // A close frame's code and reason, checked; a frame holding just an allowed code ends the
  // connection here, any other close frame when it is delivered.
  void DoCloseFrameReceived(TkezWSMsg& aMsg);
  // The joined message inflated in place; false when the connection ended.
  bool DoInflateMessage(TkezWSMsg& aMsg);
  void DoMessageReceived();
  void DoFragmentReceived();
  void DoPongReceived(TkezWSMsg& aMsg);

  const int32_t FReadBufferSize = 16384;
  // The readers of the hixie-76 and plain TCP transports, made on the reading thread when the
  // connection first speaks one of them.
  TkezWSHixie76Reader& Hixie76Reader();
  TkezTCPDelimiterReader& TCPReader();
  std::unique_ptr<TkezWSHixie76Reader> FHixie76Reader;
  std::unique_ptr<TkezTCPDelimiterReader> FTCPReader;

  std::atomic<bool> FDoDisconnect{false};
  std::atomic<bool> FSendQueueGivenUp{false};
  std::atomic<int> FClosesWriting{0};  // Close calls still writing
  TLazy<TkezThreadListQueuePings> FQueuePingList;
  TCompactLines<TIdHeaderList> FHeadersRequest;
  std::once_flag FForwardOnce;
  std::unique_ptr<TkezWSServerForwardHTTP> FForward_HTTP;
  // Under the general lock: whether the event stream's header is out.
  bool FSSEHeaderSent = false;
};

// The connection over the network pack's TCP connection.
class TkezWSConnection_Indy : public TkezWSConnection_Base_Indy {
 public:
  TkezWSConnection_Indy() = default;
  ~TkezWSConnection_Indy() override;

  // Binds the TCP connection (not owned; null unbinds). Unbinding waits for calls in progress,
  // so close the TCP connection first and destroy it after. Never from inside the TCP
  // connection's own events.
  void SetTCPConnection(TIdTCPConnection* aTCPConnection);
  bool HasTCPConnection() override { return FLink.Bound(); }
  // Milliseconds a pass waits for more input once the buffer runs dry (10; at least 1).
  int32_t ReadTimeOut() const noexcept { return FReadTimeOut.load(); }
  void SetReadTimeOut(int32_t value) noexcept { FReadTimeOut.store(value < 1 ? 1 : value); }

  bool GetActive() override;
  std::string GetIP() override { return FLink.Addresses().IP; }
  std::string GetLocalIP() override { return FLink.Addresses().LocalIP; }
  uint32_t GetLocalPort() override { return FLink.Addresses().LocalPort; }
  uint32_t GetPort() override { return FLink.Addresses().Port; }
  TwsIPVersion GetIPVersion() override { return FLink.Addresses().IPVersion; }

  int64_t GetReadBufferSize() override { return static_cast<int64_t>(FLink.InputSize()); }
  void ReadBytes(TBytes& aBytes, int64_t aCount) override;
  std::span<const uint8_t> PeekInput() override { return FLink.PeekInput(); }
  void ConsumeInput(size_t aCount) override { AddRecBytes(FLink.ConsumeInput(aCount)); }
  void WaitForInput() override { FLink.WaitForInput(ReadTimeOut()); }
  // Blocks until input arrives, WakeReader is called, the socket closes or aTimeOut
  // milliseconds pass (below 0: no limit); true when input arrived.
  bool WaitForWork(int aTimeOut) { return FLink.WaitForInput(aTimeOut); }
  void WakeReader() noexcept override { FLink.Wake(); }
  void ClearInputBuffer() override { FLink.ClearInput(); }

  void WriteBytes(const TBytes& aBytes) override;
  void WriteLn(const std::string& aText) override;
  void WriteBufferOpen() override;
  void WriteBufferFlush() override;
  void WriteBufferClose() override;

 protected:
  void DoHTTP2WriteBytes(std::span<const uint8_t> aBytes) override;
  bool DoHTTP2WriteRoom() override;

 public:
  void DisconnectPeer(bool aCallOnDisconnectIfClosed) override;

  // The send queue this connection starts with StartSendQueue (aBytes 0: none, writes block as
  // the socket takes them); aStallTimeOut milliseconds without the peer taking a byte drop it.
  void SetSendQueue(size_t aBytes, TIdSendQueuePolicy aPolicy, int aStallTimeOut) noexcept {
    FSendQueueBytes = aBytes;
    FSendQueuePolicy = aPolicy;
    FSendQueueStallTimeOut = aStallTimeOut;
  }
  // On the reading thread, before the connection is Enabled.
  void StartSendQueue();
  // The peer was dropped for not taking bytes within the send time-out.
  bool SendQueueStalled();

  // Writes a line to the server's frame log for each message received, when the connection's
  // intercept is that log and it unmasks frames.
  void DoLogRecv(TOpcode aOpCode, std::span<const uint8_t> aPayload) override;

 protected:
  // The client log's hooks around buffered writes; nothing on server connections.
  virtual void DoLogSendSuspend() {}
  virtual void DoLogSendResume() {}

 private:
  bool QueueWrite(std::span<const uint8_t> aBytes, TIdQueuedWrite aKind) override;

  TkezIdConnectionLink FLink;
  std::atomic<int32_t> FReadTimeOut{10};
  // Set before the connection is shared.
  size_t FSendQueueBytes = 0;
  TIdSendQueuePolicy FSendQueuePolicy = TIdSendQueuePolicy::Close;
  int FSendQueueStallTimeOut = 0;
  std::atomic<bool> FSendQueueDropping{false};
};

// The server's frame log: the per-connection part of a server log file that also writes one
// decoded line per message received ("<peer> <<-- <time>: [<opcode>] <payload>").
class TkezWSIdLogFileServerConnection : public TIdServerInterceptLogConnection {
 public:
  using TIdServerInterceptLogConnection::TIdServerInterceptLogConnection;
  bool UnMaskFrames = true;

 protected:
  // Credentials in request paths and "Authorization" headers never reach the log.
  void LogReceivedData(const std::string& AText, const std::string& AData) override;
};

// A server log file whose connections are TkezWSIdLogFileServerConnection. Set the options
// before the server activates.
class TkezWSIdLogFileServer : public TIdServerInterceptLogFile {
 public:
  bool UnMaskFrames = true;
  std::unique_ptr<TIdConnectionIntercept> Accept(TIdTCPConnection* AConnection) override;
};
