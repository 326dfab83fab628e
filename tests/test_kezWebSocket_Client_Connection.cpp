// The client over loopback: against the engine's own server, and against a raw socket server
// that answers as a test needs (bad accept values, masked frames, redirects, silence).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Codecs.h"
#include "kezServerTestSupport.h"
#include "kezWebSocket_Client.h"

using servertest::RawSocket;
using servertest::WaitUntil;

namespace {

// What a client's events reported.
struct TEvents {
  // Guards Messages and Exceptions, which the client's events fill from its own threads; the
  // counters are atomics instead.
  std::mutex Lock;
  std::vector<std::string> Messages;
  std::vector<std::string> Exceptions;
  std::atomic<int> Connects{0};
  std::atomic<int> Disconnects{0};
  // The code from the latest OnDisconnect.
  std::atomic<uint32_t> CloseCode{0};

  void Bind(TkezWSClient& client) {
    client.OnConnect = [this](TkezWSConnection*) { ++Connects; };
    client.OnDisconnect = [this](TkezWSConnection*, uint32_t code) {
      CloseCode = code;
      ++Disconnects;
    };
    client.OnMessage = [this](TkezWSConnection*, const std::string& text) {
      std::lock_guard<std::mutex> hold(Lock);
      Messages.push_back(text);
    };
    // OnException and OnError both land in Exceptions, so HasException finds a text from either.
    client.OnException = [this](TkezWSConnection*, const std::exception& e) {
      std::lock_guard<std::mutex> hold(Lock);
      Exceptions.emplace_back(e.what());
    };
    client.OnError = [this](TkezWSConnection*, const std::string& text) {
      std::lock_guard<std::mutex> hold(Lock);
      Exceptions.push_back(text);
    };
  }
  bool HasException(const std::string& text) {
    std::lock_guard<std::mutex> hold(Lock);
    for (const std::string& e : Exceptions) {
      // Matches substrings, so callers can look for part of a longer message.
      if (e.find(text) != std::string::npos) return true;
    }
    return false;
  }
  size_t MessageCount() {
    std::lock_guard<std::mutex> hold(Lock);
    return Messages.size();
  }
};

struct EchoServer : servertest::Server {
  EchoServer() {
    // Echoes every text message back on the same connection.
    Object->OnMessage = [](TkezWSConnection* c, const std::string& text) { c->WriteData(text); };
    // Starts listening before the test reads Port.
    Start();
  }
};

// One accepted connection at a time, each handed to aServe on the listener's thread.
class RawServer {
 public:
  // FListener is declared before FThread, so it is built and listening before the thread calls
  // Accept.
  explicit RawServer(std::function<void(RawSocket&)> aServe, int aConnections = 1)
      : FThread([this, serve = std::move(aServe), aConnections] {
          for (int i = 0; i < aConnections; ++i) {
            RawSocket peer(FListener.Accept().Release());
            // An invalid handle ends the loop early, leaving later connections unserved.
            if (peer.Handle() < 0) return;
            serve(peer);
          }
        }) {}
  // Joins, so a test's scope lasts until the serve function has returned for every expected
  // connection or Accept failed.
  ~RawServer() { FThread.join(); }
  uint16_t Port() const { return FListener.Port(); }

 private:
  nettest::RawListener FListener;
  std::thread FThread;
};

// The request's header block, or what came before the peer stopped.
std::string ReadRequest(RawSocket& aPeer) {
  std::string request;
  while (request.find("\r\n\r\n") == std::string::npos) {
    // An empty part ends the read, so a client that sends nothing yields an empty string.
    std::string part = aPeer.ReceiveSome(4096, 5000);
    if (part.empty()) break;
    request += part;
  }
  return request;
}

std::string AcceptFor(const std::string& aRequest) {
  const size_t at = aRequest.find("Sec-WebSocket-Key: ");
  if (at == std::string::npos) return "";
  // 19 is the length of Sec-WebSocket-Key: with its space; the value runs to the next CRLF.
  const size_t start = at + 19;
  // kezWSAcceptKey derives from that key the accept value the client checks.
  return kezWSAcceptKey(aRequest.substr(start, aRequest.find("\r\n", start) - start));
}

std::string Upgrade(const std::string& aAccept) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         aAccept + "\r\n\r\n";
}

// The close code of the next close frame the client sends (masked), 0 when none comes.
uint32_t ReadCloseCode(RawSocket& aPeer) {
  std::string bytes;
  for (std::string part; !(part = aPeer.ReceiveSome(4096, 5000)).empty();) {
    bytes += part;
    // The low four bits of byte 0 are the opcode, and 8 is a close frame; 8 bytes cover the two
    // header bytes, the four-byte mask key and a two-byte code.
    if (bytes.size() >= 8 && (static_cast<uint8_t>(bytes[0]) & 0x0F) == 0x08) break;
  }
  if (bytes.size() < 8 || (static_cast<uint8_t>(bytes[0]) & 0x0F) != 0x08) return 0;
  const auto b = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  // Payload bytes 6 and 7 are unmasked with key bytes 2 and 3 and read big-endian, so 1002 arrives
  // as 0x03 0xEA.
  return ((b(6) ^ b(2)) << 8) | (b(7) ^ b(3));
}

}  // namespace

TEST(kezWSClientConnection, ConnectsEchoesAndDisconnects) {
  EchoServer server;
  TEvents events;
  TkezWSClient client;
  events.Bind(client);
  client.SetURL("ws://127.0.0.1:" + std::to_string(server.Port()) + "/chat");
  // Connect returns true once the handshake completed within 5000 ms, by which time OnConnect has
  // run.
  ASSERT_TRUE(client.Connect(5000));
  EXPECT_EQ(events.Connects.load(), 1);
  EXPECT_TRUE(client.Active());
  client.WriteData("hello");
  ASSERT_TRUE(WaitUntil([&] { return events.MessageCount() == 1; }));
  EXPECT_EQ(events.Messages[0], "hello");
  // Ping with a timeout waits for the pong.
  EXPECT_TRUE(client.Ping(5000));
  EXPECT_TRUE(client.Disconnect(1000));
  EXPECT_FALSE(client.Active());
  EXPECT_EQ(events.Disconnects.load(), 1);
  // Nothing to write to: no effect, no exception.
  client.WriteData("lost");
  client.Ping();
  // With no connection, a waiting ping returns false.
  EXPECT_FALSE(client.Ping(100));

  // Connect(0) answers false at once, and the connection still opens.
  EXPECT_FALSE(client.Connect(0));
  EXPECT_TRUE(WaitUntil([&] { return events.Connects.load() == 2; }));
  EXPECT_TRUE(client.Disconnect(1000));
}

TEST(kezWSClientConnection, RefusedConnectReportsAndReturnsFalse) {
  const uint16_t port = nettest::FreePort();
  TEvents events;
  TkezWSClient client;
  events.Bind(client);
  client.SetURL("ws://127.0.0.1:" + std::to_string(port) + "/");
  // A refused TCP connect is reported through the events and never reaches OnConnect.
  EXPECT_FALSE(client.Connect(2000));
  EXPECT_FALSE(client.Active());
  EXPECT_EQ(events.Connects.load(), 0);
  EXPECT_FALSE(events.Exceptions.empty());
}

TEST(kezWSClientConnection, HandshakeFailuresDropTheConnection) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string&)> answer;
    std::string error;
  };
  const Case cases[] = {
      {"wrong accept", [](const std::string&) { return Upgrade("AAAAAAAAAAAAAAAAAAAAAAAAAAA="); },
       "Handshake Error: Invalid Accept Key"},
      {"not an upgrade",
       [](const std::string&) { return std::string("HTTP/1.1 403 Forbidden\r\n\r\n"); },
       "Error Decoding Header: Switching Protocols [HTTP/1.1 403 Forbidden]"},
      {"protocol not offered",
       [](const std::string& request) {
         std::string answer = Upgrade(AcceptFor(request));
         // Inserts the extra header before the final CRLF that ends the block.
         return answer.insert(answer.size() - 2, "Sec-WebSocket-Protocol: other\r\n");
       },
       "Protocol not supported other."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](RawSocket& peer) {
      peer.Send(c.answer(ReadRequest(peer)));
      // Keeps the socket open until the client closes it or 5000 ms pass, so the failure comes
      // from the client's own checks.
      peer.ReceiveSome(4096, 5000);
    });
    TEvents events;
    TkezWSClient client;
    events.Bind(client);
    client.SetURL("ws://127.0.0.1:" + std::to_string(server.Port()) + "/");
    // Each bad answer makes Connect return false, report the case's text and close the connection.
    EXPECT_FALSE(client.Connect(5000));
    EXPECT_TRUE(WaitUntil([&] { return events.HasException(c.error); })) << c.error;
    EXPECT_TRUE(WaitUntil([&] { return !client.Active(); }));
    EXPECT_EQ(events.Connects.load(), 0);
  }
}

TEST(kezWSClientConnection, MaskedFrameFromTheServerClosesWith1002) {
  std::atomic<uint32_t> code{0};
  RawServer server([&](RawSocket& peer) {
    peer.Send(Upgrade(AcceptFor(ReadRequest(peer))));
    peer.ReceiveSome(4096, 5000);  // the client's first message
    // The same masked frame as the parser test, now sent by a server, which must not mask.
    const char masked[] = {'\x81', '\x82', 1, 2, 3, 4, 'h' ^ 1, 'i' ^ 2};
    peer.Send(std::string_view(masked, sizeof masked));
    code = ReadCloseCode(peer);
  });
  TEvents events;
  TkezWSClient client;
  events.Bind(client);
  // CleanDisconnect makes the client send a close frame, which ReadCloseCode reads.
  client.Options().CleanDisconnect = true;
  client.SetURL("ws://127.0.0.1:" + std::to_string(server.Port()) + "/");
  ASSERT_TRUE(client.Connect(5000));
  client.WriteData("go");
  EXPECT_TRUE(WaitUntil([&] { return code.load() != 0; }));
  // 1002 is the protocol error code.
  EXPECT_EQ(code.load(), 1002u);
  EXPECT_TRUE(WaitUntil([&] { return events.Disconnects.load() == 1; }));
  // The application hears the code this side closed with.
  EXPECT_EQ(events.CloseCode.load(), 1002u);
  EXPECT_EQ(events.MessageCount(), 0u);
}

TEST(kezWSClientConnection, MessageOverTheLimitClosesWith1009) {
  EchoServer server;
  std::atomic<uint32_t> serverCode{0};
  server->OnDisconnect = [&](TkezWSConnection*, uint32_t code) { serverCode = code; };
  TEvents events;
  TkezWSClient client;
  events.Bind(client);
  client.Options().CleanDisconnect = true;
  // The limit applies to what the client receives: the 999-byte echo fits, and the 2000-byte echo
  // does not.
  client.Options().MaxMessageSize = 1000;
  client.SetURL("ws://127.0.0.1:" + std::to_string(server.Port()) + "/");
  ASSERT_TRUE(client.Connect(5000));
  client.WriteData(std::string(999, 'a'));
  ASSERT_TRUE(WaitUntil([&] { return events.MessageCount() == 1; }));
  client.WriteData(std::string(2000, 'b'));
  EXPECT_TRUE(WaitUntil([&] { return events.Disconnects.load() == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return serverCode.load() != 0; }));
  // The client closes with 1009, message too big, and the server sees the same code.
  EXPECT_EQ(serverCode.load(), 1009u);
  EXPECT_EQ(events.CloseCode.load(), 1009u);
  // The oversize echo is never delivered.
  EXPECT_EQ(events.MessageCount(), 1u);
}

TEST(kezWSClientConnection, RequestWithALineBreakIsNeverSent) {
  std::string received;
  std::atomic<bool> served{false};
  RawServer server([&](RawSocket& peer) {
    received = ReadRequest(peer);
    served = true;
  });
  TEvents events;
  TkezWSClient client;
  events.Bind(client);
  client.Options().Origin = "http://a\r\nX-Injected: 1";
  client.SetURL("ws://127.0.0.1:" + std::to_string(server.Port()) + "/");
  // The Origin check fails before anything is written to the socket.
  EXPECT_FALSE(client.Connect(5000));
  EXPECT_TRUE(events.HasException("Invalid character in request header: Origin"));
  EXPECT_TRUE(WaitUntil([&] { return !client.Active(); }));
  // Closing the socket ends the raw server's read, so served can become true.
  client.Disconnect(1000);
  ASSERT_TRUE(WaitUntil([&] { return served.load(); }));
  // The server read nothing at all, not even the request line.
  EXPECT_EQ(received, "");
}

TEST(kezWSClientConnection, RedirectsAreFollowedWithinTheLimit) {
  EchoServer target;
  const std::string location = "ws://127.0.0.1:" + std::to_string(target.Port()) + "/final";
  RawServer redirector([&](RawSocket& peer) {
    ReadRequest(peer);
    peer.Send("HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n");
    peer.ReceiveSome(4096, 2000);
  });
  TEvents events;
  TkezWSClient client;
  events.Bind(client);
  client.SetURL("ws://127.0.0.1:" + std::to_string(redirector.Port()) + "/start");
  client.Connect(5000);
  ASSERT_TRUE(WaitUntil([&] { return events.Connects.load() == 1; }));
  // After following the redirect, the client's own Port and path point at the target.
  EXPECT_EQ(client.Port, target.Port());
  EXPECT_EQ(client.Options().Parameters(), "/final");
  client.Disconnect(1000);

  // A server that redirects to itself is left after five redirects.
  std::string self;
  RawServer loop(
      [&](RawSocket& peer) {
        ReadRequest(peer);
        peer.Send("HTTP/1.1 307 Temporary Redirect\r\nLocation: " + self + "\r\n\r\n");
        peer.ReceiveSome(4096, 2000);
      },
      6);
  // Set after the server starts so the Location can name its port; the serve function reads it
  // only once a client connects.
  self = "ws://127.0.0.1:" + std::to_string(loop.Port()) + "/again";
  TEvents loopEvents;
  TkezWSClient looping;
  loopEvents.Bind(looping);
  looping.SetURL(self);
  looping.Connect(5000);
  // Six round trips can take a while, hence the longer wait.
  EXPECT_TRUE(WaitUntil([&] { return loopEvents.HasException("Too many redirects (5)."); }, 15000));
  EXPECT_TRUE(WaitUntil([&] { return !looping.Active(); }));
  EXPECT_EQ(loopEvents.Connects.load(), 0);
}

TEST(kezWSClientConnection, HeartBeatTimeoutDropsASilentServer) {
  std::atomic<bool> done{false};
  RawServer server([&](RawSocket& peer) {
    peer.Send(Upgrade(AcceptFor(ReadRequest(peer))));
    // Reads the pings and answers none.
    while (!done.load()) peer.ReceiveSome(4096, 200);
  });
  TEvents events;
  TkezWSClient client;
  events.Bind(client);
  TkezWSHeartBeat_Options heartBeat;
  heartBeat.Enabled = true;
  // The server reads the pings but never answers them.
  heartBeat.Interval = 1;
  heartBeat.Timeout = 2;
  client.SetHeartBeat(heartBeat);
  client.SetURL("ws://127.0.0.1:" + std::to_string(server.Port()) + "/");
  ASSERT_TRUE(client.Connect(5000));
  // With no pong the client reports the timeout and drops the connection.
  EXPECT_TRUE(WaitUntil([&] { return events.HasException("HeartBeat Timeout exceeded."); }, 10000));
  EXPECT_TRUE(WaitUntil([&] { return !client.Active(); }));
  // Must come before server is destroyed, because its destructor joins the thread, which loops
  // until done.
  done = true;
}

TEST(kezWSClientConnection, WatchDogStopsAfterItsAttemptsAndReconnectsWhenTheServerReturns) {
  const uint16_t port = nettest::FreePort();
  TEvents events;
  TkezWSClient client;
  events.Bind(client);
  TkezWSWatchDogClient_Options watchDog;
  watchDog.Enabled = true;
  watchDog.Interval = 1;
  watchDog.Attempts = 2;
  client.SetWatchDog(watchDog);
  client.SetURL("ws://127.0.0.1:" + std::to_string(port) + "/");
  // Nothing listens on the port, so this fails and the watchdog starts retrying.
  client.Connect(1000);
  // The first failure and two watchdog attempts.
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::lock_guard<std::mutex> hold(events.Lock);
        // The first failure plus the two retries allowed by Attempts make three reports.
        return events.Exceptions.size() >= 3;
      },
      10000));
  // After its attempts, the watchdog stops on its own.
  EXPECT_TRUE(WaitUntil([&] { return !client.WatchDogRunning(); }, 5000));

  // Without a limit it reconnects once a server listens there.
  watchDog.Attempts = 0;
  client.SetWatchDog(watchDog);
  client.Connect(500);
  servertest::Server server;
  // Binds the server to the same port the client keeps retrying.
  server->Bindings()[0]->SetPort(port);
  server.Start();
  EXPECT_TRUE(WaitUntil([&] { return events.Connects.load() == 1; }, 10000));
  // A successful connect resets the attempt count.
  EXPECT_EQ(client.WatchDogAttempts(), 0);
  client.Disconnect(1000);
}

TEST(kezWSClientConnection, RawTCPIsOpenAtOnceWithoutAHandshake) {
  std::string received;
  std::atomic<bool> served{false};
  RawServer server([&](RawSocket& peer) {
    received = peer.ReceiveSome(4096, 5000);
    served = true;
    peer.Send("from the server");
    peer.ReceiveSome(4096, 5000);
  });
  TEvents events;
  TkezWSClient client;
  events.Bind(client);
  // Raw TCP input arrives as binary messages.
  client.OnBinary = [&](TkezWSConnection*, TMemoryStream& data) {
    std::lock_guard<std::mutex> hold(events.Lock);
    events.Messages.emplace_back(reinterpret_cast<const char*>(data.Memory()),
                                 static_cast<size_t>(data.Size()));
  };
  client.SetURL("tcp://127.0.0.1:" + std::to_string(server.Port()));
  // A tcp URL has no handshake, so Connect succeeds as soon as the socket opens.
  ASSERT_TRUE(client.Connect(5000));
  EXPECT_EQ(events.Connects.load(), 1);
  // Sent as plain bytes, with no WebSocket frame around them.
  client.WriteData("plain bytes");
  ASSERT_TRUE(WaitUntil([&] { return served.load(); }));
  EXPECT_EQ(received, "plain bytes");
  ASSERT_TRUE(WaitUntil([&] { return events.MessageCount() == 1; }));
  EXPECT_EQ(events.Messages[0], "from the server");
  EXPECT_TRUE(client.Disconnect(1000));
}

TEST(kezWSClientConnection, TrafficLogLeavesOutCredentialsAndShowsMessages) {
  EchoServer server;
  const std::string path = ::testing::TempDir() + "kez_client_traffic.log";
  // Removes a log left by an earlier run so the checks see only this run's text.
  std::remove(path.c_str());
  {
    TkezWSClient client;
    TEvents events;
    events.Bind(client);
    client.SetURL("ws://127.0.0.1:" + std::to_string(server.Port()) + "/");
    TkezWSLogFile log;
    log.Enabled = true;
    log.FileName = path;
    client.SetLogFile(log);
    client.Authentication().Enabled = true;
    client.Authentication().Basic.Enabled = true;
    client.Authentication().User = "alice";
    client.Authentication().Password = "s3cret-word";
    ASSERT_TRUE(client.Connect(5000));
    client.WriteData("logged text");
    ASSERT_TRUE(WaitUntil([&] { return events.MessageCount() == 1; }));
    client.Disconnect(1000);
  }
  std::ifstream file(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("GET / HTTP/1.1\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("101 Switching Protocols"), std::string::npos);
  // The Authorization header value is masked in the log.
  EXPECT_NE(text.find("Authorization:********"), std::string::npos);
  EXPECT_EQ(text.find("s3cret-word"), std::string::npos);
  // Neither the password nor its Basic encoding may appear.
  EXPECT_EQ(text.find(Base64Encode(std::string("alice:s3cret-word"))), std::string::npos);
  // Text messages are logged with a [text] prefix.
  EXPECT_NE(text.find("[text] logged text"), std::string::npos);
  std::remove(path.c_str());
}

TEST(kezWSClientConnection, ThrottleHoldsTheRateBothWays) {
  EchoServer server;
  TkezWSClient client;
  TEvents events;
  events.Bind(client);
  client.SetURL("ws://127.0.0.1:" + std::to_string(server.Port()) + "/");
  // Without compression the 6000 repeated bytes go over the wire at full size; deflate would
  // shrink them and the throttle would barely delay them.
  client.Extensions().PerMessage_Deflate().SetEnabled(false);
  // 8 000 bytes a second: 6 000 bytes out and their echo back take at least 1.5 s.
  TkezWSThrottle throttle;
  throttle.Enabled = true;
  throttle.BitsPerSec = 64000;
  client.SetThrottle(throttle);
  ASSERT_TRUE(client.Connect(5000));
  const auto start = std::chrono::steady_clock::now();
  client.WriteData(std::string(6000, 'x'));
  ASSERT_TRUE(WaitUntil([&] { return events.MessageCount() == 1; }, 10000));
  // 1400 ms sits below the 1.5 s floor to allow for timing slack.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
  EXPECT_EQ(events.Messages[0].size(), 6000u);
  client.Disconnect(1000);
}
