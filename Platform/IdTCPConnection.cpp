#include "IdTCPConnection.h"

TIdTCPConnection::TIdTCPConnection() : FIOHandler(std::make_unique<TIdIOHandler>()) {
  FIOHandler->SetConnection(this);
}

TIdTCPConnection::~TIdTCPConnection() {
  // Events and intercepts may already be gone: the IO handler is released without them.
  FIOHandler->SetIntercept(nullptr);
  FIOHandler->SetConnection(nullptr);
}

bool TIdTCPConnection::Connected() const {
  FIOHandler->CheckForDisconnect(false);
  return FIOHandler->Connected();
}

void TIdTCPConnection::Disconnect(bool notifyPeer) {
  if (FDisconnected.exchange(true)) return;
  if (FIOHandler->Opened()) DoStatus(hsDisconnecting);
  FIOHandler->Close(notifyPeer);
  if (OnDisconnected) OnDisconnected(this);
}

void TIdTCPConnection::CheckForGracefulDisconnect(bool raiseIfDisconnected) const {
  FIOHandler->CheckForDisconnect(raiseIfDisconnected);
}

void TIdTCPConnection::SetOwnedIntercept(std::unique_ptr<TIdConnectionIntercept> value) {
  FIOHandler->SetIntercept(value.get());
  FOwnedIntercept = std::move(value);
}

void TIdTCPConnection::DoStatus(TIdStatus AStatus, const std::string& AText) {
  if (OnStatus) OnStatus(this, AStatus, StatusText(AStatus, AText));
}

std::string StatusText(TIdStatus AStatus, const std::string& AText) {
  switch (AStatus) {
    case hsResolving:
      return "Resolving hostname " + AText + ".";
    case hsConnecting:
      return "Connecting to " + AText + ".";
    case hsConnected:
      return "Connected.";
    case hsDisconnecting:
      return "Disconnecting.";
    case hsDisconnected:
      return "Disconnected.";
    case hsStatusText:
      return AText;
  }
  return AText;
}
