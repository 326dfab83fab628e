#include "kezFileCache.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Exceptions.h"

namespace {

bool SameTime(const timespec& aLeft, const timespec& aRight) noexcept {
  return aLeft.tv_sec == aRight.tv_sec && aLeft.tv_nsec == aRight.tv_nsec;
}

// The same file with the same content, as far as its metadata can tell.
bool SameFile(const struct stat& aLeft, const struct stat& aRight) noexcept {
  return aLeft.st_dev == aRight.st_dev && aLeft.st_ino == aRight.st_ino &&
         aLeft.st_size == aRight.st_size && SameTime(aLeft.st_mtim, aRight.st_mtim) &&
         SameTime(aLeft.st_ctim, aRight.st_ctim);
}

// File times have the granularity of the kernel's coarse clock: a same-size rewrite in the tick
// after our read would keep the times we saw. A file changed this recently is not cached.
bool ChangedRecently(const struct stat& aInfo) noexcept {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const time_t changed = std::max(aInfo.st_mtim.tv_sec, aInfo.st_ctim.tv_sec);
  return now.tv_sec - changed < 2;
}

// What makes a kept file's content or the file its path names change.
constexpr uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF |
                                 IN_DELETE_SELF | IN_DONT_FOLLOW | IN_MASK_ADD;
// The file's directory: a name removed, renamed or replaced, or the directory's permissions.
constexpr uint32_t kParentEvents = IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_CREATE | IN_ATTRIB |
                                   IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                   IN_MASK_ADD;
// A directory further up: its own move, removal or permissions (and its entries' attributes,
// which the kernel reports with them: a name that is not on a kept path changes nothing).
constexpr uint32_t kAncestorEvents =
    IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_MASK_ADD;

std::string JoinPath(const std::string& aDirectory, std::string_view aName) {
  std::string path = aDirectory;
  if (path.empty() || path.back() != '/') path += '/';
  path += aName;
  return path;
}

// aPath itself, with no link, "." or ".." on the way: the only paths whose changes the watches
// of its directories report.
bool IsResolved(const std::string& aPath) {
  char resolved[PATH_MAX];
  return ::realpath(aPath.c_str(), resolved) != nullptr && aPath == resolved;
}

// The pass the calling thread is in: the pass clock's value when it began, 0 for none.
thread_local uint64_t tPassStart = 0;

struct TDescriptor {
  int Handle;
  ~TDescriptor() {
    if (Handle >= 0) ::close(Handle);
  }
};

}  // namespace

std::atomic<uint64_t> TkezFileCache::sPassClock{0};

TkezFileCache::TkezFileCache(size_t aMaxBytes, size_t aMaxFileBytes)
    : FMaxBytes(aMaxBytes), FMaxFileBytes(std::min(aMaxFileBytes, aMaxBytes)) {}

TkezFileCache::~TkezFileCache() {
  if (FNotify >= 0) ::close(FNotify);
}

TkezFileCache::TPass::TPass() noexcept : FPrevious(tPassStart) {
  tPassStart = ++sPassClock;
}

TkezFileCache::TPass::~TPass() {
  tPassStart = FPrevious;
}

std::shared_ptr<const TBytes> TkezFileCache::Find(const std::string& aPath,
                                                  const struct stat& aInfo) {
  if (!S_ISREG(aInfo.st_mode) || aInfo.st_size < 0) return nullptr;
  {
    const std::lock_guard lock(FLock);
    if (static_cast<uint64_t>(aInfo.st_size) > FMaxFileBytes) return nullptr;
    const auto found = FEntries.find(aPath);
    if (found != FEntries.end()) {
      if (SameFile(found->second.Info, aInfo) && !found->second.RetryWatch) {
        FRecent.splice(FRecent.begin(), FRecent, found->second.Recent);
        return found->second.Content;
      }
      EraseLocked(found);
    }
  }
  if (ChangedRecently(aInfo)) return ReadFile(aPath, aInfo);
  // Watched before it is read, so that no change after the read goes unreported.
  bool resolved = IsResolved(aPath);
  int fileWatch = -1;
  uint64_t reports = 0;
  if (resolved) {
    const std::lock_guard lock(FLock);
    if (FNotify == kNotOpened) FNotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    resolved = FNotify >= 0;
    if (resolved) {
      fileWatch = WatchLocked(aPath);
      ApplyReportsLocked();
      TFill& fill = FFills[aPath];
      ++fill.Readers;
      reports = fill.Reports;
    }
  }
  std::shared_ptr<const TBytes> content = ReadFile(aPath, aInfo);
  const std::lock_guard lock(FLock);
  bool retry = false;
  if (resolved) {
    FAppliedAt = 0;
    ApplyReportsLocked();
    const auto fill = FFills.find(aPath);
    // A change reported while the file was read: it is kept, but checked by its stat until it
    // is read again.
    if (fill->second.Reports != reports || FWatches.find(fileWatch) == FWatches.end()) {
      retry = fileWatch >= 0;
      fileWatch = -1;
    }
    if (--fill->second.Readers == 0) FFills.erase(fill);
  }
  // Limits may have changed while the file was read.
  if (!content || content->size() > FMaxFileBytes) return content;
  const size_t cost = content->size() + aPath.size() + kEntryOverhead;
  if (cost > FMaxBytes) return content;
  const auto found = FEntries.find(aPath);
  if (found != FEntries.end()) {
    // Read by another thread too: the watch is the new entry's now.
    if (found->second.FileWatch == fileWatch) found->second.FileWatch = -1;
    EraseLocked(found);
  }
  while (FBytes + cost > FMaxBytes && !FRecent.empty()) EraseLocked(FEntries.find(FRecent.back()));
  FRecent.push_front(aPath);
  FEntries.emplace(aPath, TEntry{content, cost, aInfo, FRecent.begin(), fileWatch, retry});
  FBytes += cost;
  return content;
}

std::shared_ptr<const TBytes> TkezFileCache::FindWatched(const std::string& aPath) {
  // Within a pass, the entry this thread found last, with the cache's stamp then: the reports
  // were applied once for the pass already, and nothing was dropped from the cache since.
  // Content is the entry's, counted through a holder of the thread's own: the answers of
  // several threads do not all count on one shared counter.
  struct TKept {
    uint64_t Pass = 0;
    uint64_t Stamp = 0;
    std::string Path;
    std::shared_ptr<const TBytes> Shared;
    std::shared_ptr<const TBytes> Content;
  };
  thread_local TKept kept;
  const uint64_t pass = tPassStart;
  if (pass != 0 && kept.Pass == pass && kept.Stamp == FStamp.load(std::memory_order_acquire) &&
      kept.Path == aPath)
    return kept.Content;
  const std::lock_guard lock(FLock);
  if (FNotify < 0) return nullptr;
  ApplyReportsLocked();
  const auto found = FEntries.find(aPath);
  if (found == FEntries.end() || found->second.FileWatch < 0) return nullptr;
  FRecent.splice(FRecent.begin(), FRecent, found->second.Recent);
  if (pass != 0) {
    kept.Pass = pass;
    kept.Stamp = FStamp.load(std::memory_order_relaxed);
    kept.Path = aPath;
    if (kept.Shared != found->second.Content) {
      kept.Shared = found->second.Content;
      kept.Content = std::shared_ptr<const TBytes>(
          std::make_shared<std::shared_ptr<const TBytes>>(kept.Shared), kept.Shared.get());
    }
    return kept.Content;
  }
  return found->second.Content;
}

int TkezFileCache::WatchLocked(const std::string& aPath) {
  const int file = ::inotify_add_watch(FNotify, aPath.c_str(), kFileEvents);
  if (file < 0) return -1;
  const auto [known, added] = FWatches.emplace(file, aPath);
  // Another name of the same file (a hard link): its reports would name only the first.
  if (!added && known->second != aPath) return -1;
  std::string directory = aPath;
  bool parent = true;
  while (directory.size() > 1) {
    const size_t slash = directory.rfind('/');
    directory.resize(slash == 0 ? 1 : slash);
    const int watch =
        ::inotify_add_watch(FNotify, directory.c_str(), parent ? kParentEvents : kAncestorEvents);
    parent = false;
    if (watch < 0) {
      if (added && FWatches.erase(file) != 0) ::inotify_rm_watch(FNotify, file);
      return -1;
    }
    FWatches.emplace(watch, directory);
  }
  return file;
}

void TkezFileCache::ApplyReportsLocked() {
  const uint64_t start = tPassStart;
  if (start != 0 && FAppliedAt >= start) return;
  // Read before the reports: a pass that begins later finds the value below its own start.
  const uint64_t clock = sPassClock.load();
  constexpr size_t kLargestEvent = sizeof(inotify_event) + NAME_MAX + 1;
  alignas(inotify_event) char buffer[16 * kLargestEvent];
  for (;;) {
    const ssize_t got = ::read(FNotify, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    size_t at = 0;
    while (at + sizeof(inotify_event) <= static_cast<size_t>(got)) {
      inotify_event event{};
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof event;
      ApplyReportLocked(event.mask, event.wd, std::string_view(name, ::strnlen(name, event.len)));
      at += sizeof event + event.len;
    }
    // Room was left for another report: there was none.
    if (static_cast<size_t>(got) + kLargestEvent <= sizeof buffer) break;
  }
  FAppliedAt = clock;
}

void TkezFileCache::ApplyReportLocked(uint32_t aMask, int aWatch, std::string_view aName) {
  if ((aMask & IN_Q_OVERFLOW) != 0) {
    // Reports were lost: nothing kept can be trusted.
    ClearLocked();
    for (auto& [path, fill] : FFills) ++fill.Reports;
    return;
  }
  const auto watch = FWatches.find(aWatch);
  if (watch == FWatches.end()) return;
  const std::string path = aName.empty() ? watch->second : JoinPath(watch->second, aName);
  if ((aMask & IN_IGNORED) != 0) FWatches.erase(watch);
  // A name in a directory that is no directory itself has nothing below it.
  if (aName.empty() || (aMask & IN_ISDIR) != 0) {
    EraseUnderLocked(path);
  } else if (const auto found = FEntries.find(path); found != FEntries.end()) {
    EraseLocked(found);
  }
  const std::string prefix = JoinPath(path, "");
  for (auto& [filled, fill] : FFills) {
    if (filled == path || filled.starts_with(prefix)) ++fill.Reports;
  }
}

void TkezFileCache::EraseUnderLocked(const std::string& aPath) {
  const auto found = FEntries.find(aPath);
  if (found != FEntries.end()) EraseLocked(found);
  const std::string prefix = JoinPath(aPath, "");
  for (auto entry = FEntries.begin(); entry != FEntries.end();) {
    const auto next = std::next(entry);
    if (entry->first.starts_with(prefix)) EraseLocked(entry);
    entry = next;
  }
}

std::shared_ptr<const TBytes> TkezFileCache::ReadFile(const std::string& aPath,
                                                      const struct stat& aInfo) {
  TDescriptor file{::open(aPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
  if (file.Handle < 0) return nullptr;
  struct stat before {};
  if (::fstat(file.Handle, &before) != 0 || !SameFile(before, aInfo)) return nullptr;
  auto content = std::make_shared<TBytes>(static_cast<size_t>(aInfo.st_size));
  size_t done = 0;
  while (done < content->size()) {
    const ssize_t got = ::read(file.Handle, content->data() + done, content->size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return nullptr;
    done += static_cast<size_t>(got);
  }
  // A writer at work while we read leaves other times or another size behind.
  struct stat after {};
  if (::fstat(file.Handle, &after) != 0 || !SameFile(after, aInfo)) return nullptr;
  return content;
}

void TkezFileCache::EraseLocked(std::unordered_map<std::string, TEntry>::iterator aEntry) {
  // Before the entry goes: a thread that still finds the old stamp finds the entry too.
  FStamp.store(NextStamp(), std::memory_order_release);
  const int watch = aEntry->second.FileWatch;
  if (watch >= 0 && FWatches.erase(watch) != 0) ::inotify_rm_watch(FNotify, watch);
  FBytes -= aEntry->second.Cost;
  FRecent.erase(aEntry->second.Recent);
  FEntries.erase(aEntry);
}

void TkezFileCache::SetLimits(size_t aMaxBytes, size_t aMaxFileBytes) {
  const std::lock_guard lock(FLock);
  FMaxBytes = aMaxBytes;
  FMaxFileBytes = std::min(aMaxFileBytes, aMaxBytes);
  ClearLocked();
}

void TkezFileCache::Clear() {
  const std::lock_guard lock(FLock);
  ClearLocked();
}

void TkezFileCache::ClearLocked() {
  while (!FEntries.empty()) EraseLocked(FEntries.begin());
}

size_t TkezFileCache::Bytes() const {
  const std::lock_guard lock(FLock);
  return FBytes;
}

size_t TkezFileCache::Count() const {
  const std::lock_guard lock(FLock);
  return FEntries.size();
}

// TkezSharedBytesStream

TkezSharedBytesStream::TkezSharedBytesStream(std::shared_ptr<const TBytes> aBytes)
    : FBytes(aBytes ? std::move(aBytes) : std::make_shared<const TBytes>()) {}

int64_t TkezSharedBytesStream::Read(void* buffer, int64_t count) {
  const int64_t size = Size();
  if (count <= 0 || FPosition < 0 || FPosition >= size) return 0;
  const int64_t taken = std::min(count, size - FPosition);
  std::copy_n(FBytes->data() + FPosition, taken, static_cast<uint8_t*>(buffer));
  FPosition += taken;
  return taken;
}

int64_t TkezSharedBytesStream::Write(const void* /*buffer*/, int64_t /*count*/) {
  throw EWriteError("Stream write error");
}

int64_t TkezSharedBytesStream::Seek(int64_t offset, TSeekOrigin origin) {
  FPosition = SeekTarget(FPosition, Size(), offset, origin);
  return FPosition;
}

void TkezSharedBytesStream::SetSize(int64_t /*size*/) {
  throw EWriteError("Stream write error");
}
