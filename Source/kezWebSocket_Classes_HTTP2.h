// The HTTP/2 side of a server connection: once the front-end has seen the client's preface, the
// connection's read passes feed its HTTP/2 engine, complete requests go to the server through
// FOnHTTP2Request, and the answers leave as HEADERS and DATA on the request's stream.
//
// Threads. The connection's own thread reads, handles requests and answers promised streams.
// Any thread may write (answers, pings, GOAWAY): every byte of the engine leaves under the
// engine's one write lock, so frames from different threads never interleave.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "Classes.h"
#include "Lazy.h"
#include "kezHTTP2_FrameEngine.h"
#include "kezWebSocket_Classes.h"
#include "kezWebSocket_Server_Base.h"

class TkezWSConnection_Base_HTTP2;

// A request complete on its stream; with aStreamIdentifierPush above 0, a promised request whose
// answer goes on that stream.
using TkezWSHTTP2RequestEvent =
    std::function<void(TkezWSConnection_Base_HTTP2& aConnection, TkezHTTP2Request& aRequest,
                       uint32_t aStreamIdentifierPush)>;

// A body read from a stream as the flow-control windows allow: files are never loaded whole.
class TkezHTTP2_StreamSource final : public TkezHTTP2_DataSource {
 public:
  // Sends aLength bytes from the stream's start (-1: to its end).
  explicit TkezHTTP2_StreamSource(std::unique_ptr<TStream> aStream, int64_t aLength = -1);
  size_t Read(std::span<uint8_t> aInto) override;
  bool AtEnd() const override { return FRemaining == 0; }
  bool Failed() const override { return FFailed; }
  uint64_t RemainingHint() const override { return static_cast<uint64_t>(FRemaining); }

 private:
  std::unique_ptr<TStream> FStream;
  int64_t FRemaining;
  bool FFailed = false;
};

class TkezWSConnection_Base_HTTP2 : public TkezWSConnection_Abstract {
 public:
  ~TkezWSConnection_Base_HTTP2() override;

  // The transport's input, for the reading thread: a view of the buffered bytes, valid until
  // the next call, and dropping the first aCount of them.
  virtual std::span<const uint8_t> PeekInput() = 0;
  virtual void ConsumeInput(size_t aCount) = 0;

  // The engine; made on first use.
  TkezHTTP2_Frame& HTTP2Frame();
  // The peer's first SETTINGS has arrived.
  bool SettingsReceived() const noexcept { return FSettingsReceived.load(); }
  // The peer has acknowledged our SETTINGS.
  bool SettingsSent() const noexcept { return FSettingsSent.load(); }

  // What we announce and how request bodies arrive, then our SETTINGS: the server's first
  // frame. The events below are bound before.
  virtual void DoHTTP2Start(const TkezHTTP2ServerSettings& aSettings,
                            Th2FragmentedData aFragmentedData);

  // Reading thread: everything buffered goes into the engine. After a connection error the
  // engine has sent its GOAWAY; the connection then ends.
  virtual void DoReadHTTP2();
  // The end of a read pass: each promised request is answered, in the order promised. Pushes
  // are promised and answered on the reading thread only.
  void DoHTTP2PushRequests();

  // Writers (any thread). False when the stream can no longer take an answer.
  bool DoWriteHTTP2Response(uint32_t aStreamIdentifier, const TkezHTTP2_HeaderList& aHeaders,
                            std::unique_ptr<TkezHTTP2_DataSource> aBody);
  // 200 with the stream (from its start) as the body; aHeaders are "Name: value" lines.
  void DoWriteHTTP2Stream(std::unique_ptr<TStream> aStream, const std::string& aContentType,
                          const TStringList* aHeaders, uint32_t aStreamIdentifier);
  void DoWriteHTTP2Text(const std::string& aText, const std::string& aContentType,
                        const TStringList* aHeaders, uint32_t aStreamIdentifier);
  void DoWriteHTTP2Redirect(const std::string& aURL, const TStringList* aHeaders,
                            uint32_t aStreamIdentifier);
  // Any status with a body (none when empty) and "Name: value" header lines.
  void DoWriteHTTP2Answer(int aCode, const std::string& aContentType, const std::string& aBody,
                          const TStringList* aHeaders, uint32_t aStreamIdentifier);
  // The status alone; the text is not sent (HTTP/2 has no reason phrase).
  void DoWriteHTTP2Status(int aCode, const std::string& aText, uint32_t aStreamIdentifier);
  // Promises a GET of aPath on the request's stream; the promised request is answered at the
  // end of the read pass. 0 when the peer takes no push now.
  uint32_t DoWriteHTTP2PushPromise(const std::string& aPath, const std::string& aAuthority,
                                   const std::string& aScheme, uint32_t aAssociatedStream);
  // GOAWAY naming the last stream processed; the connection then ends.
  void DoHTTP2GoAway(Th2ErrorCodes aErrorCode, std::string_view aDebugData = {});

  // The stream whose request the reading thread is handling: the plain-HTTP writers answer on
  // it. 0 outside a request.
  uint32_t HTTP2CurrentStream() const noexcept { return FHTTP2CurrentStream; }
  // Whether anything was written on the current stream.
  bool HTTP2CurrentStreamAnswered() const noexcept { return FHTTP2CurrentStreamAnswered; }
  // On the reading thread: bodies that waited for room in the output go on; true when more
  // went out.
  bool ResumeHTTP2Output();

  // Sets the current stream for a request's handling.
  class TCurrentStream {
   public:
    TCurrentStream(TkezWSConnection_Base_HTTP2& aConnection, uint32_t aStreamIdentifier) noexcept;
    ~TCurrentStream();
    TCurrentStream(const TCurrentStream&) = delete;
    TCurrentStream& operator=(const TCurrentStream&) = delete;

   private:
    TkezWSConnection_Base_HTTP2& FConnection;
    uint32_t FPrevious;
    bool FPreviousAnswered;
  };

  TkezWSHTTP2RequestEvent FOnHTTP2Request;
  std::function<std::unique_ptr<TStream>(const TkezHTTP2_HeaderList&)> FOnHTTP2CreatePostStream;
  std::function<void(const TkezHTTP2_HeaderList&, std::unique_ptr<TStream>&)>
      FOnHTTP2DonePostStream;

 protected:
  // The engine's bytes on the socket, in the order given; called under the engine's write lock.
  virtual void DoHTTP2WriteBytes(std::span<const uint8_t> aBytes) = 0;
  // Whether the connection's output takes more body bytes now; under the engine's write lock.
  virtual bool DoHTTP2WriteRoom() { return true; }
  // Close on an HTTP/2 connection: GOAWAY, NO_ERROR for a normal close.
  void DoCloseHTTP2(uint32_t aCloseCode);
  // A PING carrying the last payload the peer had answered (zeros before).
  void DoPingHTTP2();

 private:
  void BindEngine(TkezHTTP2_Frame& aEngine);

  std::once_flag FHTTP2FrameOnce;
  std::unique_ptr<TkezHTTP2_Frame> FHTTP2Frame;
  // What only an HTTP/2 connection uses, made when it first does.
  struct THTTP2Side {
    // The reading thread's.
    TBytes ReadBuffer;
    // Promised streams and the path each promised, oldest first.
    std::list<std::pair<uint32_t, std::string>> PushPromisePendingRequests;
    std::mutex PingLock;
    std::array<uint8_t, 8> LastPingPayload{};  // under PingLock
  };
  THTTP2Side& HTTP2Side() { return FHTTP2Side.Get(); }

  std::atomic<bool> FSettingsReceived{false};
  std::atomic<bool> FSettingsSent{false};
  // The reading thread's.
  uint32_t FHTTP2CurrentStream = 0;
  bool FHTTP2CurrentStreamAnswered = false;
  bool FHTTP2PushPromiseSending = false;
  TLazy<THTTP2Side> FHTTP2Side;
};
