// Sockets: descriptors, addresses, bindings with their socket options, and
// the plain socket transport.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "IdTransport.h"

enum TIdIPVersion { Id_IPv4, Id_IPv6 };

// Time-outs in milliseconds: the default of a setting, and waiting without limit.
constexpr int IdTimeoutDefault = -1;
constexpr int IdTimeoutInfinite = -2;

// Owns one socket descriptor and closes it once.
class TIdSocketFd {
 public:
  TIdSocketFd() noexcept = default;
  explicit TIdSocketFd(int handle) noexcept : FHandle(handle) {}
  TIdSocketFd(TIdSocketFd&& other) noexcept : FHandle(other.Release()) {}
  TIdSocketFd& operator=(TIdSocketFd&& other) noexcept;
  TIdSocketFd(const TIdSocketFd&) = delete;
  TIdSocketFd& operator=(const TIdSocketFd&) = delete;
  ~TIdSocketFd() { Reset(); }

  int Get() const noexcept { return FHandle; }
  bool Valid() const noexcept { return FHandle >= 0; }
  int Release() noexcept;
  void Reset(int handle = -1) noexcept;

 private:
  int FHandle = -1;
};

// "Socket Error # <errno>: <text>", the form in which socket failures are reported.
std::string SocketErrorText(int error);
// Raises EIdSocketError for error; context, when given, is appended in parentheses.
[[noreturn]] void RaiseSocketError(int error, std::string_view context = {});

// A socket address of either family.
struct TIdSocketAddress {
  sockaddr_storage Storage{};
  socklen_t Length = 0;

  int Family() const noexcept { return Storage.ss_family; }
  TIdIPVersion IPVersion() const noexcept;
  std::string IP() const;
  uint16_t Port() const noexcept;
  void SetPort(uint16_t port) noexcept;
  const sockaddr* Address() const noexcept { return reinterpret_cast<const sockaddr*>(&Storage); }
  sockaddr* Address() noexcept { return reinterpret_cast<sockaddr*>(&Storage); }

  // The wildcard address of a version: every address of that version.
  static TIdSocketAddress Any(TIdIPVersion version, uint16_t port);
  // A numeric address of the given version; false when ip is not one.
  static bool TryParse(std::string_view ip, TIdIPVersion version, uint16_t port,
                       TIdSocketAddress& address);
  // The local or peer address of a socket; an empty address when the call fails.
  static TIdSocketAddress OfLocal(int handle);
  static TIdSocketAddress OfPeer(int handle);
};

// "ip:port", with the IPv6 address in brackets; an empty ip shows as the wildcard.
std::string FormatEndpoint(std::string_view ip, uint16_t port, TIdIPVersion version);

// The addresses of a host name or numeric address for one IP version, in the resolver's order.
// Raises EIdSocketError when nothing is found.
std::vector<TIdSocketAddress> ResolveHost(const std::string& host, uint16_t port,
                                          TIdIPVersion version);

// True when an IPv6 socket can be made and bound to the loopback address.
bool IsIPv6LoopbackAvailable();

// Socket options on a descriptor; each raises EIdSocketError when the system refuses.
void SetSocketNoDelay(int handle, bool noDelay);
// Send time-out in milliseconds; 0 or less waits without limit.
void SetSocketSendTimeout(int handle, int timeoutMs);
// Keep-alive probes: the idle time before the first and the interval between them, in
// milliseconds, rounded up to whole seconds (at least 1).
void SetSocketKeepAlive(int handle, bool enabled, int timeMs, int intervalMs);
// seconds below 0 leaves the system's default; 0 makes closing the socket reset the connection.
void SetSocketLinger(int handle, int seconds);

// A binding: the address a listener listens on or, for a connection, its local and peer
// addresses. The descriptor is not owned.
//
// A listening binding with an empty IP listens on every address of its version; port 0 takes a
// port from the system, which Port() reports while the listener is open and keeps afterwards.
class TIdSocketHandle {
 public:
  TIdSocketHandle() = default;
  TIdSocketHandle(std::string ip, uint16_t port, TIdIPVersion version)
      : FIP(std::move(ip)), FPort(port), FIPVersion(version) {}

  const std::string& IP() const noexcept { return FIP; }
  void SetIP(std::string value) { FIP = std::move(value); }
  uint16_t Port() const noexcept { return FPort; }
  void SetPort(uint16_t value) noexcept { FPort = value; }
  TIdIPVersion IPVersion() const noexcept { return FIPVersion; }
  void SetIPVersion(TIdIPVersion value) noexcept { FIPVersion = value; }
  const std::string& PeerIP() const noexcept { return FPeerIP; }
  uint16_t PeerPort() const noexcept { return FPeerPort; }

  // The socket, -1 when there is none.
  int Handle() const noexcept { return FHandle; }
  bool HandleAllocated() const noexcept { return FHandle >= 0; }

  // Takes the local and peer addresses of a connected socket.
  void Assign(int handle);
  void AssignLocal(int handle);
  void SetHandle(int handle) noexcept { FHandle = handle; }

  void SetSockOpt(int level, int name, int value);
  void SetSendTimeout(int timeoutMs) { SetSocketSendTimeout(Checked(), timeoutMs); }
  void SetKeepAliveValues(bool enabled, int timeMs, int intervalMs) {
    SetSocketKeepAlive(Checked(), enabled, timeMs, intervalMs);
  }
  void SetNagle(bool useNagle) { SetSocketNoDelay(Checked(), !useNagle); }
  void SetLinger(int seconds) { SetSocketLinger(Checked(), seconds); }

  std::string Endpoint() const { return FormatEndpoint(FIP, FPort, FIPVersion); }

 private:
  friend class TIdSocketHandles;
  int Checked() const;

  std::string FIP;
  uint16_t FPort = 0;
  TIdIPVersion FIPVersion = Id_IPv4;
  std::string FPeerIP;
  uint16_t FPeerPort = 0;
  int FHandle = -1;
  bool FImplicit = false;  // added by a server for its default listeners
};

// The bindings of a server. Items keep their address while the list changes.
class TIdSocketHandles {
 public:
  TIdSocketHandles() = default;
  TIdSocketHandles(const TIdSocketHandles& other) { Assign(other); }
  TIdSocketHandles& operator=(const TIdSocketHandles& other) {
    if (this != &other) Assign(other);
    return *this;
  }

  // A new binding with no IP, the default port and IPv4.
  TIdSocketHandle* Add();
  TIdSocketHandle* Add(std::string ip, uint16_t port, TIdIPVersion version = Id_IPv4);
  int Count() const noexcept { return static_cast<int>(FItems.size()); }
  // Raises EListError for an index out of range.
  TIdSocketHandle* Items(int index) const;
  TIdSocketHandle* operator[](int index) const { return Items(index); }
  void Delete(int index);
  void Clear() noexcept { FItems.clear(); }
  // Copies IP, port and version of every binding.
  void Assign(const TIdSocketHandles& other);

  uint16_t DefaultPort() const noexcept { return FDefaultPort; }
  void SetDefaultPort(uint16_t value) noexcept { FDefaultPort = value; }

  // Servers mark the bindings they add for their default listeners and drop them again.
  TIdSocketHandle* AddImplicit(TIdIPVersion version, uint16_t port);
  void RemoveImplicit() noexcept;

 private:
  std::vector<std::unique_ptr<TIdSocketHandle>> FItems;
  uint16_t FDefaultPort = 0;
};

// A transport over a plain connected socket, which it owns. Close shuts the socket down (waking
// any thread waiting on it); the destructor closes the descriptor.
class TIdSocketTransport : public TIdTransport {
 public:
  explicit TIdSocketTransport(TIdSocketFd socket) noexcept : FSocket(std::move(socket)) {}
  ~TIdSocketTransport() override = default;

  using TIdTransport::WaitReadable;
  TIdWaitResult WaitReadable(int timeoutMs, int wakeHandle) override;
  size_t Receive(void* buffer, size_t size) override;
  std::optional<size_t> TryReceive(void* buffer, size_t size) override;
  bool ShortReceiveEmpties() const override { return true; }
  void Send(const void* data, size_t size) override;
  size_t TrySend(const void* data, size_t size) override;
  bool SendsWithoutWaiting() const override { return true; }
  TIdWaitResult WaitReady(int timeoutMs, int wakeHandle, bool writable) override;
  void Close(bool notifyPeer) override;
  bool Connected() const override { return !FClosed.load(std::memory_order_acquire); }
  int Handle() const override { return FSocket.Get(); }

  // Gives the socket up, for a transport that continues over it (TLS after a proxy handshake).
  // Only while no other thread uses this transport.
  TIdSocketFd ReleaseSocket() noexcept { return std::move(FSocket); }

  // Waits up to timeoutMs (below 0: forever) until the socket is ready for events (errors and
  // hang-ups count as ready, so the next call reports them), or wakeHandle (when not -1) is
  // readable.
  static TIdWaitResult WaitFor(int handle, short events, int timeoutMs, int wakeHandle);
  static bool WaitFor(int handle, short events, int timeoutMs) {
    return WaitFor(handle, events, timeoutMs, -1) == TIdWaitResult::Readable;
  }

 private:
  TIdSocketFd FSocket;
  std::atomic<bool> FClosed{false};
};
