// The server's TCP server: the network pack's TCP server with the pack's HTTP processing as its
// default work per connection, an execute step that replaces it when assigned, and the adapters
// that put the OpenSSL handlers in the network pack's IO-handler seats.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "IdHTTPServer.h"
#include "IdIOHandler.h"
#include "IdSSLOpenSSL.h"
#include "IdTCPServer.h"

// A server IO handler over the OpenSSL server handler: every accepted socket gets a TLS
// transport, or a plain one when the server's port query says the port does not speak TLS.
class TkezIdServerIOHandlerSSL : public TIdServerIOHandler {
 public:
  explicit TkezIdServerIOHandlerSSL(std::unique_ptr<TIdServerIOHandlerSSLOpenSSL> aHandler);
  ~TkezIdServerIOHandlerSSL() override;

  TIdServerIOHandlerSSLOpenSSL& Handler() const noexcept { return *FHandler; }

  // Builds the TLS context from the handler's options (certificate files are read here).
  void Init() override;
  bool SupportsTLS() const override { return true; }
  TIdTransportPtr MakeTransport(TIdSocketFd socket, const TIdSocketHandle& binding,
                                bool passThrough) override;

 private:
  std::unique_ptr<TIdServerIOHandlerSSLOpenSSL> FHandler;
};

// A client IO handler over the OpenSSL client handler.
class TkezIdClientIOHandlerSSL : public TIdClientIOHandler {
 public:
  TIdSSLIOHandlerSocketOpenSSL& Handler() noexcept { return FHandler; }
  TIdTransportPtr MakeTransport(TIdSocketFd socket, const std::string& host) override;

 private:
  TIdSSLIOHandlerSocketOpenSSL FHandler;
};

// The bytes of a context as the HTTP processor reads them: its IO handler's input buffer.
class TkezIdContextRequestSource : public TIdHTTPRequestSource {
 public:
  explicit TkezIdContextRequestSource(TIdIOHandler& aIOHandler) : FIOHandler(aIOHandler) {}
  std::string_view Peek(int timeoutMs) override;
  void Consume(size_t count) override;

 private:
  TIdIOHandler& FIOHandler;
};

// With OnExecute assigned, each pass of a context runs it (and the context goes on while its
// connection is connected); without it, the HTTP processor serves the context's requests.
// OnStartup and OnShutdown come after the listeners opened and after they closed; the HTTP
// processor starts before the first and stops before the second.
class TkezWSHTTPCustomServer : public TIdTCPServer {
 public:
  TkezWSHTTPCustomServer();
  // Deactivates first.
  ~TkezWSHTTPCustomServer() override;

  // Settings and HTTP events; change them while the server is inactive.
  TIdHTTPProcessor& HTTP() noexcept { return FHTTP; }

  // Serves the context's requests with the HTTP processor, from the bytes it has buffered
  // already, while the connection stays open for another request.
  void DoExecuteHTTP(TIdContext* AContext);

 protected:
  void CheckOkToBeActive() override {}
  void Startup() override;
  void Shutdown() override;
  bool DoExecute(TIdContext* AContext) override;

 private:
  TIdHTTPProcessor FHTTP;
};
