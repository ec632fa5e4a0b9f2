/*
 * Checks how traces are handed to sinks and callback records: the level threshold, the order of
 * delivery, the fallbacks between callback forms, and what happens at exit or when a thread stops
 * inside a sink. The recording sinks and callbacks turn each call into a line of text in one
 * shared list, and the tests compare that list whole, so an extra or misplaced delivery fails too.
 * Sinks are installed process-wide, so the fixture removes them after each test. Tests that end a
 * process run in death-test children and report on stderr.
 */
#include "common/trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/trace_testing.h"
#include "testing/thread_test_support.h"

namespace {

using Common::TraceCallbacks;
using Common::TraceField;

// Makes trace text comparable with plain literals. Null gives an empty string, and a unit from
// 0x80 up becomes '?', so this cannot show which such unit arrived.
std::string Narrow(const char16_t* text) {
  std::string narrow;
  for (; text && *text; ++text) {
    narrow.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
  }
  return narrow;
}

// Everything the sinks and callbacks of a test received, in order.
std::vector<std::string> Received;

// Writes its name in front of each line, which shows both who received a trace and in what order.
// Of the fields only the count is kept. The shared list has no lock, so this recording is for
// traces from one thread.
class RecordingSink : public Common::TraceSink {
 public:
  RecordingSink(std::string name, bool enabled) : Name(std::move(name)), Enabled(enabled) {}
  void OnText(const void* source, uint32_t level, uint32_t facility, uint32_t code,
              const char16_t* text) override {
    Received.push_back(Name + " text " + Describe(source, level, facility, code, text));
  }
  void OnRecord(const void* source, uint32_t level, uint32_t facility, uint32_t code,
                const char16_t* text, const TraceField*, size_t fieldCount) override {
    Received.push_back(Name + " record " + Describe(source, level, facility, code, text) + " " +
                       std::to_string(fieldCount));
  }
  void OnError(const void* source, uint32_t level, const Common::Error& error) override {
    // Records the code as one decimal number, unsplit: 0x30005 appears as 196613, which is 3 *
    // 65536 + 5.
    Received.push_back(Name + " error " + (source ? "src " : "nosrc ") + std::to_string(level) +
                       " " + std::to_string(error.GetCode()));
  }
  // True asks for traces below the threshold as well; false does not mute the sink from the
  // threshold up.
  bool IsEnabled() const override { return Enabled; }

  // Static, so that the free callback functions below produce the same format as the sinks. Only
  // the presence of a source is recorded, as its address differs from run to run.
  static std::string Describe(const void* source, uint32_t level, uint32_t facility, uint32_t code,
                              const char16_t* text) {
    return std::string(source ? "src " : "nosrc ") + std::to_string(level) + " " +
           std::to_string(facility) + " " + std::to_string(code) + " " + Narrow(text);
  }

 private:
  std::string Name;
  bool Enabled;
};

// The callback forms that get no source pass null and so record "nosrc". The prefix tells which
// form was called, which is what the fallback test checks.
void Text(uint32_t level, uint32_t facility, uint32_t code, const char16_t* text) {
  Received.push_back("cb text " + RecordingSink::Describe(nullptr, level, facility, code, text));
}
void TextWithSource(const void* source, uint32_t level, uint32_t facility, uint32_t code,
                    const char16_t* text) {
  Received.push_back("cb text+src " + RecordingSink::Describe(source, level, facility, code, text));
}
void Record(uint32_t level, uint32_t facility, uint32_t code, const char16_t* text,
            const TraceField*, size_t count) {
  Received.push_back("cb record " + RecordingSink::Describe(nullptr, level, facility, code, text) +
                     " " + std::to_string(count));
}
void RecordWithSource(const void* source, uint32_t level, uint32_t facility, uint32_t code,
                      const char16_t* text, const TraceField*, size_t count) {
  Received.push_back("cb record+src " +
                     RecordingSink::Describe(source, level, facility, code, text) + " " +
                     std::to_string(count));
}
void ErrorCallback(uint32_t level, const Common::Error& error) {
  Received.push_back("cb error " + std::to_string(level) + " " + std::to_string(error.GetCode()));
}
void ErrorWithSource(const void* source, uint32_t level, const Common::Error& error) {
  Received.push_back(std::string("cb error+src ") + (source ? "src " : "nosrc ") +
                     std::to_string(level) + " " + std::to_string(error.GetCode()));
}

class TraceDispatch : public ::testing::Test {
 protected:
  void SetUp() override { Received.clear(); }
  void TearDown() override {
    // Removal comes first, so that nothing is installed any more when the list is emptied, and the
    // next test starts with no registry at all.
    Common::Testing::RemoveTraceSinks();
    Received.clear();
  }
};

// Only its address is used, as a source that is not null.
const int SourceObject = 0;
const TraceField Fields[2] = {{"opid", TraceField::Unsigned64, {.U64 = 7}},
                              {"optitle", TraceField::Utf16Text, {.Text = u"t"}}};

// With nothing installed each entry point returns before it delivers. The level is still reported
// as 2, because it is a constant and does not depend on who listens.
TEST_F(TraceDispatch, WithoutSinksNothingHappens) {
  TraceText(&SourceObject, 5, 1, 2, u"lost");
  TraceRecord(&SourceObject, 5, 1, 2, u"lost", Fields, 2);
  TraceError(5, Common::Error(0x30005, u"lost", TALVERN_LOCATION));
  TraceAssertion(5, 0, 27, "lost");
  EXPECT_TRUE(Received.empty());
  EXPECT_EQ(GetTraceLevel(), 2u);
}

// Level 1 reaches only the enabled sink; from level 2 both get the trace, in the order they were
// installed. The three kinds of trace apply the same rule.
TEST_F(TraceDispatch, SinksBelowTheThresholdOnlyWhenEnabled) {
  Common::Testing::InstallTraceSink(std::make_shared<RecordingSink>("quiet", false));
  Common::Testing::InstallTraceSink(std::make_shared<RecordingSink>("eager", true));
  TraceText(&SourceObject, 1, 3, 4, u"debug");
  TraceText(&SourceObject, 2, 3, 4, u"info");
  TraceRecord(nullptr, 1, 3, 4, u"rec", Fields, 2);
  TraceError(1, Common::Error(0x30005, u"e", TALVERN_LOCATION));
  TraceError(4, Common::Error(0x30005, u"e", TALVERN_LOCATION));
  const std::vector<std::string> expected = {
      "eager text src 1 3 4 debug",     "quiet text src 2 3 4 info",  "eager text src 2 3 4 info",
      "eager record nosrc 1 3 4 rec 2", "eager error nosrc 1 196613", "quiet error nosrc 4 196613",
      "eager error nosrc 4 196613",
  };
  EXPECT_EQ(Received, expected);
}

// Each record leaves out different forms, so one trace shows the whole chain: the form with
// source, then the form without, then text, where text with source again comes first.
TEST_F(TraceDispatch, CallbacksPreferTheSourceFormsAndFallBackToText) {
  // The initialisers are positional: the three forms without source come first, then the three
  // with it.
  TraceCallbacks full{Text,           Record,           ErrorCallback,
                      TextWithSource, RecordWithSource, ErrorWithSource};
  TraceCallbacks plain{Text, Record, ErrorCallback, nullptr, nullptr, nullptr};
  TraceCallbacks textOnly{Text, nullptr, nullptr, nullptr, nullptr, nullptr};
  TraceCallbacks textWithSource{Text, nullptr, nullptr, TextWithSource, nullptr, nullptr};
  for (const TraceCallbacks& callbacks : {full, plain, textOnly, textWithSource}) {
    Common::Testing::InstallTraceCallbacks(callbacks);
  }

  // Unlike a sink, a callback record cannot ask for lower levels, so level 1 reaches none of the
  // four.
  TraceText(&SourceObject, 1, 3, 4, u"below");  // under the threshold: nobody
  TraceRecord(&SourceObject, 1, 3, 4, u"below", Fields, 2);
  TraceError(1, Common::Error(0x30005, u"below", TALVERN_LOCATION));
  EXPECT_TRUE(Received.empty());

  TraceRecord(&SourceObject, 2, 3, 4, u"rec", Fields, 2);
  const std::vector<std::string> records = {
      "cb record+src src 2 3 4 rec 2",
      "cb record nosrc 2 3 4 rec 2",
      "cb text nosrc 2 3 4 rec",  // fields dropped
      "cb text+src src 2 3 4 rec",
  };
  EXPECT_EQ(Received, records);
  Received.clear();

  // The text fallback of an error carries the top node's facility, number and
  // text, not its reason's.
  Common::Error error(0x00AB0042, u"top text", TALVERN_LOCATION);
  // The reason has a different code and text, so that taking either from the wrong node would show
  // in the expected lines.
  error.SetReason(Common::Error(0x30005, u"reason text", TALVERN_LOCATION));
  TraceError(3, error);
  // 0x00AB0042 is 11206722 as a whole. The text fallback splits it into the high word 0xAB = 171
  // and the low word 0x42 = 66. Even the forms with source show "nosrc", as TraceError has no
  // source to pass.
  const std::vector<std::string> errors = {
      "cb error+src nosrc 3 11206722",
      "cb error 3 11206722",
      "cb text nosrc 3 171 66 top text",
      "cb text+src nosrc 3 171 66 top text",
  };
  EXPECT_EQ(Received, errors);
}

TEST_F(TraceDispatch, AssertionTextIsWidenedByteByByte) {
  Common::Testing::InstallTraceCallbacks({Text, nullptr, nullptr, nullptr, nullptr, nullptr});
  TraceAssertion(5, 0, 27, "ok \xE9");
  ASSERT_EQ(Received.size(), 1u);
  // The byte 0xE9 shows as '?' whether it was widened to 0x00E9 or sign-extended to 0xFFE9, so the
  // second half of the test looks at the units themselves.
  EXPECT_EQ(Received[0], "cb text nosrc 5 0 27 ok ?");

  // The wide text holds one unit per byte, high bytes zero-extended.
  static std::u16string lastText;
  Common::Testing::RemoveTraceSinks();
  // The lambda can write to lastText without capturing it because that variable is static.
  Common::Testing::InstallTraceCallbacks(
      {[](uint32_t, uint32_t, uint32_t, const char16_t* text) { lastText = text; }, nullptr,
       nullptr, nullptr, nullptr, nullptr});
  TraceAssertion(5, 0, 27, "\xE9\x41");
  EXPECT_EQ(lastText, std::u16string(u"\u00E9A"));
}

TEST_F(TraceDispatch, RemovedSinksReceiveNothing) {
  Common::Testing::InstallTraceSink(std::make_shared<RecordingSink>("gone", true));
  Common::Testing::RemoveTraceSinks();
  TraceText(nullptr, 5, 0, 0, u"x");
  EXPECT_TRUE(Received.empty());
}

// Traces from the destructor of a static object that is destroyed after every
// static object of the runtime (it is constructed before them all), once a
// test has armed it.
class TracesWhenDestroyed {
 public:
  TracesWhenDestroyed() noexcept {}
  ~TracesWhenDestroyed() {
    // False except in the child that sets it, so the destructor stays silent when the other test
    // processes end.
    if (Armed) {
      TraceText(nullptr, 5, 1, 2, u"from the last destructor");
    }
  }
  bool Armed = false;
};
// Static objects are destroyed in reverse order of construction. Priorities up to 100 are reserved
// for the implementation, so 101 is the earliest a program may ask for, which makes this object's
// destructor run after those of ordinary statics.
__attribute__((init_priority(101))) TracesWhenDestroyed LastDestroyed;

// A sink that prints what it gets, also at exit.
class PrintingSink : public RecordingSink {
 public:
  PrintingSink() : RecordingSink("printing", true) {}
  void OnText(const void* source, uint32_t level, uint32_t facility, uint32_t code,
              const char16_t* text) override {
    // Prints instead of recording: when LastDestroyed traces, the shared list, constructed after
    // it, has already been destroyed.
    std::fprintf(stderr, "%s\n", Describe(source, level, facility, code, text).c_str());
  }
};

// The sinks stay installed until the process has gone: static destructors and
// threads that run at exit may still trace.
TEST(TraceLifetime, ATraceFromTheLastStaticDestructorReachesTheSinks) {
  // std::exit is needed because it runs static destructors, which _exit would skip. The pattern is
  // anchored at both ends, so the trace must arrive exactly once and with nothing else on stderr.
  EXPECT_EXIT(
      {
        Common::Testing::InstallTraceSink(std::make_shared<PrintingSink>());
        LastDestroyed.Armed = true;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^nosrc 5 1 2 from the last destructor\n$");
}

// A sink that reaches cancellation points (its own writes, waits) while its
// thread is stopped: the dispatch runs to its end and the thread stops at its
// next cancellation point after the trace, or, when it ends itself from
// inside the sink, unwinds out of the trace.
TEST(TraceDispatchStop, AThreadStoppedInsideASinkEndsAndTheProcessLives) {
  using ThreadTesting::SteppingThread;
  class SlowSink : public RecordingSink {
   public:
    SlowSink() : RecordingSink("slow", true) {}
    void OnText(const void*, uint32_t, uint32_t, uint32_t, const char16_t*) override {
      // Marks the moment at which the thread is inside the sink, and so inside the dispatch, for
      // StopInside to act on.
      SteppingThread::ReachedInside();
    }
  };
  // The two ways differ in the dispatch: a stop by the owner is held back while cancellation is
  // disabled, whereas a thread that ends itself unwinds through it at once.
  for (SteppingThread::Stop stop :
       {SteppingThread::Stop::ByOwnerWhileInside, SteppingThread::Stop::Itself}) {
    SCOPED_TRACE(stop == SteppingThread::Stop::Itself ? "ends itself" : "stopped by its owner");
    // Runs in a child so that an unwinding which ended the process would fail this one case and
    // not the whole test program. The printed line proves that control came back after the stop.
    EXPECT_EXIT(
        {
          Common::Testing::InstallTraceSink(std::make_shared<SlowSink>());
          const bool stopped =
              SteppingThread::StopInside(stop, [] { TraceText(nullptr, 5, 1, 2, u"slow"); });
          std::fprintf(stderr, "stopped %d\n", stopped);
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^stopped 1\n$");
  }
}

}  // namespace
