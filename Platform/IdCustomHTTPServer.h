// The HTTP server: the TCP server whose connections run the HTTP processor, request after
// request, over their IO handler (plain or TLS, as the server IO handler makes them).
#pragma once

#include <string_view>

#include "IdHTTPServer.h"
#include "IdIOHandler.h"
#include "IdTCPServer.h"

// The processor's request source over a connection's IO handler: what is buffered, filled from
// the socket when empty.
class TIdIOHandlerRequestSource final : public TIdHTTPRequestSource {
 public:
  explicit TIdIOHandlerRequestSource(TIdIOHandler& AIOHandler) noexcept : FIOHandler(AIOHandler) {}
  std::string_view Peek(int timeoutMs) override;
  void Consume(size_t count) override { FIOHandler.InputBuffer().Remove(count); }

 private:
  TIdIOHandler& FIOHandler;
};

class TIdHTTPServer : public TIdTCPServer {
 public:
  TIdHTTPServer();
  ~TIdHTTPServer() override;

  // Settings and events of the HTTP layer; set them while the server is inactive.
  TIdHTTPProcessor& HTTP() noexcept { return FHTTP; }

 protected:
  // The HTTP layer is the execute step, so no OnExecute is needed; the processor starts here,
  // before any listener opens, so no connection sees it half started.
  void CheckOkToBeActive() override;
  void Startup() override;
  void Shutdown() override;
  // Serves requests until the connection is not kept; then the connection ends.
  bool DoExecute(TIdContext* AContext) override;
  // Serves one request; true when the connection is kept for another.
  bool ServeRequest(TIdContext* AContext);

 private:
  TIdHTTPProcessor FHTTP;
};
