// A connection object's hold on the network pack's TCP connection, shared by the connection's
// reading thread and by writers on any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>

#include "IdTCPConnection.h"
#include "IdWakeSignal.h"
#include "kezSocket_Classes.h"

// The addresses of a connection, as the socket binding gave them.
struct TkezIdAddresses {
  std::string IP;  // peer
  uint32_t Port = 0;
  std::string LocalIP;
  uint32_t LocalPort = 0;
  TwsIPVersion IPVersion = ipV4;
};

// Every call reaches the TCP connection only while one is bound, and does nothing (or answers
// empty) otherwise. Unbinding waits until no call is using the old connection, so the owner may
// destroy it right after; a write blocked on a full socket ends when the socket is closed, which
// is why the network connection is closed before it is unbound.
//
// Never unbind from inside one of the TCP connection's own events raised through this link
// (its status or disconnect events): the link is in use there.
class TkezIdConnectionLink {
 public:
  // Binds (or, with null, unbinds) and takes the addresses of a new connection at once, so that
  // they stay known after its socket has gone.
  void Bind(TIdTCPConnection* aConnection);
  // A snapshot: a connection bound now may be unbound by the time the caller acts on it.
  bool Bound() const noexcept { return FBound.load(std::memory_order_acquire); }

  // Calls aCall with the bound connection under the link; false when none is bound.
  template <class Call>
  bool With(Call&& aCall) const {
    std::shared_lock<std::shared_mutex> hold(FLock);
    if (FConnection == nullptr) return false;
    aCall(*FConnection);
    return true;
  }

  // The cached addresses; empty parts are taken from the binding again while one is bound.
  TkezIdAddresses Addresses();

  // The input side: the buffered bytes (the view stays valid on the reading thread until it
  // next waits or consumes), dropping them, and waiting for more.
  size_t InputSize() const;
  std::span<const uint8_t> PeekInput() const;
  size_t ConsumeInput(size_t aCount);
  // Appends up to aCount (below 0: all) buffered bytes; the count moved.
  size_t ReadBytes(TBytes& aBytes, int64_t aCount);
  // Waits up to aTimeOut milliseconds (below 0: without limit) for more input; returns early,
  // false, once Wake is called or the connection closes.
  bool WaitForInput(int aTimeOut);
  // Any thread: ends the current or next WaitForInput.
  void Wake() noexcept { FWake.Signal(); }
  void ClearInput();

 private:
  void TakeAddresses(TIdTCPConnection& aConnection);

  mutable std::shared_mutex FLock;
  TIdTCPConnection* FConnection = nullptr;  // under FLock
  std::atomic<bool> FBound{false};          // FConnection != nullptr, asked on every message
  std::mutex FAddressLock;
  TkezIdAddresses FAddresses;  // under FAddressLock
  TIdWakeSignal FWake;
};
