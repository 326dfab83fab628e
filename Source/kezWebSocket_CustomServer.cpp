#include "kezWebSocket_CustomServer.h"

#include "IdTCPConnection.h"

TkezWSHTTPCustomServer::~TkezWSHTTPCustomServer() {
  SetActive(false);
}

bool TkezWSHTTPCustomServer::DoExecute(TIdContext* AContext) {
  if (!OnExecute) return TIdHTTPServer::DoExecute(AContext);
  OnExecute(AContext);
  return AContext->Connection()->Connected();
}

void TkezWSHTTPCustomServer::DoExecuteHTTP(TIdContext* AContext) {
  TIdHTTPServer::DoExecute(AContext);
}
