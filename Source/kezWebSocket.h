// The WebSocket and HTTP server component: the HTTP front-end that decides what each new
// connection is (a WebSocket upgrade, a built-in file, the Flash policy request, an event
// stream, a message or protocol bridge, any other HTTP request, or raw TCP) and the
// application's HTTP side (its handlers, document-root files, forwarding, uploads, sessions).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "Guarded.h"
#include "IdHTTPServer.h"
#include "kezFileCache.h"
#include "kezWebSocket_Server.h"

using TkezWSOnBeforeForwardHTTP =
    std::function<void(TkezWSConnection* Connection, TIdHTTPRequestInfo& ARequestInfo,
                       TkezWSServerForwardHTTP& aForward)>;
// aException: the failure when the forwarded request failed, null otherwise.
using TkezWSOnAfterForwardHTTP =
    std::function<void(TkezWSConnection* Connection, TIdHTTPRequestInfo& ARequestInfo,
                       TIdHTTPResponseInfo& AResponseInfo, const std::exception* aException)>;

class TkezWSHTTPServer : public TkezWSServer_Indy_Base {
 public:
  TkezWSHTTPServer();
  ~TkezWSHTTPServer() override;

  // HTTP settings: change them while the server is inactive.
  std::string Charset() const;
  void SetCharset(std::string value);
  // Read without one trailing "/" or "\".
  std::string DocumentRoot() const;
  void SetDocumentRoot(std::string value);
  // Both as this thread last read them, for the request at hand: read under their lock only
  // after a change. Valid until the thread's next call.
  struct TFileSettings {
    std::string DocumentRoot;
    std::string Charset;
  };
  const TFileSettings& FileSettings() const;
  // Small document-root files served from memory while unchanged; its limits bound it.
  TkezFileCache& DocumentRootCache() noexcept { return FDocumentRootCache; }
  bool KeepAlive() const { return FHTTPServer->HTTP().KeepAlive; }
  void SetKeepAlive(bool value) { FHTTPServer->HTTP().KeepAlive = value; }
  bool AutoStartSession() const { return FHTTPServer->HTTP().AutoStartSession; }
  void SetAutoStartSession(bool value) { FHTTPServer->HTTP().AutoStartSession = value; }
  bool SessionState() const { return FHTTPServer->HTTP().SessionState; }
  void SetSessionState(bool value) { FHTTPServer->HTTP().SessionState = value; }
  int SessionTimeOut() const { return FHTTPServer->HTTP().SessionTimeOut; }
  void SetSessionTimeOut(int value) { FHTTPServer->HTTP().SessionTimeOut = value; }
  bool ParseParams() const { return FHTTPServer->HTTP().ParseParams; }
  void SetParseParams(bool value) { FHTTPServer->HTTP().ParseParams = value; }
  TIdHTTPDefaultSessionList& SessionList() { return FHTTPServer->HTTP().SessionList(); }
  // An unanswered connection that sends nothing is dropped after this many read time-outs
  // (Options.ReadTimeOut each) without input (0: never).
  int32_t ReadEmptySource() const noexcept { return FReadEmptySource.load(); }
  void SetReadEmptySource(int32_t value) noexcept { FReadEmptySource.store(value); }
  // A lone byte on a TLS server (a client that split its first record) waits this many read
  // time-outs for the rest.
  int32_t ReadStartSSL() const noexcept { return FReadStartSSL.load(); }
  void SetReadStartSSL(int32_t value) noexcept { FReadStartSSL.store(value); }
  // Seconds within which a request's header block must arrive, counted from the accept or from
  // the end of the previous answer on a connection kept open (0: no limit). A connection that
  // misses it is closed and reported with "Request Header Timeout exceeded.".
  int32_t RequestHeaderTimeOut() const noexcept { return FRequestHeaderTimeOut.load(); }
  void SetRequestHeaderTimeOut(int32_t value) noexcept { FRequestHeaderTimeOut.store(value); }

  void SetActive(bool Value) override;

  // Resources pushed with the answer to a GET of exactly aPathMatch, to clients that take pushes.
  void PushPromiseAddPreLoadLinks(const std::string& aPathMatch, const TStringList& aLinks);
  void PushPromiseRemovePreLoadLinks(const std::string& aPathMatch);
  TStringList GetPushPromiseLinks(const std::string& aPath) const;

  TIdHTTPCommandEvent OnCommandGet;
  TIdHTTPCommandEvent OnCommandOther;
  TIdHTTPCreateSession OnCreateSession;
  TIdHTTPInvalidSessionEvent OnInvalidSession;
  TIdHTTPSessionEvent OnSessionStart;
  TIdHTTPSessionEvent OnSessionEnd;
  TkezWSOnBeforeForwardHTTP OnBeforeForwardHTTP;
  TkezWSOnAfterForwardHTTP OnAfterForwardHTTP;

 protected:
  // One pass of a connection's thread: the first request collected and classified, later the
  // upgraded connection's reader.
  void OnServerExecuteEvent(TIdContext* AContext) override;
  // The HTTP server's request processing on the context, from the bytes still buffered.
  virtual void DoExecuteHTTP(TIdContext* AContext);

  virtual void OnCommandGetEvent(TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo,
                                 TIdHTTPResponseInfo& AResponseInfo);
  virtual void OnCommandOtherEvent(TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo,
                                   TIdHTTPResponseInfo& AResponseInfo);
  // False when the request was refused or answered here.
  virtual bool DoBeforeHTTPCommand(TkezWSConnectionServer* Connection,
                                   TIdHTTPRequestInfo& ARequestInfo,
                                   TIdHTTPResponseInfo& AResponseInfo);
  // The authentication of a plain HTTP request, made for every request (a kept connection is
  // decided again each time): the tokens, Basic credentials, and without credentials the
  // application's OnAuthentication. False after writing the 401 answer into AResponseInfo.
  virtual bool DoAuthenticateHTTP(TkezWSConnectionServer* Connection,
                                  TIdHTTPRequestInfo& ARequestInfo,
                                  TIdHTTPResponseInfo& AResponseInfo);
  // Schemes of the "Authorization" header other than Basic: bearer tokens for the attached
  // components, anything else for OnUnknownAuthentication.
  virtual void OnParseAuthenticationEvent(TIdContext* AContext, const std::string& AAuthType,
                                          const std::string& AAuthData, std::string& VUsername,
                                          std::string& VPassword, bool& VHandled);
  // True when a file under DocumentRoot answered the request, or the request was refused
  // because its document leaves the root (404).
  virtual bool DoDocumentRootFile(TkezWSConnectionServer* Connection,
                                  TIdHTTPRequestInfo& ARequestInfo,
                                  TIdHTTPResponseInfo& AResponseInfo);
  virtual void DoAddAltSvcHeader(TkezWSConnectionServer* Connection,
                                 TIdHTTPResponseInfo& AResponseInfo);
  // True when the request was forwarded (whatever the outcome).
  virtual bool DoForwardHTTP(TkezWSConnectionServer* Connection, TIdHTTPRequestInfo& ARequestInfo,
                             TIdHTTPResponseInfo& AResponseInfo);
  virtual void OnCreatePostStreamEvent(TIdContext* AContext, const TIdHeaderList& AHeaders,
                                       std::unique_ptr<TStream>& VPostStream);

  // HTTP/2: the preface seen, the connection becomes an HTTP/2 connection; every request of it
  // runs the plain-HTTP path, answered on its own stream.
  virtual void DoStartHTTP2(TIdContext* AContext, TkezWSConnectionServer* Connection,
                            TIdIOHandler& aIO);
  // A request complete on its stream; aStreamIdentifierPush above 0: a promised request,
  // answered on that stream.
  virtual void OnHTTP2RequestEvent(TIdContext* AContext, TkezWSConnectionServer* Connection,
                                   TkezHTTP2Request& aRequest, uint32_t aStreamIdentifierPush);
  virtual std::unique_ptr<TStream> OnHTTP2CreatePostStreamEvent(
      TIdContext* AContext, const TkezHTTP2_HeaderList& aHeaders);
  // The platform's request record of an HTTP/2 request.
  virtual void DoHTTP2RequestInfo(TkezWSConnectionServer* Connection, TkezHTTP2Request& aRequest,
                                  TIdHTTPRequestInfo& ARequestInfo);
  // The answer of the request path as HEADERS and DATA, with the pushes configured for it.
  virtual void DoHTTP2Response(TkezWSConnectionServer* Connection, TIdHTTPRequestInfo& ARequestInfo,
                               TIdHTTPResponseInfo& AResponseInfo, std::string_view aWritten,
                               uint32_t aStreamIdentifierRequest, uint32_t aStreamIdentifierPush);
  virtual void OnDoneWithPostStreamEvent(TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo,
                                         bool& VCanFree);
  // Whether an HTTP/2 GET or HEAD of a document-root file may be answered without the general
  // request path, when nothing set on the server could change that answer. Only for this class
  // as it is: a derived class may have replaced a step of the general path, and returns true
  // itself once it knows that its replacements leave document-root files alone.
  virtual bool DirectHTTP2Files() const;

 private:
  // The client's bytes so far are the HTTP/2 preface or its beginning.
  bool IsHTTP2Preface(std::string_view aBuffered) const;
  // The built-in files and the message and protocol bridges for an HTTP/2 request: true when
  // one of them answered.
  bool DoHTTP2Bridges(TkezWSConnectionServer* Connection, TkezHTTP2Request& aRequest,
                      uint32_t aStream);
  // A document-root file answered straight from the request's fields (see DirectHTTP2Files):
  // the same fields and body as the general path gives. False when the request is left to it.
  bool DoHTTP2DocumentRootFile(TkezWSConnectionServer* Connection, const TkezHTTP2Request& aRequest,
                               uint32_t aStreamIdentifierRequest, uint32_t aStreamIdentifierPush);
  // The pushes configured for a GET of aDocument, promised on its stream.
  void DoHTTP2PushPromises(TkezWSConnectionServer* Connection, const std::string& aDocument,
                           const std::string& aAuthority, uint32_t aStreamIdentifierRequest);

  // The execute steps: waiting, collecting the first request, and what each kind of request
  // gets.
  static bool HasInputToHandle(const TkezWSConnectionServer& aConnection, size_t aBuffered);
  // Milliseconds until the next deadline of a connection still collecting its request; -1: none.
  int NextDeadlineWait(const TkezWSConnectionServer& aConnection, size_t aBuffered,
                       int aReadTimeOut) const;
  // An unanswered connection with nothing buffered: dropped once silent too long.
  void DoIdleUnanswered(TIdContext* AContext, TkezWSConnectionServer* Connection, uint64_t aNow,
                        int aReadTimeOut);
  void CheckRequestHeaderDeadline(const TkezWSConnectionServer& aConnection, uint64_t aNow) const;
  // One pass over a connection that has not been classified: true when it is time to classify.
  bool CollectRequest(TkezWSConnectionServer* Connection, TIdIOHandler& aIO, uint64_t aNow,
                      int aReadTimeOut);
  // Milliseconds a body still arriving may pause before its request's reader takes over.
  static uint64_t BodyPauseLimit(int aReadTimeOut);
  void ClassifyRequest(TIdContext* AContext, TkezWSConnectionServer* Connection, TIdIOHandler& aIO,
                       const TkezFirstRequestScan& aScan);
  // The header block moves from the input to HeadersRequest; the body stays buffered.
  void CaptureRequest(TkezWSConnectionServer* Connection, TIdIOHandler& aIO,
                      const TkezFirstRequestScan& aScan);
  void DoServerSentEvents(TIdContext* AContext, TkezWSConnectionServer* Connection,
                          TIdIOHandler& aIO, const TkezFirstRequestScan& aScan);
  void DoPolicyFile(TIdContext* AContext, TkezWSConnectionServer* Connection, TIdIOHandler& aIO);

  mutable std::mutex FPushPromiseLock;
  std::map<std::string, TStringList, std::less<>> FPushPromiseList;
  struct THTTPSettings {
    std::string Charset;
    std::string DocumentRoot;
  };
  TGuarded<THTTPSettings> FHTTPSettings;
  TkezFileCache FDocumentRootCache;
  std::atomic<int32_t> FReadEmptySource{0};
  std::atomic<int32_t> FReadStartSSL{10};
  std::atomic<int32_t> FRequestHeaderTimeOut{60};
};

// The component the application creates.
class TkezWebSocketHTTPServer : public TkezWSHTTPServer {
 public:
  TkezWebSocketHTTPServer() = default;
  ~TkezWebSocketHTTPServer() override;
};
