// The server's TCP server on loopback: HTTP processing as the default work of a connection, an
// execute step that replaces it, the start and stop events, and TLS chosen per port.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "IdSSLOpenSSL.h"
#include "IdTCPClient.h"
#include "NetTestSupport.h"
#include "TestCertificates.h"
#include "kezWebSocket_CustomServer.h"

namespace {

using nettest::RawSocket;

// Everything a peer receives until the server closes.
std::string ReceiveAll(const RawSocket& peer) {
  std::string all;
  // ReceiveSome returns an empty string once the server has closed, which ends the loop. Every
  // part before that is appended in order.
  for (std::string part; !(part = peer.ReceiveSome()).empty();) all += part;
  return all;
}

// With no OnExecute, each connection is handled as HTTP. The percent-encoded path "/a%20b" reaches
// the handler decoded as "/a b". Connection: close makes the server close the socket, so
// ReceiveAll returns.
TEST(CustomServer, ServesHTTPWithoutAnExecuteStep) {
  TkezWSHTTPCustomServer server;
  server.Bindings().Add("127.0.0.1", 0);
  server.HTTP().OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo& request,
                                  TIdHTTPResponseInfo& response) {
    response.ContentText = "document " + request.Document;
  };
  server.SetActive(true);
  RawSocket peer = RawSocket::Connect(server.Bindings()[0]->Port());
  peer.Send("GET /a%20b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string response = ReceiveAll(peer);
  // rfind at position 0 returns 0 only when the response starts with the status line.
  EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
  EXPECT_NE(response.find("Server: kezWebSockets 2023.1.0\r\n"), std::string::npos);
  EXPECT_NE(response.find("\r\n\r\ndocument /a b"), std::string::npos);
  server.SetActive(false);
}

TEST(CustomServer, ExecuteStepReplacesHTTPAndRunsWhileConnected) {
  TkezWSHTTPCustomServer server;
  server.Bindings().Add("127.0.0.1", 0);
  std::atomic<int> passes{0};
  // Replaces HTTP handling: the request bytes come back unparsed with an "echo:" prefix. The step
  // runs again and again while the peer stays connected, so two sends give more than one pass.
  server.OnExecute = [&](TIdContext* context) {
    ++passes;
    TIdIOHandler& io = *context->Connection()->IOHandler();
    // Waits up to 10 ms for new bytes, and also handles bytes already sitting in the input buffer.
    if (io.CheckForDataOnSource(10) || !io.InputBufferIsEmpty()) {
      io.Write("echo:" + io.InputBuffer().ExtractToString());
    }
  };
  server.SetActive(true);
  RawSocket peer = RawSocket::Connect(server.Bindings()[0]->Port());
  peer.Send("GET / HTTP/1.1\r\n\r\n");
  // 23 bytes: the 5 of "echo:" plus the 18 of the request line and its two CRLFs.
  EXPECT_EQ(peer.Receive(23), "echo:GET / HTTP/1.1\r\n\r\n");
  peer.Send("more");
  EXPECT_EQ(peer.Receive(9), "echo:more");
  EXPECT_GT(passes.load(), 1);
  server.SetActive(false);
}

TEST(CustomServer, StartupAfterListenersOpenShutdownAfterTheyClose) {
  TkezWSHTTPCustomServer server;
  server.Bindings().Add("127.0.0.1", 0);
  std::vector<std::string> events;
  uint16_t port = 0;
  // OnStartup fires with the listener already open, so a connect from inside the event succeeds.
  // The port is kept for the shutdown check.
  server.OnStartup = [&](TObject*) {
    // The listener is open: a client gets in.
    port = server.Bindings()[0]->Port();
    RawSocket::Connect(port);
    events.push_back("startup");
  };
  server.OnShutdown = [&](TObject*) {
    events.push_back("shutdown");
    // OnShutdown fires after the listener has closed, so the same connect must throw.
    EXPECT_THROW(RawSocket::Connect(port), std::runtime_error);
  };
  server.SetActive(true);
  server.SetActive(false);
  EXPECT_EQ(events, (std::vector<std::string>{"startup", "shutdown"}));
}

TEST(CustomServer, TLSOnTheQueriedPortOnly) {
  const TestCertificates& certificates = TestCertificates::Get();
  TIdServerIOHandlerSSLOpenSSL tls;
  tls.SSLOptions.CertFile = certificates.ServerCert;
  tls.SSLOptions.KeyFile = certificates.ServerKey;

  TkezWSHTTPCustomServer server;
  server.Bindings().Add("127.0.0.1", 0);
  server.Bindings().Add("127.0.0.1", 0);
  server.SetIOHandler(&tls);
  server.HTTP().OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& response) {
    response.ContentText = "ok";
  };
  // The first activation only learns the two ports the system picks. The server then stops so that
  // OnQuerySSLPort can be set before the real start.
  server.SetActive(true);
  const uint16_t plainPort = server.Bindings()[0]->Port();
  const uint16_t tlsPort = server.Bindings()[1]->Port();
  server.SetActive(false);
  server.OnQuerySSLPort = [tlsPort](uint16_t port) { return port == tlsPort; };
  // The bindings are fixed to the learned ports, so tlsPort, captured by OnQuerySSLPort, names a
  // listener again after reactivation.
  server.Bindings()[0]->SetPort(plainPort);
  server.Bindings()[1]->SetPort(tlsPort);
  server.SetActive(true);

  // The port the query rejects serves plain HTTP, even though a TLS I/O handler is set.
  RawSocket plain = RawSocket::Connect(plainPort);
  plain.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(ReceiveAll(plain).find("\r\n\r\nok"), std::string::npos);

  TIdSSLIOHandlerSocketOpenSSL clientTLS;
  TIdTCPClient client;
  client.ClientIOHandler = &clientTLS;
  client.ConnectTimeout = 5000;
  client.ReadTimeout = 5000;
  client.Connect("127.0.0.1", tlsPort);
  client.IOHandler()->Write("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string response;
  // Reads until the server has closed and the buffer is drained, so no tail of the response is
  // lost.
  while (client.Connected() || !client.IOHandler()->InputBufferIsEmpty()) {
    client.IOHandler()->CheckForDataOnSource(100);
    response += client.IOHandler()->InputBuffer().ExtractToString();
  }
  EXPECT_NE(response.find("\r\n\r\nok"), std::string::npos) << response;
  server.SetActive(false);
}

}  // namespace
