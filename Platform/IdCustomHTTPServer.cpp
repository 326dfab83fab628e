/*
 * Serves HTTP over TCP connections. Each connection's DoExecute calls ServeRequest in a loop, and
 * each call wraps the IO handler as a request source, a write sink and a queued stream sink. It
 * hands these, with the peer's IP, to the processor. The processor starts in CheckOkToBeActive and
 * shuts down only after the TCP layer does.
 */
#include "IdCustomHTTPServer.h"

#include "IdTCPConnection.h"

// Reads the socket only when nothing is buffered, waiting up to timeoutMs. An empty buffer on a
// gracefully closed connection throws. The bytes stay buffered until Consume removes them.
std::string_view TIdIOHandlerRequestSource::Peek(int timeoutMs) {
  if (FIOHandler.InputBufferIsEmpty()) {
    FIOHandler.CheckForDataOnSource(timeoutMs);
    if (FIOHandler.InputBufferIsEmpty() && FIOHandler.ClosedGracefully())
      throw EIdConnClosedGracefully("Connection Closed Gracefully.");
  }
  return FIOHandler.InputBuffer().Bytes();
}

TIdHTTPServer::TIdHTTPServer() = default;

TIdHTTPServer::~TIdHTTPServer() {
  // Contexts run DoExecute of this class: they must end before its members go.
  SetActive(false);
}

void TIdHTTPServer::CheckOkToBeActive() {
  FHTTP.Startup();
}

void TIdHTTPServer::Startup() {
  TIdTCPServer::Startup();
}

void TIdHTTPServer::Shutdown() {
  TIdTCPServer::Shutdown();
  FHTTP.Shutdown();
}

bool TIdHTTPServer::DoExecute(TIdContext* AContext) {
  while (ServeRequest(AContext)) {
  }
  // Reached once a request is not kept.
  AContext->Connection()->Disconnect(true);
  return false;
}

bool TIdHTTPServer::ServeRequest(TIdContext* AContext) {
  TIdIOHandler& io = *AContext->Connection()->IOHandler();
  TIdIOHandlerRequestSource source(io);
  auto sink = [&io](const void* data, size_t size) { io.Write(data, size); };
  auto streamSink = [&io](std::unique_ptr<TStream>& stream, int64_t count) {
    return io.WriteStreamQueued(stream, count);
  };
  return FHTTP.ProcessRequest(AContext, source, sink, AContext->Binding()->PeerIP(), streamSink);
}
