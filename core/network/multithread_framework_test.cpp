/*
 * Drives the framework through Start, Stop and SetState and checks the results, the state and the
 * hooks that ran. Recorder notes its hook calls in order and gives answers that the tests set, so
 * a missing or extra hook shows up in Calls. Small local classes cover a replaced ChangeState rule
 * and threads that race to start one object.
 */
#include "network/multithread_framework.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testing/gate.h"

namespace {

using Network::MultithreadFramework;

// Records the hooks it is asked, with their arguments, and answers as told.
class Recorder : public MultithreadFramework {
 public:
  // True by default, so an untouched Recorder vetoes nothing; a test that sets one to false must
  // set it back before it expects success.
  bool PreStart = true, PreStop = true, PostStart = true, PostStop = true;
  std::vector<std::string> Calls;
  // The state a post-hook saw, to show when the change was made.
  uint64_t StateInPostHook = 99;

 protected:
  bool OnPreStart(uintptr_t argument) override { return Note("pre-start", argument, PreStart); }
  bool OnPreStop(uintptr_t argument) override { return Note("pre-stop", argument, PreStop); }
  bool OnPostStart(uintptr_t argument) override {
    // Read inside the hook, because a post-hook that returns false has its change undone before
    // Start returns.
    StateInPostHook = GetState();
    return Note("post-start", argument, PostStart);
  }
  bool OnPostStop(uintptr_t argument) override {
    StateInPostHook = GetState();
    return Note("post-stop", argument, PostStop);
  }

 private:
  bool Note(const char* hook, uintptr_t argument, bool answer) {
    Calls.push_back(std::string(hook) + " " + std::to_string(argument));
    return answer;
  }
};

TEST(MultithreadFramework, StartAndStopRunTheHooksAroundTheChange) {
  Recorder object;
  EXPECT_EQ(object.GetState(), MultithreadFramework::Stopped);
  EXPECT_TRUE(object.Start(7));
  // The field begins at 99, which is neither state, so this also fails if no post-hook ran.
  EXPECT_EQ(object.StateInPostHook, MultithreadFramework::Started);
  EXPECT_EQ(object.GetState(), MultithreadFramework::Started);
  EXPECT_TRUE(object.Stop(8));
  EXPECT_EQ(object.StateInPostHook, MultithreadFramework::Stopped);
  EXPECT_EQ(object.GetState(), MultithreadFramework::Stopped);
  EXPECT_EQ(object.Calls,
            (std::vector<std::string>{"pre-start 7", "post-start 7", "pre-stop 8", "post-stop 8"}));
}

TEST(MultithreadFramework, SecondStartFailsWithoutThePostHook) {
  Recorder object;
  ASSERT_TRUE(object.Start(1));
  // Forgets the first start, so that only the hooks of the refused one are compared.
  object.Calls.clear();
  EXPECT_FALSE(object.Start(2));
  EXPECT_EQ(object.Calls, std::vector<std::string>{"pre-start 2"});
  EXPECT_EQ(object.GetState(), MultithreadFramework::Started);
}

TEST(MultithreadFramework, StopOfAStoppedObjectFailsAfterThePreHook) {
  Recorder object;
  // The pre-hook runs before the state is looked at, so it is called even though there is nothing
  // to stop.
  EXPECT_FALSE(object.Stop(3));
  EXPECT_EQ(object.Calls, std::vector<std::string>{"pre-stop 3"});
}

TEST(MultithreadFramework, VetoingPreHooksChangeNothing) {
  Recorder object;
  object.PreStart = false;
  EXPECT_FALSE(object.Start());
  EXPECT_EQ(object.GetState(), MultithreadFramework::Stopped);
  object.PreStart = true;
  ASSERT_TRUE(object.Start());
  object.PreStop = false;
  EXPECT_FALSE(object.Stop());
  EXPECT_EQ(object.GetState(), MultithreadFramework::Started);
  // The vetoed start leaves one line, the accepted start two and the vetoed stop one; neither veto
  // reaches a post-hook.
  EXPECT_EQ(object.Calls, (std::vector<std::string>{"pre-start 0", "pre-start 0", "post-start 0",
                                                    "pre-stop 0"}));
}

TEST(MultithreadFramework, FailingPostHooksUndoTheChange) {
  Recorder object;
  object.PostStart = false;
  EXPECT_FALSE(object.Start());
  // The hook saw 1 and the state is 0 afterwards, so the change was really made and then taken
  // back.
  EXPECT_EQ(object.StateInPostHook, MultithreadFramework::Started);
  EXPECT_EQ(object.GetState(), MultithreadFramework::Stopped);
  object.PostStart = true;
  ASSERT_TRUE(object.Start());
  object.PostStop = false;
  EXPECT_FALSE(object.Stop());
  EXPECT_EQ(object.StateInPostHook, MultithreadFramework::Stopped);
  EXPECT_EQ(object.GetState(), MultithreadFramework::Started);
}

TEST(MultithreadFramework, SetStateFollowsTheRuleWithoutHooks) {
  Recorder object;
  EXPECT_FALSE(object.SetState(MultithreadFramework::Stopped));
  EXPECT_FALSE(object.SetState(2));
  EXPECT_TRUE(object.SetState(MultithreadFramework::Started));
  EXPECT_FALSE(object.SetState(MultithreadFramework::Started));
  EXPECT_TRUE(object.SetState(MultithreadFramework::Stopped));
  EXPECT_TRUE(object.Calls.empty());
}

// A derived rule decides which changes happen; Start and Stop go through it.
TEST(MultithreadFramework, StartAndStopGoThroughTheObjectsRule) {
  class StartOnce : public MultithreadFramework {
   protected:
    bool ChangeState(StateOperation operation, uint64_t target) override {
      // Refuses before the base rule is asked, so a second start fails even though the object is
      // stopped again.
      if (target == Started && startedBefore) {
        return false;
      }
      const bool changed = MultithreadFramework::ChangeState(operation, target);
      // Only a start that succeeded counts; a refused attempt does not use up the one allowed.
      startedBefore = startedBefore || (changed && target == Started);
      return changed;
    }

   private:
    bool startedBefore = false;
  };
  StartOnce object;
  EXPECT_TRUE(object.Start());
  EXPECT_TRUE(object.Stop());
  EXPECT_FALSE(object.Start());
  // SetState goes through the same virtual rule, so it offers no way round the limit.
  EXPECT_FALSE(object.SetState(MultithreadFramework::Started));
}

TEST(MultithreadFramework, OfConcurrentStartsExactlyOneWins) {
  // With the default hooks, which accept everything, the compare-exchange alone decides who wins.
  class Plain : public MultithreadFramework {};
  for (int round = 0; round < 20; ++round) {
    // A fresh object each round, since the winning start leaves the previous one started.
    Plain object;
    Testing::Gate go;
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        // Holds the threads back until the gate opens, so that their starts overlap more.
        go.WaitOpen();
        winners += object.Start() ? 1 : 0;
      });
    }
    go.Open();
    for (std::thread& thread : threads) {
      thread.join();
    }
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(object.GetState(), MultithreadFramework::Started);
  }
}

}  // namespace
