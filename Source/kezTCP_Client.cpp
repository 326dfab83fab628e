#include "kezTCP_Client.h"

#include <mutex>
#include <utility>

#include "IdTransport.h"

// TkezTCPReadThread

TkezTCPReadThread::TkezTCPReadThread(TkezIdTCPClient* aClient)
    : TIdThread(true, true, "kezTCPRead"), FClient(aClient) {}

TkezTCPReadThread::~TkezTCPReadThread() {
  Terminate();
  FClient->ReadWake()->Signal();
  TerminateAndWaitFor();
}

void TkezTCPReadThread::Run() {
  if (OnReadThread) OnReadThread();
  if (!ReadSocket.load()) {
    WaitForTerminate(1);
    return;
  }
  TIdIOHandler* io = FClient->IOHandler();
  // Blocks until the socket or a wake-up needs the thread; a closed socket returns at once.
  if (io->InputBufferIsEmpty()) io->CheckForDataOnSource(-1, *FClient->ReadWake());
  if (Terminated()) return;
  if (!io->InputBufferIsEmpty() && OnReadMessage) {
    struct TExecuting {
      std::atomic<bool>& Flag;
      explicit TExecuting(std::atomic<bool>& flag) : Flag(flag) { Flag.store(true); }
      ~TExecuting() { Flag.store(false); }
    } executing(FIsExecuting);
    OnReadMessage();
  }
  if (!Terminated()) io->CheckForDisconnect(true, false);
}

bool TkezTCPReadThread::HandleRunException(const std::exception& E) {
  if (TCPMode == 0) {
    Terminate();
  } else {
    ReadSocket.store(false);
  }
  if (OnReadException) {
    try {
      OnReadException(E);
    } catch (...) {
    }
  }
  return TCPMode != 0;
}

// TkezIdTCPClient

TkezIdTCPClient::TkezIdTCPClient() = default;

TkezIdTCPClient::~TkezIdTCPClient() {
  ReleaseReadThread();
}

bool TkezIdTCPClient::IsReadThread() const noexcept {
  return FTCPRead && FTCPRead->ThreadID() == CurrentThreadId();
}

void TkezIdTCPClient::ReleaseReadThread() {
  if (!FTCPRead) return;
  FTCPRead->Terminate();
  FReadWake->Signal();
  if (IsReadThread()) {
    // Never waits for itself: the thread object lives on until the next release.
    return;
  }
  FTCPRead.reset();
  // A wake-up meant for the old thread must not end the new one's first wait.
  FReadWake->Take();
}

void TkezIdTCPClient::Connect() {
  ReleaseReadThread();
  TIdTCPClient::Connect();
  try {
    auto thread = std::make_unique<TkezTCPReadThread>(this);
    thread->TCPMode = TCPMode;
    thread->OnReadThread = [this] {
      if (OnThread) OnThread();
    };
    thread->OnReadMessage = [this] {
      if (OnRead) OnRead();
    };
    thread->OnReadException = [this](const std::exception& e) {
      if (OnReadException) OnReadException(e);
    };
    thread->ReadSocket.store(true);
    FTCPRead = std::move(thread);
    FTCPRead->Start();
  } catch (...) {
    TIdTCPClient::Disconnect(true);
    throw;
  }
}

void TkezIdTCPClient::StopReadThread(bool aWait) {
  if (!FTCPRead) return;
  FTCPRead->Terminate();
  FReadWake->Signal();
  if (aWait && !IsReadThread()) FTCPRead->WaitFor();
}

void TkezIdTCPClient::Disconnect(bool notifyPeer) {
  if (FTCPRead) {
    FTCPRead->Terminate();
    FReadWake->Signal();
  }
  TIdTCPClient::Disconnect(notifyPeer);
}

bool TkezIdTCPClient::Connected() {
  std::lock_guard<TkezCriticalSection> hold(FCS);
  return IOHandler() != nullptr && TIdTCPConnection::Connected();
}
