// The iterators of the POSIX directory: what they answer about each entry,
// their end, and directories that change or fail while they are listed.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "common/error.h"
#include "file/error_codes.h"
#include "file/posix_dir.h"
#include "file/the_identifier.h"
#include "testing/child_process.h"
#include "testing/posix_dir_at.h"
#include "testing/temp_dir.h"

namespace {

using FileTesting::ErrnoOf;
using FileTesting::Milliseconds;
using FileTesting::Narrow;
using FileTesting::ParamOf;
using FileTesting::PosixDirAt;
using FileTesting::WriteWhole;

// Temp is declared before Dir because members are initialised in that order and Dir is built from
// Temp.Path(). They are destroyed in reverse, so the directory object goes before the temporary
// directory.
class PosixDirIteratorTest : public ::testing::Test {
 protected:
  // GetIterator hands over a raw pointer that the caller owns. It is null when the directory
  // cannot be listed, so tests check the result before using it.
  std::unique_ptr<i_dir::iterator> Walk() {
    return std::unique_ptr<i_dir::iterator>(Dir->GetIterator());
  }

  Testing::TempDir Temp;
  std::unique_ptr<posix_dir> Dir = PosixDirAt(Temp.Path());
};

TEST_F(PosixDirIteratorTest, AnEmptyDirectoryGivesAnIteratorAtItsEnd) {
  // An error is planted first, so that the HasError check below shows that a successful
  // GetIterator clears what an earlier call left behind.
  Dir->SetLastError(MakeFileError(0x4000F, TALVERN_LOCATION));
  std::unique_ptr<i_dir::iterator> walker = Walk();
  ASSERT_NE(walker, nullptr);
  EXPECT_FALSE(Dir->HasError());
  const Common::Error end = walker->GetLastError();
  EXPECT_EQ(end.GetCode(), FileErrorEndOfFile);
  EXPECT_EQ(end.GetText(), u"The end of the file has been reached.");
  EXPECT_EQ(ParamOf(end), Temp.Path() + "/");
  // The end is for good, and every query answers the defaults.
  walker->Next();
  EXPECT_EQ(walker->GetLastError().GetCode(), FileErrorEndOfFile);
  EXPECT_EQ(walker->GetSize(), 0u);
  EXPECT_EQ(walker->GetType(), EntryTypeRegular);
  // With no entry to describe, mode and owner answer all bits set rather than 0, since 0 would be
  // a valid owner, root.
  EXPECT_EQ(walker->GetMode(), 0xFFFFFFFFu);
  EXPECT_EQ(walker->GetUid(), 0xFFFFFFFFu);
  EXPECT_EQ(walker->GetLinkCount(), 1u);
  EXPECT_EQ(walker->GetModificationTime(), 0u);
  EXPECT_EQ(walker->GetSymLinkTarget(), nullptr);
  EXPECT_TRUE(walker->IsHidden());
  EXPECT_EQ(walker->GetIdentifier(), nullptr);
  EXPECT_EQ(Narrow(walker->GetName()), "");
}

TEST_F(PosixDirIteratorTest, AMissingDirectoryGivesNoIterator) {
  std::unique_ptr<posix_dir> missing(Dir->OpenSubDir(u"missing"));
  // No iterator exists to carry the error here, so it is left in the directory object. Its
  // parameter is the path without the trailing slash that the end-of-listing error has.
  EXPECT_EQ(missing->GetIterator(), nullptr);
  EXPECT_EQ(missing->GetLastError().GetCode(), FileErrorDoesNotExist);
  EXPECT_EQ(ParamOf(missing->GetLastError()), Temp / "missing");
}

TEST_F(PosixDirIteratorTest, EachEntryAnswersItsOwnStatus) {
  WriteWhole(Temp / "file", "12345");
  ASSERT_EQ(chmod((Temp / "file").c_str(), 0640), 0);
  ASSERT_EQ(mkdir((Temp / "dir").c_str(), 0750), 0);
  // The target does not exist and holds a double slash and a "..", so following the link or
  // tidying its text would show up in the checks below.
  ASSERT_EQ(symlink("some//where/../x", (Temp / "link").c_str()), 0);
  ASSERT_EQ(mkfifo((Temp / "fifo").c_str(), 0600), 0);
  // A second hard link gives both names a link count of 2, so a constant answer of 1 would be
  // noticed.
  ASSERT_EQ(link((Temp / "file").c_str(), (Temp / ".hidden").c_str()), 0);
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = Temp / "socket";
  // Strictly less leaves room for the terminating null: string::copy does not write one, and the
  // zeroed address supplies it.
  ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
  socketPath.copy(address.sun_path, socketPath.size());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Closing the descriptor does not remove the name that bind created, so the socket entry stays
  // to be listed.
  close(listener);
  const std::map<std::string, uint32_t> types = {
      {"file", EntryTypeRegular}, {"dir", EntryTypeDirectory}, {"link", EntryTypeSymbolicLink},
      {"fifo", EntryTypeFifo},    {".hidden", EntryTypeRegular}, {"socket", EntryTypeSocket},
  };

  std::set<std::string> seen;
  std::unique_ptr<i_dir::iterator> walker = Walk();
  ASSERT_NE(walker, nullptr);
  // Reaching the end is itself reported as an error, so HasError is the loop condition and the
  // code has to be checked afterwards to tell the end from a failure.
  for (; !walker->HasError(); walker->Next()) {
    const std::string name = Narrow(walker->GetName());
    SCOPED_TRACE(name);
    ASSERT_TRUE(types.count(name)) << "an entry never made, or . or ..";
    EXPECT_TRUE(seen.insert(name).second);
    struct stat status {};
    // lstat describes the link itself; stat would follow it and fail on the missing target.
    ASSERT_EQ(lstat((Temp / name).c_str(), &status), 0);
    EXPECT_EQ(walker->GetType(), types.at(name));
    EXPECT_EQ(walker->GetMode(), status.st_mode);
    EXPECT_EQ(walker->GetSize(), static_cast<uint64_t>(status.st_size));
    // st_blocks counts units of 512 bytes, whatever the block size of the file system is.
    EXPECT_EQ(walker->GetAllocatedSize(), static_cast<uint64_t>(status.st_blocks) * 512);
    EXPECT_EQ(walker->GetModificationTime(), Milliseconds(status.st_mtim));
    EXPECT_EQ(walker->GetChangeTime(), Milliseconds(status.st_ctim));
    EXPECT_EQ(walker->GetAccessTime(), Milliseconds(status.st_atim));
    EXPECT_EQ(walker->GetInode(), status.st_ino);
    EXPECT_EQ(walker->GetLinkCount(), status.st_nlink);
    EXPECT_EQ(walker->GetUid(), status.st_uid);
    EXPECT_EQ(walker->GetGid(), status.st_gid);
    EXPECT_EQ(walker->IsHidden(), name == ".hidden");
    if (name == "link") {
      EXPECT_EQ(Narrow(walker->GetSymLinkTarget()), "some//where/../x");
      EXPECT_EQ(walker->GetSymLinkTarget(), walker->GetSymLinkTarget());  // read once
    } else {
      EXPECT_EQ(walker->GetSymLinkTarget(), nullptr);
    }
    std::unique_ptr<file_identifier> identifier(walker->GetIdentifier());
    // The cast gives null for any other kind of identifier, hence the assertion before it is used.
    auto* entry = dynamic_cast<the_identifier*>(identifier.get());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(Narrow(entry->GetName()), name);
    EXPECT_STREQ(entry->GetNativeName(), name.c_str());
    // A query must not leave an error behind, not even the null link target of an entry that is no
    // link, because the loop would take it for the end.
    EXPECT_FALSE(walker->HasError());
  }
  EXPECT_EQ(walker->GetLastError().GetCode(), FileErrorEndOfFile);
  // Each name seen was expected and none came twice, so equal sizes prove that nothing was left
  // out.
  EXPECT_EQ(seen.size(), types.size());
}

TEST_F(PosixDirIteratorTest, QueriesAnswerTheStatusReadWhenTheEntryWasReached) {
  WriteWhole(Temp / "file", "12345");
  ASSERT_EQ(symlink("target", (Temp / "link").c_str()), 0);
  std::unique_ptr<i_dir::iterator> walker = Walk();
  ASSERT_NE(walker, nullptr);
  for (; !walker->HasError(); walker->Next()) {
    const std::string name = Narrow(walker->GetName());
    // The entry is removed before its type or size is asked for, so a status fetched only on
    // demand would fail here.
    ASSERT_EQ(unlink((Temp / name).c_str()), 0);
    // Gone now, and still answered without a new lstat.
    EXPECT_EQ(walker->GetType(), name == "link" ? EntryTypeSymbolicLink : EntryTypeRegular);
    // A link's size is the length of its target: "target" has 6 characters, while the file holds 5
    // bytes.
    EXPECT_EQ(walker->GetSize(), name == "link" ? 6u : 5u);
    EXPECT_FALSE(walker->HasError()) << name;
    if (name == "link") {
      // The content can no longer be read: null at first, then empty.
      EXPECT_EQ(walker->GetSymLinkTarget(), nullptr);
      EXPECT_EQ(Narrow(walker->GetSymLinkTarget()), "");
    }
  }
  // Had the failed read of the link's target survived Next, the loop would have stopped there with
  // a different code.
  EXPECT_EQ(walker->GetLastError().GetCode(), FileErrorEndOfFile);
}

TEST_F(PosixDirIteratorTest, EntriesDeletedOrAddedWhileListedDoNotEndTheListing) {
  // More entries than one read of the listing takes, so that names of
  // deleted entries are still buffered when the walk reaches them.
  constexpr int Count = 3000;
  for (int i = 0; i < Count; ++i) {
    WriteWhole(Temp / ("entry" + std::to_string(i)), "x");
  }
  std::unique_ptr<i_dir::iterator> walker = Walk();
  ASSERT_NE(walker, nullptr);
  ASSERT_FALSE(walker->HasError());
  // The walker already stands on this entry with its status read, and will report it even if it is
  // deleted. Which entry comes first is up to the file system, so its name is noted and kept.
  const std::string first = Narrow(walker->GetName());
  // Every entry but every tenth goes, and new ones come.
  std::set<std::string> kept;
  for (int i = 0; i < Count; ++i) {
    const std::string name = "entry" + std::to_string(i);
    // Multiples of ten give 300 kept names out of 3000, or 301 when the first entry is not one of
    // them.
    if (i % 10 == 0 || name == first) {
      kept.insert(name);
    } else {
      ASSERT_EQ(unlink((Temp / name).c_str()), 0);
    }
  }
  for (int i = 0; i < 100; ++i) {
    // POSIX leaves open whether names added during a listing are reported, so these are accepted
    // when they appear but not required.
    WriteWhole(Temp / ("added" + std::to_string(i)), "x");
  }
  std::set<std::string> seen;
  for (; !walker->HasError(); walker->Next()) {
    const std::string name = Narrow(walker->GetName());
    // A deleted entry reported with default answers would show size 0 instead of 1.
    EXPECT_EQ(walker->GetSize(), 1u) << name;
    EXPECT_EQ(walker->GetType(), EntryTypeRegular) << name;
    ASSERT_TRUE(kept.count(name) || name.rfind("added", 0) == 0) << name << " was deleted";
    seen.insert(name);
  }
  EXPECT_EQ(walker->GetLastError().GetCode(), FileErrorEndOfFile);
  for (const std::string& name : kept) {
    EXPECT_TRUE(seen.count(name)) << name << " was never reported";
  }
}

TEST_F(PosixDirIteratorTest, AFailedReadOfTheListingIsAnErrorNotTheEnd) {
  WriteWhole(Temp / "file", "x");
  const std::string dir = Temp.Path();
  // In the child every read of a listing fails with EIO.
  const int failedStep = FileTesting::RunInChild([&] {
    // Each step of the child returns its own number and 0 means success, so the value compared in
    // the parent tells which step failed.
    if (!FileTesting::FailCalls({__NR_getdents64}, EIO)) {
      return 1;
    }
    // The directory object is a temporary that is gone after this statement, so the iterator has
    // to work without it.
    std::unique_ptr<i_dir::iterator> walker(PosixDirAt(dir)->GetIterator());
    // Opening the directory still succeeds and only reading it fails, so an iterator is expected
    // and the error is found in it, not in the directory.
    if (walker == nullptr) {
      return 2;
    }
    const Common::Error& error = walker->GetLastError();
    if (error.GetCode() != FileErrorRead || ErrnoOf(error) != EIO) {
      return 3;
    }
    return ParamOf(error) == dir + "/" ? 0 : 4;
  });
  EXPECT_EQ(failedStep, 0);
}

TEST_F(PosixDirIteratorTest, AnEntryThatCannotBeStatedEndsTheWalkWithItsPath) {
  // Only root may switch to another account, and root itself would not be stopped by the
  // permission bits.
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to run a child under another account";
  }
  // Readable but not searchable: the names are listed, lstat is refused.
  ASSERT_EQ(mkdir((Temp / "listed").c_str(), 0755), 0);
  WriteWhole(Temp / "listed/file", "x");
  ASSERT_EQ(chmod((Temp / "listed").c_str(), 0444), 0);
  // The child has to pass through the temporary directory under its new account, so others need
  // search permission on it.
  ASSERT_EQ(chmod(Temp.Path().c_str(), 0755), 0);
  const std::string dir = Temp / "listed";
  const int failedStep = FileTesting::RunInChild([&] {
    // The user comes last: once setuid has given up root, the groups could no longer be changed.
    if (setgroups(0, nullptr) != 0 || setgid(4322) != 0 || setuid(4321) != 0) {
      return 1;
    }
    std::unique_ptr<i_dir::iterator> walker(PosixDirAt(dir)->GetIterator());
    if (walker == nullptr) {
      return 2;
    }
    const Common::Error error = walker->GetLastError();
    // The parameter names the entry and not the directory, unlike a failed read of the listing.
    if (error.GetCode() != FileErrorAccessDenied || ErrnoOf(error) != EACCES ||
        ParamOf(error) != dir + "/file") {
      return 3;
    }
    // The name came from the listing and not from lstat, so it is still answered.
    return Narrow(walker->GetName()) == "file" ? 0 : 4;
  });
  EXPECT_EQ(failedStep, 0);
}

// A tmpfs keeps any 64-bit time, as a file's owner may set it.
TEST_F(PosixDirIteratorTest, TimesAtTheEndsOfTheRangeAreAnsweredWithoutOverflow) {
  const std::string mountPoint = Temp / "tmpfs";
  ASSERT_EQ(mkdir(mountPoint.c_str(), 0700), 0);
  const int failedStep = FileTesting::RunInChild([&] {
    // 100 lies apart from the numbers of the failing steps, so the parent can turn a refused mount
    // into a skip.
    if (!FileTesting::MountPrivateTmpfs(mountPoint)) {
      return 100;
    }
    const std::string file = mountPoint + "/file";
    WriteWhole(file, "x");
    // utimensat takes the access time first and the modification time second.
    const timespec times[2] = {{INT64_MIN, 0}, {INT64_MAX - 1, 999999999}};
    if (utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) {
      return 1;
    }
    std::unique_ptr<posix_dir> dir = PosixDirAt(mountPoint);
    std::unique_ptr<i_dir::iterator> walker(dir->GetIterator());
    // The same file is reached by listing and by name, so both ways of making an iterator are held
    // to the same times.
    std::unique_ptr<i_dir::iterator> one(dir->GetIterator(u"file"));
    if (walker == nullptr || walker->HasError() || one == nullptr) {
      return 2;
    }
    // Seconds times 1000 plus the milliseconds, modulo 2 to the 64.
    const uint64_t modification = static_cast<uint64_t>(INT64_MAX - 1) * 1000 + 999;
    // -2^63 * 1000 is a multiple of 2^64, so the expected access time is 0.
    const uint64_t access = static_cast<uint64_t>(INT64_MIN) * 1000;
    for (i_dir::iterator* entry : {walker.get(), one.get()}) {
      if (entry->GetModificationTime() != modification || entry->GetAccessTime() != access) {
        return 3;
      }
    }
    return 0;
  });
  if (failedStep == 100) {
    GTEST_SKIP() << "no private mount namespace here";
  }
  EXPECT_EQ(failedStep, 0);
}

TEST_F(PosixDirIteratorTest, OneEntryIteratorsStandOnTheirEntryAndEndAfterIt) {
  WriteWhole(Temp / "file", "123");
  Dir->SetLastError(MakeFileError(0x4000F, TALVERN_LOCATION));
  std::unique_ptr<i_dir::iterator> byName(Dir->GetIterator(u"file"));
  ASSERT_NE(byName, nullptr);
  EXPECT_FALSE(Dir->HasError());
  EXPECT_FALSE(byName->HasError());
  EXPECT_EQ(Narrow(byName->GetName()), "file");
  EXPECT_EQ(byName->GetSize(), 3u);
  // Taken while the iterator still stands on its entry, for use after it has moved past it.
  std::unique_ptr<file_identifier> identifier(byName->GetIdentifier());
  byName->Next();
  // A one-entry iterator ends with another code than a listing does, so callers cannot rely on the
  // end-of-file code for both.
  EXPECT_EQ(byName->GetLastError().GetCode(), FileErrorNotSupported);
  byName->Next();
  EXPECT_EQ(byName->GetLastError().GetCode(), FileErrorNotSupported);

  std::unique_ptr<i_dir::iterator> byIdentifier(Dir->GetIterator(identifier.get()));
  ASSERT_NE(byIdentifier, nullptr);
  EXPECT_EQ(byIdentifier->GetSize(), 3u);

  std::unique_ptr<i_dir::iterator> self(Dir->GetSelfIterator());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->GetType(), EntryTypeDirectory);
  // The directory answers the last component of its path: for "/a/b" the slash is at 2 and the
  // name is "b".
  EXPECT_EQ(Narrow(self->GetName()), Temp.Path().substr(Temp.Path().rfind('/') + 1));
  // The root has no last component, so it is named by the slash itself.
  std::unique_ptr<i_dir::iterator> root(PosixDirAt("/")->GetSelfIterator());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(Narrow(root->GetName()), "/");

  EXPECT_EQ(Dir->GetIterator(u"missing"), nullptr);
  EXPECT_EQ(Dir->GetLastError().GetCode(), FileErrorDoesNotExist);
  EXPECT_EQ(ParamOf(Dir->GetLastError()), Temp / "missing");
  // The cast picks the identifier overload, as a bare nullptr would fit the one taking a name as
  // well.
  EXPECT_EQ(Dir->GetIterator(static_cast<const file_identifier*>(nullptr)), nullptr);
  EXPECT_EQ(Dir->GetLastError().GetCode(), FileErrorOpen);
}

TEST_F(PosixDirIteratorTest, SubdirectoriesOpenFromEntries) {
  ASSERT_EQ(mkdir((Temp / "sub").c_str(), 0755), 0);
  WriteWhole(Temp / "sub/inner", "x");
  std::unique_ptr<i_dir::iterator> walker = Walk();
  ASSERT_NE(walker, nullptr);
  // "sub" is the only entry, so the new walker already stands on it. OpenSubDir only borrows the
  // iterator, which is used again below.
  std::unique_ptr<i_dir> sub(Dir->OpenSubDir(walker.get()));
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(Narrow(sub->GetPathText()), Temp / "sub/");
  std::unique_ptr<file_identifier> identifier(walker->GetIdentifier());
  std::unique_ptr<i_dir> byIdentifier(Dir->OpenSubDir(identifier.get()));
  ASSERT_NE(byIdentifier, nullptr);
  std::unique_ptr<i_dir::iterator> inner(byIdentifier->GetIterator());
  ASSERT_NE(inner, nullptr);
  // Finding "inner" shows that the directory opened from the identifier is "sub" and not its
  // parent.
  EXPECT_EQ(Narrow(inner->GetName()), "inner");
}

}  // namespace
