// Small files kept in memory, so that a file asked for again and again is not opened, examined
// and read for every request. An entry is served only while the file's identity, size and times
// are those it had when it was read; a changed file is read again. Bounded in bytes, least
// recently used out first. Safe from any thread: one lock guards the table, and no file is read
// under it.
//
// Where the kernel can report every change of a kept file (inotify: the file written or its
// attributes changed, its name removed, renamed or replaced, a directory on its path moved or
// removed), the entry is also served by FindWatched without a stat: the reports are applied
// before an entry is served, so a change is seen as soon as it is made.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Classes.h"
#include "Stamp.h"

class TkezFileCache {
 public:
  static constexpr size_t kDefaultMaxBytes = 8 * 1024 * 1024;
  static constexpr size_t kDefaultMaxFileBytes = 64 * 1024;

  explicit TkezFileCache(size_t aMaxBytes = kDefaultMaxBytes,
                         size_t aMaxFileBytes = kDefaultMaxFileBytes);
  ~TkezFileCache();
  TkezFileCache(const TkezFileCache&) = delete;
  TkezFileCache& operator=(const TkezFileCache&) = delete;

  // The content of the regular file at aPath, whose stat() gave aInfo. Null when the file is
  // larger than a cached file may be, when caching is off, or when the file cannot be read as
  // it was examined (it changed meanwhile, or cannot be opened): the caller reads it itself.
  std::shared_ptr<const TBytes> Find(const std::string& aPath, const struct stat& aInfo);
  // The content kept for the file at aPath when the kernel reports its changes, without looking
  // at the file; null otherwise (the caller stats it and asks Find, which starts watching it).
  // aPath is as Find was given it.
  std::shared_ptr<const TBytes> FindWatched(const std::string& aPath);

  // The requests a thread handles after one read of its input: the changes reported so far are
  // applied once for all of them (by the first FindWatched of any thread after the pass began),
  // not once per request. A change made before the requests arrived is made before the pass
  // begins, so it is seen. Outside a pass, every FindWatched applies them.
  class TPass {
   public:
    TPass() noexcept;
    ~TPass();
    TPass(const TPass&) = delete;
    TPass& operator=(const TPass&) = delete;

   private:
    uint64_t FPrevious;
  };

  // aMaxBytes 0 turns caching off. Drops what is held. aMaxFileBytes bounds a file's content.
  void SetLimits(size_t aMaxBytes, size_t aMaxFileBytes);
  void Clear();
  // What an entry counts against the limit beside its content and its path: the table's own
  // bookkeeping, so that many tiny files cannot hold unbounded memory.
  static constexpr size_t kEntryOverhead = 128;
  // Bytes held now: content, paths and bookkeeping.
  size_t Bytes() const;
  size_t Count() const;

 private:
  struct TEntry {
    std::shared_ptr<const TBytes> Content;
    size_t Cost = 0;
    struct stat Info {};
    std::list<std::string>::iterator Recent;
    // The file's own watch; -1 when its changes are not reported (FindWatched passes it by).
    int FileWatch = -1;
    // Not watched because a change was reported while it was read: worth reading again.
    bool RetryWatch = false;
  };

  // The file as aInfo describes it, read whole; null when it is not that file any more.
  static std::shared_ptr<const TBytes> ReadFile(const std::string& aPath, const struct stat& aInfo);
  // Under FLock.
  void EraseLocked(std::unordered_map<std::string, TEntry>::iterator aEntry);
  // Under FLock: the entry at aPath and those below it.
  void EraseUnderLocked(const std::string& aPath);
  // Under FLock: watches aPath (already resolved, no links) and every directory above it; the
  // file's watch, or -1 when it cannot be watched on its own.
  int WatchLocked(const std::string& aPath);
  // Under FLock: applies the changes reported so far, unless a pass that began before this
  // thread's did so.
  void ApplyReportsLocked();
  void ApplyReportLocked(uint32_t aMask, int aWatch, std::string_view aName);
  void ClearLocked();

  // The kernel's change reports (inotify), opened with the first file watched (instances are
  // few per user); -1 when there are none, kNotOpened before.
  static constexpr int kNotOpened = -2;
  int FNotify = kNotOpened;
  // Watched files and directories by watch, as their paths.
  std::unordered_map<int, std::string> FWatches;
  // Files being read to be kept: how many readers, and the reports about them meanwhile.
  struct TFill {
    int Readers = 0;
    uint64_t Reports = 0;
  };
  std::unordered_map<std::string, TFill> FFills;
  // The pass clock's value when the reports were last applied.
  uint64_t FAppliedAt = 0;
  static std::atomic<uint64_t> sPassClock;

  mutable std::mutex FLock;
  // Changes before an entry is dropped (written under FLock, read without it).
  std::atomic<uint64_t> FStamp{NextStamp()};
  std::unordered_map<std::string, TEntry> FEntries;
  // Paths, most recently served first.
  std::list<std::string> FRecent;
  size_t FBytes = 0;
  size_t FMaxBytes;
  size_t FMaxFileBytes;
};

// A read-only stream over shared bytes: cached content served without a copy.
class TkezSharedBytesStream final : public TStream {
 public:
  explicit TkezSharedBytesStream(std::shared_ptr<const TBytes> aBytes);

  int64_t Read(void* buffer, int64_t count) override;
  // Read-only: raises EWriteError.
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  // Read-only: raises EWriteError.
  void SetSize(int64_t size) override;
  int64_t Size() override { return static_cast<int64_t>(FBytes->size()); }

 private:
  std::shared_ptr<const TBytes> FBytes;
  int64_t FPosition = 0;
};
