// Server authentication: the credential readers, the one-time session store, and a server on
// loopback with a token component attached (a test double: the real validators derive from the
// same base).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "IdSSLOpenSSL.h"
#include "IdTCPClient.h"
#include "TestCertificates.h"
#include "kezServerTestSupport.h"
#include "kezWebSocket.h"
#include "kezWebSocket_Authentication.h"

namespace {

using namespace servertest;

// A path under /kez/auth/url/ yields the user and password from the next two segments. Later
// segments are ignored, and a trailing slash gives an empty password. A user with no slash after
// it is not a credential path.
TEST(AuthenticationReaders, PathCredentials) {
  struct Case {
    const char* Path;
    bool Found;
    const char* User;
    const char* Password;
  };
  const Case cases[] = {
      {"/kez/auth/url/alice/secret", true, "alice", "secret"},
      {"/kez/auth/url/alice/secret/ignored/too", true, "alice", "secret"},
      {"/kez/auth/url/alice/", true, "alice", ""},
      {"/kez/auth/url/alice", false, "", ""},
  };
  // Fresh strings each case, so the last case checks that a failed read leaves both empty.
  for (const Case& c : cases) {
    std::string user;
    std::string password;
    EXPECT_EQ(kezAuthURLCredentials(c.Path, user, password), c.Found) << c.Path;
    EXPECT_EQ(user, c.User) << c.Path;
    EXPECT_EQ(password, c.Password) << c.Path;
  }
  // The session ID is whatever follows /kez/auth/session/. Without that trailing segment the ID is
  // empty.
  EXPECT_EQ(kezAuthSessionID("/kez/auth/session/ABC"), "ABC");
  EXPECT_EQ(kezAuthSessionID("/kez/auth/session"), "");
  std::string user;
  std::string password;
  // A session request needs only the user. The password segment is optional.
  EXPECT_TRUE(kezAuthSessionRequestCredentials("/kez/req/auth/session/bob", user, password));
  EXPECT_EQ(user + "|" + password, "bob|");
  EXPECT_TRUE(kezAuthSessionRequestCredentials("/kez/req/auth/session/bob/pw", user, password));
  EXPECT_EQ(user + "|" + password, "bob|pw");
  // Holds when the reader returns false or leaves user empty for an empty user segment.
  EXPECT_FALSE(kezAuthSessionRequestCredentials("/kez/req/auth/session/", user, password) &&
               !user.empty());
}

TEST(AuthenticationReaders, BasicSplitsAtTheFirstColon) {
  std::string user;
  std::string password;
  // Only the first colon separates, so passwords may contain colons, and a lone colon gives two
  // empty parts. Text with no colon is refused.
  EXPECT_TRUE(kezSplitBasicCredentials("alice:pa:ss", user, password));
  EXPECT_EQ(user + "|" + password, "alice|pa:ss");
  EXPECT_TRUE(kezSplitBasicCredentials(":", user, password));
  EXPECT_EQ(user + "|" + password, "|");
  EXPECT_FALSE(kezSplitBasicCredentials("alice", user, password));
}

TEST(AuthenticationReaders, AuthorizationHeader) {
  TStringList http;
  // The header name matches in any case. The value comes back with its outer spaces trimmed and
  // its inner spaces kept, and the bearer reader then drops the scheme and the spaces after it.
  http.SetText("GET / HTTP/1.1\r\nHost: x\r\nauthorization:   Bearer  abc.def \r\n\r\n");
  EXPECT_EQ(kezAuthorizationValue(http), "Bearer  abc.def");
  EXPECT_EQ(kezBearerToken(kezAuthorizationValue(http)), "abc.def");
  TStringList http2;
  // Headers in name=value form, with pseudo-headers such as :method, are read too. The split cuts
  // at the first space, so the data keeps its own inner space.
  http2.SetText(":method=GET\nauthorization=Token xyz 1\n");
  std::string scheme;
  std::string data;
  kezSplitAuthorization(kezAuthorizationValue(http2), scheme, data);
  EXPECT_EQ(scheme + "|" + data, "Token|xyz 1");
  // A non-Bearer scheme yields no bearer token, and Proxy-Authorization is not taken as
  // Authorization.
  EXPECT_EQ(kezBearerToken("Basic abc"), "");
  TStringList none;
  none.SetText("GET / HTTP/1.1\r\nProxy-Authorization: Basic x\r\n");
  EXPECT_EQ(kezAuthorizationValue(none), "");
}

TEST(AuthenticationReaders, RedactionKeepsCredentialsOut) {
  struct Case {
    const char* Text;
    const char* Redacted;
  };
  // Each credential segment becomes eight stars whatever its length, and path prefixes match in
  // any case. The session ID ends where <EOL> starts. An Authorization value is replaced up to the
  // CRLF, the space after the colon included. Text without credentials passes unchanged.
  const Case cases[] = {
      {"GET /kez/auth/url/alice/secret HTTP/1.1", "GET /kez/auth/url/********/******** HTTP/1.1"},
      {"GET /kez/auth/url/alice/secret/x?y HTTP/1.1",
       "GET /kez/auth/url/********/********/x?y HTTP/1.1"},
      {"GET /KEZ/AUTH/SESSION/0123<EOL>", "GET /KEZ/AUTH/SESSION/********<EOL>"},
      {"GET /kez/req/auth/session/bob/pw HTTP/1.1",
       "GET /kez/req/auth/session/********/******** HTTP/1.1"},
      {"Host: x\r\nAuthorization: Basic YTpi\r\nX: y", "Host: x\r\nAuthorization:********\r\nX: y"},
      {"GET /plain HTTP/1.1", "GET /plain HTTP/1.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(kezRedactCredentials(c.Text), c.Redacted) << c.Text;
}

TEST(AuthenticationSessions, OneTimeCappedAndKeptAsRecords) {
  TkezWSAuthenticationSessions sessions;
  // User and password come back unchanged even with colons and equals signs in them (see D below).
  EXPECT_TRUE(sessions.Add("A", "user:with:colons", "p=w", 300, 2));
  EXPECT_FALSE(sessions.Add("A", "other", "x", 300, 2));
  EXPECT_TRUE(sessions.Add("B", "b", "", 300, 2));
  // The last argument is the cap: with 2, adding C evicts A.
  EXPECT_TRUE(sessions.Add("C", "c", "", 300, 2));  // the cap drops the oldest, A
  EXPECT_EQ(sessions.Count(), 2);
  TkezWSAuthenticationSessions::TEntry entry;
  EXPECT_FALSE(sessions.Take("A", entry));
  // Take removes the entry it returns, so a second Take of B fails, and an empty ID is never
  // found.
  EXPECT_TRUE(sessions.Take("B", entry));
  EXPECT_EQ(entry.User, "b");
  EXPECT_FALSE(sessions.Take("B", entry));
  EXPECT_FALSE(sessions.Take("", entry));

  ASSERT_TRUE(sessions.Add("D", "user:with:colons", "p=w:x", 300, 0));
  ASSERT_TRUE(sessions.Take("D", entry));
  EXPECT_EQ(entry.User, "user:with:colons");
  EXPECT_EQ(entry.Password, "p=w:x");
}

TEST(AuthenticationSessions, ParallelTakersGetOneSessionOnce) {
  TkezWSAuthenticationSessions sessions;
  for (int round = 0; round < 50; ++round) {
    const std::string id = "S" + std::to_string(round);
    ASSERT_TRUE(sessions.Add(id, "u", "p", 300, 100));
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    // In each of 50 rounds four threads race to take one ID. Exactly one may win each time, so
    // finding and removing must act as one step.
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        TkezWSAuthenticationSessions::TEntry entry;
        if (sessions.Take(id, entry)) ++taken;
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(taken.load(), 1);
  }
}

// Accepts the token "good", from a bearer header or given alone; answers "/kez/oauth2/token"
// itself.
class TTokenDouble : public TkezHTTPComponentServerAuthToken_Base {
 public:
  // Answers only requests whose first header line contains /kez/oauth2/token, replying with the
  // text/plain body token. Returning false passes every other request on. The cast needs a
  // server-side connection.
  bool DoProcessHTTP(TkezWSConnection* aConnection, const TStringList& aHeaders,
                     const TkezRequestBodyReader&) override {
    if (aHeaders.IsEmpty() || aHeaders[0].find("/kez/oauth2/token") == std::string::npos)
      return false;
    dynamic_cast<TkezWSConnectionServer*>(aConnection)->SendResponseHTTP("token", "text/plain");
    return true;
  }
  // Reads the bearer token from the headers and hands it to the string overload, so only Bearer
  // good passes.
  bool IsTokenValid(TkezWSConnection*, const TStringList& aHeaders) override {
    return IsTokenValid(nullptr, kezBearerToken(kezAuthorizationValue(aHeaders)));
  }
  bool IsTokenValid(TkezWSConnection*, const std::string& aToken) override {
    return aToken == "good";
  }
};

// Server with URL and session authentication on and one user. It echoes each text message and
// answers every plain GET with body application. Errors are kept under Lock because handlers run
// on connection threads.
struct AuthServer : Server {
  TTokenDouble Token;
  std::mutex Lock;
  std::vector<std::string> Errors;

  explicit AuthServer(bool aJWT = false, bool aOAuth2 = false) {
    TkezWSAuthenticationServer_Options options;
    options.Enabled = true;
    options.URL.Enabled = true;
    options.Session.Enabled = true;
    // Paths below use alice and ALICE for this user, but Secret is refused. User names therefore
    // match without regard to case, while passwords must match exactly.
    options.AuthUsers.Add("Alice=secret");
    // The same double serves as JWT validator or OAuth2 component, chosen by the flags.
    if (aJWT) options.JWT.JWT = &Token;
    if (aOAuth2) options.OAuth.OAuth2 = &Token;
    Object->SetAuthentication(options);
    Object->OnMessage = [](TkezWSConnection* connection, const std::string& text) {
      connection->WriteData(text);
    };
    Object->OnError = [this](TkezWSConnection*, const std::string& error) {
      std::lock_guard<std::mutex> guard(Lock);
      Errors.push_back(error);
    };
    Object->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& response) {
      response.ContentText = "application";
    };
  }
  // The connection threads end before the members their handlers use.
  ~AuthServer() { Object->SetActive(false); }
  // Returns a copy taken under the lock, so WaitUntil can poll while handlers still append.
  std::vector<std::string> ErrorsSeen() {
    std::lock_guard<std::mutex> guard(Lock);
    return Errors;
  }
};

TEST(ServerAuthentication, UpgradeFlowsWithTheUserList) {
  AuthServer server;
  server.Start();
  EXPECT_TRUE(WSPeer(server.Port(), "", "/kez/auth/url/alice/secret").Upgraded());
  // A wrong password closes the socket with no HTTP response at all. The refusal reaches OnError
  // once, as Authentication Denied.
  WSPeer refused(server.Port(), "", "/kez/auth/url/alice/Secret");
  EXPECT_EQ(refused.Response, "");  // closed without a response
  ASSERT_TRUE(WaitUntil([&] { return server.ErrorsSeen().size() == 1; }));
  EXPECT_EQ(server.ErrorsSeen()[0], "Authentication Denied");
}

TEST(ServerAuthentication, TokenComponentDecidesUpgradesAndRequests) {
  AuthServer server(true);
  server.Start();
  // With a JWT component attached, the token decides both the upgrade and plain HTTP requests.
  EXPECT_TRUE(WSPeer(server.Port(), "Authorization: Bearer good\r\n").Upgraded());
  EXPECT_FALSE(WSPeer(server.Port(), "Authorization: Bearer bad\r\n").Upgraded());

  const std::string good =
      Exchange(server.Port(), "GET /x HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer good\r\n\r\n");
  EXPECT_EQ(good.rfind("HTTP/1.1 200 OK", 0), 0u) << good;
  EXPECT_EQ(Body(good), "application");
  // A bad token and a missing Authorization header both get 401 with a Bearer challenge.
  for (const std::string& header : {std::string("Authorization: Bearer bad\r\n"), std::string()}) {
    const std::string refused =
        Exchange(server.Port(), "GET /x HTTP/1.1\r\nHost: x\r\n" + header + "\r\n");
    EXPECT_EQ(refused.rfind("HTTP/1.1 401 Unauthorized", 0), 0u) << refused;
    EXPECT_NE(refused.find("WWW-Authenticate: Bearer\r\n"), std::string::npos) << refused;
  }
}

TEST(ServerAuthentication, UnknownSchemeGoesToTheApplication) {
  std::string seen;
  AuthServer server;
  server->OnUnknownAuthentication = [&seen](TkezWSConnection*, const std::string& type,
                                            const std::string& data, std::string& user,
                                            std::string&, bool& authenticated) {
    seen = type + "|" + data;
    user = "from-token";
    // The handler gets the scheme and the rest of the value, split at the first space. Its
    // authenticated flag alone decides the upgrade.
    authenticated = data == "k 1";
  };
  server.Start();
  EXPECT_TRUE(WSPeer(server.Port(), "Authorization: Custom k 1\r\n").Upgraded());
  EXPECT_EQ(seen, "Custom|k 1");
  EXPECT_FALSE(WSPeer(server.Port(), "Authorization: Custom k 2\r\n").Upgraded());
}

TEST(ServerAuthentication, ApplicationDecidesWithoutCredentialsAndMaySetACloseCode) {
  AuthServer server;
  server->OnAuthentication = [](TkezWSConnection* connection, const std::string& user,
                                const std::string&, bool& authenticated) {
    // A handshake with no credentials reaches the handler with an empty user, and setting the flag
    // accepts it.
    if (user.empty()) {
      authenticated = true;
      return;
    }
    // For wrong credentials the flag arrives false. Setting a close code makes the server finish
    // the upgrade and then close with that code instead of dropping the socket.
    if (!authenticated) {
      dynamic_cast<TkezWSConnectionServer*>(connection)->SetAuthenticationCloseCode(4001);
    }
  };
  server.Start();
  EXPECT_TRUE(WSPeer(server.Port()).Upgraded());
  WSPeer closed(server.Port(), "", "/kez/auth/url/alice/wrong");
  ASSERT_TRUE(closed.Upgraded());
  const Frame frame = closed.Read();
  EXPECT_EQ(frame.OpCode, 8);
  // Close frame payload: the code 4001 as two big-endian bytes, as the WebSocket close frame lays
  // it out.
  EXPECT_EQ(frame.Payload, std::string("\x0f\xa1", 2));
}

TEST(ServerAuthentication, SessionRequestAnswersThreeLinesAndTheSessionServesOnce) {
  AuthServer server;
  server.Start();
  const std::string answer =
      Exchange(server.Port(), "GET /kez/req/auth/session/ALICE/secret HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer;
  EXPECT_NE(answer.find("Content-Type: text/plain\r\n"), std::string::npos);
  const std::string body = Body(answer);
  // The body is a 32-character session ID followed by three CRLF pairs: 32 + 6 = 38 bytes.
  ASSERT_EQ(body.size(), 32u + 6u) << body;
  const std::string id = body.substr(0, 32);
  EXPECT_EQ(body.substr(32), "\r\n\r\n\r\n");
  EXPECT_EQ(server->SessionIDList().Count(), 1);
  // A session serves one upgrade only, so the second use of the same ID is refused.
  EXPECT_TRUE(WSPeer(server.Port(), "", "/kez/auth/session/" + id).Upgraded());
  EXPECT_FALSE(WSPeer(server.Port(), "", "/kez/auth/session/" + id).Upgraded());
  const std::string unknown =
      Exchange(server.Port(), "GET /kez/req/auth/session/alice/bad HTTP/1.1\r\nHost: x\r\n\r\n");
  // A wrong password gets a bare 404 with no headers and no body.
  EXPECT_EQ(unknown, "HTTP/1.1 404 Not Found\r\n\r\n");
}

// Sends one request over TLS and gathers bytes until the server has closed and the buffer is
// drained, or five seconds pass. Each check waits at most 50 ms, so the deadline is still tested
// often.
std::string TLSExchange(uint16_t port, const std::string& request) {
  TIdSSLIOHandlerSocketOpenSSL tls;
  TIdTCPClient client;
  client.ClientIOHandler = &tls;
  client.ConnectTimeout = 5000;
  client.ReadTimeout = 5000;
  client.Connect("127.0.0.1", port);
  client.IOHandler()->Write(request);
  std::string response;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((client.Connected() || !client.IOHandler()->InputBufferIsEmpty()) &&
         std::chrono::steady_clock::now() < deadline) {
    client.IOHandler()->CheckForDataOnSource(50);
    response += client.IOHandler()->InputBuffer().ExtractToString();
  }
  return response;
}

TEST(ServerAuthentication, OAuth2RulesHoldOnTheTLSPortOnly) {
  AuthServer server(false, true);
  // A second binding on port 0, so the first start takes two free ports. The server is then
  // stopped so the second port can become the TLS port, with the encrypted key opened by the
  // password.
  server->Bindings().Add("127.0.0.1", 0);
  server.Start();  // two free ports
  const uint16_t plainPort = server->Bindings()[0]->Port();
  const uint16_t tlsPort = server->Bindings()[1]->Port();
  server->SetActive(false);
  const TestCertificates& certificates = TestCertificates::Get();
  TkezWSSSL_Options ssl = server->SSLOptions();
  ssl.CertFile = certificates.ServerCert;
  ssl.KeyFile = certificates.ServerKeyEncrypted;
  ssl.Password = TestCertificates::Password;
  ssl.Port = tlsPort;
  server->SetSSLOptions(ssl);
  server->SetSSL(true);
  server.Start();

  const std::string endpoint = "GET /kez/oauth2/token HTTP/1.1\r\nHost: x\r\n\r\n";
  EXPECT_EQ(Body(TLSExchange(tlsPort, endpoint)), "token");
  const std::string good = "GET /x HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer good\r\n\r\n";
  EXPECT_EQ(Body(TLSExchange(tlsPort, good)), "application");
  const std::string bad =
      TLSExchange(tlsPort, "GET /x HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer bad\r\n\r\n");
  EXPECT_EQ(bad.rfind("HTTP/1.1 401 Unauthorized", 0), 0u) << bad;
  EXPECT_NE(bad.find("WWW-Authenticate: Bearer\r\n"), std::string::npos);
  // The plain port beside it serves neither the endpoint nor what the token guards.
  EXPECT_EQ(Exchange(plainPort, endpoint).rfind("HTTP/1.1 401 Unauthorized", 0), 0u);
  // A valid token does not help on the plain port either.
  EXPECT_EQ(Exchange(plainPort, good).rfind("HTTP/1.1 401 Unauthorized", 0), 0u);
}

TEST(ServerAuthentication, CredentialsStayOutOfTheTrafficLogAndTheURL) {
  char folder[] = "/tmp/kezAuthLogXXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  // The log goes into a fresh temporary folder, removed at the end.
  const std::string file = std::string(folder) + "/traffic.log";
  {
    std::mutex lock;
    std::string url;
    AuthServer server;
    TkezWSLogFile log;
    log.Enabled = true;
    log.FileName = file;
    server->SetLogFile(log);
    server->OnConnect = [&](TkezWSConnection* connection) {
      std::lock_guard<std::mutex> guard(lock);
      url = connection->URL();
    };
    server.Start();
    WSPeer inPath(server.Port(), "", "/kez/auth/url/alice/secret");
    ASSERT_TRUE(inPath.Upgraded());
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> guard(lock);
      return !url.empty();
    }));
    // OnConnect already sees the URL with its credentials masked.
    EXPECT_EQ(url, "/kez/auth/url/********/********");
    // Basic credentials in a header. They are looked for only in the log, read after the server's
    // scope has ended.
    WSPeer basic(server.Port(), "Authorization: Basic YWxpY2U6c2VjcmV0\r\n");
  }
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("GET /kez/auth/url/********/******** HTTP/1.1"), std::string::npos)
      << text.str();
  // Neither the plain password nor the encoded Basic value may appear anywhere in the log.
  EXPECT_EQ(text.str().find("secret"), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find("YWxpY2U6c2VjcmV0"), std::string::npos) << text.str();
  std::remove(file.c_str());
  rmdir(folder);
}

}  // namespace
