// The handshake as the server answers it on loopback: the response bytes, OnHandshake's lines,
// hixie-76 with its challenge, extensions, and refusals that write nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kezServerTestSupport.h"

namespace {

using namespace servertest;

// The answer for the client's key. A line added in OnHandshake goes after the Server line and
// before the closing blank line.
TEST(HandshakeServer, Rfc6455ResponseWithHandshakeHeader) {
  Server server;
  server->OnHandshake = [](TkezWSConnection*, TStringList& headers) { headers.Add("X-Test: 1"); };
  server.Start();
  WSPeer peer(server.Port());
  EXPECT_EQ(peer.Response,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
            "Server: kezWebSockets 2023.1.0\r\nX-Test: 1\r\n\r\n");
}

// The client asks for "CHAT" and the answer echoes that spelling. Deflate is enabled, so its line
// comes back too.
TEST(HandshakeServer, ProtocolAndCompressionLines) {
  Server server;
  server->RegisterProtocol("chat");
  server->Extensions().PerMessage_Deflate().SetEnabled(true);
  server.Start();
  WSPeer peer(server.Port(),
              "Sec-WebSocket-Protocol: CHAT\r\nSec-WebSocket-Extensions: permessage-deflate\r\n");
  EXPECT_NE(peer.Response.find("\r\nSec-WebSocket-Protocol: CHAT\r\n"), std::string::npos);
  EXPECT_NE(peer.Response.find("\r\nSec-WebSocket-Extensions: permessage-deflate"),
            std::string::npos)
      << peer.Response;
}

// Connections share the server's extension settings until they negotiate: a change made while
// the server runs still reaches the next connection, and one connection's negotiation none
// other.
TEST(HandshakeServer, ExtensionSettingsChangedWhileRunningReachTheNextConnection) {
  const std::string offer = "Sec-WebSocket-Extensions: permessage-deflate\r\n";
  const std::string answer = "\r\nSec-WebSocket-Extensions: permessage-deflate";
  Server server;
  server.Start();
  WSPeer before(server.Port(), offer);
  // Deflate is not enabled yet, so the offer goes unanswered.
  EXPECT_EQ(before.Response.find(answer), std::string::npos) << before.Response;
  server->Extensions().PerMessage_Deflate().SetEnabled(true);
  // Enabled while the server runs, so the next connection gets the answer.
  WSPeer offering(server.Port(), offer);
  EXPECT_NE(offering.Response.find(answer), std::string::npos) << offering.Response;
  // A client that offers nothing gets no extension line, even while the server has deflate
  // enabled.
  WSPeer plain(server.Port());
  EXPECT_TRUE(plain.Upgraded());
  EXPECT_EQ(plain.Response.find("Sec-WebSocket-Extensions"), std::string::npos) << plain.Response;
  server->Extensions().PerMessage_Deflate().SetEnabled(false);
  // Switching deflate off again is likewise seen by the next connection.
  WSPeer after(server.Port(), offer);
  EXPECT_EQ(after.Response.find(answer), std::string::npos) << after.Response;
}

TEST(HandshakeServer, Hixie76DraftSampleOverTheWire) {
  std::mutex lock;
  std::vector<std::string> messages;
  std::string key3;
  Server server;
  server->OnMessage = [&](TkezWSConnection* c, const std::string& text) {
    std::lock_guard<std::mutex> guard(lock);
    messages.push_back(text);
    // The key bytes followed the header block: the parsed request keeps them after the upgrade.
    key3 = static_cast<TkezWSConnectionServer*>(c)->HandShake()->Key3();
    c->WriteData("echo " + text);
  };
  server->RegisterProtocol("sample");
  server.Start();
  RawSocket peer = RawSocket::Connect(server.Port());
  // The eight key bytes come right after the blank line, in the same send as the headers.
  peer.Send(
      "GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nSec-WebSocket-Protocol: sample\r\n"
      "Upgrade: WebSocket\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
      "Origin: http://example.com\r\n\r\n^n:ds[4U");
  const std::string expected =
      "HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: WebSocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Origin: http://example.com\r\n"
      "Sec-WebSocket-Location: ws://example.com/demo\r\n";
  // The first five lines are compared exactly. The rest of the header block is then read one byte
  // at a time up to the blank line, so that none of the 16 answer bytes is swallowed.
  std::string response = peer.Receive(expected.size());
  EXPECT_EQ(response, expected);
  std::string rest;
  while (rest.find("\r\n\r\n") == std::string::npos) {
    std::string part = peer.ReceiveSome(1);
    ASSERT_FALSE(part.empty());
    rest += part;
  }
  EXPECT_EQ(peer.Receive(16), "8jKS'y:G*Co,Wxa-");
  // hixie-76 frames a text message as a 0x00 byte, the text and a 0xFF byte, so the echo is 1 + 10
  // + 1 = 12 bytes.
  peer.Send(std::string("\x00hello\xff", 7));
  EXPECT_EQ(peer.Receive(12), std::string("\x00"
                                          "echo hello\xff",
                                          12));
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(key3, "5E6E3A64735B3455");
}

TEST(HandshakeServer, RefusalsWriteNothingAndReportTheMessage) {
  struct Case {
    std::string headers;
    std::string error;
  };
  const Case cases[] = {
      {"Sec-WebSocket-Protocol: foo, chat\r\n", "Error Protocol: foo\r\n chat\r\n not supported."},
      {"Origin: http://evil.example\r\n", "Origin http://evil.example not allowed"},
  };
  for (const Case& c : cases) {
    std::mutex lock;
    std::vector<std::string> errors;
    // Each case gets a fresh server with "chat" registered and two allowed origins, so one case's
    // error cannot leak into the other.
    Server server;
    server->RegisterProtocol("chat");
    TkezWSSecurity_Options security;
    security.OriginsAllowed = "http://good.example,*.ok.example";
    server->SetSecurityOptions(security);
    server->OnError = [&](TkezWSConnection*, const std::string& text) {
      std::lock_guard<std::mutex> guard(lock);
      errors.push_back(text);
    };
    server.Start();
    WSPeer peer(server.Port(), c.headers);
    // A refused handshake writes no bytes and closes the socket, and OnError receives exactly the
    // one expected message.
    EXPECT_EQ(peer.Response, "");
    EXPECT_TRUE(peer.Socket.WaitClosed());
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> guard(lock);
      return !errors.empty();
    }));
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(errors, std::vector<std::string>{c.error});
  }
}

TEST(HandshakeServer, AllowedOriginByMaskInOtherCase) {
  Server server;
  TkezWSSecurity_Options security;
  security.OriginsAllowed = "http://good.example,*.ok.example";
  server->SetSecurityOptions(security);
  server.Start();
  // The mask matches an origin in another case and scheme, and a request with no Origin line
  // passes as well.
  EXPECT_TRUE(WSPeer(server.Port(), "Origin: HTTPS://WWW.OK.EXAMPLE\r\n").Upgraded());
  EXPECT_TRUE(WSPeer(server.Port()).Upgraded());
}

}  // namespace

namespace {

// After the upgrade the header lists are kept as text and the parsed request is made again
// when read: what the handlers read afterwards is what came and went.
TEST(HandshakeServer, URLAndParsedRequestStayReadable) {
  std::mutex lock;
  std::string url, host, key, requestKey, accept, heldKey;
  // A handler that keeps the parsed request from the handshake on keeps a live one.
  TkezWSHandShakeServer* held = nullptr;
  bool same = false;
  Server server;
  server->OnHandshake = [&](TkezWSConnection* c, TStringList& headers) {
    headers.Add("X-Test: 1");
    std::lock_guard<std::mutex> guard(lock);
    held = static_cast<TkezWSConnectionServer*>(c)->HandShake();
  };
  server->OnConnect = [&](TkezWSConnection* c) {
    std::lock_guard<std::mutex> guard(lock);
    url = c->URL();
    auto* connection = static_cast<TkezWSConnectionServer*>(c);
    host = connection->HandShake()->Host();
    key = connection->HandShake()->Key();
    requestKey = connection->HeadersRequest().Values("sec-websocket-key");
    const TStringList& response = connection->HeadersResponse();
    // Values with ':' as separator keeps the blank after the colon, hence the leading space in the
    // expected value. The last response line is the one OnHandshake added.
    accept = response.Values("Sec-WebSocket-Accept", ':') + "|" + response[response.Count() - 1];
    same = held == connection->HandShake();
    heldKey = held->Key();
  };
  server.Start();
  // The third argument is the request path, which URL() returns as sent, query included.
  WSPeer peer(server.Port(), "", "/chat?room=7");
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> guard(lock);
    return !url.empty();
  }));
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(url, "/chat?room=7");
  EXPECT_EQ(host, "127.0.0.1");
  EXPECT_EQ(key, WSPeer::kKey);
  EXPECT_EQ(requestKey, WSPeer::kKey);
  EXPECT_EQ(accept, " s3pPLMBiTxaQ9kYGzzhZRbK+xOo=|X-Test: 1");
  EXPECT_TRUE(same);
  EXPECT_EQ(heldKey, WSPeer::kKey);
}

}  // namespace

namespace {

TEST(HandshakeServer, AuthenticationCloseCodeClosesRightAfterTheUpgrade) {
  Server server;
  // Setting a close code in OnTCPConnect lets the handshake complete and then sends a close frame
  // right away.
  server->OnTCPConnect = [](TkezWSConnection* c, bool&) {
    static_cast<TkezWSConnectionServer*>(c)->SetAuthenticationCloseCode(4001);
  };
  server.Start();
  WSPeer peer(server.Port());
  ASSERT_TRUE(peer.Upgraded());
  Frame frame = peer.Read();
  EXPECT_EQ(frame.OpCode, 8);
  // The close payload starts with the code in network byte order: 4001 is 0x0FA1.
  EXPECT_EQ(frame.Payload.substr(0, 2), std::string("\x0f\xa1", 2));
}

}  // namespace

// A first request arriving in two pieces is answered once whole, wherever the cut falls: inside
// the empty line that ends the header block, or among a hixie-76 request's key bytes.
TEST(HandshakeServer, RequestCutAnywhereNearItsEndIsAnswered) {
  const std::string rfc6455 =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  const std::string hixie76 =
      "GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nSec-WebSocket-Protocol: sample\r\n"
      "Upgrade: WebSocket\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
      "Origin: http://example.com\r\n\r\n^n:ds[4U";
  Server server;
  server->RegisterProtocol("sample");
  TkezWSOptionsServer options = server->Options();
  // Far longer than the answer may take: a request recognised as whole only when the wait runs
  // out gets no answer in time.
  options.ReadTimeOut = 30000;
  server->SetOptions(options);
  server.Start();
  struct Case {
    const std::string* request;
    size_t from;  // cuts from here to the last byte
    const char* answer;
  };
  // The RFC 6455 request ends with a four-byte blank line, so cuts from size-5 fall on its last
  // header character and inside the blank line. The hixie-76 request ends with the blank line plus
  // eight key bytes, so cuts from size-12 cover both.
  const Case cases[] = {
      {&rfc6455, rfc6455.size() - 5, "HTTP/1.1 101 Switching Protocols\r\n"},
      {&hixie76, hixie76.size() - 12, "HTTP/1.1 101 WebSocket Protocol Handshake\r\n"}};
  for (const Case& c : cases) {
    for (size_t cut = c.from; cut < c.request->size(); ++cut) {
      SCOPED_TRACE(cut);
      RawSocket peer = RawSocket::Connect(server.Port());
      peer.Send(c.request->substr(0, cut));
      // The pause lets the first piece arrive and be read on its own.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      peer.Send(c.request->substr(cut));
      // Five seconds is far below the 30-second read timeout, so an answer here can only come from
      // recognising the request as whole.
      const std::string response = peer.ReceiveSome(65536, 5000);
      EXPECT_EQ(response.rfind(c.answer, 0), 0u) << response;
    }
  }
}
