// The HTTP processing of the platform's HTTP server, without sockets: it reads one request
// from a request source, runs the application's events on it and writes the response to a
// sink. The TCP server gives it a source and a sink per connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "IdHTTPHeaderInfo.h"
#include "IdHTTPRequestParser.h"
#include "IdHTTPSession.h"
#include "IdMimeTable.h"
#include "kezVersion.h"

// The connection a request came on; defined by the TCP server, passed through untouched.
class TIdContext;

// The bytes of a connection as the IO handler buffers them.
class TIdHTTPRequestSource {
 public:
  virtual ~TIdHTTPRequestSource() = default;
  // The bytes buffered and not consumed yet. When none are, waits up to timeoutMs (-1: no
  // limit) for some and returns an empty view when none came. Raises EIdConnClosedGracefully
  // when the peer has closed and nothing is buffered.
  virtual std::string_view Peek(int timeoutMs) = 0;
  // Drops the first count bytes of what Peek showed.
  virtual void Consume(size_t count) = 0;
};

using TIdHTTPCommandEvent = std::function<void(
    TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo)>;
using TIdHTTPCreatePostStream = std::function<void(
    TIdContext* AContext, const TIdHeaderList& AHeaders, std::unique_ptr<TStream>& VPostStream)>;
// VCanFree false: the handler has taken the stream over (deleted it, or moved it out of the
// record); the record lets go of it without destroying it.
using TIdHTTPDoneWithPostStream =
    std::function<void(TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo, bool& VCanFree)>;
using TIdHTTPParseAuthenticationEvent = std::function<void(
    TIdContext* AContext, const std::string& AAuthType, const std::string& AAuthData,
    std::string& VUsername, std::string& VPassword, bool& VHandled)>;
using TIdHTTPCreateSession =
    std::function<void(TIdContext* AContext, TIdHTTPSessionPtr& VHTTPSession)>;
using TIdHTTPInvalidSessionEvent = std::function<void(
    TIdContext* AContext, TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo,
    bool& VContinueProcessing, const std::string& AInvalidSessionID)>;

inline constexpr const char* IdDefaultSessionIDCookieName = "IDHTTPSESSIONID";

// Settings and events are set while the processor is not active; ProcessRequest then runs on
// any number of connection threads at once.
class TIdHTTPProcessor {
 public:
  TIdHTTPProcessor();
  ~TIdHTTPProcessor();
  TIdHTTPProcessor(const TIdHTTPProcessor&) = delete;
  TIdHTTPProcessor& operator=(const TIdHTTPProcessor&) = delete;

  std::string ServerSoftware = kezServerSoftware;
  // Keep connections open between requests when the client wants it too.
  bool KeepAlive = false;
  bool ParseParams = true;
  bool AutoStartSession = false;
  // Sessions work only with a SessionTimeOut other than 0: Startup turns SessionState off
  // otherwise.
  bool SessionState = false;
  int SessionTimeOut = 0;  // milliseconds
  std::string SessionIDCookieName = IdDefaultSessionIDCookieName;
  size_t MaxHeaderSize = TIdHTTPRequestParser::DefaultMaxHeaderSize;
  uint64_t MaxBodySize = 0;  // 0: no bound
  // Each wait for the bytes of a request, in milliseconds (-1: no limit).
  int ReadTimeOut = -1;
  // Milliseconds within which a request's header block must have arrived, counted from the
  // start of reading it (0: no limit); a request cut short by it gets 408.
  int RequestHeaderTimeOut = 0;

  // GET, HEAD and POST go to OnCommandGet, every other method to OnCommandOther.
  TIdHTTPCommandEvent OnCommandGet;
  TIdHTTPCommandEvent OnCommandOther;
  TIdHTTPParseAuthenticationEvent OnParseAuthentication;
  TIdHTTPCreatePostStream OnCreatePostStream;
  TIdHTTPDoneWithPostStream OnDoneWithPostStream;
  TIdHTTPCreateSession OnCreateSession;
  TIdHTTPInvalidSessionEvent OnInvalidSession;
  TIdHTTPSessionEvent OnSessionStart;
  TIdHTTPSessionEvent OnSessionEnd;

  TIdHTTPDefaultSessionList& SessionList() noexcept { return FSessionList; }
  const TIdMimeTable& MIMETable() const noexcept { return FMimeTable; }
  TIdMimeTable& MIMETable() noexcept { return FMimeTable; }

  // The server's start and stop: the session time-out, events and cleaner; stopping ends all
  // sessions.
  void Startup();
  void Shutdown();
  bool Active() const noexcept { return FActive; }

  // Reads one request from the source (waiting ReadTimeOut for each piece), runs the events
  // and writes the response to the sink. Returns whether the connection stays open for
  // another request: false after an error response, a time-out, a peer that closed, or when
  // either side does not keep the connection. Exceptions from the events become a 500
  // response; exceptions of the source and the sink reach the caller. Bodies from streams go
  // to streamSink when it takes them.
  bool ProcessRequest(TIdContext* AContext, TIdHTTPRequestSource& source,
                      const TIdHTTPResponseSink& sink, const std::string& remoteIP,
                      const TIdHTTPResponseStreamSink& streamSink = {});
  // The same for a request that has been started elsewhere: the parser holds what was read
  // already (its header lines, say, put with PutHeaderLines), the source the rest.
  bool ProcessRequest(TIdContext* AContext, TIdHTTPRequestParser& parser,
                      TIdHTTPRequestSource& source, const TIdHTTPResponseSink& sink,
                      const std::string& remoteIP,
                      const TIdHTTPResponseStreamSink& streamSink = {});

  // The steps of ProcessRequest after parsing, for requests that arrive another way (HTTP/2):
  // fill Command, RawHeaders, PostStream and the target (SetRequestTarget), then
  // DecodeRequest and DoCommand, then write the response.
  //
  // Header fields, cookies, the command type (after method-override headers) and Document
  // from the record's Command, URI and RawHeaders.
  void DecodeRequest(TIdHTTPRequestInfo& request) const;
  // The "Authorization" header through OnParseAuthentication, then Basic; raises
  // EIdHTTPUnsupportedAuthorisationScheme "Unsupported authorization scheme." when no one
  // understood the scheme.
  void ParseAuthentication(TIdContext* AContext, TIdHTTPRequestInfo& request) const;
  bool DoParseAuthentication(TIdContext* AContext, const std::string& authType,
                             const std::string& authData, std::string& username,
                             std::string& password) const;
  // The session of the request's cookie, or a new one (AutoStartSession); false when
  // OnInvalidSession said to stop.
  bool GetSessionFromCookie(TIdContext* AContext, TIdHTTPRequestInfo& request,
                            TIdHTTPResponseInfo& response);
  TIdHTTPSessionPtr CreateSession(TIdContext* AContext, TIdHTTPResponseInfo& response,
                                  TIdHTTPRequestInfo& request);
  bool EndSession(const std::string& sessionID, const std::string& remoteIP = {});
  // Params (from the query and a form body, whose post stream is then done with),
  // authentication, session and the command event; exceptions become the response (401 for
  // an unknown scheme, 500 with the message otherwise). False when the header had already
  // been written when the exception came, so that only closing the connection is left.
  bool DoCommand(TIdContext* AContext, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response);
  // Lets OnDoneWithPostStream take the post stream, or destroys it.
  void DoneWithPostStream(TIdContext* AContext, TIdHTTPRequestInfo& request) const;

 private:
  enum class TReadResult { Complete, Idle, Failed };

  TReadResult ReadRequest(TIdContext* AContext, TIdHTTPRequestSource& source,
                          const TIdHTTPResponseSink& sink, TIdHTTPRequestParser& parser,
                          TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response);
  bool HeadersCanContinue(TIdHTTPRequestSource& source, const TIdHTTPResponseSink& sink,
                          const TIdHTTPRequestParser& parser, TIdHTTPRequestInfo& request,
                          TIdHTTPResponseInfo& response);
  void FillFromParser(const TIdHTTPRequestParser& parser, TIdHTTPRequestInfo& request) const;
  static void WriteRefusal(TIdHTTPResponseInfo& response, int code);

  TIdHTTPDefaultSessionList FSessionList;
  TIdMimeTable FMimeTable;
  bool FActive = false;
};
