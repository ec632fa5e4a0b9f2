// The POSIX directory: paths of entries, special directories, opening files,
// every change with its error, and the control codes.
#include "file/posix_dir.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/module_path.h"
#include "file/backup_stream.h"
#include "file/control_code_records.h"
#include "file/error_codes.h"
#include "file/file_system_type_name.h"
#include "file/file_utilities.h"
#include "file/posix_dir_testing.h"
#include "file/the_identifier.h"
#include "testing/backup_engine.h"
#include "testing/child_process.h"
#include "testing/object_model_doubles.h"
#include "testing/posix_dir_at.h"
#include "testing/temp_dir.h"

namespace {

using FileTesting::CurrentUmask;
using FileTesting::DropPrivileges;
using FileTesting::ErrnoOf;
using FileTesting::LinkStatus;
using FileTesting::Narrow;
using FileTesting::ParamOf;
using FileTesting::PosixDirAt;
using FileTesting::Soil;
using FileTesting::Wide;
using FileTesting::WriteWhole;

// A name that no charset can express: an unpaired surrogate.
constexpr char16_t Unexpressible[] = {0xD800, 0};

// Gives each test a fresh temporary directory and a posix_dir that stands on it. Temp is declared
// before Dir because members are initialised in that order and Dir needs its path; Dir is also
// destroyed first.
class PosixDirTest : public ::testing::Test {
 protected:
  std::string PathText(i_dir& directory) { return Narrow(directory.GetPathText()); }

  Testing::TempDir Temp;
  std::unique_ptr<posix_dir> Dir = PosixDirAt(Temp.Path());
};

// ---- Paths ----

TEST_F(PosixDirTest, SubdirectoriesFollowTheNormalisationAndPathTextsEndInASlash) {
  // From is the directory's path, Name what is opened from it. An absolute name replaces the path,
  // an empty one keeps it, and ".." at the root stays there: "/a/b" with "../../.." has one step
  // too many and still ends at "/".
  struct Case {
    const char* From;
    const char16_t* Name;
    const char* PathText;
  };
  const Case cases[] = {
      {"/a/b", u"../x", "/a/x/"}, {"/a/b", u"/etc", "/etc/"},    {"/", u"..", "/"},
      {"/", u"etc", "/etc/"},     {"/a", u"b/./c//", "/a/b/c/"}, {"/a/b", u"", "/a/b/"},
      {"/a/b", u"../../..", "/"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<posix_dir> from = PosixDirAt(c.From);
    // Soil leaves an error on the directory beforehand, so the HasError check below proves that a
    // successful open clears it.
    Soil(*from);
    std::unique_ptr<i_dir> sub(from->OpenSubDir(c.Name));
    ASSERT_NE(sub, nullptr);
    EXPECT_FALSE(from->HasError());
    EXPECT_EQ(PathText(*sub), c.PathText) << c.From << " + " << Narrow(c.Name);
  }
  // A directory that does not exist opens all the same.
  std::unique_ptr<posix_dir> missing(Dir->OpenSubDir(u"not/there"));
  // The open asks nothing of the disk. The missing directory shows only when its entries are asked
  // for, and the error is then recorded on the subdirectory, not on Dir.
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->GetIterator(), nullptr);
  EXPECT_EQ(missing->GetLastError().GetCode(), FileErrorDoesNotExist);
}

// The name fails at its conversion to native bytes, before there is a path to try. The three ways
// of opening by name agree on null and FileErrorOpen.
TEST_F(PosixDirTest, ANameThatCannotBeExpressedOpensNothing) {
  EXPECT_EQ(Dir->OpenSubDir(Unexpressible), nullptr);
  EXPECT_EQ(Dir->GetLastError().GetCode(), FileErrorOpen);
  EXPECT_EQ(Dir->OpenFile(Unexpressible, true), nullptr);
  EXPECT_EQ(Dir->GetLastError().GetCode(), FileErrorOpen);
  EXPECT_EQ(Dir->GetIterator(Unexpressible), nullptr);
  EXPECT_EQ(Dir->GetLastError().GetCode(), FileErrorOpen);
}

// The result is 0 for the same directory, 1 when this one is a parent at any depth, and 2 for
// anything else. "/a" is a plain string prefix of "/ab" but not a whole component of it, so that
// pair gives 2.
TEST_F(PosixDirTest, IsSameOrParentComparesWholeComponents) {
  struct Case {
    const char* This;
    const char* Other;
    int32_t Result;
  };
  const Case cases[] = {
      {"/a", "/a/b", 1},   {"/a", "/ab", 2},  {"/a", "/a", 0},
      {"/a/b", "/a", 2},   {"/", "/a", 1},    {"/", "/", 0},
      {"/a/b", "/a/c", 2}, {"/a", "/b/a", 2}, {"/a/b", "/a/b/c/d", 1},
  };
  for (const Case& c : cases) {
    std::unique_ptr<posix_dir> self = PosixDirAt(c.This);
    std::unique_ptr<posix_dir> other = PosixDirAt(c.Other);
    EXPECT_EQ(self->IsSameOrParent(other.get()), c.Result) << c.This << " against " << c.Other;
  }
  EXPECT_EQ(Dir->IsSameOrParent(Dir.get()), 0);
  // A null directory and one of another class have no path to compare with, so both fall under 2
  // instead of being an error.
  EXPECT_EQ(Dir->IsSameOrParent(nullptr), 2);
  FileTesting::PlainReadDir otherClass;
  EXPECT_EQ(Dir->IsSameOrParent(&otherClass), 2);
}

// The lengths passed to the identifiers include the terminator, hence 2 for one letter. Bytes must
// compare as unsigned: as a signed char 0xE9 would be -23 and sort before "b", which is 98.
TEST_F(PosixDirTest, CompareOrdersNativeNamesAsBytesWithMissingNamesFirst) {
  const the_identifier a(u"a", "a", 2);
  const the_identifier b(u"b", "b", 2);
  const the_identifier high(u"\xF8E9", "\xE9", 2);  // above every ASCII byte
  const the_identifier none(nullptr, nullptr, 0);
  const FileTesting::PlainIdentifier otherClass;
  EXPECT_LT(Dir->Compare(&a, &b), 0);
  EXPECT_GT(Dir->Compare(&b, &a), 0);
  EXPECT_EQ(Dir->Compare(&a, &a), 0);
  EXPECT_LT(Dir->Compare(&b, &high), 0);
  EXPECT_LT(Dir->Compare(&none, &a), 0);
  EXPECT_GT(Dir->Compare(&a, nullptr), 0);
  // An identifier of another class has no native name to offer and ranks as a missing one, so it
  // equals none.
  EXPECT_EQ(Dir->Compare(&none, &otherClass), 0);
}

// OpenDirOfFile takes the address of the caller's pointer and moves that pointer on to the file
// name, so one call yields both the directory and what is left to open in it.
TEST_F(PosixDirTest, OpenDirOfFileSplitsAtTheLastSlash) {
  const char16_t* path = u"sub/dir/file.txt";
  std::unique_ptr<i_dir> directory(Dir->OpenDirOfFile(&path));
  ASSERT_NE(directory, nullptr);
  EXPECT_EQ(PathText(*directory), Temp.Path() + "/sub/dir/");
  EXPECT_EQ(Narrow(path), "file.txt");

  // Without a slash there is nothing to split: the directory is the same one again and the pointer
  // stays at its start.
  const char16_t* bare = u"file.txt";
  std::unique_ptr<i_dir> same(Dir->OpenDirOfFile(&bare));
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(PathText(*same), PathText(*Dir));
  EXPECT_EQ(Narrow(bare), "file.txt");

  const char16_t* unexpressible = u"\xD800/file";
  EXPECT_EQ(Dir->OpenDirOfFile(&unexpressible), nullptr);
  // Reading starts behind the surrogate, which has no narrow form. A pointer that had moved on to
  // "file" would give "ile" here.
  EXPECT_EQ(Narrow(unexpressible + 1), "/file");  // left where it was
}

TEST_F(PosixDirTest, TheDirectoryItselfAnswersOpenSelfAndItsConstants) {
  std::unique_ptr<i_dir> self(Dir->OpenSelf());
  ASSERT_NE(self, nullptr);
  // OpenSelf must return an object of its own, because the caller deletes it while Dir lives on.
  EXPECT_NE(self.get(), static_cast<i_dir*>(Dir.get()));
  EXPECT_EQ(PathText(*self), PathText(*Dir));
  EXPECT_EQ(Dir->GetCapabilities(), 0x83u);
  EXPECT_TRUE(Dir->IsSeparator(u'/'));
  EXPECT_FALSE(Dir->IsSeparator(u'\\'));
  EXPECT_EQ(Dir->GetSeparator(), u'/');
  EXPECT_EQ(Dir->ReservedFlag(), 1u);
}

TEST(PosixDirCurrent, TheFirstWorkingDirectoryIsKeptAfterAChange) {
  Testing::TempDir first;
  Testing::TempDir second;
  // chdir is process-wide, and the first answer is kept for the process: a
  // death-test child is a process of its own that has asked nothing yet.
  auto checkInFreshProcess = [&] {
    // Every failing step leaves with a number of its own, so the exit code that the parent reports
    // tells which one it was.
    if (chdir(first.Path().c_str()) != 0) {
      _exit(1);
    }
    // getcwd gives the path with its links resolved, which can differ from first.Path() when the
    // temporary directory is reached through a link. The expected text is therefore built from
    // this answer.
    char resolved[4096];
    if (getcwd(resolved, sizeof(resolved)) == nullptr) {
      _exit(2);
    }
    const std::string expected = std::string(resolved) + "/";
    if (Narrow(posix_dir::OpenCurrentDir()->GetPathText()) != expected) {
      _exit(3);
    }
    if (chdir(second.Path().c_str()) != 0) {
      _exit(4);
    }
    // The working directory is now second, yet the answer has to be the one from the first call.
    _exit(Narrow(posix_dir::OpenCurrentDir()->GetPathText()) == expected ? 0 : 5);
  };
  EXPECT_EXIT(checkInFreshProcess(), ::testing::ExitedWithCode(0), "");
}

TEST(PosixDirModulePath, TheCachedPathIsTheModulePathMadeOnce) {
  EXPECT_EQ(GetCachedModuleFilePath(), GetModuleFilePathW());
  // Equal addresses show that both calls return the same string object and not two equal copies.
  EXPECT_EQ(&GetCachedModuleFilePath(), &GetCachedModuleFilePath());
}

// ---- Special directories ----

class PosixDirSpecialTest : public PosixDirTest {
 protected:
  // Puts the fixed special directories under the temporary directory and notes HOME, which the
  // tests change for the whole process.
  void SetUp() override {
    FileTesting::SetSpecialDirRoot(Temp.Path().c_str());
    const char* home = std::getenv("HOME");
    if (home != nullptr) {
      SavedHome = home;
    }
  }
  void TearDown() override {
    FileTesting::SetSpecialDirRoot(nullptr);
    // HOME may have been unset before, which is not the same as empty. The optional keeps the two
    // apart, so the environment is restored exactly.
    if (SavedHome) {
      setenv("HOME", SavedHome->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

  std::optional<std::string> SavedHome;
};

// The fixed directories get the test's prefix, but a home comes from HOME as it is: with the
// prefix added too, the temporary path would stand in it twice. None of these directories is made
// on disk, as opening one does not need it.
TEST_F(PosixDirSpecialTest, KindsNameTheirDirectories) {
  const std::string home = Temp / "home";
  setenv("HOME", home.c_str(), 1);
  struct Case {
    int32_t Kind;
    std::string PathText;
  };
  const Case cases[] = {
      {143, Temp / "var/lib/"}, {144, home + "/"},        {145, home + "/"},
      {149, Temp / "tmp/"},     {156, Temp / "var/log/"},
  };
  for (const Case& c : cases) {
    Soil(*Dir);
    std::unique_ptr<i_dir> special(Dir->OpenSpecialDir(c.Kind));
    ASSERT_NE(special, nullptr) << c.Kind;
    EXPECT_FALSE(Dir->HasError()) << c.Kind;
    EXPECT_EQ(PathText(*special), c.PathText) << c.Kind;
  }
}

// A home is used only when it is an absolute path; a relative, empty or unset one gives
// FileErrorOpen. A kind that is not known gives FileErrorNotSupported instead, so callers can tell
// a bad environment from a bad argument.
TEST_F(PosixDirSpecialTest, AHomeThatIsNotAbsoluteAndUnknownKindsAreRefused) {
  for (const char* home : {"relative/home", ""}) {
    setenv("HOME", home, 1);
    EXPECT_EQ(Dir->OpenSpecialDir(144), nullptr) << home;
    EXPECT_EQ(Dir->GetLastError().GetCode(), FileErrorOpen) << home;
  }
  unsetenv("HOME");
  EXPECT_EQ(Dir->OpenSpecialDir(145), nullptr);
  EXPECT_EQ(Dir->GetLastError().GetCode(), FileErrorOpen);
  // Several of these values lie right beside accepted ones, such as 142 and 144 around 143, so a
  // range check in place of exact matches would show.
  for (const int32_t kind : {0, 142, 146, 148, 150, 155, 157, -1}) {
    EXPECT_EQ(Dir->OpenSpecialDir(kind), nullptr) << kind;
    EXPECT_EQ(Dir->GetLastError().GetCode(), FileErrorNotSupported) << kind;
  }
}

// ---- Files ----

TEST_F(PosixDirTest, FilesOpenByNameEntryAndIdentifierInEveryMode) {
  // One file is opened by its name, by an iterator that stands on it and by the identifier taken
  // from that iterator. The tags for_writing and for_reading_and_writing choose the overload and
  // with it the type of the result.
  WriteWhole(Temp / "file", "abc");
  std::unique_ptr<i_dir::iterator> entry(Dir->GetIterator(u"file"));
  ASSERT_NE(entry, nullptr);
  std::unique_ptr<file_identifier> identifier(entry->GetIdentifier());
  ASSERT_NE(identifier, nullptr);

  // Four zeroed bytes for three read: the last one stays zero and terminates the text.
  char text[4] = {};
  std::unique_ptr<ri_file> byName(Dir->OpenFile(u"file", true));
  ASSERT_NE(byName, nullptr);
  Read(*byName, text, 3);
  EXPECT_EQ(std::string(text), "abc");
  EXPECT_NE(std::unique_ptr<ri_file>(Dir->OpenFile(entry.get(), true)), nullptr);
  EXPECT_NE(std::unique_ptr<ri_file>(Dir->OpenFile(identifier.get(), true)), nullptr);
  std::unique_ptr<ro_file> writer(Dir->OpenFile(identifier.get(), true, for_writing));
  ASSERT_NE(writer, nullptr);
  Write(*writer, "x", 1);
  EXPECT_FALSE(writer->HasError());
  EXPECT_NE(std::unique_ptr<rio_file>(Dir->OpenFile(entry.get(), true, for_reading_and_writing)),
            nullptr);
  EXPECT_FALSE(Dir->HasError());

  // Opening for writing does not create a file; a missing one is an error that carries the full
  // path.
  std::unique_ptr<ro_file> missing(Dir->OpenFile(u"missing", true, for_writing));
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(Dir->GetLastError().GetCode(), FileErrorDoesNotExist);
  EXPECT_EQ(ParamOf(Dir->GetLastError(), "path"), Temp / "missing");

  // Entries and identifiers that name nothing.
  FileTesting::PlainIterator otherIterator;
  // An iterator of another class holds no native name that this directory could open.
  EXPECT_EQ(Dir->OpenFile(&otherIterator, true), nullptr);
  EXPECT_EQ(Dir->GetLastError().GetCode(), FileErrorOpen);
  // The cast is needed because a bare nullptr would fit several of the overloads.
  EXPECT_EQ(Dir->OpenFile(static_cast<const file_identifier*>(nullptr), true), nullptr);
  EXPECT_EQ(Dir->GetLastError().GetCode(), FileErrorOpen);
  entry->Next();  // now in error: it names no entry
  EXPECT_EQ(Dir->OpenSubDir(entry.get()), nullptr);
  EXPECT_EQ(Dir->GetLastError().GetCode(), FileErrorOpen);
}

// Create empties an existing file or makes a new one. The rights give the mode and 0644 stands in
// when they are null; the process's umask then clears bits as for any new file, so a umask of 077
// would turn 0644 into 0600.
TEST_F(PosixDirTest, CreateMakesOrEmptiesWithTheRightsModeAndWrapsAnOpenFailure) {
  const mode_t mask = CurrentUmask();
  WriteWhole(Temp / "full", "contents");
  const access_rights rights{0, 0600};
  std::unique_ptr<rio_file> emptied(Dir->Create(u"full", false, nullptr));
  ASSERT_NE(emptied, nullptr);
  EXPECT_EQ(emptied->GetSize(), 0u);
  std::unique_ptr<rio_file> made(Dir->Create(u"new", true, &rights));
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(LinkStatus(Temp / "new").st_mode & 0777, 0600u & ~mask);
  // Called through the o_dir base, Create is the variant whose result is held as a ro_file, open
  // for writing.
  std::unique_ptr<ro_file> writing(static_cast<o_dir&>(*Dir).Create(u"other", true, nullptr));
  ASSERT_NE(writing, nullptr);
  EXPECT_EQ(LinkStatus(Temp / "other").st_mode & 0777, 0644u & ~mask);

  ASSERT_EQ(mkdir((Temp / "dir").c_str(), 0755), 0);
  // A directory cannot be opened for writing, so the open fails with EISDIR. The caller sees
  // FileErrorCreate, and the open's own error, with path and errno, is kept as its reason.
  EXPECT_EQ(Dir->Create(u"dir", true, nullptr), nullptr);
  const Common::Error error = Dir->GetLastError();
  EXPECT_EQ(error.GetCode(), FileErrorCreate);
  EXPECT_EQ(error.GetText(), u"Error occurred while creating the file.");
  const Common::Error reason = error.GetReason();
  EXPECT_EQ(reason.GetCode(), FileErrorOpen);
  EXPECT_EQ(ParamOf(reason, "path"), Temp / "dir");
  EXPECT_EQ(ErrnoOf(reason), EISDIR);

  // Other codes of the open stay as they are.
  EXPECT_EQ(Dir->Create(u"missing/file", true, nullptr), nullptr);
  EXPECT_EQ(Dir->GetLastError().GetCode(), FileErrorDoesNotExist);
}

// ---- Changes ----

TEST_F(PosixDirTest, EachChangeActsAndResetsTheError) {
  const mode_t mask = CurrentUmask();
  WriteWhole(Temp / "file", "abc");
  const access_rights rights{0, 0700};
  // Change runs the operation and Done looks at the disk with plain system calls, so a result does
  // not rest on posix_dir's own queries.
  struct Step {
    const char* Name;
    std::function<void()> Change;
    std::function<bool()> Done;
  };
  // The order matters, because later steps use what earlier ones left: "made" has to exist before
  // "file" is moved into it, the hard link is made to the moved file, and the mode and owner steps
  // work on that link until Remove takes it away.
  const Step steps[] = {
      {"CreateDir with rights", [&] { Dir->CreateDir(u"made", &rights); },
       [&] { return (LinkStatus(Temp / "made").st_mode & 0777) == (0700u & ~mask); }},
      {"CreateDir without", [&] { Dir->CreateDir(u"plain", nullptr); },
       [&] { return (LinkStatus(Temp / "plain").st_mode & 0777) == (0755u & ~mask); }},
      {"RemoveDir", [&] { Dir->RemoveDir(u"plain"); },
       [&] { return access((Temp / "plain").c_str(), F_OK) != 0; }},
      {"Rename", [&] { Dir->Rename(u"file", u"made/moved"); },
       [&] { return access((Temp / "made/moved").c_str(), F_OK) == 0; }},
      {"CreateHardLink", [&] { Dir->CreateHardLink(u"hard", u"made/moved"); },
       [&] { return LinkStatus(Temp / "hard").st_nlink == 2; }},
      {"CreateSymLink", [&] { Dir->CreateSymLink(u"link", u"../x//./y", 5, 0); },
       [&] {
         // The buffer is zeroed and one byte is held back, since readlink adds no terminator. The
         // target must come back exactly as given, with its "//" and "./", because a link's
         // content is not normalised.
         char content[64] = {};
         return readlink((Temp / "link").c_str(), content, sizeof(content) - 1) > 0 &&
                std::string(content) == "../x//./y";
       }},
      {"CreateDeviceNode FIFO", [&] { Dir->CreateDeviceNode(u"fifo", EntryTypeFifo, 0640, 0, 0); },
       [&] {
         const struct stat status = LinkStatus(Temp / "fifo");
         return S_ISFIFO(status.st_mode) && (status.st_mode & 0777) == (0640u & ~mask);
       }},
      {"CreateDeviceNode regular",
       [&] { Dir->CreateDeviceNode(u"node", EntryTypeRegular, 0100600, 0, 0); },
       [&] { return S_ISREG(LinkStatus(Temp / "node").st_mode); }},
      {"SetUnixPermissions", [&] { Dir->SetUnixPermissions(u"hard", 0604); },
       [&] { return (LinkStatus(Temp / "hard").st_mode & 0777) == 0604; }},
      {"SetAccessRights", [&] { Dir->SetAccessRights(u"hard", &rights); },
       [&] { return (LinkStatus(Temp / "hard").st_mode & 0777) == 0700; }},
      {"SetUnixOwner", [&] { Dir->SetUnixOwner(u"hard", getuid(), getgid()); },
       [&] { return LinkStatus(Temp / "hard").st_uid == getuid(); }},
      {"Remove", [&] { Dir->Remove(u"hard"); },
       [&] { return access((Temp / "hard").c_str(), F_OK) != 0; }},
  };
  for (const Step& step : steps) {
    // An error is set before every step, so a change that succeeded without resetting it fails the
    // check below.
    Soil(*Dir);
    step.Change();
    EXPECT_FALSE(Dir->HasError()) << step.Name << ": "
                                  << Narrow(Dir->GetLastError().GetText().c_str());
    EXPECT_TRUE(step.Done()) << step.Name;
  }
}

// A failed change records one code with its path, or with path1 and path2 when two names take
// part, and the errno. ENOENT and EEXIST have codes of their own that replace the operation's.
TEST_F(PosixDirTest, EachChangeRecordsItsCodeWithThePathsAndTheErrno) {
  WriteWhole(Temp / "file", "abc");
  ASSERT_EQ(mkdir((Temp / "dir").c_str(), 0755), 0);
  WriteWhole(Temp / "dir/inner", "x");
  // Through a file the path goes nowhere (ENOTDIR, no code of its own), so
  // each operation's own code shows.
  const std::string under = Temp / "file/under";
  struct Case {
    const char* Name;
    std::function<void()> Change;
    uint32_t Code;
    std::string Path1;  // "path", or "path1" when Path2 is given
    std::string Path2;
    int Errno;
  };
  // For a hard link path1 is the existing file and path2 the new name. For a symbolic link path1
  // is the link and path2 the target's text as given, not made absolute. Renaming "dir" to a name
  // inside itself gives EINVAL, and removing a directory as if it were a file gives EISDIR.
  const Case cases[] = {
      {"Remove", [&] { Dir->Remove(u"file/under"); }, FileErrorDelete, under, "", ENOTDIR},
      {"Remove a directory", [&] { Dir->Remove(u"dir"); }, FileErrorDelete, Temp / "dir", "",
       EISDIR},
      {"RemoveDir", [&] { Dir->RemoveDir(u"dir"); }, FileErrorDelete, Temp / "dir", "", ENOTEMPTY},
      {"Rename", [&] { Dir->Rename(u"dir", u"dir/inner2"); }, FileErrorRename, Temp / "dir",
       Temp / "dir/inner2", EINVAL},
      {"CreateDir", [&] { Dir->CreateDir(u"file/under", nullptr); }, FileErrorCreate, under, "",
       ENOTDIR},
      {"CreateDir existing", [&] { Dir->CreateDir(u"dir", nullptr); }, FileErrorAlreadyExists,
       Temp / "dir", "", EEXIST},
      {"CreateHardLink", [&] { Dir->CreateHardLink(u"file/under", u"dir/inner"); }, FileErrorCreate,
       Temp / "dir/inner", under, ENOTDIR},
      {"CreateSymLink", [&] { Dir->CreateSymLink(u"file/under", u"target", 5, 0); },
       FileErrorCreate, under, "target", ENOTDIR},
      {"CreateDeviceNode", [&] { Dir->CreateDeviceNode(u"file/under", EntryTypeFifo, 0600, 0, 0); },
       FileErrorCreate, under, "", ENOTDIR},
      {"SetUnixOwner", [&] { Dir->SetUnixOwner(u"file/under", 0, 0); }, FileErrorAccessDenied,
       under, "", ENOTDIR},
      {"SetUnixOwner of a missing entry", [&] { Dir->SetUnixOwner(u"missing", 0, 0); },
       FileErrorDoesNotExist, Temp / "missing", "", ENOENT},
      // The lstat before the change fails.
      {"SetUnixPermissions", [&] { Dir->SetUnixPermissions(u"file/under", 0600); }, FileErrorRead,
       under, "", ENOTDIR},
  };
  // The same Dir serves all cases, and Soil puts another error on it before each, so an operation
  // that recorded nothing cannot pass on the error of the case before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Soil(*Dir);
    c.Change();
    const Common::Error error = Dir->GetLastError();
    ASSERT_EQ(error.GetCode(), c.Code);
    EXPECT_EQ(error.GetText(), std::u16string(FileErrorText(c.Code)));
    if (c.Path2.empty()) {
      EXPECT_EQ(ParamOf(error, "path"), c.Path1);
    } else {
      EXPECT_EQ(ParamOf(error, "path1"), c.Path1);
      EXPECT_EQ(ParamOf(error, "path2"), c.Path2);
    }
    EXPECT_EQ(ErrnoOf(error), c.Errno);
  }
}

// When a name cannot be converted no system call is made, so there is no errno to report. ErrnoOf
// then gives -1. For operations on two names, either one is enough to stop them.
TEST_F(PosixDirTest, WithoutAPathEachChangeRecordsItsCodeWithoutErrno) {
  struct Case {
    const char* Name;
    std::function<void()> Change;
    uint32_t Code;
  };
  const Case cases[] = {
      {"Remove", [&] { Dir->Remove(Unexpressible); }, FileErrorDelete},
      {"RemoveDir", [&] { Dir->RemoveDir(Unexpressible); }, FileErrorDelete},
      {"Rename old", [&] { Dir->Rename(Unexpressible, u"x"); }, FileErrorRename},
      {"Rename new", [&] { Dir->Rename(u"x", Unexpressible); }, FileErrorRename},
      {"CreateDir", [&] { Dir->CreateDir(Unexpressible, nullptr); }, FileErrorCreate},
      {"CreateHardLink", [&] { Dir->CreateHardLink(u"x", Unexpressible); }, FileErrorCreate},
      {"CreateSymLink name", [&] { Dir->CreateSymLink(Unexpressible, u"x", 5, 0); },
       FileErrorCreate},
      {"CreateSymLink target", [&] { Dir->CreateSymLink(u"x", Unexpressible, 5, 0); },
       FileErrorCreate},
      {"CreateDeviceNode", [&] { Dir->CreateDeviceNode(Unexpressible, 3, 0600, 0, 0); },
       FileErrorCreate},
      {"SetUnixOwner", [&] { Dir->SetUnixOwner(Unexpressible, 0, 0); }, FileErrorOpen},
      {"SetUnixPermissions", [&] { Dir->SetUnixPermissions(Unexpressible, 0600); }, FileErrorOpen},
  };
  for (const Case& c : cases) {
    Soil(*Dir);
    c.Change();
    EXPECT_EQ(Dir->GetLastError().GetCode(), c.Code) << c.Name;
    EXPECT_EQ(ErrnoOf(Dir->GetLastError()), -1) << c.Name;
  }
  // Some of the refused changes had "x" as their valid name, so an entry of that name would mean
  // that one of them had acted after all.
  EXPECT_EQ(access((Temp / "x").c_str(), F_OK), -1);
}

TEST_F(PosixDirTest, ADeviceNodeOfAnUnknownKindMakesNoCall) {
  const std::string dir = Temp.Path();
  // In the child every mknod fails with an errno of its own, so a call
  // would show as the reason.
  const int failedStep = FileTesting::RunInChild([&] {
    // Both calls are made to fail because the C library may make a node through either of them.
    if (!FileTesting::FailCalls({__NR_mknod, __NR_mknodat}, ENOTUNIQ)) {
      return 1;
    }
    std::unique_ptr<posix_dir> directory = PosixDirAt(dir);
    directory->CreateDeviceNode(u"fifo", EntryTypeFifo, 0600, 0, 0);
    // A known kind goes first to prove that the filter catches the call. Otherwise a missing errno
    // in the next step would prove nothing.
    if (ErrnoOf(directory->GetLastError()) != ENOTUNIQ) {
      return 2;  // the filter does not work
    }
    directory->CreateDeviceNode(u"five", EntryTypeSymbolicLink, 0600, 0, 0);
    const Common::Error& error = directory->GetLastError();
    // An empty reason means that the refusal came before any mknod, whose ENOTUNIQ would otherwise
    // be found there.
    return error.GetCode() == FileErrorCreate && error.GetReason().IsEmpty() ? 0 : 3;
  });
  EXPECT_EQ(failedStep, 0);
}

TEST_F(PosixDirTest, SymbolicLinksKeepTheirTargetsModeAndOwnerChangesOnlyTheLink) {
  WriteWhole(Temp / "target", "t");
  ASSERT_EQ(chmod((Temp / "target").c_str(), 0644), 0);
  ASSERT_EQ(symlink("target", (Temp / "link").c_str()), 0);
  // chmod follows links, so a permission change on a link would reach the file behind it. The
  // directory refuses instead, and the target keeps 0644.
  Dir->SetUnixPermissions(u"link", 0600);
  EXPECT_EQ(Dir->GetLastError().GetCode(), FileErrorNotSupported);
  EXPECT_EQ(LinkStatus(Temp / "target").st_mode & 0777, 0644u);

  // The skip comes after the half that works for any user, so that half is still checked without
  // root.
  if (geteuid() != 0) {
    GTEST_SKIP() << "giving a link to another owner needs root";
  }
  // Unlike the mode, the owner can be changed on the link itself. The target, made by root in this
  // test, has to stay with uid 0.
  Dir->SetUnixOwner(u"link", 4321, 4322);
  EXPECT_FALSE(Dir->HasError());
  EXPECT_EQ(LinkStatus(Temp / "link").st_uid, 4321u);
  EXPECT_EQ(LinkStatus(Temp / "target").st_uid, 0u);
}

TEST_F(PosixDirTest, SetAccessRightsWithoutRightsAssertsAndChangesNothing) {
  WriteWhole(Temp / "file", "x");
  ASSERT_EQ(chmod((Temp / "file").c_str(), 0644), 0);
  const std::string dir = Temp.Path();
  // The assertion's report goes to the child's output.
  const int failedStep = FileTesting::RunInChild([&] {
    std::unique_ptr<posix_dir> directory = PosixDirAt(dir);
    directory->SetAccessRights(u"file", nullptr);
    // The exit value is reversed against the usual reading of HasError: a recorded error is what
    // the test wants and gives 0.
    return directory->HasError() ? 0 : 1;
  });
  EXPECT_EQ(failedStep, 0);
  // The file is on the disk that parent and child share, so the parent can see whether the child
  // changed it.
  EXPECT_EQ(LinkStatus(Temp / "file").st_mode & 0777, 0644u);
}

TEST_F(PosixDirTest, AnUnprivilegedCallerIsDeniedWithThePath) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to run a child under another account";
  }
  WriteWhole(Temp / "file", "x");
  ASSERT_EQ(mkdir((Temp / "closed").c_str(), 0), 0);
  // The child runs under another account and must be able to pass through the temporary directory.
  // Otherwise it would be denied there and not at the entries under test.
  ASSERT_EQ(chmod(Temp.Path().c_str(), 0755), 0);
  const std::string dir = Temp.Path();
  const int failedStep = FileTesting::RunInChild([&] {
    if (!DropPrivileges()) {
      return 1;
    }
    std::unique_ptr<posix_dir> directory = PosixDirAt(dir);
    directory->SetUnixPermissions(u"file", 0777);
    const Common::Error chmodError = directory->GetLastError();
    // EPERM shows that the file was reached and the change refused for not being its owner; a path
    // that could not be searched would give EACCES.
    if (chmodError.GetCode() != FileErrorAccessDenied ||
        ParamOf(chmodError, "path") != dir + "/file" || ErrnoOf(chmodError) != EPERM) {
      return 2;
    }
    std::unique_ptr<posix_dir> closed(directory->OpenSubDir(u"closed"));
    // The directory opens without trouble despite its mode 0. The denial comes with EACCES when
    // its listing is asked for.
    if (closed->GetIterator() != nullptr ||
        closed->GetLastError().GetCode() != FileErrorAccessDenied ||
        ErrnoOf(closed->GetLastError()) != EACCES) {
      return 3;
    }
    // Deleting needs write permission on the directory, not on the file, and 0755 gives none to
    // this account.
    directory->Remove(u"file");
    return directory->GetLastError().GetCode() == FileErrorAccessDenied ? 0 : 4;
  });
  EXPECT_EQ(failedStep, 0);
}

// ---- Changes act on the entry they checked ----

// The entry's target of the swap below, and whether the hook ran.
std::string SwapTarget;
bool Swapped = false;

// Puts a symbolic link to SwapTarget in the place of the entry at path.
void SwapForLink(const char* path) {
  // The entry has to go first, because symlink does not replace an existing name. Swapped becomes
  // true only when both calls succeeded.
  Swapped = unlink(path) == 0 && symlink(SwapTarget.c_str(), path) == 0;
}

// Swaps the entry for a link in the moment between the check of an entry and its change. The hook
// receives nothing but the path, so the link's target and the outcome pass through the two
// variables above.
class EntrySwapTest : public PosixDirTest {
 protected:
  void SetUp() override {
    SwapTarget = Temp / "target";
    Swapped = false;
    WriteWhole(SwapTarget, "target");
    WriteWhole(Temp / "entry", "entry");
    ASSERT_EQ(chmod(SwapTarget.c_str(), 0644), 0);
    // Taken after the file is written and its mode set, as both alter its status; the tests
    // compare against this state.
    Before = LinkStatus(SwapTarget);
    FileTesting::SetEntryCheckedHook(SwapForLink);
  }
  // The hook is global to the process and would otherwise swap entries in the tests that follow.
  void TearDown() override { FileTesting::SetEntryCheckedHook(nullptr); }

  struct stat Before {};
};

TEST_F(EntrySwapTest, PermissionsNeverReachTheTargetOfALinkSwappedInAfterTheCheck) {
  Dir->SetUnixPermissions(u"entry", 0600);
  // Without this the test would also pass when the hook had not run and no link was ever in place.
  ASSERT_TRUE(Swapped);
  EXPECT_EQ(Dir->GetLastError().GetCode(), FileErrorNotSupported);
  EXPECT_EQ(LinkStatus(SwapTarget).st_mode & 0777, 0644u);
}

TEST_F(EntrySwapTest, TimesNeverReachTheTargetOfALinkSwappedInAfterTheCheck) {
  set_entry_times_record record;
  record.Name = u"entry";
  // In milliseconds, so these are 1000 and 2000 seconds after the start of 1970. They are far from
  // the time of a file just written, and a change that went through the link would be plain to
  // see.
  record.ModificationTime = 1000000;
  record.AccessTime = 2000000;
  Dir->IOCTL(&record.Control);
  ASSERT_TRUE(Swapped);
  const struct stat after = LinkStatus(SwapTarget);
  EXPECT_EQ(after.st_mtim.tv_sec, Before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, Before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_atim.tv_sec, Before.st_atim.tv_sec);
}

// ---- Control codes and drive size ----

TEST_F(PosixDirTest, EntryTimesAreSetInMillisecondsAndLinksAreRefused) {
  WriteWhole(Temp / "file", "x");
  ASSERT_EQ(symlink("file", (Temp / "link").c_str()), 0);
  set_entry_times_record record;
  record.Name = u"file";
  // A timespec's nanoseconds cannot be negative, so the seconds round down: -1500 ms is -2 s plus
  // 500 ms, not -1 s minus 500 ms.
  record.ModificationTime = -1500;  // before 1970
  // Splits into 1234567890 s and 123 ms, the latter being 123000000 ns.
  record.AccessTime = 1234567890123;
  Soil(*Dir);  // the directory's control codes act over an error
  Dir->IOCTL(&record.Control);
  EXPECT_FALSE(Dir->HasError());
  const struct stat status = LinkStatus(Temp / "file");
  EXPECT_EQ(status.st_mtim.tv_sec, -2);
  EXPECT_EQ(status.st_mtim.tv_nsec, 500000000);
  EXPECT_EQ(status.st_atim.tv_sec, 1234567890);
  EXPECT_EQ(status.st_atim.tv_nsec, 123000000);

  // Read before the refused call, so that the link's time can be compared with it afterwards.
  const timespec linkTime = LinkStatus(Temp / "link").st_mtim;
  record.Name = u"link";
  Dir->IOCTL(&record.Control);
  EXPECT_EQ(Dir->GetLastError().GetCode(), FileErrorNotSupported);
  EXPECT_EQ(LinkStatus(Temp / "link").st_mtim.tv_sec, linkTime.tv_sec);

  record.Name = u"missing";
  Dir->IOCTL(&record.Control);
  EXPECT_EQ(Dir->GetLastError().GetCode(), FileErrorDoesNotExist);
  EXPECT_EQ(ParamOf(Dir->GetLastError(), "path"), Temp / "missing");
}

TEST_F(PosixDirTest, SystemPathOfADirectoryNotYetMadeIsItsNearestAncestorsDevice) {
  struct stat status {};
  ASSERT_EQ(stat(Temp.Path().c_str(), &status), 0);
  ASSERT_EQ(mkdir((Temp / "a").c_str(), 0755), 0);
  WriteWhole(Temp / "file", "x");
  // From the directory itself to one several levels below an existing one. In "file/below" a
  // regular file stands in the way, so the search upwards has to go on after a component that is
  // no directory as well as after a missing one.
  for (const char16_t* name : {u"", u"a", u"a/b/c/d", u"file/below"}) {
    std::unique_ptr<posix_dir> directory(Dir->OpenSubDir(name));
    Soil(*directory);
    system_path_record record;
    directory->IOCTL(&record.Control);
    EXPECT_FALSE(directory->HasError()) << Narrow(name);
    EXPECT_EQ(record.Major, major(status.st_dev)) << Narrow(name);
    EXPECT_EQ(record.Minor, minor(status.st_dev)) << Narrow(name);
    // The record returns the path that was asked about and not that of the ancestor whose device
    // was found.
    EXPECT_EQ(record.PathText, directory->GetPathText()) << Narrow(name);
  }
}

TEST_F(PosixDirTest, FileSystemTypeIsNamedInUpperCase) {
  struct statfs info {};
  ASSERT_EQ(statfs(Temp.Path().c_str(), &info), 0);
  std::string expected = GetFileSystemTypeName(static_cast<uint64_t>(info.f_type));
  for (char& letter : expected) {
    // The cast to unsigned char comes first because toupper is undefined for negative values,
    // which a plain char can hold.
    letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  }
  file_system_type_record record;
  Soil(*Dir);
  Dir->IOCTL(&record.Control);
  EXPECT_EQ(Narrow(record.Name), expected);
  EXPECT_EQ(Dir->GetLastError().GetCode(), 0x4000Fu);  // left as it was

  std::unique_ptr<posix_dir> missing(Dir->OpenSubDir(u"missing"));
  missing->IOCTL(&record.Control);
  EXPECT_EQ(missing->GetLastError().GetCode(), FileErrorDoesNotExist);
  // The path in the error has its trailing slash because it names the directory itself, not an
  // entry in it.
  EXPECT_EQ(ParamOf(missing->GetLastError(), "path"), Temp / "missing/");
}

TEST(PosixDirFileSystemType, ATmpfsIsNamedSo) {
  struct statfs info {};
  // Whether /dev/shm exists and is a tmpfs depends on the machine, so the test asks statfs first
  // and skips where it cannot say anything.
  if (statfs("/dev/shm", &info) != 0 || info.f_type != 0x01021994) {
    GTEST_SKIP() << "/dev/shm is no tmpfs here";
  }
  file_system_type_record record;
  PosixDirAt("/dev/shm")->IOCTL(&record.Control);
  EXPECT_EQ(Narrow(record.Name), "TMPFS");
}

TEST_F(PosixDirTest, BackupDescribesTheEntryToTheEnginesWriter) {
  WriteWhole(Temp / "file", "abc");
  FileTesting::RecordingChunkWriter writer;
  // sizeof of the literal counts the terminator, so the length is 5, the same convention as in the
  // other identifiers.
  const the_identifier entry(u"file", "file", sizeof "file");
  backup_record record{};
  record.Control.Code = ControlCodeBackup;
  record.Stream = FileTesting::BackupStream(writer);
  record.Identifier = &entry;
  Soil(*Dir);
  Dir->IOCTL(&record.Control);
  EXPECT_FALSE(Dir->HasError()) << Narrow(Dir->GetLastError().GetText().c_str());
  // Chunk 8 follows where the file system gives the file inode flags.
  std::vector<uint32_t> types = writer.Types();
  // The optional last chunk is taken off, so that one expected list holds on every file system.
  if (types.size() == 6 && types.back() == ChunkTypeInodeFlags) {
    types.pop_back();
  }
  EXPECT_EQ(types, (std::vector<uint32_t>{1, 4, 5, 6, 7}));
  ASSERT_NE(writer.Find(ChunkTypeContents), nullptr);
  EXPECT_EQ(writer.Find(ChunkTypeContents)->Payload, (FileTesting::Bytes{'a', 'b', 'c'}));

  // The outcome is the last error also when it is a failure.
  record.Stream.Writer = nullptr;
  static_cast<o_dir&>(*Dir).IOCTL(&record.Control);
  EXPECT_EQ(Dir->GetLastError().GetCode(), FileErrorBackup);
  EXPECT_EQ(Dir->GetLastError().GetReason().GetCode(), FileErrorWrite);
}

TEST_F(PosixDirTest, RestoreRecreatesTheEntryFromTheEnginesReader) {
  FileTesting::ReplayChunkReader reader;
  reader.Add(ChunkTypeContents, {'x', 'y'});
  backup_record record{};
  record.Control.Code = ControlCodeRestore;
  record.Stream = FileTesting::RestoreStream(reader);
  record.Name = u"restored";
  Soil(*Dir);
  Dir->IOCTL(&record.Control);
  EXPECT_FALSE(Dir->HasError()) << Narrow(Dir->GetLastError().GetText().c_str());
  std::ifstream restored(Temp / "restored", std::ios::binary);
  // The braces make an end-of-stream iterator, so the string takes the whole file. Comparing all
  // of it also catches bytes too many.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(restored), {}), "xy");

  // The outcome is the last error also when it is a failure, and a missing
  // reader is one.
  record.Stream.Reader = nullptr;
  // A fresh name, since "restored" already exists from the first half and could not show that the
  // failed restore made nothing.
  record.Name = u"other";
  static_cast<o_dir&>(*Dir).IOCTL(&record.Control);
  EXPECT_EQ(Dir->GetLastError().GetCode(), FileErrorRecovery);
  EXPECT_EQ(Dir->GetLastError().GetReason().GetCode(), FileErrorRead);
  EXPECT_NE(access((Temp / "other").c_str(), F_OK), 0);
}

TEST_F(PosixDirTest, UnknownCodesAreNotSupported) {
  for (const uint64_t code :
       {ControlCodeGetInodeFlags, ControlCodeGetEntryValue, MakeControlCode("ZZZZ")}) {
    control_code_record record{code};
    Dir->IOCTL(&record);
    EXPECT_EQ(Dir->GetLastError().GetCode(), FileErrorNotSupported) << code;
    // Clears the error of the first call. Otherwise the check after the second one would pass even
    // if the o_dir variant recorded nothing.
    Dir->SetLastError(Common::NoError);
    static_cast<o_dir&>(*Dir).IOCTL(&record);
    EXPECT_EQ(Dir->GetLastError().GetCode(), FileErrorNotSupported) << code;
  }
}

TEST_F(PosixDirTest, DriveSizeComesFromStatfs) {
  struct statfs info {};
  ASSERT_EQ(statfs(Temp.Path().c_str(), &info), 0);
  uint64_t total = 0;
  uint64_t free = 0;
  uint64_t available = 0;
  Soil(*Dir);
  Dir->GetDriveSize(total, free, available);
  EXPECT_FALSE(Dir->HasError());
  // The cast comes before the product so that it is formed in 64 bits; the block count alone says
  // nothing without the block size.
  EXPECT_EQ(total, static_cast<uint64_t>(info.f_blocks) * info.f_bsize);
  // Free space can change between the two calls, so it is not compared with info. What holds is
  // that the part open to ordinary users is no larger than all that is free.
  EXPECT_GE(free, available);
  EXPECT_GT(total, 0u);

  std::unique_ptr<posix_dir> missing(Dir->OpenSubDir(u"missing"));
  missing->GetDriveSize(total, free, available);
  EXPECT_EQ(missing->GetLastError().GetCode(), FileErrorDoesNotExist);
  // The variables still hold the sizes of the first call, so a sum of 0 shows that a failure
  // clears them and leaves no stale figures.
  EXPECT_EQ(total + free + available, 0u);
}

}  // namespace
