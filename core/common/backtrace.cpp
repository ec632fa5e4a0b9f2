// Capture and formatting of the calling thread's backtrace.
#include "common/backtrace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "backtrace_line.h"

namespace {

struct FreeDeleter {
  void operator()(void* block) const { std::free(block); }
};

// The name as the demangler gives it, or null when it is no mangled name.
// The result is owned by the caller.
std::unique_ptr<char, FreeDeleter> Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, FreeDeleter> demangled(
      abi::__cxa_demangle(name, nullptr, nullptr, &status));
  if (status != 0) {
    demangled.reset();
  }
  return demangled;
}

int Length(const char* begin, const char* end) { return static_cast<int>(end - begin); }

}  // namespace

namespace Common::Detail {

void FormatBacktraceLine(const char* symbolLine, char* out, size_t size) noexcept {
  // The module path may itself hold parentheses, so the name is the text
  // between the last ')' and the last '(' before it.
  const char* close = std::strrchr(symbolLine, ')');
  const char* open = nullptr;
  for (const char* p = symbolLine; close && p < close; ++p) {
    if (*p == '(') {
      open = p;
    }
  }
  if (!open) {
    std::snprintf(out, size, "%-40s", symbolLine);
    return;
  }
  const char* nameBegin = open + 1;
  const char* plus = static_cast<const char*>(std::memchr(nameBegin, '+', close - nameBegin));
  const char* nameEnd = plus ? plus : close;
  const char* offset = plus ? plus + 1 : close;
  const char* rest = close + 1;
  while (*rest == ' ') {
    ++rest;
  }

  // The demangler needs the name on its own; a name too long for the copy is
  // shown as it stands.
  char mangled[BacktraceLineSize];
  std::unique_ptr<char, FreeDeleter> demangled;
  size_t nameLength = static_cast<size_t>(nameEnd - nameBegin);
  if (nameLength > 0 && nameLength < sizeof(mangled)) {
    std::memcpy(mangled, nameBegin, nameLength);
    mangled[nameLength] = '\0';
    demangled = Demangle(mangled);
  }
  const char* name = demangled ? demangled.get() : nameBegin;
  int nameShown = demangled ? static_cast<int>(std::strlen(name)) : Length(nameBegin, nameEnd);

  std::snprintf(
      out, size, plus ? "%-30.*s ( %-40.*s  + %-6.*s) %s" : "%-30.*s ( %-40.*s    %-6.*s) %s",
      Length(symbolLine, open), symbolLine, nameShown, name, Length(offset, close), offset, rest);
}

}  // namespace Common::Detail

void DumpBacktrace(BacktraceCallback callback, void* context, int maxFrames) {
  if (!callback || maxFrames <= 0) {
    return;
  }
  void* addresses[BacktraceMaxFrames];
  int count = backtrace(addresses, std::min(maxFrames, BacktraceMaxFrames));
  std::unique_ptr<char*, FreeDeleter> symbols(backtrace_symbols(addresses, count));
  char line[BacktraceLineSize];
  for (int frame = 0; frame < count; ++frame) {
    if (symbols) {
      Common::Detail::FormatBacktraceLine(symbols.get()[frame], line, sizeof(line));
    } else {
      std::snprintf(line, sizeof(line), "%p", addresses[frame]);
    }
    if (!callback(frame, line, context)) {
      break;
    }
  }
}
