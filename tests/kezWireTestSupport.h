// A connection over a real loopback TCP pair, for the tests of kezWebSocket_Classes_Indy: the
// test plays the peer on its own socket with bytes it builds, and runs the connection's read
// passes itself as the server's execute handler does (wait for input when none is buffered, then
// DoReadData).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "IdSocket.h"
#include "kezBase_Helpers.h"
#include "kezWebSocket_Classes_Indy.h"

namespace wiretest {

using namespace std::chrono_literals;

inline TBytes Bytes(std::string_view text) {
  return TBytes(text.begin(), text.end());
}

inline std::string Text(std::span<const uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

inline TBytes FromHex(std::string_view hex) {
  TBytes bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

inline std::string ToHex(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

inline TBytes Join(std::initializer_list<TBytes> parts) {
  TBytes all;
  for (const TBytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

inline constexpr uint8_t kKey[4] = {0x37, 0xfa, 0x21, 0x3d};

// A frame as a client sends it: masked.
inline TBytes ClientFrame(uint8_t firstByte, std::span<const uint8_t> payload, bool masked = true) {
  TBytes frame;
  kezWSBuildFrame(frame, firstByte, payload, masked ? kKey : nullptr);
  return frame;
}

inline TBytes ClientFrame(uint8_t firstByte, std::string_view payload, bool masked = true) {
  return ClientFrame(firstByte, Bytes(payload), masked);
}

inline TBytes CloseFrame(uint16_t code, std::string_view reason = "") {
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
inline std::vector<TServerFrame> ParseFrames(TBytes& bytes) {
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
inline std::pair<int, int> LoopbackPair() {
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

inline void NegotiateDeflate(TkezWSConnection& connection, const std::string& offer) {
  TkezWSExtensions server;
  server.SetMode(appServer);
  server.PerMessage_Deflate().SetEnabled(true);
  connection.SetExtensions(server);
  connection.Extensions().DecodeExtensions(offer);
  ASSERT_TRUE(connection.Extensions().Compression());
}

}  // namespace wiretest
