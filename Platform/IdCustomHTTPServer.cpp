#include "IdCustomHTTPServer.h"

#include "IdTCPConnection.h"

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
  TIdTCPConnection* connection = AContext->Connection();
  TIdIOHandler& io = *connection->IOHandler();
  TIdIOHandlerRequestSource source(io);
  auto sink = [&io](const void* data, size_t size) { io.Write(data, size); };
  auto streamSink = [&io](std::unique_ptr<TStream>& stream, int64_t count) {
    return io.WriteStreamQueued(stream, count);
  };
  const std::string remoteIP = AContext->Binding()->PeerIP();
  while (FHTTP.ProcessRequest(AContext, source, sink, remoteIP, streamSink)) {
  }
  connection->Disconnect(true);
  return false;
}
