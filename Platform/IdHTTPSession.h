// HTTP sessions of the platform's HTTP server: a session per client, found again through
// its identifier cookie, ended on request, on time-out or when the server stops.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Classes.h"
#include "DateUtils.h"
#include "Objects.h"

class TIdThread;

class TIdHTTPSession : public TObject {
 public:
  TIdHTTPSession(std::string sessionID, std::string remoteHost);

  const std::string& SessionID() const noexcept { return FSessionID; }
  const std::string& RemoteHost() const noexcept { return FRemoteHost; }
  // Local time of the last look-up that found the session.
  TDateTime LastTimeStamp() const;

  // The application's data; hold Lock() while reading or changing it, since requests of one
  // client may run on several connections at once.
  TStringList Content;
  void Lock() { FContentLock.lock(); }
  void Unlock() { FContentLock.unlock(); }

 private:
  friend class TIdHTTPDefaultSessionList;
  void Touch();
  // Milliseconds of CLOCK_MONOTONIC at the last look-up.
  uint64_t TouchedAt() const;

  std::string FSessionID;
  std::string FRemoteHost;
  mutable std::mutex FTimeLock;
  TDateTime FLastTimeStamp;
  uint64_t FTouchedAt;
  std::recursive_mutex FContentLock;
};

using TIdHTTPSessionPtr = std::shared_ptr<TIdHTTPSession>;
using TIdHTTPSessionEvent = std::function<void(TIdHTTPSession& Sender)>;

// The sessions of one server under one lock. A session is shared: a request that holds it
// keeps it alive after it has ended here. The events run outside the lock, on the thread that
// started or ended the session.
class TIdHTTPDefaultSessionList {
 public:
  TIdHTTPDefaultSessionList();
  ~TIdHTTPDefaultSessionList();
  TIdHTTPDefaultSessionList(const TIdHTTPDefaultSessionList&) = delete;
  TIdHTTPDefaultSessionList& operator=(const TIdHTTPDefaultSessionList&) = delete;

  // Milliseconds without a look-up after which a session is stale; 0 or less: never.
  void SetSessionTimeout(int milliseconds);
  int SessionTimeout() const;

  TIdHTTPSessionEvent OnSessionStart;
  TIdHTTPSessionEvent OnSessionEnd;

  // A new session with a fresh random identifier (32 upper-case hexadecimal digits).
  TIdHTTPSessionPtr CreateUniqueSession(const std::string& remoteIP);
  TIdHTTPSessionPtr CreateSession(const std::string& remoteIP, const std::string& sessionID);
  // Adds a session made elsewhere (the server's OnCreateSession) and raises OnSessionStart.
  void Add(const TIdHTTPSessionPtr& session);
  // The session with that identifier (letter case ignored) whose remote host equals remoteIP
  // (any host when remoteIP is empty), now touched; null when there is none. A stale session
  // is ended rather than returned.
  TIdHTTPSessionPtr GetSession(const std::string& sessionID, const std::string& remoteIP);
  // Ends the session: removed, then OnSessionEnd. False when it was not in the list.
  bool RemoveSession(const TIdHTTPSession& session);
  // Ends the stale sessions, or all of them.
  void PurgeStaleSessions(bool purgeAll = false);
  void Clear() { PurgeStaleSessions(true); }
  size_t Count() const;

  // Purges stale sessions about once a second on a thread of its own until StopCleaner, which
  // ends all sessions (the server's start and stop).
  void StartCleaner();
  void StopCleaner();

 private:
  bool IsStale(const TIdHTTPSession& session, uint64_t now) const;
  void EndSessions(std::vector<TIdHTTPSessionPtr>& ended);

  mutable std::mutex FLock;
  std::unordered_map<std::string, TIdHTTPSessionPtr> FSessions;  // by upper-case identifier
  int FSessionTimeout = 0;
  std::unique_ptr<TIdThread> FCleaner;
};
