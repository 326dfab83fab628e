// Proxies a client connects through: HTTP CONNECT (with optional Basic authentication) and
// SOCKS 4, 4A and 5 (no authentication, or user name and password after RFC 1929).
//
// Each handshake is a small state machine that never touches a socket: it says what to send and
// exactly how many bytes it needs next, so the driver never reads past the handshake into the
// tunnel. Refusals and malformed answers raise EIdHttpProxyError or EIdSocksError.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "IdSocket.h"
#include "IdTransport.h"
#include "Objects.h"

KEZ_DECLARE_EXCEPTION(EIdHttpProxyError, EIdException);
KEZ_DECLARE_EXCEPTION(EIdSocksError, EIdException);

class TIdProxyHandshake {
 public:
  virtual ~TIdProxyHandshake() = default;

  // Bytes to send before reading on; taking them empties the output.
  std::string TakeOutput() { return std::move(FOutput); }
  // How many bytes the next step needs; 0 once the tunnel is open.
  size_t Wanted() const noexcept { return FWanted; }
  bool Done() const noexcept { return FWanted == 0; }
  // Takes exactly Wanted() bytes (fewer is a usage error and raises).
  void Feed(std::string_view bytes);
  // Raises the handshake's error: "<kind> proxy closed the connection during the handshake.".
  [[noreturn]] void RaiseClosed() const;

 protected:
  enum class TKind { Http, Socks };
  explicit TIdProxyHandshake(TKind kind) noexcept : FKind(kind) {}

  virtual void Step(std::string_view bytes) = 0;
  // Raises EIdHttpProxyError or EIdSocksError, by the kind of handshake.
  [[noreturn]] void Fail(const std::string& message) const;

  std::string FOutput;
  size_t FWanted = 0;

 private:
  TKind FKind;
};

// CONNECT host:port; the answer is read up to its empty line (one byte at a time, as nothing
// says how long it is) and must be a 2xx status.
class TIdHttpConnectHandshake : public TIdProxyHandshake {
 public:
  static constexpr size_t MaxResponseSize = 16 * 1024;

  TIdHttpConnectHandshake(const std::string& host, uint16_t port, const std::string& username,
                          const std::string& password);

 protected:
  void Step(std::string_view bytes) override;

 private:
  void CheckStatus() const;

  std::string FResponse;
};

// SOCKS 4 with an IPv4 address, or 4A with the host name resolved by the proxy.
class TIdSocks4Handshake : public TIdProxyHandshake {
 public:
  // address: 4 bytes in network order (SOCKS 4); host: the name to send (SOCKS 4A).
  TIdSocks4Handshake(const uint8_t* address, const std::string& host, uint16_t port,
                     const std::string& userId);

 protected:
  void Step(std::string_view bytes) override;
};

// SOCKS 5: method selection, the optional user name and password, then CONNECT with an IPv4,
// IPv6 or domain-name address.
class TIdSocks5Handshake : public TIdProxyHandshake {
 public:
  TIdSocks5Handshake(const std::string& host, uint16_t port, const std::string& username,
                     const std::string& password, bool useAuthentication);

 protected:
  void Step(std::string_view bytes) override;

 private:
  enum class TState { MethodReply, AuthReply, ReplyHead, ReplyAddress };

  void OnMethodReply(std::string_view bytes);
  void OnAuthReply(std::string_view bytes);
  void OnReplyHead(std::string_view bytes);
  void SendAuthentication();
  void SendConnect();

  TState FState = TState::MethodReply;
  std::string FHost;
  uint16_t FPort;
  std::string FUsername;
  std::string FPassword;
  bool FUseAuthentication;
};

// A proxy of the TCP client. Host and Port are the proxy's own.
class TIdCustomTransparentProxy : public TObject {
 public:
  std::string Host;
  uint16_t Port = 0;
  std::string Username;
  std::string Password;

  virtual bool Enabled() const = 0;
  // The handshake that turns a socket connected to the proxy into a tunnel to host:port.
  virtual std::unique_ptr<TIdProxyHandshake> MakeHandshake(const std::string& host, uint16_t port,
                                                           TIdIPVersion version) const = 0;
};

class TIdConnectThroughHttpProxy : public TIdCustomTransparentProxy {
 public:
  TIdConnectThroughHttpProxy() { Port = 8080; }

  bool Enabled() const override { return FEnabled; }
  void SetEnabled(bool value) noexcept { FEnabled = value; }
  // Basic authentication is sent when Username is not empty.
  std::unique_ptr<TIdProxyHandshake> MakeHandshake(const std::string& host, uint16_t port,
                                                   TIdIPVersion version) const override;

 private:
  bool FEnabled = false;
};

enum TSocksVersion { svNoSocks, svSocks4, svSocks4A, svSocks5 };
enum TSocksAuthentication { saNoAuthentication, saUsernamePassword };

// Enabled while Version is not svNoSocks. SOCKS 4 resolves the host here (IPv4 only), 4A and 5
// let the proxy resolve names. Username is SOCKS 4's user id.
class TIdSocksInfo : public TIdCustomTransparentProxy {
 public:
  TIdSocksInfo() { Port = 1080; }

  TSocksVersion Version = svNoSocks;
  TSocksAuthentication Authentication = saNoAuthentication;

  bool Enabled() const override { return Version != svNoSocks; }
  std::unique_ptr<TIdProxyHandshake> MakeHandshake(const std::string& host, uint16_t port,
                                                   TIdIPVersion version) const override;
};

// Runs a handshake over a socket connected to the proxy, waiting for answers until deadline
// (time_point::max(): no limit). Raises EIdConnectTimeout "Proxy handshake timed out." when time
// runs out.
void RunProxyHandshake(TIdSocketTransport& socket, TIdProxyHandshake& handshake,
                       std::chrono::steady_clock::time_point deadline);
