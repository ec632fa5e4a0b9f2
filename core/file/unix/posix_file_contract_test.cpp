// The POSIX file as its headers promise it: the errors of failed system
// calls, the open with its whole-file lock, reads and writes straight to the
// system (short ones included), seeks, range locks seen by other
// descriptors and processes, the control codes, and what a file in error
// still does.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "file/control_code_records.h"
#include "file/error_codes.h"
#include "file/file_utilities.h"
#include "file/posix_file_error.h"
#include "testing/child_process.h"
#include "testing/file_text.h"
#include "testing/posix_file_opening.h"
#include "testing/temp_dir.h"
#include "unix/posix_file.h"

namespace {

// Ten seconds for one Signal::Await, well below the 30 seconds after which the alarm in Child ends
// a process. A byte that does not come therefore shows up as a failed step with its own exit code
// and not as a death by signal.
constexpr int BoundMs = 10000;

// ---- Helpers ----

// Every open descriptor but the one that lists them.
std::set<int> OpenDescriptors() {
  std::set<int> descriptors;
  DIR* listing = opendir("/proc/self/fd");
  if (listing == nullptr) {
    ADD_FAILURE() << "cannot list /proc/self/fd";
    return descriptors;
  }
  while (const dirent* entry = readdir(listing)) {
    if (entry->d_name[0] != '.') {
      descriptors.insert(std::atoi(entry->d_name));
    }
  }
  // The listing holds a descriptor of its own, and dirfd needs it still open. Suppose 0 to 2 are
  // open and the listing gets 3. Once it closes, a file opened next gets 3 and the second listing
  // gets 4. If the listings were kept, the sets would be 0 to 3 and 0 to 4, and NewDescriptor
  // would answer 4, which is closed by then.
  descriptors.erase(dirfd(listing));
  closedir(listing);
  return descriptors;
}

// The one descriptor that is in after and not in before, or -1.
int NewDescriptor(const std::set<int>& before, const std::set<int>& after) {
  int found = -1;
  for (const int descriptor : after) {
    if (before.count(descriptor) == 0) {
      // Two new descriptors give -1 as well as none, so a caller that asserts a result of at least
      // 0 also notices an open that leaves a second descriptor behind.
      if (found != -1) {
        return -1;
      }
      found = descriptor;
    }
  }
  return found;
}

using FileTesting::Open;
using FileTesting::ReadText;
using FileTesting::ReadWhole;
using FileTesting::WriteText;
using FileTesting::WriteWhole;

// The errno number that an errno error carries, or -1 for an error of another kind. No real errno
// is negative, so -1 fails both a comparison with an expected errno and a test for a number above
// 0.
int ErrnoOf(const Common::Error& error) {
  if (error.GetCode() != Common::ErrnoErrorCode) {
    return -1;
  }
  return static_cast<int>(error.GetNode()->Kind->GetNumber(error.GetNode(), "code"));
}

// The parameter names as one comma-separated string, such as "path,$module". The tests compare the
// whole string, so a parameter that is added, missing or in another place fails them.
std::string ParamNames(const Common::Error& error) {
  return error.GetNode()->Kind->GetParamNames(error.GetNode());
}

// Null when the error has no parameter of that name; the errno table test uses this to show that
// an error with path1 and path2 has no path, and the reverse.
const char* Param(const Common::Error& error, const char* name) {
  return error.GetNode()->Kind->GetAnsi(error.GetNode(), name);
}

// AnyErrno has the same value that ErrnoOf gives for an error without an errno. ExpectFileError
// must therefore test for it before the plain comparison, or a missing errno would count as equal
// to the expected one.
constexpr int AnyErrno = -1;
constexpr int NoReason = -2;

// code with its catalog text, naming path (or no file when null), with the
// errno errnoValue as its reason (AnyErrno, or NoReason for none).
void ExpectFileError(const Common::Error& error, uint32_t code, const char* path,
                     int errnoValue) {
  // A failed ASSERT leaves this helper but not the test that called it, so the caller's loop goes
  // on to its next checks.
  ASSERT_EQ(error.GetCode(), code) << std::hex << error.GetCode();
  EXPECT_EQ(error.GetText(), std::u16string(FileErrorText(code)));
  if (path != nullptr) {
    EXPECT_EQ(ParamNames(error), "path,$module");
    EXPECT_STREQ(Param(error, "path"), path);
  } else {
    EXPECT_EQ(ParamNames(error), "$module");
  }
  const int reason = ErrnoOf(error.GetReason());
  if (errnoValue == NoReason) {
    EXPECT_TRUE(error.GetReason().IsEmpty());
  } else if (errnoValue == AnyErrno) {
    EXPECT_GT(reason, 0);
  } else {
    EXPECT_EQ(reason, errnoValue) << std::strerror(reason);
  }
}

// The code that a failed call's errno gives when the caller's code is
// callersCode.
uint32_t MappedCode(int errnoValue, uint32_t callersCode) {
  switch (errnoValue) {
    case EPERM:
    case EACCES:
    case ETXTBSY:
      return FileErrorAccessDenied;
    case ENOENT:
      return FileErrorDoesNotExist;
    case ENOMEM:
      return FileErrorNotEnoughMemory;
    case EBUSY:
    case ENODEV:
    case ENOMEDIUM:
      return FileErrorDriveNotReady;
    case EEXIST:
      return FileErrorAlreadyExists;
    case ENOSPC:
      return FileErrorDiskFull;
    case EROFS:
      return FileErrorReadOnly;
    case EOPNOTSUPP:
      return FileErrorNotSupported;
    default:
      return callersCode;
  }
}

// POSIX lets a system refuse a held lock with either EAGAIN or EACCES, so both count. The result
// is a bool and not a set of EXPECT lines, so that forked children, which report through their
// exit code, can use it too.
bool IsLockConflict(const Common::Error& error) {
  const int reason = ErrnoOf(error.GetReason());
  return error.GetCode() == FileErrorLockFailed &&
         error.GetText() == u"Failed to lock the file." && ParamNames(error) == "$module" &&
         (reason == EAGAIN || reason == EACCES);
}

// Drops to an unprivileged account when running as root; true on success.
bool DropPrivileges() {
  // The order matters: once setuid has given up root, the process may no longer change its groups.
  // The change cannot be undone, so the tests call this in a child process. A process that is not
  // root keeps its account and gets true.
  return geteuid() != 0 || (setgroups(0, nullptr) == 0 && setgid(4322) == 0 && setuid(4321) == 0);
}

// A pipe whose ends close with it, for a parent and a child to hand each
// other single bytes with bounded waits.
class Signal {
 public:
  Signal() {
    if (pipe2(Ends, O_CLOEXEC) != 0) {
      // With both ends at -1 the destructor has nothing to close, Send fails at once, and Await
      // runs into its time limit because poll skips negative descriptors.
      Ends[0] = Ends[1] = -1;
    }
  }
  ~Signal() {
    for (const int end : Ends) {
      if (end >= 0) {
        close(end);
      }
    }
  }
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  bool Send() {
    const char byte = 1;
    return write(Ends[1], &byte, 1) == 1;
  }
  // True when a byte arrives within the bound.
  bool Await() {
    pollfd ready{Ends[0], POLLIN, 0};
    char byte = 0;
    // After a fork both processes hold both ends, so the death of the sender does not show as an
    // end of file. The limit given to poll is what ends the wait in that case.
    return poll(&ready, 1, BoundMs) == 1 && read(Ends[0], &byte, 1) == 1;
  }

 private:
  int Ends[2];
};

// A child process that runs beside the test; it ends within 30 seconds
// whatever it does, so Wait is bounded.
class Child {
 public:
  // The fork happens while Pid is being initialised, so both processes run the constructor's body.
  // In the child Pid is 0 and the constructor does not return. The child has copies of the
  // descriptors that were open at this point, so each Signal it uses must be created earlier.
  explicit Child(const std::function<int()>& run) : Pid(fork()) {
    if (Pid == 0) {
      alarm(30);
      // The locals of run are destroyed when it returns, which closes the files it opened. _exit
      // then skips the destructors and exit handlers copied from the parent, so the child does not
      // go on with the test or clean up what the parent still uses.
      _exit(run());
    }
  }
  ~Child() {
    // A failed ASSERT can leave a test before it calls Wait. Waiting here still reaps the child,
    // and takes no longer than the child's alarm allows.
    if (Pid > 0 && !Waited) {
      Wait();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit code (the first failed step, or 0), 200 plus a signal, or -1.
  int Wait() {
    // Set before waitpid, so that the destructor does not wait again for a process id that may
    // already be reaped.
    Waited = true;
    int status = 0;
    if (Pid <= 0 || waitpid(Pid, &status, 0) != Pid) {
      return -1;
    }
    // The exit codes used in this document are small, so they do not collide with the signal
    // range. A child ended by its alarm, signal 14 on Linux, gives 214.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
  }

 private:
  pid_t Pid;
  bool Waited = false;
};

class PosixFileContract : public FileTesting::PosixFileFixture {};

// ---- The errors of failed system calls ----

TEST(MakePosixFileErrorContract, TheErrnoTableForEveryFormOfPaths) {
  struct Case {
    int Errno;
    uint32_t CallersCode;
    uint32_t Code;  // 0: the errno error alone
    const char16_t* Text;  // null: the caller's text
  };
  // The codes stand as numbers, so a changed constant fails here. FileErrorLockFailed survives
  // EPERM, EACCES and ETXTBSY, but ENOENT replaces it. A caller's code of 0 gives the bare errno
  // error when the errno has no mapping, as with EIO, and the mapped code when it has one, as with
  // EEXIST. Each row runs six times: three path forms, with and without a text.
  const Case cases[] = {
      {EPERM, FileErrorOpen, 0x40014, u"Access to the file is denied."},
      {EACCES, FileErrorRead, 0x40014, u"Access to the file is denied."},
      {ETXTBSY, FileErrorWrite, 0x40014, u"Access to the file is denied."},
      {EPERM, FileErrorLockFailed, 0x40017, nullptr},
      {EACCES, FileErrorLockFailed, 0x40017, nullptr},
      {ETXTBSY, FileErrorLockFailed, 0x40017, nullptr},
      {ENOENT, FileErrorOpen, 0x40011, u"The specified file does not exist."},
      {ENOENT, FileErrorLockFailed, 0x40011, u"The specified file does not exist."},
      {ENOMEM, FileErrorOpen, 0x40006, u"Not enough memory to complete the operation."},
      {EBUSY, FileErrorOpen, 0x4000B, u"The drive is not ready."},
      {ENODEV, FileErrorOpen, 0x4000B, u"The drive is not ready."},
      {ENOMEDIUM, FileErrorOpen, 0x4000B, u"The drive is not ready."},
      {EEXIST, FileErrorCreate, 0x40013, u"The file (folder) already exists."},
      {ENOSPC, FileErrorWrite, 0x40004, u"The disk is full."},
      {EROFS, FileErrorWrite, 0x4000C, u"The file is read-only."},
      {EOPNOTSUPP, FileErrorWrite, 0x4000E, u"The operation is not supported."},
      {EEXIST, 0, 0x40013, u"The file (folder) already exists."},
      {EIO, FileErrorRead, 0x40001, nullptr},
      {EINVAL, FileErrorSeek, 0x40005, nullptr},
      {EAGAIN, FileErrorLockFailed, 0x40017, nullptr},
      {EISDIR, FileErrorOpen, 0x40007, nullptr},
      {EINVAL, 0, 0, nullptr},
      {EIO, 0, 0, nullptr},
  };
  constexpr char16_t CallersText[] = u"the caller's own text";
  struct Paths {
    const char* First;
    const char* Second;
    const char* Names;
  };
  const Paths forms[] = {{nullptr, nullptr, "$module"},
                         {"/tmp/x/first", nullptr, "path,$module"},
                         {"/tmp/x/first", "/tmp/y/second", "path1,path2,$module"}};
  for (const Case& c : cases) {
    for (const Paths& form : forms) {
      for (const bool withText : {true, false}) {
        SCOPED_TRACE(testing::Message() << "errno " << c.Errno << ", code " << std::hex
                                        << c.CallersCode << ", paths " << form.Names
                                        << (withText ? ", text" : ", no text"));
        // MakePosixFileError takes the failure from errno and not from a parameter. It is set
        // after the trace message is built, since building it may call the library and change
        // errno.
        errno = c.Errno;
        // Taken into a variable so that the location id and the line stored in the error can be
        // compared with the very values passed in.
        const Common::ErrorLocation here = TALVERN_LOCATION;
        const Common::Error error = MakePosixFileError(
            c.CallersCode, withText ? CallersText : nullptr, form.First, form.Second, here);
        if (c.Code == 0) {
          ASSERT_EQ(error.GetCode(), Common::ErrnoErrorCode);
          EXPECT_EQ(ErrnoOf(error), c.Errno);
          EXPECT_TRUE(error.GetReason().IsEmpty());
          continue;
        }
        ASSERT_EQ(error.GetCode(), c.Code);
        // A catalog text wins over the caller's text. EIO with FileErrorRead has none in the
        // table, so the error shows the caller's text, or an empty one when the caller gave null.
        const std::u16string text =
            c.Text != nullptr ? c.Text : (withText ? CallersText : u"");
        EXPECT_EQ(error.GetText(), text);
        EXPECT_EQ(ParamNames(error), form.Names);
        if (form.Second != nullptr) {
          EXPECT_STREQ(Param(error, "path1"), form.First);
          EXPECT_STREQ(Param(error, "path2"), form.Second);
          EXPECT_EQ(Param(error, "path"), nullptr);
        } else if (form.First != nullptr) {
          EXPECT_STREQ(Param(error, "path"), form.First);
          EXPECT_EQ(Param(error, "path1"), nullptr);
        } else {
          EXPECT_EQ(Param(error, "path"), nullptr);
        }
        EXPECT_STREQ(Param(error, "$module"), Common::StockKind::ModuleIdentity());
        EXPECT_EQ(error.GetNode()->LocationId, here.Id);
        EXPECT_EQ(error.GetNode()->Line, here.Line);
        EXPECT_EQ(ErrnoOf(error.GetReason()), c.Errno);
        // The errno error is the end of the chain: it has no reason of its own.
        EXPECT_TRUE(error.GetReason().GetReason().IsEmpty());
      }
    }
  }
}

TEST(MakePosixFileErrorContract, ThePathsAreCopied) {
  std::string first = "/a/first";
  std::string second = "/b/second";
  errno = ENOENT;
  const Common::Error one =
      MakePosixFileError(FileErrorOpen, nullptr, first.c_str(), nullptr, TALVERN_LOCATION);
  errno = EIO;
  const Common::Error two =
      MakePosixFileError(FileErrorRename, nullptr, first.c_str(), second.c_str(), TALVERN_LOCATION);
  // Assigning the same length overwrites the characters in place without moving the buffer. An
  // error that had kept the pointer would now show '#' characters.
  first.assign(first.size(), '#');
  second.assign(second.size(), '#');
  EXPECT_STREQ(Param(one, "path"), "/a/first");
  EXPECT_STREQ(Param(two, "path1"), "/a/first");
  EXPECT_STREQ(Param(two, "path2"), "/b/second");
}

// ---- Opening ----

TEST_F(PosixFileContract, AnOpenSetsCloseOnExecAndTheFileOwnsItsDescriptor) {
  struct Case {
    int Flags;
    bool Shared;
  };
  const Case cases[] = {{O_RDONLY, false}, {O_RDONLY, true}, {O_WRONLY, false},
                        {O_WRONLY, true},  {O_RDWR, false},  {O_RDWR | O_TRUNC, false},
                        {O_RDWR | O_TRUNC, true}};
  WriteWhole(Path, "contents");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.Flags << (c.Shared ? ", shared" : ""));
    const std::set<int> before = OpenDescriptors();
    // Taken between two snapshots of the open descriptors, because the file does not hand out its
    // number; the one new entry must be the descriptor it owns.
    std::unique_ptr<posix_file> file = Open(Path, c.Flags, c.Shared);
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(file->HasError());
    const int descriptor = NewDescriptor(before, OpenDescriptors());
    ASSERT_GE(descriptor, 0);
    EXPECT_NE(fcntl(descriptor, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(fcntl(descriptor, F_GETFL) & O_ACCMODE, c.Flags & O_ACCMODE);
    file.reset();
    EXPECT_EQ(OpenDescriptors(), before) << "the destructor closes the descriptor";
    // The rows with O_TRUNC leave the file empty, so it is filled again for the next row.
    WriteWhole(Path, "contents");
  }
}

TEST_F(PosixFileContract, CreatingUsesTheModeAndResetsTheDirectoryError) {
  // umask reports the old mask only by setting a new one, so a throwaway 0 is set and the real
  // mask is put back at once, before a file is created.
  const mode_t mask = umask(0);
  umask(mask);
  Common::Error error;
  std::unique_ptr<posix_file> file =
      Open(Path, O_RDWR | O_CREAT | O_TRUNC, false, &error, 0640);
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(error.IsEmpty());
  struct stat status {};
  ASSERT_EQ(stat(Path.c_str(), &status), 0);
  // The system removes the mask's bits from the requested mode: 0640 stays 0640 under a mask of
  // 022 and becomes 0600 under 077.
  EXPECT_EQ(status.st_mode & 0777, 0640u & ~mask);
  EXPECT_EQ(WriteText(*file, "abc"), 3u);
  EXPECT_EQ(ReadWhole(Path), "abc") << "nothing is buffered";
}

TEST_F(PosixFileContract, AFailedOpenNamesThePathAndLeavesNoDescriptor) {
  ASSERT_EQ(mkdir((Directory / "dir").c_str(), 0755), 0);
  WriteWhole(Path, "keep me");
  struct Case {
    const char* Name;
    std::string Path;
    int Flags;
    uint32_t Code;
    int Errno;
  };
  // ENOENT and EEXIST have codes of their own. EISDIR and ENOTDIR have none, so those rows keep
  // FileErrorOpen and the errno is found only in the reason.
  const Case cases[] = {
      {"missing", Directory / "missing", O_RDONLY, FileErrorDoesNotExist, ENOENT},
      {"missing directory", Directory / "none/file", O_RDWR | O_CREAT, FileErrorDoesNotExist,
       ENOENT},
      {"exclusive create of an existing file", Path, O_RDWR | O_CREAT | O_EXCL,
       FileErrorAlreadyExists, EEXIST},
      {"a directory for writing", Directory / "dir", O_WRONLY, FileErrorOpen, EISDIR},
      {"a file as a directory", Path + "/below", O_RDONLY, FileErrorOpen, ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    for (const bool shared : {false, true}) {
      const std::set<int> before = OpenDescriptors();
      Common::Error error;
      EXPECT_EQ(Open(c.Path, c.Flags, shared, &error), nullptr);
      ExpectFileError(error, c.Code, c.Path.c_str(), c.Errno);
      EXPECT_EQ(OpenDescriptors(), before);
    }
  }
  // The exclusive create and the failed opens below it must leave the contents of the existing
  // file alone.
  EXPECT_EQ(ReadWhole(Path), "keep me");
}

// Without shared access the truncation waits for the lock; ftruncate on a
// descriptor open for reading only fails, and that failure is the reason.
TEST_F(PosixFileContract, AFailedTruncationAtOpenGivesTheFilesErrorAsReason) {
  WriteWhole(Path, "keep me");
  const std::set<int> before = OpenDescriptors();
  Common::Error error;
  EXPECT_EQ(Open(Path, O_RDONLY | O_TRUNC, false, &error), nullptr);
  ASSERT_EQ(error.GetCode(), FileErrorOpen);
  EXPECT_EQ(error.GetText(), u"Error occurred while opening the file.");
  EXPECT_STREQ(Param(error, "path"), Path.c_str());
  // The chain has three levels: the open error with the path, the write error of the truncation
  // without a path, and the errno error beneath it.
  const Common::Error reason = error.GetReason();
  ASSERT_EQ(reason.GetCode(), FileErrorWrite);
  EXPECT_EQ(ParamNames(reason), "$module");
  // Only a positive number is asked for, since ftruncate may answer EBADF or EINVAL for a
  // descriptor that is not open for writing.
  EXPECT_GT(ErrnoOf(reason.GetReason()), 0);
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(ReadWhole(Path), "keep me");
}

TEST_F(PosixFileContract, AFileAnotherHolderLockedIsNeverTruncatedWithoutSharedAccess) {
  WriteWhole(Path, "keep me");
  // Open for reading without shared access, the holder has a shared lock on the whole file. That
  // is enough to keep out writers that also want the file for themselves.
  std::unique_ptr<posix_file> holder = Open(Path, O_RDONLY, false);
  ASSERT_NE(holder, nullptr);

  // Each of these opens the file for writing and so needs an exclusive lock, with or without
  // truncation. The contents are checked after each one, because an O_TRUNC handed to the system's
  // open would empty the file before the lock is tried.
  for (const int flags : {O_WRONLY | O_TRUNC, O_RDWR | O_TRUNC, O_RDWR, O_WRONLY | O_CREAT}) {
    SCOPED_TRACE(testing::Message() << "flags " << flags);
    const std::set<int> before = OpenDescriptors();
    Common::Error error;
    EXPECT_EQ(Open(Path, flags, false, &error), nullptr);
    ASSERT_EQ(error.GetCode(), FileErrorAccessDenied);
    EXPECT_EQ(error.GetText(), u"Access to the file is denied.");
    EXPECT_EQ(ParamNames(error), "$module") << "the path is not attached";
    EXPECT_TRUE(IsLockConflict(error.GetReason()));
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(ReadWhole(Path), "keep me");
  }
  // Readers without shared access lock shared and do not exclude each other.
  EXPECT_NE(Open(Path, O_RDONLY, false), nullptr);

  // With shared access the open truncates at once, lock or not.
  std::unique_ptr<posix_file> shared = Open(Path, O_WRONLY | O_TRUNC, true);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(ReadWhole(Path), "");
  EXPECT_EQ(WriteText(*shared, "again"), 5u);
  shared.reset();

  // Once the holder is gone, an open without shared access truncates.
  holder.reset();
  std::unique_ptr<posix_file> writer = Open(Path, O_RDWR | O_TRUNC, false);
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(ReadWhole(Path), "");
  // A writer's whole-file lock excludes readers without shared access.
  Common::Error error;
  EXPECT_EQ(Open(Path, O_RDONLY, false, &error), nullptr);
  EXPECT_EQ(error.GetCode(), FileErrorAccessDenied);
  EXPECT_NE(Open(Path, O_RDONLY, true), nullptr);
}

TEST_F(PosixFileContract, AWholeFileLockIsSeenByAnotherProcess) {
  WriteWhole(Path, "keep me");
  // Both pipes must exist before the fork, or parent and child would not share them. The child
  // reports through locked that it has the file, and keeps it until a byte arrives through done.
  Signal locked;
  Signal done;
  Child holder([&] {
    std::unique_ptr<posix_file> file = Open(Path, O_RDWR, false);
    if (file == nullptr || !locked.Send()) {
      return 1;
    }
    return done.Await() ? 0 : 2;
  });
  ASSERT_TRUE(locked.Await());
  Common::Error error;
  EXPECT_EQ(Open(Path, O_WRONLY | O_TRUNC, false, &error), nullptr);
  EXPECT_EQ(error.GetCode(), FileErrorAccessDenied);
  EXPECT_TRUE(IsLockConflict(error.GetReason()));
  EXPECT_EQ(Open(Path, O_RDONLY, false, &error), nullptr);
  EXPECT_EQ(ReadWhole(Path), "keep me");
  // A shared open takes no lock and the range locks then see the holder's.
  std::unique_ptr<posix_file> shared = Open(Path, O_RDONLY, true);
  ASSERT_NE(shared, nullptr);
  // The descriptor is open for reading, which is enough for a shared lock but not for an exclusive
  // one. The holder's lock covers the whole file, so byte 0 is already refused.
  shared->LockShared(0, 1, false);
  EXPECT_TRUE(IsLockConflict(shared->GetLastError()));
  // Must come before Wait: without this byte the child sits out its time limit and ends with code
  // 2.
  done.Send();
  EXPECT_EQ(holder.Wait(), 0);
  // The holder's lock went with its descriptor.
  EXPECT_NE(Open(Path, O_RDWR | O_TRUNC, false), nullptr);
  EXPECT_EQ(ReadWhole(Path), "");
}

TEST_F(PosixFileContract, PermissionDeniedNamesThePath) {
  WriteWhole(Path, "secret");
  // The account the child drops to must be able to search the directory, so that the refusal comes
  // from the mode of the file itself.
  ASSERT_EQ(chmod(Directory.Path().c_str(), 0755), 0);
  // Root's file is closed to the account the child drops to; without root
  // the file is closed to its owner.
  ASSERT_EQ(chmod(Path.c_str(), geteuid() == 0 ? 0600 : 0), 0);
  // A failed EXPECT in a forked child would not reach the parent's test result, so the steps
  // return a number of their own and the parent compares it with 0.
  const int failedStep = FileTesting::RunInChild([this] {
    if (!DropPrivileges()) {
      return 1;
    }
    for (const int flags : {O_RDONLY, O_WRONLY, O_RDWR | O_TRUNC}) {
      const std::set<int> before = OpenDescriptors();
      Common::Error error;
      if (Open(Path, flags, false, &error) != nullptr) {
        return 3;
      }
      if (error.GetCode() != FileErrorAccessDenied || ParamNames(error) != "path,$module" ||
          std::strcmp(Param(error, "path"), Path.c_str()) != 0 ||
          ErrnoOf(error.GetReason()) != EACCES) {
        return 4;
      }
      if (OpenDescriptors() != before) {
        return 5;
      }
    }
    return 0;
  });
  EXPECT_EQ(failedStep, 0);
  // Without root the mode was 0, and ReadWhole could not open the file until its owner may read it
  // again.
  ASSERT_EQ(chmod(Path.c_str(), 0600), 0);
  EXPECT_EQ(ReadWhole(Path), "secret");
}

TEST_F(PosixFileContract, AnOpenForWritingMakesTheFileSizeSignalIgnored) {
  const int failedStep = FileTesting::RunInChild([this] {
    std::unique_ptr<posix_file> file = Open(Path, O_WRONLY | O_CREAT, true);
    struct sigaction action {};
    // With a null new action sigaction only reports the current one. By default SIGXFSZ ends the
    // process, so the test of the file size limit below can see a short write only because the
    // open has set the signal to be ignored.
    if (file == nullptr || sigaction(SIGXFSZ, nullptr, &action) != 0) {
      return 1;
    }
    return action.sa_handler == SIG_IGN ? 0 : 2;
  });
  EXPECT_EQ(failedStep, 0);
}

// ---- Reading and writing ----

TEST_F(PosixFileContract, ReadsAndWritesGoStraightToTheFile) {
  std::unique_ptr<posix_file> file = OpenWith("abcdef");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(ReadText(*file, 4), "abcd");
  // The read of 4 bytes left the position at 4, so XYZ replaces "ef" and adds one byte. If the
  // read had fetched more than was asked for, the position would be 6 and the file would end as
  // "abcdefXYZ".
  EXPECT_EQ(WriteText(*file, "XYZ"), 3u);
  EXPECT_EQ(ReadWhole(Path), "abcdXYZ");
  EXPECT_EQ(ReadText(*file, 4), "") << "at the end: nothing and no error";
  EXPECT_FALSE(file->HasError());
  file->SeekSet(5);
  // Only two bytes are left from position 5 of the seven. A read that reaches the end returns what
  // there is and records no error.
  EXPECT_EQ(ReadText(*file, 10), "YZ");
  EXPECT_EQ(ReadText(*file, 0), "");
  EXPECT_EQ(WriteText(*file, ""), 0u);
  EXPECT_FALSE(file->HasError());
}

TEST_F(PosixFileContract, FailuresRecordTheirCodeWithoutAPath) {
  ASSERT_EQ(mkfifo((Directory / "fifo").c_str(), 0600), 0);
  WriteWhole(Path, "abcdef");
  struct Case {
    const char* Name;
    std::string Path;
    int Flags;
    // The call checks its own return value, and the loop then checks the error that it left in the
    // file.
    std::function<void(posix_file&)> Call;
    uint32_t Code;
    int Errno;
  };
  // Linux opens a pipe with O_RDWR without waiting for a second process, so these rows do not
  // block. None of the expected errno values has a code of its own, so each error keeps the code
  // of the operation. The truncation of a file open for reading accepts either errno that
  // ftruncate may give.
  const Case cases[] = {
      {"read from a file open for writing", Path, O_WRONLY,
       [](posix_file& f) { EXPECT_EQ(ReadText(f, 3), ""); }, FileErrorRead, EBADF},
      {"write to a file open for reading", Path, O_RDONLY,
       [](posix_file& f) { EXPECT_EQ(WriteText(f, "x"), 0u); }, FileErrorWrite, EBADF},
      {"truncate a file open for reading", Path, O_RDONLY, [](posix_file& f) { f.Truncate(1); },
       FileErrorWrite, AnyErrno},
      {"flush a pipe", Directory / "fifo", O_RDWR, [](posix_file& f) { f.Flush(); },
       FileErrorWrite, EINVAL},
      {"truncate a pipe", Directory / "fifo", O_RDWR, [](posix_file& f) { f.Truncate(0); },
       FileErrorWrite, EINVAL},
      {"seek to before the start", Path, O_RDONLY,
       [](posix_file& f) { EXPECT_EQ(f.SeekSet(-1), 0u); }, FileErrorSeek, EINVAL},
      {"seek back before the start", Path, O_RDONLY,
       [](posix_file& f) { EXPECT_EQ(f.SeekCur(-100), 0u); }, FileErrorSeek, EINVAL},
      {"seek from the end before the start", Path, O_RDONLY,
       [](posix_file& f) { EXPECT_EQ(f.SeekEnd(-100), 0u); }, FileErrorSeek, EINVAL},
      {"seek in a pipe", Directory / "fifo", O_RDWR,
       [](posix_file& f) { EXPECT_EQ(f.SeekSet(1), 0u); }, FileErrorSeek, ESPIPE},
      {"seek to the end of a pipe", Directory / "fifo", O_RDWR,
       [](posix_file& f) { EXPECT_EQ(f.SeekEnd(0), 0u); }, FileErrorSeek, ESPIPE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::unique_ptr<posix_file> file = Open(c.Path, c.Flags, true);
    ASSERT_NE(file, nullptr);
    c.Call(*file);
    ExpectFileError(file->GetLastError(), c.Code, nullptr, c.Errno);
  }
  EXPECT_EQ(ReadWhole(Path), "abcdef");
}

TEST_F(PosixFileContract, FlushAndTruncateOfARegularFile) {
  std::unique_ptr<posix_file> file = OpenWith("abcdef");
  ASSERT_NE(file, nullptr);
  file->Flush();
  file->Truncate(2);
  EXPECT_EQ(ReadWhole(Path), "ab");
  file->Truncate(4);
  // The length is given because the string has zero bytes in it: growing the file from 2 to 4
  // bytes fills the gap with zeros.
  EXPECT_EQ(ReadWhole(Path), std::string("ab\0\0", 4));
  EXPECT_FALSE(file->HasError());
}

TEST_F(PosixFileContract, SeeksAndTheSizeMeasuredThroughThem) {
  std::unique_ptr<posix_file> file = OpenWith("abcdef");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->SeekSet(2), 2u);
  // From 2 forward by 3 gives 5, and back by 1 gives 4. From the end of the 6 bytes, -2 gives 4
  // and 10 gives 16, so a position past the end is allowed and does not make the file larger.
  EXPECT_EQ(file->SeekCur(3), 5u);
  EXPECT_EQ(file->SeekCur(-1), 4u);
  EXPECT_EQ(file->SeekEnd(-2), 4u);
  EXPECT_EQ(file->SeekEnd(10), 16u);
  EXPECT_EQ(file->Rewind(), 0u);
  // GetSize moves to the end and must then return to where it was. Position 9 checks this for a
  // place past the end of the 6 bytes.
  for (const int64_t position : {0, 3, 6, 9}) {
    file->SeekSet(position);
    EXPECT_EQ(file->GetSize(), 6u);
    EXPECT_EQ(file->SeekCur(0), static_cast<uint64_t>(position));
  }
  EXPECT_FALSE(file->HasError());
}

// What a file in error still does: the seeks act; everything else waits
// until the error is taken.
TEST_F(PosixFileContract, AFileInErrorOnlySeeks) {
  std::unique_ptr<posix_file> file = OpenWith("abcdef");
  // A second descriptor whose locks are separate from those of file. After the calls made in
  // error, it shows which ranges file really holds.
  std::unique_ptr<posix_file> other = Open(Path, O_RDWR, true);
  ASSERT_NE(file, nullptr);
  ASSERT_NE(other, nullptr);
  // A range lock taken before the error, which Unlock must then not release.
  file->LockExclusive(40, 10, false);
  ASSERT_FALSE(file->HasError());
  struct stat before {};
  ASSERT_EQ(stat(Path.c_str(), &before), 0);

  const Common::Error earlier = MakeFileError(FileErrorCanceled, TALVERN_LOCATION);
  file->SetLastError(earlier);
  file->SeekSet(2);
  EXPECT_EQ(ReadText(*file, 3), "");
  // Still 2, so the refused read did not move the position.
  EXPECT_EQ(file->SeekCur(0), 2u);
  EXPECT_EQ(WriteText(*file, "XY"), 0u);
  file->Flush();
  file->Truncate(1);
  file->LockExclusive(0, 10, false);
  file->LockShared(10, 10, false);
  file->Unlock(40, 10);
  set_file_times_record times;
  // One day after the start of 1970, far from the file's present time, so a change that got
  // through would show in the whole seconds compared below.
  times.ModificationTime = 86400000;
  times.AccessTime = 86400000;
  file->IOCTL(&times.Control);
  inode_flags_record flags;
  flags.Flags = 0xDEADBEEF;
  file->IOCTL(&flags.Control);
  control_code_record unknown{MakeControlCode("XXXX")};
  file->IOCTL(&unknown);
  // The nodes are compared, not the codes: the error must be the very one that was set, not a new
  // one that looks the same. The unknown control code would otherwise have left
  // FileErrorNotSupported here.
  EXPECT_EQ(file->GetLastError().GetNode(), earlier.GetNode());
  EXPECT_EQ(flags.Flags, 0xDEADBEEFu);

  EXPECT_EQ(ReadWhole(Path), "abcdef");
  struct stat after {};
  ASSERT_EQ(stat(Path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  // Bytes 0 to 19 cover both ranges tried in error, 0 to 9 and 10 to 19. A lock on either of them
  // would refuse this one.
  other->LockExclusive(0, 20, false);
  EXPECT_FALSE(other->HasError()) << "no lock was taken in error";
  other->Unlock(0, 20);
  // Byte 45 lies in the range 40 to 49 that was locked before the error, so a conflict shows that
  // the Unlock call did nothing.
  other->LockExclusive(45, 1, false);
  EXPECT_TRUE(IsLockConflict(other->GetLastError())) << "no lock was released in error";
  TakeLastError(*other);

  // The seeks act and keep the error when they succeed...
  EXPECT_EQ(file->SeekSet(4), 4u);
  EXPECT_EQ(file->SeekCur(1), 5u);
  EXPECT_EQ(file->SeekEnd(0), 6u);
  file->SeekSet(3);
  // GetSize is made of seeks and so still works in error. It also puts the position back to 3.
  EXPECT_EQ(file->GetSize(), 6u);
  EXPECT_EQ(file->SeekCur(0), 3u);
  EXPECT_EQ(file->GetLastError().GetNode(), earlier.GetNode());
  // ...and replace it when they fail.
  EXPECT_EQ(file->SeekSet(-1), 0u);
  ExpectFileError(file->GetLastError(), FileErrorSeek, nullptr, EINVAL);

  TakeLastError(*file);
  file->SeekSet(2);
  EXPECT_EQ(ReadText(*file, 2), "cd");
}

// ---- Short writes ----

TEST(PosixFileShortWrites, AFullDeviceEndsTheWriteWithoutAnError) {
  std::unique_ptr<posix_file> full = Open("/dev/full", O_WRONLY, true);
  ASSERT_NE(full, nullptr);
  // A write to /dev/full fails with ENOSPC. The file reports this as a count of 0 and not as an
  // error.
  EXPECT_EQ(WriteText(*full, "no room for this"), 0u);
  EXPECT_FALSE(full->HasError());
  // Write asks for all 7 bytes and turns the short count into FileErrorDiskFull. That error is
  // made from the count and not from a failed call, so it has no errno as its reason.
  Write(*full, "no room", 7);
  ExpectFileError(full->GetLastError(), FileErrorDiskFull, nullptr, NoReason);
}

TEST_F(PosixFileContract, TheFileSizeLimitEndsTheWriteShortWithoutAnError) {
  const int failedStep = FileTesting::RunInChild([this] {
    std::unique_ptr<posix_file> file = Open(Path, O_WRONLY | O_CREAT | O_TRUNC, true);
    // The limit holds for the whole process and a lowered hard limit cannot be raised again
    // without privileges, hence the child process.
    const rlimit limit{1000, 1000};
    if (file == nullptr || setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      return 1;
    }
    const std::string text(3000, 'z');
    // The system accepts the first 1000 of the 3000 bytes and refuses the rest. The open for
    // writing has made SIGXFSZ ignored, so the child lives to see the count. The next write starts
    // at the limit and gets 0.
    if (WriteText(*file, text) != 1000 || file->HasError()) {
      return 2;
    }
    if (WriteText(*file, "more") != 0 || file->HasError()) {
      return 3;
    }
    Write(*file, "more", 4);
    if (file->GetLastError().GetCode() != FileErrorDiskFull) {
      return 4;
    }
    return 0;
  });
  EXPECT_EQ(failedStep, 0);
  EXPECT_EQ(ReadWhole(Path), std::string(1000, 'z'));
}

std::atomic<int> Interruptions{0};  // lock-free, so safe in a handler
void CountInterruption(int) { ++Interruptions; }

// Installs a handler for SIGUSR1 that interrupts system calls.
bool InterruptOnUser1() {
  struct sigaction action {};
  action.sa_handler = CountInterruption;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked call fails with EINTR
  return sigaction(SIGUSR1, &action, nullptr) == 0;
}

// Signals that arrive while a read waits on a pipe neither end the read nor
// lose a byte.
TEST_F(PosixFileContract, AReadGoesOnThroughSignals) {
  const std::string fifo = Directory / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int failedStep = FileTesting::RunInChild([&fifo] {
    // Installed before the fork and before the first signal can arrive, because SIGUSR1 ends a
    // process that has no handler for it.
    if (!InterruptOnUser1()) {
      return 1;
    }
    // Taken before the fork, since getpid in the child would give the child's own number.
    const pid_t reader = getpid();
    Child writer([&fifo, reader] {
      // Opening a pipe for writing waits until the other process has opened it for reading, so no
      // signal is sent before the reader's open has met this one.
      const int descriptor = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      if (descriptor < 0 || write(descriptor, "abc", 3) != 3) {
        return 1;
      }
      for (int i = 0; i < 3; ++i) {
        // The pauses give the reader time to take "abc" and block while waiting for the other four
        // bytes, so that the signals meet a waiting read.
        usleep(50000);
        kill(reader, SIGUSR1);
      }
      usleep(50000);
      return write(descriptor, "defg", 4) == 4 ? 0 : 2;
    });
    std::unique_ptr<posix_file> file = Open(fifo, O_RDONLY, true);
    if (file == nullptr) {
      return 2;
    }
    // One call for 7 bytes has to join the 3 written before the signals and the 4 written after
    // them.
    if (ReadText(*file, 7) != "abcdefg" || file->HasError()) {
      return 3;
    }
    if (writer.Wait() != 0) {
      return 4;
    }
    // Signals of the same kind can merge while one is pending, so the test asks for at least one
    // and not for three.
    return Interruptions > 0 ? 0 : 5;
  });
  EXPECT_EQ(failedStep, 0);
}

TEST_F(PosixFileContract, AWriteGoesOnThroughSignals) {
  const std::string fifo = Directory / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  constexpr size_t Size = 1 << 20;  // many times what a pipe holds
  const int failedStep = FileTesting::RunInChild([&fifo] {
    if (!InterruptOnUser1()) {
      return 1;
    }
    const pid_t writer = getpid();
    Child reader([&fifo, writer] {
      const int descriptor = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
      if (descriptor < 0) {
        return 1;
      }
      for (int i = 0; i < 3; ++i) {
        // The reader takes nothing during these pauses, so the pipe fills and the write blocks. A
        // signal then ends the system call after only part of the data, and the file must go on
        // from that place.
        usleep(50000);
        kill(writer, SIGUSR1);
      }
      size_t total = 0;
      char buffer[65536];
      ssize_t got = 0;
      // The loop ends when read returns 0, which happens once the last writing end is closed.
      while ((got = read(descriptor, buffer, sizeof buffer)) > 0) {
        for (ssize_t i = 0; i < got; ++i) {
          if (buffer[i] != 'w') {
            return 2;
          }
        }
        total += static_cast<size_t>(got);
      }
      return total == Size ? 0 : 3;
    });
    std::unique_ptr<posix_file> file = Open(fifo, O_WRONLY, true);
    if (file == nullptr) {
      return 2;
    }
    if (WriteText(*file, std::string(Size, 'w')) != Size || file->HasError()) {
      return 3;
    }
    // Must come before Wait: with this end still open the reader would not see the end of the data
    // and would hang until its alarm.
    file.reset();
    if (reader.Wait() != 0) {
      return 4;
    }
    return Interruptions > 0 ? 0 : 5;
  });
  EXPECT_EQ(failedStep, 0);
}

// ---- Range locks ----

TEST_F(PosixFileContract, RangeLocksBetweenTwoDescriptorsOfOneProcess) {
  struct Case {
    bool FirstExclusive;
    uint64_t FirstStart, FirstLength;
    bool SecondExclusive;
    uint64_t SecondStart, SecondLength;
    bool Conflict;
  };
  // A start of 0 and a length of 10 cover bytes 0 to 9, so byte 9 conflicts and byte 10 does not.
  // Two shared locks may overlap; an exclusive one excludes both kinds.
  const Case cases[] = {
      {true, 0, 10, true, 5, 1, true},
      {true, 0, 10, false, 9, 1, true},
      {true, 0, 10, true, 10, 5, false},
      {false, 0, 10, false, 0, 10, false},
      {false, 0, 10, true, 3, 1, true},
      // Length 0: to the end of the file, however far it grows.
      {true, 100, 0, true, 1000000, 1, true},
      {true, 100, 0, false, 0, 100, false},
      {false, 0, 0, true, 1u << 30, 0, true},
  };
  WriteWhole(Path, "abcdef");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.FirstStart << "+" << c.FirstLength << " "
                                    << c.FirstExclusive << " against " << c.SecondStart << "+"
                                    << c.SecondLength << " " << c.SecondExclusive);
    // Both opens ask for shared access, since without it the range locks do nothing. The conflicts
    // between them show that a lock belongs to one open of the file and not to the process.
    std::unique_ptr<posix_file> first = Open(Path, O_RDWR, true);
    std::unique_ptr<posix_file> second = Open(Path, O_RDWR, true);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    const auto lock = [](posix_file& file, bool exclusive, uint64_t start, uint64_t length) {
      if (exclusive) {
        file.LockExclusive(start, length, false);
      } else {
        file.LockShared(start, length, false);
      }
    };
    lock(*first, c.FirstExclusive, c.FirstStart, c.FirstLength);
    ASSERT_FALSE(first->HasError());
    lock(*second, c.SecondExclusive, c.SecondStart, c.SecondLength);
    if (c.Conflict) {
      EXPECT_TRUE(IsLockConflict(second->GetLastError()));
      TakeLastError(*second);
      first->Unlock(c.FirstStart, c.FirstLength);
      ASSERT_FALSE(first->HasError());
      // The same request that was refused must now succeed, which ties the refusal to the first
      // file's range alone.
      lock(*second, c.SecondExclusive, c.SecondStart, c.SecondLength);
      EXPECT_FALSE(second->HasError()) << "released by Unlock";
    } else {
      EXPECT_FALSE(second->HasError());
    }
  }
}

TEST_F(PosixFileContract, ARangeLockIsHeldUntilItsOwnDescriptorCloses) {
  WriteWhole(Path, "abcdef");
  std::unique_ptr<posix_file> owner = Open(Path, O_RDWR, true);
  std::unique_ptr<posix_file> other = Open(Path, O_RDWR, true);
  ASSERT_NE(owner, nullptr);
  ASSERT_NE(other, nullptr);
  // Start 0 and length 0 cover the whole file, including bytes that are added later.
  owner->LockExclusive(0, 0, false);
  ASSERT_FALSE(owner->HasError());
  // Another descriptor of the same file closing releases nothing.
  EXPECT_NE(Open(Path, O_RDONLY, true), nullptr);
  other->LockShared(2, 1, false);
  EXPECT_TRUE(IsLockConflict(other->GetLastError()));
  TakeLastError(*other);
  owner.reset();
  other->LockExclusive(0, 0, false);
  EXPECT_FALSE(other->HasError());
}

TEST_F(PosixFileContract, WithoutSharedAccessTheRangeLocksDoNothing) {
  WriteWhole(Path, "abcdef");
  std::unique_ptr<posix_file> reader = Open(Path, O_RDONLY, false);
  ASSERT_NE(reader, nullptr);
  reader->LockShared(0, 10, false);
  // If this were carried out, it would fail, because the descriptor is open for reading and an
  // exclusive lock needs one open for writing. The absence of an error shows that the call does
  // nothing.
  reader->LockExclusive(0, 10, true);
  reader->Unlock(0, 0);
  EXPECT_FALSE(reader->HasError());
  // Unlock did not release the whole-file lock either.
  Common::Error error;
  EXPECT_EQ(Open(Path, O_WRONLY, false, &error), nullptr);
  EXPECT_EQ(error.GetCode(), FileErrorAccessDenied);
}

TEST_F(PosixFileContract, RangeLocksAcrossAForkedChild) {
  WriteWhole(Path, "abcdef");
  std::unique_ptr<posix_file> parent = Open(Path, O_RDWR, true);
  ASSERT_NE(parent, nullptr);
  parent->LockExclusive(0, 10, false);
  ASSERT_FALSE(parent->HasError());

  Signal waiting;
  Child child([&] {
    // The child opens the file for itself. The descriptor it inherited belongs to the parent's
    // open of the file, and so do the locks on it.
    std::unique_ptr<posix_file> file = Open(Path, O_RDWR, true);
    if (file == nullptr) {
      return 1;
    }
    file->LockShared(5, 1, false);
    if (!IsLockConflict(file->GetLastError())) {
      return 2;
    }
    TakeLastError(*file);
    file->LockExclusive(10, 10, false);
    if (file->HasError()) {
      return 3;
    }
    // Waits until the parent lets go of its range.
    if (!waiting.Send()) {
      return 4;
    }
    // Waits, as its last argument says, while the child keeps its own range 10 to 19. The parent's
    // attempt on byte 15 does not wait, so the two cannot block each other.
    file->LockExclusive(0, 10, true);
    return file->HasError() ? 5 : 0;
  });
  ASSERT_TRUE(waiting.Await());
  // Gives the child time to be really waiting in its lock call; the byte it sent came just before
  // that call.
  usleep(100000);
  // The child's range is held against the parent in turn.
  parent->LockShared(15, 1, false);
  EXPECT_TRUE(IsLockConflict(parent->GetLastError()));
  TakeLastError(*parent);
  parent->Unlock(0, 10);
  EXPECT_FALSE(parent->HasError());
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(PosixFileContract, AWaitingLockIsGrantedWhenTheOtherProcessLetsGo) {
  WriteWhole(Path, "abcdef");
  Signal locked;
  // Keeps the child's lock in place until the parent has had its refusal. Without it the child
  // could be gone before the first attempt.
  Signal tried;
  Child child([&] {
    std::unique_ptr<posix_file> file = Open(Path, O_RDWR, true);
    if (file == nullptr) {
      return 1;
    }
    file->LockExclusive(0, 0, false);
    if (file->HasError() || !locked.Send() || !tried.Await()) {
      return 2;
    }
    // Leaves the parent time to begin its waiting call, so that the lock is let go while someone
    // waits for it.
    usleep(100000);
    return 0;  // the lock goes with the process
  });
  ASSERT_TRUE(locked.Await());
  std::unique_ptr<posix_file> file = Open(Path, O_RDWR, true);
  ASSERT_NE(file, nullptr);
  file->LockShared(3, 1, false);
  EXPECT_TRUE(IsLockConflict(file->GetLastError()));
  TakeLastError(*file);
  tried.Send();
  file->LockShared(3, 1, true);
  EXPECT_FALSE(file->HasError());
  EXPECT_EQ(child.Wait(), 0);
}

// ---- Control codes ----

TEST_F(PosixFileContract, InodeFlagsAreThoseTheSystemReports) {
  std::unique_ptr<posix_file> file = OpenWith("abc", O_RDONLY, true);
  ASSERT_NE(file, nullptr);
  // A descriptor opened directly, to ask the system for the same flags without going through the
  // file under test.
  const int raw = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  int systemFlags = 0;
  const bool supported = ioctl(raw, FS_IOC_GETFLAGS, &systemFlags) == 0;
  // Saved before close, which may change errno.
  const int systemErrno = errno;
  close(raw);

  inode_flags_record record;
  // A value that shows whether the field was written: it must survive a failed request.
  record.Flags = 0xDEADBEEF;
  file->IOCTL(&record.Control);
  if (supported) {
    EXPECT_FALSE(file->HasError());
    EXPECT_EQ(record.Flags, static_cast<uint32_t>(systemFlags));
    // Writing back the flags just read tries the setting code without changing the file.
    set_inode_flags_record same;
    same.Flags = record.Flags;
    file->IOCTL(&same.Control);
    EXPECT_FALSE(file->HasError());
  } else {
    ExpectFileError(file->GetLastError(), MappedCode(systemErrno, FileErrorWrite), nullptr,
                    systemErrno);
    EXPECT_EQ(record.Flags, 0xDEADBEEFu);
  }
}

TEST(PosixFileControlCodes, InodeFlagsOfADeviceFailAsAWrite) {
  std::unique_ptr<posix_file> null = Open("/dev/null", O_RDONLY, true);
  ASSERT_NE(null, nullptr);
  inode_flags_record get;
  get.Flags = 0xDEADBEEF;
  null->IOCTL(&get.Control);
  ExpectFileError(null->GetLastError(), FileErrorWrite, nullptr, ENOTTY);
  EXPECT_EQ(get.Flags, 0xDEADBEEFu);
  // The error has to be taken first, because a file in error skips its control codes and the
  // second check would only see the old error.
  TakeLastError(*null);
  set_inode_flags_record set;
  null->IOCTL(&set.Control);
  ExpectFileError(null->GetLastError(), FileErrorWrite, nullptr, ENOTTY);
}

// Closes the immutable flag off again whatever the test does.
class ImmutableGuard {
 public:
  explicit ImmutableGuard(std::string path) : Path(std::move(path)) {}
  // Opens the file for reading, since an immutable file cannot be opened for writing, and clears
  // just the one flag. As a local of the test body the guard runs before the fixture is destroyed;
  // until the flag is off the file could not be deleted.
  ~ImmutableGuard() {
    const int descriptor = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    if (descriptor >= 0 && ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ioctl(descriptor, FS_IOC_SETFLAGS, &flags);
    }
    if (descriptor >= 0) {
      close(descriptor);
    }
  }
  std::string Path;
};

TEST_F(PosixFileContract, AnImmutableFileRefusesWritersAsAccessDenied) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "setting the immutable flag needs root";
  }
  std::unique_ptr<posix_file> file = OpenWith("abc", O_RDONLY, true);
  ASSERT_NE(file, nullptr);
  inode_flags_record get;
  file->IOCTL(&get.Control);
  if (file->HasError()) {
    GTEST_SKIP() << "the file system has no inode flags";
  }
  // Made before the flag is set, so that each way out of the test from here on clears it.
  ImmutableGuard guard(Path);
  set_inode_flags_record set;
  set.Flags = get.Flags | FS_IMMUTABLE_FL;
  file->IOCTL(&set.Control);
  if (file->HasError()) {
    GTEST_SKIP() << "the file system has no immutable flag";
  }
  // A fresh record, because get must keep the original flags for putting them back below.
  inode_flags_record again;
  file->IOCTL(&again.Control);
  EXPECT_NE(again.Flags & FS_IMMUTABLE_FL, 0u);
  Common::Error error;
  EXPECT_EQ(Open(Path, O_WRONLY, true, &error), nullptr);
  ExpectFileError(error, FileErrorAccessDenied, Path.c_str(), EPERM);
  set.Flags = get.Flags;
  file->IOCTL(&set.Control);
  EXPECT_FALSE(file->HasError());
  EXPECT_NE(Open(Path, O_WRONLY, true), nullptr);
}

TEST_F(PosixFileContract, DeviceRequestsReportInTheRecordOnly) {
  std::unique_ptr<posix_file> file = OpenWith("abcdef", O_RDONLY, true);
  ASSERT_NE(file, nullptr);
  file->SeekSet(2);
  int remaining = -1;
  device_request_record request;
  request.Request = FIONREAD;
  // All bits are set and the request still succeeds, so the value of this field plays no part.
  request.NotRead = 0xFFFFFFFF;
  request.Argument = reinterpret_cast<uintptr_t>(&remaining);
  request.Result = 77;
  request.ErrorNumber = 55;
  file->IOCTL(&request.Control);
  EXPECT_EQ(request.Result, 0);
  // FIONREAD counts the bytes from the position to the end: 6 minus 2.
  EXPECT_EQ(remaining, 4);
  EXPECT_EQ(request.ErrorNumber, 55) << "written only for a failed request";
  EXPECT_FALSE(file->HasError());

  termios settings{};
  device_request_record failing;
  // A regular file is no terminal, so the system refuses this with ENOTTY. The refusal goes into
  // the record, and the file itself stays without an error.
  failing.Request = TCGETS;
  failing.Argument = reinterpret_cast<uintptr_t>(&settings);
  failing.ErrorNumber = 55;
  file->IOCTL(&failing.Control);
  EXPECT_EQ(failing.Result, -1);
  EXPECT_EQ(failing.ErrorNumber, ENOTTY);
  EXPECT_FALSE(file->HasError());
}

TEST_F(PosixFileContract, AppendModeMakesEveryWriteAppend) {
  WriteWhole(Path, "abcdef");
  const std::set<int> before = OpenDescriptors();
  std::unique_ptr<posix_file> file = Open(Path, O_WRONLY, true);
  ASSERT_NE(file, nullptr);
  const int descriptor = NewDescriptor(before, OpenDescriptors());
  control_code_record append{MakeControlCode("SAMI")};
  file->IOCTL(&append);
  EXPECT_FALSE(file->HasError());
  ASSERT_GE(descriptor, 0);
  EXPECT_NE(fcntl(descriptor, F_GETFL) & O_APPEND, 0);
  // Without append mode the write would start here and give "XYcdef".
  file->SeekSet(0);
  EXPECT_EQ(WriteText(*file, "XY"), 2u);
  EXPECT_EQ(ReadWhole(Path), "abcdefXY");
}

TEST_F(PosixFileContract, FileTimesInMillisecondsBeforeAndAfter1970) {
  struct Case {
    int64_t Modification;
    int64_t Access;
  };
  // Nanoseconds may not be negative, so times before 1970 round the seconds down: -1500 becomes -2
  // seconds and 500 milliseconds, and -1 becomes -1 second and 999 milliseconds. -1000 is a whole
  // second and leaves no rest.
  const Case cases[] = {{1234567890123, 1000000000456}, {0, 1},     {1, 0},
                        {-1500, -1},                    {-1000, -999}, {-86400001, 999}};
  std::unique_ptr<posix_file> file = OpenWith("abc", O_RDWR, true);
  ASSERT_NE(file, nullptr);
  const auto milliseconds = [](const timespec& time) {
    // Works for negative times too, as the nanoseconds count forward from the rounded-down second:
    // -2 * 1000 + 500 is -1500.
    return static_cast<int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Modification << " " << c.Access);
    set_file_times_record times;
    times.ModificationTime = c.Modification;
    times.NotRead = 0xFFFFFFFFFFFFFFFF;
    times.AccessTime = c.Access;
    file->IOCTL(&times.Control);
    EXPECT_TRUE(file->GetLastError().IsEmpty()) << std::hex << file->GetLastError().GetCode();
    TakeLastError(*file);
    struct stat status {};
    ASSERT_EQ(stat(Path.c_str(), &status), 0);
    EXPECT_EQ(milliseconds(status.st_mtim), c.Modification);
    EXPECT_EQ(milliseconds(status.st_atim), c.Access);
    EXPECT_EQ(status.st_mtim.tv_nsec % 1000000, 0);
  }
}

TEST_F(PosixFileContract, ReleasingARangeFreesItsStorageAndKeepsTheSize) {
  const std::string data(256 * 1024, 'd');
  std::unique_ptr<posix_file> file = OpenWith(data, O_RDWR, true);
  ASSERT_NE(file, nullptr);
  // A file system may put off choosing blocks until the data is written out. Flushing first makes
  // the block count taken next a fair one to compare with.
  file->Flush();
  struct stat before {};
  ASSERT_EQ(stat(Path.c_str(), &before), 0);
  release_range_record release;
  release.Offset = 0;
  release.Length = 128 * 1024;
  file->IOCTL(&release.Control);
  if (file->GetLastError().GetCode() == FileErrorNotSupported) {
    GTEST_SKIP() << "the file system cannot release a range";
  }
  EXPECT_FALSE(file->HasError());
  struct stat after {};
  ASSERT_EQ(stat(Path.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  // The size stays the same while the number of blocks falls, which tells released storage from a
  // range that was merely overwritten with zeros.
  EXPECT_LT(after.st_blocks, before.st_blocks);
  const std::string contents = ReadWhole(Path);
  EXPECT_EQ(contents, std::string(128 * 1024, '\0') + std::string(128 * 1024, 'd'));

  std::unique_ptr<posix_file> reader = Open(Path, O_RDONLY, true);
  // The same record on a descriptor open for reading: the system refuses with EBADF, which keeps
  // the code FileErrorWrite.
  reader->IOCTL(&release.Control);
  ExpectFileError(reader->GetLastError(), FileErrorWrite, nullptr, EBADF);
}

TEST_F(PosixFileContract, TheSectorOfThePositionAndOfAHole) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "asking for the block map needs root";
  }
  std::unique_ptr<posix_file> file = OpenWith("", O_RDWR, true);
  ASSERT_NE(file, nullptr);
  const std::string block(8192, 's');
  EXPECT_EQ(WriteText(*file, block), block.size());
  // Leaves a hole between the first 8192 bytes and the data at 1 MiB.
  file->SeekSet(1 << 20);
  EXPECT_EQ(WriteText(*file, block), block.size());
  // The blocks must have their place on the disk before the system can be asked for it.
  file->Flush();

  const int raw = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  int blockSize = 0;
  ASSERT_EQ(ioctl(raw, FIGETBSZ, &blockSize), 0);
  // FIBMAP reads a block number of the file from this variable and overwrites it with the block on
  // the device.
  int probe = 0;
  if (ioctl(raw, FIBMAP, &probe) != 0) {
    const int systemErrno = errno;
    close(raw);
    get_sector_record record;
    record.Sector = 1;
    file->IOCTL(&record.Control);
    ExpectFileError(file->GetLastError(), MappedCode(systemErrno, FileErrorNotSupported),
                    nullptr, systemErrno);
    EXPECT_EQ(record.Sector, 1u) << "the fields stay unwritten";
    return;
  }
  const uint64_t perBlock = static_cast<uint64_t>(blockSize) / 512;
  ASSERT_GT(perBlock, 0u);
  // With blocks of 4096 bytes there are 8 sectors in each. Position 5000 is in sector 9, which is
  // block 1 with a rest of 1, so 7 sectors are left in the block. Position 600000 is in block 146,
  // between the two pieces of data.
  for (const uint64_t position : {0ull, 1000ull, 5000ull, 600000ull, (1ull << 20) + 1536}) {
    SCOPED_TRACE(testing::Message() << "position " << position);
    const uint64_t sector = position / 512;
    // The block of the file goes in and the device's block comes out. A 0 means that no block is
    // assigned, and the record then shows UINT64_MAX.
    int mapped = static_cast<int>(sector / perBlock);
    ASSERT_EQ(ioctl(raw, FIBMAP, &mapped), 0);
    const uint64_t rest = sector % perBlock;
    file->SeekSet(static_cast<int64_t>(position));
    get_sector_record record;
    record.Flag = 9;
    file->IOCTL(&record.Control);
    ASSERT_FALSE(file->HasError());
    EXPECT_EQ(record.Sector,
              mapped == 0 ? UINT64_MAX : perBlock * static_cast<uint64_t>(mapped) + rest);
    EXPECT_EQ(record.Count, perBlock - rest);
    EXPECT_EQ(record.Flag, 0);
    if (position == 600000) {
      EXPECT_EQ(record.Sector, UINT64_MAX) << "inside the hole";
    }
  }
  close(raw);
}

// A file that the owner alone may change, opened by a process without
// privileges.
TEST_F(PosixFileContract, ControlCodesRefusedToAnotherUserAreAccessDenied) {
  WriteWhole(Path, std::string(4096, 'p'));
  ASSERT_EQ(chmod(Directory.Path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(Path.c_str(), 0644), 0);
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs a file of another owner";
  }
  const int failedStep = FileTesting::RunInChild([this] {
    if (!DropPrivileges()) {
      return 1;
    }
    std::unique_ptr<posix_file> file = Open(Path, O_RDONLY, true);
    if (file == nullptr) {
      return 2;
    }
    set_file_times_record times;
    // Five seconds after the start of 1970; the parent checks at the end that the file did not get
    // this time.
    times.ModificationTime = 5000;
    file->IOCTL(&times.Control);
    if (file->GetLastError().GetCode() != FileErrorAccessDenied ||
        ErrnoOf(file->GetLastError().GetReason()) != EPERM) {
      return 3;
    }
    TakeLastError(*file);
    get_sector_record sector;
    // Marks that must still be there after the refusal, because a failed request leaves the fields
    // unwritten.
    sector.Sector = 1;
    sector.Count = 2;
    file->IOCTL(&sector.Control);
    if (file->GetLastError().GetCode() != FileErrorAccessDenied ||
        ErrnoOf(file->GetLastError().GetReason()) != EPERM || sector.Sector != 1 ||
        sector.Count != 2) {
      return 4;
    }
    return 0;
  });
  EXPECT_EQ(failedStep, 0);
  struct stat status {};
  ASSERT_EQ(stat(Path.c_str(), &status), 0);
  EXPECT_NE(status.st_mtim.tv_sec, 5);
}

TEST_F(PosixFileContract, OtherCodesAreNotSupportedAndKeepAnEarlierError) {
  std::unique_ptr<posix_file> file = OpenWith("abc", O_RDWR, true);
  ASSERT_NE(file, nullptr);
  for (const uint64_t code : {MakeControlCode("GFST"), MakeControlCode("STME"),
                              MakeControlCode("GMFN"), MakeControlCode("XXXX"), uint64_t{0}}) {
    control_code_record record{code};
    file->IOCTL(&record);
    // No system call has failed here, so the error has no errno as its reason.
    ExpectFileError(file->GetLastError(), FileErrorNotSupported, nullptr, NoReason);
    TakeLastError(*file);
  }
  // Gives its error back to the caller and leaves none in the file, unlike the IOCTL calls above.
  EXPECT_EQ(IoctlSmuf(*file, 1).GetCode(), FileErrorNotSupported);
  EXPECT_FALSE(file->HasError());
}

}  // namespace
