// A connection over a real loopback TCP pair: the test plays the peer on its own socket with
// bytes it builds, and runs the connection's read passes itself as the server's execute handler
// does (wait for input when none is buffered, then DoReadData).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "IdSocket.h"
#include "TestProcess.h"
#include "kezBase_Helpers.h"
#include "kezWebSocket_Classes_Indy.h"

using namespace std::chrono_literals;

namespace {

TBytes Bytes(std::string_view text) {
  return TBytes(text.begin(), text.end());
}

std::string Text(std::span<const uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TBytes FromHex(std::string_view hex) {
  TBytes bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

std::string ToHex(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

TBytes Join(std::initializer_list<TBytes> parts) {
  TBytes all;
  for (const TBytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

constexpr uint8_t kKey[4] = {0x37, 0xfa, 0x21, 0x3d};

// A frame as a client sends it: masked.
TBytes ClientFrame(uint8_t firstByte, std::span<const uint8_t> payload, bool masked = true) {
  TBytes frame;
  kezWSBuildFrame(frame, firstByte, payload, masked ? kKey : nullptr);
  return frame;
}

TBytes ClientFrame(uint8_t firstByte, std::string_view payload, bool masked = true) {
  return ClientFrame(firstByte, Bytes(payload), masked);
}

TBytes CloseFrame(uint16_t code, std::string_view reason = "") {
  TBytes payload = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
  payload.insert(payload.end(), reason.begin(), reason.end());
  return ClientFrame(0x88, payload);
}

// A frame the server wrote, as an independent parser reads it.
struct TServerFrame {
  uint8_t First = 0;
  bool Masked = false;
  uint64_t Length = 0;
  std::string Payload;
  bool Fin() const { return (First & 0x80) != 0; }
  bool RSV1() const { return (First & 0x40) != 0; }
  int OpCode() const { return First & 0x0F; }
};

// Whole frames from the front of bytes; what is left stays.
std::vector<TServerFrame> ParseFrames(TBytes& bytes) {
  std::vector<TServerFrame> frames;
  size_t at = 0;
  while (bytes.size() - at >= 2) {
    TServerFrame frame;
    frame.First = bytes[at];
    frame.Masked = (bytes[at + 1] & 0x80) != 0;
    size_t header = 2;
    uint64_t length = bytes[at + 1] & 0x7F;
    size_t extra = length == 126 ? 2 : (length == 127 ? 8 : 0);
    if (bytes.size() - at < header + extra) break;
    if (extra > 0) {
      length = 0;
      for (size_t i = 0; i < extra; ++i) length = (length << 8) | bytes[at + 2 + i];
    }
    header += extra;
    uint8_t key[4] = {0, 0, 0, 0};
    if (frame.Masked) {
      if (bytes.size() - at < header + 4) break;
      std::memcpy(key, &bytes[at + header], 4);
      header += 4;
    }
    if (bytes.size() - at < header + length) break;
    frame.Length = length;
    frame.Payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at + header),
                         bytes.begin() + static_cast<std::ptrdiff_t>(at + header + length));
    for (size_t i = 0; i < frame.Payload.size(); ++i) frame.Payload[i] ^= key[i % 4];
    frames.push_back(frame);
    at += header + length;
  }
  bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  return frames;
}

// A connected pair of loopback TCP sockets: [0] the peer's, [1] the server side's.
std::pair<int, int> LoopbackPair() {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("listen failed");
  }
  int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(peer, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    throw std::runtime_error("connect failed");
  }
  int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  int one = 1;
  ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {peer, accepted};
}

// A connection bound to the server side of a loopback pair, with the server's defaults.
class TWire {
 public:
  explicit TWire(bool enabled = true) {
    auto [peer, accepted] = LoopbackPair();
    FPeer = peer;
    FTCP = std::make_unique<TIdTCPConnection>();
    FTCP->IOHandler()->SetTransport(std::make_unique<TIdSocketTransport>(TIdSocketFd(accepted)));
    FTCP->IOHandler()->Open();
    C = new TkezWSConnection_Indy();
    C->SetCleanDisconnect(false);
    C->SetReadTimeOut(5);
    C->SetTCPConnection(FTCP.get());
    C->SetTransport(trpRFC6455);
    C->SetEnabled(enabled);
    C->OnMessage = [this](TkezWSConnection*, const std::string& text) {
      Events.push_back("text:" + text);
    };
    C->OnBinary = [this](TkezWSConnection*, TMemoryStream& data) {
      Events.push_back("binary:" + Text(data.Bytes()));
    };
    C->OnFragmented = [this](TkezWSConnection*, TMemoryStream& data, TOpcode opCode,
                             bool continuation) {
      Events.push_back(std::string("fragment:") + kezWSOpCodeName(opCode) + ":" +
                       (continuation ? "1" : "0") + ":" + Text(data.Bytes()));
    };
  }
  ~TWire() {
    C->SetTCPConnection(nullptr);
    C->Free();
    FTCP.reset();
    ::close(FPeer);
  }

  void Send(const TBytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(FPeer, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("peer send failed");
      done += static_cast<size_t>(n);
    }
    FSent += bytes.size();
  }

  // One execute pass; an exception that leaves it is recorded as "error:<message>".
  void Pass(bool masked = true) {
    try {
      if (C->GetReadBufferSize() == 0) C->WaitForInput();
      C->DoReadData(masked);
    } catch (const std::exception& e) {
      Events.push_back(std::string("error:") + e.what());
    }
  }

  // Passes until everything sent has been read, the connection ended, or a read failed.
  void Drain(bool masked = true) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (C->RecBytes() < FSent && !C->Disconnected() && !HasError() &&
           std::chrono::steady_clock::now() < deadline) {
      Pass(masked);
    }
  }

  void SendAndDrain(const TBytes& bytes, bool masked = true) {
    Send(bytes);
    Drain(masked);
  }

  // Sends each byte on its own, with a pass after each.
  void SendByteByByte(const TBytes& bytes) {
    for (uint8_t b : bytes) SendAndDrain(TBytes{b});
  }

  bool HasError() const {
    return std::any_of(Events.begin(), Events.end(),
                       [](const std::string& e) { return e.rfind("error:", 0) == 0; });
  }

  // What the connection wrote, read by the peer until at least count bytes came or the time
  // passed.
  TBytes Received(size_t count = 1, std::chrono::milliseconds wait = 2000ms) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (FReceived.size() < count && std::chrono::steady_clock::now() < deadline) {
      if (ReadSome(10) < 0) break;
    }
    while (ReadSome(0) > 0) {
    }
    TBytes bytes;
    bytes.swap(FReceived);
    return bytes;
  }

  std::vector<TServerFrame> Frames(size_t count = 1, std::chrono::milliseconds wait = 2000ms) {
    FPending = Join({FPending, Received(1, 0ms)});
    std::vector<TServerFrame> frames = ParseFrames(FPending);
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (frames.size() < count && std::chrono::steady_clock::now() < deadline) {
      FPending = Join({FPending, Received(1, 20ms)});
      for (auto& f : ParseFrames(FPending)) frames.push_back(f);
    }
    return frames;
  }

  // Frames until count of them ended a message.
  std::vector<TServerFrame> Messages(size_t count, std::chrono::milliseconds wait = 2000ms) {
    std::vector<TServerFrame> frames;
    size_t finals = 0;
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (finals < count && std::chrono::steady_clock::now() < deadline) {
      for (auto& frame : Frames(1, 20ms)) {
        finals += frame.Fin() ? 1 : 0;
        frames.push_back(frame);
      }
    }
    return frames;
  }

  // The peer sees the end of the stream (after what was written) within the time.
  bool PeerSeesEnd(std::chrono::milliseconds wait = 2000ms) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd fd{FPeer, POLLIN, 0};
      if (::poll(&fd, 1, 10) <= 0) continue;
      uint8_t buffer[4096];
      ssize_t n = ::recv(FPeer, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
      FReceived.insert(FReceived.end(), buffer, buffer + n);
    }
    return false;
  }

  int Peer() const { return FPeer; }
  TIdTCPConnection& TCP() { return *FTCP; }

  TkezWSConnection_Indy* C;
  std::vector<std::string> Events;

 private:
  // 1 when bytes came, 0 when none within the time, -1 at the end of the stream.
  int ReadSome(int timeoutMs) {
    pollfd fd{FPeer, POLLIN, 0};
    if (::poll(&fd, 1, timeoutMs) <= 0) return 0;
    uint8_t buffer[65536];
    ssize_t n = ::recv(FPeer, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) return 0;
    if (n == 0) return -1;
    FReceived.insert(FReceived.end(), buffer, buffer + n);
    return 1;
  }

  int FPeer = -1;
  std::unique_ptr<TIdTCPConnection> FTCP;
  uint64_t FSent = 0;
  TBytes FReceived;
  TBytes FPending;
};

using TEvents = std::vector<std::string>;

// Reading

TEST(TkezWSConnection_Indy, MaskedHelloIsDeliveredAndAnUnmaskedFrameEndsTheConnection) {
  TWire wire;
  wire.SendAndDrain(ClientFrame(0x81, "Hello"));
  EXPECT_EQ(wire.Events, TEvents{"text:Hello"});
  EXPECT_FALSE(wire.C->Disconnected());

  wire.SendAndDrain(ClientFrame(0x81, "Hello", false));
  EXPECT_EQ(wire.Events, (TEvents{"text:Hello", "error:Message is not masked"}));
  EXPECT_TRUE(wire.C->Disconnected());
  // The server's defaults drop the socket without a close frame.
  EXPECT_TRUE(wire.PeerSeesEnd());
  EXPECT_TRUE(wire.Received(0, 0ms).empty());
}

TEST(TkezWSConnection_Indy, UnmaskedFramesPassWhenTheReadPassAllowsThem) {
  TWire wire;
  wire.SendAndDrain(ClientFrame(0x81, "raw", false), false);
  EXPECT_EQ(wire.Events, TEvents{"text:raw"});
}

TEST(TkezWSConnection_Indy, APingBetweenFragmentsIsAnsweredAtOnceAndTheMessageStaysWhole) {
  TWire wire;
  wire.SendAndDrain(Join(
      {ClientFrame(0x01, "Hel"), ClientFrame(0x00, "lo "), ClientFrame(0x89, "are you there")}));
  EXPECT_TRUE(wire.Events.empty());
  std::vector<TServerFrame> pong = wire.Frames(1);
  ASSERT_EQ(pong.size(), 1u);
  EXPECT_EQ(pong[0].First, 0x8A);
  EXPECT_FALSE(pong[0].Masked);
  EXPECT_EQ(pong[0].Payload, "are you there");
  wire.SendAndDrain(ClientFrame(0x80, "world"));
  EXPECT_EQ(wire.Events, TEvents{"text:Hello world"});
}

TEST(TkezWSConnection_Indy, FragmentDeliveryFollowsTheMode) {
  struct Case {
    TwsFragmentedMessages mode;
    TEvents expected;
  };
  const Case cases[] = {
      {frgOnlyBuffer, {"text:abcdef", "binary:next"}},
      {frgOnlyFragmented,
       {"fragment:text:1:ab", "fragment:text:1:cd", "fragment:text:0:ef",
        "fragment:binary:0:next"}},
      {frgAll,
       {"fragment:text:1:ab", "fragment:text:1:abcd", "fragment:text:0:abcdef", "text:abcdef",
        "fragment:binary:0:next", "binary:next"}},
  };
  for (const Case& c : cases) {
    TWire wire;
    wire.C->SetFragmentedMessages(c.mode);
    wire.SendAndDrain(Join({ClientFrame(0x01, "ab"), ClientFrame(0x00, "cd"),
                            ClientFrame(0x80, "ef"), ClientFrame(0x82, "next")}));
    EXPECT_EQ(wire.Events, c.expected) << c.mode;
  }
}

TEST(TkezWSConnection_Indy, AContinuationAfterAFinishedFragmentedMessageIsRefusedInEveryMode) {
  for (TwsFragmentedMessages mode : {frgOnlyBuffer, frgOnlyFragmented, frgAll}) {
    TWire wire;
    wire.C->SetFragmentedMessages(mode);
    wire.SendAndDrain(
        Join({ClientFrame(0x01, "a"), ClientFrame(0x80, "b"), ClientFrame(0x80, "stray")}));
    ASSERT_FALSE(wire.Events.empty());
    EXPECT_EQ(wire.Events.back(), "error:Unfragmented message after continuation frame with FIN")
        << mode;
  }
}

TEST(TkezWSConnection_Indy, ProtocolErrorsEndTheConnectionWithTheirCloseCode) {
  struct Case {
    TBytes bytes;
    std::string error;
    uint16_t code;
  };
  const Case cases[] = {
      {Join({ClientFrame(0x01, "a"), ClientFrame(0x89, ""), ClientFrame(0x81, "b")}),
       "OpCode error, received opText after Continuation not finished", 1002},
      {ClientFrame(0x80, "x"), "Unfragmented message after continuation frame with FIN", 1002},
      {ClientFrame(0x89, std::string(126, 'p')),
       "Control frames are only allowed to have payload up to and including 125 octets", 1002},
      {ClientFrame(0xC1, "x"), "Invalid value of RSV while no Extension Negotiated", 1002},
      {ClientFrame(0x83, ""), "Invalid Control OptCode", 1002},
      {ClientFrame(0x88, "\x03"), "Invalid Payload length for close code", 1002},
      {CloseFrame(1005), "Invalid close code", 1002},
      {CloseFrame(999), "Invalid close code", 1002},
      {CloseFrame(5000), "Invalid close code", 1002},
      {TBytes{0x82, 0xFF, 0, 0, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4},
       "Frame payload length does not fit 31 bits", 1009},
  };
  for (const Case& c : cases) {
    TWire wire;
    wire.C->SetCleanDisconnect(true);
    wire.SendAndDrain(c.bytes);
    ASSERT_FALSE(wire.Events.empty());
    EXPECT_EQ(wire.Events.back(), "error:" + c.error);
    EXPECT_TRUE(wire.C->Disconnected());
    // With CleanDisconnect the peer gets a close frame with the code, then the end.
    EXPECT_TRUE(wire.PeerSeesEnd());
    std::vector<TServerFrame> frames = wire.Frames(0, 0ms);
    ASSERT_FALSE(frames.empty()) << c.error;
    EXPECT_EQ(frames.back().OpCode(), 0x8);
    EXPECT_EQ(frames.back().Payload,
              std::string({static_cast<char>(c.code >> 8), static_cast<char>(c.code & 0xFF)}))
        << c.error;
  }
}

TEST(TkezWSConnection_Indy, AllowedCloseCodesEndTheConnectionQuietly) {
  for (uint16_t code : {1000, 1001, 1003, 1007, 1011, 3000, 4000, 4999}) {
    TWire wire;
    wire.SendAndDrain(CloseFrame(code));
    EXPECT_TRUE(wire.Events.empty()) << code;
    EXPECT_TRUE(wire.C->Disconnected());
    EXPECT_EQ(wire.C->CloseCode(), code);
    EXPECT_TRUE(wire.PeerSeesEnd());
  }
  TWire reason;
  reason.SendAndDrain(CloseFrame(1001, "bye"));
  EXPECT_TRUE(reason.Events.empty());
  EXPECT_EQ(reason.C->CloseCode(), 1001u);
  EXPECT_EQ(reason.C->CloseReason(), "bye");
  EXPECT_TRUE(reason.C->Disconnected());
}

TEST(TkezWSConnection_Indy, PingsOfUpTo125BytesAreAnswered) {
  TWire wire;
  const std::string payload(125, 'p');
  wire.SendAndDrain(ClientFrame(0x89, payload));
  std::vector<TServerFrame> frames = wire.Frames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].OpCode(), 0xA);
  EXPECT_EQ(frames[0].Payload, payload);
  EXPECT_TRUE(wire.Events.empty());
}

TEST(TkezWSConnection_Indy, PongsAreMatchedAgainstTheQueuedPings) {
  TWire wire;
  // Without a queued ping a pong only records its time.
  wire.SendAndDrain(ClientFrame(0x8A, "unasked"));
  EXPECT_GT(wire.C->LastPong(), 0);
  EXPECT_TRUE(wire.Events.empty());

  wire.C->Ping("a");
  wire.C->Ping("b");
  std::vector<TServerFrame> pings = wire.Frames(2);
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_EQ(pings[0].First, 0x89);
  EXPECT_EQ(pings[0].Payload, "a");
  EXPECT_EQ(pings[1].Payload, "b");
  EXPECT_EQ(wire.C->QueuePingList().Count(), 2);

  wire.SendAndDrain(ClientFrame(0x8A, "b"));
  EXPECT_EQ(wire.C->Pong(), "b");
  EXPECT_EQ(wire.C->QueuePingList().Count(), 1);
  EXPECT_FALSE(wire.C->Disconnected());

  wire.SendAndDrain(ClientFrame(0x8A, "x"));
  EXPECT_EQ(wire.Events, TEvents{"error:Received Pong is different from Sent Ping"});
  EXPECT_TRUE(wire.C->Disconnected());
}

TEST(TkezWSConnection_Indy, PingWithATimeOutSeesThePongReadOnTheConnectionsThread) {
  TWire wire;
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    // The peer answers the ping; the connection's own thread reads the answer.
    std::vector<TServerFrame> frames = wire.Frames(1, 5000ms);
    if (!frames.empty()) wire.Send(ClientFrame(0x8A, frames[0].Payload));
    while (!stop) wire.Pass();
  });
  EXPECT_TRUE(wire.C->Ping("tick", 5000));
  stop = true;
  peer.join();
}

TEST(TkezWSConnection_Indy, UTF8IsCheckedOnlyWhenAsked) {
  struct Case {
    TBytes text;
    bool valid;
  };
  const Case cases[] = {
      {{0xC0, 0x80}, false},    {{0xED, 0xA0, 0x80}, false},
      {{'a', 0xF5}, false},     {{'a', 0xF4}, true},  // a lone F4 at the end passes
      {Bytes("Grüße ☃"), true},
  };
  for (const Case& c : cases) {
    TWire checked;
    checked.C->SetValidateUTF8(true);
    checked.SendAndDrain(ClientFrame(0x81, c.text));
    if (c.valid) {
      EXPECT_EQ(checked.Events, TEvents{"text:" + Text(c.text)});
    } else {
      EXPECT_EQ(checked.Events, TEvents{"error:Invalid UTF8 message"});
    }
    TWire unchecked;
    unchecked.SendAndDrain(ClientFrame(0x81, c.text));
    EXPECT_EQ(unchecked.Events, TEvents{"text:" + Text(c.text)});
  }
  // A close reason and a pong are checked too.
  TWire reason;
  reason.C->SetValidateUTF8(true);
  reason.C->SetCleanDisconnect(true);
  reason.SendAndDrain(ClientFrame(0x88, TBytes{0x03, 0xE8, 0xC0, 0x80}));
  EXPECT_EQ(reason.Events, TEvents{"error:Invalid UTF8 message"});
  std::vector<TServerFrame> frames = reason.Frames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Payload, "\x03\xef");  // 1007
}

TEST(TkezWSConnection_Indy, FramesSplitIntoSingleByteSegmentsAreReadWhole) {
  TWire wire;
  wire.SendByteByByte(Join({ClientFrame(0x01, "split "), ClientFrame(0x89, "p"),
                            ClientFrame(0x80, std::string(200, 'x'))}));
  EXPECT_EQ(wire.Events, TEvents{"text:split " + std::string(200, 'x')});
  EXPECT_EQ(wire.Frames(1).size(), 1u);  // the pong
}

TEST(TkezWSConnection_Indy, ALargeBinaryFrameInManySmallSegmentsIsOneMessage) {
  TWire wire;
  std::string data(100000, 0);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  const TBytes frame = ClientFrame(0x82, data);
  for (size_t at = 0; at < frame.size(); at += 997) {
    wire.SendAndDrain(
        TBytes(frame.begin() + static_cast<std::ptrdiff_t>(at),
               frame.begin() + static_cast<std::ptrdiff_t>(std::min(frame.size(), at + 997))));
  }
  EXPECT_EQ(wire.Events, TEvents{"binary:" + data});
}

TEST(TkezWSConnection_Indy, AnIdlePassReturnsAfterTheReadTimeOut) {
  TWire wire;
  wire.C->SetReadTimeOut(50);
  auto start = std::chrono::steady_clock::now();
  wire.Pass();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
  EXPECT_TRUE(wire.Events.empty());
}

// Message size limit

TEST(TkezWSConnection_Indy, MessagesOverTheSizeLimitEndTheConnectionWith1009) {
  struct Case {
    const char* name;
    TBytes bytes;
  };
  const Case cases[] = {
      // Only the header of a huge frame is sent: nothing waits for its payload.
      {"one frame", TBytes{0x82, 0xFF, 0, 0, 0, 0, 0x40, 0, 0, 0, 1, 2, 3, 4}},
      {"fragments together",
       Join({ClientFrame(0x02, std::string(600, 'a')), ClientFrame(0x80, std::string(500, 'b'))})},
  };
  for (const Case& c : cases) {
    TWire wire;
    wire.C->SetMaxMessageSize(1000);
    wire.C->SetCleanDisconnect(true);
    wire.SendAndDrain(c.bytes);
    EXPECT_EQ(wire.Events, TEvents{"error:Message exceeds the size limit of 1000 bytes"}) << c.name;
    std::vector<TServerFrame> frames = wire.Frames(1);
    ASSERT_EQ(frames.size(), 1u) << c.name;
    EXPECT_EQ(frames[0].Payload, "\x03\xf1");  // 1009
  }
}

// Compression

void NegotiateDeflate(TkezWSConnection& connection, const std::string& offer) {
  TkezWSExtensions server;
  server.SetMode(appServer);
  server.PerMessage_Deflate().SetEnabled(true);
  connection.SetExtensions(server);
  connection.Extensions().DecodeExtensions(offer);
  ASSERT_TRUE(connection.Extensions().Compression());
}

TEST(TkezWSConnection_Indy, RFC7692HelloIsInflatedAndWrittenCompressed) {
  TWire wire;
  NegotiateDeflate(*wire.C, "permessage-deflate");
  const TBytes hello = FromHex("f248cdc9c90700");
  wire.SendAndDrain(Join({ClientFrame(0xC1, hello), ClientFrame(0xC1, hello)}));
  EXPECT_EQ(wire.Events, (TEvents{"text:Hello", "text:Hello"}));
  // An uncompressed message passes as it is.
  wire.SendAndDrain(ClientFrame(0x81, "plain"));
  EXPECT_EQ(wire.Events.back(), "text:plain");

  wire.C->WriteData("Hello");
  std::vector<TServerFrame> frames = wire.Frames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].First, 0xC1);
  EXPECT_EQ(ToHex(Bytes(frames[0].Payload)), "f248cdc9c90700");
}

// The vectors made by Python's zlib: (message, compressed) in order per scenario.
struct TScenario {
  std::string Name;
  int Bits = 15;
  bool Context = true;
  std::vector<std::string> Compressed;
};

void LoadVectors(std::vector<TBytes>& messages, std::vector<TScenario>& scenarios) {
  std::ifstream file(KEZ_TEST_DATA "/deflate/vectors.txt");
  ASSERT_TRUE(file.good());
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "message") {
      std::string hex;
      words >> hex;
      messages.push_back(hex == "-" ? TBytes() : FromHex(hex));
    } else if (kind == "scenario") {
      TScenario scenario;
      int context = 0;
      words >> scenario.Name >> scenario.Bits >> context;
      scenario.Context = context != 0;
      scenarios.push_back(scenario);
    } else if (!kind.empty() && kind[0] != '#') {
      scenarios.back().Compressed.push_back(kind);
    }
  }
}

TEST(TkezWSConnection_Indy, MessagesCompressedByPythonsZlibInflateAcrossContextTakeover) {
  std::vector<TBytes> messages;
  std::vector<TScenario> scenarios;
  LoadVectors(messages, scenarios);
  ASSERT_EQ(scenarios.size(), 3u);
  for (const TScenario& scenario : scenarios) {
    TWire wire;
    std::string offer =
        "permessage-deflate; client_max_window_bits=" + std::to_string(scenario.Bits);
    if (!scenario.Context) offer += "; client_no_context_takeover";
    NegotiateDeflate(*wire.C, offer);
    TEvents expected;
    for (size_t i = 0; i < messages.size(); ++i) {
      const TBytes compressed = FromHex(scenario.Compressed[i]);
      if (i % 3 == 1 && compressed.size() > 4) {
        // Some messages come in three fragments with a ping between.
        const size_t third = compressed.size() / 3;
        auto part = [&](size_t from, size_t to) {
          return TBytes(compressed.begin() + static_cast<std::ptrdiff_t>(from),
                        compressed.begin() + static_cast<std::ptrdiff_t>(to));
        };
        wire.Send(Join({ClientFrame(0x42, part(0, third)), ClientFrame(0x89, "p"),
                        ClientFrame(0x00, part(third, 2 * third)),
                        ClientFrame(0x80, part(2 * third, compressed.size()))}));
      } else {
        wire.Send(ClientFrame(0xC2, compressed));
      }
      expected.push_back("binary:" + Text(messages[i]));
    }
    wire.Drain();
    EXPECT_EQ(wire.Events, expected) << scenario.Name;
  }
}

TEST(TkezWSConnection_Indy, CompressedFragmentsAreDeliveredAsTheWholeInflatedMessage) {
  for (TwsFragmentedMessages mode : {frgOnlyFragmented, frgAll}) {
    TWire wire;
    wire.C->SetFragmentedMessages(mode);
    NegotiateDeflate(*wire.C, "permessage-deflate");
    const TBytes hello = FromHex("f248cdc9c90700");
    wire.SendAndDrain(Join({ClientFrame(0x41, TBytes(hello.begin(), hello.begin() + 3)),
                            ClientFrame(0x80, TBytes(hello.begin() + 3, hello.end()))}));
    TEvents expected = {"fragment:text:0:Hello"};
    if (mode == frgAll) expected.push_back("text:Hello");
    EXPECT_EQ(wire.Events, expected) << mode;
  }
}

TEST(TkezWSConnection_Indy, AnInflationBombStopsAtTheSizeLimit) {
  TWire wire;
  wire.C->SetMaxMessageSize(100000);
  NegotiateDeflate(*wire.C, "permessage-deflate");
  // 10 MB of zeros deflate to about 10 KB.
  TkezWSExtensions client;
  client.SetMode(appClient);
  client.PerMessage_Deflate().SetEnabled(true);
  client.DecodeExtensions("permessage-deflate");
  TBytes bomb(10'000'000, 0);
  client.WriteMessage(bomb);
  ASSERT_LT(bomb.size(), 100000u);
  wire.SendAndDrain(ClientFrame(0xC2, bomb));
  ASSERT_EQ(wire.Events.size(), 1u);
  EXPECT_EQ(wire.Events[0].rfind("error:Decompressed message exceeds the size limit", 0), 0u)
      << wire.Events[0];
  EXPECT_TRUE(wire.C->Disconnected());
}

TEST(TkezWSConnection_Indy, CorruptCompressedDataIsAnInflateError) {
  TWire wire;
  NegotiateDeflate(*wire.C, "permessage-deflate");
  wire.SendAndDrain(ClientFrame(0xC1, TBytes{0xFF, 0xFF, 0xFF}));
  ASSERT_EQ(wire.Events.size(), 1u);
  EXPECT_EQ(wire.Events[0].rfind("error:Error Inflating Frame: ", 0), 0u) << wire.Events[0];
}

// The Autobahn suite's cases 6.4.1 to 6.4.4: the connection fails at the fragment, or the part
// of a frame, that brings the first bad byte, without waiting for the rest of the message, and
// whatever the fragment delivery mode (the fragment with the bad byte is not delivered).
TEST(TkezWSConnection_Indy, InvalidTextFailsAtItsFirstBadByteNotAtItsEnd) {
  const TBytes whole = ClientFrame(0x81, std::string("ok \xf4\x90\x80\x80 never seen"));
  const TBytes fragments =
      Join({ClientFrame(0x01, "ok "), ClientFrame(0x00, std::string("\xf4\x90"))});
  const TBytes partOfAFrame(whole.begin(), whole.begin() + 6 + 5);
  for (TwsFragmentedMessages mode : {frgOnlyBuffer, frgOnlyFragmented, frgAll}) {
    for (const TBytes* bytes : {&fragments, &partOfAFrame}) {
      TWire wire;
      wire.C->SetValidateUTF8(true);
      wire.C->SetCleanDisconnect(true);
      wire.C->SetFragmentedMessages(mode);
      wire.SendAndDrain(*bytes);
      TEvents expected;
      if (bytes == &fragments && mode != frgOnlyBuffer) expected.push_back("fragment:text:1:ok ");
      expected.push_back("error:Invalid UTF8 message");
      EXPECT_EQ(wire.Events, expected) << mode;
      EXPECT_TRUE(wire.PeerSeesEnd());
      std::vector<TServerFrame> frames = wire.Frames(0, 0ms);
      ASSERT_FALSE(frames.empty());
      EXPECT_EQ(frames.back().Payload, "\x03\xef");  // 1007
    }
  }
}

// RFC 7692 section 6: RSV1 marks a compressed message on its first frame only.
TEST(TkezWSConnection_Indy, RSV1OnAContinuationOfACompressedMessageIsAProtocolError) {
  TWire wire;
  wire.C->SetCleanDisconnect(true);
  NegotiateDeflate(*wire.C, "permessage-deflate");
  const TBytes hello = FromHex("f248cdc9c90700");
  wire.SendAndDrain(Join({ClientFrame(0x41, TBytes(hello.begin(), hello.begin() + 3)),
                          ClientFrame(0xC0, TBytes(hello.begin() + 3, hello.end()))}));
  EXPECT_EQ(wire.Events, TEvents{"error:Invalid value of RSV on a continuation frame"});
  EXPECT_TRUE(wire.PeerSeesEnd());
  std::vector<TServerFrame> frames = wire.Frames(0, 0ms);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().Payload, "\x03\xea");  // 1002
}

// The server's compressed messages, inflated by Python's zlib in the order they were written.
TEST(TkezWSConnection_Indy, CompressedWritesInflateInAnIndependentPeer) {
  TWire wire;
  NegotiateDeflate(*wire.C, "permessage-deflate");
  std::vector<std::string> texts = {"Hello", "Hello", std::string(3000, 'a') + "tail",
                                    "{\"cmd\":\"send\",\"msg\":\"hi\"}", ""};
  wire.C->WriteData(texts[0]);
  wire.C->WriteData(texts[1], 2);  // fragmented: compressed whole, RSV1 on its first frame
  wire.C->WriteData(texts[2], 1000);
  TStringStream binary(texts[3]);
  wire.C->WriteData(binary, 8);
  wire.C->WriteData(texts[4]);
  // Streamed messages go out uncompressed.
  wire.C->WriteData("stream", 0, stmFirst);
  wire.C->WriteData("ed", 0, stmLast);

  std::vector<TServerFrame> frames = wire.Messages(6);
  std::vector<std::string> joined;
  std::string current;
  bool compressed = false;
  std::vector<bool> compressedFlags;
  for (const TServerFrame& frame : frames) {
    if (frame.OpCode() != 0) {
      compressed = frame.RSV1();
    } else {
      EXPECT_FALSE(frame.RSV1());
    }
    current += frame.Payload;
    if (frame.Fin()) {
      joined.push_back(current);
      compressedFlags.push_back(compressed);
      current.clear();
    }
  }
  ASSERT_EQ(joined.size(), 6u);
  EXPECT_EQ(compressedFlags, (std::vector<bool>{true, true, true, true, true, false}));
  EXPECT_EQ(joined[5], "streamed");

  TestProcess python({"/usr/bin/python3", KEZ_TEST_DATA "/deflate/inflate_messages.py"});
  std::string input = "15 1\n";
  for (size_t i = 0; i < 5; ++i)
    input += (joined[i].empty() ? "-" : ToHex(Bytes(joined[i]))) + "\n";
  python.Write(input);
  python.CloseInput();
  EXPECT_EQ(python.WaitForExit(60000), 0);
  std::string expected;
  for (const std::string& text : texts) {
    expected += (text.empty() ? "-" : ToHex(Bytes(text))) + "\n";
  }
  EXPECT_EQ(python.Output(), expected);
}

// Writing

TEST(TkezWSConnection_Indy, LengthsAreWrittenInTheShortestForm) {
  struct Case {
    size_t length;
    TBytes header;
  };
  const Case cases[] = {
      {125, {0x82, 0x7D}},
      {126, {0x82, 0x7E, 0x00, 0x7E}},
      {65536, {0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    TWire wire;
    TMemoryStream data;
    data.SetBytes(TBytes(c.length, 'z'));
    wire.C->WriteData(data);
    TBytes bytes = wire.Received(c.header.size() + c.length);
    ASSERT_EQ(bytes.size(), c.header.size() + c.length);
    EXPECT_EQ(TBytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(c.header.size())),
              c.header);
  }
}

TEST(TkezWSConnection_Indy, SendRulesMapEachStreamingValueToFrames) {
  const std::string text25 = "abcdefghijklmnopqrstuvwxy";
  struct Case {
    const char* name;
    std::function<void(TkezWSConnection&)> write;
    std::vector<std::pair<int, std::string>> frames;  // first byte, payload
  };
  const std::vector<Case> cases = {
      {"25 characters in tens",
       [&](TkezWSConnection& c) { c.WriteData(text25, 10); },
       {{0x01, "abcdefghij"}, {0x00, "klmnopqrst"}, {0x80, "uvwxy"}}},
      {"size not below the length",
       [&](TkezWSConnection& c) { c.WriteData(text25, 25); },
       {{0x81, text25}}},
      {"streamed text",
       [](TkezWSConnection& c) {
         c.WriteData("one", 0, stmFirst);
         c.WriteData("two", 0, stmContinue);
         c.WriteData("three", 0, stmLast);
       },
       {{0x01, "one"}, {0x00, "two"}, {0x80, "three"}}},
      {"continue and last, fragmented",
       [](TkezWSConnection& c) { c.WriteData("abcde", 2, stmContinueAndLast); },
       {{0x00, "ab"}, {0x00, "cd"}, {0x80, "e"}}},
      {"continue and last, whole",
       [](TkezWSConnection& c) { c.WriteData("abcde", 0, stmContinueAndLast); },
       {{0x80, "abcde"}}},
      {"binary in pieces",
       [](TkezWSConnection& c) {
         TStringStream data("0123456");
         data.SetPosition(3);  // sends from the start whatever the position
         c.WriteData(data, 3);
       },
       {{0x02, "012"}, {0x00, "345"}, {0x80, "6"}}},
      {"streamed binary",
       [](TkezWSConnection& c) {
         TStringStream first("ab"), last("cd");
         c.WriteData(first, 0, stmFirst);
         c.WriteData(last, 0, stmLast);
       },
       {{0x02, "ab"}, {0x80, "cd"}}},
      {"text of 4 characters beyond the basic plane counts 8 units",
       [](TkezWSConnection& c) { c.WriteData("😀😀😀😀", 8); },
       {{0x81, "😀😀😀😀"}}},
  };
  for (const Case& c : cases) {
    TWire wire;
    c.write(*wire.C);
    std::vector<TServerFrame> frames = wire.Frames(c.frames.size());
    ASSERT_EQ(frames.size(), c.frames.size()) << c.name;
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].First, c.frames[i].first) << c.name << " " << i;
      EXPECT_EQ(frames[i].Payload, c.frames[i].second) << c.name << " " << i;
      EXPECT_FALSE(frames[i].Masked);
    }
  }
}

TEST(TkezWSConnection_Indy, AClientConnectionMasksEveryFrame) {
  TWire wire;
  wire.C->SetMasked(true);
  wire.C->WriteData("masked text");
  std::vector<TServerFrame> frames = wire.Frames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].Masked);
  EXPECT_EQ(frames[0].Payload, "masked text");
}

TEST(TkezWSConnection_Indy, NothingIsWrittenBeforeTheHandshake) {
  TWire wire(false);
  wire.C->WriteData("early");
  TStringStream data("early");
  wire.C->WriteData(data);
  EXPECT_TRUE(wire.Received(1, 100ms).empty());
}

TEST(TkezWSConnection_Indy, WritersOnEightThreadsNeverInterleaveFrames) {
  for (bool compress : {false, true}) {
    TWire wire;
    if (compress) NegotiateDeflate(*wire.C, "permessage-deflate");
    constexpr int kThreads = 8;
    constexpr int kMessages = 40;
    std::atomic<bool> done{false};
    TBytes received;
    std::thread reader([&] {
      while (!done) {
        TBytes bytes = wire.Received(1, 20ms);
        received.insert(received.end(), bytes.begin(), bytes.end());
      }
      TBytes rest = wire.Received(1, 200ms);
      received.insert(received.end(), rest.begin(), rest.end());
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int m = 0; m < kMessages; ++m) {
          // Sizes across the three length forms; every byte names its writer and message.
          const size_t size = static_cast<size_t>((m % 3 == 0) ? 100 : (m % 3 == 1) ? 3000 : 70000);
          std::string text(size, static_cast<char>('A' + t));
          text[0] = static_cast<char>('0' + m % 10);
          if (m % 4 == 3) {
            wire.C->WriteData(text, 1000);  // fragmented: stays together too
          } else {
            wire.C->WriteData(text);
          }
        }
      });
    }
    for (auto& w : writers) w.join();
    done = true;
    reader.join();

    TkezWSExtensions inflater;
    if (compress) {
      inflater.SetMode(appClient);
      inflater.PerMessage_Deflate().SetEnabled(true);
      inflater.DecodeExtensions("permessage-deflate");
    }
    std::vector<TServerFrame> frames = ParseFrames(received);
    EXPECT_TRUE(received.empty());
    int messages = 0;
    std::string current;
    uint8_t first = 0;
    for (const TServerFrame& frame : frames) {
      if (frame.OpCode() != 0) {
        ASSERT_TRUE(current.empty()) << "a message started inside another";
        first = frame.First;
      }
      current += frame.Payload;
      if (!frame.Fin()) continue;
      TBytes payload = Bytes(current);
      current.clear();
      if (compress) {
        ASSERT_TRUE((first & 0x40) != 0);
        inflater.DecodeHeader(first);
        inflater.ReadMessage(payload);  // in wire order: the dictionaries must agree
      }
      ASSERT_GE(payload.size(), 100u);
      const char writer = static_cast<char>(payload[1]);
      EXPECT_TRUE(std::all_of(payload.begin() + 1, payload.end(),
                              [&](uint8_t b) { return b == static_cast<uint8_t>(writer); }));
      ++messages;
    }
    EXPECT_EQ(messages, kThreads * kMessages) << compress;
  }
}

TEST(TkezWSConnection_Indy, ControlPayloadsOver125BytesAreRefused) {
  TWire wire;
  EXPECT_THROW(wire.C->Ping(std::string(126, 'p')), TkezWSException);
  EXPECT_EQ(wire.C->QueuePingList().Count(), 0);
  EXPECT_TRUE(wire.Received(1, 50ms).empty());
}

TEST(TkezWSConnection_Indy, AWriteOnAClosedSocketRaisesAWriteError) {
  TWire wire;
  wire.TCP().Disconnect(false);
  try {
    wire.C->WriteData("late");
    ADD_FAILURE() << "no exception";
  } catch (const TkezWSException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Error writing message ", 0), 0u) << e.what();
  }
  // The lock and the write buffer were released: another write fails the same way, not hangs.
  EXPECT_THROW(wire.C->WriteData("later"), TkezWSException);
}

// Ending

TEST(TkezWSConnection_Indy, DisconnectSendsACloseFrameOnlyWithCleanDisconnect) {
  for (bool clean : {true, false}) {
    TWire wire;
    wire.C->SetCleanDisconnect(clean);
    wire.C->Disconnect();
    EXPECT_TRUE(wire.C->Disconnected());
    EXPECT_TRUE(wire.PeerSeesEnd());
    std::vector<TServerFrame> frames = wire.Frames(0, 0ms);
    if (clean) {
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].First, 0x88);
      EXPECT_EQ(frames[0].Payload, "\x03\xe8");
    } else {
      EXPECT_TRUE(frames.empty());
    }
  }
}

TEST(TkezWSConnection_Indy, CloseWritesItsCodeAndLeavesTheSocketToTheServer) {
  TWire wire;
  wire.C->Close(4000);
  EXPECT_TRUE(wire.C->Disconnected());
  std::vector<TServerFrame> frames = wire.Frames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].First, 0x88);
  EXPECT_EQ(frames[0].Payload, "\x0f\xa0");
  EXPECT_FALSE(wire.PeerSeesEnd(50ms));
  EXPECT_TRUE(wire.C->HasTCPConnection());
}

TEST(TkezWSConnection_Indy, OnlyTheFirstEndingDoesAnything) {
  TWire wire;
  wire.C->SetCleanDisconnect(true);
  EXPECT_THROW(wire.C->DoCloseConnection("first", 1002), TkezWSException);
  wire.C->DoCloseConnection("second", 1000);  // does nothing, raises nothing
  wire.C->DoDisconnect();                     // only marks the connection
  EXPECT_TRUE(wire.PeerSeesEnd());
  std::vector<TServerFrame> frames = wire.Frames(0, 0ms);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Payload, "\x03\xea");
}

TEST(TkezWSConnection_Indy, DoDisconnectDropsTheSocketWithoutACloseFrame) {
  TWire wire;
  wire.C->SetCleanDisconnect(true);
  wire.C->DoDisconnect();
  EXPECT_TRUE(wire.C->Disconnected());
  EXPECT_TRUE(wire.PeerSeesEnd());
  EXPECT_TRUE(wire.Frames(0, 0ms).empty());
}

TEST(TkezWSConnection_Indy, WithoutRaisingAProtocolErrorStillEndsTheConnection) {
  TWire wire;
  wire.C->SetRaiseDisconnectExceptions(false);
  wire.SendAndDrain(ClientFrame(0x83, ""));
  EXPECT_TRUE(wire.Events.empty());
  EXPECT_TRUE(wire.C->Disconnected());
  EXPECT_TRUE(wire.PeerSeesEnd());
}

TEST(TkezWSConnection_Indy, AddressesStayKnownAfterTheSocketHasGone) {
  TWire wire;
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  ::getsockname(wire.Peer(), reinterpret_cast<sockaddr*>(&peer), &length);
  EXPECT_TRUE(wire.C->Active());
  wire.C->Disconnect();
  EXPECT_FALSE(wire.C->Active());
  EXPECT_EQ(wire.C->IP(), "127.0.0.1");
  EXPECT_EQ(wire.C->Port(), ntohs(peer.sin_port));
  EXPECT_EQ(wire.C->LocalIP(), "127.0.0.1");
  EXPECT_NE(wire.C->LocalPort(), 0u);
  EXPECT_EQ(wire.C->IPVersion(), ipV4);
}

// Other transports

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
