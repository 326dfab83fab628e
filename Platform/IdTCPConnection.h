// A TCP connection: its IO handler, its binding, and how it ends.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "IdIOHandler.h"
#include "IdIntercept.h"
#include "Objects.h"

enum TIdStatus {
  hsResolving,
  hsConnecting,
  hsConnected,
  hsDisconnecting,
  hsDisconnected,
  hsStatusText
};

using TIdStatusEvent =
    std::function<void(TObject* ASender, TIdStatus AStatus, const std::string& AStatusText)>;

// Events run on the thread that causes them; assign them before the connection is used.
class TIdTCPConnection : public TObject {
 public:
  TIdTCPConnection();
  ~TIdTCPConnection() override;

  TIdIOHandler* IOHandler() const noexcept { return FIOHandler.get(); }
  TIdIOHandler* Socket() const noexcept { return FIOHandler.get(); }
  // Local and peer addresses; they stay readable after the socket closed.
  TIdSocketHandle& Binding() const noexcept { return FIOHandler->Binding(); }

  // Open, and not closed by the peer unless bytes are still buffered. Once the peer has closed
  // and the buffer is empty, this closes the IO handler (raising OnStatus hsDisconnected).
  bool Connected() const;
  // Ends the connection; safe from any thread, also while another thread reads. The first call
  // raises OnStatus hsDisconnecting, closes the IO handler (notifyPeer: TLS close_notify), which
  // raises hsDisconnected, then raises OnDisconnected. Later calls do nothing.
  virtual void Disconnect(bool notifyPeer = true);
  // True once Disconnect was called (from any thread).
  bool DisconnectRequested() const noexcept { return FDisconnected.load(); }
  // Raises EIdConnClosedGracefully (or EIdClosedSocket) once the connection has ended and nothing
  // is buffered.
  void CheckForGracefulDisconnect(bool raiseIfDisconnected = true) const;

  // The IO handler's intercept, not owned.
  TIdConnectionIntercept* Intercept() const noexcept { return FIOHandler->Intercept(); }
  void SetIntercept(TIdConnectionIntercept* value) noexcept { FIOHandler->SetIntercept(value); }
  // Makes value the intercept and keeps it until the connection is destroyed.
  void SetOwnedIntercept(std::unique_ptr<TIdConnectionIntercept> value);

  void DoStatus(TIdStatus AStatus, const std::string& AText = {});

  TNotifyEvent OnDisconnected;
  TIdStatusEvent OnStatus;

 protected:
  // Ready for a new connection on the same object (a client connecting again), or back to
  // ended without events when that connection failed to open.
  void ResetDisconnected() noexcept { FDisconnected.store(false); }
  void MarkDisconnected() noexcept { FDisconnected.store(true); }

 private:
  std::unique_ptr<TIdIOHandler> FIOHandler;
  std::unique_ptr<TIdConnectionIntercept> FOwnedIntercept;
  std::atomic<bool> FDisconnected{false};
};

// The text OnStatus reports for a status, AText when it is given.
std::string StatusText(TIdStatus AStatus, const std::string& AText = {});
