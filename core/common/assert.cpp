// Assertion reports and the actions of the process assertion mode.
#include "common/assert.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "assert_mode.h"
#include "backtrace_line.h"
#include "common/assert_testing.h"
#include "common/cancellation_disabled.h"
#include "common/safe_close.h"
#include "common/trace.h"
#include "module_path_internal.h"
#include "unix/drop_exceptions.h"

namespace {

using namespace Common::Detail;

constexpr size_t ReportBufferSize = 540;
constexpr size_t SystemTextSize = 4096;
constexpr int ReportFrames = 32;
constexpr size_t EventTextChunk = 1024;

constexpr uint32_t AssertionLevel = 5;
constexpr uint32_t AssertionFacility = 0;
constexpr uint32_t AssertionCode = 27;

using AssertionEventHook = void (*)(uint32_t level, uint32_t facility, uint32_t code,
                                    const char* text);
constinit AssertionEventHook EventHook = &TraceAssertion;

struct FreeDeleter {
  void operator()(void* block) const { std::free(block); }
};

struct SafeFcloseDeleter {
  void operator()(FILE* stream) const { SafeFclose(stream); }
};

// Set once under ModeOnce and only read afterwards.
std::once_flag ModeOnce;
uint32_t Mode = AssertDefaultMode;

// The log target is standard error until the mode names another. The exit
// handler closes the log file and points the target back at standard error
// under LogLock, so no report writes to a closed stream.
std::mutex LogLock;
FILE* LogTarget = nullptr;                         // borrowed; guarded by LogLock
std::unique_ptr<FILE, SafeFcloseDeleter> LogFile;  // guarded by LogLock

std::mutex ObserverLock;
std::shared_ptr<const Common::Testing::AssertionObserver> Observer;  // guarded by ObserverLock

void CloseLogFileAtExit() {
  std::unique_ptr<FILE, SafeFcloseDeleter> closing;
  {
    std::lock_guard<std::mutex> guard(LogLock);
    closing = std::move(LogFile);
    LogTarget = stderr;
  }
}

// Only the "log" bit makes the log file matter. A path is opened for
// appending, never through a symbolic link and readable by the owner alone,
// since reports may hold internal details; when it cannot be opened the
// target stays standard error.
void OpenLogTarget() {
  const char* name = secure_getenv("KORVANE_SAFE_ASSERT_LOGFILE");
  if (!name) {
    return;
  }
  if (std::strcmp(name, "stdout") == 0) {
    LogTarget = stdout;
    return;
  }
  if (std::strcmp(name, "stderr") == 0) {
    return;
  }
  int fd = open(name, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return;
  }
  FILE* stream = fdopen(fd, "a");
  if (!stream) {
    SafeClose(fd);
    return;
  }
  LogFile.reset(stream);
  LogTarget = stream;
  std::atexit(CloseLogFileAtExit);
}

void ReadMode() {
  std::lock_guard<std::mutex> guard(LogLock);
  LogTarget = stderr;
  // A privileged process does not take its diagnostics settings (and above
  // all a file to write to) from its environment.
  const char* value = secure_getenv("KORVANE_SAFE_ASSERT");
  if (!value || value[0] == '\0') {
    Mode = AssertDefaultMode;
    return;
  }
  Mode = ParseAssertMode(value);
  if (Mode != AssertDisabled && (Mode & AssertLog)) {
    OpenLogTarget();
  }
}

void WriteLogLine(const char* text) {
  std::lock_guard<std::mutex> guard(LogLock);
  std::fputs(text, LogTarget);
  std::fputc('\n', LogTarget);
  // A report followed by abort must not be lost in a buffer.
  std::fflush(LogTarget);
}

// A copy of the text where a debugger can inspect it.
void KeepDebugCopy(const char* text) {
  char copy[ReportBufferSize];
  size_t length = strnlen(text, sizeof(copy) - 1);
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  // Keeps the copy from being optimised away.
  asm volatile("" : : "r"(copy) : "memory");
}

// The backtrace lines for the event hook, joined by line feeds. It grows in
// steps of EventTextChunk bytes; a walk has at most ReportFrames lines of at
// most BacktraceLineSize bytes, so it stays bounded. When memory runs out the
// lines collected so far are kept.
class EventText {
 public:
  EventText() { Grow(EventTextChunk); }

  void Append(const char* line) {
    size_t lineLength = std::strlen(line);
    size_t needed = Length + (Length ? 1 : 0) + lineLength + 1;
    if (needed > Capacity &&
        !Grow((needed + EventTextChunk - 1) / EventTextChunk * EventTextChunk)) {
      return;
    }
    if (Length) {
      Data.get()[Length++] = '\n';
    }
    std::memcpy(Data.get() + Length, line, lineLength + 1);
    Length += lineLength;
  }

  const char* Text() const { return Data ? Data.get() : nullptr; }

 private:
  bool Grow(size_t capacity) {
    void* grown = std::realloc(Data.get(), capacity);
    if (!grown) {
      return false;
    }
    static_cast<void>(Data.release());  // realloc has taken the old block over
    Data.reset(static_cast<char*>(grown));
    if (Capacity == 0) {
      Data.get()[0] = '\0';
    }
    Capacity = capacity;
    return true;
  }

  std::unique_ptr<char, FreeDeleter> Data;
  size_t Length = 0;
  size_t Capacity = 0;
};

struct StackWalk {
  uint32_t Mode;
  EventText* Event;  // null unless the mode has "event"
};

bool OnFrame(int /*frameIndex*/, const char* line, void* context) {
  auto* walk = static_cast<StackWalk*>(context);
  if (walk->Mode & AssertDebug) {
    KeepDebugCopy(line);
  }
  if (walk->Mode & AssertLog) {
    WriteLogLine(line);
  }
  if (walk->Event) {
    walk->Event->Append(line);
  }
  return true;
}

// Reads "TracerPid:" of /proc/self/status: not 0 while a debugger is attached.
bool DebuggerAttached() {
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  char status[4096];
  size_t length = 0;
  while (length < sizeof(status) - 1) {
    ssize_t got = read(fd, status + length, sizeof(status) - 1 - length);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    length += static_cast<size_t>(got);
  }
  SafeClose(fd);
  status[length] = '\0';
  const char* field = std::strstr(status, "TracerPid:");
  return field && std::strtol(field + std::strlen("TracerPid:"), nullptr, 10) != 0;
}

void NotifyObserver(const char* expression, const char* file, int line, const char* report) {
  std::shared_ptr<const Common::Testing::AssertionObserver> observer;
  {
    std::lock_guard<std::mutex> guard(ObserverLock);
    observer = Observer;
  }
  if (observer) {
    // A report never throws, whatever a test's observer does.
    DropExceptions([&] { (*observer)(expression, file, line, report); });
  }
}

// The backtrace starts at the frame that caller returns into: the code that
// made the report. Runs with cancellation disabled: the log write, the
// backtrace and the debugger probe reach cancellation points, and reports are
// made from code that must not unwind (destructors, noexcept functions), so a
// Terminate that comes meanwhile waits until the report is done. Throws
// nothing but the unwinding of a thread that ends itself from an observer or
// an event hook.
void HandleReport(const char* expression, const char* file, int line, const char* report,
                  const void* caller) {
  const CancellationDisabled uncancellable;
  NotifyObserver(expression, file, line, report);
  std::call_once(ModeOnce, ReadMode);
  const uint32_t mode = Mode;
  if (mode == AssertDisabled) {
    return;
  }
  AssertionEventHook hook = EventHook;
  if (report) {
    if (mode & AssertDebug) {
      KeepDebugCopy(report);
    }
    if (mode & AssertLog) {
      WriteLogLine(report);
    }
    if ((mode & AssertEvent) && hook) {
      hook(AssertionLevel, AssertionFacility, AssertionCode, report);
    }
  }
  if ((mode & AssertStack) && (mode & (AssertDebug | AssertLog | AssertEvent))) {
    bool event = (mode & AssertEvent) && hook;
    EventText eventText;
    StackWalk walk{mode, event ? &eventText : nullptr};
    DumpBacktraceFrom(caller, OnFrame, &walk, ReportFrames);
    if (event && eventText.Text()) {
      hook(AssertionLevel, AssertionFacility, AssertionCode, eventText.Text());
    }
  }
  if (((mode & AssertMsgbox) && expression) || (mode & AssertBreak)) {
    if (DebuggerAttached()) {
      std::raise(SIGTRAP);
    }
  }
  if (mode & AssertAbort) {
    std::abort();
  }
}

const char* OrNull(const char* text) { return text ? text : "(null)"; }

}  // namespace

void AssertFailed(const char* expression, const char* file, int line) {
  char report[ReportBufferSize];
  int length = std::snprintf(report, sizeof(report), "Assertion failed: %s, file %s, line %d",
                             OrNull(expression), OrNull(file), line);
  HandleReport(expression, file, line, length < 0 ? nullptr : report, __builtin_return_address(0));
}

void ReportUnexpectedError(int errnoValue, const char* file, int line, const char* text) {
  char modulePath[ModulePathBufferSize];
  GetModuleFilePathInto(modulePath, sizeof(modulePath));
  const char* slash = std::strrchr(modulePath, '/');
  const char* moduleName = slash ? slash + 1 : modulePath;

  char systemText[SystemTextSize];
  const char* reason = strerror_r(errnoValue, systemText, sizeof(systemText));

  char report[ReportBufferSize];
  int length = std::snprintf(report, sizeof(report), "%s: %s:%u: %s%sUnexpected error: %s.",
                             moduleName, OrNull(file), static_cast<unsigned>(line),
                             text ? text : "", text ? ": " : "", reason);
  HandleReport(nullptr, file, line, length < 0 ? nullptr : report, __builtin_return_address(0));
}

namespace Common::Testing {

void SetAssertionObserver(AssertionObserver observer) {
  std::shared_ptr<const AssertionObserver> installed;
  if (observer) {
    installed = std::make_shared<const AssertionObserver>(std::move(observer));
  }
  std::lock_guard<std::mutex> guard(ObserverLock);
  Observer = std::move(installed);
}

}  // namespace Common::Testing
