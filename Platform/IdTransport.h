// The seam between the IO handler and what carries its bytes: a plain socket, or a TLS session
// over one. The TCP server asks its server IO handler for one transport per accepted socket; the
// TCP client asks its client IO handler (or makes a plain one) once its socket is connected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Exceptions.h"

// Exceptions of the network layer. Silent ones end a connection without being reported.
KEZ_DECLARE_EXCEPTION(EIdException, Exception);
KEZ_DECLARE_EXCEPTION(EIdSilentException, EIdException);
KEZ_DECLARE_EXCEPTION(EIdConnClosedGracefully, EIdSilentException);
KEZ_DECLARE_EXCEPTION(EIdNotConnected, EIdException);
// A read or write on a connection that this side has closed: "Disconnected.".
KEZ_DECLARE_EXCEPTION(EIdClosedSocket, EIdException);
KEZ_DECLARE_EXCEPTION(EIdReadTimeout, EIdException);
KEZ_DECLARE_EXCEPTION(EIdConnectTimeout, EIdException);
KEZ_DECLARE_EXCEPTION(EIdOSSLError, EIdException);

// A socket call failed; LastError is the errno value.
class EIdSocketError : public EIdException {
 public:
  EIdSocketError(int lastError, std::string message)
      : EIdException(std::move(message)), FLastError(lastError) {}
  const char* ClassName() const noexcept override { return "EIdSocketError"; }
  int LastError() const noexcept { return FLastError; }

 private:
  int FLastError;
};

// What ended a wait for input.
enum class TIdWaitResult { TimedOut, Readable, Woken, Writable };

// How far one step of a transport's Open got.
struct TIdOpenProgress {
  enum TKind { Done, WantRead, WantWrite };
  TKind Kind = Done;
  // Milliseconds until the step's deadline; -1: none.
  int LeftMs = -1;
};

// A connected byte stream. One thread reads while others may write; implementations make that
// safe (a TLS session serialises its own use of the SSL object).
//
// Close may come from any thread while another one waits in WaitReadable or Receive (or in Open's
// handshake): it must wake that thread, which then sees the end of the stream (Receive returns 0
// or raises), and it must not release the descriptor, which a concurrent call may still use. The
// descriptor is released by the destructor, once nobody uses the transport any more.
class TIdTransport {
 public:
  virtual ~TIdTransport() = default;

  // Completes whatever must happen before data flows (the TLS handshake); no-op for plain
  // sockets. Raises on failure.
  virtual void Open() {}
  // One step of Open that never waits: Done, or what the socket must become (readable; or
  // writable, readable too) before the next step. Raises as Open does, also once its deadline
  // has passed.
  virtual TIdOpenProgress TryOpen() {
    Open();
    return {};
  }
  // Waits up to timeoutMs (-1: forever) until Receive would not block (Readable) or, when
  // wakeHandle is not -1, that descriptor is readable (Woken).
  virtual TIdWaitResult WaitReadable(int timeoutMs, int wakeHandle) = 0;
  // True when Receive would not block.
  bool WaitReadable(int timeoutMs) {
    return WaitReadable(timeoutMs, -1) == TIdWaitResult::Readable;
  }
  // Reads up to size bytes, blocking until at least one arrives; 0 means the peer closed.
  // Raises EIdSocketError on failure.
  virtual size_t Receive(void* buffer, size_t size) = 0;
  // Receive that never waits: nothing when no byte is there yet. Spares a readiness check
  // where the answer is usually "yes".
  virtual std::optional<size_t> TryReceive(void* buffer, size_t size) {
    if (WaitReady(0, -1, false) != TIdWaitResult::Readable) return std::nullopt;
    return Receive(buffer, size);
  }
  // Whether a Receive that got fewer bytes than it asked for left nothing behind (a plain
  // socket's queue; not a TLS session, which hands out one record at a time).
  virtual bool ShortReceiveEmpties() const { return false; }
  // Writes every byte or raises.
  virtual void Send(const void* data, size_t size) = 0;
  // Writes what the socket takes now, without waiting: the count, 0 when none. A transport that
  // cannot write without waiting writes everything as Send does.
  virtual size_t TrySend(const void* data, size_t size) {
    Send(data, size);
    return size;
  }
  // Sends what the transport holds back (bytes a TrySend took while the socket was full),
  // without waiting. Raises on a socket failure.
  struct TFlushed {
    size_t Sent = 0;   // bytes that went now
    bool Done = true;  // nothing is left
  };
  virtual TFlushed Flush() { return {}; }
  // Whether TrySend never waits (then a connection's thread polls for writability).
  virtual bool SendsWithoutWaiting() const { return false; }
  // WaitReadable that, with writable, also ends when the socket can take bytes (Writable;
  // Readable wins when both hold). Only for transports whose TrySend does not wait.
  virtual TIdWaitResult WaitReady(int timeoutMs, int wakeHandle, bool writable) {
    (void)writable;
    return WaitReadable(timeoutMs, wakeHandle);
  }
  // Ends the stream; notifyPeer sends the orderly close (TLS close_notify, then FIN). Idempotent.
  virtual void Close(bool notifyPeer) = 0;
  virtual bool Connected() const = 0;
  // The socket descriptor, for socket options and readiness engines.
  virtual int Handle() const = 0;
  // True when the bytes flow in the clear (a plain socket, or a TLS handler in pass-through).
  virtual bool PassThrough() const { return true; }
  // The protocol chosen by ALPN, empty when none.
  virtual std::string SelectedALPN() const { return {}; }
};

using TIdTransportPtr = std::unique_ptr<TIdTransport>;
