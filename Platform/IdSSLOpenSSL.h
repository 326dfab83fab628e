// The OpenSSL IO handlers: the server handler makes a TLS or pass-through transport for each
// accepted socket; the client handler makes the TLS transport of an outgoing connection.
//
// A handler builds its TLS context from SSLOptions and its events when Init is called (the
// server calls it at activation) or on first use; later changes apply at the next Init. Every
// transport keeps the context it was made with, so re-initialising or destroying the handler
// never pulls it from under running connections.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <mutex>
#include <string>

#include "Classes.h"
#include "IdIOHandler.h"
#include "IdSSLContext.h"
#include "IdSSLOptions.h"
#include "IdTransport.h"
#include "Objects.h"

class TIdSSLOpenSSLHandler {
 public:
  virtual ~TIdSSLOpenSSLHandler() = default;

  TIdSSLOptions SSLOptions;
  // Longest time Open may take for the handshake, in milliseconds; 0 or less: no limit.
  int HandshakeTimeout = 30000;

  TIdSSLGetPasswordEvent OnGetPassword;
  TIdSSLVerifyPeerEvent OnVerifyPeer;

  // (Re)builds the TLS context. Raises an EIdOSSLError kind naming the file or setting that
  // failed and OpenSSL's reason; the previous context is kept then.
  void Init();
  // Drops the context; transports already made keep theirs.
  void Shutdown();
  bool Initialized() const;
  // The OpenSSL context, for direct control calls; null before Init.
  SSL_CTX* SSLContext() const;

 protected:
  // The mode when SSLOptions.Mode is unassigned.
  virtual TIdSSLMode DefaultMode() const = 0;
  virtual TIdSSLContextEvents Events() const;
  virtual TStringList ALPNOffers() const { return {}; }
  // The current context, built first when there is none.
  std::shared_ptr<const TIdSSLContext> Context();

 private:
  std::shared_ptr<const TIdSSLContext> Build() const;

  mutable std::mutex FLock;
  std::shared_ptr<const TIdSSLContext> FContext;
};

class TIdServerIOHandlerSSLOpenSSL : public TIdServerIOHandler, public TIdSSLOpenSSLHandler {
 public:
  // The server's side of the seam: the context is built at activation, so a bad file refuses it.
  void Init() override { TIdSSLOpenSSLHandler::Init(); }
  void Shutdown() override { TIdSSLOpenSSLHandler::Shutdown(); }
  bool SupportsTLS() const override { return true; }
  TIdTransportPtr MakeTransport(TIdSocketFd socket, const TIdSocketHandle& binding,
                                bool passThrough) override {
    return MakeTransport(socket.Release(), passThrough);
  }

  // Called during each TLS handshake that offers ALPN; safe to run from several threads at once.
  TIdSSLALPNSelectEvent OnALPNSelect;

  // A transport over the accepted socket fd, which it owns from here on (also when this
  // raises): a TLS session whose Open runs the handshake, or plain bytes when passThrough.
  virtual TIdTransportPtr MakeTransport(int fd, bool passThrough);

 protected:
  TIdSSLMode DefaultMode() const override { return sslmServer; }
  TIdSSLContextEvents Events() const override;
};

class TIdSSLIOHandlerSocketOpenSSL : public TIdClientIOHandler, public TIdSSLOpenSSLHandler {
 public:
  TIdTransportPtr MakeTransport(TIdSocketFd socket, const std::string& host) override {
    return MakeClientTransport(socket.Release(), host);
  }

  // Protocols offered by ALPN, in order of preference.
  TStringList ALPNProtocols;

  // A TLS session over the connected socket fd, which it owns from here on (also when this
  // raises). host is sent as the server name and, when SSLOptions.VerifyMode holds
  // sslvrfPeer, must match the server's certificate.
  virtual TIdTransportPtr MakeClientTransport(int fd, const std::string& host);

 protected:
  TIdSSLMode DefaultMode() const override { return sslmClient; }
  TStringList ALPNOffers() const override { return ALPNProtocols; }
};
