// Closing through the C library's own functions, with the close-check mode.
#include "common/safe_close.h"

#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {

enum CloseMode : int { ReturnFailure = 0, AbortProcess = 1, BreakIntoDebugger = 2 };

CloseMode ReadCloseMode() {
  // A privileged process does not let its environment relax the check.
  const char* value = secure_getenv("KORVANE_SAFE_CLOSE");
  if (!value) {
    return AbortProcess;
  }
  if (std::strstr(value, "break")) {
    return BreakIntoDebugger;
  }
  if (std::strstr(value, "abort")) {
    return AbortProcess;
  }
  return ReturnFailure;
}

CloseMode Mode() {
  static const CloseMode mode = ReadCloseMode();
  return mode;
}

// The mode is fixed when the library is loaded, not when the first close
// happens, so a later change of the environment has no effect.
__attribute__((constructor)) void FixModeAtLoad() { Mode(); }

// Returns after the trap only when a debugger continues the process.
void RaiseBreakpoint() { std::raise(SIGTRAP); }

void* LibcSymbol(const char* name) {
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer must see every close: a descriptor number that one
  // thread closes unseen and another thread gets back looks like a race.
  return dlsym(RTLD_DEFAULT, name);
#else
  // The handle is never closed: the C library stays loaded for the life of the
  // process, and the functions taken from it must stay valid.
  static void* const libc = dlopen("libc.so.6", RTLD_NOW);
  return libc ? dlsym(libc, name) : nullptr;
#endif
}

// Looked up on first use. Concurrent first uses may both look up; each
// stores the same value.
template <typename Function>
Function Resolve(std::atomic<Function>& slot, const char* name) {
  Function function = slot.load(std::memory_order_acquire);
  if (!function) {
    function = reinterpret_cast<Function>(LibcSymbol(name));
    if (!function) {
      // Without the C library's own function there is nothing safe to call.
      if (Mode() == BreakIntoDebugger) {
        RaiseBreakpoint();
      }
      std::abort();
    }
    slot.store(function, std::memory_order_release);
  }
  return function;
}

std::atomic<int (*)(int)> LibcClose{nullptr};
std::atomic<int (*)(FILE*)> LibcFclose{nullptr};

// The mode's action on a descriptor that was not open; result and errno are
// passed back unchanged when the mode lets the caller go on.
int ActOnBadDescriptor(int result) {
  int savedErrno = errno;
  switch (Mode()) {
    case BreakIntoDebugger:
      RaiseBreakpoint();
      break;
    case AbortProcess:
      std::abort();
    case ReturnFailure:
      break;
  }
  errno = savedErrno;
  return result;
}

}  // namespace

int SafeClose(int fd) {
  int result = Resolve(LibcClose, "close")(fd);
  if (result == 0 || errno != EBADF) {
    return result;
  }
  return ActOnBadDescriptor(result);
}

int SafeFclose(FILE* stream) {
  if (!stream) {
    errno = EBADF;
    return ActOnBadDescriptor(EOF);
  }
  int result = Resolve(LibcFclose, "fclose")(stream);
  // Only a stream whose descriptor was not open shows the fault that the mode
  // guards against; a failed final flush means lost data, which the caller
  // must hear about instead of the process dying.
  if (result == 0 || errno != EBADF) {
    return result;
  }
  return ActOnBadDescriptor(result);
}
