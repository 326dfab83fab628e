// The client over TLS against the engine's own TLS server: verification on by default (the
// system's roots and RootCertFile), the host name checked, turning it off on purpose, client
// certificates, and ALPN without "h2", which a server with HTTP/2 would otherwise pick.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IdCustomHTTPServer.h"
#include "TestCertificates.h"
#include "kezServerTestSupport.h"
#include "kezWebSocket_Client.h"

using servertest::WaitUntil;

namespace {

// Starts an echo server that serves TLS with the test server certificate and key. With
// aClientCertificate it also trusts the test CA and fails a handshake that brings no client
// certificate. aHTTP2 switches HTTP/2 on, so the ALPN test can face a server that could pick "h2".
// The TLS options are copied out, changed and written back with SetSSLOptions. All settings go in
// before Start().
struct TLSEchoServer : servertest::Server {
  explicit TLSEchoServer(bool aHTTP2 = false, bool aClientCertificate = false) {
    const TestCertificates& certificates = TestCertificates::Get();
    TkezWSSSL_Options ssl = Object->SSLOptions();
    ssl.CertFile = certificates.ServerCert;
    ssl.KeyFile = certificates.ServerKey;
    if (aClientCertificate) {
      ssl.RootCertFile = certificates.CA;
      ssl.VerifyCertificate = true;
      ssl.VerifyCertificate_Options.FailIfNoCertificate = true;
    }
    Object->SetSSLOptions(ssl);
    Object->SetSSL(true);
    TkezWSHTTP2Server_Options http2;
    http2.Enabled = aHTTP2;
    Object->SetHTTP2Options(http2);
    // Each text comes straight back to its sender, which is how ConnectOnce sees data cross the
    // TLS session.
    Object->OnMessage = [](TkezWSConnection* c, const std::string& text) { c->WriteData(text); };
    Start();
  }
};

// What one connection attempt produced. Exception holds the last OnException text and stays empty
// if nothing was raised. Echo stays empty until a message comes back. ALPN is filled only when
// Connect succeeded.
struct TOutcome {
  bool Connected = false;
  std::string Exception;
  std::string Echo;
  std::string ALPN;
};

// Makes a fresh client for every attempt, so no TLS setting or connection state carries over from
// one case to the next. The handlers write into outcome from the client's own threads, so every
// access to outcome, including the final copy, holds the mutex.
TOutcome ConnectOnce(uint16_t aPort, const std::string& aHost,
                     const std::function<void(TkezWSTLS_Options&)>& aConfigure) {
  TkezWSClient client;
  std::mutex lock;
  TOutcome outcome;
  client.OnException = [&](TkezWSConnection*, const std::exception& e) {
    std::lock_guard<std::mutex> hold(lock);
    outcome.Exception = e.what();
  };
  client.OnMessage = [&](TkezWSConnection*, const std::string& text) {
    std::lock_guard<std::mutex> hold(lock);
    outcome.Echo = text;
  };
  client.SetURL("wss://" + aHost + ":" + std::to_string(aPort) + "/");
  // aConfigure edits the client's TLS options in place before Connect, so its settings apply to
  // this handshake.
  aConfigure(client.TLSOptions());
  outcome.Connected = client.Connect(5000);
  if (outcome.Connected) {
    // The client's connection is taken as a TkezWSConnectionClient to read the protocol that the
    // TLS handshake agreed on.
    outcome.ALPN = static_cast<TkezWSConnectionClient*>(client.Connection().get())->ALPNProtocol;
    client.WriteData("over tls");
    // The result is not checked here: a missing echo shows up as an empty Echo in the caller's
    // expectations.
    WaitUntil([&] {
      std::lock_guard<std::mutex> hold(lock);
      return !outcome.Echo.empty();
    });
  }
  // Disconnect runs whether or not the connect succeeded, so a refused attempt also leaves no
  // client running.
  client.Disconnect(1000);
  std::lock_guard<std::mutex> hold(lock);
  return outcome;
}

}  // namespace

// One server and a table of client setups. A client that sets no root must fail, since
// verification is on without being asked for. The rogue CA's root must fail too. Only switching
// VerifyCertificate off lets a client in without any root.
TEST(kezWSClientTLS, VerificationByDefault) {
  const TestCertificates& certificates = TestCertificates::Get();
  TLSEchoServer server;
  struct Case {
    const char* name;
    const char* host;
    std::function<void(TkezWSTLS_Options&)> configure;
    bool connects;
  };
  const Case cases[] = {
      {"trusted root, name matches", "localhost",
       [&](TkezWSTLS_Options& tls) { tls.RootCertFile = certificates.CA; }, true},
      {"trusted root, address matches", "127.0.0.1",
       [&](TkezWSTLS_Options& tls) { tls.RootCertFile = certificates.CA; }, true},
      {"unknown root", "localhost", [](TkezWSTLS_Options&) {}, false},
      {"another authority's root", "localhost",
       [&](TkezWSTLS_Options& tls) { tls.RootCertFile = certificates.RogueCA; }, false},
      {"verification turned off", "localhost",
       [](TkezWSTLS_Options& tls) { tls.VerifyCertificate = false; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TOutcome outcome = ConnectOnce(server.Port(), c.host, c.configure);
    // The exception text is printed when the outcome differs from the expected one, to say why.
    EXPECT_EQ(outcome.Connected, c.connects) << outcome.Exception;
    if (c.connects) {
      EXPECT_EQ(outcome.Echo, "over tls");
    } else {
      // A refused connection must be reported through OnException, not only through Connect
      // returning false.
      EXPECT_FALSE(outcome.Exception.empty());
    }
  }
}

TEST(kezWSClientTLS, WrongHostNameIsRefused) {
  // The certificate names localhost and 127.0.0.1, not 127.0.0.2.
  const TestCertificates& certificates = TestCertificates::Get();
  servertest::Server other;
  TkezWSSSL_Options ssl = other->SSLOptions();
  ssl.CertFile = certificates.ServerCert;
  ssl.KeyFile = certificates.ServerKey;
  other->SetSSLOptions(ssl);
  other->SetSSL(true);
  other->Bindings().Clear();
  other->Bindings().Add("127.0.0.2", 0);
  other.Start();
  const TOutcome outcome = ConnectOnce(other.Port(), "127.0.0.2", [&](TkezWSTLS_Options& tls) {
    tls.RootCertFile = certificates.CA;
  });
  EXPECT_FALSE(outcome.Connected);
  EXPECT_FALSE(outcome.Exception.empty());
}

// The server demands a client certificate. A client that sends the test client certificate and key
// is accepted under the CA the server trusts. The same client without them must not connect.
TEST(kezWSClientTLS, ClientCertificate) {
  const TestCertificates& certificates = TestCertificates::Get();
  TLSEchoServer server(false, true);
  const TOutcome with = ConnectOnce(server.Port(), "localhost", [&](TkezWSTLS_Options& tls) {
    tls.RootCertFile = certificates.CA;
    tls.CertFile = certificates.ClientCert;
    tls.KeyFile = certificates.ClientKey;
  });
  EXPECT_TRUE(with.Connected) << with.Exception;
  EXPECT_EQ(with.Echo, "over tls");
  const TOutcome without = ConnectOnce(server.Port(), "localhost", [&](TkezWSTLS_Options& tls) {
    tls.RootCertFile = certificates.CA;
  });
  EXPECT_FALSE(without.Connected);
}

// The client lists "h2" before "http/1.1" and the server has HTTP/2 on, yet the agreed protocol
// must not be "h2". The WebSocket echo must still work over the HTTP/1.1 upgrade.
TEST(kezWSClientTLS, H2IsNotOfferedSoAnHTTP2ServerAnswersHTTP11) {
  const TestCertificates& certificates = TestCertificates::Get();
  TLSEchoServer server(true);
  const TOutcome outcome = ConnectOnce(server.Port(), "localhost", [&](TkezWSTLS_Options& tls) {
    tls.RootCertFile = certificates.CA;
    tls.ALPNProtocols.Add("h2");
    tls.ALPNProtocols.Add("http/1.1");
  });
  EXPECT_TRUE(outcome.Connected) << outcome.Exception;
  EXPECT_EQ(outcome.Echo, "over tls");
  EXPECT_NE(outcome.ALPN, "h2");
}

TEST(kezWSClientTLS, HandlerEventsSupplyOrAdjustTheHandler) {
  // TLSOptions trust no root here: only what the events do lets the client in.
  const TestCertificates& certificates = TestCertificates::Get();
  TLSEchoServer server;
  const std::string url = "wss://localhost:" + std::to_string(server.Port()) + "/";
  {
    TkezWSClient client;
    client.SetURL(url);
    // Counts how many times the event asks for a client-side handler. Exactly one request per
    // Connect is expected.
    std::atomic<int> types{0};
    client.OnSSLGetHandler = [&](TObject*, TwsSSLHandler aType,
                                 std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL>& aHandler) {
      if (aType == sslClient) ++types;
      // The event hands over a handler it built itself, with the CA as root and peer verification
      // on. The client then uses this handler in place of one built from TLSOptions.
      aHandler = std::make_unique<TIdSSLIOHandlerSocketOpenSSL>();
      aHandler->SSLOptions.RootCertFile = certificates.CA;
      aHandler->SSLOptions.VerifyMode = TIdSSLVerifyModeSet{sslvrfPeer};
    };
    EXPECT_TRUE(client.Connect(5000));
    EXPECT_EQ(types.load(), 1);
  }
  {
    TkezWSClient client;
    client.SetURL(url);
    // Here the client builds the handler from TLSOptions first. The event only adds the CA to it.
    client.OnSSLAfterCreateHandler = [&](TObject*, TwsSSLHandler aType,
                                         TIdSSLIOHandlerSocketOpenSSL& aHandler) {
      EXPECT_EQ(aType, sslClient);
      // What the client set up from TLSOptions is there to adjust.
      EXPECT_TRUE(aHandler.SSLOptions.VerifyMode.Contains(sslvrfPeer));
      aHandler.SSLOptions.RootCertFile = certificates.CA;
    };
    EXPECT_TRUE(client.Connect(5000));
  }
  // The same URL with no events must be refused. This shows that the two connections above got in
  // only through what their events did.
  TkezWSClient refused;
  refused.SetURL(url);
  EXPECT_FALSE(refused.Connect(5000));
}

// The balancer: an HTTP server of the engine's own answering the client's binding request.
namespace {

// A loopback HTTP server on a system-picked port. Every GET records its document and is answered
// with Answer as JSON; Answer is empty until Send or a test sets it. Requests arrive on server
// threads, so Answer and Documents are only touched under Lock.
struct TBalancer {
  TIdHTTPServer Server;
  std::mutex Lock;
  std::string Answer;                  // under Lock
  std::vector<std::string> Documents;  // under Lock

  TBalancer() {
    Server.Bindings().Add("127.0.0.1", 0);
    Server.HTTP().OnCommandGet = [this](TIdContext*, TIdHTTPRequestInfo& request,
                                        TIdHTTPResponseInfo& response) {
      std::lock_guard<std::mutex> hold(Lock);
      Documents.push_back(request.Document);
      response.SetContentType("application/json");
      response.ContentText = Answer;
    };
    Server.SetActive(true);
  }
  ~TBalancer() { Server.SetActive(false); }
  // Read after activation, when the first binding holds the port the system picked.
  uint16_t Port() { return Server.Bindings()[0]->Port(); }
  void Send(const std::string& aHost, uint16_t aPort, bool aSSL) {
    std::lock_guard<std::mutex> hold(Lock);
    // For example, Send("localhost", 8443, true) sets the answer
    // {"method":"kez@lb@server@binding","host":"localhost","port":8443,"ssl":true}.
    Answer = R"({"method":"kez@lb@server@binding","host":")" + aHost + R"(","port":)" +
             std::to_string(aPort) + R"(,"ssl":)" + (aSSL ? "true" : "false") + "}";
  }
};

// A client that can reach a working server only through the balancer's answer or its Servers list.
// The CA root is set so that a TLS target is trusted. Balancer errors and the last echo are
// collected under Lock, since the events fire on client threads.
struct TBalancedClient {
  TkezWSClient Client;
  std::mutex Lock;
  std::vector<std::string> Errors;  // under Lock
  std::string Echo;                 // under Lock

  explicit TBalancedClient(uint16_t aBalancerPort) {
    // Nothing listens where the client would go on its own.
    Client.SetURL("ws://127.0.0.1:1/");
    Client.TLSOptions().RootCertFile = TestCertificates::Get().CA;
    Client.LoadBalancer().Enabled = true;
    Client.LoadBalancer().Host = "127.0.0.1";
    Client.LoadBalancer().Port = aBalancerPort;
    Client.OnLoadBalancerError = [this](TObject*, const std::string& error) {
      std::lock_guard<std::mutex> hold(Lock);
      Errors.push_back(error);
    };
    Client.OnMessage = [this](TkezWSConnection*, const std::string& text) {
      std::lock_guard<std::mutex> hold(Lock);
      Echo = text;
    };
  }
  // Connects, and answers whether a message came back.
  bool Echoes() {
    // Returns false at once if Connect fails. Otherwise it returns whether WaitUntil saw the echo
    // in time.
    if (!Client.Connect(5000)) return false;
    Client.WriteData("balanced");
    return WaitUntil([this] {
      std::lock_guard<std::mutex> hold(Lock);
      return Echo == "balanced";
    });
  }
  size_t ErrorCount() {
    std::lock_guard<std::mutex> hold(Lock);
    return Errors.size();
  }
};

}  // namespace

TEST(kezWSClientBalancer, TheBalancersAnswerChoosesServerAndTLS) {
  TLSEchoServer secure;
  servertest::Server plain;
  plain->OnMessage = [](TkezWSConnection* c, const std::string& text) { c->WriteData(text); };
  plain.Start();
  TBalancer balancer;

  // A client set up for plain WebSocket is sent to a TLS server: TLS follows the answer.
  balancer.Send("localhost", secure.Port(), true);
  {
    TBalancedClient balanced(balancer.Port());
    EXPECT_TRUE(balanced.Echoes());
    // After connecting, the client's TLS, Host and Port show the balancer's answer rather than the
    // URL it was set up with.
    EXPECT_TRUE(balanced.Client.TLS);
    EXPECT_EQ(balanced.Client.Host, "localhost");
    EXPECT_EQ(balanced.Client.Port, secure.Port());
    EXPECT_EQ(balanced.ErrorCount(), 0u);
  }
  balancer.Send("127.0.0.1", plain.Port(), false);
  {
    TBalancedClient balanced(balancer.Port());
    balanced.Client.TLS = true;  // asks the balancer over https, which it does not speak
    EXPECT_FALSE(balanced.Echoes());
    // Exactly one balancer error is reported, and the client does not connect.
    EXPECT_EQ(balanced.ErrorCount(), 1u);
  }
  {
    // The same plain answer, with TLS left at its default, reaches the plain echo server.
    TBalancedClient balanced(balancer.Port());
    EXPECT_TRUE(balanced.Echoes());
    EXPECT_FALSE(balanced.Client.TLS);
    EXPECT_EQ(balanced.Client.Port, plain.Port());
  }
  // The last request path is the client's binding query. Documents is read under the balancer's
  // lock.
  std::lock_guard<std::mutex> hold(balancer.Lock);
  ASSERT_FALSE(balancer.Documents.empty());
  EXPECT_EQ(balancer.Documents.back(), "/kez@lb@client@get@binding");
}

TEST(kezWSClientBalancer, WithoutAnAnswerTheServersListIsTried) {
  TLSEchoServer secure;
  TBalancer balancer;
  {
    // The balancer does not answer at all.
    TBalancedClient balanced(1);
    balanced.Client.LoadBalancer().Servers.Add("wss://localhost:" + std::to_string(secure.Port()));
    EXPECT_TRUE(balanced.Echoes());
    EXPECT_EQ(balanced.ErrorCount(), 1u);
    EXPECT_TRUE(balanced.Client.TLS);
  }
  {
    // It answers with something that names no server; lines that do not split are passed over.
    {
      std::lock_guard<std::mutex> hold(balancer.Lock);
      // Set directly rather than through Send, so the reply names no server.
      balancer.Answer = "no binding";
    }
    TBalancedClient balanced(balancer.Port());
    balanced.Client.LoadBalancer().Servers.Add("not an endpoint");
    balanced.Client.LoadBalancer().Servers.Add("wss://localhost:" + std::to_string(secure.Port()));
    // Each activation picks ten times at random: one pick in two is the server.
    for (int i = 0; i < 3 && !balanced.Client.TLS; ++i) balanced.Echoes();
    EXPECT_TRUE(balanced.Client.TLS);
    // At least one error, since every activation that asks the balancer adds one.
    EXPECT_GE(balanced.ErrorCount(), 1u);
  }
}
