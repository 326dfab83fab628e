// Peers of the server tests: a raw WebSocket client over a loopback socket (handshake, masked
// frames out, frames in) and a server started on a free loopback port.
#pragma once

#include <openssl/rand.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "NetTestSupport.h"
#include "kezWebSocket.h"

namespace servertest {

using nettest::RawSocket;

// Waits up to timeoutMs for a condition that another thread makes true.
inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct Frame {
  bool Fin = false;
  int OpCode = -1;  // -1: nothing came (time-out or end of stream)
  std::string Payload;
};

// A client frame: masked with a random key.
inline std::string ClientFrame(int opcode, const std::string& payload, bool fin = true) {
  std::string frame;
  frame.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const size_t n = payload.size();
  if (n <= 125) {
    frame.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n & 0xFF));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(n >> shift));
  }
  unsigned char key[4];
  RAND_bytes(key, 4);
  frame.append(reinterpret_cast<char*>(key), 4);
  for (size_t i = 0; i < n; ++i) frame.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return frame;
}

// The next frame a server sent (unmasked) within timeoutMs.
inline Frame ReadFrame(const RawSocket& socket, int timeoutMs = 5000) {
  Frame frame;
  std::string head = socket.Receive(2, timeoutMs);
  if (head.size() < 2) return frame;
  frame.Fin = (head[0] & 0x80) != 0;
  frame.OpCode = head[0] & 0x0F;
  uint64_t n = static_cast<uint8_t>(head[1]) & 0x7F;
  if (n == 126 || n == 127) {
    std::string length = socket.Receive(n == 126 ? 2 : 8, timeoutMs);
    n = 0;
    for (char c : length) n = (n << 8) | static_cast<uint8_t>(c);
  }
  frame.Payload = socket.Receive(static_cast<size_t>(n), timeoutMs);
  return frame;
}

// A WebSocket peer on a raw socket.
class WSPeer {
 public:
  static constexpr const char* kKey = "dGhlIHNhbXBsZSBub25jZQ==";

  // Sends the upgrade request with the extra header lines (each ending with CR LF) and reads
  // the answer's header block into Response.
  WSPeer(uint16_t port, const std::string& extraHeaders = "", const std::string& path = "/")
      : WSPeer(RawSocket::Connect(port), extraHeaders, path) {}
  // The same over a socket connected already.
  explicit WSPeer(RawSocket socket, const std::string& extraHeaders = "",
                  const std::string& path = "/")
      : Socket(std::move(socket)) {
    Socket.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n" +
                "Connection: Upgrade\r\nSec-WebSocket-Key: " + kKey +
                "\r\nSec-WebSocket-Version: 13\r\n" + extraHeaders + "\r\n");
    while (Response.find("\r\n\r\n") == std::string::npos) {
      std::string part = Socket.ReceiveSome(1);
      if (part.empty()) break;
      Response += part;
    }
  }

  bool Upgraded() const { return Response.rfind("HTTP/1.1 101", 0) == 0; }

  void Send(int opcode, const std::string& payload, bool fin = true) {
    Socket.Send(ClientFrame(opcode, payload, fin));
  }
  void SendText(const std::string& text) { Send(1, text); }

  // The next frame within timeoutMs.
  Frame Read(int timeoutMs = 5000) { return ReadFrame(Socket, timeoutMs); }

  RawSocket Socket;
  std::string Response;
};

// A server on a free loopback port, stopped and destroyed at the end of the scope.
struct Server {
  std::unique_ptr<TkezWebSocketHTTPServer> Object = std::make_unique<TkezWebSocketHTTPServer>();

  Server() { Object->Bindings().Add("127.0.0.1", 0); }
  TkezWebSocketHTTPServer* operator->() const { return Object.get(); }
  uint16_t Port() const { return Object->Bindings()[0]->Port(); }
  void Start() { Object->SetActive(true); }
};

// Puts the server on the readiness engine with the given numbers of threads.
inline void UseReadinessEngine(Server& aServer, int32_t aIOThreads, int32_t aWorkThreads) {
  TkezWSIOHandler_Options engine;
  engine.IOHandlerType = iohIOCP;
  engine.IOCP.IOCPThreads = aIOThreads;
  engine.IOCP.WorkOpThreads = aWorkThreads;
  aServer->SetIOHandlerOptions(engine);
}

// Sends one request on a new connection and returns everything until the server closes.
inline std::string Exchange(uint16_t port, const std::string& request) {
  RawSocket peer = RawSocket::Connect(port);
  peer.Send(request);
  std::string all;
  for (std::string part; !(part = peer.ReceiveSome(65536, 5000)).empty();) all += part;
  return all;
}

// The body of an HTTP response: what follows its header block.
inline std::string Body(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

}  // namespace servertest
