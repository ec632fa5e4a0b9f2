/*
 * Tests how the assertion mode is parsed and what a report then does on standard error, in a log
 * file, in the trace and in the observer. Parsing is checked in the test process itself. Most
 * report tests set environment variables and then run the report in a death-test child, because
 * the mode is read once per process and some reports end it. The parent matches the child's exit
 * status and standard error against a pattern, and reads log files after the child has ended, from
 * a directory both share.
 */
#include "common/assert.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "assert_mode.h"
#include "common/assert_testing.h"
#include "common/module_path.h"
#include "common/shared_library.h"
#include "common/trace.h"
#include "common/trace_testing.h"
#include "common/utf_conversion.h"
#include "testing/temp_dir.h"
#include "testing/thread_test_support.h"

namespace {

using namespace Common::Detail;

constexpr const char* ModeVariable = "KORVANE_SAFE_ASSERT";
constexpr const char* LogFileVariable = "KORVANE_SAFE_ASSERT_LOGFILE";
constexpr const char* ChildDirVariable = "TALVERN_TEST_ASSERT_DIR";

constexpr const char* Report = "Assertion failed: x == 1, file widget.cpp, line 42";
// The patterns are anchored at both ends, so a missing or an additional line fails the match. The
// line "returned" comes from AssertAndExit and shows that the report gave control back.
constexpr const char* ReportOnly =
    "^Assertion failed: x == 1, file widget.cpp, line 42\nreturned\n$";
// The report, then backtrace lines (which name the test program), then the
// caller goes on.
constexpr const char* ReportAndBacktrace =
    "^Assertion failed: x == 1, file widget.cpp, line 42\n.*common_tests.*\nreturned\n$";
// Expected when a report is disabled, and also when it goes to a file or to standard output
// instead of standard error.
constexpr const char* NothingButReturn = "^returned\n$";

// A null value removes the variable, so a table of cases can tell an unset variable from an empty
// one.
void SetOrUnset(const char* name, const char* value) {
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

// Each test starts from a clean assertion environment and leaves none behind.
class AssertMode : public ::testing::Test {
 protected:
  // Values inherited from the shell that started the tests would otherwise reach the children and
  // select another mode or log target.
  void SetUp() override {
    unsetenv(ModeVariable);
    unsetenv(LogFileVariable);
  }
  void TearDown() override {
    unsetenv(ModeVariable);
    unsetenv(LogFileVariable);
  }
};

// A death-test child runs the test body again up to its statement, so it must
// write where the parent looks: it reuses the parent's directory, passed down
// in the environment, instead of making one of its own.
class ChildVisibleDir {
 public:
  ChildVisibleDir() {
    // In a child the variable is already set by its parent. Owned then stays empty, and the child
    // neither makes a directory nor clears the variable.
    if (const char* inherited = std::getenv(ChildDirVariable)) {
      Root = inherited;
    } else {
      Owned.emplace();
      Root = Owned->Path();
      // This has to happen before the first death test of the body, since a child gets its
      // environment when it is started.
      setenv(ChildDirVariable, Root.c_str(), 1);
    }
  }
  ~ChildVisibleDir() {
    // Only the object that made the directory clears the variable. If it stayed set, the next test
    // in this process would take this test's path for an inherited one.
    if (Owned) {
      unsetenv(ChildDirVariable);
    }
  }
  std::string operator/(const std::string& name) const { return Root + "/" + name; }

 private:
  std::optional<Testing::TempDir> Owned;
  std::string Root;
};

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  // Replaces what the file held. The temporary stream is closed at the end of the statement, so
  // the content is written out before a child starts.
  std::ofstream(path, std::ios::binary) << content;
}

// Exit code 0 together with "returned" tells a report that came back from one that ended the
// process. std::exit also runs the exit handlers and flushes the open streams, which the log file
// and standard output tests rely on.
[[noreturn]] void AssertAndExit() {
  AssertFailed("x == 1", "widget.cpp", 42);
  std::fputs("returned\n", stderr);
  std::exit(0);
}

// Keeps the low byte of each UTF-16 unit, which is right for ASCII text only. A null text gives an
// empty string.
std::string Narrow(const char16_t* text) {
  std::string narrow;
  for (; text && *text; ++text) {
    narrow.push_back(static_cast<char>(*text));
  }
  return narrow;
}

TEST(AssertModeText, ParsesNumbersAndWords) {
  struct Case {
    const char* text;
    uint32_t mode;
  };
  // Numbers are hexadecimal with or without a prefix, so "4e" is 0x4E. Text that fails as a number
  // is read again as words, which is how "0x" ends as an unknown word. The seven words together
  // join the bits 0x01 to 0x40 into 0x7F.
  const Case cases[] = {
      {"4", AssertLog},
      {"0x4", AssertLog},
      {"0X44", AssertLog | AssertStack},
      {"4e", 0x4E},
      {"0x0", AssertDisabled},  // zero is no number, and no word either
      {"0", AssertDisabled},
      {"0x", AssertDisabled},
      // The first two characters go, wherever the "0x" stands.
      {"00x4", AssertDisabled},
      {"100000000", AssertDisabled},  // does not fit the mode
      {"log", AssertLog},
      {"log stack", AssertLog | AssertStack},
      {"  log\tstack  ", AssertLog | AssertStack},
      {"break debug log event msgbox abort stack", 0x7F},
      {"log stack bogus", AssertDisabled},
      {"LOG", AssertDisabled},  // words are matched exactly
      {"log,stack", AssertDisabled},
      {" ", 0},  // no word: no action
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseAssertMode(c.text), c.mode) << '"' << c.text << '"';
  }
}

TEST(AssertModeText, ReadsOnlyTheFirst127Characters) {
  std::string words = std::string(123, ' ') + "log";  // 126 characters
  EXPECT_EQ(ParseAssertMode(words.c_str()), AssertLog);
  // A word cut at the 127th character is a word of its own ("s" here).
  std::string cut = std::string(122, ' ') + "log stack bogus";
  // The 122 blanks, "log" and one more blank take 126 characters, which leaves room for just the
  // first letter of "stack".
  EXPECT_EQ(ParseAssertMode(cut.c_str()), AssertDisabled);
  // An unknown word after the first 127 characters is never seen.
  std::string beyond = std::string(123, ' ') + "log bogus";
  // The 123 blanks, "log" and the next blank fill all 127 characters, so "bogus" starts right
  // behind the limit.
  EXPECT_EQ(ParseAssertMode(beyond.c_str()), AssertLog);
}

TEST_F(AssertMode, EachModeActsAsSelected) {
  struct Case {
    const char* mode;
    const char* expectedStderr;
  };
  // The unset and the empty variable both expect what the default mode shows. Of its actions only
  // log and stack are visible here, as the debug copy prints nothing and no trace sink takes the
  // event.
  const Case cases[] = {
      {nullptr, ReportAndBacktrace},
      {"", ReportAndBacktrace},
      {"4", ReportOnly},
      {"0x4", ReportOnly},
      {"log stack", ReportAndBacktrace},
      {"log stack bogus", NothingButReturn},
      {"0", NothingButReturn},
      {"break", NothingButReturn},  // no debugger attached
      {"log msgbox", ReportOnly},
      {"debug event stack", NothingButReturn},  // no trace sink installed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode ? c.mode : "(unset)");
    // A child runs the loop from its start up to its own case and sets the variable on each round,
    // so it arrives with the mode of that case.
    SetOrUnset(ModeVariable, c.mode);
    EXPECT_EXIT(AssertAndExit(), ::testing::ExitedWithCode(0), c.expectedStderr);
  }
}

TEST_F(AssertMode, AbortEndsTheProcessAfterTheOtherActions) {
  setenv(ModeVariable, "abort", 1);
  // The empty pattern shows two things: abort alone prints no report, and AssertFailed does not
  // come back to print "returned". The second case proves that the log is written before the
  // signal.
  EXPECT_EXIT(AssertAndExit(), ::testing::KilledBySignal(SIGABRT), "^$");
  setenv(ModeVariable, "log abort", 1);
  EXPECT_EXIT(AssertAndExit(), ::testing::KilledBySignal(SIGABRT),
              std::string("^") + Report + "\n$");
}

TEST_F(AssertMode, ModeIsReadOncePerProcess) {
  // Both reports must run in one child. If the mode were read again, "bogus" would disable the
  // second report and its line would be missing.
  setenv(ModeVariable, "4", 1);
  EXPECT_EXIT(
      {
        AssertFailed("first", "widget.cpp", 1);
        setenv(ModeVariable, "bogus", 1);
        AssertFailed("second", "widget.cpp", 2);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^Assertion failed: first, file widget.cpp, line 1\n"
      "Assertion failed: second, file widget.cpp, line 2\n$");
}

TEST_F(AssertMode, EventHandsReportAndBacktraceToTheTrace) {
  setenv(ModeVariable, "event stack", 1);
  EXPECT_EXIT(
      {
        Common::TraceCallbacks callbacks{};
        callbacks.Text = [](uint32_t level, uint32_t facility, uint32_t code,
                            const char16_t* text) {
          // The bar marks the end of each event text. The pattern uses [^|]* between bars, so it
          // accepts exactly two events: the report, then the whole backtrace as a single text.
          std::fprintf(stderr, "event %u %u %u: %s|\n", level, facility, code,
                       Narrow(text).c_str());
        };
        Common::Testing::InstallTraceCallbacks(callbacks);
        AssertAndExit();
      },
      ::testing::ExitedWithCode(0),
      "^event 5 0 27: Assertion failed: x == 1, file widget.cpp, line 42\\|\n"
      "event 5 0 27: [^|]*common_tests[^|]*\\|\nreturned\n$");
}

TEST_F(AssertMode, BacktraceStartsAtTheCallerOfTheReport) {
  // The fixture's entry points are visible, so the frame of the caller names
  // them; the report's own frames come before it in the walk.
  struct Case {
    // The name serves twice: to look up the entry point in the library and to find it in the first
    // frame of the log.
    const char* caller;
    // Restores the real signature of the looked-up address. The two entry points take different
    // function pointers, so each case brings its own cast.
    void (*call)(void* caller);
  };
  const Case cases[] = {
      {"talvern_backtrace_fixture_assert",
       [](void* caller) {
         // The fixture receives the report function as an argument, so the call to it comes from
         // the library's code and not from this program.
         reinterpret_cast<void (*)(decltype(&AssertFailed))>(caller)(&AssertFailed);
       }},
      {"talvern_backtrace_fixture_unexpected",
       [](void* caller) {
         reinterpret_cast<void (*)(decltype(&ReportUnexpectedError))>(caller)(
             &ReportUnexpectedError);
       }},
  };
  // Frame lines carry a resolved module path, so the configured path is normalized before the two
  // are compared as text.
  const std::string fixture = std::filesystem::path(TALVERN_BACKTRACE_FIXTURE).lexically_normal();
  ChildVisibleDir dir;
  setenv(ModeVariable, "log stack", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caller);
    // Each case gets a file of its own. Log files are appended to, so in a shared one the second
    // line would still belong to the first case.
    std::string path = dir / (std::string(c.caller) + ".log");
    setenv(LogFileVariable, path.c_str(), 1);
    EXPECT_EXIT(
        {
          auto library = SharedLibraryUnix::Load(Utf8ToUtf16(fixture), 0);
          c.call(library->CheckedSymbolAddress(c.caller));
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^$");
    // The report takes the first line of the log and the frames follow, so the second line is the
    // frame the walk started at.
    std::istringstream log(ReadFile(path));
    std::string report;
    std::string firstFrame;
    std::getline(log, report);
    std::getline(log, firstFrame);
    // Searching backwards from position 0 can match only there, so this tests that the line starts
    // with the fixture's path.
    EXPECT_EQ(firstFrame.rfind(fixture, 0), 0u) << firstFrame;
    // The blank after the name keeps a longer symbol with the same beginning from matching.
    EXPECT_NE(firstFrame.find(std::string("( ") + c.caller + " "), std::string::npos) << firstFrame;
  }
}

TEST_F(AssertMode, ObserverSeesEveryReportEvenWhenActionsAreDisabled) {
  setenv(ModeVariable, "bogus", 1);
  // Uncut, the report on this expression would have 644 characters: 600 for the expression and 44
  // for the text around it. The expected length of 539 shows that the observer gets a shortened
  // report.
  std::string longExpression(600, 'e');
  EXPECT_EXIT(
      {
        Common::Testing::SetAssertionObserver(
            [](const char* expression, const char* file, int line, const char* report) {
              // Prints the full length but only the first 40 characters of the report, which is
              // why the first pattern stops at "widget.cp" although it states a length of 50.
              std::fprintf(stderr, "[%s|%s|%d|%zu|%.40s]\n", expression ? "expr" : "none", file,
                           line, std::strlen(report), report);
            });
        AssertFailed("x == 1", "widget.cpp", 42);
        AssertFailed(longExpression.c_str(), "widget.cpp", 43);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^\\[expr\\|widget.cpp\\|42\\|50\\|Assertion failed: x == 1, file widget.cp\\]\n"
      "\\[expr\\|widget.cpp\\|43\\|539\\|Assertion failed: eeeeeeeeeeeeeeeeeeeeee\\]\n$");
}

TEST_F(AssertMode, UnexpectedErrorNamesModuleFileAndSystemText) {
  setenv(ModeVariable, "4", 1);
  std::string module = GetModuleFileName();
  // With an empty name the pattern below would no longer require the report to name its module.
  ASSERT_FALSE(module.empty());
  EXPECT_EXIT(
      {
        Common::Testing::SetAssertionObserver(
            [](const char* expression, const char*, int line, const char*) {
              // An unexpected error has no expression, so the observer gets null there and prints
              // "none". Its line is expected before the report, which fixes the order of observer
              // and log.
              std::fprintf(stderr, "observed %s %d\n", expression ? "expr" : "none", line);
            });
        ReportUnexpectedError(ENOENT, "map.cpp", 7, "opening the map");
        ReportUnexpectedError(EACCES, "map.cpp", 8);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^observed none 7\n" + module +
          ": map.cpp:7: opening the map: Unexpected error: No such file or directory\\.\n"
          "observed none 8\n" +
          module + ": map.cpp:8: Unexpected error: Permission denied\\.\n$");
}

TEST_F(AssertMode, LogFileIsCreatedPrivateAndAppended) {
  ChildVisibleDir dir;
  std::string path = dir / "asserts.log";
  setenv(ModeVariable, "log", 1);
  setenv(LogFileVariable, path.c_str(), 1);
  EXPECT_EXIT(AssertAndExit(), ::testing::ExitedWithCode(0), NothingButReturn);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // The mask drops the file type and keeps the permission bits along with the set-id and sticky
  // bits, so none of those may be set either.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // A second process opens the same file again. Truncating it at that point would leave one report
  // where two are expected.
  EXPECT_EXIT(AssertAndExit(), ::testing::ExitedWithCode(0), NothingButReturn);
  EXPECT_EQ(ReadFile(path), std::string(Report) + "\n" + Report + "\n");
}

TEST_F(AssertMode, LogFileKeepsWhatWasThere) {
  ChildVisibleDir dir;
  std::string path = dir / "asserts.log";
  // The child passes here too before it reports and writes the same text again, so the expected
  // content does not depend on who wrote it last.
  WriteFile(path, "earlier\n");
  setenv(ModeVariable, "4", 1);
  setenv(LogFileVariable, path.c_str(), 1);
  EXPECT_EXIT(AssertAndExit(), ::testing::ExitedWithCode(0), NothingButReturn);
  EXPECT_EQ(ReadFile(path), std::string("earlier\n") + Report + "\n");
}

TEST_F(AssertMode, UnusableLogFileLeavesReportsOnStandardError) {
  ChildVisibleDir dir;
  std::string target = dir / "target.log";
  std::string link = dir / "link.log";
  WriteFile(target, "");
  // A death-test child passes here again and finds the link made.
  ASSERT_TRUE(symlink(target.c_str(), link.c_str()) == 0 || errno == EEXIST);
  // The three cases are a file in a directory that does not exist, a symbolic link to an existing
  // file, and an empty name. For each the report is expected on standard error.
  const std::string paths[] = {dir / "missing/asserts.log", link, ""};
  setenv(ModeVariable, "log", 1);
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    setenv(LogFileVariable, path.c_str(), 1);
    EXPECT_EXIT(AssertAndExit(), ::testing::ExitedWithCode(0), ReportOnly);
  }
  // Nothing was written through the link.
  EXPECT_EQ(ReadFile(target), "");
}

TEST_F(AssertMode, LogTargetCanBeStandardOutput) {
  ChildVisibleDir dir;
  std::string captured = dir / "stdout.txt";
  setenv(ModeVariable, "log", 1);
  // This value and "stderr" below select a stream and are not taken as file names.
  setenv(LogFileVariable, "stdout", 1);
  EXPECT_EXIT(
      {
        if (!std::freopen(captured.c_str(), "w", stdout)) {
          // Any code other than 0 fails the check below, so a failed redirection is not mistaken
          // for a missing report.
          std::exit(2);
        }
        AssertAndExit();
      },
      ::testing::ExitedWithCode(0), NothingButReturn);
  EXPECT_EQ(ReadFile(captured), std::string(Report) + "\n");

  setenv(LogFileVariable, "stderr", 1);
  EXPECT_EXIT(AssertAndExit(), ::testing::ExitedWithCode(0), ReportOnly);
}

// Exit handlers run in reverse order: this one was registered before the log
// file was opened, so it runs after the file was closed.
void ReportDuringExit() { AssertFailed("late", "widget.cpp", 99); }

TEST_F(AssertMode, ReportsAfterTheLogFileClosedGoToStandardError) {
  ChildVisibleDir dir;
  std::string path = dir / "asserts.log";
  setenv(ModeVariable, "log", 1);
  setenv(LogFileVariable, path.c_str(), 1);
  // The handler has to be registered before the first report, which opens the log file. Registered
  // later, it would run while the file is still open, and the late report would land there.
  EXPECT_EXIT(
      {
        std::atexit(ReportDuringExit);
        AssertAndExit();
      },
      ::testing::ExitedWithCode(0),
      "^returned\nAssertion failed: late, file widget.cpp, line 99\n$");
  EXPECT_EQ(ReadFile(path), std::string(Report) + "\n");
}

TEST_F(AssertMode, ConcurrentReportsEachWriteWholeLines) {
  ChildVisibleDir dir;
  std::string path = dir / "asserts.log";
  constexpr int Threads = 4;
  constexpr int ReportsPerThread = 25;
  setenv(ModeVariable, "log", 1);
  setenv(LogFileVariable, path.c_str(), 1);
  EXPECT_EXIT(
      {
        std::vector<std::thread> threads;
        for (int t = 0; t < Threads; ++t) {
          // The count is a compile-time constant, so the lambda can use it without capturing it.
          threads.emplace_back([] {
            for (int i = 0; i < ReportsPerThread; ++i) {
              AssertFailed("x == 1", "widget.cpp", 42);
            }
          });
        }
        for (auto& thread : threads) {
          // std::exit must not run before each thread has made its 25 reports, or the exact count
          // below would not hold.
          thread.join();
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
  std::istringstream lines(ReadFile(path));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    // Two writes mixed into each other would show up here as a line that differs from the report.
    // The count of 100 then shows that none was lost.
    EXPECT_EQ(line, Report);
  }
  EXPECT_EQ(count, Threads * ReportsPerThread);
}

// A report runs to its end also when its thread is stopped meanwhile (the log
// write, the backtrace and the debugger probe reach cancellation points); the
// thread then stops at its next cancellation point after the report. A thread
// that ends itself from inside a report unwinds out of it.
TEST_F(AssertMode, AThreadStoppedInsideAReportEndsAndTheProcessLives) {
  using Stop = ThreadTesting::SteppingThread::Stop;
  struct Case {
    const char* name;
    Stop stop;
  };
  const Case cases[] = {
      {"stopped while it lingers in the observer", Stop::ByOwnerWhileInside},
      {"stopped while it reports over and over", Stop::ByOwnerWhileStepping},
      {"ends itself in the observer", Stop::Itself},
  };
  // Selects the actions that take the report through the log write, the backtrace and the debugger
  // probe, where a stop can take effect.
  setenv(ModeVariable, "log stack break event", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reports may come first on standard error, so the pattern fixes only the last line. Reaching
    // it shows that the process outlived the stopped thread.
    EXPECT_EXIT(
        {
          Common::Testing::SetAssertionObserver([](const char*, const char*, int, const char*) {
            // The observer is called from within AssertFailed, so this point is reached while a
            // report is under way.
            ThreadTesting::SteppingThread::ReachedInside();
          });
          const bool stopped = ThreadTesting::SteppingThread::StopInside(
              c.stop, [] { AssertFailed("x == 1", "widget.cpp", 42); });
          std::fprintf(stderr, "stopped %d\n", stopped);
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "(^|\n)stopped 1\n$");
  }
}

TEST(Assert, MacroReportsOnlyFailedConditions) {
  std::vector<std::string> reports;
  // This test runs in the test process itself. The observer gathers the reports, so the outcome
  // does not depend on the mode in force.
  Common::Testing::SetAssertionObserver(
      [&reports](const char*, const char*, int, const char* report) { reports.push_back(report); });
  int value = 1;
  TALVERN_ASSERT(value == 1);
  EXPECT_TRUE(reports.empty());
  ::testing::internal::CaptureStderr();
  TALVERN_ASSERT(value == 2);
  ::testing::internal::GetCapturedStderr();
  // The observer refers to the local vector, so it is removed before the vector goes away. This
  // also has to precede the ASSERT below, which leaves the test when it fails.
  Common::Testing::SetAssertionObserver({});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("Assertion failed: value == 2, file "), std::string::npos)
      << reports[0];
  EXPECT_NE(reports[0].find("assert_test.cpp"), std::string::npos) << reports[0];
}

}  // namespace
