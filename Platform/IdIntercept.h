// Intercepts: objects that see every byte a connection receives and sends. They chain: each may
// hold a next intercept, which sits nearer the wire (it sees received bytes first and sent bytes
// last). Intercepts observe; they do not change the bytes.
//
// Threads: Receive runs on the connection's reading thread, Send on whichever thread writes (one
// at a time per connection), Connect and Disconnect on the thread that opens or closes the
// connection. An intercept shared by several connections must be safe for that; the classes here
// are.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "Classes.h"
#include "Objects.h"

class TIdTCPConnection;
class TIdConnectionIntercept;

using TIdInterceptStreamEvent =
    std::function<void(TIdConnectionIntercept* ASender, const uint8_t* AData, size_t ASize)>;

class TIdConnectionIntercept : public TObject {
 public:
  TIdConnectionIntercept() = default;

  // The next intercept, not owned.
  TIdConnectionIntercept* Intercept() const noexcept { return FIntercept; }
  void SetIntercept(TIdConnectionIntercept* value) noexcept { FIntercept = value; }
  // The connection last connected through this intercept, or null.
  TIdTCPConnection* Connection() const noexcept { return FConnection.load(); }

  // Each override calls the inherited one, which passes the call along the chain and raises the
  // event: Connect, Disconnect and Receive go to the next intercept first, Send goes to it last.
  virtual void Connect(TIdTCPConnection* AConnection);
  virtual void Disconnect();
  virtual void Receive(const uint8_t* AData, size_t ASize);
  virtual void Send(const uint8_t* AData, size_t ASize);

  TNotifyEvent OnConnect;
  TNotifyEvent OnDisconnect;
  TIdInterceptStreamEvent OnReceive;
  TIdInterceptStreamEvent OnSend;

 private:
  TIdConnectionIntercept* FIntercept = nullptr;
  std::atomic<TIdTCPConnection*> FConnection{nullptr};
};

// A traffic log: received and sent bytes as text lines, with the time when LogTime is set and
// with line breaks shown as "<EOL>", "<CR>" and "<LF>" when ReplaceCRLF is set. Nothing is
// logged while inactive. Set LogTime and ReplaceCRLF before activating.
class TIdLogBase : public TIdConnectionIntercept {
 public:
  ~TIdLogBase() override = default;

  bool Active() const noexcept { return FActive.load(std::memory_order_acquire); }
  // Opens or closes the log; raises when the log cannot be opened.
  void SetActive(bool value);

  bool LogTime = true;
  bool ReplaceCRLF = true;

  void Connect(TIdTCPConnection* AConnection) override;
  void Disconnect() override;
  void Receive(const uint8_t* AData, size_t ASize) override;
  void Send(const uint8_t* AData, size_t ASize) override;

 protected:
  virtual void Open() {}
  virtual void Close() {}
  // AText is the time (empty without LogTime); AData the bytes as text.
  virtual void LogReceivedData(const std::string& AText, const std::string& AData) = 0;
  virtual void LogSentData(const std::string& AText, const std::string& AData) = 0;
  virtual void LogStatus(const std::string& AText) = 0;

  std::string TimeText() const;
  std::string DataText(const uint8_t* AData, size_t ASize) const;
  // "<kind> <time>: <data>" (or "<kind>: <data>" without a time) and CR LF.
  static std::string FormatLine(std::string_view kind, const std::string& time,
                                const std::string& data);

 private:
  std::atomic<bool> FActive{false};
};

// Appends log lines to a file, creating it when missing. Lines from several threads never mix.
class TIdLogFile : public TIdLogBase {
 public:
  TIdLogFile() = default;
  ~TIdLogFile() override;

  std::string Filename() const;
  // Takes effect when the log is next opened.
  void SetFilename(std::string value);

  // Appends text as it is; nothing while the file is closed.
  void LogWriteString(std::string_view AText);

 protected:
  void Open() override;
  void Close() override;
  void LogReceivedData(const std::string& AText, const std::string& AData) override;
  void LogSentData(const std::string& AText, const std::string& AData) override;
  void LogStatus(const std::string& AText) override;

 private:
  mutable std::mutex FLock;
  std::string FFilename;
  std::unique_ptr<TFileStream> FFile;
};

// Limits the bandwidth of a connection: after each chunk it waits until the average rate since
// the chunk before is back under the limit. 0 means no limit. Closing the connection ends any
// wait at once.
class TIdInterceptThrottler : public TIdConnectionIntercept {
 public:
  TIdInterceptThrottler() = default;

  // Sets both directions; reads the receiving one.
  int BitsPerSec() const noexcept { return RecvBitsPerSec(); }
  void SetBitsPerSec(int value) noexcept;
  int RecvBitsPerSec() const noexcept { return FRecv.BitsPerSec.load(std::memory_order_relaxed); }
  void SetRecvBitsPerSec(int value) noexcept { FRecv.BitsPerSec.store(value); }
  int SendBitsPerSec() const noexcept { return FSend.BitsPerSec.load(std::memory_order_relaxed); }
  void SetSendBitsPerSec(int value) noexcept { FSend.BitsPerSec.store(value); }

  void Connect(TIdTCPConnection* AConnection) override;
  void Disconnect() override;
  void Receive(const uint8_t* AData, size_t ASize) override;
  void Send(const uint8_t* AData, size_t ASize) override;

 private:
  using TClock = std::chrono::steady_clock;
  struct TPace {
    std::atomic<int> BitsPerSec{0};
    TClock::time_point Next{};  // under FLock
  };

  void Throttle(TPace& pace, size_t size);

  std::mutex FLock;
  std::condition_variable FWake;
  bool FDisconnected = false;
  TPace FRecv;
  TPace FSend;
};

// A server's intercept: makes one connection intercept for every accepted connection.
class TIdServerIntercept : public TObject {
 public:
  // On activation of the server, before it listens; raises to refuse the activation.
  virtual void Init() {}
  // The intercept of a new connection, owned by the connection; null for none.
  virtual std::unique_ptr<TIdConnectionIntercept> Accept(TIdTCPConnection* AConnection) = 0;
};

class TIdServerInterceptLogBase;

// The per-connection log of a server log: lines start with the peer's address and port.
class TIdServerInterceptLogConnection : public TIdLogBase {
 public:
  TIdServerInterceptLogConnection(TIdServerInterceptLogBase* AServerLog,
                                  TIdTCPConnection* AConnection);

  // "ip:port" of the peer, "0.0.0.0:0" when unknown.
  const std::string& PeerText() const noexcept { return FPeer; }
  // Appends text to the server's log as it is.
  void LogWriteString(std::string_view AText);

 protected:
  void LogReceivedData(const std::string& AText, const std::string& AData) override;
  void LogSentData(const std::string& AText, const std::string& AData) override;
  void LogStatus(const std::string& AText) override;

  TIdServerInterceptLogBase* ServerLog() const noexcept { return FServerLog; }

 private:
  TIdServerInterceptLogBase* FServerLog;
  std::string FPeer;
};

// A server log: every connection logs through its own TIdServerInterceptLogConnection into the
// one log of the server. Set the options before the server activates.
class TIdServerInterceptLogBase : public TIdServerIntercept {
 public:
  bool Active = true;
  bool LogTime = true;
  bool ReplaceCRLF = true;

  std::unique_ptr<TIdConnectionIntercept> Accept(TIdTCPConnection* AConnection) override;
  // Appends text to the log; safe from any thread.
  virtual void DoLogWriteString(std::string_view AText) = 0;
};

class TIdServerInterceptLogFile : public TIdServerInterceptLogBase {
 public:
  ~TIdServerInterceptLogFile() override;

  std::string Filename() const;
  // Takes effect at the next Init.
  void SetFilename(std::string value);

  // Opens the file (again, when its name changed); raises when it cannot be opened.
  void Init() override;
  void DoLogWriteString(std::string_view AText) override;

 private:
  mutable std::mutex FLock;
  std::string FFilename;
  std::string FOpenName;
  std::unique_ptr<TFileStream> FFile;
};
