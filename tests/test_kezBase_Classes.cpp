#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Exceptions.h"
#include "SysUtils.h"
#include "kezBase_Classes.h"

namespace {

// Records destructions in a shared log, so tests see what a queue destroyed and in what order.
class TLoggedItem : public TkezQueueItemBase {
 public:
  TLoggedItem(std::string id, std::vector<std::string>* log, int64_t order = 0) : FLog(log) {
    SetID(std::move(id));
    SetOrder(order);
  }
  ~TLoggedItem() override {
    if (FLog) FLog->push_back(ID());
  }

 private:
  std::vector<std::string>* FLog;
};

std::vector<std::string> IDs(TkezQueueBase& queue) {
  std::vector<std::string> ids;
  for (int i = 0; i < queue.Count(); ++i) ids.push_back(queue.GetItem(i)->GetID());
  return ids;
}

std::vector<TObject*> Entries(TkezThreadList& list) {
  TkezListLock lock(list);
  return lock.Items();
}

TEST(TkezThreadList, AddingAPresentItemFollowsDuplicates) {
  TObject item, other;
  struct Case {
    TDuplicates duplicates;
    size_t count;
  } cases[] = {{dupIgnore, 1}, {dupAccept, 2}, {dupError, 1}};
  for (const auto& c : cases) {
    TkezThreadList list;
    list.SetDuplicates(c.duplicates);
    list.Add(&item);
    if (c.duplicates == dupError) {
      try {
        list.Add(&item);
        ADD_FAILURE() << "duplicate accepted";
      } catch (const EListError& e) {
        EXPECT_EQ(e.Message(), "List does not allow duplicates ($0" +
                                   IntToHex(reinterpret_cast<uintptr_t>(&item), 0) + ")");
      }
    } else {
      list.Add(&item);
    }
    EXPECT_EQ(Entries(list).size(), c.count);
    list.Add(&other);
    EXPECT_EQ(Entries(list).back(), &other);
  }
  EXPECT_EQ(TkezThreadList().Duplicates(), dupIgnore);
}

TEST(TkezThreadList, DeletesRemovesAndKeyedForms) {
  TObject a, b, c;
  TkezThreadList list;
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(list.ListType(), tdlOnlyThread);
  list.SetDuplicates(dupAccept);
  for (TObject* item : {&a, &b, &a, &c}) list.AddKey(item, "ignored");
  EXPECT_FALSE(list.IsEmpty());
  EXPECT_EQ(list.GetValue("ignored"), nullptr);

  list.RemoveItem(&a, FromEnd);
  EXPECT_EQ(Entries(list), (std::vector<TObject*>{&a, &b, &c}));
  list.Remove(&a);
  EXPECT_EQ(Entries(list), (std::vector<TObject*>{&b, &c}));
  list.Remove(&a);  // absent: nothing happens
  list.DeleteKey(1, "ignored");
  EXPECT_EQ(Entries(list), (std::vector<TObject*>{&b}));

  for (int index : {1, -1}) {
    try {
      list.Delete(index);
      ADD_FAILURE() << "deleted at " << index;
    } catch (const EListError& e) {
      EXPECT_EQ(e.Message(), "List index out of bounds (" + IntToStr(index) + ")");
    }
  }
  list.Clear();
  EXPECT_TRUE(list.IsEmpty());
}

TEST(TkezThreadList, IsEmptySeesChangesMadeThroughLockList) {
  TObject item;
  TkezThreadList list;
  {
    TkezListLock lock(list);
    lock.Items().push_back(&item);
  }
  EXPECT_FALSE(list.IsEmpty());
  list.LockList().clear();
  list.UnlockList();
  EXPECT_TRUE(list.IsEmpty());
}

TEST(TkezQueueBase, LookupsAndDeletionsByIdentifierAndIndex) {
  std::vector<std::string> destroyed;
  TkezQueue queue;
  queue.SetOwnObjects(true);
  for (const char* id : {"a", "B", "a", "c"}) queue.AddItem(new TLoggedItem(id, &destroyed));
  TkezQueueItemBase* firstA = queue.GetItem(0);
  EXPECT_EQ(queue.GetItem("a"), firstA);
  EXPECT_EQ(queue.GetItem("b"), nullptr);  // exact, case-sensitive
  EXPECT_EQ(queue.GetItem(4), nullptr);
  EXPECT_EQ(queue.GetItem(-1), nullptr);

  EXPECT_FALSE(queue.DeleteItem("zz"));
  EXPECT_FALSE(queue.DeleteItem(4));
  EXPECT_EQ(queue.Count(), 4);
  EXPECT_TRUE(destroyed.empty());

  EXPECT_TRUE(queue.DeleteItem("a"));  // the first one only
  EXPECT_EQ(IDs(queue), (std::vector<std::string>{"B", "a", "c"}));
  EXPECT_TRUE(queue.DeleteItem(2));
  EXPECT_EQ(IDs(queue), (std::vector<std::string>{"B", "a"}));
  EXPECT_EQ(destroyed, (std::vector<std::string>{"a", "c"}));
}

TEST(TkezQueueCommon, ClearDestroysOwnedItemsFromTheLastOnly) {
  std::vector<std::string> destroyed;
  TLoggedItem kept1("k1", nullptr), kept2("k2", nullptr);
  {
    TkezQueue notOwning;
    notOwning.AddItem(&kept1);
    notOwning.AddItem(&kept2);
  }  // destruction clears without destroying
  {
    TkezQueue owning;
    owning.SetOwnObjects(true);
    for (const char* id : {"1", "2", "3"}) owning.AddItem(new TLoggedItem(id, &destroyed));
    owning.Clear();
    EXPECT_EQ(owning.Count(), 0);
    EXPECT_TRUE(owning.IsEmpty());
    owning.AddItem(new TLoggedItem("4", &destroyed));
  }
  EXPECT_EQ(destroyed, (std::vector<std::string>{"3", "2", "1", "4"}));
}

TEST(TkezQueue, SortsByOrderBothWays) {
  TkezQueue queue;
  queue.SetOwnObjects(true);
  int64_t orders[] = {5, -2, 9, 0};
  for (int64_t order : orders) queue.AddItem(new TLoggedItem(IntToStr(order), nullptr, order));
  queue.SortByOrder(true);
  EXPECT_EQ(IDs(queue), (std::vector<std::string>{"-2", "0", "5", "9"}));
  queue.SortByOrder(false);
  EXPECT_EQ(IDs(queue), (std::vector<std::string>{"9", "5", "0", "-2"}));
}

TEST(TkezFIFOQueue, AFullQueueDropsItsOldestItem) {
  std::vector<std::string> destroyed;
  TkezFIFOQueue queue;
  queue.SetOwnObjects(true);
  queue.SetMaxItems(3);
  for (const char* id : {"1", "2", "3", "4"}) queue.AddItem(new TLoggedItem(id, &destroyed));
  EXPECT_EQ(IDs(queue), (std::vector<std::string>{"2", "3", "4"}));
  EXPECT_EQ(destroyed, std::vector<std::string>{"1"});

  TkezFIFOQueue unbounded;
  TLoggedItem item("x", nullptr);
  for (int i = 0; i < 10; ++i) unbounded.AddItem(&item);
  EXPECT_EQ(unbounded.Count(), 10);
}

TEST(TkezQueueList, FreeObjectsDestroysEveryItem) {
  std::vector<std::string> destroyed;
  TkezQueueList list;
  list.Add(new TLoggedItem("1", &destroyed));
  list.Add(new TLoggedItem("2", &destroyed));
  list.FreeObjects();
  EXPECT_EQ(destroyed, (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(list.IsEmpty());
  list.Add(new TLoggedItem("3", &destroyed));  // the destructor frees it
}

}  // namespace
