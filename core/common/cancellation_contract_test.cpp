// Terminate of an own thread while it is inside the runtime: an assertion
// report, a trace sink, an event wait, a read-write lock wait. The thread
// stops, the process lives, and nothing the thread had registered is left
// behind.

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/assert.h"
#include "common/event.h"
#include "common/perf_record.h"
#include "common/rw_mutex.h"
#include "common/sleep.h"
#include "common/thread.h"
#include "common/trace.h"
#include "common/trace_testing.h"
#include "testing/assertion_log.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Polls until condition holds; false after the bound.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds bound = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    Common::Sleep(1);
  }
  return true;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : Name(name) {
    if (const char* old = getenv(name)) Old = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (Old) {
      setenv(Name.c_str(), Old->c_str(), 1);
    } else {
      unsetenv(Name.c_str());
    }
  }

 private:
  std::string Name;
  std::optional<std::string> Old;
};

// ---- Assertion reports -------------------------------------------------

std::atomic<int> reportsStarted{0};

uint32_t ReportForever(void*) {
  for (;;) {
    reportsStarted.fetch_add(1);
    AssertFailed("reporting thread", __FILE__, __LINE__);
    // Modes that print nothing reach no cancellation point inside a report.
    pthread_testcancel();
  }
}

// Starts threads that report in a loop and stops each of them at a
// different point of its reports. Returns only when every thread ended.
void TerminateReportingThreads() {
  for (int round = 0; round < 12; ++round) {
    const int before = reportsStarted.load();
    Common::Thread thread(ReportForever, nullptr);
    if (!WaitUntil([&] { return reportsStarted.load() >= before + 1 + round % 4; })) {
      fprintf(stderr, "the reporting thread never started\n");
      _exit(3);
    }
    thread.Terminate();
    thread.Wait();
  }
}

class TerminateInsideAReport : public ::testing::TestWithParam<const char*> {};

TEST_P(TerminateInsideAReport, ThreadEndsAndTheProcessLives) {
  Testing::TempDir dir;
  const std::string logFile = dir / "asserts.log";
  ScopedEnv mode("KORVANE_SAFE_ASSERT", GetParam());
  ScopedEnv log("KORVANE_SAFE_ASSERT_LOGFILE", logFile.c_str());
  EXPECT_EXIT(
      {
        TerminateReportingThreads();
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, TerminateInsideAReport,
                         ::testing::Values("", "log", "log stack", "debug stack", "event stack",
                                           "event", "break", "msgbox", "log debug event stack"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name;
                           for (const char* p = info.param; *p; ++p) name += *p == ' ' ? '_' : *p;
                           return name.empty() ? std::string("default") : name;
                         });

class TerminateInsideAReportToStandardError : public ::testing::Test {};

TEST_F(TerminateInsideAReportToStandardError, DefaultModeAndTarget) {
  ScopedEnv mode("KORVANE_SAFE_ASSERT", "");
  EXPECT_EXIT(
      {
        TerminateReportingThreads();
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- Trace sinks -------------------------------------------------------

std::atomic<bool> sinkEntered{false};
std::atomic<bool> sinkSlow{true};

// Long enough that Terminate comes while the sink runs; short enough that a
// sink that is let run to its end (cancellation disabled) ends soon.
void SlowStep() {
  sinkEntered.store(true);
  if (sinkSlow.load()) Common::Sleep(200);
}

std::atomic<int> textsReceived{0};

class SlowSink : public Common::TraceSink {
 public:
  void OnText(const void*, uint32_t, uint32_t, uint32_t, const char16_t*) override {
    textsReceived.fetch_add(1);
    SlowStep();
  }
  void OnRecord(const void*, uint32_t, uint32_t, uint32_t, const char16_t*,
                const Common::TraceField*, size_t) override {
    SlowStep();
  }
  void OnError(const void*, uint32_t, const Common::Error&) override { SlowStep(); }
  bool IsEnabled() const override { return true; }
};

void SlowText(uint32_t, uint32_t, uint32_t, const char16_t*) {
  textsReceived.fetch_add(1);
  SlowStep();
}
void SlowError(uint32_t, const Common::Error&) { SlowStep(); }

enum class TraceCall { Text, Record, Error, PerfRecord, AssertionEvent };

struct TraceCase {
  const char* name;
  TraceCall call;
  bool callbacks;  // a callback record instead of a sink object
};

void PrintTo(const TraceCase& c, std::ostream* out) { *out << c.name; }

uint32_t TraceForever(void* argument) {
  const TraceCall call = *static_cast<const TraceCall*>(argument);
  const Common::Error error(0x40004, u"dropped", TALVERN_LOCATION);
  const Common::TraceField field{"n", Common::TraceField::Unsigned64, {}};
  for (;;) {
    switch (call) {
      case TraceCall::Text:
        TraceText(nullptr, Common::TraceErrorLevel, 0, 1, u"text");
        break;
      case TraceCall::Record:
        TraceRecord(nullptr, Common::TraceErrorLevel, 0, 1, u"record", &field, 1);
        break;
      case TraceCall::Error:
        TraceError(Common::TraceErrorLevel, error);
        break;
      case TraceCall::PerfRecord:
        TracePerfProxyBegin(u"step", 1);
        break;
      case TraceCall::AssertionEvent:
        AssertFailed("traced assertion", __FILE__, __LINE__);
        break;
    }
    // A Terminate held off during the trace takes effect here at the latest.
    pthread_testcancel();
  }
}

class TerminateInsideATraceSink : public ::testing::TestWithParam<TraceCase> {};

TEST_P(TerminateInsideATraceSink, ThreadEndsAndTheProcessLives) {
  // Assertion reports go to the event hook only, so to the sinks.
  ScopedEnv mode("KORVANE_SAFE_ASSERT", "event");
  const TraceCase c = GetParam();
  EXPECT_EXIT(
      {
        if (c.callbacks) {
          Common::TraceCallbacks callbacks{};
          callbacks.Text = SlowText;
          callbacks.ErrorCallback = SlowError;
          Common::Testing::InstallTraceCallbacks(callbacks);
        } else {
          Common::Testing::InstallTraceSink(std::make_shared<SlowSink>());
        }
        TraceCall call = c.call;
        for (int round = 0; round < 3; ++round) {
          sinkEntered.store(false);
          Common::Thread thread(TraceForever, &call);
          if (!WaitUntil([] { return sinkEntered.load(); })) _exit(3);
          thread.Terminate();
          thread.Wait();
        }
        // Dispatch still works after the stopped threads.
        sinkSlow.store(false);
        const int before = textsReceived.load();
        TraceText(nullptr, Common::TraceErrorLevel, 0, 1, u"after");
        if (textsReceived.load() != before + 1) _exit(4);
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Calls, TerminateInsideATraceSink,
    ::testing::Values(TraceCase{"SinkText", TraceCall::Text, false},
                      TraceCase{"SinkRecord", TraceCall::Record, false},
                      TraceCase{"SinkError", TraceCall::Error, false},
                      TraceCase{"SinkPerfRecord", TraceCall::PerfRecord, false},
                      TraceCase{"SinkAssertionEvent", TraceCall::AssertionEvent, false},
                      TraceCase{"CallbackText", TraceCall::Text, true},
                      TraceCase{"CallbackRecord", TraceCall::Record, true},
                      TraceCase{"CallbackError", TraceCall::Error, true},
                      TraceCase{"CallbackAssertionEvent", TraceCall::AssertionEvent, true}),
    [](const ::testing::TestParamInfo<TraceCase>& info) { return std::string(info.param.name); });

// A sink that ends its own thread.
std::atomic<Common::Thread*> selfEnding{nullptr};
std::atomic<bool> passedTerminate{false};

class SelfEndingSink : public Common::TraceSink {
 public:
  void OnText(const void*, uint32_t, uint32_t, uint32_t, const char16_t*) override {
    if (Common::Thread* thread = selfEnding.load()) {
      thread->Terminate();
      passedTerminate.store(true);  // never reached: the thread has ended
    }
  }
  void OnRecord(const void*, uint32_t, uint32_t, uint32_t, const char16_t*,
                const Common::TraceField*, size_t) override {}
  void OnError(const void*, uint32_t, const Common::Error&) override {}
  bool IsEnabled() const override { return true; }
};

uint32_t TraceOnce(void*) {
  // Wait until the owner has published the handle.
  while (selfEnding.load() == nullptr) Common::Sleep(1);
  TraceText(nullptr, Common::TraceErrorLevel, 0, 1, u"end me");
  passedTerminate.store(true);
  return 5;
}

TEST(TerminateFromInsideATraceSink, TheThreadEndsItselfAndItsOwnerSeesItEnd) {
  EXPECT_EXIT(
      {
        Common::Testing::InstallTraceSink(std::make_shared<SelfEndingSink>());
        Common::Thread thread(TraceOnce, nullptr);
        selfEnding.store(&thread);
        if (!thread.Wait(10000)) _exit(3);
        if (passedTerminate.load()) _exit(4);
        if (thread.GetExitCode() == 5) _exit(5);
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- Event waits -------------------------------------------------------

struct EventWait {
  Common::Event* event;
  uint32_t milliseconds;
  // When set, the wait is a WaitForAnyEvent over event and other.
  Common::Event* other = nullptr;
  std::atomic<int> result{-1};  // -1 while waiting, then 1 when event woke it, else 0
};

uint32_t WaitOnEvent(void* argument) {
  auto* wait = static_cast<EventWait*>(argument);
  bool signalled = false;
  if (wait->other) {
    std::unique_ptr<Common::WaitForAnyEventHelper> waitables[] = {
        Common::CreateWaitForAnyEventHelper(*wait->event),
        Common::CreateWaitForAnyEventHelper(*wait->other)};
    signalled = Common::WaitForAnyEvent(waitables, 2, wait->milliseconds) == 0;
  } else {
    signalled = wait->event->Wait(wait->milliseconds);
  }
  wait->result.store(signalled ? 1 : 0);
  return 0;
}

TEST(TerminateInsideAnEventWait, TheStoppedWaiterNoLongerTakesSignals) {
  for (bool manualReset : {false, true}) {
    for (uint32_t milliseconds : {Common::Event::Infinite, 60000u}) {
      Testing::AssertionLog log;
      {
        Common::Event event(manualReset, false);
        EventWait stopped{&event, milliseconds};
        Common::Thread stoppedThread(WaitOnEvent, &stopped);
        Common::Sleep(30);  // let it register
        stoppedThread.Terminate();
        stoppedThread.Wait();
        EXPECT_EQ(stopped.result.load(), -1);

        EventWait next{&event, 10000};
        Common::Thread nextThread(WaitOnEvent, &next);
        Common::Sleep(30);
        event.Set();
        ASSERT_TRUE(nextThread.Wait(10000));
        EXPECT_EQ(next.result.load(), 1);
        // Manual: still signalled; auto: the one signal went to the live waiter.
        EXPECT_EQ(event.Wait(0), manualReset);
      }
      EXPECT_EQ(log.Take(), std::vector<std::string>{}) << manualReset << " " << milliseconds;
    }
  }
}

TEST(TerminateInsideAnEventWait, WaitForAnyEventLeavesEveryEventItRegisteredWith) {
  Testing::AssertionLog log;
  {
    Common::Event first(false, false);
    Common::Event second(false, false);
    EventWait wait{&first, Common::Event::Infinite, &second};
    Common::Thread thread(WaitOnEvent, &wait);
    Common::Sleep(30);
    thread.Terminate();
    thread.Wait();
    // Nobody takes the signals now: each stays on its event.
    first.Set();
    second.Set();
    EXPECT_TRUE(first.Wait(0));
    EXPECT_TRUE(second.Wait(0));
  }
  EXPECT_EQ(log.Take(), std::vector<std::string>{});
}

TEST(TerminateInsideAnEventWait, ASignalClaimedByAStoppedWaiterIsHandedOn) {
  struct Case {
    const char* what;
    uint32_t milliseconds;
    bool waitForAny;  // how the stopped waiter waits
  };
  const Case cases[] = {
      {"Wait", Common::Event::Infinite, false},
      {"timed Wait", 60000, false},
      {"WaitForAnyEvent", Common::Event::Infinite, true},
  };
  Testing::AssertionLog log;
  bool lost[3] = {};  // one lost signal per kind is enough to tell
  for (int round = 0; round < 30; ++round) {
    if (lost[round % 3]) continue;
    const Case& c = cases[round % 3];
    SCOPED_TRACE(c.what);
    Common::Event event(false, false);
    Common::Event other(false, false);
    EventWait first{&event, c.milliseconds, c.waitForAny ? &other : nullptr};
    EventWait second{&event, Common::Event::Infinite};
    Common::Thread firstThread(WaitOnEvent, &first);
    Common::Sleep(15);
    Common::Thread secondThread(WaitOnEvent, &second);
    Common::Sleep(15);

    event.Set();  // goes to the first waiter, the oldest
    firstThread.Terminate();
    firstThread.Wait();

    if (first.result.load() == 1) {
      // The first waiter returned with the signal before it was stopped.
      EXPECT_FALSE(secondThread.Wait(30)) << round;
      event.Set();
    }
    // Otherwise the signal it had claimed must reach the second waiter.
    const bool handedOn = secondThread.Wait(3000);
    EXPECT_TRUE(handedOn) << "round " << round << ": the claimed signal was lost";
    if (!handedOn) {
      event.Set();  // release the second waiter before its event goes
      ASSERT_TRUE(secondThread.Wait(10000));
      lost[round % 3] = true;
      continue;
    }
    EXPECT_EQ(second.result.load(), 1) << round;
    EXPECT_FALSE(event.Wait(0)) << round;
    EXPECT_FALSE(other.Wait(0)) << round;
  }
  EXPECT_EQ(log.Take(), std::vector<std::string>{});
}

// ---- Read-write lock waits ---------------------------------------------

struct LockRequest {
  Common::RWMutex* lock;
  bool write;
  std::atomic<bool> granted{false};
};

uint32_t TakeLock(void* argument) {
  auto* request = static_cast<LockRequest*>(argument);
  if (request->write) {
    request->lock->LockWrite();
  } else {
    request->lock->LockRead();
  }
  request->granted.store(true);
  return 0;
}

TEST(TerminateInsideAReadWriteLockWait, TheStoppedWaiterLeavesNoCountBehind) {
  struct Case {
    bool heldForWrite;
    bool waiterWrites;
  };
  const Case cases[] = {{true, false}, {true, true}, {false, true}};
  for (const Case& c : cases) {
    Testing::AssertionLog log;
    {
      Common::RWMutex lock;
      if (c.heldForWrite) {
        lock.LockWrite();
      } else {
        lock.LockRead();
      }
      LockRequest request{&lock, c.waiterWrites};
      Common::Thread thread(TakeLock, &request);
      Common::Sleep(30);
      thread.Terminate();
      thread.Wait();
      if (c.heldForWrite) {
        lock.UnlockWrite();
      } else {
        lock.UnlockRead();
      }
      EXPECT_FALSE(request.granted.load());
      // The lock is free again.
      lock.LockWrite();
      lock.UnlockWrite();
      lock.LockRead();
      lock.UnlockRead();
    }
    EXPECT_EQ(log.Take(), std::vector<std::string>{}) << c.heldForWrite << c.waiterWrites;
  }
}

}  // namespace
