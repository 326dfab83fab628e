#include "kezWebSocket_CustomServer.h"

#include "IdTCPConnection.h"

// TkezIdServerIOHandlerSSL

TkezIdServerIOHandlerSSL::TkezIdServerIOHandlerSSL(
    std::unique_ptr<TIdServerIOHandlerSSLOpenSSL> aHandler)
    : FHandler(std::move(aHandler)) {}

TkezIdServerIOHandlerSSL::~TkezIdServerIOHandlerSSL() = default;

void TkezIdServerIOHandlerSSL::Init() {
  FHandler->Init();
}

TIdTransportPtr TkezIdServerIOHandlerSSL::MakeTransport(TIdSocketFd socket,
                                                        const TIdSocketHandle& binding,
                                                        bool passThrough) {
  return FHandler->MakeTransport(socket.Release(), passThrough);
}

// TkezIdClientIOHandlerSSL

TIdTransportPtr TkezIdClientIOHandlerSSL::MakeTransport(TIdSocketFd socket,
                                                        const std::string& host) {
  return FHandler.MakeClientTransport(socket.Release(), host);
}

// TkezIdContextRequestSource

std::string_view TkezIdContextRequestSource::Peek(int timeoutMs) {
  if (FIOHandler.InputBufferIsEmpty()) {
    FIOHandler.CheckForDataOnSource(timeoutMs);
    if (FIOHandler.InputBufferIsEmpty()) {
      FIOHandler.CheckForDisconnect(true, false);
      return {};
    }
  }
  return FIOHandler.InputBuffer().Bytes();
}

void TkezIdContextRequestSource::Consume(size_t count) {
  FIOHandler.InputBuffer().Remove(count);
}

// TkezWSHTTPCustomServer

TkezWSHTTPCustomServer::TkezWSHTTPCustomServer() = default;

TkezWSHTTPCustomServer::~TkezWSHTTPCustomServer() {
  SetActive(false);
}

void TkezWSHTTPCustomServer::Startup() {
  FHTTP.Startup();
  TIdTCPServer::Startup();
}

void TkezWSHTTPCustomServer::Shutdown() {
  FHTTP.Shutdown();
  TIdTCPServer::Shutdown();
}

bool TkezWSHTTPCustomServer::DoExecute(TIdContext* AContext) {
  if (!OnExecute) {
    DoExecuteHTTP(AContext);
    return false;
  }
  OnExecute(AContext);
  return AContext->Connection()->Connected();
}

void TkezWSHTTPCustomServer::DoExecuteHTTP(TIdContext* AContext) {
  TIdTCPConnection* connection = AContext->Connection();
  TIdIOHandler& io = *connection->IOHandler();
  TkezIdContextRequestSource source(io);
  TIdHTTPResponseSink sink = [&io](const void* data, size_t size) { io.Write(data, size); };
  const std::string peer = AContext->Binding()->PeerIP();
  while (connection->Connected() && FHTTP.ProcessRequest(AContext, source, sink, peer)) {
  }
}
