#include "common/backtrace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "backtrace_line.h"

namespace {

TEST(BacktraceLine, SplitsDemanglesAndPads) {
  struct Case {
    const char* symbolLine;
    const char* expected;
  };
  const Case cases[] = {
      {"/lib/libx.so(_ZN3foo3barEv+0x1a) [0x7f00]",
       "/lib/libx.so                   ( foo::bar()                                + 0x1a  ) "
       "[0x7f00]"},
      // Without an offset the '+' is left out.
      {"/lib/libx.so(_ZN3foo3barEv) [0x7f00]",
       "/lib/libx.so                   ( foo::bar()                                        ) "
       "[0x7f00]"},
      // A frame without a symbol name.
      {"./prog(+0x1234) [0x55]",
       "./prog                         (                                           + 0x1234) "
       "[0x55]"},
      // A name that is not mangled stays as it is.
      {"/lib/libc.so.6(__libc_start_main+0x85) [0x7f]",
       "/lib/libc.so.6                 ( __libc_start_main                         + 0x85  ) "
       "[0x7f]"},
      // Parentheses inside the module path belong to the module.
      {"/opt/a(b)/lib.so(_Z1fv+0x1) [0x1]",
       "/opt/a(b)/lib.so               ( f()                                       + 0x1   ) "
       "[0x1]"},
      {"[0x7f00]", "[0x7f00]                                "},
  };
  for (const Case& c : cases) {
    char line[BacktraceLineSize];
    Common::Detail::FormatBacktraceLine(c.symbolLine, line, sizeof(line));
    EXPECT_EQ(std::string(line), c.expected) << c.symbolLine;
  }
}

TEST(BacktraceLine, LongLinesAreCut) {
  std::string longName = "/lib/libx.so(_Z" + std::string(3000, 'a') + "+0x1) [0x1]";
  char line[64];
  Common::Detail::FormatBacktraceLine(longName.c_str(), line, sizeof(line));
  EXPECT_EQ(std::strlen(line), sizeof(line) - 1);
}

struct Collected {
  std::vector<int> Indices;
  std::vector<std::string> Lines;
  size_t StopAfter = 1000;
};

bool Collect(int frameIndex, const char* line, void* context) {
  auto* collected = static_cast<Collected*>(context);
  collected->Indices.push_back(frameIndex);
  collected->Lines.emplace_back(line);
  return collected->Indices.size() < collected->StopAfter;
}

TEST(Backtrace, WalksTheFramesInOrderUpToTheLimit) {
  Collected all;
  DumpBacktrace(Collect, &all, 64);
  ASSERT_GE(all.Indices.size(), 3u);
  for (size_t i = 0; i < all.Indices.size(); ++i) {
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
  DumpBacktrace(Collect, &none, 0);
  EXPECT_TRUE(none.Indices.empty());
}

TEST(Backtrace, StopsWhenTheCallbackSaysSo) {
  Collected first;
  first.StopAfter = 1;
  DumpBacktrace(Collect, &first, 64);
  EXPECT_EQ(first.Indices.size(), 1u);
}

}  // namespace
