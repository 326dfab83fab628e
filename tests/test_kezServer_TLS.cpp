// The server with TLS on loopback: upgrades and built-in files over TLS, plain and TLS ports side
// by side, and the watchdog's monitor connecting over TLS.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "IdSSLOpenSSL.h"
#include "IdTCPClient.h"
#include "TestCertificates.h"
#include "kezServerTestSupport.h"

namespace {

using namespace servertest;

// Sends a request over TLS and returns what comes back until the server closes or, with
// untilText, until that text has arrived.
std::string TLSExchange(uint16_t port, const std::string& request,
                        const std::string& untilText = "") {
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
    if (!untilText.empty() && response.find(untilText) != std::string::npos) break;
  }
  return response;
}

void EnableTLS(TkezWebSocketHTTPServer& server, int32_t port = 0) {
  const TestCertificates& certificates = TestCertificates::Get();
  TkezWSSSL_Options ssl = server.SSLOptions();
  ssl.CertFile = certificates.ServerCert;
  ssl.KeyFile = certificates.ServerKeyEncrypted;
  ssl.Password = TestCertificates::Password;
  ssl.Port = port;
  server.SetSSLOptions(ssl);
  server.SetSSL(true);
}

const std::string kUpgrade =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

TEST(ServerTLS, UpgradeAndPageOverTLS) {
  Server server;
  EnableTLS(*server.Object);
  EXPECT_TRUE(server->SSL());
  TkezWSOptionsServer options = server->Options();
  options.HTMLFiles = true;
  server->SetOptions(options);
  server.Start();
  EXPECT_EQ(TLSExchange(server.Port(), kUpgrade, "\r\n\r\n")
                .rfind("HTTP/1.1 101 Switching Protocols\r\n", 0),
            0u);
  std::string page =
      TLSExchange(server.Port(), "GET /kezWebSockets.html HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string endpoint = "127.0.0.1:" + std::to_string(server.Port());
  EXPECT_NE(page.find("https://" + endpoint + "/kezWebSockets.js"), std::string::npos);
  EXPECT_NE(page.find("wss://" + endpoint), std::string::npos);
  server->SetActive(false);
  server->SetSSL(false);
  EXPECT_FALSE(server->SSL());
}

TEST(ServerTLS, PlainAndTLSPortsSideBySide) {
  Server server;
  server->Bindings().Add("127.0.0.1", 0);
  server.Start();  // learn two free ports
  const uint16_t plainPort = server->Bindings()[0]->Port();
  const uint16_t tlsPort = server->Bindings()[1]->Port();
  server->SetActive(false);
  EnableTLS(*server.Object, tlsPort);
  server.Start();
  EXPECT_TRUE(WSPeer(plainPort).Upgraded());
  EXPECT_EQ(TLSExchange(tlsPort, kUpgrade, "\r\n\r\n").rfind("HTTP/1.1 101", 0), 0u);
}

TEST(ServerTLS, WatchDogMonitorOverTLS) {
  std::atomic<int> tcpConnects{0};
  std::atomic<int> startups{0};
  std::atomic<int> appEvents{0};
  Server server;
  EnableTLS(*server.Object);
  server->OnTCPConnect = [&](TkezWSConnection*, bool&) { ++tcpConnects; };
  server->OnStartup = [&](TObject*) { ++startups; };
  server->OnConnect = [&](TkezWSConnection*) { ++appEvents; };
  TkezWSWatchDogServer_Options watchDog;
  watchDog.Enabled = true;
  watchDog.Interval = 1;
  watchDog.Monitor.Enabled = true;
  watchDog.Monitor.Timeout = 3;
  server->SetWatchDog(watchDog);
  server.Start();
  ASSERT_TRUE(WaitUntil([&] { return tcpConnects >= 2; }, 8000));
  EXPECT_EQ(startups.load(), 1);  // every check succeeded: no restart
  EXPECT_EQ(appEvents.load(), 0);
}

}  // namespace
