// The server side of the opening handshake without sockets: the request parser, the sub-protocol
// and origin decisions, the response lines and the hixie-76 challenge.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Classes.h"
#include "kezWebSocket_Extensions.h"
#include "kezWebSocket_Server_Base.h"

namespace {

// Builds a TStringList from literal lines, one entry per argument.
TStringList Lines(std::initializer_list<const char*> lines) {
  TStringList list;
  for (const char* line : lines) list.Add(line);
  return list;
}

struct ParseCase {
  const char* name;
  std::vector<const char*> lines;
  const char* error;  // "" when the request parses
};

// Each case holds one request's header lines and the exact message the parser throws. Http10 shows
// that an HTTP/1.0 request line fails with "GET". UpgradeWebSocketNotLast shows that websocket
// followed by another token fails just like a missing websocket.
const ParseCase kParseCases[] = {
    {"Complete",
     {"GET /chat HTTP/1.1", "Host: server.example.com", "Upgrade: websocket", "Connection: Upgrade",
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Origin: http://example.com",
      "Sec-WebSocket-Version: 13"},
     ""},
    {"OnlyTheKey", {"GET / HTTP/1.1", "Sec-WebSocket-Key: x"}, ""},
    {"NamesInAnyCase",
     {"get /x HTTP/1.1", "UPGRADE: WebSocket", "connection: keep-alive, upgrade",
      "sec-websocket-key: x"},
     ""},
    {"Http10", {"GET /chat HTTP/1.0", "Sec-WebSocket-Key: x"}, "Error Decoding Header: GET"},
    {"UpgradeNotWebSocket",
     {"GET / HTTP/1.1", "Upgrade: h2c", "Sec-WebSocket-Key: x"},
     "Error Decoding Header: WebSocket"},
    {"UpgradeWebSocketNotLast",
     {"GET / HTTP/1.1", "Upgrade: websocket, h2c", "Sec-WebSocket-Key: x"},
     "Error Decoding Header: WebSocket"},
    {"ConnectionWithoutUpgrade",
     {"GET / HTTP/1.1", "Connection: keep-alive", "Sec-WebSocket-Key: x"},
     "Error Decoding Header: Upgrade"},
    {"NoKey",
     {"GET / HTTP/1.1", "Upgrade: websocket", "Connection: Upgrade"},
     "Error Decoding Header: WebSocket-Key"},
    {"KeyLineWithoutBlank",
     {"GET / HTTP/1.1", "Sec-WebSocket-Key:x"},
     "Error Decoding Header: WebSocket-Key"},
    {"Hixie76KeysOnly",
     {"GET / HTTP/1.1", "Sec-WebSocket-Key1: 1 2", "Sec-WebSocket-Key2: 3 4"},
     ""},
};

class HandshakeParse : public testing::TestWithParam<ParseCase> {};

// Constructing the handshake parses the lines, so an empty message means no exception was thrown.
TEST_P(HandshakeParse, ChecksEveryLine) {
  TStringList headers;
  for (const char* line : GetParam().lines) headers.Add(line);
  std::string error;
  try {
    TkezWSHandShakeServer handshake(headers);
  } catch (const TkezWSException& e) {
    error = e.Message();
  }
  EXPECT_EQ(error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Requests, HandshakeParse, testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Of the two key lines the second is kept, the unknown X-Other line is ignored, and Get keeps the
// query string.
TEST(HandshakeParse, KeepsTheValuesAndTheLastOfRepeatedLines) {
  TkezWSHandShakeServer handshake(Lines(
      {"GET /chat?room=1 HTTP/1.1", "Host: h:80", "Sec-WebSocket-Key: first",
       "Sec-WebSocket-Key: second", "Origin: http://o", "Sec-WebSocket-Version: 8",
       "Sec-WebSocket-Protocol: a, b", "Sec-WebSocket-Extensions: x; y=1", "X-Other: ignored"}));
  EXPECT_EQ(handshake.Get(), "/chat?room=1");
  EXPECT_EQ(handshake.Host(), "h:80");
  EXPECT_EQ(handshake.Key(), "second");
  EXPECT_EQ(handshake.Origin(), "http://o");
  EXPECT_EQ(handshake.Version(), "8");  // recorded, not checked
  EXPECT_EQ(handshake.Protocols(), "a, b");
  EXPECT_EQ(handshake.Extensions(), "x; y=1");
  EXPECT_EQ(handshake.Specification(), spRFC6455);
}

TEST(HandshakeAccept, Rfc6455SampleKey) {
  // RFC 6455, section 1.3.
  EXPECT_EQ(kezWSAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// The sample of draft-hixie-thewebsocketprotocol-76, read whole: the 8 key bytes follow the
// header block in the connection's input.
TEST(HandshakeHixie76, DraftSampleAnswer) {
  // Eight key bytes followed by four more. KeyBytesTaken shows that only the eight are consumed
  // from the input after the header block.
  const std::string afterHeaders = "^n:ds[4Urest";
  TkezWSHandShakeServer handshake(
      Lines({"GET /demo HTTP/1.1", "Host: example.com", "Connection: Upgrade",
             "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00", "Sec-WebSocket-Protocol: sample",
             "Upgrade: WebSocket", "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5",
             "Origin: http://example.com"}),
      {reinterpret_cast<const uint8_t*>(afterHeaders.data()), afterHeaders.size()});
  EXPECT_EQ(handshake.Specification(), spHixie76);
  // Key3 is 16 characters for the 8 bytes taken, and kezWSHixie76Challenge takes it in this form.
  EXPECT_EQ(handshake.Key3(), "5E6E3A64735B3455");
  EXPECT_EQ(handshake.KeyBytesTaken(), 8u);
  TBytes answer = kezWSHixie76Challenge(handshake.Key1(), handshake.Key2(), handshake.Key3());
  // The answer is the 16 bytes written after the response headers.
  EXPECT_EQ(std::string(answer.begin(), answer.end()), "8jKS'y:G*Co,Wxa-");

  TStringList lines;
  // The lines echo the origin and build the location from Host and the request path with a ws
  // scheme. With an empty protocol argument they give "*" as the protocol.
  kezWSHixie76ResponseLines(handshake, "", lines);
  EXPECT_EQ(lines.Text(),
            "HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: WebSocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Origin: http://example.com\r\n"
            "Sec-WebSocket-Location: ws://example.com/demo\r\nSec-WebSocket-Protocol: *\r\n"
            "Server: kezWebSockets 2023.1.0\r\n");
}

TEST(HandshakeHixie76, BadKeysAreRefused) {
  // "1234" has no space in it. In the other two, the digits read together go past 32 bits;
  // 9999999999 alone exceeds 4294967295.
  const char* kBad[] = {"1234", "99999999999999999999999 1", "9999999999 1"};
  for (const char* key : kBad) {
    EXPECT_THROW(kezWSHixie76Challenge(key, "1 2", "0000000000000000"), TkezWSException) << key;
  }
  try {
    // A bad second key fails with this fixed message.
    kezWSHixie76Challenge("1 2", "no-spaces", "0000000000000000");
    FAIL();
  } catch (const TkezWSException& e) {
    EXPECT_STREQ(e.what(), "Error decoding sec-webSocket-key.");
  }
}

struct ProtocolCase {
  const char* name;
  const char* registered;
  const char* requested;
  const char* chosen;  // null: refused
};

// Matching ignores case and picks, in the client's order, the first requested name that is
// registered, spelled as the client sent it. A blank after a comma stays part of the name, so "
// chat" matches nothing.
const ProtocolCase kProtocolCases[] = {
    {"NoneRequested", "chat", "", ""},
    {"FirstRegisteredInClientOrder", "chat,foo", "x,foo,chat", "foo"},
    {"CommaWithoutBlank", "chat", "chat,foo", "chat"},
    {"SpelledAsRequested", "chat", "CHAT", "CHAT"},
    {"BlankBelongsToTheName", "chat", "foo, chat", nullptr},
    {"NothingRegistered", "", "chat", nullptr},
};

class HandshakeProtocol : public testing::TestWithParam<ProtocolCase> {};

TEST_P(HandshakeProtocol, Choice) {
  const ProtocolCase& c = GetParam();
  if (c.chosen != nullptr) {
    EXPECT_EQ(kezWSChooseProtocol(c.registered, c.requested), c.chosen);
  } else {
    EXPECT_THROW(kezWSChooseProtocol(c.registered, c.requested), TkezWSException);
  }
}

INSTANTIATE_TEST_SUITE_P(Names, HandshakeProtocol, testing::ValuesIn(kProtocolCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The refusal message puts each requested name on its own line, leading blank included.
TEST(HandshakeProtocol, RefusalListsTheRequestedNamesOnePerLine) {
  try {
    kezWSChooseProtocol("chat", "foo, chat");
    FAIL();
  } catch (const TkezWSException& e) {
    EXPECT_EQ(e.Message(), "Error Protocol: foo\r\n chat\r\n not supported.");
  }
}

TEST(HandshakeOrigin, ExactOriginsAndMasks) {
  const std::string allowed = "http://a.example,*.b.example";
  EXPECT_NO_THROW(kezWSCheckOrigin("http://a.example", allowed));
  EXPECT_NO_THROW(kezWSCheckOrigin("HTTPS://WWW.B.Example", allowed));
  EXPECT_NO_THROW(kezWSCheckOrigin("", allowed));
  EXPECT_NO_THROW(kezWSCheckOrigin("http://evil", ""));
  try {
    kezWSCheckOrigin("http://c.example", allowed);
    FAIL();
  } catch (const TkezWSException& e) {
    EXPECT_EQ(e.Message(), "Origin http://c.example not allowed");
  }
}

TEST(HandshakeResponse, Rfc6455LinesWithProtocolAndExtension) {
  TkezWSHandShakeServer handshake(
      Lines({"GET / HTTP/1.1", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="}));
  TkezWSExtensions extensions;
  extensions.SetMode(appServer);
  extensions.PerMessage_Deflate().SetEnabled(true);
  // Decoding the client's offer in server mode with deflate enabled leaves one response line for
  // WriteHeader.
  extensions.DecodeExtensions("permessage-deflate");
  TStringList lines;
  kezWSRFC6455ResponseLines(handshake, "chat", &extensions, lines);
  // Expected order: status, Upgrade and Connection, then the protocol before the accept key, the
  // Server line, and the extension line last.
  TStringList expected = Lines(
      {"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade",
       "Sec-WebSocket-Protocol: chat",
       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", "Server: kezWebSockets 2023.1.0"});
  TStringList extensionLine;
  extensions.WriteHeader(extensionLine);
  ASSERT_EQ(extensionLine.Count(), 1);
  expected.AddStrings(extensionLine);
  EXPECT_EQ(lines.Text(), expected.Text());

  TStringList bare;
  // Without a protocol or an extensions object, the five lines are status, Upgrade, Connection,
  // accept and Server.
  kezWSRFC6455ResponseLines(handshake, "", nullptr, bare);
  EXPECT_EQ(bare.IndexOf("Sec-WebSocket-Protocol: chat"), -1);
  EXPECT_EQ(bare.Count(), 5);
  // Each line gets a CRLF, then comes an empty line, then the body bytes as they are, zero
  // included: 3 + 3 + 2 + 2 = 10 bytes.
  EXPECT_EQ(kezWSResponseBytes(Lines({"A", "B"}), TBytes{'x', 0}),
            std::string("A\r\nB\r\n\r\nx\0", 10));
}

}  // namespace
