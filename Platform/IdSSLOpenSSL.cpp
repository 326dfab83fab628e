#include "IdSSLOpenSSL.h"

#include "IdSSLTransport.h"

void TIdSSLOpenSSLHandler::Init() {
  std::shared_ptr<const TIdSSLContext> context = Build();
  std::lock_guard lock(FLock);
  FContext = std::move(context);
}

void TIdSSLOpenSSLHandler::Shutdown() {
  std::lock_guard lock(FLock);
  FContext.reset();
}

bool TIdSSLOpenSSLHandler::Initialized() const {
  std::lock_guard lock(FLock);
  return FContext != nullptr;
}

SSL_CTX* TIdSSLOpenSSLHandler::SSLContext() const {
  std::lock_guard lock(FLock);
  return FContext ? FContext->Handle() : nullptr;
}

TIdSSLContextEvents TIdSSLOpenSSLHandler::Events() const {
  return TIdSSLContextEvents{OnGetPassword, OnVerifyPeer, nullptr};
}

std::shared_ptr<const TIdSSLContext> TIdSSLOpenSSLHandler::Context() {
  std::lock_guard lock(FLock);
  if (!FContext) FContext = Build();
  return FContext;
}

std::shared_ptr<const TIdSSLContext> TIdSSLOpenSSLHandler::Build() const {
  TIdSSLMode mode = SSLOptions.Mode != sslmUnassigned ? SSLOptions.Mode : DefaultMode();
  return std::make_shared<const TIdSSLContext>(SSLOptions, mode, Events(), ALPNOffers());
}

TIdSSLContextEvents TIdServerIOHandlerSSLOpenSSL::Events() const {
  TIdSSLContextEvents events = TIdSSLOpenSSLHandler::Events();
  events.OnALPNSelect = OnALPNSelect;
  return events;
}

TIdTransportPtr TIdServerIOHandlerSSLOpenSSL::MakeTransport(int fd, bool passThrough) {
  if (passThrough) return std::make_unique<TIdSocketTransport>(TIdSocketFd(fd));
  TIdSSLOwnedSocket socket(fd);
  return std::make_unique<TIdSSLTransport>(Context(), std::move(socket), true, std::string(),
                                           HandshakeTimeout);
}

TIdTransportPtr TIdSSLIOHandlerSocketOpenSSL::MakeClientTransport(int fd, const std::string& host) {
  TIdSSLOwnedSocket socket(fd);
  return std::make_unique<TIdSSLTransport>(Context(), std::move(socket), false, host,
                                           HandshakeTimeout);
}
