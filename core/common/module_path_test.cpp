/*
 * Checks the library path lookup from the inside out: first the joining and normalising of plain
 * texts, then the step that asks the system for the working directory or the running program, then
 * the widening of bytes, and last the public getters on the real process. The tables use fixed
 * names, so their results do not depend on how the test program was started. A failed lookup must
 * leave an empty text, which is why the buffer is compared after failures too.
 */
#include "common/module_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "module_path_internal.h"

namespace {

using Common::Detail::NormaliseModulePath;

TEST(ModulePath, NormalisesAgainstTheWorkingDirectory) {
  struct Case {
    const char* cwd;
    const char* name;
    const char* expected;  // null: no path can be formed
  };
  // In the first row "." is dropped, "a" is appended and then cut off again by "..", and "b" and
  // "lib.so" follow, giving "/work/dir/b/lib.so".
  const Case cases[] = {
      {"/work/dir", "./a/../b/lib.so", "/work/dir/b/lib.so"},
      {"/work/dir", "../lib.so", "/work/lib.so"},
      {"/work/dir", "../../../../lib.so", "/lib.so"},  // never above the root
      {"/work/dir", "a//b/./lib.so", "/work/dir/a/b/lib.so"},
      {"/work/dir/", "lib/x.so", "/work/dir/lib/x.so"},
      {"/work/dir", "a/...", "/work/dir/a/..."},  // three dots are a name
      {"/", "./x.so", "/x.so"},
      {"/w", "..", "/"},
      {"/w", "a/..", "/w"},
      {"/ignored", "/abs/./lib/../x.so", "/abs/x.so"},  // an absolute name stands alone
      {"/ignored", "//abs//x.so/", "/abs/x.so"},
      {nullptr, "/abs/x.so", "/abs/x.so"},
      {nullptr, "a/x.so", nullptr},
      {"relative/dir", "a/x.so", nullptr},
  };
  for (const Case& c : cases) {
    char out[Common::Detail::ModulePathBufferSize];
    bool ok = NormaliseModulePath(c.cwd, c.name, out, sizeof(out));
    SCOPED_TRACE(std::string(c.cwd ? c.cwd : "(null)") + " + " + c.name);
    EXPECT_EQ(ok, c.expected != nullptr);
    EXPECT_EQ(std::string(out), c.expected ? c.expected : "");
  }
}

TEST(ModulePath, ResultMustFitTheBuffer) {
  // "/a/b.so" has 7 characters, so 8 bytes with the terminator are just enough. When "b.so" is
  // added, 2 characters are already written and 2 + 1 + 4 + 1 = 8 is compared with the size, which
  // 7 bytes fail.
  char exact[8];
  EXPECT_TRUE(NormaliseModulePath("/a", "b.so", exact, sizeof(exact)));
  EXPECT_STREQ(exact, "/a/b.so");
  char small[7];
  EXPECT_FALSE(NormaliseModulePath("/a", "b.so", small, sizeof(small)));
  EXPECT_STREQ(small, "");

  // The directory alone has 4001 characters and fits. The long component would need 4001 + 1 + 200
  // + 1 = 4203 bytes, more than 4096, so the join fails there.
  std::string deep = "/" + std::string(4000, 'd');
  std::string name = std::string(200, 'n') + "/lib.so";
  char out[Common::Detail::ModulePathBufferSize];
  EXPECT_FALSE(NormaliseModulePath(deep.c_str(), name.c_str(), out, sizeof(out)));
  EXPECT_STREQ(out, "");
  // A long directory that ".." leaves again.
  EXPECT_TRUE(NormaliseModulePath(deep.c_str(), "../lib.so", out, sizeof(out)));
  // The directory is written out in full before ".." cuts it back to nothing, so it has to fit the
  // buffer even when the result is short.
  EXPECT_STREQ(out, "/lib.so");
}

TEST(ModulePath, NameWithoutSlashStandsForTheRunningProgram) {
  char executable[Common::Detail::ModulePathBufferSize];
  // readlink writes no terminator, so one byte is kept back for the zero stored below.
  ssize_t length = readlink("/proc/self/exe", executable, sizeof(executable) - 1);
  ASSERT_GT(length, 0);
  executable[length] = '\0';
  char cwd[Common::Detail::ModulePathBufferSize];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  // The root already ends in a slash; adding another would expect "//x.so", which normalising
  // never yields.
  std::string cwdSlash = std::string(cwd) == "/" ? "/" : std::string(cwd) + "/";
  struct Case {
    const char* loadedName;
    std::string expected;
  };
  const Case cases[] = {
      {"common_tests", executable},
      // The loader names the main program by an empty text when it was
      // started without a name.
      {"", executable},
      {nullptr, executable},
      {"/abs/./lib/../x.so", "/abs/x.so"},
      {"./sub/../x.so", cwdSlash + "x.so"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loadedName ? c.loadedName : "(null)");
    char out[Common::Detail::ModulePathBufferSize];
    EXPECT_TRUE(Common::Detail::ResolveModulePath(c.loadedName, out, sizeof(out)));
    EXPECT_EQ(std::string(out), c.expected);
  }
  // Of 4 bytes, 3 are left for the link text. readlink cuts a longer text without reporting it, so
  // a result that fills the whole room counts as a failure.
  char tooSmall[4];
  EXPECT_FALSE(Common::Detail::ResolveModulePath("", tooSmall, sizeof(tooSmall)));
  EXPECT_STREQ(tooSmall, "");
}

TEST(ModulePath, WideFormKeepsEveryByteRestorable) {
  // A byte from 0x80 up is added to 0xF800, so 0xE9 becomes 0xF8E9, while 0x7F is the last one
  // that stays as it is.
  String wide = Common::Detail::WidenModulePath("/x\xE9y\x7F\x80\xFF");
  EXPECT_EQ(wide, String(u"/x\uF8E9y\u007F\uF880\uF8FF"));
}

TEST(ModulePath, NamesTheFileThatHoldsThisCode) {
  // In this test program the runtime is linked into the executable itself.
  std::string path = GetModuleFilePath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path[0], '/');
  EXPECT_EQ(path.find("/./"), std::string::npos);
  struct stat module {
  }, executable{};
  ASSERT_EQ(stat(path.c_str(), &module), 0) << path;
  ASSERT_EQ(stat("/proc/self/exe", &executable), 0);
  // Device and inode together identify a file, so this holds even if the two paths reach it under
  // different spellings.
  EXPECT_EQ(module.st_dev, executable.st_dev);
  EXPECT_EQ(module.st_ino, executable.st_ino);

  // Ties the test to the name of its executable: renaming the program breaks this line and nothing
  // else here.
  EXPECT_EQ(GetModuleFileName(), "common_tests");
  EXPECT_EQ(GetModuleFilePathW(), Common::Detail::WidenModulePath(path));
}

}  // namespace
