// The OpenSSL handlers and their transports over real loopback sockets, against each other and
// against the openssl command line as a real peer.
#include "IdSSLOpenSSL.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "IdSSLTransport.h"
#include "TestCertificates.h"
#include "TestProcess.h"

namespace {

// A listening socket on an ephemeral loopback port.
class TestListener {
 public:
  TestListener() {
    FHandle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (FHandle < 0 || ::bind(FHandle, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(FHandle, 8) != 0 ||
        ::getsockname(FHandle, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("listen failed");
    FPort = ntohs(address.sin_port);
  }
  ~TestListener() { ::close(FHandle); }

  int Port() const { return FPort; }

  int Accept(int timeoutMs = 10000) {
    pollfd item{FHandle, POLLIN, 0};
    if (::poll(&item, 1, timeoutMs) != 1) throw std::runtime_error("nobody connected");
    int fd = ::accept4(FHandle, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) throw std::runtime_error("accept failed");
    return fd;
  }

 private:
  int FHandle = -1;
  int FPort = 0;
};

int ConnectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("connect failed");
  return fd;
}

struct SocketPair {
  int Client;
  int Server;
};

SocketPair LoopbackPair() {
  TestListener listener;
  int client = ConnectTo(listener.Port());
  return {client, listener.Accept()};
}

void SendText(TIdTransport& transport, const std::string& text) {
  transport.Send(text.data(), text.size());
}

std::string ReceiveExactly(TIdTransport& transport, size_t size) {
  std::string result(size, '\0');
  for (size_t done = 0; done < size;) {
    size_t n = transport.Receive(result.data() + done, size - done);
    if (n == 0) throw std::runtime_error("closed after " + std::to_string(done) + " bytes");
    done += n;
  }
  return result;
}

TIdSSLTransport& TLS(const TIdTransportPtr& transport) {
  return dynamic_cast<TIdSSLTransport&>(*transport);
}

// Bytes that differ with their position and the stream they belong to.
std::string Pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 251));
  return bytes;
}

class SSLOpenSSLTest : public ::testing::Test {
 protected:
  SSLOpenSSLTest() {
    Server.SSLOptions.CertFile = Certs.ServerCert;
    Server.SSLOptions.KeyFile = Certs.ServerKey;
    Client.SSLOptions.RootCertFile = Certs.CA;
    Client.SSLOptions.VerifyMode = {sslvrfPeer};
    Client.HandshakeTimeout = 10000;
  }

  struct Session {
    TIdTransportPtr Server, Client;
    std::string ServerError, ClientError;
    bool Ok() const { return ServerError.empty() && ClientError.empty(); }
  };

  // Runs both handshakes over a fresh loopback connection; a side that fails closes its socket
  // so that the other does not wait. prepare may set socket options first.
  Session Handshake(const std::string& host = "localhost",
                    const std::function<void(const SocketPair&)>& prepare = nullptr) {
    SocketPair pair = LoopbackPair();
    if (prepare) prepare(pair);
    Session session;
    session.Server = Server.MakeTransport(pair.Server, false);
    session.Client = Client.MakeClientTransport(pair.Client, host);
    std::thread serverSide([&] {
      try {
        session.Server->Open();
      } catch (const Exception& e) {
        session.ServerError = ExceptionText(e);
        session.Server->Close(false);
      }
    });
    try {
      session.Client->Open();
    } catch (const Exception& e) {
      session.ClientError = ExceptionText(e);
      session.Client->Close(false);
    }
    serverSide.join();
    return session;
  }

  // openssl s_client connected to a server transport, which has run its handshake.
  struct PeerSession {
    std::unique_ptr<TestProcess> Peer;
    TIdTransportPtr Server;
    std::string ServerError;
  };

  PeerSession AcceptSClient(const std::vector<std::string>& options) {
    TestListener listener;
    std::vector<std::string> args{
        "/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(listener.Port()),
        "-CAfile",          Certs.CA};
    args.insert(args.end(), options.begin(), options.end());
    PeerSession session;
    session.Peer = std::make_unique<TestProcess>(args);
    session.Server = Server.MakeTransport(listener.Accept(), false);
    try {
      session.Server->Open();
    } catch (const Exception& e) {
      session.ServerError = ExceptionText(e);
      session.Server->Close(false);  // s_client waits a while for the end of stream otherwise
    }
    return session;
  }

  const TestCertificates& Certs = TestCertificates::Get();
  TIdServerIOHandlerSSLOpenSSL Server;
  TIdSSLIOHandlerSocketOpenSSL Client;
};

TEST_F(SSLOpenSSLTest, RoundTripBothWays) {
  Session session = Handshake();
  ASSERT_TRUE(session.Ok()) << session.ServerError << session.ClientError;
  EXPECT_FALSE(session.Server->PassThrough());
  EXPECT_TRUE(session.Server->Connected());
  EXPECT_EQ(TLS(session.Server).ProtocolVersion(), "TLSv1.3");
  EXPECT_EQ(session.Server->SelectedALPN(), "");

  SendText(*session.Client, "hello server");
  EXPECT_EQ(ReceiveExactly(*session.Server, 12), "hello server");
  SendText(*session.Server, "hello client");
  EXPECT_EQ(ReceiveExactly(*session.Client, 12), "hello client");
}

TEST_F(SSLOpenSSLTest, ServerNameIsSentForHostNamesOnly) {
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    Session session = Handshake(host);
    ASSERT_TRUE(session.Ok()) << session.ServerError << session.ClientError;
    const char* name =
        SSL_get_servername(TLS(session.Server).SSLSocket(), TLSEXT_NAMETYPE_host_name);
    EXPECT_EQ(name != nullptr ? std::string(name) : "(none)",
              std::string(host) == "localhost" ? "localhost" : "(none)");
  }
}

TEST_F(SSLOpenSSLTest, LargeTransfersBothWaysAtOnce) {
  Session session = Handshake();
  ASSERT_TRUE(session.Ok()) << session.ServerError << session.ClientError;
  const size_t size = 6 * 1024 * 1024 + 123;
  const std::string up = Pattern(size, 1), down = Pattern(size, 2);
  std::string receivedUp, receivedDown;
  std::thread clientWriter([&] { SendText(*session.Client, up); });
  std::thread serverWriter([&] { SendText(*session.Server, down); });
  std::thread serverReader([&] { receivedUp = ReceiveExactly(*session.Server, size); });
  receivedDown = ReceiveExactly(*session.Client, size);
  clientWriter.join();
  serverWriter.join();
  serverReader.join();
  EXPECT_TRUE(receivedUp == up);
  EXPECT_TRUE(receivedDown == down);
}

// Messages of several writers arrive whole while a reader waits on the same session for data
// that comes only at the end.
TEST_F(SSLOpenSSLTest, ConcurrentWritersWithAWaitingReader) {
  Session session = Handshake();
  ASSERT_TRUE(session.Ok()) << session.ServerError << session.ClientError;
  constexpr unsigned Writers = 4, Messages = 60;
  auto message = [](unsigned writer, unsigned seq) {
    size_t size = (seq * 997 + writer * 13) % 30000 + 1;
    std::string header(12, '\0');
    uint32_t fields[3] = {writer, seq, static_cast<uint32_t>(size)};
    std::memcpy(header.data(), fields, sizeof fields);
    return header + Pattern(size, writer * 1000 + seq);
  };

  std::string fromClient;
  std::thread reader([&] { fromClient = ReceiveExactly(*session.Server, 4); });
  std::vector<std::thread> writers;
  for (unsigned w = 0; w < Writers; ++w) {
    writers.emplace_back([&, w] {
      for (unsigned seq = 0; seq < Messages; ++seq) SendText(*session.Server, message(w, seq));
    });
  }
  unsigned next[Writers] = {};
  for (unsigned count = 0; count < Writers * Messages; ++count) {
    std::string header = ReceiveExactly(*session.Client, 12);
    uint32_t fields[3];
    std::memcpy(fields, header.data(), sizeof fields);
    ASSERT_LT(fields[0], Writers);
    ASSERT_EQ(fields[1], next[fields[0]]) << "writer " << fields[0];
    std::string whole = header + ReceiveExactly(*session.Client, fields[2]);
    ASSERT_TRUE(whole == message(fields[0], fields[1])) << "message interleaved or damaged";
    ++next[fields[0]];
  }
  for (auto& writer : writers) writer.join();
  SendText(*session.Client, "done");
  reader.join();
  EXPECT_EQ(fromClient, "done");
}

// A writer blocked because the peer does not read leaves the session free for the reader.
TEST_F(SSLOpenSSLTest, ReaderProceedsWhileAWriterIsBlocked) {
  Session session = Handshake("localhost", [](const SocketPair& pair) {
    int small = 64 * 1024;
    ::setsockopt(pair.Server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(pair.Client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  });
  ASSERT_TRUE(session.Ok()) << session.ServerError << session.ClientError;
  const size_t size = 8 * 1024 * 1024;
  std::atomic<bool> writerDone{false};
  std::thread writer([&] {
    SendText(*session.Server, Pattern(size, 3));
    writerDone = true;
  });
  SendText(*session.Client, "ping");
  EXPECT_EQ(ReceiveExactly(*session.Server, 4), "ping");
  EXPECT_FALSE(writerDone.load()) << "the socket buffers cannot hold what was written";
  EXPECT_TRUE(ReceiveExactly(*session.Client, size) == Pattern(size, 3));
  writer.join();
}

TEST_F(SSLOpenSSLTest, WaitReadableCountsBytesAlreadyDecrypted) {
  Session session = Handshake();
  ASSERT_TRUE(session.Ok()) << session.ServerError << session.ClientError;
  EXPECT_FALSE(session.Server->WaitReadable(20));
  SendText(*session.Client, Pattern(100, 4));
  ASSERT_TRUE(session.Server->WaitReadable(10000));
  char part[10];
  ASSERT_EQ(session.Server->Receive(part, sizeof part), sizeof part);
  // The other 90 bytes came in the same record: the socket is empty, OpenSSL holds them.
  pollfd item{session.Server->Handle(), POLLIN, 0};
  EXPECT_EQ(::poll(&item, 1, 0), 0);
  EXPECT_TRUE(session.Server->WaitReadable(0));
  EXPECT_EQ(ReceiveExactly(*session.Server, 90), Pattern(100, 4).substr(10));
  EXPECT_FALSE(session.Server->WaitReadable(0));
}

struct VersionCase {
  const char* Name;
  TIdSSLVersions Server;
  TIdSSLVersion Client;
  const char* Expected;  // the version agreed, or empty when the handshake must fail
};

TEST_F(SSLOpenSSLTest, VersionsArePinnedOrNegotiated) {
  const VersionCase cases[] = {
      {"1.2 refuses a 1.0 client", {sslvTLSv1_2}, sslvTLSv1, ""},
      {"1.0 asked for explicitly works", {sslvTLSv1}, sslvTLSv1, "TLSv1"},
      {"1.1 asked for explicitly works", {sslvTLSv1_1}, sslvTLSv1_1, "TLSv1.1"},
      {"1.2 with a negotiating client", {sslvTLSv1_2}, sslvSSLv23, "TLSv1.2"},
      {"1.3 refuses a 1.2 client", {sslvTLSv1_3}, sslvTLSv1_2, ""},
      {"negotiating sides agree on 1.3", {sslvSSLv23}, sslvSSLv23, "TLSv1.3"},
      {"range 1.2-1.3 takes a 1.2 client", {sslvTLSv1_2, sslvTLSv1_3}, sslvTLSv1_2, "TLSv1.2"},
      {"1.1 and 1.3 leave out 1.2", {sslvTLSv1_1, sslvTLSv1_3}, sslvTLSv1_2, ""},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Server.SSLOptions.SetSSLVersions(c.Server);
    Client.SSLOptions.SetMethod(c.Client);
    Server.Init();
    Client.Init();
    Session session = Handshake();
    if (*c.Expected == '\0') {
      EXPECT_NE(session.ServerError, "");
      EXPECT_NE(session.ClientError, "");
      continue;
    }
    ASSERT_TRUE(session.Ok()) << session.ServerError << session.ClientError;
    EXPECT_EQ(TLS(session.Server).ProtocolVersion(), c.Expected);
    SendText(*session.Client, "x");
    EXPECT_EQ(ReceiveExactly(*session.Server, 1), "x");
  }
}

TEST(SSLOptions, MethodAndVersionsDescribeOneChoice) {
  TIdSSLOptions options;
  EXPECT_EQ(options.Method(), sslvSSLv23);
  options.SetMethod(sslvTLSv1_2);
  EXPECT_TRUE(options.SSLVersions() == TIdSSLVersions{sslvTLSv1_2});
  options.SetSSLVersions({sslvTLSv1_2, sslvTLSv1_3});
  EXPECT_EQ(options.Method(), sslvSSLv23);
  options.SetSSLVersions({sslvTLSv1_3});
  EXPECT_EQ(options.Method(), sslvTLSv1_3);
  options.SetSSLVersions({});
  EXPECT_EQ(options.Method(), sslvSSLv23);
  EXPECT_TRUE(options.SSLVersions() == TIdSSLVersions{sslvSSLv23});
}

// openssl s_client -tls1 really offers TLS 1.0 only when its own security level allows it.
TEST_F(SSLOpenSSLTest, OpenSSLClientOnTLS10) {
  const std::vector<std::string> tls10{"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"};

  Server.SSLOptions.SetMethod(sslvTLSv1_2);
  PeerSession refused = AcceptSClient(tls10);
  EXPECT_NE(refused.ServerError.find("EIdOSSLAcceptError"), std::string::npos)
      << refused.ServerError;
  EXPECT_NE(refused.Peer->WaitForExit(), 0);

  Server.SSLOptions.SetMethod(sslvTLSv1);
  Server.Init();
  PeerSession accepted = AcceptSClient(tls10);
  ASSERT_EQ(accepted.ServerError, "");
  EXPECT_EQ(TLS(accepted.Server).ProtocolVersion(), "TLSv1");
}

TEST_F(SSLOpenSSLTest, OpenSSLClientExchangesDataAndClosesWithCloseNotify) {
  PeerSession session = AcceptSClient({"-servername", "localhost"});
  ASSERT_EQ(session.ServerError, "");
  SendText(*session.Server, "from server\n");
  EXPECT_TRUE(session.Peer->WaitForOutput("from server\n")) << session.Peer->Output();
  session.Peer->Write("from client\n");
  EXPECT_EQ(ReceiveExactly(*session.Server, 12), "from client\n");
  session.Peer->CloseInput();  // s_client ends its session on end of input
  char byte;
  EXPECT_EQ(session.Server->Receive(&byte, 1), 0u);
  EXPECT_TRUE(TLS(session.Server).CloseNotifyReceived());
  EXPECT_FALSE(session.Server->Connected());
}

TEST_F(SSLOpenSSLTest, CloseSendsCloseNotifyOnlyWhenAsked) {
  for (bool notify : {true, false}) {
    SCOPED_TRACE(notify ? "notify" : "no notify");
    PeerSession session = AcceptSClient({"-ign_eof"});
    ASSERT_EQ(session.ServerError, "");
    SendText(*session.Server, "bye\n");
    ASSERT_TRUE(session.Peer->WaitForOutput("bye\n"));
    session.Server->Close(notify);
    session.Peer->WaitForExit();
    // s_client reports the alert as "closed"; a bare end of stream is an error to it.
    EXPECT_EQ(session.Peer->Output().find("\nclosed\n") != std::string::npos, notify)
        << session.Peer->Output();
  }
}

TEST_F(SSLOpenSSLTest, OrderlyCloseBetweenOwnTransports) {
  for (bool notify : {true, false}) {
    SCOPED_TRACE(notify ? "notify" : "no notify");
    Session session = Handshake();
    ASSERT_TRUE(session.Ok()) << session.ServerError << session.ClientError;
    session.Client->Close(notify);
    EXPECT_FALSE(session.Client->Connected());
    EXPECT_THROW(SendText(*session.Client, "late"), EIdNotConnected);
    EXPECT_TRUE(session.Server->WaitReadable(10000));
    char byte;
    EXPECT_EQ(session.Server->Receive(&byte, 1), 0u);
    EXPECT_EQ(TLS(session.Server).CloseNotifyReceived(), notify);
    EXPECT_EQ(session.Server->Receive(&byte, 1), 0u);
  }
}

TEST_F(SSLOpenSSLTest, CloseWakesABlockedReceive) {
  Session session = Handshake();
  ASSERT_TRUE(session.Ok()) << session.ServerError << session.ClientError;
  std::atomic<size_t> received{99};
  std::thread reader([&] {
    char byte;
    received = session.Server->Receive(&byte, 1);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the reader block
  session.Server->Close(true);
  reader.join();
  EXPECT_EQ(received.load(), 0u);
}

// A peer that vanished makes Send raise; it must not end the process with SIGPIPE.
TEST_F(SSLOpenSSLTest, SendToAVanishedPeerRaises) {
  Session session = Handshake();
  ASSERT_TRUE(session.Ok()) << session.ServerError << session.ClientError;
  session.Client.reset();
  std::string chunk(64 * 1024, 'x');
  EXPECT_THROW(for (int i = 0; i < 1000; ++i) SendText(*session.Server, chunk), EIdSocketError);
}

struct ALPNCase {
  const char* Name;
  std::function<void(const TStringList&, std::string&)> Select;
  const char* Expected;
};

TEST_F(SSLOpenSSLTest, ALPNSelectionWithOpenSSLClient) {
  TStringList seen;
  const ALPNCase cases[] = {
      {"event picks h2",
       [&](const TStringList& offered, std::string& chosen) {
         seen = offered;
         chosen = "h2";
       },
       "h2"},
      {"event picks nothing", [](const TStringList&, std::string&) {}, ""},
      {"event picks what was not offered",
       [](const TStringList&, std::string& chosen) { chosen = "spdy/3"; }, ""},
      {"no event", nullptr, ""},
  };
  for (const ALPNCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Server.OnALPNSelect = c.Select;
    Server.Init();
    PeerSession session = AcceptSClient({"-alpn", "h2,http/1.1"});
    ASSERT_EQ(session.ServerError, "");
    EXPECT_EQ(session.Server->SelectedALPN(), c.Expected);
    session.Peer->CloseInput();
    session.Server->Close(true);
    session.Peer->WaitForExit();
    std::string expectedLine = *c.Expected ? std::string("ALPN protocol: ") + c.Expected
                                           : std::string("No ALPN negotiated");
    EXPECT_NE(session.Peer->Output().find(expectedLine), std::string::npos)
        << session.Peer->Output();
  }
  ASSERT_EQ(seen.Count(), 2);
  EXPECT_EQ(seen[0], "h2");
  EXPECT_EQ(seen[1], "http/1.1");
}

TEST_F(SSLOpenSSLTest, ALPNBetweenOwnTransports) {
  Server.OnALPNSelect = [](const TStringList& offered, std::string& chosen) {
    if (offered.IndexOf("h2") >= 0) chosen = "h2";
  };
  Client.ALPNProtocols.Add("http/1.1");
  Client.ALPNProtocols.Add("h2");
  Session session = Handshake();
  ASSERT_TRUE(session.Ok()) << session.ServerError << session.ClientError;
  EXPECT_EQ(session.Server->SelectedALPN(), "h2");
  EXPECT_EQ(session.Client->SelectedALPN(), "h2");
}

struct ClientCertCase {
  const char* Name;
  std::string Cert, Key;
  const char* ServerReason;  // empty when the certificate is accepted
};

TEST_F(SSLOpenSSLTest, ClientCertificateRequired) {
  Server.SSLOptions.RootCertFile = Certs.CA;
  Server.SSLOptions.VerifyMode = {sslvrfPeer, sslvrfFailIfNoPeerCert};
  std::vector<std::string> subjects;
  std::mutex subjectsLock;
  Server.OnVerifyPeer = [&](const TIdX509& certificate, bool ok, int depth, int) {
    std::lock_guard lock(subjectsLock);
    subjects.push_back(std::to_string(depth) + certificate.Subject());
    return ok;
  };
  const ClientCertCase cases[] = {
      {"none", "", "", "peer did not return a certificate"},
      {"signed by the root", Certs.ClientCert, Certs.ClientKey, ""},
      {"from another authority", Certs.RogueCert, Certs.RogueKey, "certificate verify failed"},
  };
  for (const ClientCertCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Client.SSLOptions.CertFile = c.Cert;
    Client.SSLOptions.KeyFile = c.Key;
    Client.Init();
    subjects.clear();
    Session session = Handshake();
    if (*c.ServerReason != '\0') {
      EXPECT_NE(session.ServerError.find(c.ServerReason), std::string::npos) << session.ServerError;
      // Under TLS 1.3 the client learns of the refusal with its first read.
      if (session.ClientError.empty()) {
        char byte;
        try {
          EXPECT_EQ(session.Client->Receive(&byte, 1), 0u);
        } catch (const EIdException&) {
        }
      }
      continue;
    }
    ASSERT_TRUE(session.Ok()) << session.ServerError << session.ClientError;
    SendText(*session.Client, "id");
    EXPECT_EQ(ReceiveExactly(*session.Server, 2), "id");
    std::lock_guard lock(subjectsLock);
    EXPECT_EQ(subjects.back(), "0/CN=kez Test Client");
  }
}

struct ServerCheckCase {
  const char* Name;
  std::string Host;
  bool UseRoot;
  int EventAnswer;           // -1: no event; 0 or 1: the event's answer
  const char* ClientReason;  // empty when the server is accepted
};

TEST_F(SSLOpenSSLTest, ClientVerifiesTheServer) {
  const ServerCheckCase cases[] = {
      {"name in the certificate", "localhost", true, -1, ""},
      {"address in the certificate", "127.0.0.1", true, -1, ""},
      {"other name", "wrong.example", true, -1, "hostname mismatch"},
      {"system store does not know the root", "localhost", false, -1, "certificate verify failed"},
      {"event refuses", "localhost", true, 0, "certificate verify failed"},
      {"event accepts an unknown root", "localhost", false, 1, ""},
  };
  for (const ServerCheckCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Client.SSLOptions.RootCertFile = c.UseRoot ? Certs.CA : "";
    Client.OnVerifyPeer = nullptr;
    if (c.EventAnswer >= 0) {
      bool answer = c.EventAnswer == 1;
      Client.OnVerifyPeer = [answer](const TIdX509&, bool, int, int) { return answer; };
    }
    Client.Init();
    Session session = Handshake(c.Host);
    if (*c.ClientReason == '\0') {
      EXPECT_TRUE(session.Ok()) << session.ServerError << session.ClientError;
    } else {
      EXPECT_NE(session.ClientError.find("EIdOSSLConnectError"), std::string::npos);
      EXPECT_NE(session.ClientError.find(c.ClientReason), std::string::npos) << session.ClientError;
    }
  }
}

struct LoadCase {
  const char* Name;
  std::function<void(TIdServerIOHandlerSSLOpenSSL&, const TestCertificates&)> Configure;
  const char* ClassName;
  std::string FileName;
  const char* Reason;
};

TEST_F(SSLOpenSSLTest, SettingsThatCannotBeLoadedRaise) {
  const TestCertificates& certs = Certs;
  const LoadCase cases[] = {
      {"missing certificate",
       [](auto& h, auto& t) { h.SSLOptions.CertFile = t.Missing("cert.pem"); },
       "EIdOSSLLoadingCertError", certs.Missing("cert.pem"), "No such file"},
      {"a key is no certificate", [](auto& h, auto& t) { h.SSLOptions.CertFile = t.ServerKey; },
       "EIdOSSLLoadingCertError", certs.ServerKey, "no start line"},
      {"missing key", [](auto& h, auto& t) { h.SSLOptions.KeyFile = t.Missing("key.pem"); },
       "EIdOSSLLoadingKeyError", certs.Missing("key.pem"), "No such file"},
      {"missing root", [](auto& h, auto& t) { h.SSLOptions.RootCertFile = t.Missing("ca.pem"); },
       "EIdOSSLLoadingRootCertError", certs.Missing("ca.pem"), "No such file"},
      {"wrong password",
       [](auto& h, auto& t) {
         h.SSLOptions.KeyFile = t.ServerKeyEncrypted;
         h.OnGetPassword = [](std::string& password) { password = "wrong"; };
       },
       "EIdOSSLLoadingKeyError", certs.ServerKeyEncrypted, "(wrong password?): "},
      {"no password event", [](auto& h, auto& t) { h.SSLOptions.KeyFile = t.ServerKeyEncrypted; },
       "EIdOSSLLoadingKeyError", certs.ServerKeyEncrypted, "(wrong password?): "},
      {"key of another certificate", [](auto& h, auto& t) { h.SSLOptions.KeyFile = t.ClientKey; },
       "EIdOSSLLoadingKeyError", certs.ClientKey, "key values mismatch"},
      {"unknown cipher", [](auto& h, auto&) { h.SSLOptions.CipherList = "NO-SUCH-CIPHER"; },
       "EIdOSSLSettingCipherError", "NO-SUCH-CIPHER", "no cipher match"},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TIdServerIOHandlerSSLOpenSSL handler;
    handler.SSLOptions.CertFile = Certs.ServerCert;
    handler.SSLOptions.KeyFile = Certs.ServerKey;
    c.Configure(handler, Certs);
    try {
      handler.Init();
      ADD_FAILURE() << "no exception";
    } catch (const EIdOSSLError& e) {
      EXPECT_STREQ(e.ClassName(), c.ClassName) << e.Message();
      EXPECT_NE(e.Message().find("\"" + c.FileName + "\""), std::string::npos) << e.Message();
      EXPECT_NE(e.Message().find(c.Reason), std::string::npos) << e.Message();
    }
    EXPECT_FALSE(handler.Initialized());
  }
}

TEST_F(SSLOpenSSLTest, EncryptedKeyWithItsPassword) {
  int asked = 0;
  Server.SSLOptions.KeyFile = Certs.ServerKeyEncrypted;
  Server.OnGetPassword = [&](std::string& password) {
    ++asked;
    password = TestCertificates::Password;
  };
  Server.Init();
  EXPECT_EQ(asked, 1);
  EXPECT_NE(Server.SSLContext(), nullptr);
  Session session = Handshake();
  EXPECT_TRUE(session.Ok()) << session.ServerError << session.ClientError;
}

TEST_F(SSLOpenSSLTest, CipherListAppliesToTLS12) {
  Server.SSLOptions.SetMethod(sslvTLSv1_2);
  Server.SSLOptions.CipherList = "ECDHE-ECDSA-CHACHA20-POLY1305";
  Session session = Handshake();
  ASSERT_TRUE(session.Ok()) << session.ServerError << session.ClientError;
  EXPECT_EQ(TLS(session.Server).CipherName(), "ECDHE-ECDSA-CHACHA20-POLY1305");
}

TEST_F(SSLOpenSSLTest, PassThroughCarriesPlainBytes) {
  SocketPair pair = LoopbackPair();
  TIdTransportPtr transport = Server.MakeTransport(pair.Server, true);
  EXPECT_TRUE(transport->PassThrough());
  EXPECT_FALSE(Server.Initialized()) << "plain bytes need no TLS context";
  transport->Open();
  ASSERT_EQ(::send(pair.Client, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 16);
  EXPECT_EQ(ReceiveExactly(*transport, 16), "GET / HTTP/1.1\r\n");
  SendText(*transport, "HTTP/1.1 200 OK\r\n");
  char reply[17];
  ASSERT_EQ(::recv(pair.Client, reply, sizeof reply, MSG_WAITALL), 17);
  EXPECT_EQ(std::string(reply, 17), "HTTP/1.1 200 OK\r\n");
  ::close(pair.Client);
  char byte;
  EXPECT_EQ(transport->Receive(&byte, 1), 0u);
}

TEST_F(SSLOpenSSLTest, PlainClientOnATLSTransportFailsTheHandshake) {
  SocketPair pair = LoopbackPair();
  TIdTransportPtr transport = Server.MakeTransport(pair.Server, false);
  const char request[] = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_GT(::send(pair.Client, request, sizeof request - 1, MSG_NOSIGNAL), 0);
  try {
    transport->Open();
    ADD_FAILURE() << "no exception";
  } catch (const EIdOSSLAcceptError& e) {
    EXPECT_NE(e.Message().find("http request"), std::string::npos) << e.Message();
  }
  EXPECT_FALSE(transport->Connected());
  ::close(pair.Client);
}

TEST_F(SSLOpenSSLTest, SilentClientRunsIntoTheHandshakeTimeout) {
  Server.HandshakeTimeout = 200;
  SocketPair pair = LoopbackPair();
  TIdTransportPtr transport = Server.MakeTransport(pair.Server, false);
  try {
    transport->Open();
    ADD_FAILURE() << "no exception";
  } catch (const EIdOSSLAcceptError& e) {
    EXPECT_NE(e.Message().find("timed out after 200 ms"), std::string::npos) << e.Message();
  }
  ::close(pair.Client);
}

// The handshake in steps never waits: a silent client leaves the server's step wanting input,
// with the time left, until the time-out; a client that answers completes it step by step.
TEST_F(SSLOpenSSLTest, HandshakeStepsNeverWaitAndTimeOut) {
  Server.HandshakeTimeout = 300;
  SocketPair silent = LoopbackPair();
  TIdTransportPtr waiting = Server.MakeTransport(silent.Server, false);
  const TIdOpenProgress first = waiting->TryOpen();
  EXPECT_EQ(first.Kind, TIdOpenProgress::WantRead);
  EXPECT_GT(first.LeftMs, 0);
  EXPECT_LE(first.LeftMs, 300);
  std::this_thread::sleep_for(std::chrono::milliseconds(first.LeftMs + 20));
  try {
    waiting->TryOpen();
    ADD_FAILURE() << "no exception";
  } catch (const EIdOSSLAcceptError& e) {
    EXPECT_NE(e.Message().find("timed out after 300 ms"), std::string::npos) << e.Message();
  }
  ::close(silent.Client);

  Server.HandshakeTimeout = 10000;
  SocketPair pair = LoopbackPair();
  TIdTransportPtr server = Server.MakeTransport(pair.Server, false);
  TIdTransportPtr client = Client.MakeClientTransport(pair.Client, "localhost");
  // Before the client speaks the step can only want input; once it has, a single step may
  // finish the handshake when the client answers the server's flight within it.
  TIdOpenProgress progress = server->TryOpen();
  EXPECT_EQ(progress.Kind, TIdOpenProgress::WantRead);
  std::thread clientSide([&] { client->Open(); });
  for (; progress.Kind != TIdOpenProgress::Done; progress = server->TryOpen()) {
    pollfd item{server->Handle(),
                static_cast<short>(progress.Kind == TIdOpenProgress::WantWrite ? POLLOUT : POLLIN),
                0};
    ASSERT_EQ(::poll(&item, 1, 5000), 1);
  }
  clientSide.join();
  SendText(*client, "ping");
  EXPECT_EQ(ReceiveExactly(*server, 4), "ping");
}

// TrySend takes what the transport can hold and never waits for a peer that does not read;
// what it took arrives whole and in order once the peer reads, with Flush sending what was held.
TEST_F(SSLOpenSSLTest, TrySendNeverWaitsAndLosesNothing) {
  // A small send buffer on the server; the client's window stays at its initial size while it
  // does not read.
  Session session = Handshake("localhost", [](const SocketPair& pair) {
    int small = 8192;
    ::setsockopt(pair.Server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  });
  ASSERT_TRUE(session.Ok()) << session.ServerError << session.ClientError;
  TIdTransport& server = *session.Server;
  EXPECT_TRUE(server.SendsWithoutWaiting());
  const std::string bytes = Pattern(1024 * 1024, 3);
  size_t taken = 0;
  // Until the socket and the transport are full: every call returns at once.
  for (int refused = 0; refused < 3 && taken < bytes.size();) {
    const size_t n = server.TrySend(bytes.data() + taken, bytes.size() - taken);
    taken += n;
    refused = n == 0 ? refused + 1 : 0;
  }
  ASSERT_LT(taken, bytes.size()) << "the peer took everything without reading";
  EXPECT_FALSE(server.Flush().Done);
  std::string received;
  std::thread reader([&] { received = ReceiveExactly(*session.Client, bytes.size()); });
  while (taken < bytes.size()) {
    if (server.WaitReady(5000, -1, true) == TIdWaitResult::TimedOut) break;
    if (server.Flush().Done) taken += server.TrySend(bytes.data() + taken, bytes.size() - taken);
  }
  while (!server.Flush().Done) server.WaitReady(5000, -1, true);
  reader.join();
  ASSERT_EQ(received.size(), bytes.size());
  EXPECT_TRUE(received == bytes);
}

// A blocking call bounded by the socket's own time-out option fails as a blocking socket's would.
TEST_F(SSLOpenSSLTest, SocketTimeoutOptionsBoundBlockedCalls) {
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "TLS" : "pass-through");
    TIdTransportPtr server, client;
    if (tls) {
      Session session = Handshake();
      ASSERT_TRUE(session.Ok()) << session.ServerError << session.ClientError;
      server = std::move(session.Server);
      client = std::move(session.Client);
    } else {
      SocketPair pair = LoopbackPair();
      server = Server.MakeTransport(pair.Server, true);
      client = Server.MakeTransport(pair.Client, true);
    }
    timeval limit{0, 100 * 1000};
    ::setsockopt(server->Handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(server->Handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    char byte;
    try {
      server->Receive(&byte, 1);
      ADD_FAILURE() << "Receive returned";
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(e.LastError(), EAGAIN);
    }
    std::string chunk(1024 * 1024, 'x');
    try {
      for (int i = 0; i < 256; ++i) SendText(*server, chunk);  // the client never reads
      ADD_FAILURE() << "Send never blocked";
    } catch (const EIdSocketError& e) {
      // A plain socket reports the half-written send as a time-out and closes itself.
      EXPECT_EQ(e.LastError(), tls ? EAGAIN : ETIMEDOUT);
    }
  }
}

TEST_F(SSLOpenSSLTest, MakeTransportClosesTheSocketWhenTheContextFails) {
  Server.SSLOptions.CertFile = Certs.Missing("cert.pem");
  SocketPair pair = LoopbackPair();
  EXPECT_THROW(Server.MakeTransport(pair.Server, false), EIdOSSLLoadingCertError);
  EXPECT_EQ(::fcntl(pair.Server, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  ::close(pair.Client);
}

TEST_F(SSLOpenSSLTest, SessionsOutliveTheirHandler) {
  auto handler = std::make_unique<TIdServerIOHandlerSSLOpenSSL>();
  handler->SSLOptions.CertFile = Certs.ServerCert;
  handler->SSLOptions.KeyFile = Certs.ServerKey;
  handler->OnALPNSelect = [](const TStringList&, std::string& chosen) { chosen = "h2"; };
  SocketPair pair = LoopbackPair();
  TIdTransportPtr server = handler->MakeTransport(pair.Server, false);
  handler.reset();
  Client.ALPNProtocols.Add("h2");
  TIdTransportPtr client = Client.MakeClientTransport(pair.Client, "localhost");
  std::thread serverSide([&] { server->Open(); });
  client->Open();
  serverSide.join();
  EXPECT_EQ(client->SelectedALPN(), "h2");
}

}  // namespace
