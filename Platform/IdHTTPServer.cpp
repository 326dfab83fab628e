/*
 * Processes one HTTP request per call without touching sockets. Pump feeds bytes from a
 * TIdHTTPRequestSource into a TIdHTTPRequestParser. ReadRequest turns the parsed header into a
 * TIdHTTPRequestInfo and reads any body into a post stream. DoCommand then handles params,
 * authentication and the session before passing the request to OnCommandGet or OnCommandOther.
 * Read failures become a refusal from WriteRefusal, which closes the connection, and
 * TPostStreamGuard hands any remaining post stream to DoneWithPostStream on every exit from
 * ProcessRequest, exceptions included.
 */
#include "IdHTTPServer.h"

#include <chrono>

#include "Codecs.h"
#include "IdURI.h"
#include "SysUtils.h"

namespace {

// How reading bytes into the parser ended.
enum class TPump { Ok, Idle, TimedOut, Closed, Refused };

using TClock = std::chrono::steady_clock;

// Feeds the parser from the source until it has the header (or, with toEnd, the whole
// request), the source has nothing more within the time-out or by the deadline, or the parser
// refuses.
TPump Pump(TIdHTTPRequestSource& source, TIdHTTPRequestParser& parser, int timeoutMs, bool toEnd,
           const TClock::time_point* deadline = nullptr) {
  // Each pass checks the parser first, so a parser that already holds a whole header (one started
  // elsewhere) returns Ok without reading anything.
  for (;;) {
    if (parser.State() == hpsError) return TPump::Refused;
    if (toEnd ? parser.Done() : parser.HeaderDone()) return TPump::Ok;
    int waitMs = timeoutMs;
    if (deadline != nullptr) {
      // Rounding up keeps a deadline a fraction of a millisecond away from becoming a zero wait:
      // 2.3 ms left gives 3.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - TClock::now()).count();
      // Past the deadline, a parser that got no bytes counts as an idle connection, not as a
      // request that timed out.
      if (left <= 0) return parser.GotSome() ? TPump::TimedOut : TPump::Idle;
      // The wait is the shorter of ReadTimeOut and the time left, and -1 (no limit) is replaced by
      // the time left: -1 with 250 ms left waits 250 ms.
      if (waitMs < 0 || left < waitMs) waitMs = static_cast<int>(left);
    }
    std::string_view bytes;
    try {
      bytes = source.Peek(waitMs);
    } catch (const EIdConnClosedGracefully&) {
      // A close before any byte of a request is the normal end of a kept connection; a close after
      // some bytes is Closed.
      return parser.GotSome() ? TPump::Closed : TPump::Idle;
    }
    // An empty view means Peek's wait ran out with nothing buffered.
    if (bytes.empty()) return parser.GotSome() ? TPump::TimedOut : TPump::Idle;
    // Only the bytes the parser accepted are consumed, so anything it did not take stays in the
    // source for the next Peek.
    source.Consume(parser.Put(bytes));
  }
}

// Looks without waiting (time-out 0) for bytes already buffered; a peer that closed counts as
// none.
bool IsBufferedNow(TIdHTTPRequestSource& source) {
  try {
    return !source.Peek(0).empty();
  } catch (const EIdConnClosedGracefully&) {
    return false;
  }
}

// Gives the post stream to OnDoneWithPostStream when the request ends some other way than
// the normal one (a failed write, say); errors there can no longer be answered.
class TPostStreamGuard {
 public:
  TPostStreamGuard(const TIdHTTPProcessor& processor, TIdContext* context,
                   TIdHTTPRequestInfo& request)
      : FProcessor(processor), FContext(context), FRequest(request) {}
  // Swallows every exception because it runs in a destructor, possibly while another exception
  // unwinds, where a throw would end the program.
  ~TPostStreamGuard() {
    try {
      FProcessor.DoneWithPostStream(FContext, FRequest);
    } catch (...) {
    }
  }
  TPostStreamGuard(const TPostStreamGuard&) = delete;
  TPostStreamGuard& operator=(const TPostStreamGuard&) = delete;

 private:
  const TIdHTTPProcessor& FProcessor;
  TIdContext* FContext;
  TIdHTTPRequestInfo& FRequest;
};

}  // namespace

// The lambdas read the processor's events when a session starts or ends, so events set after
// construction still take effect.
TIdHTTPProcessor::TIdHTTPProcessor() {
  FSessionList.OnSessionStart = [this](TIdHTTPSession& session) {
    if (OnSessionStart) OnSessionStart(session);
  };
  FSessionList.OnSessionEnd = [this](TIdHTTPSession& session) {
    if (OnSessionEnd) OnSessionEnd(session);
  };
}

TIdHTTPProcessor::~TIdHTTPProcessor() {
  Shutdown();
}

// A SessionTimeOut of 0 switches SessionState off, so sessions never run without a time-out, and
// the cleaner thread starts only with sessions on. A second call while active does nothing.
void TIdHTTPProcessor::Startup() {
  if (FActive) return;
  if (SessionTimeOut != 0)
    FSessionList.SetSessionTimeout(SessionTimeOut);
  else
    SessionState = false;
  if (SessionState) FSessionList.StartCleaner();
  FActive = true;
}

// Stops the cleaner before clearing the list; a call while inactive does nothing.
void TIdHTTPProcessor::Shutdown() {
  if (!FActive) return;
  FSessionList.StopCleaner();
  FSessionList.Clear();
  FActive = false;
}

// Every refusal asks to close the connection, which makes ProcessRequest return false.
void TIdHTTPProcessor::WriteRefusal(TIdHTTPResponseInfo& response, int code) {
  response.SetResponseNo(code);
  response.SetCloseConnection(true);
  response.WriteHeader();
}

// Rebuilds the request line from the parsed parts: method GET, target /a?b and version 1.1 give
// "GET /a?b HTTP/1.1".
void TIdHTTPProcessor::FillFromParser(const TIdHTTPRequestParser& parser,
                                      TIdHTTPRequestInfo& request) const {
  request.VersionMajor = parser.VersionMajor();
  request.VersionMinor = parser.VersionMinor();
  request.Version =
      "HTTP/" + std::to_string(request.VersionMajor) + "." + std::to_string(request.VersionMinor);
  request.RawHTTPCommand = parser.Method() + " " + parser.Target() + " " + request.Version;
  request.Command = parser.Method();
  request.SetRequestTarget(parser.Target());
  request.RawHeaders.Clear();
  request.RawHeaders.AddStrings(parser.RawHeaders());
  request.KeepAlive = parser.KeepAlive();
}

// The command is upper-cased in every case. Only POST can be overridden, trying MethodOverride,
// then X-HTTP-Method, then X-METHOD-OVERRIDE: a POST with X-HTTP-Method "delete" becomes DELETE.
void TIdHTTPProcessor::DecodeRequest(TIdHTTPRequestInfo& request) const {
  request.ProcessHeaders();
  std::string command = UpperCase(request.Command);
  if (command == "POST") {
    std::string override = request.MethodOverride;
    if (override.empty()) override = request.RawHeaders.Values("X-HTTP-Method");
    if (override.empty()) override = request.RawHeaders.Values("X-METHOD-OVERRIDE");
    if (!override.empty()) command = UpperCase(override);
  }
  request.Command = command;
  request.CommandType = DecodeHTTPCommand(command);

  // The asterisk target is not a path and is kept as it is.
  if (request.URI == "*") {
    request.Document = "*";
  } else {
    TIdURI uri(request.URI);
    // A target that carries a host supplies Host only when request.Host is still empty.
    request.Document = TIdURI::URLDecode(uri.Path) + TIdURI::URLDecode(uri.Document);
    if (!uri.Host.empty() && request.Host.empty()) request.Host = uri.Host;
  }
}

// Reads the header under the per-wait ReadTimeOut and, when set, the overall RequestHeaderTimeOut,
// then reads the body under the per-wait limit only. Idle means the connection ended or stayed
// quiet before a request began, and nothing is written for it.
TIdHTTPProcessor::TReadResult TIdHTTPProcessor::ReadRequest(
    TIdContext* AContext, TIdHTTPRequestSource& source, const TIdHTTPResponseSink& sink,
    TIdHTTPRequestParser& parser, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response) {
  // The deadline is computed even when RequestHeaderTimeOut is 0, but it is passed to Pump only
  // when positive.
  const TClock::time_point headerDeadline =
      TClock::now() + std::chrono::milliseconds(RequestHeaderTimeOut);
  switch (Pump(source, parser, ReadTimeOut, false,
               RequestHeaderTimeOut > 0 ? &headerDeadline : nullptr)) {
    case TPump::Ok:
      break;
    case TPump::Idle:
    case TPump::Closed:
      return TReadResult::Idle;
    case TPump::TimedOut:
      WriteRefusal(response, 408);
      return TReadResult::Failed;
    case TPump::Refused:
      WriteRefusal(response, parser.ErrorCode());
      return TReadResult::Failed;
  }

  FillFromParser(parser, request);
  DecodeRequest(request);
  // The connection is kept only when both this processor and the client want it.
  response.SetCloseConnection(!(KeepAlive && request.KeepAlive));
  if (!HeadersCanContinue(source, sink, parser, request, response)) return TReadResult::Failed;

  // A body is read when it is chunked or has a Content-Length, including a length of 0, which
  // still gets an empty stream.
  if (parser.Chunked() || parser.ContentLength() >= 0) {
    std::unique_ptr<TStream> stream;
    try {
      // An exception from OnCreatePostStream becomes a 500 refusal whose text is the exception
      // message.
      if (OnCreatePostStream) OnCreatePostStream(AContext, request.RawHeaders, stream);
    } catch (const std::exception& e) {
      response.ContentText = e.what();
      WriteRefusal(response, 500);
      return TReadResult::Failed;
    }
    // Without a stream from the event, the body is kept in memory.
    if (!stream) stream = std::make_unique<TMemoryStream>();
    request.PostStream = std::move(stream);
    // The parser writes the body straight into the stream the request owns.
    parser.SetBodyStream(request.PostStream.get());
    switch (Pump(source, parser, ReadTimeOut, true)) {
      case TPump::Ok:
        break;
      case TPump::Idle:
      // Ending during the body writes nothing; the connection is simply given up.
      case TPump::Closed:
        return TReadResult::Failed;
      case TPump::TimedOut:
        WriteRefusal(response, 408);
        return TReadResult::Failed;
      case TPump::Refused:
        WriteRefusal(response, parser.ErrorCode());
        return TReadResult::Failed;
    }
    // Rewinds so that handlers read the body from its start.
    request.PostStream->SetPosition(0);
  } else if ((request.CommandType == hcPOST || request.CommandType == hcPUT) &&
             IsBufferedNow(source)) {
    // Bytes after a body-less POST or PUT are a body sent without its length.
    WriteRefusal(response, 411);
    return TReadResult::Failed;
  }
  return TReadResult::Complete;
}

// Checks only HTTP/1.1 and later; older requests pass without Host or Expect checks. A missing
// Host gives 400, and an Expect other than 100-continue on a request with a body gives 417.
bool TIdHTTPProcessor::HeadersCanContinue(TIdHTTPRequestSource& source,
                                          const TIdHTTPResponseSink& sink,
                                          const TIdHTTPRequestParser& parser,
                                          TIdHTTPRequestInfo& request,
                                          TIdHTTPResponseInfo& response) {
  if (!request.IsVersionAtLeast(1, 1)) return true;
  if (request.RawHeaders.Values("Host").empty()) {
    WriteRefusal(response, 400);
    return false;
  }
  std::string expect = request.RawHeaders.Values("Expect");
  // Expect is ignored when there is no body to wait for.
  if (expect.empty() || !parser.HasBody()) return true;
  if (!SameText(expect, "100-continue")) {
    WriteRefusal(response, 417);
    return false;
  }
  // A client that sent its body already does not wait for the interim answer.
  if (!IsBufferedNow(source) && sink) {
    // The interim line goes straight to the sink ahead of the real response and uses the request's
    // own version, e.g. "HTTP/1.1 100 Continue". Without a sink nothing is sent.
    std::string interim = request.Version + " 100 Continue\r\n\r\n";
    sink(interim.data(), interim.size());
  }
  return true;
}

// Returns at once when the stream is gone, so the calls from DoCommand, ProcessRequest and the
// guard end a stream only once. When the event sets canFree to false, release drops ownership
// without deleting; either way PostStream is null afterwards.
void TIdHTTPProcessor::DoneWithPostStream(TIdContext* AContext, TIdHTTPRequestInfo& request) const {
  if (!request.PostStream) return;
  bool canFree = true;
  if (OnDoneWithPostStream) OnDoneWithPostStream(AContext, request, canFree);
  if (canFree)
    request.PostStream.reset();
  else
    (void)request.PostStream.release();
}

// The event runs first and may handle any scheme, Basic included; Basic is decoded here only when
// the event did not handle it, and other schemes stay unhandled.
bool TIdHTTPProcessor::DoParseAuthentication(TIdContext* AContext, const std::string& authType,
                                             const std::string& authData, std::string& username,
                                             std::string& password) const {
  bool handled = false;
  if (OnParseAuthentication)
    OnParseAuthentication(AContext, authType, authData, username, password, handled);
  if (!handled && SameText(authType, "Basic")) {
    std::string decoded = Base64DecodeLenient(authData);
    size_t colon = decoded.find(':');
    // Splits at the first colon so passwords may contain colons: "ann:a:b" gives user ann and
    // password "a:b". Without a colon the whole text is the user name and the password is empty.
    username = decoded.substr(0, colon);
    password = colon == std::string::npos ? std::string() : decoded.substr(colon + 1);
    handled = true;
  }
  return handled;
}

void TIdHTTPProcessor::ParseAuthentication(TIdContext* AContext,
                                           TIdHTTPRequestInfo& request) const {
  // Without an Authorization header the auth fields are left untouched and nothing is thrown.
  std::string value = request.RawHeaders.Values("Authorization");
  if (value.empty()) return;
  // The scheme is the text before the first space and the trimmed rest is its data: "Basic  abc"
  // gives Basic and abc.
  size_t space = value.find(' ');
  std::string authType = value.substr(0, space);
  std::string authData = space == std::string::npos ? std::string() : Trim(value.substr(space + 1));
  request.AuthExists = DoParseAuthentication(AContext, authType, authData, request.AuthUsername,
                                             request.AuthPassword);
  // DoCommand catches this and answers 401.
  if (!request.AuthExists)
    throw EIdHTTPUnsupportedAuthorisationScheme("Unsupported authorization scheme.");
}

// A session from OnCreateSession is added as given. Otherwise the list makes one with a fresh
// random identifier bound to the client's address. Either way its identifier goes out in a cookie
// with Path /, and both records point at it.
TIdHTTPSessionPtr TIdHTTPProcessor::CreateSession(TIdContext* AContext,
                                                  TIdHTTPResponseInfo& response,
                                                  TIdHTTPRequestInfo& request) {
  if (!SessionState) return nullptr;
  TIdHTTPSessionPtr session;
  if (OnCreateSession) OnCreateSession(AContext, session);
  if (session)
    FSessionList.Add(session);
  else
    session = FSessionList.CreateUniqueSession(request.RemoteIP);
  TIdServerCookie& cookie = response.Cookies.Add(SessionIDCookieName, session->SessionID());
  cookie.Path = "/";
  response.Session = session;
  request.Session = session;
  return session;
}

bool TIdHTTPProcessor::GetSessionFromCookie(TIdContext* AContext, TIdHTTPRequestInfo& request,
                                            TIdHTTPResponseInfo& response) {
  bool continueProcessing = true;
  TIdHTTPSessionPtr session;
  if (SessionState) {
    // Tries each cookie named like the session cookie (without case) in turn until one names a
    // live session for this client's address.
    for (int i = 0; i < request.Cookies.Count() && !session; ++i) {
      if (!SameText(request.Cookies.Names(i), SessionIDCookieName)) continue;
      std::string id = request.Cookies.ValueFromIndex(i);
      session = FSessionList.GetSession(id, request.RemoteIP);
      if (session) break;
      // For an unknown, stale or foreign identifier OnInvalidSession may stop processing; the
      // remaining cookies are then not tried.
      if (OnInvalidSession) OnInvalidSession(AContext, request, response, continueProcessing, id);
      if (!continueProcessing) break;
    }
    // A new session starts only when none was found, processing goes on and AutoStartSession is
    // set.
    if (!session && continueProcessing && AutoStartSession)
      session = CreateSession(AContext, response, request);
  }
  // Both records are set even with sessions off, to null in that case.
  request.Session = session;
  response.Session = session;
  return continueProcessing;
}

// The lookup matches the identifier and, when given, the address (empty matches any); it touches a
// live session, then removes it. A stale session is already ended by the lookup, giving false.
bool TIdHTTPProcessor::EndSession(const std::string& sessionID, const std::string& remoteIP) {
  TIdHTTPSessionPtr session = FSessionList.GetSession(sessionID, remoteIP);
  return session && FSessionList.RemoveSession(*session);
}

// The order matters: params, then authentication, then the session, and the command event runs
// only when the session step lets processing go on.
bool TIdHTTPProcessor::DoCommand(TIdContext* AContext, TIdHTTPRequestInfo& request,
                                 TIdHTTPResponseInfo& response) {
  try {
    const bool form =
        SameText(ExtractHeaderItem(request.ContentType), "application/x-www-form-urlencoded");
    // A urlencoded form body is read whole into FormParams and its stream is let go at once, so
    // form handlers see no PostStream.
    if (form && request.PostStream) {
      request.PostStream->SetPosition(0);
      TBytes body = request.PostStream->ReadRemaining();
      request.FormParams.assign(body.begin(), body.end());
      DoneWithPostStream(AContext, request);
    }
    // UnparsedParams joins the form and the query, so "a=1" and "b=2" give "a=1&b=2". Only for a
    // form are both decoded into params; otherwise only the query is.
    request.UnparsedParams = request.FormParams;
    if (!request.QueryParams.empty())
      request.UnparsedParams = request.UnparsedParams.empty()
                                   ? request.QueryParams
                                   : request.UnparsedParams + "&" + request.QueryParams;
    if (ParseParams)
      request.DecodeAndSetParams(form ? request.UnparsedParams : request.QueryParams);

    ParseAuthentication(AContext, request);
    if (GetSessionFromCookie(AContext, request, response)) {
      const THTTPCommandType type = request.CommandType;
      if (type == hcGET || type == hcPOST || type == hcHEAD) {
        if (OnCommandGet) OnCommandGet(AContext, request, response);
      } else if (OnCommandOther) {
        OnCommandOther(AContext, request, response);
      }
    }
  } catch (const EIdHTTPUnsupportedAuthorisationScheme& e) {
    // Once the header is out, the status can no longer change, so the caller is told to close.
    if (response.HeaderHasBeenWritten()) return false;
    response.SetResponseNo(401);
    response.ContentText = e.Message();
    // A WWW-Authenticate set by a handler is kept; Basic is added only when none is set.
    if (response.CustomHeaders.Values("WWW-Authenticate").empty())
      response.CustomHeaders.AddValue("WWW-Authenticate", "Basic");
  } catch (const std::exception& e) {
    if (response.HeaderHasBeenWritten()) return false;
    response.SetResponseNo(500);
    response.ContentText = e.what();
  } catch (...) {
    if (response.HeaderHasBeenWritten()) return false;
    response.SetResponseNo(500);
    response.ContentText = "Unknown exception";
  }
  return true;
}

// Builds a parser with the size limits from the settings and processes one request from its first
// byte.
bool TIdHTTPProcessor::ProcessRequest(TIdContext* AContext, TIdHTTPRequestSource& source,
                                      const TIdHTTPResponseSink& sink, const std::string& remoteIP,
                                      const TIdHTTPResponseStreamSink& streamSink) {
  TIdHTTPRequestParser parser(MaxHeaderSize, MaxBodySize);
  return ProcessRequest(AContext, parser, source, sink, remoteIP, streamSink);
}

// The parser's size limits are whatever its creator gave it.
bool TIdHTTPProcessor::ProcessRequest(TIdContext* AContext, TIdHTTPRequestParser& parser,
                                      TIdHTTPRequestSource& source, const TIdHTTPResponseSink& sink,
                                      const std::string& remoteIP,
                                      const TIdHTTPResponseStreamSink& streamSink) {
  TIdHTTPRequestInfo request;
  request.RemoteIP = remoteIP;
  // Declared after the request, so it is destroyed before the request it refers to.
  TPostStreamGuard postStreamGuard(*this, AContext, request);
  TIdHTTPResponseInfo response(&request, sink, &FMimeTable);
  if (streamSink) response.SetStreamSink(streamSink);
  response.ServerSoftware = Trim(ServerSoftware);

  // An idle or failed read returns false; any refusal was already written by ReadRequest.
  if (ReadRequest(AContext, source, sink, parser, request, response) != TReadResult::Complete)
    return false;
  if (!DoCommand(AContext, request, response)) return false;

  // Handlers may have written the header themselves; otherwise it goes out here, followed by any
  // content.
  if (!response.HeaderHasBeenWritten()) response.WriteHeader();
  if (!response.ContentText.empty() || response.ContentStream) response.WriteContent();
  try {
    // Ending the stream here lets a failure in OnDoneWithPostStream close the connection. On
    // success the guard finds no stream and does nothing.
    DoneWithPostStream(AContext, request);
  } catch (...) {
    return false;  // answered already; closing is all that is left
  }
  // The connection is kept only when the response did not ask to close.
  return !response.CloseConnection();
}
