/*
 * Tests thread-local slots together with the thread class: values are private to a thread, and a
 * slot's destructor runs when a thread holding a value ends. The destructor used here records its
 * arguments in a shared list, which a test empties before it starts and reads after joining its
 * threads. The remaining tests cover the invalid index and the exhaustion of the system's keys.
 */
#include "common/tls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "common/thread.h"
#include "testing/assertion_log.h"
#include "testing/thread_test_support.h"

namespace {

using Common::Tls;
using Testing::AssertionLog;
using Strings = std::vector<std::string>;

// The values that the slot destructor was called with.
std::mutex DestroyedLock;
// Guarded by DestroyedLock, since the slot destructors run on the threads that are ending.
std::vector<void*> Destroyed;

void RecordDestroyed(void* value) {
  std::lock_guard lock(DestroyedLock);
  Destroyed.push_back(value);
}

// Also empties the list, so a call at the start of a test discards what earlier ones left.
std::vector<void*> TakeDestroyed() {
  std::lock_guard lock(DestroyedLock);
  return std::exchange(Destroyed, {});
}

// A slot for one test, released at its end.
class Slot {
 public:
  explicit Slot(Tls::Destructor destructor = nullptr) : Index(Tls::Alloc(destructor)) {}
  // Deleting a key does not call the destructor for values still stored in it.
  ~Slot() { Tls::Free(Index); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  const int32_t Index;
};

struct Probe {
  int32_t Index;
  void* Set;             // what the thread stores (null: stores nothing)
  void* Seen = nullptr;  // what the thread read before storing
};

// Reads before it stores, so Seen holds what a new thread finds in the slot.
uint32_t ProbeSlot(void* argument) {
  Probe& probe = *static_cast<Probe*>(argument);
  probe.Seen = Tls::GetValue(probe.Index);
  if (probe.Set) {
    Tls::SetValue(probe.Index, probe.Set);
  }
  return 0;
}

TEST(Tls, EachThreadSeesOnlyItsOwnValue) {
  Slot slot;
  ASSERT_NE(slot.Index, Tls::OUT_OF_INDEXES);
  EXPECT_EQ(Tls::GetValue(slot.Index), nullptr);
  int mine = 0;
  ASSERT_TRUE(Tls::SetValue(slot.Index, &mine));

  int theirs = 0;
  Probe probe{slot.Index, &theirs};
  Common::Thread thread(&ProbeSlot, &probe);
  thread.Wait();
  EXPECT_EQ(probe.Seen, nullptr);
  EXPECT_EQ(Tls::GetValue(slot.Index), &mine);
  // The main thread lives on, so its slot should not keep a pointer to a local.
  Tls::SetValue(slot.Index, nullptr);
}

TEST(Tls, TheDestructorRunsAtTheEndOfEachThreadThatHoldsAValue) {
  TakeDestroyed();
  Slot slot(&RecordDestroyed);
  int first = 1;
  int second = 2;
  Probe holding[] = {{slot.Index, &first}, {slot.Index, &second}};
  // This thread leaves its slot null, and the system calls no destructor for a null value.
  Probe empty{slot.Index, nullptr};
  Common::Thread one(&ProbeSlot, &holding[0]);
  Common::Thread two(&ProbeSlot, &holding[1]);
  Common::Thread three(&ProbeSlot, &empty);
  // A join returns only after the thread's slot destructors have run, so the list is complete once
  // all three waits are over.
  one.Wait();
  two.Wait();
  three.Wait();
  std::vector<void*> destroyed = TakeDestroyed();
  // The threads may end in either order, so both lists are sorted before the comparison.
  std::sort(destroyed.begin(), destroyed.end());
  std::vector<void*> expected{&first, &second};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(destroyed, expected);
}

TEST(Tls, TheDestructorAlsoRunsForAThreadThatEndsItselfEarly) {
  TakeDestroyed();
  Slot slot(&RecordDestroyed);
  // Static, so that the lambda can name it without a capture; only a lambda without captures
  // converts to a plain entry function.
  static int value;
  struct Context {
    int32_t Index = Tls::OUT_OF_INDEXES;
    ThreadTesting::Gate Known;
    Common::Thread* Self = nullptr;
  } context;
  context.Index = slot.Index;
  Common::Thread thread(
      [](void* argument) -> uint32_t {
        auto& c = *static_cast<Context*>(argument);
        Tls::SetValue(c.Index, &value);
        c.Known.WaitOpen();
        c.Self->Terminate();
        return 0;
      },
      &context);
  context.Self = &thread;
  context.Known.Open();
  thread.Wait();
  EXPECT_EQ(TakeDestroyed(), std::vector<void*>{&value});
}

TEST(Tls, AFreedSlotDestroysNothingAtThreadEnd) {
  TakeDestroyed();
  // Allocated without a Slot, because the test frees the index itself and a Slot would free it
  // again.
  const int32_t index = Tls::Alloc(&RecordDestroyed);
  ASSERT_NE(index, Tls::OUT_OF_INDEXES);
  struct Context {
    int32_t Index = Tls::OUT_OF_INDEXES;
    ThreadTesting::Gate Stored;
    ThreadTesting::Gate Freed;
  } context;
  context.Index = index;
  Common::Thread thread(
      [](void* argument) -> uint32_t {
        auto& c = *static_cast<Context*>(argument);
        static int value;
        Tls::SetValue(c.Index, &value);
        c.Stored.Open();
        // Holds the thread until the key is deleted, so that it ends with a value stored in a slot
        // that no longer exists.
        c.Freed.WaitOpen();
        return 0;
      },
      &context);
  ASSERT_TRUE(context.Stored.WaitOpen());
  EXPECT_TRUE(Tls::Free(index));
  context.Freed.Open();
  thread.Wait();
  EXPECT_TRUE(TakeDestroyed().empty());
}

TEST(Tls, TheIndexThatNamesNoSlotAssertsAndAnswersNothing) {
  AssertionLog log;
  EXPECT_FALSE(Tls::Free(Tls::OUT_OF_INDEXES));
  EXPECT_EQ(Tls::GetValue(Tls::OUT_OF_INDEXES), nullptr);
  EXPECT_EQ(log.Take(),
            (Strings{"key != Common::Tls::OUT_OF_INDEXES", "key != Common::Tls::OUT_OF_INDEXES"}));
}

TEST(Tls, WhenTheSystemHasNoSlotsLeftAllocAnswersOutOfIndexes) {
  std::vector<int32_t> taken;
  // One attempt more than the limit, so the loop should end by running out of keys.
  for (int i = 0; i < PTHREAD_KEYS_MAX + 1; ++i) {
    const int32_t index = Tls::Alloc();
    if (index == Tls::OUT_OF_INDEXES) {
      break;
    }
    taken.push_back(index);
  }
  const int32_t beyond = Tls::Alloc();
  bool allFreed = true;
  for (int32_t index : taken) {
    // Free stands first, so it is called for every index even after one has failed.
    allFreed = Tls::Free(index) && allFreed;
  }
  // Checked only now: nothing may need a key while none is left.
  EXPECT_LE(taken.size(), size_t{PTHREAD_KEYS_MAX});
  EXPECT_EQ(beyond, Tls::OUT_OF_INDEXES);
  EXPECT_TRUE(allFreed);
  Slot again;
  EXPECT_NE(again.Index, Tls::OUT_OF_INDEXES);
}

}  // namespace
