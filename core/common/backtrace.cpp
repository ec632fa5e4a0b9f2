// Capture and formatting of the calling thread's backtrace.
#include "common/backtrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "backtrace_line.h"
#include "module_path_internal.h"

namespace {

using Common::Detail::BacktraceFrame;

struct FreeDeleter {
  void operator()(void* block) const { std::free(block); }
};

// The name as the demangler gives it, or null when it is no mangled name or
// memory ran out. The demangler reports both through its status and never
// throws.
std::unique_ptr<char, FreeDeleter> Demangle(const char* name) noexcept {
  int status = 0;
  std::unique_ptr<char, FreeDeleter> demangled(
      abi::__cxa_demangle(name, nullptr, nullptr, &status));
  if (status != 0) {
    demangled.reset();
  }
  return demangled;
}

// What the loader knows of returnAddress; the module path is written into
// modulePath (size bytes). Takes the loader's lock, reads nothing but the
// link of the running program and the working directory, and allocates
// nothing.
BacktraceFrame DescribeFrame(const void* returnAddress, char* modulePath, size_t size) noexcept {
  BacktraceFrame frame;
  frame.ReturnAddress = returnAddress;
  if (!returnAddress) {
    return frame;
  }
  // A return address may already lie past its function, after a call that
  // does not return; the byte before it is still part of the call.
  auto callSite = reinterpret_cast<uintptr_t>(returnAddress) - 1;
  Dl_info info{};
  link_map* module = nullptr;
  if (dladdr1(reinterpret_cast<void*>(callSite), &info, reinterpret_cast<void**>(&module),
              RTLD_DL_LINKMAP) == 0 ||
      !module) {
    return frame;
  }
  // The loader names the running program by the name it was started with,
  // which may be relative to a directory left since: the program's own link
  // (what an empty name resolves to) tells its file. A module named without
  // a '/' (the kernel's virtual one) has no file and keeps its name.
  const char* loadedName = info.dli_fname ? info.dli_fname : "";
  bool resolved = false;
  if (module->l_name[0] == '\0') {
    resolved = Common::Detail::ResolveModulePath("", modulePath, size);
  } else if (std::strchr(loadedName, '/')) {
    resolved = Common::Detail::ResolveModulePath(loadedName, modulePath, size);
  }
  if (!resolved) {
    std::snprintf(modulePath, size, "%s", loadedName);
  }
  frame.ModulePath = modulePath;
  // The load base is what the module's own addresses are relative to, which
  // is what addr2line takes for a position-independent file (and 0 for one
  // that is not, whose addresses are absolute).
  frame.ModuleOffset = callSite - module->l_addr;
  frame.Symbol = info.dli_sname;
  return frame;
}

// Describes, formats and hands on each of the count addresses, numbering them
// from 0.
void WalkFrames(void* const* addresses, int count, BacktraceCallback callback, void* context) {
  char modulePath[Common::Detail::ModulePathBufferSize];
  char line[BacktraceLineSize];
  for (int frame = 0; frame < count; ++frame) {
    Common::Detail::FormatBacktraceLine(
        DescribeFrame(addresses[frame], modulePath, sizeof(modulePath)), line, sizeof(line));
    if (!callback(frame, line, context)) {
      break;
    }
  }
}

}  // namespace

namespace Common::Detail {

void FormatBacktraceLine(const BacktraceFrame& frame, char* out, size_t size) noexcept {
  if (!frame.ModulePath) {
    char address[32];
    std::snprintf(address, sizeof(address), "[%p]", frame.ReturnAddress);
    std::snprintf(out, size, "%-40s", address);
    return;
  }
  std::unique_ptr<char, FreeDeleter> demangled;
  if (frame.Symbol) {
    demangled = Demangle(frame.Symbol);
  }
  const char* name = demangled ? demangled.get() : frame.Symbol ? frame.Symbol : "";
  char offset[24];
  std::snprintf(offset, sizeof(offset), "0x%" PRIxPTR, frame.ModuleOffset);
  std::snprintf(out, size, "%-30s ( %-40s  + %-6s) [%p]", frame.ModulePath, name, offset,
                frame.ReturnAddress);
}

void DumpBacktraceFrom(const void* returnAddress, BacktraceCallback callback, void* context,
                       int maxFrames) {
  if (!callback || maxFrames <= 0) {
    return;
  }
  // The report's own frames come first, so the capture goes deeper than the
  // lines wanted.
  void* addresses[BacktraceMaxFrames];
  int count = backtrace(addresses, BacktraceMaxFrames);
  int first = 0;
  while (first < count && addresses[first] != returnAddress) {
    ++first;
  }
  if (first == count) {
    first = 0;
  }
  WalkFrames(addresses + first, std::min(count - first, maxFrames), callback, context);
}

}  // namespace Common::Detail

void DumpBacktrace(BacktraceCallback callback, void* context, int maxFrames) {
  if (!callback || maxFrames <= 0) {
    return;
  }
  void* addresses[BacktraceMaxFrames];
  int count = backtrace(addresses, std::min(maxFrames, BacktraceMaxFrames));
  WalkFrames(addresses, count, callback, context);
}
