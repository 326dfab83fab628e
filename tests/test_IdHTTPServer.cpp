#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IdHTTPServer.h"
#include "IdHTTPTestSupport.h"

namespace {

char gContextObject;
TIdContext* const kContext = reinterpret_cast<TIdContext*>(&gContextObject);

const std::string kServerLine = "Server: kezWebSockets 2023.1.0\r\n";

class HTTPProcessor : public ::testing::Test {
 protected:
  // Runs one request given in pieces; answers whether the connection stays open.
  bool ProcessPieces(std::vector<std::string> pieces, bool closeAtEnd = true) {
    TMemoryRequestSource source(std::move(pieces), closeAtEnd);
    bool open = processor.ProcessRequest(kContext, source, out.Sink(), "10.0.0.7");
    rest = source.Rest();
    return open;
  }
  bool Process(const std::string& request) { return ProcessPieces({request}); }
  std::string Output() const { return MaskDates(out.Bytes); }
  // The test's locals that the session events use are gone by now.
  void TearDown() override {
    processor.OnSessionStart = nullptr;
    processor.OnSessionEnd = nullptr;
  }

  TIdHTTPProcessor processor;
  TCapturedResponse out;
  std::string rest;
};

std::string Response(const std::string& status, const std::string& headers,
                     const std::string& body) {
  return "HTTP/1.1 " + status + "\r\n" + headers + "\r\n" + body;
}

}  // namespace

TEST_F(HTTPProcessor, AnswersAGetExactlyWhateverTheSplit) {
  const std::string request =
      "GET /hello/w%C3%B6rld?x=1 HTTP/1.1\r\nHost: example.com\r\nUser-Agent: t\r\n\r\n";
  const std::string expected = Response(
      "200 OK",
      "Connection: close\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n"
      "Date: *\r\n" +
          kServerLine,
      "hello");
  std::vector<std::string> documents;
  processor.OnCommandGet = [&](TIdContext* context, TIdHTTPRequestInfo& req,
                               TIdHTTPResponseInfo& resp) {
    EXPECT_EQ(context, kContext);
    documents.push_back(req.Document);
    resp.SetContentType("text/plain");
    resp.ContentText = "hello";
  };
  for (size_t split = 0; split <= request.size(); ++split) {
    out.Bytes.clear();
    EXPECT_FALSE(ProcessPieces({request.substr(0, split), request.substr(split)}));
    EXPECT_EQ(Output(), expected) << "split " << split;
  }
  std::vector<std::string> bytes;
  for (char c : request) bytes.emplace_back(1, c);
  out.Bytes.clear();
  ProcessPieces(bytes);
  EXPECT_EQ(Output(), expected);
  for (const auto& document : documents) EXPECT_EQ(document, "/hello/w\xC3\xB6rld");
}

TEST_F(HTTPProcessor, FillsTheRequestRecord) {
  bool called = false;
  processor.OnCommandGet = [&](TIdContext*, TIdHTTPRequestInfo& r, TIdHTTPResponseInfo&) {
    called = true;
    EXPECT_EQ(r.Command, "GET");
    EXPECT_EQ(r.CommandType, hcGET);
    EXPECT_EQ(r.RawHTTPCommand, "GET /a%20b/c.html?x=1&y=a+b%21&z HTTP/1.1");
    EXPECT_EQ(r.URI, "/a%20b/c.html");
    EXPECT_EQ(r.Document, "/a b/c.html");
    EXPECT_EQ(r.QueryParams, "x=1&y=a+b%21&z");
    EXPECT_EQ(std::vector<std::string>(r.Params.begin(), r.Params.end()),
              (std::vector<std::string>{"x=1", "y=a b!", "z"}));
    EXPECT_EQ(r.Version, "HTTP/1.1");
    EXPECT_EQ(r.Host, "example.com:8080");
    EXPECT_EQ(r.UserAgent, "agent/1");
    EXPECT_EQ(r.Referer, "http://r/");
    EXPECT_EQ(r.Accept, "*/*");
    EXPECT_EQ(r.RawHeaders.Count(), 6);
    EXPECT_EQ(r.RawHeaders[0], "Host: example.com:8080");
    EXPECT_EQ(std::vector<std::string>(r.Cookies.begin(), r.Cookies.end()),
              (std::vector<std::string>{"a=1", "b=q r", "c=3"}));
    EXPECT_TRUE(r.AuthExists);
    EXPECT_EQ(r.AuthUsername, "user");
    EXPECT_EQ(r.AuthPassword, "pa:ss");
    EXPECT_EQ(r.RemoteIP, "10.0.0.7");
    EXPECT_EQ(r.PostStream, nullptr);
    EXPECT_EQ(r.Session, nullptr);
  };
  Process(
      "GET /a%20b/c.html?x=1&y=a+b%21&z HTTP/1.1\r\n"
      "Host: example.com:8080\r\n"
      "User-Agent: agent/1\r\n"
      "Referer: http://r/\r\n"
      "Accept: */*\r\n"
      "Cookie: a=1; b=\"q r\"; ; c=3\r\n"
      "Authorization: Basic dXNlcjpwYTpzcw==\r\n"  // user:pa:ss
      "\r\n");
  EXPECT_TRUE(called);
}

TEST_F(HTTPProcessor, FormBodyBecomesParamsAndIsReleased) {
  int done = 0;
  processor.OnDoneWithPostStream = [&](TIdContext*, TIdHTTPRequestInfo& r, bool& canFree) {
    ++done;
    ASSERT_NE(r.PostStream, nullptr);
    EXPECT_TRUE(canFree);
  };
  processor.OnCommandGet = [&](TIdContext*, TIdHTTPRequestInfo& r, TIdHTTPResponseInfo&) {
    EXPECT_EQ(r.CommandType, hcPOST);
    EXPECT_EQ(r.ContentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(r.CharSet, "utf-8");
    EXPECT_EQ(r.FormParams, "name=J%C3%B6+D&x=2");
    EXPECT_EQ(r.UnparsedParams, "name=J%C3%B6+D&x=2&q=1");
    EXPECT_EQ(std::vector<std::string>(r.Params.begin(), r.Params.end()),
              (std::vector<std::string>{"name=J\xC3\xB6 D", "x=2", "q=1"}));
    EXPECT_EQ(r.PostStream, nullptr);  // handed back before the handler runs
  };
  Process(
      "POST /f?q=1 HTTP/1.1\r\nHost: h\r\n"
      "Content-Type: application/x-www-form-urlencoded; charset=utf-8\r\n"
      "Content-Length: 18\r\n\r\nname=J%C3%B6+D&x=2");
  EXPECT_EQ(done, 1);
}

TEST_F(HTTPProcessor, PostStreamComesFromTheHookAndGoesBackOnce) {
  struct TTrackedStream : TStringStream {
    explicit TTrackedStream(bool& destroyed) : Destroyed(destroyed) {}
    ~TTrackedStream() override { Destroyed = true; }
    bool& Destroyed;
  };
  bool destroyed = false;
  TTrackedStream* made = nullptr;
  processor.OnCreatePostStream = [&](TIdContext*, const TIdHeaderList& headers,
                                     std::unique_ptr<TStream>& stream) {
    EXPECT_EQ(headers.Values("Content-Type"), "multipart/form-data; boundary=x");
    made = new TTrackedStream(destroyed);
    stream.reset(made);
  };
  processor.OnCommandGet = [&](TIdContext*, TIdHTTPRequestInfo& r, TIdHTTPResponseInfo&) {
    EXPECT_EQ(r.PostStream.get(), made);
    EXPECT_EQ(r.PostStream->Position(), 0);
    EXPECT_EQ(made->DataString(), "0123456789");
    EXPECT_EQ(r.Params.Count(), 0);
  };
  std::unique_ptr<TStream> keptByHandler;
  processor.OnDoneWithPostStream = [&](TIdContext*, TIdHTTPRequestInfo& r, bool& canFree) {
    keptByHandler = std::move(r.PostStream);
    canFree = false;
  };
  Process(
      "POST /up HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=x\r\n"
      "Transfer-Encoding: chunked\r\n\r\n4\r\n0123\r\n6\r\n456789\r\n0\r\n\r\n");
  EXPECT_EQ(keptByHandler.get(), made);
  EXPECT_FALSE(destroyed);
  keptByHandler.reset();
  EXPECT_TRUE(destroyed);
}

TEST_F(HTTPProcessor, WithoutContentTheDefaultPageAnswers) {
  struct Case {
    const char* request;
    int code;
    const char* expected;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", 0,
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Content-Length: 39\r\nDate: *\r\nServer: kezWebSockets 2023.1.0\r\n\r\n"
       "<HTML><BODY><B>200 OK</B></BODY></HTML>"},
      {"GET /missing HTTP/1.1\r\nHost: h\r\n\r\n", 404,
       "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Content-Length: 46\r\nDate: *\r\nServer: kezWebSockets 2023.1.0\r\n\r\n"
       "<HTML><BODY><B>404 Not Found</B></BODY></HTML>"},
      {"HEAD /missing HTTP/1.1\r\nHost: h\r\n\r\n", 404,
       "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Content-Length: 46\r\nDate: *\r\nServer: kezWebSockets 2023.1.0\r\n\r\n"},
      {"GET /gone HTTP/1.1\r\nHost: h\r\n\r\n", 204,
       "HTTP/1.1 204 No Content\r\nConnection: close\r\nDate: *\r\n"
       "Server: kezWebSockets 2023.1.0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    processor.OnCommandGet = [&](TIdContext*, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& r) {
      if (c.code) r.SetResponseNo(c.code);
    };
    out.Bytes.clear();
    Process(c.request);
    EXPECT_EQ(Output(), c.expected) << c.request;
  }
}

TEST_F(HTTPProcessor, RealmAsksForBasicCredentials) {
  processor.OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& r) {
    r.AuthRealm = "kezWebSockets 2023.1.0";
  };
  Process("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(Output(),
            "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\n"
            "Content-Type: text/html; charset=utf-8\r\nContent-Length: 49\r\nDate: *\r\n"
            "Server: kezWebSockets 2023.1.0\r\n"
            "WWW-Authenticate: Basic realm=\"kezWebSockets 2023.1.0\"\r\n\r\n"
            "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>");
}

TEST_F(HTTPProcessor, HandlerExceptionsBecomeA500) {
  processor.OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& r) {
    r.ContentText = "partial";
    throw EConvertError("'x' is not a valid integer value");
  };
  EXPECT_FALSE(Process("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(Output(),
            "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n"
            "Content-Type: text/html; charset=utf-8\r\nContent-Length: 32\r\nDate: *\r\n" +
                kServerLine + "\r\n'x' is not a valid integer value");

  // Once the header is out, nothing more can be said: the connection just closes.
  processor.KeepAlive = true;
  processor.OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& r) {
    r.ContentLength = 100;
    r.WriteHeader();
    throw std::runtime_error("late");
  };
  out.Bytes.clear();
  EXPECT_FALSE(Process("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(out.Bytes.find("late"), std::string::npos);
  EXPECT_EQ(out.Bytes.substr(out.Bytes.size() - 4), "\r\n\r\n");
}

TEST_F(HTTPProcessor, CommandsGoToTheirEvents) {
  std::vector<std::string> get, other;
  processor.OnCommandGet = [&](TIdContext*, TIdHTTPRequestInfo& r, TIdHTTPResponseInfo&) {
    get.push_back(r.Command);
  };
  processor.OnCommandOther = [&](TIdContext*, TIdHTTPRequestInfo& r, TIdHTTPResponseInfo&) {
    other.push_back(r.Command);
  };
  for (const char* request : {
           "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
           "head / HTTP/1.1\r\nHost: h\r\n\r\n",
           "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
           "PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nx",
           "DELETE / HTTP/1.1\r\nHost: h\r\n\r\n",
           "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n",
           "PATCH / HTTP/1.1\r\nHost: h\r\n\r\n",
           "POST / HTTP/1.1\r\nHost: h\r\nX-HTTP-Method-Override: delete\r\n\r\n",
       })
    Process(request);
  EXPECT_EQ(get, (std::vector<std::string>{"GET", "HEAD", "POST"}));
  EXPECT_EQ(other, (std::vector<std::string>{"PUT", "DELETE", "OPTIONS", "PATCH", "DELETE"}));
}

TEST_F(HTTPProcessor, RefusalsCloseTheConnection) {
  struct Case {
    std::vector<std::string> pieces;
    bool closeAtEnd;
    const char* status;
  } cases[] = {
      {{"NOT HTTP AT ALL\r\n\r\n"}, true, "400 Bad Request"},
      {{"GET / HTTP/1.1\r\n\r\n"}, true, "400 Bad Request"},  // HTTP/1.1 needs a Host
      {{"GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(70 * 1024, 'a') + "\r\n\r\n"},
       true,
       "431 Request Header Fields Too Large"},
      {{"GET / HTTP/1.1\r\nHost: h\r\n"}, false, "408 Request Timeout"},
      {{"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"},
       false,
       "408 Request Timeout"},
      {{"POST / HTTP/1.1\r\nHost: h\r\n\r\nbody without a length"}, true, "411 Length Required"},
      {{"POST / HTTP/1.1\r\nHost: h\r\nExpect: something\r\nContent-Length: 1\r\n\r\n"},
       true,
       "417 Expectation Failed"},
  };
  processor.KeepAlive = true;
  bool called = false;
  processor.OnCommandGet = [&](TIdContext*, TIdHTTPRequestInfo&, TIdHTTPResponseInfo&) {
    called = true;
  };
  for (const auto& c : cases) {
    out.Bytes.clear();
    EXPECT_FALSE(ProcessPieces(c.pieces, c.closeAtEnd)) << c.status;
    EXPECT_EQ(out.Bytes.substr(0, out.Bytes.find("\r\n")), std::string("HTTP/1.1 ") + c.status);
    EXPECT_NE(out.Bytes.find("Connection: close\r\n"), std::string::npos) << c.status;
  }
  EXPECT_FALSE(called);
}

TEST_F(HTTPProcessor, UnknownAuthorizationSchemesGetA401UnlessParsed) {
  Process("GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer tok en\r\n\r\n");
  EXPECT_NE(out.Bytes.find("WWW-Authenticate: Basic\r\n"), std::string::npos);
  EXPECT_EQ(out.Bytes.substr(out.Bytes.size() - 35), "\r\nUnsupported authorization scheme.");

  processor.OnParseAuthentication = [](TIdContext* context, const std::string& type,
                                       const std::string& data, std::string& user,
                                       std::string& password, bool& handled) {
    EXPECT_EQ(context, kContext);
    EXPECT_EQ(type, "Bearer");
    EXPECT_EQ(data, "tok en");
    user = "token-user";
    handled = true;
  };
  bool called = false;
  processor.OnCommandGet = [&](TIdContext*, TIdHTTPRequestInfo& r, TIdHTTPResponseInfo&) {
    called = true;
    EXPECT_TRUE(r.AuthExists);
    EXPECT_EQ(r.AuthUsername, "token-user");
  };
  Process("GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer tok en\r\n\r\n");
  EXPECT_TRUE(called);
}

TEST_F(HTTPProcessor, QuietEndsWriteNothing) {
  EXPECT_FALSE(ProcessPieces(std::vector<std::string>{}, true));   // peer closed before a byte
  EXPECT_FALSE(ProcessPieces(std::vector<std::string>{}, false));  // nothing within the time-out
  EXPECT_FALSE(ProcessPieces({"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nabc"}, true));
  EXPECT_EQ(out.Bytes, "");
}

TEST_F(HTTPProcessor, KeepAliveServesRequestsInTurn) {
  processor.KeepAlive = true;
  std::vector<std::string> documents;
  processor.OnCommandGet = [&](TIdContext*, TIdHTTPRequestInfo& r, TIdHTTPResponseInfo& resp) {
    documents.push_back(r.Document);
    resp.ContentText = r.Document;
  };
  TMemoryRequestSource source({
      "GET /one HTTP/1.1\r\nHost: h\r\n\r\nGET /two HTTP/1.1\r\nHo",
      "st: h\r\n\r\nGET /three HTTP/1.0\r\n\r\nGET /four HTTP/1.0\r\n\r\n",
  });
  EXPECT_TRUE(processor.ProcessRequest(kContext, source, out.Sink(), "ip"));
  EXPECT_NE(out.Bytes.find("Connection: keep-alive\r\n"), std::string::npos);
  EXPECT_TRUE(processor.ProcessRequest(kContext, source, out.Sink(), "ip"));
  EXPECT_FALSE(processor.ProcessRequest(kContext, source, out.Sink(), "ip"));  // HTTP/1.0
  EXPECT_EQ(documents, (std::vector<std::string>{"/one", "/two", "/three"}));
  EXPECT_EQ(source.Rest(), "GET /four HTTP/1.0\r\n\r\n");

  processor.KeepAlive = false;
  TMemoryRequestSource again({"GET /five HTTP/1.1\r\nHost: h\r\n\r\n"});
  EXPECT_FALSE(processor.ProcessRequest(kContext, again, out.Sink(), "ip"));
}

TEST_F(HTTPProcessor, ExpectContinueGetsAnInterimAnswer) {
  processor.OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo& r, TIdHTTPResponseInfo& resp) {
    resp.ContentText = TStringStream().DataString() + std::to_string(r.PostStream->Size());
  };
  ProcessPieces(
      {"POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", "abc"});
  EXPECT_EQ(out.Bytes.substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(out.Bytes.substr(25, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(out.Bytes.back(), '3');

  // A client that sent its body along does not wait for it.
  out.Bytes.clear();
  Process("POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(out.Bytes.substr(0, 17), "HTTP/1.1 200 OK\r\n");
}

TEST_F(HTTPProcessor, SessionsFollowTheirCookie) {
  processor.SessionState = true;
  processor.AutoStartSession = true;
  processor.SessionTimeOut = 60000;
  std::vector<std::string> started, ended, invalid;
  processor.OnSessionStart = [&](TIdHTTPSession& s) { started.push_back(s.SessionID()); };
  processor.OnSessionEnd = [&](TIdHTTPSession& s) { ended.push_back(s.SessionID()); };
  processor.OnInvalidSession = [&](TIdContext*, TIdHTTPRequestInfo&, TIdHTTPResponseInfo&,
                                   bool& continueProcessing, const std::string& id) {
    invalid.push_back(id);
    continueProcessing = id != "STOP";
  };
  TIdHTTPSessionPtr seen;
  int handled = 0;
  processor.OnCommandGet = [&](TIdContext*, TIdHTTPRequestInfo& r, TIdHTTPResponseInfo& resp) {
    ++handled;
    seen = r.Session;
    EXPECT_EQ(resp.Session, r.Session);
  };
  processor.Startup();

  Process("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(started.size(), 1u);
  const std::string id = started[0];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_NE(out.Bytes.find("Set-Cookie: IDHTTPSESSIONID=" + id + "; Path=/\r\n"),
            std::string::npos);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->RemoteHost(), "10.0.0.7");

  out.Bytes.clear();
  TIdHTTPSessionPtr first = seen;
  Process("GET / HTTP/1.1\r\nHost: h\r\nCookie: other=1; IDHTTPSESSIONID=" + id + "\r\n\r\n");
  EXPECT_EQ(seen, first);
  EXPECT_EQ(out.Bytes.find("Set-Cookie"), std::string::npos);

  Process("GET / HTTP/1.1\r\nHost: h\r\nCookie: IDHTTPSESSIONID=UNKNOWN\r\n\r\n");
  EXPECT_EQ(invalid, (std::vector<std::string>{"UNKNOWN"}));
  EXPECT_EQ(started.size(), 2u);  // went on and started another

  handled = 0;
  Process("GET / HTTP/1.1\r\nHost: h\r\nCookie: IDHTTPSESSIONID=STOP\r\n\r\n");
  EXPECT_EQ(handled, 0);

  EXPECT_TRUE(processor.EndSession(id));
  EXPECT_EQ(ended, (std::vector<std::string>{id}));
  processor.Shutdown();
  EXPECT_EQ(ended.size(), 2u);
  EXPECT_EQ(processor.SessionList().Count(), 0u);
}

TEST_F(HTTPProcessor, SessionsNeedATimeOut) {
  processor.SessionState = true;
  processor.AutoStartSession = true;
  processor.Startup();
  EXPECT_FALSE(processor.SessionState);
  Process("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(out.Bytes.find("Set-Cookie"), std::string::npos);
}

TEST_F(HTTPProcessor, TakesARequestWhoseHeaderWasReadElsewhere) {
  std::string body;
  processor.OnCommandGet = [&](TIdContext*, TIdHTTPRequestInfo& r, TIdHTTPResponseInfo&) {
    TBytes bytes = r.PostStream->ReadRemaining();
    body.assign(bytes.begin(), bytes.end());
    EXPECT_EQ(r.Document, "/captured");
  };
  TStringList lines;
  lines.Add("POST /captured HTTP/1.1");
  lines.Add("Host: h");
  lines.Add("Content-Length: 4");
  TIdHTTPRequestParser parser;
  parser.PutHeaderLines(lines);
  TMemoryRequestSource source({"da", "taNEXT"});
  processor.ProcessRequest(kContext, parser, source, out.Sink(), "ip");
  EXPECT_EQ(body, "data");
  EXPECT_EQ(source.Rest(), "NEXT");
  EXPECT_EQ(out.Bytes.substr(0, 17), "HTTP/1.1 200 OK\r\n");
}
