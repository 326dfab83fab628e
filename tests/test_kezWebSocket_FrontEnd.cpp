// The HTTP front-end on loopback: built-in files, the Flash policy, the bridges, server-sent
// events, the application's handlers, document-root files, forwarding and uploads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kezHTTP2_Frame.h"
#include "kezHTTP2_HPACK.h"
#include "kezServerTestSupport.h"
#include "kezWebSocket.h"
#include "kezWebSocket_Protocol_Base_Server.h"

namespace {

using namespace servertest;
namespace fs = std::filesystem;

TEST(FrontEnd, BuiltInLibrary) {
  Server server;
  server.Start();
  std::string response =
      Exchange(server.Port(), "GET /kezWebSockets.js HTTP/1.1\r\nHost: x\r\n\r\n");
  // rfind with a start position of 0 only matches at the very beginning, so this checks that the
  // response opens with the status line and these two headers in exactly this order.
  EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\n"
                           "Content-Type: text/javascript; charset=utf-8\r\n",
                           0),
            0u)
      << response.substr(0, 200);
  // The built-in script is expected to carry no Content-Length header at all.
  EXPECT_EQ(response.find("Content-Length"), std::string::npos);
  // The body is the base script's content followed by one CRLF.
  EXPECT_EQ(Body(response), TkezWSProtocol_JS_Base().GetContent() + "\r\n");
}

// With both fallbacks enabled, the served script is three built-in scripts joined in a fixed
// order: event-source, then Flash, then base, each followed by CRLF.
TEST(FrontEnd, BuiltInLibraryWithFallBacks) {
  Server server;
  TkezWSFallBack_Options fallBack;
  fallBack.Flash.Enabled = true;
  fallBack.ServerSentEvents.Enabled = true;
  server->SetFallBack(fallBack);
  server.Start();
  std::string body =
      Body(Exchange(server.Port(), "GET /kezWebSockets.js HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(body, TkezWSProtocol_JS_EventSource().GetContent() + "\r\n" +
                      TkezWSProtocol_JS_Flash().GetContent() + "\r\n" +
                      TkezWSProtocol_JS_Base().GetContent() + "\r\n");
}

// Without HTMLFiles the test page is an ordinary document, so the application's OnCommandGet
// handler answers it and echoes the path. After HTMLFiles is switched on, the server answers the
// same request itself.
TEST(FrontEnd, TestPageGoesToTheApplicationUnlessHTMLFilesAreOn) {
  Server server;
  server->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo& request,
                            TIdHTTPResponseInfo& response) {
    response.ContentText = "application " + request.Document;
  };
  server.Start();
  const std::string request = "GET /kezWebSockets.html HTTP/1.1\r\nHost: x\r\n\r\n";
  EXPECT_EQ(Body(Exchange(server.Port(), request)), "application /kezWebSockets.html");
  // Options are changed while the server is stopped, and then it is started again; the endpoint
  // below is built from the port after the restart.
  server->SetActive(false);
  TkezWSOptionsServer options = server->Options();
  options.HTMLFiles = true;
  server->SetOptions(options);
  server.Start();
  std::string page = Body(Exchange(server.Port(), request));
  const std::string endpoint = "127.0.0.1:" + std::to_string(server.Port());
  // The generated page must point at this server's own address and port, for both the script URL
  // and the ws endpoint.
  EXPECT_NE(page.find("http://" + endpoint + "/kezWebSockets.js"), std::string::npos);
  EXPECT_NE(page.find("ws://" + endpoint + "\""), std::string::npos);
  // No "{%" may remain, so every template marker in the page was filled in.
  EXPECT_EQ(page.find("{%"), std::string::npos);
}

TEST(FrontEnd, FileNameIgnoresFoldersAndCase) {
  Server server;
  server.Start();
  std::string body =
      Body(Exchange(server.Port(), "GET /a/b/kezWebSockets.JS HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(body, TkezWSProtocol_JS_Base().GetContent() + "\r\n");
}

// A raw connection asks for the Flash policy. The server answers with the XML policy plus a NUL
// byte and leaves the socket open.
TEST(FrontEnd, FlashPolicy) {
  Server server;
  TkezWSFallBack_Options fallBack;
  fallBack.Flash.Enabled = true;
  server->SetFallBack(fallBack);
  server.Start();
  RawSocket peer = RawSocket::Connect(server.Port());
  // The length argument keeps the terminating NUL, giving 22 characters plus NUL. Constructing
  // from the bare literal would stop before the NUL.
  peer.Send(std::string("<policy-file-request/>\0", 23));
  std::string expected =
      "<cross-domain-policy><allow-access-from domain=\"*\" to-ports=\"*\" />"
      "</cross-domain-policy>";
  // The reply also ends in a NUL, which += appends as a single char.
  expected += '\0';
  EXPECT_EQ(peer.Receive(expected.size()), expected);
  EXPECT_FALSE(peer.WaitClosed(300));  // left open
}

// A WebSocket peer connects and OnConnect records its GUID. A separate POST to /kez/xhr/<guid>
// then delivers its body to that connection's OnMessage, while the poster gets 200 with an empty
// body.
TEST(FrontEnd, XHRMessageReachesTheTargetConnection) {
  std::mutex lock;
  std::string received;
  std::string guid;
  Server server;
  server->OnConnect = [&](TkezWSConnection* c) {
    std::lock_guard<std::mutex> guard(lock);
    guid = c->Guid();
  };
  server->OnMessage = [&](TkezWSConnection*, const std::string& text) {
    std::lock_guard<std::mutex> guard(lock);
    received = text;
  };
  server.Start();
  WSPeer target(server.Port());
  // The GUID is written on a server thread, so it is read under the same lock until OnConnect has
  // run.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> guard(lock);
    return !guid.empty();
  }));
  std::string response = Exchange(server.Port(), "POST /kez/xhr/" + guid +
                                                     " HTTP/1.1\r\nHost: x\r\n"
                                                     "Content-Length: 5\r\n\r\nhello");
  EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(Body(response), "");
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(received, "hello");
}

// For a GUID that matches no connection, the server closes without writing anything, so Exchange
// returns an empty string.
TEST(FrontEnd, XHRToAnUnknownConnectionGetsNothing) {
  Server server;
  server.Start();
  EXPECT_EQ(Exchange(server.Port(),
                     "POST /kez/xhr/NOBODY HTTP/1.1\r\nHost: x\r\n"
                     "Content-Length: 2\r\n\r\nhi"),
            "");
}

// An XHR body is a message for another connection: it is delivered whole or not at all, and
// the message size limit holds for it as for one that comes over a WebSocket.
TEST(FrontEnd, XHRBodyIsDeliveredWholeOrNotAtAll) {
  struct TCase {
    const char* Name;
    std::string ContentLength;
    std::string FirstPart;
    std::string SecondPart;  // after a pause longer than the body may take
    bool Delivered;
  };
  // Traced cases: "whole" sends all 10 bytes at once. "stalls halfway" sends 5 bytes, waits 500
  // ms, then sends the other 5. "over the size limit" declares and sends 2000 bytes against
  // MaxMessageSize 1000.
  const std::vector<TCase> cases = {
      {"whole", "10", "0123456789", "", true},
      {"stalls halfway", "10", "01234", "56789", false},
      {"over the size limit", "2000", std::string(2000, 'x'), "", false},
  };
  // Each case builds its own server and peer, so no delivery or timeout state carries over between
  // cases.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::mutex lock;
    std::string guid;
    std::vector<std::string> received;
    servertest::Server server;
    TkezWSOptionsServer options = server->Options();
    options.ReadTimeOut = 1;  // the body may take 100 ms
    options.MaxMessageSize = 1000;
    server->SetOptions(options);
    server->OnConnect = [&](TkezWSConnection* connection) {
      std::lock_guard<std::mutex> guard(lock);
      guid = connection->Guid();
    };
    server->OnMessage = [&](TkezWSConnection*, const std::string& text) {
      std::lock_guard<std::mutex> guard(lock);
      received.push_back(text);
    };
    server.Start();
    servertest::WSPeer target(server.Port());
    ASSERT_TRUE(servertest::WaitUntil([&] {
      std::lock_guard<std::mutex> guard(lock);
      return !guid.empty();
    }));
    servertest::RawSocket poster = servertest::RawSocket::Connect(server.Port());
    poster.Send("POST /kez/xhr/" + guid + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                c.ContentLength + "\r\n\r\n" + c.FirstPart);
    if (!c.SecondPart.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      poster.Send(c.SecondPart);
    }
    std::string response;
    // Reads until ReceiveSome returns empty, which happens on close or after 3000 ms with nothing
    // new.
    for (std::string part; !(part = poster.ReceiveSome(65536, 3000)).empty();) response += part;
    // A 200 status line is expected exactly when the case expects delivery.
    EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0) == 0, c.Delivered) << response;
    std::lock_guard<std::mutex> guard(lock);
    if (c.Delivered) {
      EXPECT_EQ(received, std::vector<std::string>{c.FirstPart});
    } else {
      // The streamed message is only evaluated when the check fails, that is, when received is not
      // empty, so front() is reached only then.
      EXPECT_TRUE(received.empty()) << received.front().size() << " bytes delivered";
    }
  }
}

// Echoes the path and body it is handed, so the test can see exactly what the server passed to the
// protocol object.
class TEchoProtocol : public TkezWSProtocol_Server {
 public:
  std::string DoHTTPRequest(TkezWSConnection*, const std::string& aPath,
                            const std::string& aBody) override {
    return "path=" + aPath + " body=" + aBody;
  }
};

// A POST under /kez/protocol/demo/ is routed to the protocol registered as "demo". Only the rest
// of the path ("join/abc") and the raw body reach DoHTTPRequest, and the answer goes out as
// text/html.
TEST(FrontEnd, ProtocolRequestReachesTheProtocolObject) {
  Server server;
  TEchoProtocol protocol;
  protocol.SetProtocol("demo");
  server->RegisterProtocol(&protocol);
  server.Start();
  std::string response = Exchange(server.Port(),
                                  "POST /kez/protocol/demo/join/abc HTTP/1.1\r\n"
                                  "Host: x\r\nContent-Length: 4\r\n\r\nbody");
  EXPECT_NE(response.find("Content-Type: text/html\r\n"), std::string::npos);
  EXPECT_EQ(Body(response), "path=join/abc body=body");
  // The server holds a pointer to this stack object, so it is stopped and the protocol
  // unregistered before the object goes out of scope.
  server->SetActive(false);
  server->UnRegisterProtocol(&protocol);
}

// A GET that accepts text/event-stream becomes a connection, so OnConnect fires once. A later
// Broadcast reaches it as an event line. The stream carries the event-stream content type and a
// retry field.
TEST(FrontEnd, ServerSentEvents) {
  std::atomic<int> connects{0};
  Server server;
  TkezWSFallBack_Options fallBack;
  fallBack.ServerSentEvents.Enabled = true;
  server->SetFallBack(fallBack);
  server->OnConnect = [&](TkezWSConnection*) { ++connects; };
  server.Start();
  RawSocket peer = RawSocket::Connect(server.Port());
  peer.Send("GET /events HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n");
  ASSERT_TRUE(WaitUntil([&] { return connects == 1; }));
  server->Broadcast("news");
  std::string stream;
  // Each poll waits up to 100 ms for more bytes and appends them, until the "data: news" line
  // shows up.
  ASSERT_TRUE(WaitUntil([&] {
    stream += peer.ReceiveSome(65536, 100);
    return stream.find("data: news") != std::string::npos;
  }));
  EXPECT_NE(stream.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(stream.find("retry: 3000000"), std::string::npos);
}

// Each test gets a fresh directory with sub/page.html holding "<p>page</p>", and TearDown removes
// the whole tree.
class DocumentRootFiles : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kezRootXXXXXX").string();
    // mkdtemp replaces the trailing X's in place inside pattern's buffer, so on success pattern
    // holds the created path. On failure it returns nullptr and the assertion ends SetUp.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    Root = pattern;
    fs::create_directory(Root + "/sub");
    std::ofstream(Root + "/sub/page.html") << "<p>page</p>";
  }
  void TearDown() override { fs::remove_all(Root); }
  std::string Root;
};

TEST_F(DocumentRootFiles, FilesUnderTheRootOnly) {
  Server server;
  // The root is set with a trailing slash, and DocumentRoot() is expected to report it without
  // one.
  server->SetDocumentRoot(Root + "/");
  EXPECT_EQ(server->DocumentRoot(), Root);
  server.Start();
  std::string response = Exchange(server.Port(), "GET /sub/page.html HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(response.find("Content-Type: text/html"), std::string::npos) << response;
  EXPECT_EQ(Body(response), "<p>page</p>");
  // Both a plain ".." and a percent-encoded "%2e%2e" climb above the root must get 404.
  for (const char* path : {"/../etc/passwd", "/sub/%2e%2e/%2e%2e/etc/passwd"}) {
    response = Exchange(server.Port(), std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(response.rfind("HTTP/1.1 404", 0), 0u) << path;
  }
  // A missing file gets the default reply.
  response = Exchange(server.Port(), "GET /missing.html HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(response.rfind("HTTP/1.1 ", 0), 0u);
  // Whatever the default reply is, it must not contain the page markup.
  EXPECT_EQ(Body(response).find("<p>"), std::string::npos);
}

// A kept connection gets each answer whole, a file streamed from the send queue included, and
// then its next request answered, pipelined or not, on either engine. On the readiness engine a
// kept connection once held its I/O thread waiting for the next request, so the streamed answer
// never left.
TEST_F(DocumentRootFiles, AKeptConnectionGetsEveryAnswerWhole) {
  const std::string large(300000, '~');  // too large to keep in memory: read as it is sent
  std::ofstream(Root + "/large.txt") << large;
  const std::string get = "GET /large.txt HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string small = "GET /sub/page.html HTTP/1.1\r\nHost: x\r\n\r\n";
  // The same exchange runs once per connection engine, each time with a new server.
  for (const bool events : {false, true}) {
    SCOPED_TRACE(events ? "readiness engine" : "thread per connection");
    Server server;
    if (events) UseReadinessEngine(server, 1, 0);
    server->SetDocumentRoot(Root);
    server->SetKeepAlive(true);
    server.Start();
    RawSocket peer = RawSocket::Connect(server.Port());
    std::string all;
    // Until the input holds this many answers whose bodies end with the text given.
    auto receive = [&](size_t answers, const std::string& lastBody) {
      for (std::string part;;) {
        size_t count = 0;
        for (size_t at = 0; (at = all.find("HTTP/1.1 200", at)) != std::string::npos; ++at) ++count;
        if (count >= answers && all.size() >= lastBody.size() &&
            all.compare(all.size() - lastBody.size(), lastBody.size(), lastBody) == 0)
          return true;
        if ((part = peer.ReceiveSome(65536, 5000)).empty()) return false;
        all += part;
      }
    };
    peer.Send(get);
    ASSERT_TRUE(receive(1, large)) << all.size();
    EXPECT_EQ(Body(all), large);
    // Three pipelined requests in one send: small, large, small. Counting the earlier one, four
    // answers are expected, the last ending with the small page.
    peer.Send(small + get + small);
    ASSERT_TRUE(receive(4, "<p>page</p>")) << all.size();
    // Each '~' comes from a large body, so exactly two full copies means neither streamed answer
    // was cut short.
    EXPECT_EQ(std::count(all.begin(), all.end(), '~'), 2 * static_cast<ptrdiff_t>(large.size()));
    // A small body followed directly by the next status line shows that answers follow one another
    // without gaps or interleaving.
    EXPECT_NE(all.find("<p>page</p>HTTP/1.1 200"), std::string::npos);
  }
}

// HTTP/2 with prior knowledge on one connection, one GET at a time.
class H2Peer {
 public:
  // Gathered from one response: the :status and content-type header fields, and the payloads of
  // all DATA frames in order.
  struct TAnswer {
    std::string Status;
    std::string Type;
    std::string Body;
  };

  // Prior knowledge: the connection preface and a SETTINGS frame with default values go out in one
  // send, with no HTTP/1.1 upgrade.
  explicit H2Peer(uint16_t aPort) : FSocket(RawSocket::Connect(aPort)) {
    constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    TBytes out(kPreface.begin(), kPreface.end());
    kezHTTP2WriteSettings(out, TkezHTTP2Settings{});
    Send(out);
  }

  // Each call opens a new client stream. The request headers are HPACK-encoded with FEncoder,
  // whose state lasts the whole connection, so the same object must encode every request. The call
  // then reads frames until its stream ends.
  TAnswer Get(const std::string& aPath) {
    // Client streams are odd: the first call uses 1, the next 3, and so on.
    const uint32_t stream = FNextStream;
    FNextStream += 2;
    TBytes block;
    FEncoder.Encode(
        TkezHTTP2_HeaderList{
            {":method", "GET"}, {":scheme", "http"}, {":path", aPath}, {":authority", "x"}},
        block);
    TBytes out;
    kezHTTP2WriteHeaders(out, stream, block, true);
    Send(out);
    TAnswer answer;
    for (bool ended = false; !ended;) {
      const std::string got = FSocket.ReceiveSome(65536, 5000);
      if (got.empty()) {
        ADD_FAILURE() << "no answer to " << aPath;
        break;
      }
      // Bytes left over from the previous receive stay at the front of FInput, and new ones are
      // appended after them.
      FInput.insert(FInput.end(), got.begin(), got.end());
      std::span<const uint8_t> rest(FInput);
      while (!rest.empty() && !ended) {
        size_t consumed = 0;
        // Read reports in consumed how many bytes it used. Those are dropped from the view even
        // when no whole frame is ready yet.
        const TkezHTTP2ReadStatus status = FReader.Read(rest, consumed);
        rest = rest.subspan(consumed);
        if (status != h2rdFrame) continue;
        const TkezHTTP2FrameInfo& frame = FReader.Frame();
        // A server SETTINGS frame arrives on stream 0, so it is acknowledged here before frames
        // are filtered by stream.
        if (frame.FFrameType == h2ftSETTINGS && !frame.HasFlag(kezH2FlagAck)) {
          TBytes ack;
          kezHTTP2WriteSettingsAck(ack);
          Send(ack);
        }
        if (frame.FStreamIdentifier != stream) continue;
        // The header block is decoded with FDecoder, which is kept apart from FEncoder because
        // each direction has its own HPACK table.
        if (FReader.HeaderBlockDone()) {
          TkezHTTP2_HeaderList fields;
          EXPECT_TRUE(FDecoder.Decode(FReader.HeaderBlock(), fields));
          for (const TkezHTTP2_TableEntry& field : fields) {
            if (field.FName == ":status") answer.Status = field.FValue;
            if (field.FName == "content-type") answer.Type = field.FValue;
          }
        }
        if (frame.FFrameType == h2ftDATA)
          answer.Body.append(frame.FPayload.begin(), frame.FPayload.end());
        // The stream counts as finished on END_STREAM or on RST_STREAM.
        ended = frame.HasFlag(kezH2FlagEndStream) || frame.FFrameType == h2ftRST_STREAM;
      }
      // Removes the consumed prefix, keeping only the unread tail for the next pass.
      FInput.erase(FInput.begin(), FInput.end() - static_cast<ptrdiff_t>(rest.size()));
    }
    return answer;
  }

 private:
  void Send(const TBytes& aBytes) {
    FSocket.Send(std::string_view(reinterpret_cast<const char*>(aBytes.data()), aBytes.size()));
  }

  RawSocket FSocket;
  TkezHTTP2_HPACK FEncoder;
  TkezHTTP2_HPACK FDecoder;
  TkezHTTP2FrameReader FReader{h2frClientRead};
  TBytes FInput;
  uint32_t FNextStream = 1;
};

// A setting changed while the server runs applies to the next request on a connection that is
// already open, on either engine: document root, charset, media types, the built-in library's
// switch and authentication.
TEST_F(DocumentRootFiles, SettingsChangedWhileRunningReachTheNextHTTP2Request) {
  // Sets up a second root with a different page, a file with an extension the MIME table does not
  // know, and a local file with the built-in library's name.
  const std::string other = Root + "/other";
  fs::create_directories(other + "/sub");
  std::ofstream(other + "/sub/page.html") << "<p>other</p>";
  std::ofstream(Root + "/file.zzq") << "zzq";
  std::ofstream(Root + "/kezWebSockets.js") << "local";
  for (const bool events : {false, true}) {
    SCOPED_TRACE(events ? "readiness engine" : "thread per connection");
    Server server;
    if (events) UseReadinessEngine(server, 1, 1);
    TkezWSHTTP2Server_Options http2;
    http2.Enabled = true;
    server->SetHTTP2Options(http2);
    server->SetDocumentRoot(Root);
    server.Start();
    // One HTTP/2 connection stays open for every request below, so each setting change is seen by
    // a connection that was opened before it.
    H2Peer peer(server.Port());
    H2Peer::TAnswer answer = peer.Get("/sub/page.html");
    EXPECT_EQ(answer.Status, "200");
    EXPECT_EQ(answer.Type, "text/html");
    EXPECT_EQ(answer.Body, "<p>page</p>");
    server->SetCharset("utf-8");
    EXPECT_EQ(peer.Get("/sub/page.html").Type, "text/html; charset=utf-8");
    server->SetDocumentRoot(other);
    EXPECT_EQ(peer.Get("/sub/page.html").Body, "<p>other</p>");
    server->SetDocumentRoot(Root);
    // An unknown extension falls back to application/octet-stream, and the charset set earlier is
    // still appended.
    EXPECT_EQ(peer.Get("/file.zzq").Type, "application/octet-stream; charset=utf-8");
    // Adding the extension to the running server's MIME table changes the very next answer.
    server->GetTCPServer().HTTP().MIMETable().AddMimeType(".zzq", "image/x-zzq");
    EXPECT_EQ(peer.Get("/file.zzq").Type, "image/x-zzq; charset=utf-8");

    // While JavascriptFiles is on, the built-in library wins over the local file of the same name.
    // Once it is switched off, the local file is served.
    EXPECT_NE(peer.Get("/kezWebSockets.js").Body, "local");
    TkezWSOptionsServer options = server->Options();
    options.JavascriptFiles = false;
    server->SetOptions(options);
    EXPECT_EQ(peer.Get("/kezWebSockets.js").Body, "local");

    TkezWSAuthenticationServer_Options authentication;
    authentication.Enabled = true;
    authentication.AuthUsers.Add("u=p");
    server->SetAuthentication(authentication);
    // With authentication enabled, a request carrying no credentials gets 401.
    EXPECT_EQ(peer.Get("/sub/page.html").Status, "401");
  }
}

// A document is sent from its file as it is read: a file larger than memory is served, and a
// large one costs no memory per request.
TEST(FrontEnd, DocumentRootFileIsStreamedNotLoaded) {
  // The directory name includes the process id, so concurrent test processes do not share it.
  const fs::path root = fs::temp_directory_path() / ("kez_root_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  // 2 << 40 is 2199023255552 bytes, the size the Content-Length header must report.
  constexpr uintmax_t kSize = uintmax_t{2} << 40;  // sparse: takes no disk space
  { std::ofstream(root / "big.bin").put('x'); }
  fs::resize_file(root / "big.bin", kSize);
  {
    servertest::Server server;
    server->SetDocumentRoot(root.string());
    server.Start();
    servertest::RawSocket peer = servertest::RawSocket::Connect(server.Port());
    peer.Send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string response;
    // Only the header block is read. The body is never consumed, and the socket is closed when the
    // scope ends.
    while (response.find("\r\n\r\n") == std::string::npos) {
      std::string part = peer.ReceiveSome(4096, 5000);
      if (part.empty()) break;
      response += part;
    }
    EXPECT_EQ(response.rfind("HTTP/1.1 200", 0), 0u) << response.substr(0, 200);
    EXPECT_NE(response.find("Content-Length: " + std::to_string(kSize) + "\r\n"), std::string::npos)
        << response.substr(0, 400);
  }
  fs::remove_all(root);
}

// The backend echoes the method, the path, the forwarded-for, forwarded-host and custom headers,
// and answers 404 for /missing. The front forwards every request to it and counts forwards that
// finish without an exception.
TEST(FrontEnd, ForwardingToAnotherServer) {
  Server backend;
  backend->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo& request,
                             TIdHTTPResponseInfo& response) {
    response.SetResponseNo(request.Document == "/missing" ? 404 : 200);
    response.CustomHeaders.Add("X-Backend: yes");
    response.ContentText = request.Command + " " + request.Document + " for " +
                           request.RawHeaders.Values("X-Forwarded-For") + " via " +
                           request.RawHeaders.Values("X-Forwarded-Host") + " custom " +
                           request.RawHeaders.Values("X-Custom");
  };
  backend.Start();
  std::atomic<int> after{0};
  Server front;
  front->OnBeforeForwardHTTP = [&](TkezWSConnection*, TIdHTTPRequestInfo&,
                                   TkezWSServerForwardHTTP& settings) {
    settings.Enabled = true;
    settings.URL = "http://127.0.0.1:" + std::to_string(backend.Port());
  };
  front->OnAfterForwardHTTP = [&](TkezWSConnection*, TIdHTTPRequestInfo&, TIdHTTPResponseInfo&,
                                  const std::exception* e) {
    if (e == nullptr) ++after;
  };
  front.Start();
  std::string response = Exchange(front.Port(),
                                  "GET /doc HTTP/1.1\r\nHost: front\r\n"
                                  "X-Custom: kept\r\n\r\n");
  EXPECT_EQ(response.rfind("HTTP/1.1 200", 0), 0u) << response;
  EXPECT_NE(response.find("X-Backend: yes"), std::string::npos);
  // Traced: the client's loopback address appears as X-Forwarded-For, the original Host "front" as
  // X-Forwarded-Host, and X-Custom passes through unchanged.
  EXPECT_EQ(Body(response), "GET /doc for 127.0.0.1 via front custom kept");
  response = Exchange(front.Port(), "GET /missing HTTP/1.1\r\nHost: front\r\n\r\n");
  EXPECT_EQ(response.rfind("HTTP/1.1 404", 0), 0u) << response;
  // A 404 passed back from the backend still counts as a successful forward, so the total is 2.
  EXPECT_EQ(after.load(), 2);
}

// Forwarding to a port the test expects nothing to answer on fails. The after-handler receives a
// non-null exception, and the client gets 500.
TEST(FrontEnd, ForwardingFailureAnswers500) {
  std::atomic<int> failures{0};
  Server front;
  front->OnBeforeForwardHTTP = [](TkezWSConnection*, TIdHTTPRequestInfo&,
                                  TkezWSServerForwardHTTP& settings) {
    settings.Enabled = true;
    settings.URL = "http://127.0.0.1:" + std::to_string(nettest::FreePort());
  };
  front->OnAfterForwardHTTP = [&](TkezWSConnection*, TIdHTTPRequestInfo&, TIdHTTPResponseInfo&,
                                  const std::exception* e) {
    if (e != nullptr) ++failures;
  };
  front.Start();
  std::string response = Exchange(front.Port(), "GET /x HTTP/1.1\r\nHost: front\r\n\r\n");
  EXPECT_EQ(response.rfind("HTTP/1.1 500", 0), 0u) << response;
  EXPECT_EQ(failures.load(), 1);
}

// A multipart upload is saved to a file in SaveDirectory. Only the base name of the client's
// Windows-style path is kept, and the after-save event reports the directory plus that name once.
TEST_F(DocumentRootFiles, UploadToFiles) {
  std::mutex lock;
  std::vector<std::string> saved;
  Server server;
  TkezHTTPUploadFilesServer upload;
  upload.StreamType = pstFileStream;
  upload.SaveDirectory = Root + "/";
  server->SetHTTPUploadFiles(upload);
  server->OnHTTPUploadAfterSaveFile = [&](TObject*, const std::string& name,
                                          const std::string& path) {
    std::lock_guard<std::mutex> guard(lock);
    saved.push_back(path + name);
  };
  server->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& response) {
    response.ContentText = "stored";
  };
  server.Start();
  // The content mixes CRLF, a line that starts with "--" but is not the boundary, a NUL and 0xff,
  // so a byte-exact comparison shows nothing was cut or altered. The NUL is appended as a char so
  // that it is kept.
  const std::string content = std::string("line one\r\n--not-the-boundary\r\n") + '\0' + '\xff';
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; "
      "filename=\"C:\\up\\a.txt\"\r\nContent-Type: text/plain\r\n\r\n" +
      content + "\r\n--XyZ--\r\n";
  std::string response =
      Exchange(server.Port(),
               "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
               "boundary=XyZ\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_EQ(Body(response), "stored");
  std::ifstream in(Root + "/a.txt", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), content);
  for (const auto& entry : fs::directory_iterator(Root)) {
    // No file with the .kez_ps extension may remain in the save directory.
    EXPECT_NE(entry.path().extension(), ".kez_ps");
  }
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(saved, std::vector<std::string>{Root + "/a.txt"});
}

// Makes the protected OnCreatePostStreamEvent public so that the test can call it directly from
// several threads, without any sockets.
class TUploadServer : public TkezWebSocketHTTPServer {
 public:
  using TkezWebSocketHTTPServer::OnCreatePostStreamEvent;
};

// Uploads that arrive together on different connections must each get a file of their own:
// a shared file would interleave their bodies.
TEST(FrontEnd, ConcurrentUploadsGetDistinctFiles) {
  const fs::path dir = fs::temp_directory_path() / ("kez_upload_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  TUploadServer server;
  TkezHTTPUploadFilesServer upload;
  upload.StreamType = pstFileStream;
  upload.SaveDirectory = dir.string() + "/";
  server.SetHTTPUploadFiles(upload);
  TIdHeaderList headers;
  headers.SetValues("Content-Type", "multipart/form-data; boundary=x");

  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  // Kept open until the end, like bodies still arriving.
  std::vector<std::vector<std::unique_ptr<TStream>>> streams(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::unique_ptr<TStream> stream;
        // Four threads each make 50 calls at once, and every call must return a TFileStream.
        server.OnCreatePostStreamEvent(nullptr, headers, stream);
        ASSERT_NE(dynamic_cast<TFileStream*>(stream.get()), nullptr);
        streams[t].push_back(std::move(stream));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> distinct;
  for (const auto& list : streams) {
    for (const auto& stream : list) {
      distinct.insert(static_cast<TFileStream*>(stream.get())->FileName());
    }
  }
  // All 4 × 50 = 200 file names must be different.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kRounds));
  // The streams are destroyed before the directory is removed.
  streams.clear();
  fs::remove_all(dir);
}

}  // namespace

namespace {

// With sessions started automatically, one request starts exactly one session. The handler sees
// that session's ID, and the response sets the IDHTTPSESSIONID cookie to the same value.
TEST(FrontEnd, SessionsPassThrough) {
  std::atomic<int> started{0};
  std::mutex lock;
  std::string sessionID;
  Server server;
  server->SetAutoStartSession(true);
  server->SetSessionState(true);
  server->SetSessionTimeOut(60000);
  server->OnSessionStart = [&](TIdHTTPSession&) { ++started; };
  server->OnCommandGet = [&](TIdContext*, TIdHTTPRequestInfo& request,
                             TIdHTTPResponseInfo& response) {
    std::lock_guard<std::mutex> guard(lock);
    if (request.Session) sessionID = request.Session->SessionID();
    response.ContentText = "with session";
  };
  server.Start();
  std::string response = Exchange(server.Port(), "GET /s HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(Body(response), "with session");
  EXPECT_EQ(started.load(), 1);
  std::lock_guard<std::mutex> guard(lock);
  ASSERT_FALSE(sessionID.empty());
  EXPECT_NE(response.find("Set-Cookie: IDHTTPSESSIONID=" + sessionID), std::string::npos)
      << response;
  // The server's session list holds that single session afterwards.
  EXPECT_EQ(server->SessionList().Count(), 1u);
}

}  // namespace
