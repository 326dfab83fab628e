// The server's HTTP server: the platform's HTTP server, whose connections run the HTTP
// processor, with an execute step that replaces that processing when assigned.
#pragma once

#include "IdCustomHTTPServer.h"

// With OnExecute assigned, each pass of a context runs it and the context goes on while its
// connection is connected; without it, the HTTP processor serves the context's requests.
// OnStartup and OnShutdown come after the listeners opened and after they closed.
class TkezWSHTTPCustomServer : public TIdHTTPServer {
 public:
  TkezWSHTTPCustomServer() = default;
  // Deactivates first.
  ~TkezWSHTTPCustomServer() override;

  // Serves the context's requests with the HTTP processor, from the bytes it has buffered
  // already, until the connection is not kept; then the connection ends.
  void DoExecuteHTTP(TIdContext* AContext);
  // Serves one request from the bytes the context has buffered; true when the connection is
  // kept for another, which the caller then waits for.
  bool DoServeHTTPRequest(TIdContext* AContext) { return ServeRequest(AContext); }

 protected:
  bool DoExecute(TIdContext* AContext) override;
};
