// Small files kept in memory, so that a file asked for again and again is not opened, examined
// and read for every request. An entry is served only while the file's identity, size and times
// are those it had when it was read; a changed file is read again. Bounded in bytes, least
// recently used out first. Safe from any thread: one lock guards the table, and no file is read
// under it.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Classes.h"

class TkezFileCache {
 public:
  static constexpr size_t kDefaultMaxBytes = 8 * 1024 * 1024;
  static constexpr size_t kDefaultMaxFileBytes = 64 * 1024;

  explicit TkezFileCache(size_t aMaxBytes = kDefaultMaxBytes,
                         size_t aMaxFileBytes = kDefaultMaxFileBytes);
  TkezFileCache(const TkezFileCache&) = delete;
  TkezFileCache& operator=(const TkezFileCache&) = delete;

  // The content of the regular file at aPath, whose stat() gave aInfo. Null when the file is
  // larger than a cached file may be, when caching is off, or when the file cannot be read as
  // it was examined (it changed meanwhile, or cannot be opened): the caller reads it itself.
  std::shared_ptr<const TBytes> Find(const std::string& aPath, const struct stat& aInfo);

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
  };

  // The file as aInfo describes it, read whole; null when it is not that file any more.
  static std::shared_ptr<const TBytes> ReadFile(const std::string& aPath, const struct stat& aInfo);
  // Under FLock.
  void EraseLocked(std::unordered_map<std::string, TEntry>::iterator aEntry);

  mutable std::mutex FLock;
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
