// The TCP client: connects with a time-out, from a chosen local address and port range,
// directly or through a proxy, and optionally hands the socket to a TLS client transport.
#pragma once

#include <cstdint>
#include <string>

#include "IdIOHandler.h"
#include "IdSocket.h"
#include "IdTCPConnection.h"
#include "IdTransparentProxy.h"

KEZ_DECLARE_EXCEPTION(EIdAlreadyConnected, EIdException);
KEZ_DECLARE_EXCEPTION(EIdHostRequired, EIdException);

// Settings are read by Connect; set them on the connecting thread before it.
//
// Disconnect may come from any thread while another one reads: the socket is shut down at once
// and released when the client connects again or is destroyed. Connect again only once no thread
// uses the previous connection any more.
class TIdTCPClient : public TIdTCPConnection {
 public:
  TIdTCPClient() = default;

  std::string Host;
  uint16_t Port = 0;
  TIdIPVersion IPVersion = Id_IPv4;
  // Milliseconds for the TCP connect and any proxy handshake; 0 or less: the system's limit.
  int ConnectTimeout = 0;
  // Local address and port to connect from; BoundPort 0 with BoundPortMin..BoundPortMax tries
  // each port of that range in turn.
  std::string BoundIP;
  uint16_t BoundPort = 0;
  uint16_t BoundPortMin = 0;
  uint16_t BoundPortMax = 0;
  // The IO handler's read time-out from the next Connect on.
  int ReadTimeout = IdTimeoutDefault;
  // false sets TCP_NODELAY.
  bool UseNagle = false;
  // Seconds of SO_LINGER; below 0 leaves the system's default.
  int LingerState = -1;
  // Not owned; used when enabled.
  TIdCustomTransparentProxy* TransparentProxy = nullptr;
  // Not owned; makes the transport of the connected socket (TLS). Null means plain.
  TIdClientIOHandler* ClientIOHandler = nullptr;

  // After the connection is open (and its TLS handshake done), on the connecting thread.
  TNotifyEvent OnConnected;

  // Raises EIdAlreadyConnected while connected, EIdHostRequired without a host,
  // EIdConnectTimeout when ConnectTimeout passes, EIdSocketError when the system refuses, and
  // the proxy's or the transport's errors.
  virtual void Connect();
  void Connect(const std::string& AHost, uint16_t APort);

 private:
  TIdSocketFd ConnectSocket(const std::vector<TIdSocketAddress>& addresses,
                            std::chrono::steady_clock::time_point deadline);
  void BindLocal(int handle, TIdIPVersion version);
};
