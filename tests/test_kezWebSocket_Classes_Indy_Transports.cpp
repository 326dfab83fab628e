// The transports that share the connection class: hixie-76, plain TCP split at its delimiter,
// server-sent events and plain HTTP responses; and the server's frame log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "kezWireTestSupport.h"

namespace {

using namespace wiretest;

TEST(TkezWSConnection_Indy, Hixie76MessagesAndClosingHandshake) {
  TWire wire;
  wire.C->SetSpecification(spHixie76);
  wire.C->SetTransport(trpHixie76);
  wire.SendAndDrain(TBytes{0x00, 0x61, 0x62, 0xFF, 0x00, 0xFF});
  EXPECT_EQ(wire.Events, (TEvents{"text:ab", "text:"}));
  wire.SendAndDrain(TBytes{0xFF, 0x00});
  EXPECT_EQ(wire.Received(2), (TBytes{0xFF, 0x00}));
  wire.C->WriteData("hi");
  EXPECT_EQ(wire.Received(4), (TBytes{0x00, 'h', 'i', 0xFF}));
}

TEST(TkezWSConnection_Indy, PlainTCPMessagesAreSplitAtTheDelimiter) {
  TWire all;
  all.C->SetTransport(trpTCP);
  all.C->SetTCPEndOfFrameScanBuffer(eofScanAllBytes);
  all.C->AddTCPEndOfFrame('\r');
  all.C->AddTCPEndOfFrame('\n');
  all.SendAndDrain(Bytes("a\r\nb\r\nc"));
  EXPECT_EQ(all.Events, (TEvents{"binary:a\r\n", "binary:b\r\n"}));
  all.SendByteByByte(Bytes("\r\n"));  // the delimiter split across reads still ends "c"
  EXPECT_EQ(all.Events.back(), "binary:c\r\n");

  TWire none;
  none.C->SetTransport(trpTCP);
  none.SendAndDrain(Bytes("anything"));
  EXPECT_EQ(none.Events, TEvents{"binary:anything"});

  none.C->WriteData("out");
  EXPECT_EQ(Text(none.Received(3)), "out");
}

TEST(TkezWSConnection_Indy, ServerSentEventsSendTheHeaderOnceAndEndEachEvent) {
  TWire wire;
  wire.C->SetTransport(trpSSE);
  wire.C->WriteData("retry: 3000");
  wire.C->WriteData("hello");
  wire.C->WriteData("two\nlines");
  wire.C->Ping("p");
  const std::string expected = kezSSEHeaderBlock() + "retry: 3000\r\n\r\n" + "data: hello\r\n\r\n" +
                               "data: two\r\ndata: lines\r\n\r\n" + "event: Ping\ndata: p\r\n\r\n";
  EXPECT_EQ(Text(wire.Received(expected.size())), expected);
  TStringStream binary("ignored");
  wire.C->WriteData(binary);
  EXPECT_TRUE(wire.Received(1, 50ms).empty());
}

TEST(TkezWSConnection_Indy, PlainHTTPResponses) {
  TWire status(false);
  status.C->DoWriteHTTPStatus(404, "Not Found");
  EXPECT_EQ(Text(status.Received(100, 200ms)), "HTTP/1.1 404 Not Found\r\n\r\n");

  TWire redirect(false);
  TStringList headers;
  headers.Add("X-One: 1");
  redirect.C->DoWriteHTTPRedirect("https://example.org/", &headers);
  EXPECT_EQ(Text(redirect.Received(1000, 200ms)),
            "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\n"
            "Location: https://example.org/\r\nX-One: 1\r\nServer: kezWebSockets 2023.1.0\r\n\r\n");

  TWire response(false);
  response.C->SetAltSvc("Alt-Svc: h2=\":443\"");
  auto body = std::make_unique<TStringStream>("skip:body");
  body->SetPosition(5);
  response.C->DoWriteHTTPResponse(std::move(body), "text/plain", nullptr);
  EXPECT_EQ(Text(response.Received(1000, 200ms)),
            "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: text/plain\r\n"
            "Alt-Svc: h2=\":443\"\r\nServer: kezWebSockets 2023.1.0\r\n\r\nbody");
}

TEST(TkezWSConnection_Indy, TheServersFrameLogWritesOneLinePerMessage) {
  const std::string path = "/tmp/kezWSConnectionIndy_" + std::to_string(::getpid()) + ".log";
  std::remove(path.c_str());
  TkezWSIdLogFileServer server;
  server.SetFilename(path);
  server.Init();
  TWire wire;
  wire.TCP().SetOwnedIntercept(server.Accept(&wire.TCP()));
  wire.SendAndDrain(ClientFrame(0x81, "Hello"));
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_NE(text.str().find(" <<-- "), std::string::npos) << text.str();
  EXPECT_NE(text.str().find(": [text] Hello\r\n"), std::string::npos) << text.str();
  wire.TCP().SetIntercept(nullptr);
  std::remove(path.c_str());
}

}  // namespace
