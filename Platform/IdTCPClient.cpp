#include "IdTCPClient.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

int MillisecondsLeft(TClock::time_point deadline) {
  if (deadline == TClock::time_point::max()) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

void SetBlocking(int handle) {
  int flags = ::fcntl(handle, F_GETFL);
  if (flags < 0 || ::fcntl(handle, F_SETFL, flags & ~O_NONBLOCK) != 0)
    RaiseSocketError(errno, "fcntl");
}

}  // namespace

void TIdTCPClient::Connect(const std::string& AHost, uint16_t APort) {
  Host = AHost;
  Port = APort;
  Connect();
}

void TIdTCPClient::Connect() {
  if (IOHandler()->Opened()) throw EIdAlreadyConnected("Already connected.");
  if (Host.empty()) throw EIdHostRequired("A host is required.");
  TIdCustomTransparentProxy* proxy =
      TransparentProxy != nullptr && TransparentProxy->Enabled() ? TransparentProxy : nullptr;
  const std::string& target = proxy ? proxy->Host : Host;
  const uint16_t targetPort = proxy ? proxy->Port : Port;
  if (target.empty()) throw EIdHostRequired("A host is required.");

  const TClock::time_point deadline =
      ConnectTimeout > 0 ? TClock::now() + std::chrono::milliseconds(ConnectTimeout)
                         : TClock::time_point::max();
  DoStatus(hsResolving, target);
  std::vector<TIdSocketAddress> addresses = ResolveHost(target, targetPort, IPVersion);
  DoStatus(hsConnecting, FormatEndpoint(target, targetPort, IPVersion));
  TIdSocketFd socket = ConnectSocket(addresses, deadline);
  SetSocketNoDelay(socket.Get(), !UseNagle);
  SetSocketLinger(socket.Get(), LingerState);

  if (proxy) {
    TIdSocketTransport tunnel(std::move(socket));
    // Without a connect time-out the read time-out bounds each wait of the handshake.
    TClock::time_point handshakeDeadline = deadline;
    if (deadline == TClock::time_point::max() && ReadTimeout > 0)
      handshakeDeadline = TClock::now() + std::chrono::milliseconds(ReadTimeout);
    RunProxyHandshake(tunnel, *proxy->MakeHandshake(Host, Port, IPVersion), handshakeDeadline);
    socket = tunnel.ReleaseSocket();
  }

  TIdTransportPtr transport = ClientIOHandler != nullptr
                                  ? ClientIOHandler->MakeTransport(std::move(socket), Host)
                                  : std::make_unique<TIdSocketTransport>(std::move(socket));
  IOHandler()->SetReadTimeout(ReadTimeout);
  IOHandler()->SetTransport(std::move(transport));
  // Reset before the handshake, so that a Disconnect from another thread can end it.
  ResetDisconnected();
  try {
    IOHandler()->Open();
  } catch (...) {
    MarkDisconnected();
    throw;
  }
  DoStatus(hsConnected);
  if (OnConnected) OnConnected(this);
}

TIdSocketFd TIdTCPClient::ConnectSocket(const std::vector<TIdSocketAddress>& addresses,
                                        TClock::time_point deadline) {
  int lastError = 0;
  for (const TIdSocketAddress& address : addresses) {
    TIdSocketFd socket(::socket(address.Family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.Valid()) {
      lastError = errno;
      continue;
    }
    BindLocal(socket.Get(), address.IPVersion());
    int error = 0;
    if (::connect(socket.Get(), address.Address(), address.Length) != 0) {
      error = errno;
      if (error == EINPROGRESS || error == EINTR) {
        if (!TIdSocketTransport::WaitFor(socket.Get(), POLLOUT, MillisecondsLeft(deadline)))
          throw EIdConnectTimeout("Connect timed out.");
        socklen_t size = sizeof(error);
        if (::getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      }
    }
    if (error == 0) {
      SetBlocking(socket.Get());
      return socket;
    }
    lastError = error;
    if (deadline != TClock::time_point::max() && TClock::now() >= deadline)
      throw EIdConnectTimeout("Connect timed out.");
  }
  const TIdSocketAddress& last = addresses.back();
  RaiseSocketError(lastError,
                   "connecting to " + FormatEndpoint(last.IP(), last.Port(), last.IPVersion()));
}

void TIdTCPClient::BindLocal(int handle, TIdIPVersion version) {
  const bool range = BoundPort == 0 && BoundPortMin > 0 && BoundPortMax >= BoundPortMin;
  if (BoundIP.empty() && BoundPort == 0 && !range) return;
  TIdSocketAddress local = TIdSocketAddress::Any(version, 0);
  if (!BoundIP.empty() && !TIdSocketAddress::TryParse(BoundIP, version, 0, local))
    throw EIdSocketError(EINVAL, "Invalid local address \"" + BoundIP + "\" for this IP version");
  const uint32_t first = range ? BoundPortMin : BoundPort;
  const uint32_t last = range ? BoundPortMax : BoundPort;
  for (uint32_t port = first; port <= last; ++port) {
    local.SetPort(static_cast<uint16_t>(port));
    if (::bind(handle, local.Address(), local.Length) == 0) return;
    // Only a port in use moves on to the next one of the range.
    if (errno != EADDRINUSE)
      RaiseSocketError(errno, "binding " + FormatEndpoint(BoundIP, port, version));
  }
  throw EIdSocketError(EADDRINUSE, "Could not bind socket: every port from " +
                                       std::to_string(first) + " to " + std::to_string(last) +
                                       " is in use.");
}
