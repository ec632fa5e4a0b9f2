// The POSIX directory and its iterators, checked against their documented
// behaviour only: paths of entries, special directories, opening and
// creating files, every change with its code and paths, what iterators
// answer about every kind of entry, and the directory's control codes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "file/control_code_records.h"
#include "file/error_codes.h"
#include "file/file_system_type_name.h"
#include "file/posix_dir.h"
#include "file/posix_dir_testing.h"
#include "file/the_identifier.h"
#include "testing/assertion_log.h"
#include "testing/child_process.h"
#include "testing/object_model_doubles.h"
#include "testing/posix_dir_at.h"
#include "testing/temp_dir.h"

namespace {

using FileTesting::CurrentUmask;
using FileTesting::DropPrivileges;
using FileTesting::ErrnoOf;
using FileTesting::LinkStatus;
using FileTesting::Milliseconds;
using FileTesting::Narrow;
using FileTesting::ParamOf;
using FileTesting::PosixDirAt;
using FileTesting::RunInChild;
using FileTesting::Soil;
using FileTesting::Wide;
using FileTesting::WriteWhole;

// An unpaired surrogate: no charset can express it as a native name.
constexpr char16_t Unexpressible[] = {0xD800, 0};

// lstat does not follow links, so a dangling symbolic link counts as existing. The tests need this
// to tell a removed link from one whose target is gone.
bool Exists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

// Reads in pieces of 256 bytes until a read gives nothing. A failed read also ends the loop and
// returns what came before it, so a test notices the failure as contents that differ from the
// expected ones.
std::string ReadAll(i_file& file) {
  std::string contents;
  char buffer[256];
  for (;;) {
    uint64_t done = 0;
    file.Read(buffer, sizeof buffer, done);
    if (file.HasError() || done == 0) {
      return contents;
    }
    contents.append(buffer, done);
  }
}

// Expects one call to Write to take the whole text; a shorter count is a failure and is not
// retried.
void WriteText(o_file& file, const std::string& text) {
  uint64_t done = 0;
  file.Write(text.data(), text.size(), done);
  EXPECT_FALSE(file.HasError());
  EXPECT_EQ(done, text.size());
}

// An expected error: its code, the errno of its reason (-1 none, 0 not
// checked) and its path parameters ("" not checked, "(none)" absent).
struct Expected {
  // The fields are filled by position: {FileErrorOpen} checks the code alone, and
  // {FileErrorDelete, EISDIR, At("dir")} the code, the errno and the single path. Changes with two
  // paths leave Path empty and fill Path1 and Path2.
  uint32_t Code;
  int Errno = 0;
  std::string Path = "";
  std::string Path1 = "";
  std::string Path2 = "";
};

// Checks the code in each case and the other fields only where the caller set them. what names the
// table row in the failure message, since many rows share these lines.
void ExpectError(const Common::Error& error, const Expected& expected, const std::string& what) {
  EXPECT_EQ(error.GetCode(), expected.Code) << what << std::hex << " gave 0x" << error.GetCode();
  // Zero leaves the errno unchecked; -1 demands that the error has no errno reason, as when a name
  // was refused before a system call was made.
  if (expected.Errno != 0) {
    EXPECT_EQ(ErrnoOf(error), expected.Errno) << what;
  }
  if (!expected.Path.empty()) {
    EXPECT_EQ(ParamOf(error), expected.Path) << what;
  }
  if (!expected.Path1.empty()) {
    EXPECT_EQ(ParamOf(error, "path1"), expected.Path1) << what;
  }
  if (!expected.Path2.empty()) {
    EXPECT_EQ(ParamOf(error, "path2"), expected.Path2) << what;
  }
}

// The two path parameters, in whichever order they were given.
std::set<std::string> BothPaths(const Common::Error& error) {
  // A set, because the order of the two paths of a link is not part of what is checked. If both
  // parameters were the same, the set would shrink to one element and the comparison would fail.
  return {ParamOf(error, "path1"), ParamOf(error, "path2")};
}

// Binding a Unix socket creates its file, and the file remains after the descriptor is closed. The
// tests need only that entry, so nothing listens on it.
bool MakeSocketFile(const std::string& path) {
  const int descriptor = socket(AF_UNIX, SOCK_STREAM, 0);
  if (descriptor < 0) {
    return false;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // address is zeroed and the last byte is left out, so sun_path stays terminated. A path too long
  // for it would be cut, and the socket would then lie elsewhere.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool bound = bind(descriptor, reinterpret_cast<const sockaddr*>(&address),
                          sizeof address) == 0;
  close(descriptor);
  return bound;
}

// Each test gets a new temporary directory and a posix_dir over it. Temp is declared before Dir,
// since members are initialised in order of declaration and Dir takes its path from Temp; on
// destruction Dir goes first.
class PosixDirContract : public ::testing::Test {
 protected:
  static std::string PathText(i_dir& directory) { return Narrow(directory.GetPathText()); }
  template <typename Object>
  static std::unique_ptr<Object> Own(Object* object) {
    // The directory hands out raw pointers that the caller owns. Wrapping each result at once
    // frees it even when an ASSERT leaves the test early; a null result gives an empty pointer
    // that can be compared with nullptr.
    return std::unique_ptr<Object>(object);
  }
  std::string At(const std::string& name) const { return Temp / name; }

  Testing::TempDir Temp;
  std::unique_ptr<posix_dir> Dir = PosixDirAt(Temp.Path());
};

// ---- Paths of entries ----

TEST_F(PosixDirContract, NamesAreJoinedToThePathWithNormalisation) {
  // Each row gives the directory's path, the name that is joined to it and the expected text,
  // which ends in a slash. The rows cover "..", ".", doubled slashes, an absolute name that
  // replaces the path, climbing above the root, and the empty name, which means the directory
  // itself. Most of these paths need not exist, because opening a subdirectory does not look at
  // the disk.
  struct Case {
    const char* From;
    const char16_t* Name;
    const char* PathText;
  };
  const Case cases[] = {
      {"/a/b", u"../x", "/a/x/"},
      {"/a/b", u"/etc", "/etc/"},
      {"/", u"..", "/"},
      {"/a/b", u"x//y/./z/", "/a/b/x/y/z/"},
      {"/a/b", u".", "/a/b/"},
      {"/a/b", u"../../../..", "/"},
      {"/a/b", u"/", "/"},
      {"/a/b", u"/../c", "/c/"},
      {"/a/b", u"c/../../d", "/a/d/"},
      {"/", u"../x", "/x/"},
      {"/etc", u"", "/etc/"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<posix_dir> from = PosixDirAt(c.From);
    // The directory holds an error before the call, so the check below proves that success clears
    // it and not merely that none was set.
    Soil(*from);
    std::unique_ptr<posix_dir> sub = Own(from->OpenSubDir(c.Name));
    ASSERT_NE(sub, nullptr) << c.From << " + " << Narrow(c.Name);
    EXPECT_FALSE(from->HasError()) << c.From << " + " << Narrow(c.Name);
    EXPECT_EQ(PathText(*sub), c.PathText) << c.From << " + " << Narrow(c.Name);
  }
  EXPECT_EQ(PathText(*PosixDirAt("/etc")), "/etc/");
  EXPECT_EQ(PathText(*PosixDirAt("/")), "/");

  // The other ways to a directory object build the same paths.
  std::unique_ptr<posix_dir> from = PosixDirAt("/a/b");
  std::unique_ptr<i_dir> self = Own<i_dir>(from->OpenSelf());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(PathText(*self), "/a/b/");
  // The cast selects the OpenSubDir of the writing interface, which returns a ro_dir. The
  // dynamic_cast below crosses from there to the reading interface, where the path text can be
  // asked for.
  std::unique_ptr<ro_dir> writing = Own(static_cast<o_dir&>(*from).OpenSubDir(u"../w"));
  ASSERT_NE(writing, nullptr);
  EXPECT_EQ(PathText(dynamic_cast<i_dir&>(*writing)), "/a/w/");
}

// Shows on disk that the joined path is what reaches the system calls: "dir/../made" must appear
// beside dir and not inside it.
TEST_F(PosixDirContract, OperationsOnNamesUseTheNormalisedPath) {
  ASSERT_EQ(mkdir(At("dir").c_str(), 0755), 0);
  Dir->CreateDir(u"dir/../made", nullptr);
  EXPECT_FALSE(Dir->HasError());
  EXPECT_TRUE(Exists(At("made")));
  EXPECT_FALSE(Exists(At("dir/made")));
  // The temporary owner is destroyed at the end of this statement, so the file is closed before
  // the test looks for it.
  WriteText(*Own(Dir->Create(u"./dir//inner", true, nullptr)), "x");
  EXPECT_TRUE(Exists(At("dir/inner")));
  Dir->Remove(Wide(At("dir/inner")).c_str());  // an absolute name replaces the path
  EXPECT_FALSE(Dir->HasError());
  EXPECT_FALSE(Exists(At("dir/inner")));
}

// The name fails in the conversion, before a system call is made. The expected error therefore has
// neither an errno nor a path: -1 and "(none)". Of the opening calls tried here, each must return
// null and record the same code.
TEST_F(PosixDirContract, NameThatCannotBeExpressedOpensNothing) {
  Soil(*Dir);
  EXPECT_EQ(Dir->OpenSubDir(Unexpressible), nullptr);
  ExpectError(Dir->GetLastError(), {FileErrorOpen, -1, "(none)"}, "OpenSubDir");
  EXPECT_EQ(Dir->OpenFile(Unexpressible, true), nullptr);
  ExpectError(Dir->GetLastError(), {FileErrorOpen, -1, "(none)"}, "OpenFile");
  EXPECT_EQ(Dir->OpenFile(Unexpressible, true, for_writing), nullptr);
  ExpectError(Dir->GetLastError(), {FileErrorOpen, -1, "(none)"}, "OpenFile for writing");
  EXPECT_EQ(Dir->GetIterator(Unexpressible), nullptr);
  ExpectError(Dir->GetLastError(), {FileErrorOpen, -1, "(none)"}, "GetIterator");
}

TEST_F(PosixDirContract, EntriesAndIdentifiersThatNameNothingOpenNothing) {
  FileTesting::PlainIterator otherIterator;
  // The directory has no entries, so this iterator holds the end-of-file error from the start and
  // names nothing.
  std::unique_ptr<i_dir::iterator> atEnd = Own(Dir->GetIterator());  // empty: at its end
  ASSERT_NE(atEnd, nullptr);
  const FileTesting::PlainIdentifier otherIdentifier;
  // Has a wide name but no native one. The directory opens by the native name only, so "x" must
  // not be used in its place.
  const the_identifier withoutNative(u"x", nullptr, 0);
  // A typed null, because a bare nullptr would fit the overloads for names, iterators and
  // identifiers alike and the call would not compile.
  const file_identifier* const none = nullptr;

  struct Case {
    const char* What;
    std::function<file_object*()> Open;
  };
  const Case cases[] = {
      {"OpenSubDir by another iterator", [&] { return Dir->OpenSubDir(&otherIterator); }},
      {"OpenSubDir by an iterator at its end", [&] { return Dir->OpenSubDir(atEnd.get()); }},
      {"OpenFile by an iterator at its end", [&] { return Dir->OpenFile(atEnd.get(), true); }},
      {"OpenFile by another identifier", [&] { return Dir->OpenFile(&otherIdentifier, true); }},
      {"OpenFile by an identifier without native name",
       [&] { return Dir->OpenFile(&withoutNative, true); }},
      {"OpenFile by a null identifier", [&] { return Dir->OpenFile(none, true); }},
      {"OpenSubDir by a null identifier", [&] { return Dir->OpenSubDir(none); }},
  };
  for (const Case& c : cases) {
    // Soils the directory anew for each row, so that the code found afterwards was recorded by
    // this call and is not left over from the row before.
    Soil(*Dir);
    EXPECT_EQ(c.Open(), nullptr) << c.What;
    ExpectError(Dir->GetLastError(), {FileErrorOpen}, c.What);
  }
}

// Runs in a child because it changes the working directory, which belongs to the whole process.
// Each return value marks the step that failed, and 0 is success.
TEST_F(PosixDirContract, CurrentDirectoryIsTheFirstWorkingDirectory) {
  const std::string elsewhere = Temp.Path();
  EXPECT_EQ(RunInChild([&] {
              char working[4096];
              if (getcwd(working, sizeof working) == nullptr) {
                return 1;
              }
              const std::string first = PathText(*posix_dir::OpenCurrentDir());
              // The first directory is either the working directory or the root. In the root
              // itself working is "/", and adding a slash would give "//", so "/" is accepted on
              // its own.
              if (first != std::string(working) + "/" && first != "/") {
                return 2;
              }
              if (chdir(elsewhere.c_str()) != 0) {
                return 3;
              }
              // After chdir the path must still be the first one, since it is read once per
              // process and kept.
              return PathText(*posix_dir::OpenCurrentDir()) == first ? 0 : 4;
            }),
            0);
}

TEST_F(PosixDirContract, IsSameOrParentComparesAtComponentBoundaries) {
  // Rows read as This, Other and the result: 0 the same, 1 This is an ancestor of Other, 2
  // neither. The pairs "/a" with "/ab" and "/a/b" with "/a/bc" share a prefix but no whole
  // component, and the pairs with the longer path first show that a child is not reported as a
  // parent.
  struct Case {
    const char* This;
    const char* Other;
    int32_t Result;
  };
  const Case cases[] = {
      {"/a", "/a/b", 1},     {"/a", "/ab", 2},      {"/a", "/a", 0},   {"/a/b", "/a", 2},
      {"/", "/x/y", 1},      {"/", "/", 0},         {"/a/b", "/a/bc", 2},
      {"/a/b", "/a/b/c/d", 1}, {"/ab", "/a", 2},    {"/a", "/b", 2},
  };
  for (const Case& c : cases) {
    // The temporary directories live until the end of the whole statement, so the pointer from
    // get() is valid during the call.
    EXPECT_EQ(PosixDirAt(c.This)->IsSameOrParent(PosixDirAt(c.Other).get()), c.Result)
        << c.This << " against " << c.Other;
  }
  EXPECT_EQ(Dir->IsSameOrParent(Dir.get()), 0);
  EXPECT_EQ(Dir->IsSameOrParent(nullptr), 2);
  // A directory of another class has no native path to compare, so the answer is 2 and not an
  // error.
  FileTesting::PlainReadDir otherClass;
  EXPECT_EQ(Dir->IsSameOrParent(&otherClass), 2);
}

TEST_F(PosixDirContract, CompareOrdersNativeNamesAsByteStrings) {
  const the_identifier a(u"a", "a", 2);
  const the_identifier ab(u"ab", "ab", 3);
  const the_identifier b(u"b", "b", 2);
  const the_identifier upper(u"A", "A", 2);
  // 0xFF is negative where char is signed; the row with this name checks that bytes are compared
  // as unsigned values, so that it sorts after "b".
  const the_identifier highByte(u"\xF8FF", "\xFF", 2);
  const the_identifier noName(u"", nullptr, 0);
  // The wide names of the two nameless identifiers differ, yet they must compare as equal, which
  // shows that only native names count.
  const the_identifier otherNoName(u"zzz", nullptr, 0);
  struct Case {
    const char* What;
    const file_identifier* Left;
    const file_identifier* Right;
    int Sign;
  };
  const Case cases[] = {
      {"a < b", &a, &b, -1},           {"b > a", &b, &a, 1},
      {"a = a", &a, &a, 0},            {"a < ab", &a, &ab, -1},
      {"A < a", &upper, &a, -1},       {"byte FF > b", &highByte, &b, 1},
      {"none < a", &noName, &a, -1},   {"a > none", &a, &noName, 1},
      {"none = none", &noName, &otherNoName, 0},
  };
  for (const Case& c : cases) {
    const int32_t order = Dir->Compare(c.Left, c.Right);
    // Only the sign is checked, so the test does not depend on the size of the value Compare
    // returns.
    EXPECT_EQ((order > 0) - (order < 0), c.Sign) << c.What;
  }
}

TEST_F(PosixDirContract, DirOfFileOpensThePartUpToTheLastSlash) {
  // The temporary path up to its last slash, which is what ".." leads to from Dir.
  const std::string parent = Temp.Path().substr(0, Temp.Path().rfind('/'));
  // Advance is how far the path pointer must move. In "../up/f" the last slash is at 5, so the
  // pointer moves by 6 to "f" and "../up/" is opened. "file.txt" has no slash, so its pointer
  // stays and Dir itself is opened; "dir/" moves to its terminator, an empty file name.
  struct Case {
    const char16_t* Path;
    std::string PathText;
    size_t Advance;
  };
  const Case cases[] = {
      {u"sub/file.txt", At("sub/"), 4},
      {u"file.txt", Temp.Path() + "/", 0},
      {u"a/b/c", At("a/b/"), 4},
      {u"dir/", At("dir/"), 4},
      {u"../up/f", parent + "/up/", 6},
      {u"/abs/f", "/abs/", 5},
  };
  for (const Case& c : cases) {
    // A copy, because the call changes the pointer it is given and the distance is measured from
    // c.Path.
    const char16_t* path = c.Path;
    Soil(*Dir);
    std::unique_ptr<posix_dir> opened = Own(Dir->OpenDirOfFile(&path));
    ASSERT_NE(opened, nullptr) << Narrow(c.Path);
    EXPECT_FALSE(Dir->HasError()) << Narrow(c.Path);
    EXPECT_EQ(PathText(*opened), c.PathText) << Narrow(c.Path);
    EXPECT_EQ(static_cast<size_t>(path - c.Path), c.Advance) << Narrow(c.Path);
  }
  // A directory part that cannot be expressed opens nothing and leaves the path alone.
  const std::u16string bad = std::u16string(Unexpressible) + u"/f";
  const char16_t* path = bad.c_str();
  EXPECT_EQ(Dir->OpenDirOfFile(&path), nullptr);
  // The bad character lies before the slash, so it is the directory part that fails to convert.
  EXPECT_EQ(Dir->GetLastError().GetCode(), FileErrorOpen);
  EXPECT_EQ(path, bad.c_str());
}

// ---- Special directories ----

class PosixDirSpecialContract : public PosixDirContract {
 protected:
  // Copies the value, because setenv may invalidate the pointer that getenv returned. An empty
  // SavedHome means that HOME was not set.
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) {
      SavedHome = home;
    }
  }
  // HOME and the special root belong to the whole process, so both are put back after each test,
  // also after a failed one; otherwise later tests would start from them.
  void TearDown() override {
    if (SavedHome) {
      setenv("HOME", SavedHome->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    FileTesting::SetSpecialDirRoot(nullptr);
  }
  std::optional<std::string> SavedHome;
};

TEST_F(PosixDirSpecialContract, HomeKindsFollowTheEnvironment) {
  const std::string home = At("home");
  ASSERT_EQ(setenv("HOME", home.c_str(), 1), 0);
  for (const int32_t kind : {144, 145}) {
    // The directory does not exist on disk. Opening it succeeds all the same, since only the path
    // is built.
    std::unique_ptr<i_dir> special = Own(Dir->OpenSpecialDir(kind));
    ASSERT_NE(special, nullptr) << kind;
    EXPECT_EQ(PathText(*special), home + "/") << kind;
  }
  struct Case {
    const char* Home;  // null: unset
  };
  // Three values that give no absolute path: a relative one, an empty one and none at all. Both
  // kinds must refuse each of them, which also shows that HOME is read at each call and not kept
  // from the first half of the test.
  for (const Case c : {Case{"relative/home"}, Case{""}, Case{nullptr}}) {
    if (c.Home) {
      ASSERT_EQ(setenv("HOME", c.Home, 1), 0);
    } else {
      ASSERT_EQ(unsetenv("HOME"), 0);
    }
    for (const int32_t kind : {144, 145}) {
      Soil(*Dir);
      EXPECT_EQ(Dir->OpenSpecialDir(kind), nullptr) << (c.Home ? c.Home : "unset");
      EXPECT_EQ(Dir->GetLastError().GetCode(), FileErrorOpen) << (c.Home ? c.Home : "unset");
    }
  }
}

TEST_F(PosixDirSpecialContract, FixedKindsLieUnderTheRootAndOthersAreRefused) {
  // Moves the fixed directories below the temporary one, so that the expected paths do not depend
  // on the machine.
  FileTesting::SetSpecialDirRoot(Temp.Path().c_str());
  const std::pair<int32_t, const char*> fixed[] = {
      {143, "/var/lib/"}, {149, "/tmp/"}, {156, "/var/log/"}};
  for (const auto& [kind, path] : fixed) {
    std::unique_ptr<i_dir> special = Own(Dir->OpenSpecialDir(kind));
    ASSERT_NE(special, nullptr) << kind;
    EXPECT_EQ(PathText(*special), Temp.Path() + path) << kind;
  }
  // The neighbours of the accepted kinds, such as 142, 146 and 157, catch a range check in place
  // of exact cases; the negative and largest values catch a wrong conversion of the number.
  for (const int32_t kind : {0, 1, 142, 146, 147, 148, 150, 155, 157, -1, -143, 0x7FFFFFFF}) {
    Soil(*Dir);
    EXPECT_EQ(Dir->OpenSpecialDir(kind), nullptr) << kind;
    EXPECT_EQ(Dir->GetLastError().GetCode(), FileErrorNotSupported) << kind;
  }
}

// ---- Opening and creating files ----

TEST_F(PosixDirContract, EveryFormOfOpenFileReachesTheSameFile) {
  WriteWhole(At("file"), "contents");
  // An iterator by name and the identifier it gives are the two other ways to name the same file;
  // they are made once and used by all forms below.
  std::unique_ptr<i_dir::iterator> entry = Own(Dir->GetIterator(u"file"));
  ASSERT_NE(entry, nullptr);
  std::unique_ptr<file_identifier> identifier = Own(entry->GetIdentifier());
  ASSERT_NE(identifier, nullptr);

  // Opened for reading only and for both directions, each by name, by entry and by identifier. The
  // pointers for both directions convert to ri_file, so that one loop can read them all.
  const std::function<ri_file*()> readers[] = {
      [&] { return Dir->OpenFile(u"file", true); },
      [&] { return Dir->OpenFile(entry.get(), true); },
      [&] { return Dir->OpenFile(identifier.get(), false); },
      [&] { return Dir->OpenFile(u"file", true, for_reading_and_writing); },
      [&] { return Dir->OpenFile(entry.get(), true, for_reading_and_writing); },
      [&] { return Dir->OpenFile(identifier.get(), true, for_reading_and_writing); },
  };
  int form = 0;
  for (const auto& open : readers) {
    Soil(*Dir);
    std::unique_ptr<ri_file> file = Own(open());
    ASSERT_NE(file, nullptr) << "form " << form;
    EXPECT_FALSE(Dir->HasError()) << "form " << form;
    EXPECT_EQ(ReadAll(*file), "contents") << "form " << form;
    ++form;
  }

  // The writing forms neither create nor truncate.
  const std::function<ro_file*()> writers[] = {
      [&] { return Dir->OpenFile(u"file", true, for_writing); },
      [&] { return Dir->OpenFile(entry.get(), true, for_writing); },
      [&] { return Dir->OpenFile(identifier.get(), true, for_writing); },
      [&] { return static_cast<o_dir&>(*Dir).OpenFile(u"file", true, for_writing); },
  };
  // Each form writes one letter at its own position: form 0 puts X at 0, form 1 puts Y at 1, and
  // so on. After all four "contents" has become "XYZWents". A form that truncated would lose the
  // tail, and one that opened another file would leave the text unchanged.
  const char* const after[] = {"Xontents", "XYntents", "XYZtents", "XYZWents"};
  form = 0;
  for (const auto& open : writers) {
    Soil(*Dir);
    std::unique_ptr<ro_file> file = Own(open());
    ASSERT_NE(file, nullptr) << "writing form " << form;
    EXPECT_FALSE(Dir->HasError());
    file->SeekSet(form);
    // Picks the letter that belongs to this form out of the string.
    WriteText(*file, std::string(1, "XYZW"[form]));
    // Closes the file before it is opened again for the check, so that the two do not overlap.
    file.reset();
    std::unique_ptr<ri_file> check = Own(Dir->OpenFile(u"file", true));
    EXPECT_EQ(ReadAll(*check), after[form]) << "writing form " << form;
    ++form;
  }

  // A file outlives the directory it was opened through.
  std::unique_ptr<ri_file> file = Own(Dir->OpenFile(u"file", true));
  // Only the directory object goes; the file keeps its own descriptor and must still be readable.
  Dir.reset();
  EXPECT_EQ(ReadAll(*file), "XYZWents");
}

TEST_F(PosixDirContract, OpeningAMissingFileNamesItsPath) {
  // The forms differ in access and sharing, but the error must be the same for all of them: the
  // specific code for a missing entry, with errno and full path.
  const std::function<file_object*()> opens[] = {
      [&] { return Dir->OpenFile(u"missing", true); },
      [&] { return Dir->OpenFile(u"missing", false, for_writing); },
      [&] { return Dir->OpenFile(u"missing", true, for_reading_and_writing); },
  };
  int form = 0;
  for (const auto& open : opens) {
    EXPECT_EQ(open(), nullptr) << form;
    ExpectError(Dir->GetLastError(), {FileErrorDoesNotExist, ENOENT, At("missing")},
                "form " + std::to_string(form));
    ++form;
  }
  // None of the opening forms, the writing ones included, may create the file.
  EXPECT_FALSE(Exists(At("missing")));
}

TEST_F(PosixDirContract, CreateMakesTheFileWithTheRightsModeOr0644) {
  // The umask is taken away from the mode on creation, so the expected modes are computed from it
  // and not written out: 0777 under a umask of 022 becomes 0755.
  const mode_t mask = CurrentUmask();
  // The second member is the mode that Create uses.
  const access_rights owner{0, 0600};
  const access_rights open{0, 0777};
  struct Case {
    const char16_t* Name;
    const access_rights* Rights;
    mode_t Mode;
  };
  const Case cases[] = {{u"plain", nullptr, 0644}, {u"owner", &owner, 0600}, {u"open", &open, 0777}};
  for (const Case& c : cases) {
    Soil(*Dir);
    std::unique_ptr<rio_file> file = Own(Dir->Create(c.Name, false, c.Rights));
    ASSERT_NE(file, nullptr) << Narrow(c.Name);
    EXPECT_FALSE(Dir->HasError());
    WriteText(*file, "written");
    // Goes back to the start, so that reading through the same object proves that it was opened
    // for both directions.
    file->SeekSet(0);
    EXPECT_EQ(ReadAll(*file), "written");
    const struct stat status = LinkStatus(At(Narrow(c.Name)));
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, c.Mode & ~mask) << Narrow(c.Name);
  }
  // An existing file is emptied, its mode kept; the writing side does the same.
  WriteWhole(At("plain"), "old contents");
  // Passes rights of 0777 for a file that exists. The mode argument counts only when a file is
  // made, so it must still have the mode it got in the loop above.
  std::unique_ptr<ro_file> again = Own(static_cast<o_dir&>(*Dir).Create(u"plain", true, &open));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(LinkStatus(At("plain")).st_size, 0);
  EXPECT_EQ(LinkStatus(At("plain")).st_mode & 07777, 0644 & ~mask);
}

TEST_F(PosixDirContract, CreateWrapsAnOpenErrorInTheCreateError) {
  // A regular file in the place of a directory makes the path below it fail with ENOTDIR.
  WriteWhole(At("file"), "");
  // ENOTDIR has no code of its own: the open error 0x40007 is wrapped.
  EXPECT_EQ(Dir->Create(u"file/x", true, nullptr), nullptr);
  ExpectError(Dir->GetLastError(), {FileErrorCreate}, "under a file");
  // Taken as a copy before the next call replaces the last error.
  const Common::Error reason = Dir->GetLastError().GetReason();
  ExpectError(reason, {FileErrorOpen, ENOTDIR, At("file/x")}, "its reason");
  // A missing directory has a code of its own, which stands as it is.
  EXPECT_EQ(Dir->Create(u"missing/x", true, nullptr), nullptr);
  ExpectError(Dir->GetLastError(), {FileErrorDoesNotExist, ENOENT, At("missing/x")}, "missing");
  // A name that cannot be expressed records the create error.
  EXPECT_EQ(Dir->Create(Unexpressible, true, nullptr), nullptr);
  ExpectError(Dir->GetLastError(), {FileErrorCreate}, "unexpressible");
}

// ---- Changes ----

class PosixDirChangeContract : public PosixDirContract {
 protected:
  // Lays out one entry of each sort that the changes need: a file, an empty directory, a directory
  // that is not empty and a link to the file. The mode of the file is set with chmod, so that it
  // is 0640 whatever the umask.
  void SetUp() override {
    WriteWhole(At("file"), "data");
    ASSERT_EQ(chmod(At("file").c_str(), 0640), 0);
    ASSERT_EQ(mkdir(At("dir").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(At("full").c_str(), 0755), 0);
    WriteWhole(At("full/inner"), "");
    ASSERT_EQ(symlink("file", At("link").c_str()), 0);
  }
};

// One table of failing changes, run against the same directory. This works because a failed change
// leaves the entries as they were, which the checks after the loop confirm. Errors with a code of
// their own, such as ENOENT and EEXIST, must show it; the others carry the code of the operation.
TEST_F(PosixDirChangeContract, EveryChangeRecordsItsCodeAndPaths) {
  const access_rights rights{0, 0600};
  struct Case {
    const char* What;
    std::function<void(posix_dir&)> Change;
    Expected Error;
  };
  // Marks a path parameter that must be absent, as opposed to an empty string, which leaves it
  // unchecked.
  const std::string none = "(none)";
  const Case cases[] = {
      {"Remove missing", [](posix_dir& d) { d.Remove(u"missing"); },
       {FileErrorDoesNotExist, ENOENT, At("missing")}},
      {"Remove a directory", [](posix_dir& d) { d.Remove(u"dir"); },
       {FileErrorDelete, EISDIR, At("dir")}},
      {"RemoveDir not empty", [](posix_dir& d) { d.RemoveDir(u"full"); },
       {FileErrorDelete, ENOTEMPTY, At("full")}},
      {"RemoveDir a file", [](posix_dir& d) { d.RemoveDir(u"file"); },
       {FileErrorDelete, ENOTDIR, At("file")}},
      {"Rename missing", [](posix_dir& d) { d.Rename(u"missing", u"other"); },
       {FileErrorDoesNotExist, ENOENT, "", At("missing"), At("other")}},
      {"Rename a directory over a file", [](posix_dir& d) { d.Rename(u"dir", u"file"); },
       {FileErrorRename, ENOTDIR, "", At("dir"), At("file")}},
      {"CreateDir existing", [&](posix_dir& d) { d.CreateDir(u"dir", &rights); },
       {FileErrorAlreadyExists, EEXIST, At("dir")}},
      {"CreateDir under a file", [](posix_dir& d) { d.CreateDir(u"file/x", nullptr); },
       {FileErrorCreate, ENOTDIR, At("file/x")}},
      {"CreateDir under nothing", [](posix_dir& d) { d.CreateDir(u"missing/x", nullptr); },
       {FileErrorDoesNotExist, ENOENT, At("missing/x")}},
      {"CreateHardLink to a directory", [](posix_dir& d) { d.CreateHardLink(u"new", u"dir"); },
       {FileErrorAccessDenied, EPERM}},
      {"CreateHardLink under a file",
       [](posix_dir& d) { d.CreateHardLink(u"file/x", u"dir/../file"); },
       {FileErrorCreate, ENOTDIR}},
      {"CreateSymLink existing", [](posix_dir& d) { d.CreateSymLink(u"file", u"target", 5, 0); },
       {FileErrorAlreadyExists, EEXIST}},
      {"CreateSymLink under a file", [](posix_dir& d) { d.CreateSymLink(u"file/x", u"t", 5, 0); },
       {FileErrorCreate, ENOTDIR}},
      {"CreateDeviceNode existing",
       [](posix_dir& d) { d.CreateDeviceNode(u"file", EntryTypeFifo, 0644, 0, 0); },
       {FileErrorAlreadyExists, EEXIST, At("file")}},
      {"CreateDeviceNode under a file",
       [](posix_dir& d) { d.CreateDeviceNode(u"file/x", EntryTypeRegular, 0644, 0, 0); },
       {FileErrorCreate, ENOTDIR, At("file/x")}},
      {"CreateDeviceNode of kind 5",
       [](posix_dir& d) { d.CreateDeviceNode(u"node", EntryTypeSymbolicLink, 0644, 0, 0); },
       {FileErrorCreate, -1}},
      {"SetUnixOwner missing", [](posix_dir& d) { d.SetUnixOwner(u"missing", 0, 0); },
       {FileErrorDoesNotExist, ENOENT, At("missing")}},
      {"SetUnixPermissions missing", [](posix_dir& d) { d.SetUnixPermissions(u"missing", 0600); },
       {FileErrorDoesNotExist, ENOENT, At("missing")}},
      {"SetUnixPermissions under a file",
       [](posix_dir& d) { d.SetUnixPermissions(u"file/x", 0600); },
       {FileErrorRead, ENOTDIR, At("file/x")}},
      {"SetUnixPermissions of a link", [](posix_dir& d) { d.SetUnixPermissions(u"link", 0600); },
       {FileErrorNotSupported}},
      {"SetAccessRights of a link", [&](posix_dir& d) { d.SetAccessRights(u"link", &rights); },
       {FileErrorNotSupported}},
      {"SetAccessRights missing", [&](posix_dir& d) { d.SetAccessRights(u"missing", &rights); },
       {FileErrorDoesNotExist, ENOENT, At("missing")}},
      // Names that cannot be expressed: the operation's own code, no errno, no path.
      {"Remove unexpressible", [](posix_dir& d) { d.Remove(Unexpressible); },
       {FileErrorDelete, -1, none}},
      {"RemoveDir unexpressible", [](posix_dir& d) { d.RemoveDir(Unexpressible); },
       {FileErrorDelete, -1, none}},
      {"Rename unexpressible", [](posix_dir& d) { d.Rename(u"file", Unexpressible); },
       {FileErrorRename, -1, none, none, none}},
      {"CreateDir unexpressible", [](posix_dir& d) { d.CreateDir(Unexpressible, nullptr); },
       {FileErrorCreate, -1, none}},
      {"CreateHardLink unexpressible",
       [](posix_dir& d) { d.CreateHardLink(Unexpressible, u"file"); },
       {FileErrorCreate, -1, none, none, none}},
      {"CreateSymLink unexpressible name",
       [](posix_dir& d) { d.CreateSymLink(Unexpressible, u"t", 5, 0); },
       {FileErrorCreate, -1, none, none, none}},
      {"CreateSymLink unexpressible target",
       [](posix_dir& d) { d.CreateSymLink(u"new", Unexpressible, 5, 0); },
       {FileErrorCreate, -1, none, none, none}},
      {"CreateDeviceNode unexpressible",
       [](posix_dir& d) { d.CreateDeviceNode(Unexpressible, EntryTypeFifo, 0644, 0, 0); },
       {FileErrorCreate, -1, none}},
      {"SetUnixOwner unexpressible", [](posix_dir& d) { d.SetUnixOwner(Unexpressible, 0, 0); },
       {FileErrorOpen, -1, none}},
      {"SetUnixPermissions unexpressible",
       [](posix_dir& d) { d.SetUnixPermissions(Unexpressible, 0600); },
       {FileErrorOpen, -1, none}},
  };
  for (const Case& c : cases) {
    // Each change starts with an older error held, so a change that recorded nothing would be
    // noticed by its code.
    Soil(*Dir);
    c.Change(*Dir);
    ExpectError(Dir->GetLastError(), c.Error, c.What);
  }
  // Both paths of the links are named, the link's and the existing entry's
  // (or the link's content).
  Dir->CreateHardLink(u"dir", u"file");
  EXPECT_EQ(Dir->GetLastError().GetCode(), FileErrorAlreadyExists);
  // The error must name both paths, but the test does not fix which of them comes first.
  EXPECT_EQ(BothPaths(Dir->GetLastError()), (std::set<std::string>{At("dir"), At("file")}));
  Dir->CreateHardLink(u"new", u"missing");
  EXPECT_EQ(Dir->GetLastError().GetCode(), FileErrorDoesNotExist);
  EXPECT_EQ(BothPaths(Dir->GetLastError()), (std::set<std::string>{At("new"), At("missing")}));
  Dir->CreateSymLink(u"file", u"../some/./target", 5, 0);
  EXPECT_EQ(BothPaths(Dir->GetLastError()),
            (std::set<std::string>{At("file"), "../some/./target"}));

  // Nothing that failed changed anything.
  EXPECT_FALSE(Exists(At("node")));
  // "new" is the name in several of the failed link rows and "node" that of the refused kind 5, so
  // neither may have been made.
  EXPECT_FALSE(Exists(At("new")));
  EXPECT_EQ(LinkStatus(At("file")).st_mode & 07777, 0640u);
  EXPECT_TRUE(Exists(At("full/inner")));
}

// The rows depend on their order. CreateHardLink makes "hard", Rename moves it to "dir/moved" and
// Remove deletes it there; the first row makes "made", which the last one removes. A new row must
// not break these chains.
TEST_F(PosixDirChangeContract, EveryChangeDoesWhatItNamesAndResetsTheError) {
  const mode_t mask = CurrentUmask();
  const access_rights ownerOnly{0, 0700};
  const access_rights readable{0, 0604};
  // Taken before the changes. Comparing inodes shows that the hard link and the renamed entry are
  // the same file and not a copy.
  const ino_t fileInode = LinkStatus(At("file")).st_ino;
  struct Case {
    const char* What;
    std::function<void(posix_dir&)> Change;
    // Looks at the disk with system calls of its own, so a change that only reported success would
    // be noticed.
    std::function<bool()> Done;
  };
  const Case cases[] = {
      {"CreateDir with the default mode", [](posix_dir& d) { d.CreateDir(u"made", nullptr); },
       [&] {
         const struct stat s = LinkStatus(At("made"));
         return S_ISDIR(s.st_mode) && (s.st_mode & 07777) == (0755 & ~mask);
       }},
      {"CreateDir with rights", [&](posix_dir& d) { d.CreateDir(u"owned", &ownerOnly); },
       [&] { return (LinkStatus(At("owned")).st_mode & 07777) == (0700 & ~mask); }},
      {"CreateHardLink", [](posix_dir& d) { d.CreateHardLink(u"hard", u"file"); },
       [&] { return LinkStatus(At("hard")).st_ino == fileInode; }},
      {"CreateSymLink keeps the target as written",
       [](posix_dir& d) { d.CreateSymLink(u"sym", u"..//x/./y", 5, 0); },
       [&] {
         // readlink does not add a terminator. The zeroed buffer and the byte left free supply
         // one, and the length 9 is that of "..//x/./y", kept without normalising.
         char target[64] = {};
         return readlink(At("sym").c_str(), target, sizeof target - 1) == 9 &&
                std::string(target) == "..//x/./y";
       }},
      {"CreateDeviceNode FIFO takes only the permission bits",
       [](posix_dir& d) { d.CreateDeviceNode(u"fifo", EntryTypeFifo, S_IFDIR | 0640, 0, 0); },
       [&] {
         // The mode passed in carries S_IFDIR, which must be dropped: the entry has to be a FIFO
         // with 0640 less the umask.
         const struct stat s = LinkStatus(At("fifo"));
         return S_ISFIFO(s.st_mode) && (s.st_mode & 07777) == (0640 & ~mask);
       }},
      {"CreateDeviceNode regular",
       [](posix_dir& d) { d.CreateDeviceNode(u"regular", EntryTypeRegular, 0600, 0, 0); },
       [&] { return S_ISREG(LinkStatus(At("regular")).st_mode); }},
      {"CreateDeviceNode socket",
       [](posix_dir& d) { d.CreateDeviceNode(u"socket", EntryTypeSocket, 0600, 0, 0); },
       [&] { return S_ISSOCK(LinkStatus(At("socket")).st_mode); }},
      {"SetUnixPermissions is not masked",
       [](posix_dir& d) { d.SetUnixPermissions(u"file", 0751); },
       [&] { return (LinkStatus(At("file")).st_mode & 07777) == 0751; }},
      {"SetAccessRights", [&](posix_dir& d) { d.SetAccessRights(u"file", &readable); },
       [&] { return (LinkStatus(At("file")).st_mode & 07777) == 0604; }},
      {"SetUnixPermissions of a directory",
       [](posix_dir& d) { d.SetUnixPermissions(u"dir", 0710); },
       [&] { return (LinkStatus(At("dir")).st_mode & 07777) == 0710; }},
      {"SetUnixOwner to the same owner",
       [](posix_dir& d) { d.SetUnixOwner(u"link", getuid(), getgid()); },
       [&] { return LinkStatus(At("link")).st_uid == getuid(); }},
      {"Rename", [](posix_dir& d) { d.Rename(u"hard", u"dir/moved"); },
       [&] { return !Exists(At("hard")) && LinkStatus(At("dir/moved")).st_ino == fileInode; }},
      {"Remove", [](posix_dir& d) { d.Remove(u"dir/moved"); },
       [&] { return !Exists(At("dir/moved")); }},
      {"Remove a link removes the link", [](posix_dir& d) { d.Remove(u"link"); },
       [&] { return !Exists(At("link")) && Exists(At("file")); }},
      {"RemoveDir", [](posix_dir& d) { d.RemoveDir(u"made"); },
       [&] { return !Exists(At("made")); }},
  };
  for (const Case& c : cases) {
    // Success has to clear the error set here, not merely refrain from adding one.
    Soil(*Dir);
    c.Change(*Dir);
    EXPECT_FALSE(Dir->HasError()) << c.What << std::hex << " 0x"
                                  << Dir->GetLastError().GetCode();
    EXPECT_TRUE(c.Done()) << c.What;
  }
}

TEST_F(PosixDirChangeContract, SetAccessRightsWithoutRightsAssertsAndChangesNothing) {
  // Collects failed assertions while it lives, so that the assertion in SetAccessRights can be
  // counted here instead of ending the test.
  Testing::AssertionLog assertions;
  Dir->SetAccessRights(u"file", nullptr);
  const std::vector<std::string> failed = assertions.Take();
  // Exactly one assertion must have failed; the test stops otherwise, since the next line reads
  // the first entry.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("Access"), std::string::npos) << failed[0];
  EXPECT_EQ(LinkStatus(At("file")).st_mode & 07777, 0640u);
}

TEST_F(PosixDirChangeContract, SetUnixOwnerChangesTheLinkItself) {
  // Only root may give an entry to another owner, so the test is skipped for other accounts. The
  // numbers need no account, since the system stores an id without looking it up.
  if (geteuid() != 0) {
    GTEST_SKIP() << "changing an owner needs root";
  }
  Soil(*Dir);
  Dir->SetUnixOwner(u"link", 4321, 4322);
  EXPECT_FALSE(Dir->HasError());
  EXPECT_EQ(LinkStatus(At("link")).st_uid, 4321u);
  EXPECT_EQ(LinkStatus(At("link")).st_gid, 4322u);
  // The file was made by root, so its owner is still 0 unless the change went through the link.
  EXPECT_EQ(LinkStatus(At("file")).st_uid, 0u);
}

TEST_F(PosixDirChangeContract, CharacterDeviceNodeCarriesItsNumbers) {
  // Being root is not enough everywhere: a container may refuse device nodes. The probe makes one
  // directly first, so that a refusal by the system skips the test instead of failing it.
  if (geteuid() != 0 || mknod(At("probe").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "making a device node needs root and a system that allows it";
  }
  Dir->CreateDeviceNode(u"chr", EntryTypeCharacterDevice, 0600, 1, 3);
  EXPECT_FALSE(Dir->HasError());
  const struct stat status = LinkStatus(At("chr"));
  EXPECT_TRUE(S_ISCHR(status.st_mode));
  // st_rdev holds the numbers of the device that the node stands for; st_dev would be those of the
  // file system it lies on.
  EXPECT_EQ(major(status.st_rdev), 1u);
  EXPECT_EQ(minor(status.st_rdev), 3u);
  // Reads the same node back through an iterator, so that what was written and what is reported
  // must agree.
  std::unique_ptr<i_dir::iterator> entry = Own(Dir->GetIterator(u"chr"));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->GetType(), EntryTypeCharacterDevice);
  EXPECT_EQ(entry->GetDeviceMajor(), 1u);
  EXPECT_EQ(entry->GetDeviceMinor(), 3u);
}

// Swaps the checked entry for a symbolic link to SwapTarget.
std::string SwapTarget;
// Runs between the check and the change. The entry is moved aside to ".moved" and not deleted, so
// that the test can put it back for the second half. A failure is only printed; the checks that
// follow then show what went wrong.
void SwapInALink(const char* path) {
  const std::string moved = std::string(path) + ".moved";
  if (rename(path, moved.c_str()) != 0 || symlink(SwapTarget.c_str(), path) != 0) {
    std::perror("swapping in a link");
  }
}

// The entry passes the check as a plain file and has become a link to "file" when the change runs.
// Neither permissions nor times may then reach "file". Its mode and times are set to known values
// beforehand, so that a change would show.
TEST_F(PosixDirChangeContract, AChangeNeverReachesTheTargetOfALinkSwappedIn) {
  SwapTarget = At("file");
  WriteWhole(At("victim"), "");
  const timespec targetTimes[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, At("file").c_str(), targetTimes, 0), 0);
  FileTesting::SetEntryCheckedHook(&SwapInALink);
  // Removes the hook when the test ends, also when an ASSERT returns early, so that it cannot act
  // on the entries of later tests.
  struct HookRemover {
    ~HookRemover() { FileTesting::SetEntryCheckedHook(nullptr); }
  } hookRemover;

  Dir->SetUnixPermissions(u"victim", 0777);
  EXPECT_EQ(Dir->GetLastError().GetCode(), FileErrorNotSupported);
  EXPECT_EQ(LinkStatus(At("file")).st_mode & 07777, 0640u);

  // Deletes the link and brings the original back from ".moved", so that the second change also
  // starts from a plain file.
  ASSERT_EQ(unlink(At("victim").c_str()), 0);
  ASSERT_EQ(rename(At("victim.moved").c_str(), At("victim").c_str()), 0);
  set_entry_times_record times;
  times.Name = u"victim";
  times.ModificationTime = 1500000000000;
  times.AccessTime = 1500000000000;
  // The outcome is not checked here: the times go to the descriptor of the entry that was checked,
  // which is still the moved file, so the call may well succeed. What counts is that the times of
  // "file" stay.
  Dir->IOCTL(&times.Control);
  EXPECT_EQ(LinkStatus(At("file")).st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(LinkStatus(At("file")).st_atim.tv_sec, 1000000000);
}

// Needs root to prepare entries that the other account may not change. The table then runs in a
// child, because the privileges are given up for the whole process.
TEST_F(PosixDirChangeContract, UnprivilegedChangesAreDenied) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to drop to another account";
  }
  // Lets the other account enter the temporary directory but not write to it. Creating, removing
  // and renaming entries in it must therefore be denied.
  ASSERT_EQ(chmod(Temp.Path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir(At("open").c_str(), 0777), 0);
  // The mode given to mkdir is reduced by the umask, so chmod sets it in full.
  ASSERT_EQ(chmod(At("open").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(At("secret").c_str(), 0700), 0);
  const int failed = RunInChild([&] {
    if (!DropPrivileges()) {
      // Lies above the step numbers of the table, so that a failed drop cannot be taken for a
      // failed row.
      return 100;
    }
    struct Case {
      const char* What;
      // Changes that return nothing give true; those that open something give whether the result
      // was null. One test below then covers both sorts.
      std::function<bool(posix_dir&)> Change;  // true when it returned null or nothing
      uint32_t Code;
    };
    const Case cases[] = {
        {"CreateDir", [](posix_dir& d) { d.CreateDir(u"x", nullptr); return true; },
         FileErrorAccessDenied},
        {"Remove", [](posix_dir& d) { d.Remove(u"file"); return true; }, FileErrorAccessDenied},
        {"RemoveDir", [](posix_dir& d) { d.RemoveDir(u"dir"); return true; },
         FileErrorAccessDenied},
        {"Rename", [](posix_dir& d) { d.Rename(u"file", u"open/file"); return true; },
         FileErrorAccessDenied},
        {"SetUnixPermissions", [](posix_dir& d) { d.SetUnixPermissions(u"file", 0600); return true; },
         FileErrorAccessDenied},
        {"SetUnixOwner", [](posix_dir& d) { d.SetUnixOwner(u"file", 4321, 4322); return true; },
         FileErrorAccessDenied},
        {"CreateDeviceNode of a character device",
         [](posix_dir& d) {
           d.CreateDeviceNode(u"open/chr", EntryTypeCharacterDevice, 0600, 1, 3);
           return true;
         },
         FileErrorAccessDenied},
        {"Create", [](posix_dir& d) { return d.Create(u"new", true, nullptr) == nullptr; },
         FileErrorAccessDenied},
        {"OpenFile", [](posix_dir& d) { return d.OpenFile(u"secret/f", true) == nullptr; },
         FileErrorAccessDenied},
        {"GetIterator", [](posix_dir& d) { return d.GetIterator(u"secret/f") == nullptr; },
         FileErrorAccessDenied},
        {"GetIterator of all", [](posix_dir& d) {
           // Opening the subdirectory succeeds, as nothing is checked yet; listing it fails. The
           // error is then held by secret, so it is copied to d, where the loop looks for it.
           std::unique_ptr<posix_dir> secret(d.OpenSubDir(u"secret"));
           const bool none = secret->GetIterator() == nullptr;
           d.SetLastError(secret->GetLastError());
           return none;
         },
         FileErrorAccessDenied},
        {"GSYP below an unreadable directory", [](posix_dir& d) {
           // stat fails here because of permissions and not because a component is missing. The
           // climb to an existing ancestor must stop at once, with "not supported" and not with a
           // device found higher up.
           std::unique_ptr<posix_dir> below(d.OpenSubDir(u"secret/x/y"));
           system_path_record record;
           below->IOCTL(&record.Control);
           d.SetLastError(below->GetLastError());
           return true;
         },
         FileErrorNotSupported},
    };
    int step = 0;
    for (const Case& c : cases) {
      // Counts from one, since 0 is the result of a child without failures.
      ++step;
      std::unique_ptr<posix_dir> directory = PosixDirAt(Temp.Path());
      const bool empty = c.Change(*directory);
      if (!empty || directory->GetLastError().GetCode() != c.Code) {
        // Printed to stderr, because the parent receives only a number from the child.
        std::fprintf(stderr, "%s: 0x%x\n", c.What, directory->GetLastError().GetCode());
        return step;
      }
    }
    return 0;
  });
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(LinkStatus(At("file")).st_mode & 07777, 0640u);
  EXPECT_TRUE(Exists(At("file")));
}

// ---- Iterators ----

class PosixDirIteratorContract : public PosixDirContract {
 protected:
  // Every name the iterator stands on from here to its end.
  static std::vector<std::string> WalkNames(i_dir::iterator& iterator) {
    std::vector<std::string> names;
    // The end and a read failure both stop the walk, since each leaves an error in the iterator.
    // Tests that care which of the two it was check the code afterwards.
    while (!iterator.HasError()) {
      names.push_back(Narrow(iterator.GetName()));
      iterator.Next();
    }
    return names;
  }
  // The defaults of an iterator that holds an error.
  static void ExpectDefaults(i_dir::iterator& iterator, const std::string& what) {
    // Mode, owner and group use all bits set, because 0 is a valid answer for them (root has the
    // id 0). The link count is 1, the type is a regular file, and an entry that is not there
    // counts as hidden.
    EXPECT_EQ(iterator.GetSize(), 0u) << what;
    EXPECT_EQ(iterator.GetAllocatedSize(), 0u) << what;
    EXPECT_EQ(iterator.GetType(), EntryTypeRegular) << what;
    EXPECT_EQ(iterator.GetModificationTime(), 0u) << what;
    EXPECT_EQ(iterator.GetChangeTime(), 0u) << what;
    EXPECT_EQ(iterator.GetAccessTime(), 0u) << what;
    EXPECT_EQ(iterator.GetMode(), 0xFFFFFFFFu) << what;
    EXPECT_EQ(iterator.GetUid(), 0xFFFFFFFFu) << what;
    EXPECT_EQ(iterator.GetGid(), 0xFFFFFFFFu) << what;
    EXPECT_EQ(iterator.GetLinkCount(), 1u) << what;
    EXPECT_EQ(iterator.GetInode(), 0u) << what;
    EXPECT_EQ(iterator.GetDeviceMajor(), 0u) << what;
    EXPECT_EQ(iterator.GetDeviceMinor(), 0u) << what;
    EXPECT_EQ(iterator.GetSymLinkTarget(), nullptr) << what;
    EXPECT_TRUE(iterator.IsHidden()) << what;
  }
};

// A directory without entries is not a failure: the call gives an iterator and clears the error of
// the directory. The end-of-file error is held by the iterator and names the path with its slash.
TEST_F(PosixDirIteratorContract, EmptyDirectoryGivesAnIteratorAtItsEnd) {
  Soil(*Dir);
  std::unique_ptr<i_dir::iterator> iterator = Own(Dir->GetIterator());
  ASSERT_NE(iterator, nullptr);
  EXPECT_FALSE(Dir->HasError());
  ExpectError(iterator->GetLastError(), {FileErrorEndOfFile, 0, Temp.Path() + "/"}, "end");
  EXPECT_EQ(Narrow(iterator->GetName()), "");
  EXPECT_EQ(iterator->GetIdentifier(), nullptr);
  ExpectDefaults(*iterator, "at the end");
  // Moving on from the end must stay at the end.
  iterator->Next();
  EXPECT_EQ(iterator->GetLastError().GetCode(), FileErrorEndOfFile);
}

TEST_F(PosixDirIteratorContract, EveryNameIsListedOnceAndTheDotsNever) {
  // "..x" and "..." begin like the two dot entries but are ordinary names, so a filter that looked
  // only at the first characters would lose them. The long name has 205 bytes.
  const std::set<std::string> created = {"a",   "b.txt", ".hidden",
                                         "..x", "...",   "sub",
                                         "long-" + std::string(200, 'n')};
  for (const std::string& name : created) {
    if (name == "sub") {
      ASSERT_EQ(mkdir(At(name).c_str(), 0755), 0);
    } else {
      WriteWhole(At(name), name);
    }
  }
  std::unique_ptr<i_dir::iterator> iterator = Own(Dir->GetIterator());
  ASSERT_NE(iterator, nullptr);
  const std::vector<std::string> names = WalkNames(*iterator);
  // The vector would show a name listed twice, which the set on the next line hides.
  EXPECT_EQ(names.size(), created.size());
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), created);
  EXPECT_EQ(iterator->GetLastError().GetCode(), FileErrorEndOfFile);
}

TEST_F(PosixDirIteratorContract, IdentifiersOpenTheEntriesTheyName) {
  WriteWhole(At("plain"), "plain");
  WriteWhole(At("\xFF\xFEraw"), "raw bytes");  // bytes that decode in no charset
  ASSERT_EQ(mkdir(At("sub").c_str(), 0755), 0);
  WriteWhole(At("sub/inner"), "inner");
  // Each entry is opened in several ways, by a cloned identifier, by the iterator and by the wide
  // name, and all must reach the same one. The file with undecodable bytes shows that a native
  // name survives each of these ways.
  std::unique_ptr<i_dir::iterator> iterator = Own(Dir->GetIterator());
  ASSERT_NE(iterator, nullptr);
  int files = 0;
  for (; !iterator->HasError(); iterator->Next()) {
    std::unique_ptr<file_identifier> identifier = Own(iterator->GetIdentifier());
    ASSERT_NE(identifier, nullptr);
    std::unique_ptr<file_identifier> clone = Own(identifier->Clone());
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(Dir->Compare(identifier.get(), clone.get()), 0);
    // Copied into a string, because the name is used again after further calls on the iterator.
    const std::u16string name = iterator->GetName();
    if (iterator->GetType() == EntryTypeDirectory) {
      // Uses the clone and not the original, so that a clone without the native name would fail
      // here.
      std::unique_ptr<posix_dir> sub = Own(Dir->OpenSubDir(clone.get()));
      ASSERT_NE(sub, nullptr);
      EXPECT_EQ(PathText(*sub), At("sub/"));
      std::unique_ptr<i_dir::iterator> one = Own(Dir->GetIterator(clone.get()));
      ASSERT_NE(one, nullptr);
      EXPECT_EQ(one->GetType(), EntryTypeDirectory);
      continue;
    }
    ++files;
    // By identifier, by entry and by the name the iterator gave: the same file.
    std::unique_ptr<ri_file> byIdentifier = Own(Dir->OpenFile(clone.get(), true));
    ASSERT_NE(byIdentifier, nullptr) << Dir->GetLastError().GetCode();
    const std::string contents = ReadAll(*byIdentifier);
    std::unique_ptr<ri_file> byEntry = Own(Dir->OpenFile(iterator.get(), true));
    ASSERT_NE(byEntry, nullptr);
    EXPECT_EQ(ReadAll(*byEntry), contents);
    // The wide name goes back through the conversion to the native one, so this checks the round
    // trip.
    std::unique_ptr<ri_file> byName = Own(Dir->OpenFile(name.c_str(), true));
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(ReadAll(*byName), contents);
    EXPECT_TRUE(contents == "plain" || contents == "raw bytes") << contents;
    if (contents == "raw bytes") {
      // Each byte that cannot be decoded becomes one character: FF becomes U+F8FF and FE becomes
      // U+F8FE. The readable rest stays as it is.
      EXPECT_EQ(name, u"\xF8FF\xF8FEraw");
    }
    std::unique_ptr<i_dir::iterator> one = Own(Dir->GetIterator(clone.get()));
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(std::u16string(one->GetName()), name);
    EXPECT_EQ(one->GetSize(), contents.size());
  }
  // Makes sure that the loop met both files and did not end early with no check made.
  EXPECT_EQ(files, 2);
}

// One entry of each kind that can be made without root. The three links lead to a file, to nothing
// and to a directory; all must be reported as links, which shows that the iterators do not follow
// them.
TEST_F(PosixDirIteratorContract, EveryKindOfEntryHasItsType) {
  WriteWhole(At("regular"), "x");
  ASSERT_EQ(mkdir(At("directory").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(At("fifo").c_str(), 0644), 0);
  ASSERT_TRUE(MakeSocketFile(At("socket")));
  ASSERT_EQ(symlink("regular", At("link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", At("dangling").c_str()), 0);
  ASSERT_EQ(symlink("directory", At("dirlink").c_str()), 0);
  struct Case {
    uint32_t Type;
    mode_t FileType;
  };
  const std::map<std::string, Case> expected = {
      {"regular", {EntryTypeRegular, S_IFREG}},    {"directory", {EntryTypeDirectory, S_IFDIR}},
      {"fifo", {EntryTypeFifo, S_IFIFO}},          {"socket", {EntryTypeSocket, S_IFSOCK}},
      {"link", {EntryTypeSymbolicLink, S_IFLNK}},  {"dangling", {EntryTypeSymbolicLink, S_IFLNK}},
      {"dirlink", {EntryTypeSymbolicLink, S_IFLNK}},
  };
  std::unique_ptr<i_dir::iterator> iterator = Own(Dir->GetIterator());
  ASSERT_NE(iterator, nullptr);
  std::set<std::string> seen;
  for (; !iterator->HasError(); iterator->Next()) {
    const std::string name = Narrow(iterator->GetName());
    seen.insert(name);
    // at throws for a name that is not in the table, so an entry that nobody created fails the
    // test.
    const Case& c = expected.at(name);
    EXPECT_EQ(iterator->GetType(), c.Type) << name;
    EXPECT_EQ(iterator->GetMode() & S_IFMT, c.FileType) << name;
    // Looks the entry up again on its own, so that the listing and the single-entry iterator must
    // agree on type, mode and name.
    std::unique_ptr<i_dir::iterator> one = Own(Dir->GetIterator(Wide(name).c_str()));
    ASSERT_NE(one, nullptr) << name;
    EXPECT_EQ(one->GetType(), c.Type) << name;
    EXPECT_EQ(one->GetMode() & S_IFMT, c.FileType) << name;
    EXPECT_EQ(Narrow(one->GetName()), name);
  }
  EXPECT_EQ(seen.size(), expected.size());
}

TEST_F(PosixDirIteratorContract, EntriesReportTheirStatus) {
  WriteWhole(At("file"), std::string(12345, 'z'));
  ASSERT_EQ(chmod(At("file").c_str(), 0641), 0);
  // The second name raises the link count of both entries to 2.
  ASSERT_EQ(link(At("file").c_str(), At("second").c_str()), 0);
  // 1234567890.987654321 and 1000000000.5: milliseconds are truncated.
  const timespec times[2] = {{1000000000, 500000000}, {1234567890, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, At("file").c_str(), times, 0), 0);
  // A sparse file holds no blocks for its size.
  const int sparse = open(At("sparse").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(sparse, 0);
  // Extends the file to 1048576 bytes without writing any, so its size is large while its
  // allocated size stays below it. An iterator that derived one from the other would fail.
  ASSERT_EQ(ftruncate(sparse, 1 << 20), 0);
  close(sparse);
  ASSERT_EQ(mkdir(At("sub").c_str(), 0750), 0);

  // A listing and a single-entry iterator run through the same checks. The second one holds an
  // error after its first Next, so its loop body runs once.
  const std::function<i_dir::iterator*()> ways[] = {
      [&] { return Dir->GetIterator(); },
      [&] { return Dir->GetIterator(u"file"); },
  };
  for (const auto& way : ways) {
    std::unique_ptr<i_dir::iterator> iterator = Own(way());
    ASSERT_NE(iterator, nullptr);
    for (; !iterator->HasError(); iterator->Next()) {
      const std::string name = Narrow(iterator->GetName());
      const struct stat status = LinkStatus(At(name));
      EXPECT_EQ(iterator->GetSize(), static_cast<uint64_t>(status.st_size)) << name;
      // st_blocks counts units of 512 bytes, whatever the block size of the file system.
      EXPECT_EQ(iterator->GetAllocatedSize(), static_cast<uint64_t>(status.st_blocks) * 512)
          << name;
      EXPECT_EQ(iterator->GetMode(), status.st_mode) << name;
      EXPECT_EQ(iterator->GetChangeTime(), Milliseconds(status.st_ctim)) << name;
      EXPECT_EQ(iterator->GetUid(), getuid()) << name;
      // The group is compared with the status and not with getgid, because a new entry may take
      // the group of its directory.
      EXPECT_EQ(iterator->GetGid(), status.st_gid) << name;
      EXPECT_EQ(iterator->GetInode(), status.st_ino) << name;
      EXPECT_EQ(iterator->GetLinkCount(), status.st_nlink) << name;
      // None of these entries is a device, so both numbers are 0.
      EXPECT_EQ(iterator->GetDeviceMajor(), 0u) << name;
      EXPECT_EQ(iterator->GetDeviceMinor(), 0u) << name;
      EXPECT_FALSE(iterator->HasError()) << name;
      if (name == "file") {
        EXPECT_EQ(iterator->GetSize(), 12345u);
        EXPECT_EQ(iterator->GetMode(), S_IFREG | 0641u);
        EXPECT_EQ(iterator->GetLinkCount(), 2u);
        EXPECT_EQ(iterator->GetModificationTime(), 1234567890987u);
        EXPECT_EQ(iterator->GetAccessTime(), 1000000000500u);
        EXPECT_GE(iterator->GetAllocatedSize(), 12345u);
      } else if (name == "sparse") {
        EXPECT_EQ(iterator->GetSize(), 1u << 20);
        EXPECT_LT(iterator->GetAllocatedSize(), 1u << 20);
      } else if (name == "sub") {
        EXPECT_EQ(iterator->GetMode(), S_IFDIR | 0750u);
      }
    }
  }
}

TEST_F(PosixDirIteratorContract, LinkTargetsAreTheLinksContent) {
  std::string longest;
  // Adds "abc/" while it fits: after 1023 rounds there are 4092 bytes, and three letters fill up
  // to 4095. That is the longest content Linux allows for a link, one less than PATH_MAX.
  while (longest.size() + 4 <= 4095) {
    longest += "abc/";
  }
  longest.append(4095 - longest.size(), 'd');
  ASSERT_EQ(longest.size(), 4095u);
  const std::map<std::string, std::string> links = {
      {"short", "target"}, {"relative", "../x/./y//z"}, {"longest", longest}, {"raw", "\xFF"}};
  for (const auto& [name, target] : links) {
    ASSERT_EQ(symlink(target.c_str(), At(name).c_str()), 0) << name;
  }
  WriteWhole(At("file"), "");
  std::unique_ptr<i_dir::iterator> iterator = Own(Dir->GetIterator());
  ASSERT_NE(iterator, nullptr);
  int seen = 0;
  for (; !iterator->HasError(); iterator->Next(), ++seen) {
    const std::string name = Narrow(iterator->GetName());
    const char16_t* target = iterator->GetSymLinkTarget();
    // Asked for in addition to the listing, since the two iterators must give the same target.
    std::unique_ptr<i_dir::iterator> one = Own(Dir->GetIterator(Wide(name).c_str()));
    ASSERT_NE(one, nullptr);
    if (name == "file") {
      EXPECT_EQ(target, nullptr);
      EXPECT_EQ(one->GetSymLinkTarget(), nullptr);
      continue;
    }
    ASSERT_NE(target, nullptr) << name;
    const std::u16string expected =
        name == "raw" ? std::u16string(u"\xF8FF") : Wide(links.at(name));
    EXPECT_EQ(std::u16string(target), expected) << name;
    // The second call must give the same text as the first.
    EXPECT_EQ(std::u16string(iterator->GetSymLinkTarget()), expected) << name;
    ASSERT_NE(one->GetSymLinkTarget(), nullptr);
    EXPECT_EQ(std::u16string(one->GetSymLinkTarget()), expected) << name;
  }
  // The four links and the plain file.
  EXPECT_EQ(seen, 5);
}

// The link is deleted after the iterator has taken its status, so the type is still known but the
// content can no longer be read. The first question then answers null and the next one an empty
// string; callers have to expect both.
TEST_F(PosixDirIteratorContract, LinkThatCannotBeReadAnswersNullThenEmpty) {
  ASSERT_EQ(symlink("target", At("link").c_str()), 0);
  const std::function<i_dir::iterator*()> ways[] = {
      [&] { return Dir->GetIterator(); },
      [&] { return Dir->GetIterator(u"link"); },
  };
  for (const auto& way : ways) {
    std::unique_ptr<i_dir::iterator> iterator = Own(way());
    ASSERT_NE(iterator, nullptr);
    ASSERT_FALSE(iterator->HasError());
    ASSERT_EQ(unlink(At("link").c_str()), 0);
    EXPECT_EQ(iterator->GetType(), EntryTypeSymbolicLink);
    EXPECT_EQ(iterator->GetSymLinkTarget(), nullptr);
    const char16_t* again = iterator->GetSymLinkTarget();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(std::u16string(again), u"");
    // Puts the link back, so that the second way finds it again.
    ASSERT_EQ(symlink("target", At("link").c_str()), 0);
  }
}

TEST_F(PosixDirIteratorContract, NamesWithALeadingDotAreHidden) {
  // "..two" begins with two dots and counts as hidden, while the dot inside "a.b" does not matter.
  for (const char* name : {".hidden", "..two", "visible", "a.b"}) {
    WriteWhole(At(name), "");
  }
  std::unique_ptr<i_dir::iterator> iterator = Own(Dir->GetIterator());
  ASSERT_NE(iterator, nullptr);
  int seen = 0;
  for (; !iterator->HasError(); iterator->Next(), ++seen) {
    const std::string name = Narrow(iterator->GetName());
    EXPECT_EQ(iterator->IsHidden(), name[0] == '.') << name;
    std::unique_ptr<i_dir::iterator> one = Own(Dir->GetIterator(Wide(name).c_str()));
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->IsHidden(), name[0] == '.') << name;
  }
  EXPECT_EQ(seen, 4);
  EXPECT_TRUE(iterator->IsHidden());  // at its end
}

TEST_F(PosixDirIteratorContract, SelfIteratorsStandOnOneEntry) {
  WriteWhole(At("file"), "abc");
  ASSERT_EQ(mkdir(At("sub").c_str(), 0755), 0);
  // The last component of the temporary path, which is the name the directory itself must report.
  const std::string base = Temp.Path().substr(Temp.Path().rfind('/') + 1);
  struct Case {
    const char* What;
    std::function<i_dir::iterator*()> Get;
    std::string Name;
    uint32_t Type;
  };
  // Made by hand, since a listing leaves out ".." and could not supply this identifier.
  const the_identifier parent(u"..", "..", 3);
  const the_identifier file(u"file", "file", 5);
  std::unique_ptr<posix_dir> root = PosixDirAt("/");
  std::unique_ptr<posix_dir> sub = Own(Dir->OpenSubDir(u"sub"));
  const Case cases[] = {
      {"the directory itself", [&] { return Dir->GetSelfIterator(); }, base, EntryTypeDirectory},
      {"the root", [&] { return root->GetSelfIterator(); }, "/", EntryTypeDirectory},
      {"by name", [&] { return Dir->GetIterator(u"file"); }, "file", EntryTypeRegular},
      {"by a normalised name", [&] { return Dir->GetIterator(u"sub/../file"); }, "file",
       EntryTypeRegular},
      {"by identifier", [&] { return Dir->GetIterator(&file); }, "file", EntryTypeRegular},
      // The identifier's name is joined as it is, not normalised.
      {"by the identifier ..", [&] { return sub->GetIterator(&parent); }, "..",
       EntryTypeDirectory},
  };
  for (const Case& c : cases) {
    // Chooses the directory that the row's call goes to by the name it expects, so that the right
    // one is soiled and checked.
    posix_dir& owner = c.Name == ".." ? *sub : c.Name == "/" ? *root : *Dir;
    Soil(owner);
    std::unique_ptr<i_dir::iterator> iterator = Own(c.Get());
    ASSERT_NE(iterator, nullptr) << c.What;
    EXPECT_FALSE(owner.HasError()) << c.What;
    EXPECT_FALSE(iterator->HasError()) << c.What;
    EXPECT_EQ(Narrow(iterator->GetName()), c.Name) << c.What;
    EXPECT_EQ(iterator->GetType(), c.Type) << c.What;
    EXPECT_NE(iterator->GetInode(), 0u) << c.What;
    // There is no next entry to move to. The error is "not supported" and not the end of a
    // listing; it stays after another Next, and the iterator answers with its defaults.
    iterator->Next();
    EXPECT_EQ(iterator->GetLastError().GetCode(), FileErrorNotSupported) << c.What;
    ExpectDefaults(*iterator, c.What);
    iterator->Next();
    EXPECT_EQ(iterator->GetLastError().GetCode(), FileErrorNotSupported) << c.What;
  }
  // A missing entry gives no iterator and its error in the directory.
  EXPECT_EQ(Dir->GetIterator(u"missing"), nullptr);
  ExpectError(Dir->GetLastError(), {FileErrorDoesNotExist, ENOENT, At("missing")}, "missing");
  std::unique_ptr<posix_dir> gone = Own(Dir->OpenSubDir(u"gone"));
  // The path of a missing directory can be opened, so the failure appears only when its entry is
  // looked up.
  EXPECT_EQ(gone->GetSelfIterator(), nullptr);
  ExpectError(gone->GetLastError(), {FileErrorDoesNotExist, ENOENT, At("gone")}, "gone");
}

TEST_F(PosixDirIteratorContract, ListingAMissingDirectoryOrAFileGivesNoIterator) {
  WriteWhole(At("file"), "");
  std::unique_ptr<posix_dir> missing = Own(Dir->OpenSubDir(u"missing"));
  // Opening does not check the path. The directory object exists, and it is the listing that fails
  // and records the error.
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->GetIterator(), nullptr);
  ExpectError(missing->GetLastError(), {FileErrorDoesNotExist, ENOENT, At("missing")}, "missing");
  std::unique_ptr<posix_dir> file = Own(Dir->OpenSubDir(u"file"));
  EXPECT_EQ(file->GetIterator(), nullptr);
  // ENOTDIR has no code of its own, so the general open code stands with the errno as its reason.
  ExpectError(file->GetLastError(), {FileErrorOpen, ENOTDIR, At("file")}, "a file");
}

TEST_F(PosixDirIteratorContract, EntriesThatVanishWhileListedAreSkipped) {
  std::set<std::string> created;
  for (int index = 0; index < 40; ++index) {
    // Each file contains its own name, so its size tells which one it is even after it is gone.
    const std::string name = "f" + std::to_string(index);
    WriteWhole(At(name), name);
    created.insert(name);
  }
  std::unique_ptr<i_dir::iterator> iterator = Own(Dir->GetIterator());
  ASSERT_NE(iterator, nullptr);
  ASSERT_FALSE(iterator->HasError());
  const std::string first = Narrow(iterator->GetName());
  // Every other entry goes, the current one too; the rest stay.
  std::set<std::string> remaining;
  int index = 0;
  for (const std::string& name : created) {
    // For the current entry the left side is already true and index does not move. Of the other 39
    // files the even counts are deleted, which makes 20, and 19 remain.
    if (name == first || index++ % 2 == 0) {
      ASSERT_EQ(unlink(At(name).c_str()), 0);
    } else {
      remaining.insert(name);
    }
  }
  // The current entry answers from the status taken when it was reached.
  EXPECT_EQ(iterator->GetSize(), first.size());
  EXPECT_EQ(iterator->GetType(), EntryTypeRegular);
  EXPECT_FALSE(iterator->HasError());
  // Leaves the deleted entry. From here on only files that still exist may appear, even if the
  // names of deleted ones were already read from the directory.
  iterator->Next();
  const std::vector<std::string> rest = WalkNames(*iterator);
  EXPECT_EQ(std::set<std::string>(rest.begin(), rest.end()), remaining);
  // Together with the comparison of the sets, this rules out that a name appears twice.
  EXPECT_EQ(rest.size(), remaining.size());
  EXPECT_EQ(iterator->GetLastError().GetCode(), FileErrorEndOfFile);
}

// The names may have been read from the directory in one go, but the status of an entry is taken
// only when the iterator reaches it. The first entry is therefore still a file, while all later
// ones already are directories.
TEST_F(PosixDirIteratorContract, EntriesAnswerFromTheStatusTakenWhenReached) {
  std::vector<std::string> names;
  for (int index = 0; index < 30; ++index) {
    names.push_back("e" + std::to_string(index));
    WriteWhole(At(names.back()), "xyz");
  }
  std::unique_ptr<i_dir::iterator> iterator = Own(Dir->GetIterator());
  ASSERT_NE(iterator, nullptr);
  const std::string first = Narrow(iterator->GetName());
  // Each file becomes a directory after the listing has begun.
  for (const std::string& name : names) {
    // The same name is reused for an entry of another type, so a type remembered from the listing
    // would be wrong for all but the current entry.
    ASSERT_EQ(unlink(At(name).c_str()), 0);
    ASSERT_EQ(mkdir(At(name).c_str(), 0700), 0);
  }
  EXPECT_EQ(iterator->GetType(), EntryTypeRegular) << first;
  EXPECT_EQ(iterator->GetMode() & S_IFMT, static_cast<uint32_t>(S_IFREG)) << first;
  EXPECT_EQ(iterator->GetSize(), 3u) << first;
  // Starts at 1 for the entry the iterator already stands on.
  size_t seen = 1;
  for (iterator->Next(); !iterator->HasError(); iterator->Next(), ++seen) {
    const std::string name = Narrow(iterator->GetName());
    EXPECT_EQ(iterator->GetType(), EntryTypeDirectory) << name;
    EXPECT_EQ(iterator->GetMode(), S_IFDIR | 0700u) << name;
  }
  EXPECT_EQ(seen, names.size());
  EXPECT_EQ(iterator->GetLastError().GetCode(), FileErrorEndOfFile);
}

// A failed read must not look like an empty directory. The call that reads entries is made to fail
// with EIO, in a child, so that the rest of the test program keeps a working one.
TEST_F(PosixDirIteratorContract, ReadFailureIsAnErrorNotTheEnd) {
  WriteWhole(At("file"), "");
  const std::string path = Temp.Path();
  const int failed = RunInChild([&] {
    std::unique_ptr<posix_dir> directory = PosixDirAt(path);
    if (!FileTesting::FailCalls({SYS_getdents64}, EIO)) {
      return 1;
    }
    // Opening the directory still succeeds, so an iterator is expected; the failure of the first
    // read is held by it.
    std::unique_ptr<i_dir::iterator> iterator(directory->GetIterator());
    if (!iterator) {
      return 2;
    }
    const Common::Error& error = iterator->GetLastError();
    if (error.GetCode() != FileErrorRead) {
      std::fprintf(stderr, "code 0x%x\n", error.GetCode());
      return 3;
    }
    if (ErrnoOf(error) != EIO) {
      return 4;
    }
    const std::string named = ParamOf(error);
    // The path may be named with or without its slash; either is accepted.
    return named == path || named == path + "/" ? 0 : 5;
  });
  EXPECT_EQ(failed, 0);
}

// ---- Queries and control codes ----

TEST_F(PosixDirContract, DriveSizeIsThatOfTheFileSystem) {
  struct statfs system {};
  ASSERT_EQ(statfs(Temp.Path().c_str(), &system), 0);
  Soil(*Dir);
  uint64_t total = 1, free = 1, available = 1;
  Dir->GetDriveSize(total, free, available);
  EXPECT_FALSE(Dir->HasError());
  // Only the total is compared exactly. Free space may change between the two calls, so it is
  // checked only against its bounds.
  EXPECT_EQ(total, static_cast<uint64_t>(system.f_blocks) * system.f_bsize);
  EXPECT_GT(total, 0u);
  EXPECT_LE(free, total);
  EXPECT_LE(available, free);

  std::unique_ptr<posix_dir> missing = Own(Dir->OpenSubDir(u"missing"));
  // Values other than 0, so that the zeros below must have been written by the failed call.
  total = free = available = 7;
  missing->GetDriveSize(total, free, available);
  ExpectError(missing->GetLastError(), {FileErrorDoesNotExist, ENOENT, At("missing")}, "missing");
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(free, 0u);
  EXPECT_EQ(available, 0u);
}

// The records of the directory's control codes, written out byte by byte:
// the four letters and four zero bytes, then the operands at their natural
// alignment.
struct alignas(8) RawRecord {
  unsigned char Bytes[64] = {};

  // An array of five characters is a literal of four letters with its terminator; only the letters
  // are copied, and the bytes after them are already zero.
  explicit RawRecord(const char (&letters)[5]) { std::memcpy(Bytes, letters, 4); }
  control_code_record* Record() { return reinterpret_cast<control_code_record*>(Bytes); }
  template <typename Value>
  void Put(size_t offset, Value value) {
    // Copied byte by byte, so that an operand can be placed at any offset without an access of the
    // wrong type.
    std::memcpy(Bytes + offset, &value, sizeof value);
  }
  template <typename Value>
  Value Get(size_t offset) const {
    Value value;
    std::memcpy(&value, Bytes + offset, sizeof value);
    return value;
  }
};

TEST_F(PosixDirContract, SetEntryTimesSetsTheTimesOfTheEntry) {
  WriteWhole(At("file"), "");
  ASSERT_EQ(mkdir(At("sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink("file", At("link").c_str()), 0);
  const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, At("file").c_str(), old, 0), 0);
  auto setTimes = [&](const char16_t* name, int64_t modified, int64_t accessed) {
    // The name is at 8, the modification time at 16 and the access time at 32. The value at 24 is
    // filled with something conspicuous, which would show up in a time if it were used.
    RawRecord record("STME");
    record.Put(8, name);
    record.Put(16, modified);
    record.Put(24, uint64_t{0xDEADBEEF});  // not read
    record.Put(32, accessed);
    Dir->IOCTL(record.Record());
  };
  for (const char16_t* name : {u"file", u"sub"}) {
    Soil(*Dir);  // acts while an error is held
    // 1234567890123 ms are 1234567890 s and 123000000 ns, and 1111111111456 ms end in 456000000
    // ns. The two times differ, so exchanging them would be noticed.
    setTimes(name, 1234567890123, 1111111111456);
    EXPECT_FALSE(Dir->HasError()) << Narrow(name);
    const struct stat status = LinkStatus(At(Narrow(name)));
    EXPECT_EQ(status.st_mtim.tv_sec, 1234567890);
    EXPECT_EQ(status.st_mtim.tv_nsec, 123000000);
    EXPECT_EQ(status.st_atim.tv_sec, 1111111111);
    EXPECT_EQ(status.st_atim.tv_nsec, 456000000);
  }
  setTimes(u"missing", 1, 1);
  ExpectError(Dir->GetLastError(), {FileErrorDoesNotExist, ENOENT, At("missing")}, "missing");
  // Remembers the time of the target. Setting it through the link must be refused and must leave
  // this value as it is.
  const timespec before = LinkStatus(At("file")).st_mtim;
  setTimes(u"link", 1500000000000, 1500000000000);
  EXPECT_EQ(Dir->GetLastError().GetCode(), FileErrorNotSupported);
  EXPECT_EQ(LinkStatus(At("file")).st_mtim.tv_sec, before.tv_sec);
}

TEST_F(PosixDirContract, SystemPathNamesTheDeviceOfTheNearestExistingAncestor) {
  WriteWhole(At("file"), "");
  struct stat temp {};
  ASSERT_EQ(stat(Temp.Path().c_str(), &temp), 0);
  struct stat shm {};
  // Where it exists, /dev/shm normally is a file system of its own. A row below it then shows that
  // the climb stops at the nearest ancestor and does not go on to the root.
  const bool haveShm = stat("/dev/shm", &shm) == 0;
  struct Case {
    std::string Path;
    dev_t Device;
  };
  // Besides existing paths there are missing ones and ones that lead through a regular file. The
  // latter fail with ENOTDIR, because the probe ends in a slash, and the climb goes on to the
  // directory around the file.
  std::vector<Case> cases = {
      {Temp.Path(), temp.st_dev},
      {At("not/yet/there"), temp.st_dev},
      {At("file/below"), temp.st_dev},
      {At("file"), temp.st_dev},
      {"/", 0},
  };
  struct stat root {};
  ASSERT_EQ(stat("/", &root), 0);
  // Filled in after the table, once the status of the root is known.
  cases.back().Device = root.st_dev;
  if (haveShm) {
    cases.push_back({"/dev/shm/talvern-absent/x", shm.st_dev});
  }
  for (const Case& c : cases) {
    std::unique_ptr<posix_dir> directory = PosixDirAt(c.Path);
    Soil(*directory);
    RawRecord record("GSYP");
    directory->IOCTL(record.Record());
    EXPECT_FALSE(directory->HasError()) << c.Path;
    // The pointers are compared and not the texts: the record must refer to the text that the
    // directory itself keeps.
    EXPECT_EQ(record.Get<const char16_t*>(24), directory->GetPathText()) << c.Path;
    EXPECT_EQ(record.Get<uint32_t>(32), major(c.Device)) << c.Path;
    EXPECT_EQ(record.Get<uint32_t>(36), minor(c.Device)) << c.Path;
  }
  // A failure other than a missing component is not supported.
  std::unique_ptr<posix_dir> tooLong = PosixDirAt(At(std::string(300, 'n') + "/x"));
  // The name of 300 bytes exceeds the limit of a component, so stat fails with an errno other than
  // those for a missing component, and the climb does not start.
  RawRecord record("GSYP");
  tooLong->IOCTL(record.Record());
  EXPECT_EQ(tooLong->GetLastError().GetCode(), FileErrorNotSupported);
}

TEST_F(PosixDirContract, FileSystemTypeIsTheUpperCaseName) {
  auto typeOf = [](posix_dir& directory) {
    RawRecord record("GFST");
    // Fills the record with 0xFFFF, so that the terminator found later must have been written by
    // the call. If none is found, the lambda gives no value at all and the comparison fails.
    for (size_t offset = 8; offset < sizeof record.Bytes; offset += 2) {
      record.Put(offset, char16_t{0xFFFF});
    }
    directory.IOCTL(record.Record());
    std::u16string name;
    for (size_t offset = 8; offset < sizeof record.Bytes; offset += 2) {
      const char16_t unit = record.Get<char16_t>(offset);
      if (unit == 0) {
        return std::optional<std::u16string>(name);
      }
      name += unit;
    }
    return std::optional<std::u16string>();  // no terminator
  };
  struct statfs system {};
  ASSERT_EQ(statfs(Temp.Path().c_str(), &system), 0);
  // The expected name comes from the same lookup table as the result, so the test holds on
  // whatever file system the temporary directory lies; what it checks here is the upper case and
  // the record.
  std::string working = GetFileSystemTypeName(static_cast<uint64_t>(system.f_type));
  std::transform(working.begin(), working.end(), working.begin(),
                 [](char c) { return static_cast<char>(std::toupper(c)); });
  // Success leaves the error as it was.
  Soil(*Dir);
  // Runs while an error is held. This code is the exception that does not clear it, so the code
  // set by Soil must still be there afterwards.
  EXPECT_EQ(typeOf(*Dir), Wide(working));
  EXPECT_EQ(Dir->GetLastError().GetCode(), 0x4000Fu);

  struct statfs shm {};
  // A fixed expectation, independent of the lookup table, but only where the path really is a
  // tmpfs, as its type number shows.
  if (statfs("/dev/shm", &shm) == 0 && shm.f_type == 0x01021994) {
    std::unique_ptr<posix_dir> tmpfs = PosixDirAt("/dev/shm");
    EXPECT_EQ(typeOf(*tmpfs), u"TMPFS");
    EXPECT_FALSE(tmpfs->HasError());
  }

  WriteWhole(At("file"), "");
  std::unique_ptr<posix_dir> underFile = Own(Dir->OpenSubDir(u"file/x"));
  // The returned name is of no interest here, since the call fails before it writes one.
  typeOf(*underFile);
  ExpectError(underFile->GetLastError(), {FileErrorNotSupported, ENOTDIR}, "under a file");
  std::unique_ptr<posix_dir> missing = Own(Dir->OpenSubDir(u"missing"));
  typeOf(*missing);
  ExpectError(missing->GetLastError(), {FileErrorDoesNotExist, ENOENT}, "missing");
}

TEST_F(PosixDirContract, OtherControlCodesAreNotSupportedOnEitherSide) {
  // Three codes that this directory does not handle and one made of arbitrary letters; all must
  // end in the same error.
  for (const char* letters : {"GMFN", "SMFN", "GUFL", "ZZZZ"}) {
    // The constructor takes an array of exactly five characters and not a pointer, so the letters
    // are copied into one whose last byte stays zero.
    char code[5] = {};
    std::memcpy(code, letters, 4);
    RawRecord record(code);
    // Starts once without an error and once, below, with another one held, so that "not supported"
    // must be recorded in both states.
    Dir->SetLastError({});
    Dir->IOCTL(record.Record());
    EXPECT_EQ(Dir->GetLastError().GetCode(), FileErrorNotSupported) << letters;
    Soil(*Dir);
    // The cast reaches IOCTL through the writing interface, which must give the same answer as the
    // reading one.
    static_cast<o_dir&>(*Dir).IOCTL(record.Record());
    EXPECT_EQ(Dir->GetLastError().GetCode(), FileErrorNotSupported) << letters;
  }
}

}  // namespace
