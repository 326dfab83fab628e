#include "kezFileCache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Exceptions.h"

namespace {

namespace fs = std::filesystem;

void WriteFile(const fs::path& aPath, const std::string& aText) {
  std::ofstream(aPath, std::ios::binary | std::ios::trunc) << aText;
}

struct stat StatOf(const fs::path& aPath) {
  struct stat info {};
  EXPECT_EQ(::stat(aPath.c_str(), &info), 0) << aPath;
  return info;
}

std::string Text(const std::shared_ptr<const TBytes>& aBytes) {
  return aBytes ? std::string(aBytes->begin(), aBytes->end()) : std::string("<null>");
}

// Files changed in the last seconds are not kept, so the fixture's files are made once and
// aged before the tests run.
class FileCache : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Resolved: only a path without links is watched.
    Dir() =
        fs::canonical(fs::temp_directory_path()) / ("kezFileCache." + std::to_string(::getpid()));
    fs::create_directories(Dir());
    for (const char* name : {"a.txt", "b.txt", "c.txt", "rewritten.txt", "swapped.txt"})
      WriteFile(Dir() / name, std::string(100, name[0]));
    WriteFile(Dir() / "large.bin", std::string(5000, 'L'));
    for (const char* name : {"e1.txt", "e2.txt", "e3.txt", "e4.txt"}) WriteFile(Dir() / name, "");
    fs::create_directories(Dir() / "watched" / "sub");
    for (const char* name : {"inplace", "linked", "replaced", "removed", "chmod", "stays"})
      WriteFile(Dir() / "watched" / name, std::string(10, name[0]));
    WriteFile(Dir() / "watched" / "sub" / "moved", std::string(10, 'm'));
    fs::create_directories(Dir() / "watched" / "closed" / "deeper");
    WriteFile(Dir() / "watched" / "closed" / "deeper" / "file", std::string(10, 'f'));
    fs::create_hard_link(Dir() / "watched" / "linked", Dir() / "other-name");
    fs::create_directory_symlink(Dir() / "watched", Dir() / "through-link");
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  }
  static void TearDownTestSuite() { fs::remove_all(Dir()); }
  static fs::path& Dir() {
    static fs::path dir;
    return dir;
  }
  // What a file of the fixture costs the cache.
  static size_t Cost(const std::string& aName, size_t aSize) {
    return aSize + (Dir() / aName).string().size() + TkezFileCache::kEntryOverhead;
  }
  std::shared_ptr<const TBytes> Find(TkezFileCache& aCache, const std::string& aName) {
    const fs::path path = Dir() / aName;
    return aCache.Find(path.string(), StatOf(path));
  }
};

TEST_F(FileCache, KeepsAnUnchangedFileAndServesItWithoutReadingAgain) {
  TkezFileCache cache(1000, 1000);
  const auto first = Find(cache, "a.txt");
  ASSERT_TRUE(first);
  EXPECT_EQ(Text(first), std::string(100, 'a'));
  EXPECT_EQ(Find(cache, "a.txt").get(), first.get());
  EXPECT_EQ(cache.Count(), 1U);
  EXPECT_EQ(cache.Bytes(), Cost("a.txt", 100));
}

TEST_F(FileCache, AFileChangedSinceItWasKeptIsReadAgain) {
  TkezFileCache cache(1000, 1000);
  ASSERT_EQ(Text(Find(cache, "rewritten.txt")), std::string(100, 'r'));
  // The same size: only the file's times tell.
  WriteFile(Dir() / "rewritten.txt", std::string(100, 'R'));
  EXPECT_EQ(Text(Find(cache, "rewritten.txt")), std::string(100, 'R'));
  // Just changed: read for this request, not kept.
  EXPECT_EQ(cache.Count(), 0U);

  // Another file put in its place.
  ASSERT_EQ(Text(Find(cache, "swapped.txt")), std::string(100, 's'));
  WriteFile(Dir() / "swapped.new", std::string(7, 'n'));
  fs::rename(Dir() / "swapped.new", Dir() / "swapped.txt");
  EXPECT_EQ(Text(Find(cache, "swapped.txt")), std::string(7, 'n'));
}

TEST_F(FileCache, AStatThatNoLongerDescribesTheFileGivesNothing) {
  TkezFileCache cache(1000, 1000);
  const fs::path path = Dir() / "b.txt";
  struct stat stale = StatOf(path);
  stale.st_size += 1;
  EXPECT_FALSE(cache.Find(path.string(), stale));
  struct stat missing = StatOf(path);
  EXPECT_FALSE(cache.Find((Dir() / "none.txt").string(), missing));
  EXPECT_EQ(cache.Count(), 0U);
}

TEST_F(FileCache, LimitsBoundWhatIsKept) {
  const size_t two = 2 * Cost("a.txt", 100);  // every name of the fixture has the same length
  TkezFileCache cache(two + 50, 1000);
  EXPECT_FALSE(Find(cache, "large.bin")) << "larger than a file may be";
  const auto a = Find(cache, "a.txt");
  Find(cache, "b.txt");
  Find(cache, "a.txt");  // a is now the more recent
  Find(cache, "c.txt");  // b goes
  EXPECT_EQ(cache.Count(), 2U);
  EXPECT_EQ(cache.Bytes(), two);
  EXPECT_EQ(Find(cache, "a.txt").get(), a.get());
  EXPECT_EQ(Text(Find(cache, "b.txt")), std::string(100, 'b'));

  cache.SetLimits(0, 1000);
  EXPECT_FALSE(Find(cache, "a.txt")) << "0 turns caching off";
  EXPECT_EQ(cache.Count(), 0U);

  // Empty files count their bookkeeping: no more of them are held than that allows.
  cache.SetLimits(Cost("e1.txt", 0) * 2, 1000);
  for (const char* name : {"e1.txt", "e2.txt", "e3.txt", "e4.txt"})
    EXPECT_EQ(Text(Find(cache, name)), "");
  EXPECT_EQ(cache.Count(), 2U);
  EXPECT_EQ(cache.Bytes(), Cost("e1.txt", 0) * 2);
}

TEST_F(FileCache, ThreadsShareItSafely) {
  TkezFileCache cache(2 * Cost("a.txt", 100) + 50, 1000);  // two of the three: entries churn
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string name = std::string(1, "abc"[(i + t) % 3]) + ".txt";
        if (Text(Find(cache, name)) != std::string(100, name[0])) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cache.Bytes(), 2 * Cost("a.txt", 100) + 50);
}

// Every way a kept file can change is reported before the next pass serves it; a change beside
// it is not its change.
TEST_F(FileCache, AWatchedFileIsServedWithoutAStatUntilItChanges) {
  const fs::path dir = Dir() / "watched";
  const struct {
    const char* Name;
    std::function<void()> Change;
    bool Kept;
  } cases[] = {
      {"inplace", [&] { WriteFile(dir / "inplace", std::string(10, 'I')); }, false},
      {"linked",
       [&] { std::ofstream(Dir() / "other-name", std::ios::binary | std::ios::app) << "+"; },
       false},
      {"replaced",
       [&] {
         WriteFile(dir / "replaced.new", "new");
         fs::rename(dir / "replaced.new", dir / "replaced");
       },
       false},
      {"removed", [&] { fs::remove(dir / "removed"); }, false},
      {"chmod", [&] { fs::permissions(dir / "chmod", fs::perms::none); }, false},
      {"sub/moved",
       [&] {
         fs::rename(dir / "sub", dir / "sub.old");
         fs::create_directory(dir / "sub");
         WriteFile(dir / "sub" / "moved", "other");
       },
       false},
      {"closed/deeper/file",
       [&] { fs::permissions(dir / "closed", fs::perms::others_all, fs::perm_options::remove); },
       false},
      {"stays", [&] { WriteFile(dir / "beside", "x"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TkezFileCache cache(10000, 1000);
    const std::string path = (dir / c.Name).string();
    EXPECT_FALSE(cache.FindWatched(path)) << "not kept yet";
    const auto kept = cache.Find(path, StatOf(path));
    ASSERT_EQ(Text(kept), std::string(10, fs::path(c.Name).filename().string()[0]));
    // A pass that took the reports before the change...
    const TkezFileCache::TPass before;
    EXPECT_EQ(cache.FindWatched(path).get(), kept.get());
    c.Change();
    // ...does not hide it from one that begins after it.
    const TkezFileCache::TPass after;
    const auto found = cache.FindWatched(path);
    if (c.Kept) {
      EXPECT_EQ(found.get(), kept.get());
    } else {
      EXPECT_FALSE(found);
    }
  }
}

TEST_F(FileCache, APathThroughALinkIsCheckedByItsStat) {
  TkezFileCache cache(10000, 1000);
  const fs::path path = Dir() / "through-link" / "stays";
  EXPECT_EQ(Text(Find(cache, "through-link/stays")), std::string(10, 's'));
  EXPECT_EQ(cache.Count(), 1U);
  // The link could be pointed elsewhere without a report about the file.
  EXPECT_FALSE(cache.FindWatched(path.string()));
}

TEST(SharedBytesStream, ReadsAndSeeksButIsNotWritten) {
  TkezSharedBytesStream stream(std::make_shared<const TBytes>(TBytes{'h', 'e', 'l', 'l', 'o'}));
  char buffer[8] = {};
  EXPECT_EQ(stream.Size(), 5);
  EXPECT_EQ(stream.Read(buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "hel");
  EXPECT_EQ(stream.Read(buffer, 8), 2);
  EXPECT_EQ(stream.Read(buffer, 8), 0);
  stream.SetPosition(1);
  EXPECT_EQ(stream.Read(buffer, 1), 1);
  EXPECT_EQ(buffer[0], 'e');
  EXPECT_EQ(stream.Seek(-1, soEnd), 4);
  EXPECT_THROW(stream.Write("x", 1), EWriteError);
  EXPECT_THROW(stream.SetSize(0), EWriteError);
}

}  // namespace
