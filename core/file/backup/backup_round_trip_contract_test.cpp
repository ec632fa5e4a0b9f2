// Entries backed up through "BKUP" and restored through "RSTR" from the
// very chunks recorded, into a fresh directory: the restored entry has the
// type, contents, permissions, times, link text, device numbers, owner and
// user extended attributes of the original.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "file/backup_stream.h"
#include "file/posix_dir.h"
#include "testing/backup_engine.h"
#include "testing/backup_requests.h"
#include "testing/posix_dir_at.h"
#include "testing/temp_dir.h"

namespace {

using FileTesting::Bytes;
using FileTesting::FileBytes;
using FileTesting::LinkStatus;
using FileTesting::Milliseconds;
using FileTesting::PosixDirAt;
using FileTesting::RecordingChunkWriter;
using FileTesting::SendBackupCode;
using FileTesting::SendRestoreCode;
using FileTesting::SetEntryTime;
using FileTesting::SetUserXattr;
using FileTesting::Wide;
using FileTesting::WriteWhole;

// The last three digits are not zero, so a restore that kept whole seconds would show. It also
// lies in the past, so a file left with its creation time cannot match by chance.
constexpr uint64_t KnownTime = 1600000000123;

// The user attributes of path itself, by name.
std::map<std::string, std::string> UserXattrsOf(const std::string& path) {
  std::map<std::string, std::string> values;
  char names[1024];
  const ssize_t length = llistxattr(path.c_str(), names, sizeof names);
  // The names lie back to back, each ended by a null byte, so a step is the name's length plus
  // one: after "user.a" the next name starts 7 bytes on. A failing call gives a negative length,
  // and the loop then makes no pass.
  for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    const std::string name = names + at;
    // Attributes outside the user namespace can be set by the system itself and may differ between
    // two files, so they are left out of the comparison.
    if (name.rfind("user.", 0) == 0) {
      values[name] = FileTesting::XattrOf(path, name.c_str()).value_or("(unreadable)");
    }
  }
  return values;
}

// Gives "(none)" when path cannot be read as a link, so a wrong entry type shows as a plain
// mismatch of text.
std::string LinkText(const std::string& path) {
  char text[256] = {};
  // readlink writes no terminating null, so the string is built from the returned length. Text
  // beyond 255 bytes would be cut.
  const ssize_t length = readlink(path.c_str(), text, sizeof text - 1);
  return length < 0 ? "(none)" : std::string(text, static_cast<size_t>(length));
}

// Holds a source and a restored directory side by side under one temporary directory. A test makes
// an entry in Source, passes its name to RoundTrip, then lets ExpectSame compare the two paths of
// that name.
class BackupRoundTripContract : public ::testing::Test {
 protected:
  // EXPECT is used because the ASSERT macros return from the function, which a constructor does
  // not allow.
  BackupRoundTripContract() {
    EXPECT_EQ(mkdir(Source().c_str(), 0700), 0);
    EXPECT_EQ(mkdir(Restored().c_str(), 0700), 0);
  }
  std::string Source() const { return Temp / "source"; }
  std::string Restored() const { return Temp / "restored"; }

  // Backs name up from the source through "BKUP" and restores it into the
  // fresh directory through "RSTR" from the chunks recorded.
  void RoundTrip(const std::string& name) {
    std::unique_ptr<posix_dir> source = PosixDirAt(Source());
    std::unique_ptr<posix_dir> restored = PosixDirAt(Restored());
    const std::u16string wideName = Wide(name);
    std::unique_ptr<i_dir::iterator> entry(source->GetIterator(wideName.c_str()));
    // The iterator is used on the next line, so a name missing from the source has to stop here.
    ASSERT_NE(entry, nullptr);
    std::unique_ptr<file_identifier> identifier(entry->GetIdentifier());
    RecordingChunkWriter writer;
    ASSERT_TRUE(
        SendBackupCode(*source, identifier.get(), FileTesting::BackupStream(writer)).IsEmpty());
    // The restore is fed from what the writer recorded, so the writer is declared first and
    // outlives the reader.
    std::unique_ptr<FileTesting::ReplayChunkReader> reader = FileTesting::ReplayOf(writer);
    // Both the outer code and the code of its reason are printed in hex, since the outer one alone
    // may not tell which step failed.
    const Common::Error error =
        SendRestoreCode(*restored, wideName.c_str(), FileTesting::RestoreStream(*reader));
    EXPECT_TRUE(error.IsEmpty()) << std::hex << error.GetCode() << " / "
                                 << error.GetReason().GetCode();
  }

  // The restored entry compared with the original.
  void ExpectSame(const std::string& name, bool withTimes) {
    const std::string original = Source() + "/" + name;
    const std::string copy = Restored() + "/" + name;
    const struct stat before = LinkStatus(original);
    const struct stat after = LinkStatus(copy);
    // The type bits are compared apart from the permission bits, because the latter are skipped
    // for links.
    EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
    // Linux gives symbolic links fixed permission bits that cannot be set, so there is nothing to
    // restore.
    if (!S_ISLNK(before.st_mode)) {
      EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
    }
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    // True for the entries whose time was set to KnownTime beforehand. Times are compared in
    // milliseconds, so finer digits may differ.
    if (withTimes) {
      EXPECT_EQ(Milliseconds(after.st_mtim), Milliseconds(before.st_mtim));
    }
    if (S_ISREG(before.st_mode)) {
      EXPECT_EQ(after.st_size, before.st_size);
      EXPECT_EQ(FileBytes(copy), FileBytes(original));
      EXPECT_EQ(UserXattrsOf(copy), UserXattrsOf(original));
    }
    if (S_ISLNK(before.st_mode)) {
      EXPECT_EQ(LinkText(copy), LinkText(original));
    }
    // st_rdev has a meaning for device nodes alone.
    if (S_ISCHR(before.st_mode) || S_ISBLK(before.st_mode)) {
      EXPECT_EQ(after.st_rdev, before.st_rdev);
    }
  }

  Testing::TempDir Temp;
};

// Each case makes one entry, gives it the known time where WithTimes is set, and sends it through
// backup and restore. Names are distinct because all cases share the same two directories.
TEST_F(BackupRoundTripContract, EveryKindOfEntryComesBackAsItWas) {
  const bool root = geteuid() == 0;
  struct Case {
    const char* Name;
    std::function<bool(const std::string& path)> Make;
    bool WithTimes;
    bool NeedsRoot = false;
  };
  const Case cases[] = {
      {"data",
       [](const std::string& p) {
         std::string contents;
         // 251 is prime, so the pattern does not line up with blocks whose size is a power of two:
         // swapped or shifted blocks change the contents. For example, byte 9 is 279 % 251 = 28.
         for (int i = 0; i < 40000; ++i) {
           contents += static_cast<char>(i * 31 % 251);
         }
         WriteWhole(p, contents);
         return chmod(p.c_str(), 0751) == 0;
       },
       true},
      {"holes",
       [](const std::string& p) {
         // Four bytes at 0 and four at 1048576 give a size of 1048580. The gap reads as zeros, so
         // the restored file must hold zeros there, whether or not it is stored sparsely.
         const int descriptor = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
         const bool written = descriptor >= 0 && pwrite(descriptor, "head", 4, 0) == 4 &&
                              pwrite(descriptor, "tail", 4, 1 << 20) == 4;
         if (descriptor >= 0) {
           close(descriptor);
         }
         // The umask can take bits away from the mode given to open, so chmod sets the exact one.
         // The mkdir, mkfifo and mknod cases do the same.
         return written && chmod(p.c_str(), 0640) == 0;
       },
       true},
      {"empty",
       [](const std::string& p) {
         WriteWhole(p, "");
         return chmod(p.c_str(), 0400) == 0;
       },
       true},
      {"dir",
       [](const std::string& p) {
         return mkdir(p.c_str(), 0710) == 0 && chmod(p.c_str(), 0710) == 0;
       },
       false},
      {"link", [](const std::string& p) { return symlink("some/target", p.c_str()) == 0; }, false},
      {"fifo",
       [](const std::string& p) {
         return mkfifo(p.c_str(), 0640) == 0 && chmod(p.c_str(), 0640) == 0;
       },
       true},
      {"sock",
       [](const std::string& p) {
         return FileTesting::MakeSocketEntry(p) && chmod(p.c_str(), 0751) == 0;
       },
       true},
      {"chr",
       [](const std::string& p) {
         return mknod(p.c_str(), S_IFCHR | 0620, makedev(1, 7)) == 0 && chmod(p.c_str(), 0620) == 0;
       },
       true, true},
      {"owned",
       [](const std::string& p) {
         WriteWhole(p, "theirs");
         return chown(p.c_str(), 1234, 5678) == 0;
       },
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = Source() + "/" + c.Name;
    if (c.NeedsRoot && !root) {
      continue;  // devices and other owners need root
    }
    if (!c.Make(path)) {
      // A device node may be refused even to root, so that case is passed over. For another name
      // this check fails and the loop goes on with the next case.
      EXPECT_EQ(c.Name, std::string("chr")) << "cannot make " << path;
      continue;  // a system that allows no device nodes
    }
    if (c.WithTimes) {
      // Set after Make, because writing the contents would move the modification time again.
      ASSERT_TRUE(SetEntryTime(path, KnownTime));
    }
    RoundTrip(c.Name);
    ExpectSame(c.Name, c.WithTimes);
  }
}

TEST_F(BackupRoundTripContract, UserAttributesComeBackWithTheFile) {
  const std::string path = Source() + "/attributes";
  WriteWhole(path, "contents");
  // The first attribute doubles as the probe for support. Once it has been stored, a failure of
  // the later ones is an error.
  if (!SetUserXattr(path, "user.a", "xyz")) {
    GTEST_SKIP() << "the file system keeps no user attributes";
  }
  ASSERT_TRUE(SetUserXattr(path, "user.empty", ""));
  // The explicit length of 4 is needed: the value starts with a null byte, at which a plain C
  // string would end.
  ASSERT_TRUE(SetUserXattr(path, "user.binary", std::string("\0\1\2\xff", 4)));
  ASSERT_TRUE(SetEntryTime(path, KnownTime));
  RoundTrip("attributes");
  ExpectSame("attributes", true);
  // Comparing the two maps alone would also pass if both lacked an attribute. The count shows that
  // all three arrived.
  EXPECT_EQ(UserXattrsOf(Restored() + "/attributes").size(), 3u);
}

}  // namespace
