/*
 * Runs TLS over one connected socket through OpenSSL, with the socket in non-blocking mode and
 * every wait done by poll. A custom BIO reads straight from the socket, and its writes go into a
 * TIdSSLSocketSink that sends with MSG_NOSIGNAL and keeps whatever the socket refuses. Each public
 * call takes FLock only around its OpenSSL calls and sink flushes, uses Classify to turn a failed
 * call into wait, peer closed or failed, and then waits outside the lock. FState moves from
 * tsHandshake to tsEstablished, then to tsPeerClosed, tsFailed or tsClosed. A failure's errno and
 * text are stored so that every later call raises the same error.
 */
#include "IdSSLTransport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "SysUtils.h"

namespace {

using TClock = std::chrono::steady_clock;

// Plain bytes encrypted at once: what the sink may have to hold when the socket is full.
constexpr size_t MaxPlainPerWrite = 64 * 1024;

// The result is the error number, a newline, then strerror's text for it.
std::string SocketErrorText(int error) {
  return "Socket Error # " + IntToStr(error) + "\n" + std::strerror(error);
}

[[noreturn]] void RaiseSocketError(int error) {
  throw EIdSocketError(error, SocketErrorText(error));
}

// Milliseconds until deadline, at least 0; -1 when there is none.
int RemainingMs(const TClock::time_point* deadline) {
  if (deadline == nullptr) return -1;
  // Rounding up keeps a wait that is 0.4 ms short of its deadline from becoming a 0 ms poll that
  // returns at once. A deadline 2.3 ms away gives 3, and a past deadline gives a negative count,
  // which is clamped to 0.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - TClock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until fd is ready for events (or has hung up or failed, which the next call reports);
// false when the time ran out. No deadline waits forever.
bool WaitSocket(int fd, short events, const TClock::time_point* deadline) {
  for (;;) {
    pollfd item{fd, events, 0};
    // The remaining time is worked out again on each pass, so a poll restarted after EINTR still
    // ends at the same deadline.
    int result = ::poll(&item, 1, RemainingMs(deadline));
    if (result > 0) return true;
    if (result == 0) return false;
    if (errno != EINTR) RaiseSocketError(errno);
  }
}

// The deadline a blocking call on fd would have by its SO_RCVTIMEO or SO_SNDTIMEO; false when
// the option is not set.
bool SocketDeadline(int fd, int option, TClock::time_point& deadline) {
  timeval tv{};
  socklen_t length = sizeof tv;
  if (::getsockopt(fd, SOL_SOCKET, option, &tv, &length) != 0) return false;
  // A zero timeval is how the socket options say there is no time-out, so the wait is unbounded.
  if (tv.tv_sec == 0 && tv.tv_usec == 0) return false;
  // For example, tv_sec 1 and tv_usec 500000 give a deadline 1.5 s from now.
  deadline =
      TClock::now() + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
  return true;
}

// Waits for a blocked read or write the way a blocking socket would: bounded by the socket's
// time-out option, raising what a blocking call raises when it runs out (EAGAIN).
void WaitBlocked(int fd, short events) {
  TClock::time_point deadline;
  // Only a pure POLLOUT wait uses the send time-out. POLLIN, and the POLLIN|POLLOUT that Receive
  // may pass, use the receive time-out.
  bool bounded = SocketDeadline(fd, events == POLLOUT ? SO_SNDTIMEO : SO_RCVTIMEO, deadline);
  if (!WaitSocket(fd, events, bounded ? &deadline : nullptr)) RaiseSocketError(EAGAIN);
}

// A BIO over the socket whose writes go through the transport's sink, with MSG_NOSIGNAL: OpenSSL's
// own socket BIO uses write(), whose SIGPIPE would end the process when a peer vanishes.
TIdSSLSocketSink* SinkOf(BIO* bio) {
  // The data pointer is the transport's FSink, set by its constructor. The BIO does not own it.
  return static_cast<TIdSSLSocketSink*>(BIO_get_data(bio));
}

int SocketBIOWrite(BIO* bio, const char* data, int size) {
  // Write never sets a retry flag, because the sink takes every byte. OpenSSL therefore never sees
  // a pending write and never calls again with the same bytes.
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  return SinkOf(bio)->Write(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size));
}

int SocketBIORead(BIO* bio, char* buffer, int size) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    // Reads bypass the sink: held outgoing bytes have no bearing on input.
    ssize_t n = ::recv(SinkOf(bio)->Handle(), buffer, static_cast<size_t>(size), 0);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
      BIO_set_flags(bio, BIO_FLAGS_IN_EOF);  // OpenSSL asks BIO_eof to tell EOF from failure
      return 0;
    }
    if (errno == EINTR) continue;
    // Only a would-block sets the retry flag, which SSL_get_error reports as SSL_ERROR_WANT_READ.
    // Any other errno leaves the flag clear, so the call reports SSL_ERROR_SYSCALL and Classify
    // keeps the errno.
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return -1;
  }
}

long SocketBIOCtrl(BIO* bio, int command, long, void* pointer) {
  switch (command) {
    // Flushing reports success at once: held bytes are sent by the transport's FlushSink, not on
    // OpenSSL's request.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    // Returning the descriptor lets OpenSSL's fd queries work on this BIO. Every other command
    // answers 0.
    case BIO_C_GET_FD:
      if (pointer != nullptr) *static_cast<int*>(pointer) = SinkOf(bio)->Handle();
      return SinkOf(bio)->Handle();
    default:
      return 0;
  }
}

int SocketBIOCreate(BIO* bio) {
  // No per-BIO state is allocated. The sink pointer is attached with BIO_set_data after BIO_new.
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* SocketBIOMethod() {
  // The method is built once, on first use, and shared by all transports for the life of the
  // program. If BIO_meth_new fails, the null result makes BIO_new fail, and the constructor
  // raises.
  static BIO_METHOD* const Method = [] {
    BIO_METHOD* method = BIO_meth_new(
        BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "kez socket");
    if (method == nullptr) return method;
    BIO_meth_set_write(method, SocketBIOWrite);
    BIO_meth_set_read(method, SocketBIORead);
    BIO_meth_set_ctrl(method, SocketBIOCtrl);
    BIO_meth_set_create(method, SocketBIOCreate);
    return method;
  }();
  return Method;
}

bool IsIPAddress(const std::string& host) {
  unsigned char address[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

}  // namespace

// ---- TIdSSLSocketSink ----

int TIdSSLSocketSink::Write(const uint8_t* data, size_t size) {
  // Held bytes must go first so that new bytes never overtake them. If they cannot all be sent,
  // the loop below is skipped and all of data is held.
  if (Holding() && Flush() == Failed) return -1;
  size_t sent = 0;
  while (!Holding() && sent < size) {
    ssize_t n = ::send(FHandle, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    // A send of 0 bytes, or a would-block, stops sending; the remainder is held.
    break;
  }
  try {
    // For example, a 1000-byte write to a socket that takes 600 holds 400, yet reports 1000 to
    // OpenSSL.
    FHeld.insert(FHeld.end(), data + sent, data + size);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;  // nothing may be thrown through OpenSSL
    return -1;
  }
  return static_cast<int>(size);
}

// The bytes sent are added to *sent rather than stored into it. Left means the socket is full and
// some bytes remain; FSent marks how far into FHeld sending has reached.
TIdSSLSocketSink::TFlush TIdSSLSocketSink::Flush(size_t* sent) {
  while (Holding()) {
    ssize_t n =
        ::send(FHandle, FHeld.data() + FSent, FHeld.size() - FSent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      FSent += static_cast<size_t>(n);
      if (sent != nullptr) *sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Failed;
    return Left;
  }
  // Held bytes are rare (a peer slower than its link): an idle connection keeps no buffer.
  std::vector<uint8_t>().swap(FHeld);
  FSent = 0;
  return Sent;
}

// A moved-from socket holds -1 and closes nothing.
TIdSSLOwnedSocket::~TIdSSLOwnedSocket() {
  if (FHandle >= 0) ::close(FHandle);
}

void TIdSSLOwnedSocket::Shutdown() noexcept {
  ::shutdown(FHandle, SHUT_RDWR);
}

// ---- TIdSSLTransport ----

TIdSSLTransport::TIdSSLTransport(std::shared_ptr<const TIdSSLContext> context,
                                 TIdSSLOwnedSocket socket, bool isServer, const std::string& host,
                                 int handshakeTimeoutMs)
    : FSocket(std::move(socket)),
      FSink(FSocket.Handle()),
      FContext(std::move(context)),
      FIsServer(isServer),
      FHandshakeTimeoutMs(handshakeTimeoutMs) {
  int fd = FSocket.Handle();
  int flags = ::fcntl(fd, F_GETFL);
  // Without O_NONBLOCK, an OpenSSL call could block inside FLock and stall the other direction.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) RaiseSocketError(errno);
  // The queue is emptied so that IdSSLErrorText reports only this session's creation.
  ERR_clear_error();
  FSSL.reset(SSL_new(FContext->Handle()));
  // If BIO_new fails, the session already made is still freed by FSSL's deleter as the members
  // unwind.
  BIO* bio = FSSL ? BIO_new(SocketBIOMethod()) : nullptr;
  if (bio == nullptr) throw EIdOSSLError("Error creating SSL session. " + IdSSLErrorText());
  // The pointer targets a member; the mutex members make the transport immovable, so the address
  // stays valid for the session's life.
  BIO_set_data(bio, &FSink);
  // One BIO serves both directions, and from here the session owns it and frees it along with
  // itself.
  SSL_set_bio(FSSL.get(), bio, bio);
  if (isServer) {
    SSL_set_accept_state(FSSL.get());
    return;
  }
  SSL_set_connect_state(FSSL.get());
  // With an empty host, the client sends no server name and checks no name on the certificate.
  if (host.empty()) return;
  bool isAddress = IsIPAddress(host);
  // A server name is a DNS name; an address is never sent as one.
  if (!isAddress) SSL_set_tlsext_host_name(FSSL.get(), host.c_str());
  if (FContext->VerifyPeer()) {
    // An address is matched against the certificate's IP entries, and a name against its DNS
    // names.
    bool set = isAddress
                   ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(FSSL.get()), host.c_str()) == 1
                   : SSL_set1_host(FSSL.get(), host.c_str()) == 1;
    if (!set)
      throw EIdOSSLError("Error setting the host name to verify \"" + host +
                         "\": " + IdSSLErrorText());
  }
}

void TIdSSLTransport::TSSLFree::operator()(SSL* ssl) const noexcept {
  SSL_free(ssl);
}

// savedErrno must be captured right after the OpenSSL call, because later calls may overwrite
// errno. Callers clear the error queue and errno before each call, so only that call's failure is
// seen here.
TIdSSLTransport::TOutcome TIdSSLTransport::Classify(int result, int savedErrno) {
  switch (SSL_get_error(FSSL.get(), result)) {
    case SSL_ERROR_WANT_READ:
      return toWaitRead;
    case SSL_ERROR_WANT_WRITE:
      return toWaitWrite;
    case SSL_ERROR_ZERO_RETURN:
      FCloseNotifyReceived = true;
      return toPeerClosed;
    case SSL_ERROR_SYSCALL:
      // SSL_ERROR_SYSCALL with an empty queue and errno 0 is an end of stream without
      // close_notify.
      if (ERR_peek_error() == 0 && savedErrno == 0) return toPeerClosed;  // plain end of stream
      FFailureErrno = savedErrno;
      FFailureText = savedErrno != 0 ? SocketErrorText(savedErrno) : IdSSLErrorText();
      return toFailed;
    default: {
      unsigned long error = ERR_peek_error();
      if (ERR_GET_LIB(error) == ERR_LIB_SSL &&
          ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return toPeerClosed;  // the peer closed the socket without close_notify
      }
      FFailureErrno = 0;
      FFailureText = IdSSLErrorText();
      // A handshake refused by certificate checking gets the verify reason appended to OpenSSL's
      // text.
      long verify = SSL_get_verify_result(FSSL.get());
      if (verify != X509_V_OK)
        FFailureText += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
      return toFailed;
    }
  }
}

void TIdSSLTransport::RaiseFailure() const {
  // A nonzero errno means the socket failed, so EIdSocketError is raised; 0 means a TLS failure,
  // raised as EIdOSSLError.
  if (FFailureErrno != 0) throw EIdSocketError(FFailureErrno, FFailureText);
  throw EIdOSSLError(FFailureText);
}

void TIdSSLTransport::RaiseHandshakeFailure(const std::string& reason) const {
  if (FIsServer) throw EIdOSSLAcceptError("Error accepting connection with SSL. " + reason);
  throw EIdOSSLConnectError("Error connecting with SSL. " + reason);
}

TIdSSLSocketSink::TFlush TIdSSLTransport::FlushSink(size_t* sent) noexcept {
  const TIdSSLSocketSink::TFlush result = FSink.Flush(sent);
  // The check relies on the enum order: only tsHandshake, tsEstablished and tsPeerClosed record
  // the failure. An earlier failure's text is kept, and tsClosed is not undone.
  if (result == TIdSSLSocketSink::Failed && FState < tsFailed) {
    FFailureErrno = errno;
    FFailureText = SocketErrorText(FFailureErrno);
    FState = tsFailed;
  }
  return result;
}

TIdOpenProgress TIdSSLTransport::TryOpen() {
  std::lock_guard lock(FLock);
  // The time-out runs from the first step, not from construction.
  if (!FHandshakeStarted) {
    FHandshakeStarted = true;
    if (FHandshakeTimeoutMs > 0)
      FHandshakeDeadline = TClock::now() + std::chrono::milliseconds(FHandshakeTimeoutMs);
  }
  TIdOpenProgress progress;
  switch (FState) {
    case tsFailed:
      // A failed handshake raises the same error again on every later call.
      RaiseHandshakeFailure(FFailureText);
    case tsClosed:
      throw EIdNotConnected("Not Connected");
    case tsEstablished:
    case tsPeerClosed:
      break;
    case tsHandshake: {
      ERR_clear_error();
      errno = 0;
      int result = SSL_do_handshake(FSSL.get());
      int savedErrno = errno;
      if (result == 1) {
        const unsigned char* alpn = nullptr;
        unsigned int length = 0;
        SSL_get0_alpn_selected(FSSL.get(), &alpn, &length);
        if (alpn != nullptr) FSelectedALPN.assign(reinterpret_cast<const char*>(alpn), length);
        FState = tsEstablished;
        break;
      }
      switch (Classify(result, savedErrno)) {
        // Both wants map to WantRead, because the sink never makes OpenSSL wait to write. Waiting
        // for the socket to drain is signalled by the flush below.
        case toWaitRead:
        case toWaitWrite:
          progress.Kind = TIdOpenProgress::WantRead;
          break;
        case toPeerClosed:
          FFailureText = "The peer closed the connection during the handshake.";
          FState = tsFailed;
          RaiseHandshakeFailure(FFailureText);
        case toFailed:
          FState = tsFailed;
          RaiseHandshakeFailure(FFailureText);
      }
      break;
    }
  }
  // Our flight goes out before we wait for the peer's answer to it.
  switch (FlushSink()) {
    case TIdSSLSocketSink::Failed:
      RaiseHandshakeFailure(FFailureText);
    case TIdSSLSocketSink::Left:
      progress.Kind = TIdOpenProgress::WantWrite;
      break;
    case TIdSSLSocketSink::Sent:
      break;
  }
  // With a 5000 ms time-out, 4200 ms after the first step, left is 800 and LeftMs becomes 800. A
  // finished handshake is never failed for lateness.
  if (progress.Kind == TIdOpenProgress::Done || FHandshakeTimeoutMs <= 0) return progress;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(FHandshakeDeadline - TClock::now()).count();
  if (left <= 0) {
    FFailureText = "The handshake timed out after " + IntToStr(FHandshakeTimeoutMs) + " ms.";
    FState = tsFailed;
    RaiseHandshakeFailure(FFailureText);
  }
  progress.LeftMs = static_cast<int>(left);
  return progress;
}

void TIdSSLTransport::Open() {
  for (;;) {
    const TIdOpenProgress progress = TryOpen();
    if (progress.Kind == TIdOpenProgress::Done) return;
    // A negative LeftMs waits without limit; the clamp keeps the deadline from lying in the past.
    const TClock::time_point deadline =
        TClock::now() + std::chrono::milliseconds(std::max(progress.LeftMs, 0));
    // Running out of time is reported by the next step.
    WaitSocket(FSocket.Handle(), progress.Kind == TIdOpenProgress::WantWrite ? POLLOUT : POLLIN,
               progress.LeftMs < 0 ? nullptr : &deadline);
  }
}

TIdWaitResult TIdSSLTransport::WaitReadable(int timeoutMs, int wakeHandle) {
  return Wait(timeoutMs, wakeHandle, false);
}

// Both entry points share Wait; WaitReadable simply never asks for writability.
TIdWaitResult TIdSSLTransport::WaitReady(int timeoutMs, int wakeHandle, bool writable) {
  return Wait(timeoutMs, wakeHandle, writable);
}

TIdWaitResult TIdSSLTransport::Wait(int timeoutMs, int wakeHandle, bool writable) {
  // The deadline is fixed once, so polls repeated after partial records do not extend the caller's
  // time-out. A negative timeoutMs is unbounded.
  TClock::time_point deadline = TClock::now() + std::chrono::milliseconds(timeoutMs);
  const TClock::time_point* bound = timeoutMs < 0 ? nullptr : &deadline;
  for (;;) {
    short events = POLLIN;
    bool holding = false;
    {
      std::lock_guard lock(FLock);
      // In the peer-closed, failed and closed states, Receive returns or raises at once, so the
      // wait reports Readable.
      if (FState != tsEstablished && FState != tsHandshake)
        return TIdWaitResult::Readable;  // Receive won't block
      if (FState == tsEstablished) {
        // Plain text that OpenSSL has already decrypted would never wake a socket poll.
        if (SSL_pending(FSSL.get()) > 0) return TIdWaitResult::Readable;
        // Peeking reads what the socket holds and tells whether a whole record of data is
        // there; a readable socket alone may hold only part of one.
        unsigned char byte;
        size_t peeked = 0;
        ERR_clear_error();
        errno = 0;
        int result = SSL_peek_ex(FSSL.get(), &byte, 1, &peeked);
        int savedErrno = errno;
        if (result == 1) return TIdWaitResult::Readable;
        // Peer closed or failed is recorded here, and Readable is returned so that Receive reports
        // it.
        switch (Classify(result, savedErrno)) {
          case toWaitRead:
          case toWaitWrite:
            break;
          case toPeerClosed:
            FState = tsPeerClosed;
            return TIdWaitResult::Readable;
          case toFailed:
            FState = tsFailed;
            return TIdWaitResult::Readable;
        }
      }
      // If flushing fails, FlushSink has already set tsFailed.
      switch (FlushSink()) {
        case TIdSSLSocketSink::Failed:
          return TIdWaitResult::Readable;  // Receive reports it
        case TIdSSLSocketSink::Left:
          holding = true;
          break;
        case TIdSSLSocketSink::Sent:
          break;
      }
      // Held bytes add POLLOUT so the wait wakes to go on draining them even when the caller wants
      // only input.
      if (holding || writable) events |= POLLOUT;
    }
    pollfd items[2] = {{FSocket.Handle(), events, 0}, {wakeHandle, POLLIN, 0}};
    // The wake handle is polled only when it is 0 or more.
    const int result = ::poll(items, wakeHandle >= 0 ? 2 : 1, RemainingMs(bound));
    if (result == 0) return TIdWaitResult::TimedOut;
    if (result < 0) {
      if (errno == EINTR) continue;
      RaiseSocketError(errno);
    }
    // A wake takes priority over any socket readiness reported by the same poll.
    if (wakeHandle >= 0 && items[1].revents != 0) return TIdWaitResult::Woken;
    const short ready = items[0].revents;
    // Input, a hang-up or a failure: the next peek tells which.
    if ((ready & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) continue;
    // Writable is reported only when nothing is held. A POLLOUT while holding loops back to flush.
    if ((ready & POLLOUT) != 0 && writable && !holding) return TIdWaitResult::Writable;
  }
}

size_t TIdSSLTransport::Receive(void* buffer, size_t size) {
  // An empty read returns before any state check, so it neither waits nor raises.
  if (size == 0) return 0;
  std::lock_guard readLock(FReadLock);
  for (;;) {
    short events = POLLIN;
    {
      std::lock_guard lock(FLock);
      // tsPeerClosed and tsClosed both end in 0 with no OpenSSL call.
      switch (FState) {
        case tsHandshake:
          throw EIdNotConnected("Not Connected");
        case tsFailed:
          RaiseFailure();
        case tsEstablished:
          break;
        default:
          return 0;
      }
      size_t received = 0;
      ERR_clear_error();
      errno = 0;
      int result = SSL_read_ex(FSSL.get(), buffer, size, &received);
      int savedErrno = errno;
      // A read may answer the peer (a key update): that goes out now, or with the next write.
      const TIdSSLSocketSink::TFlush flushed = FlushSink();
      // If the read succeeded but the flush failed, the data is still returned; FlushSink set
      // tsFailed, so the next call raises.
      if (result == 1) return received;
      switch (Classify(result, savedErrno)) {
        case toWaitRead:
        case toWaitWrite:
          break;
        case toPeerClosed:
          FState = tsPeerClosed;
          return 0;
        case toFailed:
          FState = tsFailed;
          RaiseFailure();
      }
      // Reached only when the read would block, so a flush failure is raised before waiting.
      if (flushed == TIdSSLSocketSink::Failed) RaiseFailure();
      if (flushed == TIdSSLSocketSink::Left) events |= POLLOUT;
    }
    // The wait runs outside FLock so writers can proceed. Its EAGAIN on time-out leaves the state
    // unchanged, unlike in Send.
    WaitBlocked(FSocket.Handle(), events);
  }
}

// A new chunk is encrypted only after everything held has gone out, and each chunk is at most
// MaxPlainPerWrite bytes. So 150000 bytes go as 65536, 65536 and 18928, each after the previous
// one has drained.
void TIdSSLTransport::Send(const void* data, size_t size) {
  std::lock_guard writeLock(FWriteLock);
  auto* bytes = static_cast<const unsigned char*>(data);
  for (;;) {
    short events = POLLOUT;
    {
      std::lock_guard lock(FLock);
      switch (FState) {
        case tsFailed:
          RaiseFailure();
        case tsEstablished:
        case tsPeerClosed:  // TLS lets a side write on after the other's close_notify
          break;
        default:
          throw EIdNotConnected("Not Connected");
      }
      switch (FlushSink()) {
        case TIdSSLSocketSink::Failed:
          RaiseFailure();
        case TIdSSLSocketSink::Left:
          break;
        case TIdSSLSocketSink::Sent: {
          // Once the held bytes are out, a size of 0 returns, so Send with 0 bytes waits until the
          // sink is empty.
          if (size == 0) return;
          size_t written = 0;
          ERR_clear_error();
          errno = 0;
          int result = SSL_write_ex(FSSL.get(), bytes, std::min(size, MaxPlainPerWrite), &written);
          int savedErrno = errno;
          if (result == 1) {
            bytes += written;
            size -= written;
            continue;
          }
          switch (Classify(result, savedErrno)) {
            case toWaitRead:
            case toWaitWrite:
              // OpenSSL wanting the socket during a write means it needs input from the peer. Held
              // bytes instead keep the POLLOUT wait.
              events = POLLIN;
              break;
            case toPeerClosed:
              // The state is left as it is: the peer's closing is reported, not recorded as a
              // failure.
              throw EIdConnClosedGracefully("Connection Closed Gracefully.");
            case toFailed:
              FState = tsFailed;
              RaiseFailure();
          }
          break;
        }
      }
    }
    try {
      WaitBlocked(FSocket.Handle(), events);
    } catch (const EIdSocketError& e) {
      // Part of a record may be out already: the stream cannot go on.
      std::lock_guard lock(FLock);
      // The state check leaves a concurrent Close's tsClosed, or an earlier failure, untouched.
      if (FState == tsEstablished || FState == tsPeerClosed) {
        FFailureErrno = e.LastError();
        FFailureText = e.Message();
        FState = tsFailed;
      }
      throw;
    }
  }
}

// No waiting happens here. The result is 0 while bytes are still held or OpenSSL wants the socket;
// otherwise it is the count taken, up to 65536 of a larger buffer.
size_t TIdSSLTransport::TrySend(const void* data, size_t size) {
  std::lock_guard writeLock(FWriteLock);
  std::lock_guard lock(FLock);
  switch (FState) {
    case tsFailed:
      RaiseFailure();
    case tsEstablished:
    case tsPeerClosed:
      break;
    default:
      throw EIdNotConnected("Not Connected");
  }
  switch (FlushSink()) {
    case TIdSSLSocketSink::Failed:
      RaiseFailure();
    case TIdSSLSocketSink::Left:
      return 0;
    case TIdSSLSocketSink::Sent:
      break;
  }
  if (size == 0) return 0;
  size_t written = 0;
  ERR_clear_error();
  errno = 0;
  int result = SSL_write_ex(FSSL.get(), data, std::min(size, MaxPlainPerWrite), &written);
  int savedErrno = errno;
  if (result == 1) return written;
  switch (Classify(result, savedErrno)) {
    case toWaitRead:
    case toWaitWrite:
      return 0;
    case toPeerClosed:
      throw EIdConnClosedGracefully("Connection Closed Gracefully.");
    case toFailed:
      // A failure leaves the switch and is recorded and raised below.
      break;
  }
  FState = tsFailed;
  RaiseFailure();
}

TIdTransport::TFlushed TIdSSLTransport::Flush() {
  std::lock_guard lock(FLock);
  TFlushed flushed;
  if (FState == tsClosed) return flushed;  // what is held is given up with the connection
  // Sent collects the bytes sent by this call. Done is cleared when some remain.
  switch (FlushSink(&flushed.Sent)) {
    case TIdSSLSocketSink::Failed:
      RaiseFailure();
    case TIdSSLSocketSink::Left:
      flushed.Done = false;
      break;
    case TIdSSLSocketSink::Sent:
      break;
  }
  return flushed;
}

void TIdSSLTransport::Close(bool notifyPeer) {
  {
    std::lock_guard lock(FLock);
    if (FState == tsClosed) return;
    // The alert is skipped during the handshake and after a failure.
    if (notifyPeer && (FState == tsEstablished || FState == tsPeerClosed)) {
      // The alert is a courtesy: it goes out now if the socket takes it; the peer's own
      // close_notify is not awaited.
      ERR_clear_error();
      SSL_shutdown(FSSL.get());
      // The queue is cleared again so that whatever SSL_shutdown left does not reach this thread's
      // next OpenSSL call.
      ERR_clear_error();
      FSink.Flush();
    }
    // The state is closed before the socket is shut down, so a thread woken by the shutdown finds
    // tsClosed. A second Close returns at the check above.
    FState = tsClosed;
  }
  // Shutdown runs outside FLock; the descriptor stays open until the destructor.
  FSocket.Shutdown();
}

bool TIdSSLTransport::Connected() const {
  std::lock_guard lock(FLock);
  // A connection still in its handshake counts as connected; once the peer has closed, it does
  // not.
  return FState == tsHandshake || FState == tsEstablished;
}

std::string TIdSSLTransport::SelectedALPN() const {
  std::lock_guard lock(FLock);
  return FSelectedALPN;
}

std::string TIdSSLTransport::ProtocolVersion() const {
  std::lock_guard lock(FLock);
  return SSL_get_version(FSSL.get());
}

std::string TIdSSLTransport::CipherName() const {
  std::lock_guard lock(FLock);
  const char* name = SSL_get_cipher_name(FSSL.get());
  // Before a cipher is negotiated the name may be null, and then "" is returned.
  return name != nullptr ? name : "";
}

bool TIdSSLTransport::CloseNotifyReceived() const {
  std::lock_guard lock(FLock);
  // Set only by Classify when the peer's close_notify arrives.
  return FCloseNotifyReceived;
}
