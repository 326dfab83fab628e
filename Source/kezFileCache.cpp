#include "kezFileCache.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

struct TDescriptor {
  int Handle;
  ~TDescriptor() {
    if (Handle >= 0) ::close(Handle);
  }
};

}  // namespace

TkezFileCache::TkezFileCache(size_t aMaxBytes, size_t aMaxFileBytes)
    : FMaxBytes(aMaxBytes), FMaxFileBytes(std::min(aMaxFileBytes, aMaxBytes)) {}

std::shared_ptr<const TBytes> TkezFileCache::Find(const std::string& aPath,
                                                  const struct stat& aInfo) {
  if (!S_ISREG(aInfo.st_mode) || aInfo.st_size < 0) return nullptr;
  {
    const std::lock_guard lock(FLock);
    if (static_cast<uint64_t>(aInfo.st_size) > FMaxFileBytes) return nullptr;
    const auto found = FEntries.find(aPath);
    if (found != FEntries.end()) {
      if (SameFile(found->second.Info, aInfo)) {
        FRecent.splice(FRecent.begin(), FRecent, found->second.Recent);
        return found->second.Content;
      }
      EraseLocked(found);
    }
  }
  std::shared_ptr<const TBytes> content = ReadFile(aPath, aInfo);
  if (!content || ChangedRecently(aInfo)) return content;
  const std::lock_guard lock(FLock);
  // Limits may have changed while the file was read.
  if (content->size() > FMaxFileBytes) return content;
  const size_t cost = content->size() + aPath.size() + kEntryOverhead;
  if (cost > FMaxBytes) return content;
  const auto found = FEntries.find(aPath);
  if (found != FEntries.end()) EraseLocked(found);
  while (FBytes + cost > FMaxBytes && !FRecent.empty()) EraseLocked(FEntries.find(FRecent.back()));
  FRecent.push_front(aPath);
  FEntries.emplace(aPath, TEntry{content, cost, aInfo, FRecent.begin()});
  FBytes += cost;
  return content;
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
  FBytes -= aEntry->second.Cost;
  FRecent.erase(aEntry->second.Recent);
  FEntries.erase(aEntry);
}

void TkezFileCache::SetLimits(size_t aMaxBytes, size_t aMaxFileBytes) {
  const std::lock_guard lock(FLock);
  FMaxBytes = aMaxBytes;
  FMaxFileBytes = std::min(aMaxFileBytes, aMaxBytes);
  FEntries.clear();
  FRecent.clear();
  FBytes = 0;
}

void TkezFileCache::Clear() {
  const std::lock_guard lock(FLock);
  FEntries.clear();
  FRecent.clear();
  FBytes = 0;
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
