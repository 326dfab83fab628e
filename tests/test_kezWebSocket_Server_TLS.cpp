// The server with TLS on loopback: upgrades and built-in files over TLS, plain and TLS ports side
// by side, the watchdog's monitor connecting over TLS, what the TLS settings let through, the
// handler's hooks and ALPN, files that cannot be loaded, the front-end's single-byte guard, and
// switching TLS on an active server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IdSSLOpenSSL.h"
#include "IdTCPClient.h"
#include "TestCertificates.h"
#include "kezServerTestSupport.h"

namespace {

using namespace servertest;

// Sends a request over TLS and returns what comes back until the server closes or, with
// untilText, until that text has arrived. configure adjusts the client's TLS settings.
std::string TLSExchange(uint16_t port, const std::string& request,
                        const std::string& untilText = "",
                        const std::function<void(TIdSSLIOHandlerSocketOpenSSL&)>& configure = {}) {
  // The handler is declared before the client and handed over by address, so it outlives the
  // client, which is destroyed first. configure runs before Connect so its settings apply to the
  // handshake. Any exception from the handshake or the reads reaches the caller.
  TIdSSLIOHandlerSocketOpenSSL tls;
  if (configure) configure(tls);
  TIdTCPClient client;
  client.ClientIOHandler = &tls;
  client.ConnectTimeout = 5000;
  client.ReadTimeout = 5000;
  client.Connect("127.0.0.1", port);
  client.IOHandler()->Write(request);
  std::string response;
  // The deadline ends the loop even when the server keeps the socket open and untilText never
  // comes. The loop also goes on after the peer has closed while bytes are still buffered, so an
  // answer sent just before a close is kept.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((client.Connected() || !client.IOHandler()->InputBufferIsEmpty()) &&
         std::chrono::steady_clock::now() < deadline) {
    // Waits up to 50 ms for bytes, then moves all buffered input into response. With untilText
    // "\r\n\r\n" an upgrade returns at the end of the header block instead of waiting for a close
    // that an upgraded socket does not send.
    client.IOHandler()->CheckForDataOnSource(50);
    response += client.IOHandler()->InputBuffer().ExtractToString();
    if (!untilText.empty() && response.find(untilText) != std::string::npos) break;
  }
  return response;
}

// Uses the encrypted key with its password, so each activation also goes through the password
// step. With port 0 the server's usual port answers TLS, as the tests below rely on. A nonzero
// port picks which binding does, as PlainAndTLSPortsSideBySide shows.
void EnableTLS(TkezWebSocketHTTPServer& server, int32_t port = 0) {
  const TestCertificates& certificates = TestCertificates::Get();
  TkezWSSSL_Options ssl = server.SSLOptions();
  ssl.CertFile = certificates.ServerCert;
  ssl.KeyFile = certificates.ServerKeyEncrypted;
  ssl.Password = TestCertificates::Password;
  ssl.Port = port;
  server.SetSSLOptions(ssl);
  // SetSSL comes after SetSSLOptions. In HooksAroundTheHandler, the handler built at SetSSL
  // already answers the key's password from options set before it.
  server.SetSSL(true);
}

// A complete RFC 6455 upgrade request. The 101 answer's headers end in an empty line, which is why
// callers stop reading at "\r\n\r\n".
const std::string kUpgrade =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// Pins the defaults, so any change to them shows here. An untouched server has TLS off, no files
// or password, and no client-certificate checks.
TEST(ServerTLS, SettingsDefaults) {
  TkezWebSocketHTTPServer server;
  const TkezWSSSL_Options ssl = server.SSLOptions();
  EXPECT_EQ(ssl.CertFile, "");
  EXPECT_EQ(ssl.KeyFile, "");
  EXPECT_EQ(ssl.RootCertFile, "");
  EXPECT_EQ(ssl.Password, "");
  EXPECT_EQ(ssl.Port, 0);
  EXPECT_EQ(ssl.Version, tlsUndefined);
  EXPECT_FALSE(ssl.VerifyCertificate);
  EXPECT_EQ(ssl.VerifyDepth, 0);
  EXPECT_FALSE(ssl.VerifyCertificate_Options.FailIfNoCertificate);
  EXPECT_FALSE(ssl.VerifyCertificate_Options.VerifyClientOnce);
  EXPECT_EQ(ssl.OpenSSL_Options.APIVersion, oslAPI_1_0);
  EXPECT_EQ(ssl.OpenSSL_Options.LibPath, oslpNone);
  EXPECT_EQ(ssl.OpenSSL_Options.LibPathCustom, "");
  EXPECT_EQ(ssl.OpenSSL_Options.UnixSymLinks, oslsSymLinksDefault);
  EXPECT_FALSE(ssl.OpenSSL_Options.ECDHE);
  EXPECT_FALSE(server.SSL());
}

// On the readiness engine a handshake goes in steps: peers that connect and say nothing, or say
// half a hello, hold up neither the engine's one work thread nor the next client, and cost no
// thread; their handshakes time out on the engine's timer.
TEST(ServerTLS, SilentPeersHoldUpNoHandshakeOnTheReadinessEngine) {
  Server server;
  EnableTLS(*server.Object);
  UseReadinessEngine(server, 1, 1);
  server->OnMessage = [](TkezWSConnection* c, const std::string& text) { c->WriteData(text); };
  server.Start();
  // Counted after Start, so threads made at activation are in the baseline. The later check shows
  // that twenty pending handshakes and one finished handshake added none.
  const int threads = nettest::ThreadsOfThisProcess();
  std::vector<RawSocket> silent;
  // Even-numbered peers send nothing and odd ones send part of a record. This covers a peer stuck
  // before its first byte and one stuck in the middle of a record.
  for (int i = 0; i < 20; ++i) {
    silent.push_back(RawSocket::Connect(server.Port()));
    // The first bytes of a ClientHello record, and no more.
    if (i % 2 == 1) silent.back().Send(std::string("\x16\x03\x01\x02\x00\x01", 6));
  }
  // rfind with position 0 checks that the response begins with the status line. With the engine's
  // single work thread, this answer arriving shows the silent handshakes were not holding it.
  EXPECT_EQ(TLSExchange(server.Port(), kUpgrade, "\r\n\r\n")
                .rfind("HTTP/1.1 101 Switching Protocols\r\n", 0),
            0u);
  EXPECT_LE(nettest::ThreadsOfThisProcess(), threads);
  // Deactivating also ends the half-open connections: each silent peer sees its socket close.
  server->SetActive(false);
  for (RawSocket& peer : silent) EXPECT_TRUE(peer.WaitClosed());
}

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
  // The built-in page is served because HTMLFiles is on. Its links must carry https and wss with
  // the bound port, so the page follows the listener's TLS state and port.
  std::string page =
      TLSExchange(server.Port(), "GET /kezWebSockets.html HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string endpoint = "127.0.0.1:" + std::to_string(server.Port());
  EXPECT_NE(page.find("https://" + endpoint + "/kezWebSockets.js"), std::string::npos);
  EXPECT_NE(page.find("wss://" + endpoint), std::string::npos);
  server->SetActive(false);
  // The server is inactive here, so turning TLS off shows in SSL() at once.
  server->SetSSL(false);
  EXPECT_FALSE(server->SSL());
}

TEST(ServerTLS, PlainAndTLSPortsSideBySide) {
  Server server;
  // A second loopback binding on port 0. One start lets the system pick both ports, which are then
  // reused so the TLS port can be named before TLS is enabled.
  server->Bindings().Add("127.0.0.1", 0);
  server.Start();  // learn two free ports
  const uint16_t plainPort = server->Bindings()[0]->Port();
  const uint16_t tlsPort = server->Bindings()[1]->Port();
  server->SetActive(false);
  // Naming the second binding's port makes only that binding TLS. The first stays plain, as the
  // two checks below show.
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
  // No other client connects, so every TCP connect here is the watchdog's monitor. With a
  // one-second interval, two connects within eight seconds mean at least two checks ran over TLS.
  ASSERT_TRUE(WaitUntil([&] { return tcpConnects >= 2; }, 8000));
  // OnStartup fires once per activation, so a failed check, which restarts the server (see
  // FailingMonitorRestartsTheServer), would raise this to 2.
  EXPECT_EQ(startups.load(), 1);  // every check succeeded: no restart
  EXPECT_EQ(appEvents.load(), 0);
}

// A refused client yields either the "failed:" text from TryTLSUpgrade or whatever the server
// sent. Neither begins with the 101 status line, so this one check covers both outcomes.
bool Upgraded(const std::string& response) {
  return response.rfind("HTTP/1.1 101", 0) == 0;
}

// The upgrade's answer over TLS, or what came before the client's TLS session failed.
std::string TryTLSUpgrade(uint16_t port,
                          const std::function<void(TIdSSLIOHandlerSocketOpenSSL&)>& configure) {
  try {
    return TLSExchange(port, kUpgrade, "\r\n\r\n", configure);
  } catch (const std::exception& e) {
    // The exception text is kept in the result so the assertion message at the case shows why the
    // handshake failed.
    return std::string("failed: ") + e.what();
  }
}

// One row of the admission table: how the server's options and the client's handler differ from
// the baseline, and whether the upgrade must succeed. An empty Client keeps the client's defaults,
// because TLSExchange calls configure only when it is set.
struct AdmissionCase {
  const char* Name;
  std::function<void(TkezWSSSL_Options&)> Server;
  std::function<void(TIdSSLIOHandlerSocketOpenSSL&)> Client;
  bool Admitted;
};

TEST(ServerTLS, SettingsDecideWhichClientsGetIn) {
  const TestCertificates& certs = TestCertificates::Get();
  // Requiring a certificate takes three settings: the root to check against, VerifyCertificate to
  // ask for a certificate, and FailIfNoCertificate to refuse a handshake without one. The last row
  // leaves out the third, and a client without a certificate still gets in.
  auto requireCertificate = [&](TkezWSSSL_Options& ssl) {
    ssl.RootCertFile = certs.CA;
    ssl.VerifyCertificate = true;
    ssl.VerifyCertificate_Options.FailIfNoCertificate = true;
  };
  // Fixes the client to one protocol version, so the rows can test the server's minimum. tls1_2
  // refuses 1.0 but accepts 1.2 and 1.3, and tls1_3 refuses 1.2.
  auto pinned = [](TIdSSLVersion version) {
    return [version](TIdSSLIOHandlerSocketOpenSSL& tls) { tls.SSLOptions.SetMethod(version); };
  };
  auto presenting = [](const std::string& cert, const std::string& key) {
    return [cert, key](TIdSSLIOHandlerSocketOpenSSL& tls) {
      tls.SSLOptions.CertFile = cert;
      tls.SSLOptions.KeyFile = key;
    };
  };
  // The client is pinned to 1.2 and offers only this one suite. The server admits it only when its
  // own CipherList names the suite, not with the default list and not with ECDHE on.
  auto cbcCipher = [](TIdSSLIOHandlerSocketOpenSSL& tls) {
    tls.SSLOptions.SetMethod(sslvTLSv1_2);
    tls.SSLOptions.CipherList = "ECDHE-ECDSA-AES128-SHA256";
  };
  auto ecdhe = [](TkezWSSSL_Options& ssl) { ssl.OpenSSL_Options.ECDHE = true; };
  const AdmissionCase cases[] = {
      {"tls1_2 refuses TLS 1.0", [](auto& ssl) { ssl.Version = tls1_2; }, pinned(sslvTLSv1), false},
      {"tls1_2 serves TLS 1.2", [](auto& ssl) { ssl.Version = tls1_2; }, pinned(sslvTLSv1_2), true},
      {"tls1_2 serves TLS 1.3", [](auto& ssl) { ssl.Version = tls1_2; }, pinned(sslvTLSv1_3), true},
      {"tls1_0 serves TLS 1.0", [](auto& ssl) { ssl.Version = tls1_0; }, pinned(sslvTLSv1), true},
      {"tls1_3 refuses TLS 1.2", [](auto& ssl) { ssl.Version = tls1_3; }, pinned(sslvTLSv1_2),
       false},
      {"ECDHE list refuses a CBC cipher", ecdhe, cbcCipher, false},
      {"default list refuses a CBC cipher", [](auto&) {}, cbcCipher, false},
      {"the operator's list serves a CBC cipher",
       [](auto& ssl) { ssl.CipherList = "ECDHE-ECDSA-AES128-SHA256"; }, cbcCipher, true},
      {"ECDHE list serves AES-GCM", ecdhe, pinned(sslvTLSv1_2), true},
      {"required certificate missing", requireCertificate, {}, false},
      {"required certificate signed by the root", requireCertificate,
       presenting(certs.ClientCert, certs.ClientKey), true},
      {"required certificate of another authority", requireCertificate,
       presenting(certs.RogueCert, certs.RogueKey), false},
      {"certificate asked for, none given, none required",
       [&](auto& ssl) {
         ssl.RootCertFile = certs.CA;
         ssl.VerifyCertificate = true;
       },
       {},
       true},
  };
  // Each case builds a fresh server from default options, so no setting carries over from the
  // previous row. The unencrypted ServerKey needs no password.
  for (const AdmissionCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Server server;
    TkezWSSSL_Options ssl;
    ssl.CertFile = certs.ServerCert;
    ssl.KeyFile = certs.ServerKey;
    c.Server(ssl);
    server->SetSSLOptions(ssl);
    server->SetSSL(true);
    server.Start();
    const std::string response = TryTLSUpgrade(server.Port(), c.Client);
    EXPECT_EQ(Upgraded(response), c.Admitted) << response;
  }
}

TEST(ServerTLS, HooksAroundTheHandler) {
  Server server;
  TkezWSSSL_Options ssl;
  ssl.CertFile = TestCertificates::Get().ServerCert;
  ssl.KeyFile = TestCertificates::Get().ServerKeyEncrypted;
  ssl.Password = TestCertificates::Password;
  server->SetSSLOptions(ssl);
  std::vector<std::string> calls;
  TIdServerIOHandlerSSLOpenSSL* supplied = nullptr;
  // The hook supplies the handler through the unique_ptr reference. The raw pointer is kept in
  // supplied so the later checks can recognise the same object.
  server->OnSSLGetHandler = [&](TObject* sender, TwsSSLHandler type,
                                std::unique_ptr<TIdServerIOHandlerSSLOpenSSL>& handler) {
    EXPECT_EQ(sender, server.Object.get());
    EXPECT_EQ(type, sslServer);
    handler = std::make_unique<TIdServerIOHandlerSSLOpenSSL>();
    supplied = handler.get();
    calls.push_back("get");
  };
  server->OnSSLAfterCreateHandler = [&](TObject*, TwsSSLHandler type,
                                        TIdServerIOHandlerSSLOpenSSL& handler) {
    EXPECT_EQ(type, sslServer);
    EXPECT_EQ(&handler, supplied);
    // The server's own steps are done: the key's password comes from SSLOptions.
    std::string password;
    ASSERT_TRUE(handler.OnGetPassword);
    handler.OnGetPassword(password);
    EXPECT_EQ(password, TestCertificates::Password);
    calls.push_back("after");
  };
  server->SetSSL(true);
  // Both hooks fire during SetSSL, before any activation, and in this order.
  EXPECT_EQ(calls, (std::vector<std::string>{"get", "after"}));
  // The TCP server runs with the supplied handler instead of making its own.
  EXPECT_EQ(server->GetTCPServer().IOHandler(), supplied);
  server->SetSSL(true);  // a handler exists: nothing is made again
  EXPECT_EQ(calls.size(), 2u);
  server.Start();
  EXPECT_TRUE(Upgraded(TryTLSUpgrade(server.Port(), {})));
}

TEST(ServerTLS, EPOLLEngineCannotServeTLS) {
  Server server;
  TkezWSIOHandler_Options engine;
  engine.IOHandlerType = iohEPOLL;
  server->SetIOHandlerOptions(engine);
  try {
    // With the EPOLL engine, enabling TLS throws this message and SSL() stays false.
    server->SetSSL(true);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "The IOHandler EPOLL is not available.");
  }
  EXPECT_FALSE(server->SSL());
}

struct ALPNCase {
  const char* Name;
  bool HTTP2;
  const char* Offered;  // comma-separated
  const char* Expected;
  bool EventCalled;
};

TEST(ServerTLS, ALPNSelection) {
  // "H2" in capitals is accepted and chosen as the client spelled it. The event runs only when h2
  // is not taken, either because it is not offered or because HTTP/2 is off.
  const ALPNCase cases[] = {
      {"HTTP/2 on: h2 without the event", true, "http/1.1,H2", "H2", false},
      {"HTTP/2 on, h2 not offered: the event", true, "http/1.1", "http/1.1", true},
      {"HTTP/2 off: the event", false, "h2,http/1.1", "http/1.1", true},
  };
  for (const ALPNCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Server server;
    EnableTLS(*server.Object);
    TkezWSHTTP2Server_Options http2;
    http2.Enabled = c.HTTP2;
    server->SetHTTP2Options(http2);
    std::atomic<bool> called{false};
    server->OnSSLALPNSelect = [&](TObject*, const TStringList& offered, std::string& chosen) {
      called = true;
      // In both rows where the event runs, choosing http/1.1 here is what the client must see as
      // selected.
      if (offered.IndexOf("http/1.1") >= 0) chosen = "http/1.1";
    };
    server.Start();
    TIdSSLIOHandlerSocketOpenSSL tls;
    // Splits the comma-separated text into the protocols offered in the client's hello.
    tls.ALPNProtocols.SetDelimitedText(c.Offered);
    TIdTCPClient client;
    client.ClientIOHandler = &tls;
    client.ConnectTimeout = 5000;
    client.Connect("127.0.0.1", server.Port());
    // Connect finishes the handshake, so the selected protocol is known without sending any data.
    EXPECT_EQ(client.IOHandler()->Transport()->SelectedALPN(), c.Expected);
    EXPECT_EQ(called.load(), c.EventCalled);
    client.Disconnect();
  }
}

struct UnloadableCase {
  const char* Name;
  std::function<void(TkezWSSSL_Options&)> Break;
  std::string File;  // named in the message
};

TEST(ServerTLS, FilesThatCannotBeLoadedRefuseActivation) {
  const TestCertificates& certs = TestCertificates::Get();
  // A missing certificate, key or root file, a wrong password for the encrypted key, and a key
  // that belongs to another certificate. Each message must quote the file at fault.
  const UnloadableCase cases[] = {
      {"certificate", [&](auto& ssl) { ssl.CertFile = certs.Missing("cert.pem"); },
       certs.Missing("cert.pem")},
      {"key", [&](auto& ssl) { ssl.KeyFile = certs.Missing("key.pem"); }, certs.Missing("key.pem")},
      {"root", [&](auto& ssl) { ssl.RootCertFile = certs.Missing("root.pem"); },
       certs.Missing("root.pem")},
      {"wrong password", [&](auto& ssl) { ssl.Password = "not-the-password"; },
       certs.ServerKeyEncrypted},
      {"key of another certificate", [&](auto& ssl) { ssl.KeyFile = certs.ClientKey; },
       certs.ClientKey},
  };
  for (const UnloadableCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Server server;
    EnableTLS(*server.Object);
    // good is the working set from EnableTLS. bad is a copy with one fault, so good can restore
    // the server later.
    const TkezWSSSL_Options good = server->SSLOptions();
    TkezWSSSL_Options bad = good;
    c.Break(bad);
    server->SetSSLOptions(bad);
    try {
      server.Start();
      ADD_FAILURE() << "activated";
    } catch (const EIdOSSLError& e) {
      const std::string message = e.Message();
      EXPECT_NE(message.find("\"" + c.File + "\""), std::string::npos) << message;
      // Not even the wrong password may appear in the error message. The other rows check the real
      // one.
      EXPECT_EQ(message.find(bad.Password), std::string::npos) << message;
    }
    // A refused activation leaves the server inactive, ready to be started again.
    EXPECT_FALSE(server->Active());
    // The files are read again at every activation: mended settings start the same server.
    server->SetSSLOptions(good);
    server.Start();
    EXPECT_TRUE(Upgraded(TryTLSUpgrade(server.Port(), {})));
  }
}

// A TLS client whose first record carries one byte.
class SplitClient {
 public:
  // The handler and client are members, so the connection lives as long as the object. TLS is
  // declared before Client, so the client is destroyed first while the handler it points to still
  // exists.
  explicit SplitClient(uint16_t port) {
    Client.ClientIOHandler = &TLS;
    Client.ConnectTimeout = 5000;
    Client.Connect("127.0.0.1", port);
  }
  TIdIOHandler& IO() { return *Client.IOHandler(); }
  // What arrives within timeoutMs until untilText or the end of the stream.
  std::string Read(const std::string& untilText, int timeoutMs = 5000) {
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Exceptions are swallowed so that a connection the server drops yields whatever arrived, or
    // an empty string when nothing did.
    try {
      while (std::chrono::steady_clock::now() < deadline) {
        IO().CheckForDataOnSource(20);
        data += IO().InputBuffer().ExtractToString();
        if (data.find(untilText) != std::string::npos || !Client.Connected()) break;
      }
    } catch (const std::exception&) {
    }
    return data;
  }

  TIdSSLIOHandlerSocketOpenSSL TLS;
  TIdTCPClient Client;
};

TEST(ServerTLS, SingleByteGuard) {
  Server server;
  EnableTLS(*server.Object);
  TkezWSOptionsServer options = server->Options();
  options.ReadTimeOut = 100;  // the guard tolerates ReadStartSSL (10) waits of this length
  server->SetOptions(options);
  std::mutex lock;
  std::vector<std::string> errors;
  server->OnError = [&](TkezWSConnection*, const std::string& text) {
    std::lock_guard<std::mutex> guard(lock);
    errors.push_back(text);
  };
  server.Start();
  {
    SplitClient split(server.Port());
    // The first record carries only the request's first byte. The rest follows 20 ms later, well
    // within the guard's tolerance, and the upgrade still succeeds.
    split.IO().Write(kUpgrade.substr(0, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    split.IO().Write(kUpgrade.substr(1));
    EXPECT_TRUE(Upgraded(split.Read("\r\n\r\n")));
  }
  // This client sends one byte and then nothing. The server gives up after the guard's waits and
  // drops it without sending any answer.
  SplitClient stalled(server.Port());
  stalled.IO().Write(kUpgrade.substr(0, 1));
  EXPECT_EQ(stalled.Read("HTTP/1.1"), "");  // dropped without an answer
  EXPECT_FALSE(stalled.Client.Connected());
  std::lock_guard<std::mutex> guard(lock);
  // Exactly one error: the stalled client raises it, and the split client, which sent the rest in
  // time, raises none.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "Error starting SSL connection."), 1);
}

TEST(ServerTLS, SwitchingOnAnActiveServerAppliesAtTheNextActivation) {
  Server server;
  EnableTLS(*server.Object);
  server.Start();
  // On an active server, turning TLS off shows in SSL() at once. The open listener still speaks
  // TLS until the next activation.
  server->SetSSL(false);
  EXPECT_FALSE(server->SSL());
  // The open listeners keep the handler they run with.
  EXPECT_TRUE(Upgraded(TryTLSUpgrade(server.Port(), {})));
  server->SetActive(false);
  server.Start();
  EXPECT_TRUE(WSPeer(server.Port()).Upgraded());

  // Turning TLS on while active does the reverse: SSL() stays false and the port stays plain until
  // the server is started again.
  server->SetSSL(true);
  EXPECT_FALSE(server->SSL());
  EXPECT_TRUE(WSPeer(server.Port()).Upgraded());
  server->SetActive(false);
  server.Start();
  EXPECT_TRUE(server->SSL());
  EXPECT_TRUE(Upgraded(TryTLSUpgrade(server.Port(), {})));
}

}  // namespace
