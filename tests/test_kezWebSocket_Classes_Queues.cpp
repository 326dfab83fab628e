/*
 * Tests the queue classes: a cache queue that keeps recently found items in a bounded cache in
 * front of its main queue, a list that shards items into such queues by an identifier prefix, and
 * a list of named queues that holds each identifier once per name. Items are TItem objects whose
 * destructor bumps a shared counter, so tests can see when a queue that owns its objects frees
 * them. BucketNames reads a list's buckets under the list's lock, in the order the list keeps
 * them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "SysUtils.h"
#include "kezWebSocket_Classes_Queues.h"

namespace {

class TItem : public TkezQueueNameItemBase {
 public:
  explicit TItem(std::string id, std::string queue = "") {
    SetID(std::move(id));
    SetQueue(std::move(queue));
  }
  // Destroyed is shared by every test in the process, so tests compare against a count taken at
  // their start rather than against zero.
  ~TItem() override { ++Destroyed; }
  static inline std::atomic<int> Destroyed{0};
};

// Shows the cache, which the cache queue keeps to itself.
class TOpenCacheQueue : public TkezCacheQueue {
 public:
  // Lets tests see how many items lookups have pulled into the cache, apart from the main queue's
  // count.
  int Cached() { return CacheQueue().Count(); }
};

std::vector<std::string> BucketNames(TkezCacheQueueListBase& list) {
  std::vector<std::string> names;
  TkezListLock lock(list);
  // Every entry of a cache queue list is a bucket, so the cast to TkezCacheQueue holds for the
  // lists used here.
  for (TObject* entry : lock.Items())
    names.push_back(static_cast<TkezCacheQueue*>(entry)->QueueName());
  return names;
}

TEST(TkezCacheQueue, WithoutACacheLookupsGoToTheMainQueueOnly) {
  TOpenCacheQueue queue;
  EXPECT_EQ(queue.CacheSize(), 0);
  EXPECT_FALSE(queue.OwnObjects());
  TItem a("a");
  queue.AddItem(&a);
  EXPECT_EQ(queue.GetItem("a"), &a);
  EXPECT_EQ(queue.GetItem("a"), &a);
  // With cache size 0, repeated finds still leave the cache empty.
  EXPECT_EQ(queue.Cached(), 0);
  EXPECT_EQ(queue.Item(0), &a);
  // An index past the end gives null rather than throwing.
  EXPECT_EQ(queue.Item(1), nullptr);
}

TEST(TkezCacheQueue, TheCacheKeepsRecentFindsAndForgetsDeletedItems) {
  int destroyedBefore = TItem::Destroyed;
  TOpenCacheQueue queue;
  queue.SetOwnObjects(true);
  queue.SetCacheSize(2);
  // With SetOwnObjects(true) the queue deletes items on DeleteItem and Clear, which the Destroyed
  // counts below check.
  for (const char* id : {"a", "b", "c"}) queue.AddItem(new TItem(id));
  EXPECT_EQ(queue.Cached(), 0);  // adding bypasses the cache
  TkezQueueItemBase* a = queue.GetItem("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(queue.Cached(), 1);
  EXPECT_EQ(queue.GetItem("a"), a);  // a hit adds nothing
  EXPECT_EQ(queue.Cached(), 1);
  queue.GetItem("b");
  // Finding a, b and c in turn with room for two: c pushes out a, the oldest.
  queue.GetItem("c");
  EXPECT_EQ(queue.Cached(), 2);  // "a" dropped out as the oldest
  EXPECT_EQ(queue.GetItem("zz"), nullptr);

  EXPECT_TRUE(queue.DeleteItem("c"));
  EXPECT_EQ(TItem::Destroyed - destroyedBefore, 1);
  // Deleting c frees it (count 1) and removes it from the cache too, leaving only b there.
  EXPECT_EQ(queue.Cached(), 1);
  EXPECT_EQ(queue.GetItem("c"), nullptr);
  EXPECT_FALSE(queue.DeleteItem("c"));
  EXPECT_EQ(queue.Count(), 2);
  queue.Clear();
  EXPECT_EQ(queue.Cached(), 0);
  // Clear frees a and b as well, 1 + 2 = 3 in all.
  EXPECT_EQ(TItem::Destroyed - destroyedBefore, 3);
}

TEST(TkezCacheQueueList, ItemsAreShardedByTheirIdentifierPrefix) {
  TkezCacheQueueList list;
  EXPECT_EQ(list.CacheSize(), 0u);
  EXPECT_EQ(list.GroupLevel(), 1);
  list.SetCacheSize(4);
  for (const char* id : {"a1", "a2", "b1"}) list.AddItem(new TItem(id));
  EXPECT_EQ(list.Count(), 3);
  // Group level 1 keys each bucket by the first character: a1 and a2 share bucket a, and b1 gets
  // b.
  EXPECT_EQ(BucketNames(list.QueueCache()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(list.GetItem("a2")->GetID(), "a2");
  EXPECT_EQ(list.GetItem("c1"), nullptr);  // a lookup makes the bucket too
  EXPECT_EQ(BucketNames(list.QueueCache()), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(list.DeleteItem("a1"));
  EXPECT_FALSE(list.DeleteItem("a1"));
  EXPECT_EQ(list.GetItem("a1"), nullptr);
  EXPECT_EQ(list.Count(), 2);

  TkezCacheQueueListBase& base = list.QueueCache();
  // GetBucket keys a9 by its first character, so it returns the existing bucket a.
  EXPECT_EQ(base.GetBucket("a9")->CacheSize(), 4);
  list.SetCacheSize(7);  // existing buckets keep theirs
  EXPECT_EQ(base.GetBucket("a9")->CacheSize(), 4);
  // Bucket d is new, so it is made with the size set last.
  EXPECT_EQ(base.GetBucket("d1")->CacheSize(), 7);
}

TEST(TkezCacheQueueList, GroupLevelSetsTheBucketKey) {
  struct Case {
    int32_t level;
    std::string key;
  } cases[] = {{0, ""}, {-1, ""}, {1, "A"}, {3, "ABC"}, {40, "ABCDEF"}};
  TkezCacheQueueListBase list;
  for (const auto& c : cases) {
    list.SetGroupLevel(c.level);
    // A level of zero or below gives an empty key; a level past the identifier's length gives the
    // whole identifier, as 40 does for the six letters.
    EXPECT_EQ(list.BucketKey("ABCDEF"), c.key) << c.level;
  }
  list.SetGroupLevel(0);
  for (const char* id : {"a1", "b1", "c1"}) list.AddItem(new TItem(id));
  // With an empty key every item lands in the single bucket named with the empty string.
  EXPECT_EQ(BucketNames(list), std::vector<std::string>{""});
  EXPECT_EQ(list.Count(), 3);
}

TEST(TkezCacheQueueList, ConcurrentAddsLookupsAndDeletes) {
  constexpr int kThreads = 4, kItems = 300;
  TkezCacheQueueList list;
  list.SetCacheSize(8);
  std::atomic<int> misses{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Identifiers start with a hex digit, as connection identifiers do.
      auto id = [t](int i) {
        // One hex digit of i % 16 spreads items over 16 buckets, and the decimal t * 300 + i keeps
        // every identifier unique across threads: t = 1, i = 17 gives 1317.
        return IntToHex(static_cast<uint64_t>(i % 16), 1) + IntToStr(t * kItems + i);
      };
      for (int i = 0; i < kItems; ++i) list.AddItem(new TItem(id(i)));
      // Each thread checks only its own items: all are found, then even ones are deleted and odd
      // ones must remain.
      for (int i = 0; i < kItems; ++i) {
        TkezQueueItemBase* found = list.GetItem(id(i));
        if (found == nullptr || found->GetID() != id(i)) ++misses;
      }
      for (int i = 0; i < kItems; i += 2) {
        if (!list.DeleteItem(id(i))) ++misses;
      }
      for (int i = 0; i < kItems; ++i) {
        if ((list.GetItem(id(i)) == nullptr) != (i % 2 == 0)) ++misses;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(misses, 0);
  // Half of each thread's 300 items survive: 4 * 300 / 2 = 600.
  EXPECT_EQ(list.Count(), kThreads * kItems / 2);
}

TEST(TkezQueueNameListBase, NamedQueuesHoldEachIdentifierOnce) {
  TkezQueueNameListBase list;
  auto* first = new TItem("c1", "news");
  EXPECT_TRUE(list.AddItem(first));
  TItem duplicate("c1", "news");
  // A second item with the same identifier in the same queue is refused and not taken over.
  EXPECT_FALSE(list.AddItem(&duplicate));  // the caller keeps it
  EXPECT_TRUE(list.AddItem(new TItem("c1", "sport")));
  EXPECT_TRUE(list.AddItem(new TItem("c2", "news")));
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.GetQueueByName("news")->GetItem("c1"), first);
  EXPECT_EQ(list.GetQueueByName("news")->Count(), 2);

  // DeleteItem with a queue name returns whether that queue exists, not whether the item was
  // there.
  EXPECT_TRUE(list.DeleteItem("sport", "nobody"));  // the queue exists
  EXPECT_FALSE(list.DeleteItem("weather", "c1"));
  EXPECT_TRUE(list.DeleteItem("news", "c2"));
  EXPECT_EQ(list.Count(), 2);
  list.DeleteItem("c1");  // from every queue
  EXPECT_EQ(list.Count(), 0);
  // Queues are made by name on first AddItem, news then sport; the text lists them newest first
  // and keeps emptied queues.
  EXPECT_EQ(list.GetQueuesDelimitedText(), "sport,news");  // empty queues stay, last first
}

TEST(TkezQueueNameListBase, QueueNamesAsDelimitedText) {
  struct Case {
    std::vector<std::string> names;  // in creation order
    std::string text;
  } cases[] = {
      {{}, ""},
      {{""}, "\"\""},
      {{"a", ""}, ",a"},
      {{"a", "b c", "d,e", "f\"g", "tab\there", "é"},
       "é,\"tab\there\",\"f\"\"g\",\"d,e\",\"b c\",a"},
  };
  for (const auto& c : cases) {
    TkezQueueNameListBase list;
    // Expected texts are in reverse order; names holding a space, comma, quote or tab are quoted
    // with inner quotes doubled, a lone empty name is quoted, and an empty name among others is
    // not.
    for (const auto& name : c.names) list.GetQueueByName(name);
    EXPECT_EQ(list.GetQueuesDelimitedText(), c.text);
  }
}

TEST(TkezQueueNameListBase, AskingForAQueueMakesItOnce) {
  TkezQueueNameListBase list;
  TkezQueueNameBase* queue = list.GetQueueByName("empty");
  EXPECT_EQ(queue->QueueName(), "empty");
  EXPECT_TRUE(queue->OwnObjects());
  EXPECT_EQ(list.GetQueueByName("empty"), queue);
  // Count sums the items over all queues, not the queues themselves.
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.GetQueuesDelimitedText(), "empty");
}

}  // namespace
