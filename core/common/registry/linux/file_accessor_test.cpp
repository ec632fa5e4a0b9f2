/*
 * Exercises the accessor that CreateCommonFileAccessor returns against real files in a fresh
 * temporary directory for each test or table row. Locks are checked from outside the accessor: a
 * helper tries a lock through an opening of its own, in this process or in a child, and the
 * system's lock table tells when another thread is really blocked. Tests with a waiting thread
 * keep one order: take the lock, start the waiter, see it blocked, commit if the case needs it,
 * release, then collect the result within a bound. Saving follows the accessor's protocol of
 * exclusive lock, temporary file, then commit.
 */
#include "file_accessor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "core/file/testing/child_process.h"
#include "core/file/testing/posix_dir_at.h"
#include "file/error_codes.h"
#include "file/file_utilities.h"
#include "testing/gate.h"
#include "testing/temp_dir.h"
#include "whole_file_reading.h"

namespace Common::Registry {
namespace {

using FileTesting::PosixDirAt;
using FileTesting::Wide;

const std::string KeyFile = "k.config";

// Reads at most 256 bytes, enough for the short texts used here, and shrinks the string to what
// was read, so an empty file gives "". The rewind makes the result independent of where the
// opening's position was.
std::string ReadFromStart(ri_file& file) {
  file.Rewind();
  std::string contents(256, '\0');
  uint64_t done = 0;
  file.Read(contents.data(), contents.size(), done);
  contents.resize(done);
  return contents;
}

// Each call builds its own directory object, so two accessors in one test share nothing but the
// files on disk.
std::unique_ptr<FileAccessor> AccessorIn(const Testing::TempDir& directory) {
  return CreateCommonFileAccessor(PosixDirAt(directory.Path()), Wide(KeyFile));
}

// Whether a lock of the type on the first byte, through an opening of its
// own, conflicts with a lock held on the file.
bool LockConflicts(const std::string& path, short type) {
  const int descriptor = open(path.c_str(), type == F_RDLCK ? O_RDONLY : O_RDWR | O_CLOEXEC);
  if (descriptor == -1) {
    ADD_FAILURE() << "cannot open " << path;
    return false;
  }
  // The braces zero the whole structure; the system rejects an F_OFD_SETLK request whose l_pid is
  // not 0.
  struct flock request {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = 0;
  request.l_len = 1;
  // An open file description lock belongs to the opening, not to the process, so this conflicts
  // even with a lock held elsewhere in the same process. F_OFD_SETLK returns at once instead of
  // waiting. Other failures count as no conflict.
  const bool conflicts =
      fcntl(descriptor, F_OFD_SETLK, &request) == -1 && (errno == EAGAIN || errno == EACCES);
  // Closing also drops the lock if it was granted, so the probe leaves nothing behind for later
  // checks.
  close(descriptor);
  return conflicts;
}

// Waits until some opening waits for a lock on the file at path, as the
// system's lock table shows it.
bool SomeoneWaitsForLockOn(const std::string& path) {
  // The inode is looked up once, before the polling, so the call has to come before the path is
  // given a new file by a commit; otherwise it would watch a file that nobody waits for.
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    return false;
  }
  // The colon and the space delimit the number: for inode 12 the text ":12 " matches "08:01:12 0
  // 0" but neither ":112 " nor ":123 ".
  const std::string inode = ":" + std::to_string(status.st_ino) + " ";
  const auto deadline = std::chrono::steady_clock::now() + Testing::WaitBound;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      // The table marks a blocked request with "->"; a line without it is a lock that is already
      // held.
      if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Waits with a bound and leaves the result in the future, so the caller still has to call get().
template <typename Result>
bool ReadyInTime(std::future<Result>& result) {
  return result.wait_for(Testing::WaitBound) == std::future_status::ready;
}

// Writes contents as the new key file, through the temporary file.
Error CommitContents(FileAccessor& accessor, const std::string& contents) {
  std::unique_ptr<ro_file> temporary;
  if (Error error = accessor.CreateTemporary(temporary)) {
    return error;
  }
  ::Write(*temporary, contents.data(), contents.size());
  // Write and flush errors are collected together by the check that follows, so a file that was
  // not fully written is not committed.
  temporary->Flush();
  if (Error error = TakeLastError(*temporary)) {
    return error;
  }
  // The temporary file is closed before it takes the key file's place.
  temporary.reset();
  return accessor.Commit();
}

TEST(CommonFileAccessor, AnExclusiveLockExcludesOtherOpeningsInThisProcessAndOthers) {
  const Testing::TempDir directory;
  FileTesting::WriteWhole(directory / KeyFile, "old");
  const std::unique_ptr<FileAccessor> accessor = AccessorIn(directory);
  std::unique_ptr<rio_file> locked;
  ASSERT_FALSE(accessor->LockExclusive(locked));
  EXPECT_EQ(ReadFromStart(*locked), "old");
  EXPECT_TRUE(LockConflicts(directory / KeyFile, F_RDLCK));
  // The child reports through its exit code, 0 meaning that both kinds of lock conflicted. A
  // conflict with F_RDLCK is the telling one, since a shared lock would have admitted it.
  EXPECT_EQ(FileTesting::RunInChild([&] {
              return LockConflicts(directory / KeyFile, F_RDLCK) &&
                             LockConflicts(directory / KeyFile, F_WRLCK)
                         ? 0
                         : 1;
            }),
            0);

  // A second accessor of the same file waits for the lock to go.
  const std::unique_ptr<FileAccessor> reader = AccessorIn(directory);
  std::future<Error> shared = std::async(std::launch::async, [&] {
    std::unique_ptr<ri_file> file;
    return reader->LockShared(file);
  });
  // Without this the thread might not have reached the lock yet, and the timeout expected next
  // would prove nothing.
  ASSERT_TRUE(SomeoneWaitsForLockOn(directory / KeyFile));
  EXPECT_EQ(shared.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Destroying the file object closes the opening and with it releases the lock.
  locked.reset();
  ASSERT_TRUE(ReadyInTime(shared));
  EXPECT_FALSE(shared.get());
  // The thread's file went out of scope before its result became ready. A write lock conflicts
  // with any other lock, so getting it shows that neither opening left one.
  EXPECT_FALSE(LockConflicts(directory / KeyFile, F_WRLCK));
}

TEST(CommonFileAccessor, ASharedLockAdmitsReadersAndExcludesWriters) {
  const Testing::TempDir directory;
  FileTesting::WriteWhole(directory / KeyFile, "text");
  const std::unique_ptr<FileAccessor> first = AccessorIn(directory);
  const std::unique_ptr<FileAccessor> second = AccessorIn(directory);
  std::unique_ptr<ri_file> one;
  std::unique_ptr<ri_file> two;
  ASSERT_FALSE(first->LockShared(one));
  ASSERT_FALSE(second->LockShared(two));
  EXPECT_EQ(ReadFromStart(*two), "text");
  // The two probes together identify the lock: a read lock is admitted, so none held is exclusive,
  // and a write lock is refused, so one is held.
  EXPECT_FALSE(LockConflicts(directory / KeyFile, F_RDLCK));
  EXPECT_TRUE(LockConflicts(directory / KeyFile, F_WRLCK));
  EXPECT_EQ(
      FileTesting::RunInChild([&] { return LockConflicts(directory / KeyFile, F_WRLCK) ? 0 : 1; }),
      0);
}

TEST(CommonFileAccessor, ASharedLockOfAMissingFileFailsAndCreatesNothing) {
  const Testing::TempDir directory;
  std::unique_ptr<ri_file> file;
  EXPECT_EQ(AccessorIn(directory)->LockShared(file).GetCode(), FileErrorDoesNotExist);
  EXPECT_EQ(file, nullptr);
  EXPECT_NE(access((directory / KeyFile).c_str(), F_OK), 0);
}

TEST(CommonFileAccessor, AnExclusiveLockCreatesAMissingFileEmptyAndKeepsAnExistingOne) {
  const struct {
    const char* what;
    bool exists;
    const char* contents;
  } cases[] = {{"missing", false, ""}, {"existing", true, "committed"}};
  for (const auto& c : cases) {
    const Testing::TempDir directory;
    if (c.exists) {
      FileTesting::WriteWhole(directory / KeyFile, c.contents);
    }
    std::unique_ptr<rio_file> locked;
    // The accessor is a temporary that ends with this statement, while the opening it handed out
    // is still used below.
    ASSERT_FALSE(AccessorIn(directory)->LockExclusive(locked)) << c.what;
    EXPECT_EQ(ReadFromStart(*locked), c.contents) << c.what;
    EXPECT_EQ(ReadWholeFile(directory / KeyFile), c.contents) << c.what;
  }
}

// A writer that waited for the lock of a file that the holder then replaced
// by rename must go on with the new file, or it merges into content that is
// no longer the key's and its rename throws the holder's work away.
TEST(CommonFileAccessor, AWriterThatWaitedForAReplacedFileLocksTheNewOne) {
  const Testing::TempDir directory;
  FileTesting::WriteWhole(directory / KeyFile, "first");
  const std::unique_ptr<FileAccessor> holder = AccessorIn(directory);
  const std::unique_ptr<FileAccessor> waiter = AccessorIn(directory);
  std::unique_ptr<rio_file> held;
  ASSERT_FALSE(holder->LockExclusive(held));

  std::future<std::string> seen = std::async(std::launch::async, [&] {
    std::unique_ptr<rio_file> file;
    if (Error error = waiter->LockExclusive(file)) {
      return std::string("error");
    }
    // Taken while the lock is still held, so the inode is that of the file at the path during the
    // waiter's turn.
    struct stat atPath {};
    stat((directory / KeyFile).c_str(), &atPath);
    return ReadFromStart(*file) + "/" + std::to_string(atPath.st_ino);
  });
  ASSERT_TRUE(SomeoneWaitsForLockOn(directory / KeyFile));
  // The commit comes before the release, so the waiter is woken on a file that no longer has the
  // key's name. Keeping that opening would give "first"; the expected text needs the content
  // "second" together with the inode now at the path.
  ASSERT_FALSE(CommitContents(*holder, "second"));
  held.reset();
  ASSERT_TRUE(ReadyInTime(seen));
  EXPECT_EQ(seen.get(),
            "second/" + std::to_string(FileTesting::LinkStatus(directory / KeyFile).st_ino));
}

// A removal waits for the writer that holds the key, and then removes what
// that writer committed: the key stays deleted.
TEST(CommonFileAccessor, ARemovalWaitsForTheWriterAndRemovesWhatItCommitted) {
  const Testing::TempDir directory;
  FileTesting::WriteWhole(directory / KeyFile, "first");
  const std::unique_ptr<FileAccessor> writer = AccessorIn(directory);
  const std::unique_ptr<FileAccessor> remover = AccessorIn(directory);
  std::unique_ptr<rio_file> held;
  ASSERT_FALSE(writer->LockExclusive(held));

  std::future<Error> removed = std::async(std::launch::async, [&] { return remover->Remove(); });
  ASSERT_TRUE(SomeoneWaitsForLockOn(directory / KeyFile));
  ASSERT_FALSE(CommitContents(*writer, "second"));
  held.reset();
  ASSERT_TRUE(ReadyInTime(removed));
  EXPECT_FALSE(removed.get());
  struct stat status {};
  // lstat does not follow links, so any entry left under the name would be found.
  EXPECT_NE(lstat((directory / KeyFile).c_str(), &status), 0);
}

// A key file that cannot be opened now may still be held by a writer, so it
// is not removed behind that writer's lock.
TEST(CommonFileAccessor, AKeyFileThatCannotBeOpenedIsNotRemoved) {
  const Testing::TempDir directory;
  FileTesting::WriteWhole(directory / KeyFile, "first");
  const std::unique_ptr<FileAccessor> remover = AccessorIn(directory);
  // The failing calls are set up in a child, which leaves this process able to open files. Exit
  // code 1 means the failure could not be arranged, 2 that the removal reported success, and 0
  // that it reported an error.
  const int failed = FileTesting::RunInChild([&] {
    if (!FileTesting::FailCalls({SYS_open, SYS_openat}, EMFILE)) {
      return 1;
    }
    return remover->Remove() ? 0 : 2;
  });
  EXPECT_EQ(failed, 0);
  struct stat status {};
  EXPECT_EQ(lstat((directory / KeyFile).c_str(), &status), 0);
}

TEST(CommonFileAccessor, ARemovalOfWhatIsNoKeyFileReportsTheDirectorysError) {
  const Testing::TempDir directory;
  const std::unique_ptr<FileAccessor> remover = AccessorIn(directory);
  EXPECT_EQ(remover->Remove().GetCode(), FileErrorDoesNotExist);
  ASSERT_EQ(mkdir((directory / KeyFile).c_str(), 0755), 0);
  // The directory is empty, so its contents cannot be the reason for the error. Which error it is
  // stays open; the entry must still be there afterwards.
  EXPECT_TRUE(remover->Remove());
  struct stat status {};
  EXPECT_EQ(lstat((directory / KeyFile).c_str(), &status), 0);
}

// What the system shows of a created temporary file that a failed writer
// left behind, and what the next one must not touch through it.
TEST(CommonFileAccessor, AStaleTemporaryFileIsRemovedAndItsLinkTargetLeftAlone) {
  const struct {
    const char* what;
    bool link;
  } cases[] = {{"a partly written file", false}, {"a link to another file", true}};
  for (const auto& c : cases) {
    const Testing::TempDir directory;
    FileTesting::WriteWhole(directory / KeyFile, "old");
    FileTesting::WriteWhole(directory / "victim", "victim");
    // This has to be the name the accessor itself uses, here "k.config.tmp", or the planted entry
    // would not be in its way.
    const std::string temporaryPath = directory / (KeyFile + ".tmp");
    if (c.link) {
      ASSERT_EQ(symlink((directory / "victim").c_str(), temporaryPath.c_str()), 0);
    } else {
      FileTesting::WriteWhole(temporaryPath, "partial");
    }
    const std::unique_ptr<FileAccessor> accessor = AccessorIn(directory);
    std::unique_ptr<rio_file> locked;
    ASSERT_FALSE(accessor->LockExclusive(locked)) << c.what;
    ASSERT_FALSE(CommitContents(*accessor, "new")) << c.what;
    EXPECT_EQ(ReadWholeFile(directory / KeyFile), "new") << c.what;
    // Renaming a planted link over the key file would leave a link here, while writing through it
    // would change the victim; this check and the next tell the two apart.
    EXPECT_TRUE(S_ISREG(FileTesting::LinkStatus(directory / KeyFile).st_mode)) << c.what;
    EXPECT_EQ(ReadWholeFile(directory / "victim"), "victim") << c.what;
    EXPECT_NE(access(temporaryPath.c_str(), F_OK), 0) << c.what;
  }
}

// What may stand under the key file's name besides a regular file. None of
// them is read or locked as a key file, no opening waits on it, and nothing
// is created through it.
TEST(CommonFileAccessor, AnEntryThatIsNoRegularFileIsRefusedAtOnce) {
  // Each kind goes wrong differently with a plain open: reading a pipe blocks until a writer
  // comes, a directory opens for reading without complaint, and creating through a dangling link
  // makes its target.
  enum Planted { Pipe, Directory, DanglingLink };
  const struct {
    const char* what;
    Planted planted;
  } cases[] = {
      {"a named pipe", Pipe}, {"a directory", Directory}, {"a dangling link", DanglingLink}};
  for (const auto& c : cases) {
    const Testing::TempDir directory;
    const std::string path = directory / KeyFile;
    const std::string target = directory / "elsewhere";
    if (c.planted == Pipe) {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    } else if (c.planted == Directory) {
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    } else {
      ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    }
    const std::unique_ptr<FileAccessor> accessor = AccessorIn(directory);
    std::future<Error> shared = std::async(std::launch::async, [&] {
      std::unique_ptr<ri_file> file;
      return accessor->LockShared(file);
    });
    const bool sharedInTime = ReadyInTime(shared);
    // Both get() and the destructor of a future from std::async wait for the thread, so a stuck
    // open must be freed before the failure can be reported.
    if (!sharedInTime) {
      // A reader that waits for a writer of the pipe is let go.
      close(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
    EXPECT_TRUE(sharedInTime) << c.what;
    EXPECT_TRUE(shared.get()) << c.what;

    std::unique_ptr<rio_file> locked;
    EXPECT_TRUE(accessor->LockExclusive(locked)) << c.what;
    EXPECT_EQ(locked, nullptr) << c.what;
    // Matters for the dangling link, whose target would appear if the exclusive opening created a
    // file through it.
    EXPECT_NE(access(target.c_str(), F_OK), 0) << c.what;
  }
}

TEST(CommonFileAccessor, TheCommittedFileKeepsThePermissionBitsOfTheKeyFile) {
  const mode_t umaskBits = FileTesting::CurrentUmask();
  const struct {
    const char* what;
    bool exists;
    mode_t mode;
  } cases[] = {{"private", true, 0600},
               {"group readable", true, 0640},
               {"others writable", true, 0666},
               {"new key", false, static_cast<mode_t>(0644 & ~umaskBits)}};
  for (const auto& c : cases) {
    const Testing::TempDir directory;
    if (c.exists) {
      FileTesting::WriteWhole(directory / KeyFile, "old");
      // chmod ignores the umask, so the 0666 row really starts with 0666. A replacement merely
      // created under umask 022 could not have those bits, so they must be carried over
      // explicitly.
      ASSERT_EQ(chmod((directory / KeyFile).c_str(), c.mode), 0);
    }
    const std::unique_ptr<FileAccessor> accessor = AccessorIn(directory);
    std::unique_ptr<rio_file> locked;
    ASSERT_FALSE(accessor->LockExclusive(locked)) << c.what;
    ASSERT_FALSE(CommitContents(*accessor, "new")) << c.what;
    // The mask drops the file type and keeps the permission bits along with set-user-ID,
    // set-group-ID and sticky, so an extra one of those would fail too.
    EXPECT_EQ(FileTesting::LinkStatus(directory / KeyFile).st_mode & 07777, c.mode) << c.what;
    EXPECT_EQ(ReadWholeFile(directory / KeyFile), "new") << c.what;
  }
}

TEST(CommonFileAccessor, ACommitWithoutATemporaryFileFailsAndKeepsTheKeyFile) {
  const Testing::TempDir directory;
  FileTesting::WriteWhole(directory / KeyFile, "old");
  // No temporary file was created, so the replacement has no source and the error is that of a
  // missing file, although the key file itself exists.
  EXPECT_EQ(AccessorIn(directory)->Commit().GetCode(), FileErrorDoesNotExist);
  EXPECT_EQ(ReadWholeFile(directory / KeyFile), "old");
}

}  // namespace
}  // namespace Common::Registry
