// The TLS transport an OpenSSL handler makes for one connected socket. It owns its socket and
// closes it when destroyed; Close only shuts it down, so a thread still waiting on it wakes up and
// no other connection can reuse the descriptor meanwhile.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IdSSLContext.h"
#include "IdTransport.h"

// An owned socket descriptor.
class TIdSSLOwnedSocket {
 public:
  explicit TIdSSLOwnedSocket(int fd) noexcept : FHandle(fd) {}
  TIdSSLOwnedSocket(TIdSSLOwnedSocket&& other) noexcept : FHandle(other.FHandle) {
    other.FHandle = -1;
  }
  ~TIdSSLOwnedSocket();
  TIdSSLOwnedSocket(const TIdSSLOwnedSocket&) = delete;
  TIdSSLOwnedSocket& operator=(const TIdSSLOwnedSocket&) = delete;
  TIdSSLOwnedSocket& operator=(TIdSSLOwnedSocket&&) = delete;

  int Handle() const noexcept { return FHandle; }
  // Ends both directions (the peer sees end of stream); the descriptor stays open.
  void Shutdown() noexcept;

 private:
  int FHandle;
};

// The session's way to its socket. What OpenSSL writes while the socket is full is kept here and
// sent first once the socket takes bytes again, so OpenSSL never has a write it must retry with
// the same bytes, and no thread waits inside an OpenSSL call. Its owner serialises its use.
class TIdSSLSocketSink {
 public:
  enum TFlush { Sent, Left, Failed };

  explicit TIdSSLSocketSink(int handle) noexcept : FHandle(handle) {}

  int Handle() const noexcept { return FHandle; }
  // Takes every byte (size), or -1 with errno set when the socket has failed.
  int Write(const uint8_t* data, size_t size);
  // Sends the held bytes the socket takes now, adding their count to sent; Failed leaves errno
  // set.
  TFlush Flush(size_t* sent = nullptr);
  bool Holding() const noexcept { return FSent < FHeld.size(); }

 private:
  int FHandle;
  std::vector<uint8_t> FHeld;
  size_t FSent = 0;  // of FHeld
};

// A TLS session over the socket, which it switches to non-blocking mode: every wait is a poll
// made without holding the session, so a reader waiting for data never holds up a writer and a
// writer waiting for the peer to drain never holds up a reader. OpenSSL calls on the session and
// the sink are serialised by FLock; whole writes by FWriteLock; whole reads by FReadLock.
class TIdSSLTransport final : public TIdTransport {
 public:
  // Takes the socket and a reference to the context. A client (isServer false) sends host as
  // its server name (unless it is an IP address) and, when the context verifies the peer,
  // checks the certificate against it. handshakeTimeoutMs bounds Open; 0 or less: no bound.
  TIdSSLTransport(std::shared_ptr<const TIdSSLContext> context, TIdSSLOwnedSocket socket,
                  bool isServer, const std::string& host, int handshakeTimeoutMs);

  // Runs the handshake. Raises EIdOSSLAcceptError (server) or EIdOSSLConnectError (client) with
  // OpenSSL's reason, also when the time-out runs out first.
  void Open() override;
  // The handshake in steps, for a readiness engine; the time-out runs from the first step.
  TIdOpenProgress TryOpen() override;
  // Accounts for data OpenSSL has already read and decrypted before it waits on the socket.
  using TIdTransport::WaitReadable;
  TIdWaitResult WaitReadable(int timeoutMs, int wakeHandle) override;
  // 0 once the peer closed (close_notify or end of stream) or Close was called. Raises
  // EIdSocketError for socket failures, EIdOSSLError for TLS ones, EIdNotConnected before Open.
  size_t Receive(void* buffer, size_t size) override;
  void Send(const void* data, size_t size) override;
  // Encrypts at most one chunk when the socket has taken everything held before: the sink then
  // sends what it can and keeps the rest, so the count is what the transport has taken.
  size_t TrySend(const void* data, size_t size) override;
  TFlushed Flush() override;
  bool SendsWithoutWaiting() const override { return true; }
  TIdWaitResult WaitReady(int timeoutMs, int wakeHandle, bool writable) override;
  // Sends close_notify if the socket takes it now; never waits for a peer that does not read.
  void Close(bool notifyPeer) override;
  bool Connected() const override;
  int Handle() const override { return FSocket.Handle(); }
  bool PassThrough() const override { return false; }
  std::string SelectedALPN() const override;

  // After Open: the protocol version ("TLSv1.3") and the cipher's name.
  std::string ProtocolVersion() const;
  std::string CipherName() const;
  // Whether the peer ended the stream with close_notify, not just by closing the socket.
  bool CloseNotifyReceived() const;
  // The OpenSSL session, for what this class does not offer. Use it under no concurrency.
  SSL* SSLSocket() const noexcept { return FSSL.get(); }

 private:
  enum TState { tsHandshake, tsEstablished, tsPeerClosed, tsFailed, tsClosed };
  // What a call that did not complete needs: wait for the socket, or give up.
  enum TOutcome { toWaitRead, toWaitWrite, toPeerClosed, toFailed };

  using TClock = std::chrono::steady_clock;

  TOutcome Classify(int result, int savedErrno);
  [[noreturn]] void RaiseFailure() const;
  [[noreturn]] void RaiseHandshakeFailure(const std::string& reason) const;
  // Under FLock: sends what the sink holds; a socket failure sets tsFailed (the caller raises).
  TIdSSLSocketSink::TFlush FlushSink(size_t* sent = nullptr) noexcept;
  TIdWaitResult Wait(int timeoutMs, int wakeHandle, bool writable);

  struct TSSLFree {
    void operator()(SSL* ssl) const noexcept;
  };

  TIdSSLOwnedSocket FSocket;
  TIdSSLSocketSink FSink;  // under FLock
  std::shared_ptr<const TIdSSLContext> FContext;
  std::unique_ptr<SSL, TSSLFree> FSSL;
  const bool FIsServer;
  const int FHandshakeTimeoutMs;

  mutable std::mutex FLock;  // guards FSSL and every field below
  TState FState = tsHandshake;
  bool FCloseNotifyReceived = false;
  int FFailureErrno = 0;      // set with tsFailed: the socket error, or 0 for a TLS one
  std::string FFailureText;   // set with tsFailed
  std::string FSelectedALPN;  // set when the handshake completes
  bool FHandshakeStarted = false;
  TClock::time_point FHandshakeDeadline;  // set with FHandshakeStarted when there is a time-out

  std::mutex FReadLock;
  std::mutex FWriteLock;
};
