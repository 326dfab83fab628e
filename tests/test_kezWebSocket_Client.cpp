// The client's socket-free parts: the URL, the opening request and the response parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kezWebSocket_Client.h"
#include "kezWebSocket_Frame.h"

namespace {

// A view over the string's bytes; the string must outlive it, which holds for each Feed call here
// because the temporary lasts to the end of the full expression.
std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::vector<std::string> Lines(const TStringList& list) {
  // Copies the list so gtest can compare and print it.
  return std::vector<std::string>(list.begin(), list.end());
}

// The request key whose expected accept value is kAccept.
const std::string kKey = "dGhlIHNhbXBsZSBub25jZQ==";
const std::string kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";  // RFC 6455 1.3

// A 101 response carrying kAccept; extra goes after the fixed headers and must end in CRLF, and
// the final CRLF ends the header block.
std::string Response(const std::string& extra = "") {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         kAccept + "\r\n" + extra + "\r\n";
}

// Parses the whole text; the error text when it fails.
std::string ParseError(const std::string& text) {
  TkezWSHandShakeClient parser;
  try {
    parser.Feed(Bytes(text));
  } catch (const TkezWSException& e) {
    // A refusal must also leave the parser in its failed state.
    EXPECT_EQ(parser.State(), TkezWSHandShakeClient::hcsFailed);
    return e.what();
  }
  // No error and no end of headers gives incomplete, so a test can tell a short input from a
  // refusal.
  return parser.Done() ? "" : "incomplete";
}

}  // namespace

TEST(kezWSClientURL, SchemesPortsAndPaths) {
  struct Case {
    const char* url;
    const char* host;
    int32_t port;
    bool tls;
    bool rfc6455;
    const char* parameters;
  };
  const Case cases[] = {
      {"ws://example:8080/chat?x=1", "example", 8080, false, true, "/chat?x=1"},
      {"wss://example", "example", 443, true, true, "/"},
      {"ws://example", "example", 80, false, true, "/"},
      {"tcp://example:5000", "example", 5000, false, false, "/"},
      {"tcps://example", "example", 443, true, false, "/"},
      {"WSS://Example/a/b", "Example", 443, true, true, "/a/b"},
      {"ws://[::1]:9000/x", "::1", 9000, false, true, "/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Default ports are 80 without TLS and 443 with it, for ws/wss and tcp/tcps alike; tcp schemes
    // clear RFC6455, the scheme matches in any case while the host keeps its case, brackets come
    // off an IPv6 host, and an absent path becomes /.
    const TkezWSClientURL url = kezWSParseClientURL(c.url);
    EXPECT_EQ(url.Host, c.host);
    EXPECT_EQ(url.Port, c.port);
    EXPECT_EQ(url.TLS, c.tls);
    EXPECT_EQ(url.RFC6455, c.rfc6455);
    EXPECT_EQ(url.Parameters, c.parameters);
  }
  // A missing scheme, a port above 65535 and a non-numeric port each throw.
  EXPECT_THROW(kezWSParseClientURL("example:80"), Exception);
  EXPECT_THROW(kezWSParseClientURL("ws://example:70000/"), Exception);
  EXPECT_THROW(kezWSParseClientURL("ws://example:x/"), Exception);
}

TEST(kezWSClientURL, SetterFillsTheClient) {
  TkezWSClient client;
  client.SetURL("tcp://example:5000");
  // A tcp URL switches the WebSocket specification off.
  EXPECT_FALSE(client.Specifications().RFC6455);
  EXPECT_FALSE(client.Specifications().Drafts.Hixie76);
  client.SetURL("ws://example:8080/chat?x=1");
  EXPECT_EQ(client.Host, "example");
  EXPECT_EQ(client.Port, 8080);
  EXPECT_FALSE(client.TLS);
  EXPECT_TRUE(client.Specifications().RFC6455);
  EXPECT_EQ(client.Options().Parameters(), "/chat?x=1");
  client.Options().SetParameters("");
  // An empty path reads back as /.
  EXPECT_EQ(client.Options().Parameters(), "/");
}

TEST(kezWSClientURL, Hixie76CannotBeSwitchedOnThroughTheComponent) {
  TkezWSClient client;
  TkezWSComponent& component = client;
  TkezWSSpecifications specifications = component.Specifications();
  specifications.Drafts.Hixie76 = true;
  specifications.RFC6455 = false;
  // Setting through the base component forces Hixie76 off whatever the caller passes.
  component.SetSpecifications(specifications);
  EXPECT_FALSE(component.Specifications().Drafts.Hixie76);
  EXPECT_FALSE(client.Specifications().Drafts.Hixie76);
  // The rest of what was set stays.
  EXPECT_FALSE(component.Specifications().RFC6455);
}

TEST(kezWSClientRequest, HostHeaderLeavesOutTheSchemesDefaultPort) {
  EXPECT_EQ(kezWSClientHostHeader("example", 8080, false), "example:8080");
  EXPECT_EQ(kezWSClientHostHeader("example", 80, false), "example");
  EXPECT_EQ(kezWSClientHostHeader("example", 443, true), "example");
  // The port is left out only when it is the default for the chosen transport, so 443 without TLS
  // and 80 with TLS stay.
  EXPECT_EQ(kezWSClientHostHeader("example", 443, false), "example:443");
  EXPECT_EQ(kezWSClientHostHeader("example", 80, true), "example:80");
  // An IPv6 literal is bracketed whether or not a port follows.
  EXPECT_EQ(kezWSClientHostHeader("::1", 8080, false), "[::1]:8080");
  EXPECT_EQ(kezWSClientHostHeader("::1", 80, false), "[::1]");
}

TEST(kezWSClientRequest, LinesInTheirOrder) {
  TkezWSExtensions extensions;
  extensions.SetMode(appClient);
  extensions.PerMessage_Deflate().SetEnabled(true);
  TkezWSClientRequest request;
  request.Parameters = "/chat";
  request.Host = "example";
  request.Port = 8080;
  request.Key = kKey;
  request.Protocol = "chat,superchat";
  request.Basic = true;
  request.User = "user";
  request.Password = "pass";
  request.Token = true;
  request.AuthName = "Bearer";
  request.AuthToken = "abc";
  TStringList lines;
  // Origin is never set yet appears as host:port; with both Basic and Token on, both Authorization
  // lines are sent, Basic first, and enabled deflate is offered with client_max_window_bits.
  kezWSClientRequestLines(request, &extensions, lines);
  EXPECT_EQ(Lines(lines),
            (std::vector<std::string>{
                "GET /chat HTTP/1.1", "Host: example:8080", "Upgrade: websocket",
                "Connection: Upgrade", "Sec-WebSocket-Key: " + kKey, "Origin: example:8080",
                "Sec-WebSocket-Protocol: chat,superchat", "Authorization: Basic dXNlcjpwYXNz",
                "Authorization: Bearer abc",
                "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits",
                "Sec-WebSocket-Version: 13"}));
  // The request line is 18 characters, so the first 20 bytes show it ends in CRLF.
  EXPECT_EQ(kezWSClientRequestBytes(lines).substr(0, 20), "GET /chat HTTP/1.1\r\n");

  // The server's own monitor sends no Origin; an empty path asks for "/".
  TkezWSClientRequest monitor;
  monitor.Parameters = "";
  monitor.Host = "example";
  monitor.Key = kKey;
  monitor.SendOrigin = false;
  // Null extensions, no protocol and no authentication leave only the required lines.
  kezWSClientRequestLines(monitor, nullptr, lines);
  EXPECT_EQ(Lines(lines),
            (std::vector<std::string>{"GET / HTTP/1.1", "Host: example", "Upgrade: websocket",
                                      "Connection: Upgrade", "Sec-WebSocket-Key: " + kKey,
                                      "Sec-WebSocket-Version: 13"}));
}

TEST(kezWSClientRequest, LineBreaksAndNulInOutsideValuesAreRefused) {
  const std::string bad[] = {"a\r\nX-Injected: 1", "a\nb", std::string("a\0b", 3), "a\rb"};
  for (const std::string& value : bad) {
    // Each bad value goes into each of the five fields in turn; Token is on so AuthToken is used.
    for (int field = 0; field < 5; ++field) {
      TkezWSClientRequest request;
      request.Host = "example";
      request.Key = kKey;
      request.Token = true;
      std::string* target[] = {&request.Parameters, &request.Host, &request.Origin,
                               &request.Protocol, &request.AuthToken};
      *target[field] = value;
      TStringList lines;
      SCOPED_TRACE(field);
      EXPECT_THROW(kezWSClientRequestLines(request, nullptr, lines), TkezWSException);
    }
  }
  TStringList added;
  added.Add("GET / HTTP/1.1");
  added.Add("X-Extra: a\r\nX-Injected: 1");
  // Lines added by hand are checked again when the bytes are built.
  EXPECT_THROW(kezWSClientRequestBytes(added), TkezWSException);
}

TEST(kezWSClientResponse, SplitAtEveryOffsetAndStopsAtTheFrames) {
  const std::string head = Response(
      "sec-websocket-protocol:superchat \r\nSec-WebSocket-Extensions: permessage-deflate\r\n");
  const std::string frames = "\x81\x02hi";
  const std::string all = head + frames;
  // Every split from 0 to the full length, including an empty first part and an empty second part.
  for (size_t split = 0; split <= all.size(); ++split) {
    TkezWSHandShakeClient parser;
    size_t taken = parser.Feed(Bytes(all.substr(0, split)));
    // Feed returns the bytes it consumed; fewer than given means the header block ended inside the
    // first part and the rest are frames, so they are not fed.
    if (taken == split) taken += parser.Feed(Bytes(all.substr(split)));
    ASSERT_TRUE(parser.Done()) << split;
    // The parser stops exactly at the blank line and leaves the frame bytes for the frame reader.
    EXPECT_EQ(taken, head.size()) << split;
    EXPECT_EQ(parser.Accept(), kAccept);
    // Header names match in any letter case and values lose trailing spaces.
    EXPECT_EQ(parser.Protocols(), "superchat");
    EXPECT_EQ(parser.Extensions(), "permessage-deflate");
  }
  TkezWSHandShakeClient bytewise;
  // Feeding one byte at a time must reach the same end.
  for (char c : head) bytewise.Feed(Bytes(std::string(1, c)));
  EXPECT_TRUE(bytewise.Done());
}

TEST(kezWSClientResponse, RefusalsWithTheirTexts) {
  struct Case {
    std::string response;
    std::string error;
  };
  // Status lines other than 101 or a redirect, a four-digit code and a non-HTTP line all fail and
  // are quoted; Upgrade must be websocket and Connection must carry Upgrade; a redirect needs
  // Location; 20 000 bytes exceed the header limit; a NUL is refused, and the length 27 keeps it
  // in the string.
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found\r\n\r\n",
       "Error Decoding Header: Switching Protocols [HTTP/1.1 404 Not Found]"},
      {"SSH-2.0-OpenSSH\r\n\r\n", "Error Decoding Header: Switching Protocols [SSH-2.0-OpenSSH]"},
      {"HTTP/1.1 1010 Nope\r\n\r\n",
       "Error Decoding Header: Switching Protocols [HTTP/1.1 1010 Nope]"},
      {"HTTP/1.1 101 OK\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n",
       "Error Decoding Header: Upgrade"},
      {"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n\r\n",
       "Error Decoding Header: Upgrade"},
      {"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\n\r\n", "Error Decoding Header: Upgrade"},
      {"HTTP/1.1 101 OK\r\nConnection: Upgrade\r\n\r\n", "Error Decoding Header: Upgrade"},
      {"HTTP/1.1 302 Found\r\n\r\n", "Error Decoding Header: Location"},
      {"HTTP/1.1 101 OK\r\nX: " + std::string(20000, 'a') + "\r\n\r\n",
       "Error Decoding Header: header block too large"},
      {std::string("HTTP/1.1 101 OK\r\nX: a\0b\r\n\r\n", 27),
       "Error Decoding Header: invalid character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response.substr(0, 40));
    EXPECT_EQ(ParseError(c.response), c.error);
  }
  // Tokens of Connection, any letter case.
  EXPECT_EQ(ParseError("HTTP/1.1 101 OK\r\nUPGRADE: WebSocket\r\nConnection: keep-alive, "
                       "upgrade\r\n\r\n"),
            "");
}

TEST(kezWSClientResponse, RedirectCarriesItsLocation) {
  TkezWSHandShakeClient parser;
  // A 3xx with Location completes as a redirect instead of failing.
  parser.Feed(Bytes("HTTP/1.1 302 Found\r\nLocation: ws://other/\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_TRUE(parser.Done());
  EXPECT_TRUE(parser.Redirect());
  EXPECT_EQ(parser.Location(), "ws://other/");
}

TEST(kezWSClientResponse, ChecksOfAcceptProtocolAndExtensions) {
  TkezWSExtensions offered;
  offered.SetMode(appClient);
  offered.PerMessage_Deflate().SetEnabled(true);
  TkezWSExtensions none;
  none.SetMode(appClient);
  auto check = [](const std::string& response, const std::string& key, const std::string& offer,
                  const TkezWSExtensions& extensions) -> std::string {
    TkezWSHandShakeClient parser;
    parser.Feed(Bytes(response));
    try {
      // kezWSCheckClientHandshake returns the protocol the server chose, empty when none, and
      // throws on the first failed check.
      return "ok:" + kezWSCheckClientHandshake(parser, key, offer, extensions);
    } catch (const TkezWSException& e) {
      return e.what();
    }
  };
  EXPECT_EQ(check(Response(), kKey, "", none), "ok:");
  // A different key gives a different expected accept, so the server's value is refused.
  EXPECT_EQ(check(Response(), "x3JJHMbDL1EzLkh9GBhXDw==", "", none),
            "Handshake Error: Invalid Accept Key");
  EXPECT_EQ(check(Response("Sec-WebSocket-Protocol: superchat\r\n"), kKey, "chat,superchat", none),
            "ok:superchat");
  // Spaces after commas in the offer are ignored.
  EXPECT_EQ(check(Response("Sec-WebSocket-Protocol: superchat\r\n"), kKey, "chat, superchat", none),
            "ok:superchat");
  // Offering protocols and getting none back fails, naming an empty protocol.
  EXPECT_EQ(check(Response(), kKey, "chat,superchat", none), "Protocol not supported .");
  EXPECT_EQ(check(Response("Sec-WebSocket-Protocol: other\r\n"), kKey, "chat", none),
            "Protocol not supported other.");
  // A protocol the client never offered is refused, even when the offer is empty.
  EXPECT_EQ(check(Response("Sec-WebSocket-Protocol: chat\r\n"), kKey, "", none),
            "Protocol not supported chat.");
  EXPECT_EQ(check(Response("Sec-WebSocket-Extensions: permessage-deflate\r\n"), kKey, "", offered),
            "ok:");
  // An extension is accepted only if the client's own extensions offered it.
  EXPECT_EQ(check(Response("Sec-WebSocket-Extensions: permessage-deflate\r\n"), kKey, "", none),
            "Extension not supported permessage-deflate.");
  // Each extension in the list is checked, and the first unknown one is named.
  EXPECT_EQ(
      check(Response("Sec-WebSocket-Extensions: permessage-deflate, x-foo\r\n"), kKey, "", offered),
      "Extension not supported x-foo.");
}

TEST(kezWSClientFrames, AMaskedFrameFromTheServerIsAProtocolError) {
  TkezWSFrameReader reader;
  // Set up as a client reads: server frames must be unmasked.
  reader.SetRequireMask(false);
  reader.SetForbidMask(true);
  // FIN and text opcode, then the mask bit with length 2, a four-byte key and two masked payload
  // bytes.
  const uint8_t masked[] = {0x81, 0x82, 1, 2, 3, 4, 'h' ^ 1, 'i' ^ 2};
  size_t consumed = 0;
  reader.Read(masked, consumed);
  ASSERT_TRUE(reader.Failed());
  EXPECT_EQ(reader.ErrorCode(), kezWSCloseProtocolError);
  EXPECT_EQ(reader.ErrorMessage(), "Message is masked");
}

TEST(kezWSClientWatchDog, BackoffDoublesTheWaitUpToItsCeilingWithJitter) {
  TkezWSClient client;
  TkezWSWatchDogClient_Options watchDog;
  watchDog.Enabled = true;
  watchDog.Interval = 10;
  client.SetWatchDog(watchDog);
  client.SetWatchDogAttempts(3);
  // With Backoff off, the attempt count does not change the interval.
  EXPECT_EQ(client.WatchDogOptions().Interval, 10);  // the fixed interval by default
  watchDog.Backoff = true;
  watchDog.MaxInterval = 60;
  client.SetWatchDog(watchDog);
  struct Case {
    int32_t failed;
    int32_t low;
    int32_t high;
  };
  // The range is Interval doubled once per failed attempt, capped at MaxInterval, plus up to 20
  // percent: 2 failures give 10 * 4 = 40 to 48, 3 would give 80 and are capped to 60 to 72, and 40
  // checks that a count far past the ceiling stays at it.
  for (const Case& c :
       {Case{0, 10, 12}, Case{1, 20, 24}, Case{2, 40, 48}, Case{3, 60, 72}, Case{40, 60, 72}}) {
    client.SetWatchDogAttempts(c.failed);
    // Repeats to sample the jitter.
    for (int i = 0; i < 20; ++i) {
      const int32_t interval = client.WatchDogOptions().Interval;
      EXPECT_GE(interval, c.low) << c.failed;
      EXPECT_LE(interval, c.high) << c.failed;
    }
  }
}
