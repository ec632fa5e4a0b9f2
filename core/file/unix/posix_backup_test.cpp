// The POSIX backup of real entries in a temporary directory: every chunk as
// the engine receives it, the extended attributes and inode flags, and how
// the backup treats entries that change under it.
#include "unix/posix_backup.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "file/error_codes.h"
#include "file/file_utilities.h"
#include "file/posix_dir.h"
#include "file/the_identifier.h"
#include "testing/backup_checks.h"
#include "testing/backup_engine.h"
#include "testing/backup_requests.h"
#include "testing/child_process.h"
#include "testing/posix_dir_at.h"
#include "testing/temp_dir.h"
#include "unix/backup_entry_open.h"
#include "unix/posix_backup_testing.h"
#include "unix/xattr_record.h"

namespace {

using FileTesting::Bytes;
using FileTesting::CountingBytes;
using FileTesting::ErrnoOf;
using FileTesting::LinkStatus;
using FileTesting::Milliseconds;
using FileTesting::ParamOf;
using FileTesting::PosixDirAt;
using FileTesting::PutText;
using FileTesting::PutU16;
using FileTesting::PutU32;
using FileTesting::PutU64;
using FileTesting::RecordingCallback;
using FileTesting::RecordingChunkWriter;
using FileTesting::Wide;
using FileTesting::WideParamOf;
using FileTesting::WriteWhole;

// The node record of an entry that is neither a device nor a link.
Bytes PlainNode(uint32_t type, const struct stat& status) {
  // The record is five 32-bit words with the low byte first. The leading size counts itself, so 5
  // * 4 gives 20. Devices and links put their extra data behind these words and have a larger
  // size.
  Bytes node;
  PutU32(node, 20);
  PutU32(node, type);
  PutU32(node, status.st_uid);
  PutU32(node, status.st_gid);
  PutU32(node, status.st_mode);
  return node;
}

// Backs up entries of a fresh temporary directory into a recording writer. Tests that run several
// cases put a new writer in place for each one, so that the recorded chunks belong to one backup.
class PosixBackupTest : public ::testing::Test {
 protected:
  // The hook is one global of the process. A test that leaves early through a failed assertion or
  // a skip must not hand it on to the next test.
  ~PosixBackupTest() override { FileTesting::SetXattrLengthHook(nullptr); }

  // Backs up the entry name of the temporary directory, or the directory
  // itself for null.
  Common::Error Backup(const char* name, uint32_t flags = 0, posix_dir* directory = nullptr) {
    const backup_stream_record stream = FileTesting::BackupStream(*Writer, Callback, flags);
    posix_dir& in = directory != nullptr ? *directory : *Dir;
    if (name == nullptr) {
      return PosixBackupFile(in, nullptr, stream);
    }
    // The native name is passed with its size including the terminating zero, hence the + 1.
    const the_identifier entry(Wide(name).c_str(), name, std::strlen(name) + 1);
    return PosixBackupFile(in, &entry, stream);
  }

  // The chunk types of a backup, chunk 8 where the entry has inode flags.
  std::vector<uint32_t> WithFlagsChunk(std::vector<uint32_t> types, const std::string& path) {
    // Chunk 8 goes last because PosixBackupFile writes it after the attributes. Flags that are
    // zero and flags that cannot be read both give no chunk there, and value_or(0) treats them
    // alike here. Meant for regular files and directories; for other types the flags are not asked
    // for.
    if (FileTesting::InodeFlagsOf(path).value_or(0) != 0) {
      types.push_back(ChunkTypeInodeFlags);
    }
    return types;
  }

  void ExpectAllReleased() { FileTesting::ExpectAllReleased(*Writer); }

  // Gives path the attribute, or skips the test where the file system
  // takes none.
  bool SetAttribute(const std::string& path, const char* name, const std::string& value) {
    if (lsetxattr(path.c_str(), name, value.data(), value.size(), 0) == 0) {
      return true;
    }
    // Any other errno is recorded as a failure, so a real fault does not pass for a mere skip.
    EXPECT_TRUE(errno == EOPNOTSUPP || errno == ENOTSUP) << std::strerror(errno);
    return false;
  }

  // Declared before Dir, whose initialiser needs the path; members are destroyed in reverse, so
  // the directory object goes before the directory on disk.
  Testing::TempDir Temp;
  std::unique_ptr<posix_dir> Dir = PosixDirAt(Temp.Path());
  std::unique_ptr<RecordingChunkWriter> Writer = std::make_unique<RecordingChunkWriter>();
  // Handed to the stream by each Backup call; a test that sets it must keep the callback alive
  // until its last backup.
  BackupCallback* Callback = nullptr;
};

TEST_F(PosixBackupTest, ARegularFileGivesItsChunksInOrder) {
  const std::string path = Temp / "f";
  // 32868 bytes: two full buffers of 16384 and a remainder of 100, so both a full and a partly
  // filled buffer are seen.
  const Bytes contents = CountingBytes(2 * 16384 + 100);
  WriteWhole(path, std::string(contents.begin(), contents.end()));
  const struct stat status = LinkStatus(path);

  ASSERT_FALSE(Backup("f"));
  EXPECT_EQ(Writer->Types(), WithFlagsChunk({1, 4, 5, 6, 7}, path));
  EXPECT_EQ(Writer->Find(1)->Payload, (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(Writer->Find(4)->BufferSizes, (std::vector<uint64_t>{16384, 16384, 100}));
  EXPECT_EQ(Writer->Find(4)->Payload, contents);
  Bytes times;
  // Two 64-bit values: the modification time in milliseconds, then a zero.
  PutU64(times, Milliseconds(status.st_mtim));
  PutU64(times, 0);
  EXPECT_EQ(Writer->Find(5)->Payload, times);
  EXPECT_EQ(Writer->Find(6)->Payload, PlainNode(0, status));
  // The chunk is created before the attributes are listed, so an entry without any still has chunk
  // 7, with no buffer in it.
  EXPECT_TRUE(Writer->Find(7)->BufferSizes.empty());
  if (const std::optional<uint32_t> flags = FileTesting::InodeFlagsOf(path); flags && *flags != 0) {
    Bytes word;
    PutU32(word, *flags);
    EXPECT_EQ(Writer->Find(8)->Payload, word);
  }
  ExpectAllReleased();
}

TEST_F(PosixBackupTest, AnEmptyFileGivesAContentsChunkWithoutBuffers) {
  WriteWhole(Temp / "empty", "");
  ASSERT_FALSE(Backup("empty"));
  // Having no bytes to copy is not the same as leaving the contents out: the chunk must exist,
  // which tells an empty file from a backup made with flag 4.
  ASSERT_NE(Writer->Find(4), nullptr);
  EXPECT_TRUE(Writer->Find(4)->BufferSizes.empty());
  ExpectAllReleased();
}

TEST_F(PosixBackupTest, FlagsLeaveOutTheirChunks) {
  struct Case {
    uint32_t flags;
    std::vector<uint32_t> types;
  };
  // Flag 4 drops the contents (chunk 4), flag 8 drops chunks 1, 5 and 6, and 12 is both together.
  // Chunks 7 and 8 stay in each case, since PosixBackupFile writes them without looking at the
  // flags.
  const Case cases[] = {{4, {1, 5, 6, 7}}, {8, {4, 7}}, {12, {7}}};
  const std::string path = Temp / "f";
  WriteWhole(path, "some bytes");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    Writer = std::make_unique<RecordingChunkWriter>();
    ASSERT_FALSE(Backup("f", c.flags));
    EXPECT_EQ(Writer->Types(), WithFlagsChunk(c.types, path));
    ExpectAllReleased();
  }
}

TEST_F(PosixBackupTest, ADirectoryByNameHasNoContentsAndNoTimes) {
  const std::string path = Temp / "sub";
  ASSERT_EQ(mkdir(path.c_str(), 0750), 0);
  ASSERT_FALSE(Backup("sub"));
  EXPECT_EQ(Writer->Types(), WithFlagsChunk({1, 6, 7}, path));
  EXPECT_EQ(Writer->Find(1)->Payload, (Bytes{0x10, 0, 0, 0}));
  EXPECT_EQ(Writer->Find(6)->Payload, PlainNode(128, LinkStatus(path)));
  ExpectAllReleased();
}

TEST_F(PosixBackupTest, TheDirectoryItselfReadsItsOwnInodeFlags) {
  // A child with the directory's own name, with flags of its own.
  const std::string path = Temp / "d";
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((path + "/d").c_str(), 0755), 0);
  // Only the child gets the flag, so that the two flag words differ. If the directory's own name
  // were looked up inside the directory, the child's word would turn up in chunk 8.
  if (!FileTesting::AddInodeFlags(path + "/d", FS_NODUMP_FL)) {
    GTEST_SKIP() << "the file system keeps no inode flags";
  }
  const std::optional<uint32_t> own = FileTesting::InodeFlagsOf(path);
  ASSERT_TRUE(own);
  ASSERT_NE(own, FileTesting::InodeFlagsOf(path + "/d"));

  const std::unique_ptr<posix_dir> directory = PosixDirAt(path);
  ASSERT_FALSE(Backup(nullptr, 0, directory.get()));
  EXPECT_EQ(Writer->Find(4), nullptr);
  EXPECT_EQ(Writer->Find(1)->Payload, (Bytes{0x10, 0, 0, 0}));
  EXPECT_EQ(Writer->Find(6)->Payload, PlainNode(128, LinkStatus(path)));
  // A new directory may already carry flags set by the file system, as on ext4, so both outcomes
  // are valid: no chunk 8 for a zero word, otherwise the word itself.
  if (*own == 0) {
    EXPECT_EQ(Writer->Types(), (std::vector<uint32_t>{1, 6, 7}));
  } else {
    Bytes word;
    PutU32(word, *own);
    ASSERT_NE(Writer->Find(8), nullptr);
    EXPECT_EQ(Writer->Find(8)->Payload, word);
  }
  ExpectAllReleased();
}

TEST_F(PosixBackupTest, ASymbolicLinkIsItsNodeRecordWithTheTarget) {
  const std::string path = Temp / "link";
  // The target does not exist, so the backup can succeed only by describing the link itself.
  ASSERT_EQ(symlink("ab", path.c_str()), 0);
  const struct stat status = LinkStatus(path);
  ASSERT_FALSE(Backup("link"));
  // No chunk 4 and no chunk 8: PosixBackupFile returns after the attributes for types other than
  // regular files and directories.
  EXPECT_EQ(Writer->Types(), (std::vector<uint32_t>{1, 5, 6, 7}));
  // The size 28 is the 20 bytes of a plain node, 2 for the target's length in characters, 4 for
  // "ab" in 16-bit characters and 2 closing zero bytes. The mode 0xA1FF is octal 120777, a link
  // with all permissions.
  Bytes node = {28, 0, 0, 0, 5, 0, 0, 0};
  PutU32(node, status.st_uid);
  PutU32(node, status.st_gid);
  node.insert(node.end(), {0xFF, 0xA1, 0, 0, 2, 0, 'a', 0, 'b', 0, 0, 0});
  EXPECT_EQ(Writer->Find(6)->Payload, node);
  EXPECT_TRUE(Writer->Find(7)->BufferSizes.empty());
  ExpectAllReleased();
}

TEST_F(PosixBackupTest, FifosAndSocketsAreDescribedWithoutBeingOpened) {
  // No process has the FIFO open for writing, so a plain blocking open for reading would hang the
  // test here.
  ASSERT_EQ(mkfifo((Temp / "fifo").c_str(), 0600), 0);
  ASSERT_TRUE(FileTesting::MakeSocketEntry(Temp / "sock"));
  const struct {
    const char* name;
    uint32_t type;
  } cases[] = {{"fifo", EntryTypeFifo}, {"sock", EntryTypeSocket}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Writer = std::make_unique<RecordingChunkWriter>();
    ASSERT_FALSE(Backup(c.name));
    EXPECT_EQ(Writer->Types(), (std::vector<uint32_t>{1, 5, 6, 7}));
    EXPECT_EQ(Writer->Find(6)->Payload, PlainNode(c.type, LinkStatus(Temp / c.name)));
    ExpectAllReleased();
  }
}

TEST_F(PosixBackupTest, DevicesAndOtherOwnersAreRecordedInTheNode) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "device nodes and other owners need root";
  }
  const std::string device = Temp / "tty";
  ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0620, makedev(4, 64)), 0);
  // mknod applies the umask, which would turn 0620 into 0600 under 022; chmod sets the exact mode
  // the expected bytes need.
  ASSERT_EQ(chmod(device.c_str(), 0620), 0);
  // In the expected node, 1234 is 0x04D2 and 5678 is 0x162E, each with the low byte first. The
  // mode S_IFCHR | 0620 is 0x2190, and the two words for major and minor raise the size from 20 to
  // 28.
  ASSERT_EQ(lchown(device.c_str(), 1234, 5678), 0);
  ASSERT_FALSE(Backup("tty"));
  EXPECT_EQ(Writer->Types(), (std::vector<uint32_t>{1, 5, 6, 7}));
  // Size, type, owner 1234, group 5678, mode, major, minor.
  // clang-format off
  const Bytes node = {28, 0, 0, 0,  1, 0, 0, 0,  0xD2, 0x04, 0, 0,  0x2E, 0x16, 0, 0,
                      0x90, 0x21, 0, 0,  4, 0, 0, 0,  64, 0, 0, 0};
  // clang-format on
  EXPECT_EQ(Writer->Find(6)->Payload, node);
  ExpectAllReleased();
}

TEST_F(PosixBackupTest, AUserAttributeIsOneRecordOfExactBytes) {
  const std::string path = Temp / "f";
  WriteWhole(path, "");
  if (!SetAttribute(path, "user.a", "xyz")) {
    GTEST_SKIP() << "the file system takes no user attributes";
  }
  ASSERT_FALSE(Backup("f"));
  // The name length is 7 because it counts the zero after "user.a"; the value length is 3. The
  // record is 2 + 8 bytes of lengths, 7 of name and 3 of value, 20 in all, and the value has no
  // terminator.
  const Bytes record = {0x07, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                        'u',  's',  'e',  'r',  '.',  'a',  0x00, 'x',  'y',  'z'};
  EXPECT_EQ(Writer->Find(7)->Payload, record);
  EXPECT_EQ(Writer->Find(7)->BufferSizes, (std::vector<uint64_t>{20}));
  ExpectAllReleased();
}

TEST_F(PosixBackupTest, AFileSystemWithoutAttributesGivesAnEmptyChunk) {
  WriteWhole(Temp / "f", "x");
  struct Case {
    int failure;
    uint32_t code;
  };
  // EOPNOTSUPP means there is nothing to back up and must succeed; EIO stands for the failures
  // that must not be mistaken for it.
  for (const Case c : {Case{EOPNOTSUPP, 0}, Case{EIO, FileErrorNotSupported}}) {
    SCOPED_TRACE(c.failure);
    // The failing system call is arranged in a child so that it does not affect the test process.
    // The child reports by number: 0 is success, any other value names the check that failed.
    const int step = FileTesting::RunInChild([&] {
      if (!FileTesting::FailCalls({SYS_llistxattr}, c.failure)) {
        return 1;
      }
      const Common::Error error = Backup("f");
      if (error.GetCode() != c.code) {
        return 2;
      }
      if (c.code == 0) {
        // The chunk must be ended as well as empty: the early return for a missing list still
        // closes it.
        const auto* chunk = Writer->Find(ChunkTypeExtendedAttributes);
        return chunk != nullptr && chunk->Ended && chunk->BufferSizes.empty() ? 0 : 3;
      }
      if (ParamOf(error) != Temp / "f" || ErrnoOf(error) != EIO) {
        return 4;
      }
      return std::strcmp(error.GetNode()->Function, "GetXAttrNameList") == 0 ? 0 : 5;
    });
    EXPECT_EQ(step, 0);
  }
}

// What the hook does between the length query and the read.
void GrowValue(const char* path, const char* name) {
  // The hook gets a null name after the list's length is known and an attribute's name after that
  // value's length is known. Here the value becomes 6 bytes. With a buffer of 3 the system itself
  // answers ERANGE; with a size of 0 it just reports 6, and GetXattr has to notice that 6 exceeds
  // 0.
  if (name != nullptr && std::strcmp(name, "user.a") == 0) {
    lsetxattr(path, name, "longer", 6, 0);
  }
}
void AddName(const char* path, const char* name) {
  // The list gains the 11 bytes of "user.added" and its zero, so the second llistxattr finds the
  // buffer too small.
  if (name == nullptr) {
    lsetxattr(path, "user.added", "1", 1, 0);
  }
}
void RemoveName(const char* path, const char* name) {
  // The list loses the 7 bytes of "user.b" and its zero. The second llistxattr succeeds, and only
  // the comparison with the first length shows the change.
  if (name == nullptr) {
    lremovexattr(path, "user.b");
  }
}

TEST_F(PosixBackupTest, AttributesThatChangeBetweenLengthAndReadFailTheBackup) {
  struct Case {
    const char* what;
    std::string firstValue;
    FileTesting::XattrLengthHook hook;
    uint32_t code;
    const char* attribute;
    int failure;
    const char* function;
  };
  const Case cases[] = {
      {"value grows", "xyz", GrowValue, FileErrorRead, "user.a", ERANGE, "GetXattr"},
      {"value grows from empty", "", GrowValue, FileErrorRead, "user.a", ERANGE, "GetXattr"},
      {"list grows", "xyz", AddName, FileErrorNotSupported, nullptr, ERANGE, "GetXAttrNameList"},
      {"list shrinks", "xyz", RemoveName, FileErrorNotSupported, nullptr, -1, "GetXAttrNameList"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Temp / "f";
    // A new file each time: attributes that the hook of the previous case added or changed must
    // not carry over.
    unlink(path.c_str());
    WriteWhole(path, "");
    if (!SetAttribute(path, "user.a", c.firstValue) || !SetAttribute(path, "user.b", "2")) {
      GTEST_SKIP() << "the file system takes no user attributes";
    }
    Writer = std::make_unique<RecordingChunkWriter>();
    FileTesting::SetXattrLengthHook(c.hook);
    const Common::Error error = Backup("f");
    FileTesting::SetXattrLengthHook(nullptr);
    EXPECT_EQ(error.GetCode(), c.code);
    EXPECT_EQ(error.GetText(), FileErrorText(c.code));
    // The shrunken list is found without a failing system call, so its error holds no errno and -1
    // is expected.
    EXPECT_EQ(ErrnoOf(error), c.failure);
    EXPECT_STREQ(error.GetNode()->Function, c.function);
    // An error about one attribute names two things, the path as "path1" and the attribute as
    // "path2"; an error about the list names the path alone.
    if (c.attribute != nullptr) {
      EXPECT_EQ(ParamOf(error, "path1"), path);
      EXPECT_EQ(ParamOf(error, "path2"), c.attribute);
    } else {
      EXPECT_EQ(ParamOf(error), path);
    }
    ExpectAllReleased();
  }
}

// A record takes 11 bytes plus the name and the value. The stored name length includes the zero,
// so 65534 is the longest name that fits 16 bits. A name of UINT64_MAX must be refused although
// adding 1 wraps to 0. At the upper end, UINT64_MAX - 11 + 11 just fits, while 65534 + 11 = 65545
// exceeds the 65544 left over by one.
TEST(XattrRecordSizeTest, TheNameMustFitItsFieldAndTheSumSixtyFourBits) {
  struct Case {
    uint64_t name;
    uint64_t value;
    std::optional<uint64_t> size;
  };
  const Case cases[] = {
      {0, 0, 11},
      {6, 3, 20},
      {65534, 0, 65545},
      {65535, 0, std::nullopt},
      {UINT64_MAX, 0, std::nullopt},
      {0, UINT64_MAX - 11, UINT64_MAX},
      {0, UINT64_MAX - 10, std::nullopt},
      {65534, UINT64_MAX - 65544, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(XattrRecordSize(c.name, c.value), c.size) << c.name << " " << c.value;
  }
}

TEST_F(PosixBackupTest, WriterAndChunkFailuresOfTheLaterChunksComeBackUnwrapped) {
  const std::string path = Temp / "f";
  WriteWhole(path, "abc");
  // What the file system supports decides which cases can happen; the others are passed over one
  // by one, so the case without preconditions runs everywhere.
  const bool hasAttribute = SetAttribute(path, "user.a", "xyz");
  const bool hasFlags = FileTesting::InodeFlagsOf(path).value_or(0) != 0;
  struct Case {
    const char* what;
    bool possible;
    void (*arrange)(RecordingChunkWriter& writer);
    uint32_t code;
  };
  const Case cases[] = {
      {"no attributes chunk", true, [](RecordingChunkWriter& w) { w.FailCreateOfType = 7; },
       FileErrorWrite},
      {"no flags chunk", hasFlags, [](RecordingChunkWriter& w) { w.FailCreateOfType = 8; },
       FileErrorWrite},
      // Writes: word, contents, times, node, then the attribute.
      {"attribute refused", hasAttribute, [](RecordingChunkWriter& w) { w.FailWriteNumber = 5; },
       FileErrorDiskFull},
      // Allocations: word, contents, its end, times, node, then the attribute.
      {"no buffer for the attribute", hasAttribute,
       [](RecordingChunkWriter& w) { w.FailAllocateNumber = 6; }, FileErrorNotEnoughMemory},
  };
  for (const Case& c : cases) {
    if (!c.possible) {
      continue;
    }
    // Each failure must give the same code and release every buffer under both settings.
    for (const bool leaveBuffers : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (leaveBuffers ? ", buffers left" : ""));
      Writer = std::make_unique<RecordingChunkWriter>();
      Writer->LeaveBuffers = leaveBuffers;
      c.arrange(*Writer);
      const Common::Error error = Backup("f");
      EXPECT_EQ(error.GetCode(), c.code);
      // The allocation fails in a helper, but the error names PosixBackupFile because
      // InPosixBackupFile replaces the function in its location.
      if (c.code == FileErrorNotEnoughMemory) {
        EXPECT_STREQ(error.GetNode()->Function, "PosixBackupFile");
      }
      // The failure must have been taken from the writer, not merely copied: none may stay pending
      // there.
      EXPECT_FALSE(Writer->HasError());
      ExpectAllReleased();
    }
  }
}

TEST_F(PosixBackupTest, ACanceledCopyIsWrappedWithTheDirectoryAndTheEntry) {
  WriteWhole(Temp / "f", "abc");
  RecordingCallback callback;
  callback.CancelAtCheck = 1;
  Callback = &callback;
  const Common::Error error = Backup("f");
  EXPECT_EQ(error.GetCode(), FileErrorBackup);
  EXPECT_EQ(error.GetText(), u"Error occurred while backing up.");
  EXPECT_EQ(error.GetReason().GetCode(), FileErrorCanceled);
  EXPECT_EQ(std::u16string(WideParamOf(error, "path")), Wide(Temp.Path() + "/"));
  EXPECT_EQ(std::u16string(WideParamOf(error, "name")), u"f");
  // The cancellation comes after the contents chunk was created. PosixBackupFile returns as soon
  // as the common part fails, so no later chunk follows.
  EXPECT_EQ(Writer->Types(), (std::vector<uint32_t>{1, 4}));
  ExpectAllReleased();
}

TEST_F(PosixBackupTest, AFileThatCannotBeReadGivesTheOpenError) {
  const std::string path = Temp / "secret";
  WriteWhole(path, "abc");
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  // The child may run as another user, who must be able to search the directory; otherwise the
  // refusal would come from the directory and not from the file's mode 0.
  ASSERT_EQ(chmod(Temp.Path().c_str(), 0755), 0);
  const int step = FileTesting::RunInChild([&] {
    // Root reads any file; everyone else is refused already.
    if (geteuid() == 0 && !FileTesting::DropPrivileges()) {
      return 1;
    }
    const Common::Error error = Backup("secret");
    if (error.GetCode() != FileErrorAccessDenied || ParamOf(error) != path) {
      return 2;
    }
    // The refusal must come before the first chunk, so that the engine is not left with half an
    // entry.
    return Writer->Chunks.empty() ? 0 : 3;
  });
  EXPECT_EQ(step, 0);
}

// The entry the listing sees and the one the open finds differ, as when
// another process swaps the entry between the two: through the link "l",
// "l/../f" lists a/f, while the directory's open takes the name apart by
// its components and opens f.
class SwappedEntryTest : public PosixBackupTest {
 protected:
  // Leaves "f" out: each test puts there what has taken the entry's place. JoinEntryPath drops "l"
  // at the "..", which is how the open arrives at "f", while the system follows the link to a/b
  // and goes up to "a".
  void SetUp() override {
    ASSERT_EQ(mkdir((Temp / "a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((Temp / "a/b").c_str(), 0755), 0);
    ASSERT_EQ(symlink("a/b", (Temp / "l").c_str()), 0);
    WriteWhole(Temp / "a/f", "listed");
    WriteWhole(Temp / "target", "not to be read");
  }

  // The backup of the swapped entry, in a child that a blocked open cannot
  // hold for long: 0 when it failed with the open error before any chunk.
  int BackUpSwapped() {
    return FileTesting::RunInChild([&] {
      // A blocked open is ended by SIGALRM after five seconds, which kills the child and makes the
      // test fail instead of hang.
      alarm(5);
      const the_identifier entry(u"l/../f", "l/../f", 7);
      const Common::Error error = PosixBackupFile(*Dir, &entry, FileTesting::BackupStream(*Writer));
      // The error must name the path that was opened, "f", and not the listed a/f.
      if (error.GetCode() != FileErrorOpen || ParamOf(error) != Temp / "f") {
        return 1;
      }
      return Writer->Chunks.empty() ? 0 : 2;
    });
  }

  // The same without contents: the inode flags are not read through what
  // took the entry's place either. 0 when the backup succeeded without them.
  int BackUpSwappedWithoutContents() {
    return FileTesting::RunInChild([&] {
      alarm(5);
      const the_identifier entry(u"l/../f", "l/../f", 7);
      const Common::Error error =
          PosixBackupFile(*Dir, &entry, FileTesting::BackupStream(*Writer, nullptr, 4));
      // Flag 4 skips the contents, so the backup gets as far as the inode flags. There the refused
      // open is ignored, and the backup succeeds.
      if (error) {
        return 1;
      }
      // The listing still sees the regular file a/f, hence the times in chunk 5; chunk 8 is
      // missing because its flags could not be read.
      return Writer->Types() == std::vector<uint32_t>{1, 5, 6, 7} ? 0 : 2;
    });
  }
};

TEST_F(SwappedEntryTest, AFifoInTheEntrysPlaceIsNeitherWaitedOnNorRead) {
  ASSERT_EQ(mkfifo((Temp / "f").c_str(), 0600), 0);
  EXPECT_EQ(BackUpSwapped(), 0);
  EXPECT_EQ(BackUpSwappedWithoutContents(), 0);
}

TEST_F(SwappedEntryTest, ALinkInTheEntrysPlaceIsNotFollowed) {
  ASSERT_EQ(symlink("target", (Temp / "f").c_str()), 0);
  // The target needs a flag that is not zero: if the link were followed, a chunk 8 would then
  // appear and give it away.
  if (!FileTesting::AddInodeFlags(Temp / "target", FS_NODUMP_FL)) {
    GTEST_SKIP() << "the file system keeps no inode flags";
  }
  EXPECT_EQ(BackUpSwapped(), 0);
  EXPECT_EQ(BackUpSwappedWithoutContents(), 0);
}

TEST_F(PosixBackupTest, TheContentsOpenRefusesAllButRegularFiles) {
  ASSERT_EQ(mkfifo((Temp / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("file", (Temp / "link").c_str()), 0);
  ASSERT_EQ(mkdir((Temp / "dir").c_str(), 0755), 0);
  ASSERT_TRUE(FileTesting::MakeSocketEntry(Temp / "sock"));
  WriteWhole(Temp / "file", "abc");
  // The link and the socket are refused by the open itself, with ELOOP and ENXIO. The FIFO and the
  // directory can be opened for reading and are turned away by their type, so their errors hold no
  // errno and -1 is expected.
  const struct {
    const char* name;
    int failure;
  } refused[] = {{"fifo", -1}, {"link", ELOOP}, {"dir", -1}, {"sock", ENXIO}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const int step = FileTesting::RunInChild([&] {
      alarm(5);
      const the_identifier entry(Wide(c.name).c_str(), c.name, std::strlen(c.name) + 1);
      if (OpenBackupContents(*Dir, &entry) != nullptr) {
        return 1;
      }
      // A null result leaves the reason with the directory, from which it is taken here.
      const Common::Error error = TakeLastError(*Dir);
      if (error.GetCode() != FileErrorOpen || ParamOf(error) != Temp / c.name) {
        return 2;
      }
      return ErrnoOf(error) == c.failure ? 0 : 3;
    });
    EXPECT_EQ(step, 0);
  }

  // A regular file reads blocking, closes on exec and holds no lock.
  const the_identifier entry(u"file", "file", 5);
  const std::unique_ptr<ri_file> file = OpenBackupContents(*Dir, &entry);
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(Dir->HasError());
  const int descriptor = dynamic_cast<posix_file&>(*file).GetDescriptor();
  // O_RDONLY is 0 on Linux, so the one comparison shows both that O_NONBLOCK is off and that the
  // access is read only.
  EXPECT_EQ(fcntl(descriptor, F_GETFL) & (O_NONBLOCK | O_ACCMODE), O_RDONLY);
  EXPECT_EQ(fcntl(descriptor, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // Opened while the backup's file is still held: a lock on that file would make this open for
  // writing fail.
  const std::unique_ptr<ro_file> locked(Dir->OpenFile(u"file", false, for_writing));
  EXPECT_NE(locked, nullptr);
}

}  // namespace
