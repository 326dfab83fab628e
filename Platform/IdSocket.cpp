#include "IdSocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

TIdSocketFd& TIdSocketFd::operator=(TIdSocketFd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

int TIdSocketFd::Release() noexcept {
  int handle = FHandle;
  FHandle = -1;
  return handle;
}

void TIdSocketFd::Reset(int handle) noexcept {
  if (FHandle >= 0) ::close(FHandle);
  FHandle = handle;
}

std::string SocketErrorText(int error) {
  return "Socket Error # " + std::to_string(error) + ": " + std::strerror(error);
}

void RaiseSocketError(int error, std::string_view context) {
  std::string message = SocketErrorText(error);
  if (!context.empty()) message.append(" (").append(context).append(")");
  throw EIdSocketError(error, std::move(message));
}

// Addresses

TIdIPVersion TIdSocketAddress::IPVersion() const noexcept {
  return Family() == AF_INET6 ? Id_IPv6 : Id_IPv4;
}

std::string TIdSocketAddress::IP() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (Family() == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(&Storage);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
  } else if (Family() == AF_INET6) {
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(&Storage);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
  }
  return text;
}

uint16_t TIdSocketAddress::Port() const noexcept {
  if (Family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&Storage)->sin_port);
  if (Family() == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&Storage)->sin6_port);
  return 0;
}

void TIdSocketAddress::SetPort(uint16_t port) noexcept {
  if (Family() == AF_INET) reinterpret_cast<sockaddr_in*>(&Storage)->sin_port = htons(port);
  if (Family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&Storage)->sin6_port = htons(port);
}

TIdSocketAddress TIdSocketAddress::Any(TIdIPVersion version, uint16_t port) {
  TIdSocketAddress address;
  if (version == Id_IPv6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.Storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_any;
    address.Length = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.Storage);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_ANY);
    address.Length = sizeof(sockaddr_in);
  }
  address.SetPort(port);
  return address;
}

bool TIdSocketAddress::TryParse(std::string_view ip, TIdIPVersion version, uint16_t port,
                                TIdSocketAddress& address) {
  std::string text(ip);
  // Brackets are how an IPv6 address appears beside a port.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  address = Any(version, port);
  if (version == Id_IPv6)
    return ::inet_pton(AF_INET6, text.c_str(),
                       &reinterpret_cast<sockaddr_in6*>(&address.Storage)->sin6_addr) == 1;
  return ::inet_pton(AF_INET, text.c_str(),
                     &reinterpret_cast<sockaddr_in*>(&address.Storage)->sin_addr) == 1;
}

TIdSocketAddress TIdSocketAddress::OfLocal(int handle) {
  TIdSocketAddress address;
  address.Length = sizeof(address.Storage);
  if (::getsockname(handle, address.Address(), &address.Length) != 0) return {};
  return address;
}

TIdSocketAddress TIdSocketAddress::OfPeer(int handle) {
  TIdSocketAddress address;
  address.Length = sizeof(address.Storage);
  if (::getpeername(handle, address.Address(), &address.Length) != 0) return {};
  return address;
}

std::string FormatEndpoint(std::string_view ip, uint16_t port, TIdIPVersion version) {
  std::string host(ip);
  if (host.empty()) host = version == Id_IPv6 ? "::" : "0.0.0.0";
  if (version == Id_IPv6 && host.front() != '[') host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

std::vector<TIdSocketAddress> ResolveHost(const std::string& host, uint16_t port,
                                          TIdIPVersion version) {
  TIdSocketAddress numeric;
  if (TIdSocketAddress::TryParse(host, version, port, numeric)) return {numeric};
  addrinfo hints{};
  hints.ai_family = version == Id_IPv6 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    std::string reason = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    throw EIdSocketError(rc == EAI_SYSTEM ? errno : 0,
                         "Could not resolve host \"" + host + "\": " + reason);
  }
  std::vector<TIdSocketAddress> result;
  for (addrinfo* item = found; item != nullptr; item = item->ai_next) {
    if (item->ai_addrlen > sizeof(sockaddr_storage)) continue;
    TIdSocketAddress address;
    std::memcpy(&address.Storage, item->ai_addr, item->ai_addrlen);
    address.Length = item->ai_addrlen;
    address.SetPort(port);
    result.push_back(address);
  }
  ::freeaddrinfo(found);
  return result;
}

bool IsIPv6LoopbackAvailable() {
  TIdSocketFd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe.Valid()) return false;
  TIdSocketAddress loopback;
  if (!TIdSocketAddress::TryParse("::1", Id_IPv6, 0, loopback)) return false;
  return ::bind(probe.Get(), loopback.Address(), loopback.Length) == 0;
}

// Socket options

namespace {

void SetOption(int handle, int level, int name, const void* value, socklen_t size,
               const char* what) {
  if (::setsockopt(handle, level, name, value, size) != 0) RaiseSocketError(errno, what);
}

int RoundUpToSeconds(int ms) {
  return ms <= 0 ? 1 : (ms + 999) / 1000;
}

}  // namespace

void SetSocketNoDelay(int handle, bool noDelay) {
  int value = noDelay ? 1 : 0;
  SetOption(handle, IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value), "TCP_NODELAY");
}

void SetSocketSendTimeout(int handle, int timeoutMs) {
  timeval value{};
  if (timeoutMs > 0) {
    value.tv_sec = timeoutMs / 1000;
    value.tv_usec = (timeoutMs % 1000) * 1000;
  }
  SetOption(handle, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof(value), "SO_SNDTIMEO");
}

void SetSocketKeepAlive(int handle, bool enabled, int timeMs, int intervalMs) {
  int on = enabled ? 1 : 0;
  SetOption(handle, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on), "SO_KEEPALIVE");
  if (!enabled) return;
  int idle = RoundUpToSeconds(timeMs);
  int interval = RoundUpToSeconds(intervalMs);
  SetOption(handle, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle), "TCP_KEEPIDLE");
  SetOption(handle, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval), "TCP_KEEPINTVL");
}

void SetSocketLinger(int handle, int seconds) {
  if (seconds < 0) return;
  linger value{1, seconds};
  SetOption(handle, SOL_SOCKET, SO_LINGER, &value, sizeof(value), "SO_LINGER");
}

// Bindings

void TIdSocketHandle::Assign(int handle) {
  AssignLocal(handle);
  TIdSocketAddress peer = TIdSocketAddress::OfPeer(handle);
  FPeerIP = peer.IP();
  FPeerPort = peer.Port();
}

void TIdSocketHandle::AssignLocal(int handle) {
  FHandle = handle;
  TIdSocketAddress local = TIdSocketAddress::OfLocal(handle);
  if (local.Length == 0) return;
  FIP = local.IP();
  FPort = local.Port();
  FIPVersion = local.IPVersion();
}

void TIdSocketHandle::SetSockOpt(int level, int name, int value) {
  SetOption(Checked(), level, name, &value, sizeof(value), "setsockopt");
}

int TIdSocketHandle::Checked() const {
  if (FHandle < 0) throw EIdNotConnected("Not Connected");
  return FHandle;
}

TIdSocketHandle* TIdSocketHandles::Add() {
  return Add("", FDefaultPort, Id_IPv4);
}

TIdSocketHandle* TIdSocketHandles::Add(std::string ip, uint16_t port, TIdIPVersion version) {
  FItems.push_back(std::make_unique<TIdSocketHandle>(std::move(ip), port, version));
  return FItems.back().get();
}

TIdSocketHandle* TIdSocketHandles::Items(int index) const {
  if (index < 0 || index >= Count())
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  return FItems[static_cast<size_t>(index)].get();
}

void TIdSocketHandles::Delete(int index) {
  Items(index);
  FItems.erase(FItems.begin() + index);
}

void TIdSocketHandles::Assign(const TIdSocketHandles& other) {
  std::vector<std::unique_ptr<TIdSocketHandle>> items;
  for (const auto& item : other.FItems)
    items.push_back(std::make_unique<TIdSocketHandle>(item->IP(), item->Port(), item->IPVersion()));
  FItems = std::move(items);
  FDefaultPort = other.FDefaultPort;
}

TIdSocketHandle* TIdSocketHandles::AddImplicit(TIdIPVersion version, uint16_t port) {
  TIdSocketHandle* binding = Add("", port, version);
  binding->FImplicit = true;
  return binding;
}

void TIdSocketHandles::RemoveImplicit() noexcept {
  std::erase_if(FItems, [](const auto& item) { return item->FImplicit; });
}

// Plain socket transport

TIdWaitResult TIdSocketTransport::WaitFor(int handle, short events, int timeoutMs, int wakeHandle) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    int wait = -1;
    if (timeoutMs >= 0) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    pollfd items[2] = {{handle, events, 0}, {wakeHandle, POLLIN, 0}};
    int rc = ::poll(items, wakeHandle >= 0 ? 2 : 1, wait);
    if (rc > 0) return items[0].revents != 0 ? TIdWaitResult::Readable : TIdWaitResult::Woken;
    if (rc == 0) return TIdWaitResult::TimedOut;
    if (errno != EINTR) RaiseSocketError(errno, "poll");
  }
}

TIdWaitResult TIdSocketTransport::WaitReadable(int timeoutMs, int wakeHandle) {
  return WaitFor(FSocket.Get(), POLLIN, timeoutMs, wakeHandle);
}

size_t TIdSocketTransport::Receive(void* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::recv(FSocket.Get(), buffer, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    // A shutdown of our own ends the stream like the peer's close would.
    if (FClosed.load(std::memory_order_acquire)) return 0;
    RaiseSocketError(errno);
  }
}

std::optional<size_t> TIdSocketTransport::TryReceive(void* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::recv(FSocket.Get(), buffer, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (FClosed.load(std::memory_order_acquire)) return 0;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    RaiseSocketError(errno);
  }
}

void TIdSocketTransport::Send(const void* data, size_t size) {
  auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::send(FSocket.Get(), bytes, size, MSG_NOSIGNAL);
    if (n >= 0) {
      bytes += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The send time-out expired part-way: the stream can no longer be framed, so it ends.
      Close(false);
      throw EIdSocketError(ETIMEDOUT, SocketErrorText(ETIMEDOUT) + " (send timed out)");
    }
    RaiseSocketError(errno);
  }
}

size_t TIdSocketTransport::TrySend(const void* data, size_t size) {
  for (;;) {
    ssize_t n = ::send(FSocket.Get(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    RaiseSocketError(errno);
  }
}

TIdWaitResult TIdSocketTransport::WaitReady(int timeoutMs, int wakeHandle, bool writable) {
  if (!writable) return WaitReadable(timeoutMs, wakeHandle);
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    int wait = -1;
    if (timeoutMs >= 0) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    pollfd items[2] = {{FSocket.Get(), POLLIN | POLLOUT, 0}, {wakeHandle, POLLIN, 0}};
    int rc = ::poll(items, wakeHandle >= 0 ? 2 : 1, wait);
    if (rc > 0) {
      const short events = items[0].revents;
      if ((events & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) return TIdWaitResult::Readable;
      if ((events & POLLOUT) != 0) return TIdWaitResult::Writable;
      return TIdWaitResult::Woken;
    }
    if (rc == 0) return TIdWaitResult::TimedOut;
    if (errno != EINTR) RaiseSocketError(errno, "poll");
  }
}

void TIdSocketTransport::Close(bool) {
  if (!FClosed.exchange(true, std::memory_order_acq_rel) && FSocket.Valid())
    ::shutdown(FSocket.Get(), SHUT_RDWR);
}
