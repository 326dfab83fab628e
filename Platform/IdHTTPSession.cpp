/*
 * Keeps HTTP sessions in a map keyed by upper-cased identifier under FLock and ends sessions that
 * were not touched within the time-out. Staleness is measured on a monotonic millisecond clock,
 * while LastTimeStamp keeps wall time. GetSession touches a live session and drops a stale one,
 * and a cleaner thread purges stale ones about once a second. Each removal collects the ended
 * sessions under the lock and calls OnSessionEnd only after the lock is released.
 */
#include "IdHTTPSession.h"

#include <openssl/rand.h>
#include <time.h>

#include "Codecs.h"
#include "Exceptions.h"
#include "SysUtils.h"
#include "Threads.h"

namespace {

// Monotonic milliseconds that do not follow wall-clock changes; only differences between readings
// are used.
uint64_t MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

// 16 random bytes as 32 upper-case hexadecimal digits.
std::string NewSessionID() {
  unsigned char bytes[16];
  // Throws rather than return an identifier built from bytes the generator did not fill.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw EOSError("Random generator failed");
  return HexEncode(bytes);
}

class TIdHTTPSessionCleanerThread : public TIdThread {
 public:
  explicit TIdHTTPSessionCleanerThread(TIdHTTPDefaultSessionList& list)
      : TIdThread(true, true, "HTTPSessions"), FList(list) {}
  ~TIdHTTPSessionCleanerThread() override { TerminateAndWaitFor(); }

 protected:
  // Waits up to 1000 ms for a stop request and purges stale sessions only when none came.
  void Run() override {
    if (!WaitForTerminate(1000)) FList.PurgeStaleSessions(false);
  }

 private:
  TIdHTTPDefaultSessionList& FList;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// TIdHTTPSession

TIdHTTPSession::TIdHTTPSession(std::string sessionID, std::string remoteHost)
    : FSessionID(std::move(sessionID)),
      FRemoteHost(std::move(remoteHost)),
      FLastTimeStamp(Now()),
      FTouchedAt(MonotonicMs()) {}

TDateTime TIdHTTPSession::LastTimeStamp() const {
  std::lock_guard lock(FTimeLock);
  return FLastTimeStamp;
}

// Both stamps change under one lock, so readers never see one updated without the other.
void TIdHTTPSession::Touch() {
  std::lock_guard lock(FTimeLock);
  FLastTimeStamp = Now();
  FTouchedAt = MonotonicMs();
}

uint64_t TIdHTTPSession::TouchedAt() const {
  std::lock_guard lock(FTimeLock);
  return FTouchedAt;
}

// ---------------------------------------------------------------------------------------------
// TIdHTTPDefaultSessionList

TIdHTTPDefaultSessionList::TIdHTTPDefaultSessionList() = default;

TIdHTTPDefaultSessionList::~TIdHTTPDefaultSessionList() {
  StopCleaner();
  Clear();
}

void TIdHTTPDefaultSessionList::SetSessionTimeout(int milliseconds) {
  std::lock_guard lock(FLock);
  FSessionTimeout = milliseconds;
}

int TIdHTTPDefaultSessionList::SessionTimeout() const {
  std::lock_guard lock(FLock);
  return FSessionTimeout;
}

// Callers hold FLock. A time-out of 0 or less never expires anything. With 60000, a session
// touched at 1000 is stale from 61001 on.
bool TIdHTTPDefaultSessionList::IsStale(const TIdHTTPSession& session, uint64_t now) const {
  return FSessionTimeout > 0 && now - session.TouchedAt() > static_cast<uint64_t>(FSessionTimeout);
}

// Runs OnSessionEnd for each collected session; callers call it after FLock is released.
void TIdHTTPDefaultSessionList::EndSessions(std::vector<TIdHTTPSessionPtr>& ended) {
  for (auto& session : ended)
    if (OnSessionEnd) OnSessionEnd(*session);
}

// Draws new identifiers until one is not in the map; the lock is released before adding, so Add
// still replaces an entry should one appear in between.
TIdHTTPSessionPtr TIdHTTPDefaultSessionList::CreateUniqueSession(const std::string& remoteIP) {
  std::string id = NewSessionID();
  {
    std::lock_guard lock(FLock);
    while (FSessions.count(id)) id = NewSessionID();
  }
  return CreateSession(remoteIP, id);
}

TIdHTTPSessionPtr TIdHTTPDefaultSessionList::CreateSession(const std::string& remoteIP,
                                                           const std::string& sessionID) {
  auto session = std::make_shared<TIdHTTPSession>(sessionID, remoteIP);
  Add(session);
  return session;
}

// Keys are upper-cased, so identifiers match without case. Adding a session already in its slot
// ends nothing but still calls OnSessionStart.
void TIdHTTPDefaultSessionList::Add(const TIdHTTPSessionPtr& session) {
  if (!session) return;
  std::vector<TIdHTTPSessionPtr> ended;
  {
    std::lock_guard lock(FLock);
    // A new session under an identifier in use ends the old one.
    auto& slot = FSessions[UpperCase(session->SessionID())];
    if (slot && slot != session) ended.push_back(slot);
    slot = session;
  }
  EndSessions(ended);
  if (OnSessionStart) OnSessionStart(*session);
}

TIdHTTPSessionPtr TIdHTTPDefaultSessionList::GetSession(const std::string& sessionID,
                                                        const std::string& remoteIP) {
  std::vector<TIdHTTPSessionPtr> ended;
  TIdHTTPSessionPtr result;
  {
    std::lock_guard lock(FLock);
    auto found = FSessions.find(UpperCase(sessionID));
    if (found == FSessions.end()) return nullptr;
    const TIdHTTPSessionPtr& session = found->second;
    // A session bound to another address is not found for this one, but it stays in the list.
    if (!remoteIP.empty() && !SameText(session->RemoteHost(), remoteIP)) return nullptr;
    // A stale session is removed on lookup and reported as not found.
    if (IsStale(*session, MonotonicMs())) {
      ended.push_back(session);
      FSessions.erase(found);
    } else {
      session->Touch();
      result = session;
    }
  }
  EndSessions(ended);
  return result;
}

bool TIdHTTPDefaultSessionList::RemoveSession(const TIdHTTPSession& session) {
  std::vector<TIdHTTPSessionPtr> ended;
  {
    std::lock_guard lock(FLock);
    auto found = FSessions.find(UpperCase(session.SessionID()));
    // Removes only this very object, not a newer session that took over its identifier.
    if (found == FSessions.end() || found->second.get() != &session) return false;
    ended.push_back(found->second);
    FSessions.erase(found);
  }
  EndSessions(ended);
  return true;
}

// With purgeAll, every session is ended regardless of age.
void TIdHTTPDefaultSessionList::PurgeStaleSessions(bool purgeAll) {
  std::vector<TIdHTTPSessionPtr> ended;
  {
    std::lock_guard lock(FLock);
    const uint64_t now = MonotonicMs();
    for (auto it = FSessions.begin(); it != FSessions.end();) {
      if (purgeAll || IsStale(*it->second, now)) {
        ended.push_back(it->second);
        it = FSessions.erase(it);
      } else {
        ++it;
      }
    }
  }
  EndSessions(ended);
}

size_t TIdHTTPDefaultSessionList::Count() const {
  std::lock_guard lock(FLock);
  return FSessions.size();
}

void TIdHTTPDefaultSessionList::StartCleaner() {
  // A second call while the cleaner runs does nothing.
  if (FCleaner) return;
  FCleaner = std::make_unique<TIdHTTPSessionCleanerThread>(*this);
  FCleaner->Start();
}

void TIdHTTPDefaultSessionList::StopCleaner() {
  if (!FCleaner) return;
  // Destroying the thread stops it and waits for it, so no purge is running while the list is
  // cleared.
  FCleaner.reset();
  Clear();
}
