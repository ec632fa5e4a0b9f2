/*
 * Checks the text of single frame lines and the walks that DumpBacktrace makes over real stacks,
 * with a callback that gathers the lines. The last test goes through a fixture library: it takes a
 * backtrace from hidden code there, parses the lines back into module, name and offset, and holds
 * each offset against the executable segments in the library's ELF file. Where addr2line can
 * resolve a known address of the fixture, it must name the fixture's source for those frames too.
 */
#include "common/backtrace.h"

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/wait.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "backtrace_line.h"
#include "common/shared_library.h"
#include "common/utf_conversion.h"

namespace {

TEST(BacktraceLine, NamesModuleOffsetAndVisibleSymbol) {
  using Common::Detail::BacktraceFrame;
  // The address is made up. Formatting only prints it and never reads what it points to.
  const auto* address = reinterpret_cast<const void*>(0x7f00);
  struct Case {
    BacktraceFrame frame;
    const char* expected;
  };
  // The module is padded to 30 columns, the name to 40 and the offset to 6, so "0x1a" gets two
  // blanks before the bracket. A line without a module is the bracketed address padded to 40.
  const Case cases[] = {
      {{address, "/lib/libx.so", 0x1a, "_ZN3foo3barEv"},
       "/lib/libx.so                   ( foo::bar()                                + 0x1a  ) "
       "[0x7f00]"},
      // Hidden code has no name; the offset alone places it.
      {{address, "/lib/libx.so", 0x4256, nullptr},
       "/lib/libx.so                   (                                           + 0x4256) "
       "[0x7f00]"},
      // A name that is not mangled stays as it is.
      {{address, "/lib/libc.so.6", 0x29d90, "__libc_start_main"},
       "/lib/libc.so.6                 ( __libc_start_main                         + 0x29d90) "
       "[0x7f00]"},
      // Long fields are not cut to their columns.
      {{address, "/opt/a(b)/a-module-path-longer-than-its-column.so", 0x123456789, "_Z1fv"},
       "/opt/a(b)/a-module-path-longer-than-its-column.so ( f()"
       "                                       + 0x123456789) [0x7f00]"},
      // No module holds the address.
      {{address, nullptr, 0, nullptr}, "[0x7f00]                                "},
  };
  for (const Case& c : cases) {
    char line[BacktraceLineSize];
    Common::Detail::FormatBacktraceLine(c.frame, line, sizeof(line));
    EXPECT_EQ(std::string(line), c.expected) << c.expected;
  }
}

TEST(BacktraceLine, LongLinesAreCut) {
  std::string longPath = "/lib/" + std::string(3000, 'a') + ".so";
  Common::Detail::BacktraceFrame frame{reinterpret_cast<const void*>(0x1), longPath.c_str(), 0x1,
                                       "_Z1fv"};
  char line[64];
  Common::Detail::FormatBacktraceLine(frame, line, sizeof(line));
  // The path alone has 3008 characters, so the 64-byte buffer is filled with 63 of them and the
  // terminating zero.
  EXPECT_EQ(std::strlen(line), sizeof(line) - 1);
}

struct Collected {
  std::vector<int> Indices;
  std::vector<std::string> Lines;
  // High enough that a walk of 64 frames is never stopped by it.
  size_t StopAfter = 1000;
};

bool Collect(int frameIndex, const char* line, void* context) {
  auto* collected = static_cast<Collected*>(context);
  collected->Indices.push_back(frameIndex);
  // The walk formats each frame into the same buffer, so the line has to be copied before
  // returning.
  collected->Lines.emplace_back(line);
  // Returning false ends the walk. With StopAfter at 1 the first frame is stored and the
  // comparison 1 < 1 then stops it.
  return collected->Indices.size() < collected->StopAfter;
}

TEST(Backtrace, WalksTheFramesInOrderUpToTheLimit) {
  Collected all;
  DumpBacktrace(Collect, &all, 64);
  ASSERT_GE(all.Indices.size(), 3u);
  for (size_t i = 0; i < all.Indices.size(); ++i) {
    // The indices handed to the callback start at 0 and have no gaps.
    EXPECT_EQ(all.Indices[i], static_cast<int>(i));
    EXPECT_FALSE(all.Lines[i].empty());
  }
  // The frames of this program are named by its module.
  bool namesThisProgram = false;
  for (const std::string& line : all.Lines) {
    namesThisProgram = namesThisProgram || line.find("common_tests") != std::string::npos;
  }
  EXPECT_TRUE(namesThisProgram) << all.Lines[0];

  Collected limited;
  DumpBacktrace(Collect, &limited, 2);
  EXPECT_EQ(limited.Indices.size(), 2u);

  Collected none;
  // A limit of 0 returns before anything is captured, so the callback is not called at all.
  DumpBacktrace(Collect, &none, 0);
  EXPECT_TRUE(none.Indices.empty());
}

TEST(Backtrace, StopsWhenTheCallbackSaysSo) {
  Collected first;
  first.StopAfter = 1;
  DumpBacktrace(Collect, &first, 64);
  EXPECT_EQ(first.Indices.size(), 1u);
}

// The parts of a frame line in a module.
struct FrameLine {
  std::string Module;
  std::string Name;
  uint64_t Offset = 0;
};

std::string TrimmedRight(std::string text) {
  // For text that is empty or all blanks the search gives npos, and npos + 1 wraps to 0, so
  // everything is erased. The blank name column of a hidden function becomes an empty string this
  // way.
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

// "module ( name  + 0xoffset) [address]", the columns padded with blanks.
std::optional<FrameLine> ParseFrameLine(const std::string& line) {
  size_t open = line.find(" ( ");
  size_t plus = line.rfind(" + 0x");
  // A line without a module holds only the address and neither separator, so it ends here. The
  // order check keeps the length computed below from wrapping around.
  if (open == std::string::npos || plus == std::string::npos || plus < open ||
      line.find(") [", plus) == std::string::npos) {
    return std::nullopt;
  }
  // The name starts 3 characters after open, behind " ( ", and the digits start 5 after plus,
  // behind " + 0x". The conversion stops at the padding or the bracket after them.
  return FrameLine{TrimmedRight(line.substr(0, open)),
                   TrimmedRight(line.substr(open + 3, plus - open - 3)),
                   std::stoull(line.substr(plus + 5), nullptr, 16)};
}

// A half-open range: Begin belongs to the segment, End does not.
struct Segment {
  uint64_t Begin;
  uint64_t End;
};

// The executable loaded segments of a 64-bit ELF file, in the addresses the
// file itself uses; empty when the file is no such file.
std::vector<Segment> CodeSegments(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Elf64_Ehdr header{};
  if (bytes.size() < sizeof(header)) {
    return {};
  }
  // Copying into a structure avoids reading the bytes through a pointer that may not be aligned
  // for it.
  std::memcpy(&header, bytes.data(), sizeof(header));
  // The program header table is walked in steps of sizeof(Elf64_Phdr), so a file with another
  // entry size is refused along with other formats.
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_phentsize != sizeof(Elf64_Phdr)) {
    return {};
  }
  std::vector<Segment> segments;
  for (uint64_t i = 0; i < header.e_phnum; ++i) {
    uint64_t at = header.e_phoff + i * sizeof(Elf64_Phdr);
    // A table that runs past the end of the file gives no segments at all rather than a partial
    // list.
    if (at + sizeof(Elf64_Phdr) > bytes.size()) {
      return {};
    }
    Elf64_Phdr segment{};
    std::memcpy(&segment, bytes.data() + at, sizeof(segment));
    // Frames point into code, so loaded segments that are not executable do not count.
    if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X)) {
      segments.push_back({segment.p_vaddr, segment.p_vaddr + segment.p_memsz});
    }
  }
  return segments;
}

bool InsideAny(const std::vector<Segment>& segments, uint64_t offset) {
  for (const Segment& segment : segments) {
    if (offset >= segment.Begin && offset < segment.End) {
      return true;
    }
  }
  return false;
}

// What addr2line says of offset in module; nothing when it cannot be run.
std::optional<std::string> Addr2Line(const std::string& module, uint64_t offset) {
  char hex[24];
  std::snprintf(hex, sizeof(hex), "0x%" PRIx64, offset);
  // The time limit keeps a stuck tool from holding up the test, and its error messages are dropped
  // so that they do not clutter the test's output.
  std::string command = "timeout 30 addr2line -e '" + module + "' " + hex + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    return std::nullopt;
  }
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof(buffer), pipe)) {
    output += buffer;
  }
  int status = pclose(pipe);
  // 127: no such program, addr2line or timeout.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) == 127) {
    return std::nullopt;
  }
  return output;
}

// Whether addr2line names the fixture's source for knownCode, an address in
// it: it takes the program and the library's debug information.
bool ResolvesFixtureLines(const std::string& module, void* knownCode) {
  Dl_info info{};
  link_map* loaded = nullptr;
  if (dladdr1(knownCode, &info, reinterpret_cast<void**>(&loaded), RTLD_DL_LINKMAP) == 0 ||
      !loaded) {
    return false;
  }
  // Subtracting the load base turns the address in memory into the one the file uses, the same
  // step that gives a frame line its offset.
  std::optional<std::string> source =
      Addr2Line(module, reinterpret_cast<uintptr_t>(knownCode) - loaded->l_addr);
  return source && source->find("backtrace_fixture.cpp:") != std::string::npos;
}

using CaptureFunction = void (*)(void (*dump)(BacktraceCallback, void*, int),
                                 BacktraceCallback callback, void* context);

TEST(Backtrace, FramesOfHiddenCodeNameTheirModuleAndAnOffsetInsideIt) {
  // Normalized because the module of a frame line is compared with it for equality below.
  const std::string fixturePath =
      std::filesystem::path(TALVERN_BACKTRACE_FIXTURE).lexically_normal();
  auto library = SharedLibraryUnix::Load(Utf8ToUtf16(fixturePath), 0);
  auto capture = reinterpret_cast<CaptureFunction>(
      library->CheckedSymbolAddress("talvern_backtrace_fixture_capture"));
  Collected all;
  // The library gets DumpBacktrace as an argument and calls it from its own code, which puts the
  // fixture's frames on the stack.
  capture(&DumpBacktrace, Collect, &all);

  std::vector<FrameLine> fixtureFrames;
  for (const std::string& line : all.Lines) {
    std::optional<FrameLine> frame = ParseFrameLine(line);
    if (frame && frame->Module == fixturePath) {
      fixtureFrames.push_back(*frame);
    }
  }
  // The hidden function, then the entry point that called it.
  ASSERT_EQ(fixtureFrames.size(), 2u) << testing::PrintToString(all.Lines);
  // The loader knows visible symbols only, so the hidden function is identified by its module and
  // offset alone.
  EXPECT_EQ(fixtureFrames[0].Name, "");
  EXPECT_EQ(fixtureFrames[1].Name, "talvern_backtrace_fixture_capture");

  std::vector<Segment> code = CodeSegments(fixturePath);
  // Without segments each offset check below would fail and hide the real cause.
  ASSERT_FALSE(code.empty());
  // Tried first on an entry point whose source is known. Without the tool or the debug information
  // the line check is skipped instead of failing.
  bool checkLines = ResolvesFixtureLines(fixturePath, reinterpret_cast<void*>(capture));
  for (const FrameLine& frame : fixtureFrames) {
    EXPECT_TRUE(InsideAny(code, frame.Offset)) << frame.Name << " 0x" << std::hex << frame.Offset;
    if (checkLines) {
      std::optional<std::string> source = Addr2Line(fixturePath, frame.Offset);
      // Once the trial has worked, a missing answer counts as a failure, since the empty string
      // does not contain the source name.
      EXPECT_NE(source.value_or("").find("backtrace_fixture.cpp:"), std::string::npos)
          << source.value_or("(no output)");
    }
  }
}

}  // namespace
