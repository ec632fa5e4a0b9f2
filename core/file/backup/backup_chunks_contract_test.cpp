// The chunks a POSIX directory writes for "BKUP", checked byte for byte
// against their documented layout: which chunks come in which order for
// every kind of entry and every flag, the node and extended-attribute
// records, the contents in pieces, cancellation, and the failures of the
// engine's writer and chunks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "file/backup_stream.h"
#include "file/error_codes.h"
#include "file/posix_dir.h"
#include "testing/backup_checks.h"
#include "testing/backup_engine.h"
#include "testing/backup_requests.h"
#include "testing/child_process.h"
#include "testing/posix_dir_at.h"
#include "testing/temp_dir.h"
#include "unix/posix_backup.h"
#include "unix/posix_backup_testing.h"

namespace {

using FileTesting::Bytes;
using FileTesting::ExpectAllReleased;
using FileTesting::InodeFlagsOf;
using FileTesting::ParamOf;
using FileTesting::PosixDirAt;
using FileTesting::PutU32;
using FileTesting::RecordedChunk;
using FileTesting::RecordingCallback;
using FileTesting::RecordingChunkWriter;
using FileTesting::SendBackup;
using FileTesting::SetEntryTime;
using FileTesting::SetUserXattr;
using FileTesting::Wide;
using FileTesting::WriteWhole;

// 2020-09-13 12:26:40.123 UTC, and its eight little-endian bytes.
constexpr uint64_t KnownTime = 1600000000123;
const Bytes KnownTimeBytes = {0x7b, 0x80, 0x6e, 0x87, 0x74, 0x01, 0x00, 0x00};

// The record of "user.a" = "xyz".
const Bytes UserARecord = {0x07, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                           'u',  's',  'e',  'r',  '.',  'a',  0x00, 'x',  'y',  'z'};

// Joins the parts in the order given, so that an expected payload can mix literal bytes with
// values read at run time, such as the ids from IdsOf.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

Bytes LE32(uint32_t value) {
  Bytes bytes;
  PutU32(bytes, value);
  return bytes;
}

// The inode flags of path; 0 where the file system has none.
uint32_t InodeFlags(const std::string& path) { return FileTesting::InodeFlagsOf(path).value_or(0); }

// The owner and group of path, as the node record carries them.
Bytes IdsOf(const std::string& path) {
  // The ids are read from the file system instead of being written into the expected bytes,
  // because the owner depends on the account that runs the tests. The result is eight bytes, which
  // fill offsets 8 to 15 of the node record.
  const struct stat status = FileTesting::LinkStatus(path);
  return Concat({LE32(status.st_uid), LE32(status.st_gid)});
}

// The wide parameter of the error's top node, or "(none)".
std::u16string WideParam(const Common::Error& error, const char* name) {
  const char16_t* value = FileTesting::WideParamOf(error, name);
  // A missing parameter has to become a visible text here: building a u16string from a null
  // pointer is undefined, and "(none)" fails the comparison with a readable message.
  return value ? value : u"(none)";
}

void WriteBytes(const std::string& path, const Bytes& bytes) {
  WriteWhole(path, std::string(bytes.begin(), bytes.end()));
}

// Gives the types as text for failure messages; {1, 4} becomes "1 4 ".
std::string Dump(const std::vector<uint32_t>& types) {
  std::string text;
  for (const uint32_t type : types) {
    text += std::to_string(type) + " ";
  }
  return text;
}

// Googletest builds a new fixture for each test, so tests share neither the temporary directory
// nor the last error kept in Directory.
class BackupChunksContract : public ::testing::Test {
 protected:
  std::string At(const std::string& name) const { return Temp / name; }

  // The chunk types expected, with chunk 8 added where the system reports
  // inode flags for path.
  static std::vector<uint32_t> WithInodeFlags(std::vector<uint32_t> types,
                                              const std::string& path) {
    // Whether a file has inode flags depends on the file system under the temporary directory, so
    // the expectation asks it at run time. Chunk 8 is the last one written, which is why it can
    // simply be appended: {1, 4, 5, 6, 7} becomes {1, 4, 5, 6, 7, 8}.
    if (InodeFlags(path) != 0) {
      types.push_back(ChunkTypeInodeFlags);
    }
    return types;
  }

  // Must stay declared before Directory: members are initialised in order of declaration, and
  // Directory's initialiser uses Temp.Path(). Destruction runs the other way, so the directory
  // object goes before the temporary directory.
  Testing::TempDir Temp;
  std::unique_ptr<posix_dir> Directory = PosixDirAt(Temp.Path());
};

TEST_F(BackupChunksContract, RegularFileGivesEveryChunkInOrder) {
  // 32868 bytes make two full pieces and a rest of 100. BackupPlainStream then needs a fourth
  // read, which returns 0 and ends the loop without writing a buffer.
  const Bytes contents = FileTesting::CountingBytes(2 * 16384 + 100);
  WriteBytes(At("f"), contents);
  // Sets the mode explicitly, since the mode a new file gets depends on the umask and the node
  // record is compared byte for byte.
  ASSERT_EQ(chmod(At("f").c_str(), 0644), 0);
  ASSERT_TRUE(SetEntryTime(At("f"), KnownTime));

  RecordingChunkWriter writer;
  EXPECT_TRUE(SendBackup(*Directory, u"f", writer).IsEmpty());

  EXPECT_EQ(writer.Types(), WithInodeFlags({1, 4, 5, 6, 7}, At("f"))) << Dump(writer.Types());
  ASSERT_NE(writer.Find(1), nullptr);
  EXPECT_EQ(writer.Find(1)->Payload, (Bytes{0, 0, 0, 0}));
  ASSERT_NE(writer.Find(4), nullptr);
  EXPECT_EQ(writer.Find(4)->BufferSizes, (std::vector<uint64_t>{16384, 16384, 100}));
  EXPECT_EQ(writer.Find(4)->Payload, contents);
  ASSERT_NE(writer.Find(5), nullptr);
  // The times payload is two eight-byte numbers: the modification time, then the second time
  // stamp, which is expected to be zero here. One of them being nonzero is enough for the chunk to
  // be written.
  EXPECT_EQ(writer.Find(5)->Payload, Concat({KnownTimeBytes, Bytes(8, 0)}));
  EXPECT_EQ(writer.Find(5)->BufferSizes, (std::vector<uint64_t>{16}));
  ASSERT_NE(writer.Find(6), nullptr);
  // Size 0x14 is 20, the record without device numbers or link target; the type is 0. The mode is
  // the regular-file bits 0x8000 with 0644 (0x1A4), together 0x81A4, stored low byte first as a4
  // 81.
  EXPECT_EQ(writer.Find(6)->Payload,
            Concat({{0x14, 0, 0, 0, 0, 0, 0, 0}, IdsOf(At("f")), {0xa4, 0x81, 0, 0}}));
  ASSERT_NE(writer.Find(7), nullptr);
  // A file without extended attributes still gets chunk 7; the chunk merely has no payload.
  EXPECT_TRUE(writer.Find(7)->Payload.empty());
  if (const uint32_t flags = InodeFlags(At("f")); flags != 0) {
    ASSERT_NE(writer.Find(8), nullptr);
    EXPECT_EQ(writer.Find(8)->Payload, LE32(flags));
  }
  ExpectAllReleased(writer);
}

// The engine's route: "BKUP" to the directory, the outcome in its last
// error, also over an error it held before.
TEST_F(BackupChunksContract, DirectoryAnswersTheControlCode) {
  WriteWhole(At("f"), "data");
  std::unique_ptr<i_dir::iterator> entry(Directory->GetIterator(u"f"));
  ASSERT_NE(entry, nullptr);
  std::unique_ptr<file_identifier> identifier(entry->GetIdentifier());
  struct Case {
    const file_identifier* Identifier;
    std::optional<int> CancelAtCheck;
    uint32_t Code;
    std::vector<uint32_t> Types;
  };
  // The null identifier stands for the directory itself, which has neither contents nor times,
  // hence no 4 and no 5. In the last case the first cancellation check comes when chunk 4 has
  // already been created but nothing has been read, so the types end at 4.
  const Case cases[] = {
      {identifier.get(), std::nullopt, 0, WithInodeFlags({1, 4, 5, 6, 7}, At("f"))},
      {nullptr, std::nullopt, 0, WithInodeFlags({1, 6, 7}, Temp.Path())},
      {identifier.get(), 1, FileErrorBackup, {1, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Types.size());
    RecordingChunkWriter writer;
    RecordingCallback callback;
    callback.CancelAtCheck = c.CancelAtCheck;
    // The directory starts out holding an error, so the code 0 expected of a success has to come
    // from this request.
    FileTesting::Soil(*Directory);
    EXPECT_EQ(FileTesting::SendBackupCode(*Directory, c.Identifier,
                                          FileTesting::BackupStream(writer, &callback))
                  .GetCode(),
              c.Code);
    EXPECT_EQ(writer.Types(), c.Types) << Dump(writer.Types());
    ExpectAllReleased(writer);
  }
}

// The first read returns 0 bytes, so BackupPlainStream returns before writing anything and the
// buffer it had allocated is released by its unique_ptr. The chunk itself was created before the
// read, so it must exist and be ended.
TEST_F(BackupChunksContract, EmptyFileGivesAContentsChunkWithoutBuffers) {
  WriteWhole(At("empty"), "");
  RecordingChunkWriter writer;
  EXPECT_TRUE(SendBackup(*Directory, u"empty", writer).IsEmpty());
  ASSERT_NE(writer.Find(4), nullptr);
  EXPECT_TRUE(writer.Find(4)->BufferSizes.empty());
  EXPECT_TRUE(writer.Find(4)->Ended);
  ExpectAllReleased(writer);
}

TEST_F(BackupChunksContract, BuffersLeftWithTheCallerAreFreed) {
  WriteBytes(At("f"), FileTesting::CountingBytes(2 * 16384 + 100));
  RecordingChunkWriter writer;
  // Makes the chunk leave buffers with the caller instead of taking them over. BackupPlainStream
  // declares its buffer inside the loop, so one that is left behind is freed at the end of that
  // round; ExpectAllReleased would notice a leak.
  writer.LeaveBuffers = true;
  EXPECT_TRUE(SendBackup(*Directory, u"f", writer).IsEmpty());
  ASSERT_NE(writer.Find(4), nullptr);
  EXPECT_EQ(writer.Find(4)->BufferSizes, (std::vector<uint64_t>{16384, 16384, 100}));
  ExpectAllReleased(writer);
}

TEST_F(BackupChunksContract, ExtendedAttributeIsOnePackedRecord) {
  WriteWhole(At("f"), "x");
  if (!SetUserXattr(At("f"), "user.a", "xyz")) {
    GTEST_SKIP() << "the file system keeps no user attributes";
  }
  RecordingChunkWriter writer;
  EXPECT_TRUE(SendBackup(*Directory, u"f", writer).IsEmpty());
  ASSERT_NE(writer.Find(7), nullptr);
  EXPECT_EQ(writer.Find(7)->Payload, UserARecord);
  // The 20 bytes are ten of header, which hold the lengths 7 and 3, then seven for "user.a" with
  // its zero byte, then three for "xyz". The value has no terminator. The record must arrive in a
  // single buffer.
  EXPECT_EQ(writer.Find(7)->BufferSizes, (std::vector<uint64_t>{20}));
  ExpectAllReleased(writer);
}

// Entries other than regular files: their node record, and the chunks that
// surround it.
TEST_F(BackupChunksContract, EveryKindOfEntryHasItsNodeRecord) {
  struct Case {
    const char* Name;
    std::function<bool(const std::string& path)> Make;
    // Bytes 0 to 7 of the record. The owner and group follow from IdsOf at run time, and
    // ModeAndRest starts at byte 16.
    Bytes SizeAndType;
    Bytes ModeAndRest;
    std::vector<uint32_t> Types;
    bool NeedsRoot = false;
  };
  // Link records take 24 + 2 * length bytes: "ab" gives 28 (0x1c) and "target" gives 36 (0x24).
  // After the mode come a two-byte length counted without the terminator, the UTF-16 text and a
  // zero unit. The device record is 28 bytes too, but there the rest is major 4 and minor 64.
  // Modes combine kind and permissions, as in 0x1000 with 0640 (0x1A0) giving 0x11A0 for the FIFO.
  const Case cases[] = {
      {"fifo",
       [](const std::string& p) {
         // mkfifo applies the umask to the mode it is given, so chmod sets the exact bits the
         // record is compared with.
         return mkfifo(p.c_str(), 0640) == 0 && chmod(p.c_str(), 0640) == 0;
       },
       {0x14, 0, 0, 0, 3, 0, 0, 0},
       {0xa0, 0x11, 0, 0},
       {1, 5, 6, 7}},
      {"sock",
       [](const std::string& p) {
         return FileTesting::MakeSocketEntry(p) && chmod(p.c_str(), 0755) == 0;
       },
       {0x14, 0, 0, 0, 4, 0, 0, 0},
       {0xed, 0xc1, 0, 0},
       {1, 5, 6, 7}},
      {"link2",
       [](const std::string& p) { return symlink("ab", p.c_str()) == 0; },
       {0x1c, 0, 0, 0, 5, 0, 0, 0},
       {0xff, 0xa1, 0, 0, 2, 0, 'a', 0, 'b', 0, 0, 0},
       {1, 5, 6, 7}},
      {"link6",
       [](const std::string& p) { return symlink("target", p.c_str()) == 0; },
       {0x24, 0, 0, 0, 5, 0, 0, 0},
       {0xff, 0xa1, 0, 0, 6, 0, 't', 0, 'a', 0, 'r', 0, 'g', 0, 'e', 0, 't', 0, 0, 0},
       {1, 5, 6, 7}},
      {"chr",
       [](const std::string& p) { return mknod(p.c_str(), S_IFCHR | 0600, makedev(4, 64)) == 0; },
       {0x1c, 0, 0, 0, 1, 0, 0, 0},
       {0x80, 0x21, 0, 0, 4, 0, 0, 0, 64, 0, 0, 0},
       {1, 5, 6, 7},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = At(c.Name);
    if (!c.Make(path)) {
      // A failure to create the entry is accepted just for cases marked NeedsRoot. For the others
      // it fails the test, and the loop still goes on to the remaining kinds.
      EXPECT_TRUE(c.NeedsRoot) << "cannot make " << path;
      continue;  // device nodes need root and a system that allows them
    }
    ASSERT_TRUE(SetEntryTime(path, KnownTime));
    RecordingChunkWriter writer;
    const std::u16string name = Wide(c.Name);
    EXPECT_TRUE(SendBackup(*Directory, name.c_str(), writer).IsEmpty());
    // The list is compared without WithInodeFlags, so a chunk 8 for one of these kinds would fail
    // the test.
    EXPECT_EQ(writer.Types(), c.Types) << Dump(writer.Types());
    ASSERT_NE(writer.Find(1), nullptr);
    EXPECT_EQ(writer.Find(1)->Payload, (Bytes{0, 0, 0, 0}));
    ASSERT_NE(writer.Find(5), nullptr);
    EXPECT_EQ(writer.Find(5)->Payload, Concat({KnownTimeBytes, Bytes(8, 0)}));
    ASSERT_NE(writer.Find(6), nullptr);
    EXPECT_EQ(writer.Find(6)->Payload, Concat({c.SizeAndType, IdsOf(path), c.ModeAndRest}));
    EXPECT_EQ(writer.Find(6)->BufferSizes.size(), 1u);
    ExpectAllReleased(writer);
  }
}

TEST_F(BackupChunksContract, DirectoryByNameHasNoContentsAndNoTimes) {
  ASSERT_EQ(mkdir(At("d").c_str(), 0750), 0);
  ASSERT_EQ(chmod(At("d").c_str(), 0750), 0);
  // The nonzero time matters: it shows that chunk 5 is missing because the entry is a directory,
  // not because there was no time to store.
  ASSERT_TRUE(SetEntryTime(At("d"), KnownTime));
  // BackupFlagNoData must make no difference, as a directory has no contents chunk to leave out.
  for (const uint32_t flags : {0u, BackupFlagNoData}) {
    SCOPED_TRACE(flags);
    RecordingChunkWriter writer;
    EXPECT_TRUE(SendBackup(*Directory, u"d", writer, nullptr, flags).IsEmpty());
    EXPECT_EQ(writer.Types(), WithInodeFlags({1, 6, 7}, At("d"))) << Dump(writer.Types());
    ASSERT_NE(writer.Find(1), nullptr);
    EXPECT_EQ(writer.Find(1)->Payload, (Bytes{0x10, 0, 0, 0}));
    ASSERT_NE(writer.Find(6), nullptr);
    // Type 0x80 is 128, and CommonBackupFile treats types above 127 as directories when the
    // attribute word is not available. The mode is 0x4000 with 0750 (0x1E8), which gives 0x41E8.
    EXPECT_EQ(writer.Find(6)->Payload,
              Concat({{0x14, 0, 0, 0, 0x80, 0, 0, 0}, IdsOf(At("d")), {0xe8, 0x41, 0, 0}}));
    ExpectAllReleased(writer);
  }
}

// The directory itself (no entry) reports its own flags, not those of an
// entry inside it that happens to carry its name.
TEST_F(BackupChunksContract, DirectoryItselfDescribesItsOwnInode) {
  const std::string self = At("self");
  ASSERT_EQ(mkdir(self.c_str(), 0700), 0);
  ASSERT_EQ(chmod(self.c_str(), 0700), 0);
  WriteWhole(self + "/self", "a child named like its directory");
  // The flag is set after the child was written, because some file systems pass a directory's
  // flags on to entries created in it, and the two inodes have to differ.
  if (!FileTesting::AddInodeFlags(self, FS_NODUMP_FL)) {
    GTEST_SKIP() << "the file system keeps no inode flags";
  }
  // Without this difference, reading the child's flags by mistake would give the same payload and
  // the test could not tell.
  ASSERT_NE(InodeFlags(self), InodeFlags(self + "/self"));
  std::unique_ptr<posix_dir> directory = PosixDirAt(self);
  for (const uint32_t flags : {0u, BackupFlagNoData, BackupFlagDataOnly}) {
    SCOPED_TRACE(flags);
    RecordingChunkWriter writer;
    EXPECT_TRUE(SendBackup(*directory, nullptr, writer, nullptr, flags).IsEmpty());
    // With data only, the attribute word and node record are left out, and a directory has no
    // contents either. Chunks 7 and 8 do not depend on that flag and remain.
    const std::vector<uint32_t> expected = flags == BackupFlagDataOnly
                                               ? std::vector<uint32_t>{7, 8}
                                               : std::vector<uint32_t>{1, 6, 7, 8};
    EXPECT_EQ(writer.Types(), expected) << Dump(writer.Types());
    ASSERT_NE(writer.Find(8), nullptr);
    EXPECT_EQ(writer.Find(8)->Payload, LE32(InodeFlags(self)));
    if (flags != BackupFlagDataOnly) {
      ASSERT_NE(writer.Find(6), nullptr);
      EXPECT_EQ(writer.Find(6)->Payload,
                Concat({{0x14, 0, 0, 0, 0x80, 0, 0, 0}, IdsOf(self), {0xc0, 0x41, 0, 0}}));
    }
    ExpectAllReleased(writer);
  }
}

TEST_F(BackupChunksContract, FlagsLeaveOutDataOrAttributes) {
  const Bytes contents = FileTesting::CountingBytes(100);
  WriteBytes(At("f"), contents);
  // The test goes on where user attributes are not supported; chunk 7 is then expected to be empty
  // instead of holding the record.
  const bool withXattr = SetUserXattr(At("f"), "user.a", "xyz");
  struct Case {
    uint32_t Flags;
    std::vector<uint32_t> Types;
  };
  // The flags act independently: no data removes chunk 4, data only removes 1, 5 and 6, and both
  // together leave just chunk 7, plus 8 where the file has inode flags.
  const Case cases[] = {
      {0, {1, 4, 5, 6, 7}},
      {BackupFlagNoData, {1, 5, 6, 7}},
      {BackupFlagDataOnly, {4, 7}},
      {BackupFlagNoData | BackupFlagDataOnly, {7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Flags);
    RecordingChunkWriter writer;
    EXPECT_TRUE(SendBackup(*Directory, u"f", writer, nullptr, c.Flags).IsEmpty());
    EXPECT_EQ(writer.Types(), WithInodeFlags(c.Types, At("f"))) << Dump(writer.Types());
    if (writer.Find(4) != nullptr) {
      EXPECT_EQ(writer.Find(4)->Payload, contents);
    }
    ASSERT_NE(writer.Find(7), nullptr);
    EXPECT_EQ(writer.Find(7)->Payload, withXattr ? UserARecord : Bytes{});
    ExpectAllReleased(writer);
  }
}

TEST_F(BackupChunksContract, CancellationEndsTheContentsWithTheEntryNamed) {
  WriteBytes(At("f"), FileTesting::CountingBytes(2 * 16384 + 100));
  struct Case {
    std::optional<int> CancelAtCheck;
    std::vector<uint64_t> Buffers;
    std::vector<uint64_t> Progress;
  };
  // BackupPlainStream checks twice per piece, before the read and before the write, so check 3
  // falls after one complete piece. Progress is the running total, not the size of the piece:
  // 16384, 32768, then 32868. A piece canceled before its write is not reported.
  const Case cases[] = {
      {1, {}, {}},            // before the first read
      {2, {}, {}},            // after the first read, before its write
      {3, {16384}, {16384}},  // before the second read
      {std::nullopt, {16384, 16384, 100}, {16384, 32768, 32868}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.CancelAtCheck.value_or(0));
    RecordingChunkWriter writer;
    RecordingCallback callback;
    callback.CancelAtCheck = c.CancelAtCheck;
    const Common::Error error = SendBackup(*Directory, u"f", writer, &callback);
    ASSERT_NE(writer.Find(4), nullptr);
    EXPECT_EQ(writer.Find(4)->BufferSizes, c.Buffers);
    EXPECT_EQ(callback.Progress, c.Progress);
    ExpectAllReleased(writer);
    if (!c.CancelAtCheck) {
      EXPECT_TRUE(error.IsEmpty());
      continue;
    }
    // The contents chunk is created before the first check, so it is listed even if nothing was
    // copied, and the times and node chunks must not follow it.
    EXPECT_EQ(writer.Types(), (std::vector<uint32_t>{1, 4})) << Dump(writer.Types());
    EXPECT_EQ(error.GetCode(), FileErrorBackup);
    EXPECT_EQ(error.GetText(), FileErrorText(FileErrorBackup));
    EXPECT_EQ(error.GetReason().GetCode(), FileErrorCanceled);
    EXPECT_EQ(WideParam(error, "path"), Wide(Temp.Path() + "/"));
    EXPECT_EQ(WideParam(error, "name"), u"f");
    ASSERT_NE(error.GetNode(), nullptr);
    // The names come in the order in which BackupFailureParams lists them, followed by $module,
    // which that list does not contain.
    EXPECT_EQ(error.GetNode()->Kind->GetParamNames(error.GetNode()), "path,name,$module");
  }
}

// Chunks 1 to 6 fail wrapped in the backup error naming the entry; the
// extended attributes and inode flags fail with the engine's error itself.
TEST_F(BackupChunksContract, WriterAndChunkFailuresEndTheBackup) {
  // The size has to stay within one piece. The cases below count writes across the whole backup,
  // and a second contents buffer would shift the numbers of chunks 5, 6 and 7.
  WriteBytes(At("f"), FileTesting::CountingBytes(100));
  ASSERT_TRUE(SetEntryTime(At("f"), KnownTime));
  const bool withXattr = SetUserXattr(At("f"), "user.a", "xyz");
  const bool withFlags = InodeFlags(At("f")) != 0;
  struct Case {
    const char* What;
    std::optional<uint32_t> FailCreateOfType;
    std::optional<int> FailWriteNumber;
    bool Wrapped;
    uint32_t Code;
    std::vector<uint32_t> Types;
    // False where the failure cannot occur on this file system: chunk 8 needs inode flags, and
    // chunk 7 needs a record, since an empty chunk makes no write that could be refused.
    bool Applies;
  };
  // A chunk that could not be created is missing from the types, while one that refused its buffer
  // is listed: "no chunk 4" leaves {1}, "chunk 4 refuses" leaves {1, 4}. Writes are numbered 1
  // attribute word, 2 contents, 3 times, 4 node, 5 extended attributes.
  const Case cases[] = {
      {"no chunk 1", 1, {}, true, FileErrorWrite, {}, true},
      {"no chunk 4", 4, {}, true, FileErrorWrite, {1}, true},
      {"no chunk 5", 5, {}, true, FileErrorWrite, {1, 4}, true},
      {"no chunk 6", 6, {}, true, FileErrorWrite, {1, 4, 5}, true},
      {"no chunk 7", 7, {}, false, FileErrorWrite, {1, 4, 5, 6}, true},
      {"no chunk 8", 8, {}, false, FileErrorWrite, {1, 4, 5, 6, 7}, withFlags},
      {"chunk 1 refuses", {}, 1, true, FileErrorDiskFull, {1}, true},
      {"chunk 4 refuses", {}, 2, true, FileErrorDiskFull, {1, 4}, true},
      {"chunk 5 refuses", {}, 3, true, FileErrorDiskFull, {1, 4, 5}, true},
      {"chunk 6 refuses", {}, 4, true, FileErrorDiskFull, {1, 4, 5, 6}, true},
      {"chunk 7 refuses", {}, 5, false, FileErrorDiskFull, {1, 4, 5, 6, 7}, withXattr},
  };
  // Repeats the failures with buffers left to the caller, because the error paths must release a
  // buffer whichever side holds it.
  for (const bool leaveBuffers : {false, true}) {
    for (const Case& c : cases) {
      if (!c.Applies) {
        continue;
      }
      SCOPED_TRACE(std::string(c.What) + (leaveBuffers ? ", buffers left" : ""));
      RecordingChunkWriter writer;
      writer.LeaveBuffers = leaveBuffers;
      writer.FailCreateOfType = c.FailCreateOfType;
      writer.FailWriteNumber = c.FailWriteNumber;
      const Common::Error error = SendBackup(*Directory, u"f", writer);
      EXPECT_EQ(writer.Types(), c.Types) << Dump(writer.Types());
      const Common::Error failure = c.Wrapped ? error.GetReason() : error;
      if (c.Wrapped) {
        EXPECT_EQ(error.GetCode(), FileErrorBackup);
        EXPECT_EQ(WideParam(error, "name"), u"f");
      }
      EXPECT_EQ(failure.GetCode(), c.Code);
      // The text tells the two kinds of failure apart and shows that the writer's or chunk's own
      // error came through unchanged.
      EXPECT_EQ(failure.GetText(), c.FailCreateOfType ? u"no chunk" : u"chunk refused");
      ExpectAllReleased(writer);
    }
  }
}

TEST_F(BackupChunksContract, ReadingAnAttributeReportsItsLength) {
  WriteWhole(At("f"), "x");
  if (!SetUserXattr(At("f"), "user.a", "xyz")) {
    GTEST_SKIP() << "the file system keeps no user attributes";
  }
  ASSERT_EQ(symlink("f", At("link").c_str()), 0);
  // Starts with a value that is not the answer, so a call that leaves the length untouched is
  // noticed. With a null buffer and size 0, GetXattr reports the length alone.
  uint64_t length = 99;
  EXPECT_TRUE(GetXattr(At("f").c_str(), "user.a", nullptr, 0, length).IsEmpty());
  EXPECT_EQ(length, 3u);
  char value[8] = {};
  EXPECT_TRUE(GetXattr(At("f").c_str(), "user.a", value, sizeof value, length).IsEmpty());
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(std::string(value, 3), "xyz");

  // Not through a link: the link itself has no such attribute.
  const Common::Error viaLink = GetXattr(At("link").c_str(), "user.a", nullptr, 0, length);
  EXPECT_EQ(viaLink.GetCode(), FileErrorRead);
  EXPECT_EQ(ParamOf(viaLink, "path1"), At("link"));
  EXPECT_EQ(ParamOf(viaLink, "path2"), "user.a");
  // A missing path and a missing attribute are different errors: this one says that the entry does
  // not exist, the one above that reading failed.
  EXPECT_EQ(GetXattr(At("gone").c_str(), "user.a", nullptr, 0, length).GetCode(),
            FileErrorDoesNotExist);
}

TEST_F(BackupChunksContract, AnEntryThatCannotBeReadGivesItsOpenError) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to drop to another account";
  }
  // The other account must be able to search the directory; otherwise the refusal would come from
  // the directory and not from the file's mode 0600.
  ASSERT_EQ(chmod(Temp.Path().c_str(), 0755), 0);
  WriteWhole(At("private"), "not for others");
  ASSERT_EQ(chmod(At("private").c_str(), 0600), 0);
  // Privileges are dropped in a child so that the test process keeps its own. The child's result
  // 100 means skip, 1 a wrong error and 2 that chunks were written.
  const int failed = FileTesting::RunInChild([&] {
    if (!FileTesting::DropPrivileges()) {
      return 100;
    }
    RecordingChunkWriter writer;
    const Common::Error error = SendBackup(*Directory, u"private", writer);
    // The access error arrives without the backup error around it, because CommonBackupFile opens
    // the file before it starts on the chunks and returns the directory's last error directly. For
    // the same reason no chunk may exist.
    if (error.GetCode() != FileErrorAccessDenied) {
      return 1;
    }
    return writer.Chunks.empty() ? 0 : 2;
  });
  if (failed == 100) {
    GTEST_SKIP() << "cannot drop to another account";
  }
  EXPECT_EQ(failed, 0);
}

// A file system that keeps no extended attributes gives an empty chunk 7.
TEST_F(BackupChunksContract, NoAttributeListMeansAnEmptyAttributeChunk) {
  WriteWhole(At("f"), "x");
  // A seccomp filter cannot be removed from a process once installed, so it is confined to a
  // child.
  const int failed = FileTesting::RunInChild([&] {
    if (!FileTesting::FailCalls({SYS_llistxattr}, EOPNOTSUPP)) {
      return 100;
    }
    RecordingChunkWriter writer;
    if (!SendBackup(*Directory, u"f", writer).IsEmpty()) {
      return 1;
    }
    const RecordedChunk* attributes = writer.Find(7);
    return attributes == nullptr ? 2 : attributes->Payload.empty() ? 0 : 3;
  });
  if (failed == 100) {
    GTEST_SKIP() << "no seccomp filter can be installed";
  }
  EXPECT_EQ(failed, 0);
}

// Attributes that change while the backup reads them: a value that grows
// past the length asked for ends the backup with the read error naming the
// path and the attribute; a name list of another length with 0x4000E
// naming the path. Neither is wrapped.
void GrowTheValue(const char* path, const char* name) {
  if (name != nullptr && std::string(name) == "user.a") {
    // The value grows from 3 to 14 bytes after its length was asked for, so it no longer fits the
    // space that length calls for.
    lsetxattr(path, "user.a", "a longer value", 14, 0);
  }
}
// A null name marks the call made for the length of the name list, a non-null one the call for
// that attribute's value. The added name makes the list 11 bytes longer, counting its zero byte.
void AddAName(const char* path, const char* name) {
  if (name == nullptr) {
    lsetxattr(path, "user.added", "1", 1, 0);
  }
}
void RemoveAName(const char* path, const char* name) {
  if (name == nullptr) {
    lremovexattr(path, "user.a");
  }
}

TEST_F(BackupChunksContract, AttributesThatChangeMeanwhileEndTheBackup) {
  struct Case {
    const char* What;
    FileTesting::XattrLengthHook Hook;
    uint32_t Code;
    const char* PathParam;
    const char* NameParam;
  };
  const Case cases[] = {
      {"value grows", &GrowTheValue, FileErrorRead, "path1", "user.a"},
      {"list grows", &AddAName, FileErrorNotSupported, "path", nullptr},
      {"list shrinks", &RemoveAName, FileErrorNotSupported, "path", nullptr},
  };
  // GTEST_SKIP returns from the middle of the loop, so a destructor clears the hook on every way
  // out. A hook left set would change attributes during later tests.
  struct HookRemover {
    ~HookRemover() { FileTesting::SetXattrLengthHook(nullptr); }
  } hookRemover;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    WriteWhole(At("f"), "x");
    if (!SetUserXattr(At("f"), "user.a", "xyz")) {
      GTEST_SKIP() << "the file system keeps no user attributes";
    }
    // Takes away the name that the "list grows" case may have left, so each round starts from
    // "user.a" alone. The hook is not set yet, so the preparation does not trigger it.
    lremovexattr(At("f").c_str(), "user.added");
    FileTesting::SetXattrLengthHook(c.Hook);
    RecordingChunkWriter writer;
    const Common::Error error = SendBackup(*Directory, u"f", writer);
    FileTesting::SetXattrLengthHook(nullptr);
    EXPECT_EQ(error.GetCode(), c.Code);
    EXPECT_EQ(ParamOf(error, c.PathParam), At("f"));
    if (c.NameParam != nullptr) {
      EXPECT_EQ(ParamOf(error, "path2"), c.NameParam);
    }
    ExpectAllReleased(writer);
  }
}

// While another thread keeps swapping the regular file for a FIFO or a
// link to a secret, the backup never waits on the FIFO and never copies
// what the link leads to.
TEST_F(BackupChunksContract, ContentsAreNeverOpenedThroughAnEntrySwappedIn) {
  WriteWhole(At("secret"), "SECRET");
  WriteWhole(At("f"), "plain");
  const std::string dir = Temp.Path();
  // Runs in a child because the alarm ends the whole process when it fires.
  const int failed = FileTesting::RunInChild([&] {
    alarm(10);  // a backup that waits on the FIFO ends the child here
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      for (int round = 0; !stop.load(); ++round) {
        // Each replacement is prepared under another name and then renamed over "f". The rename is
        // atomic, so the backup finds a complete entry of one kind or another and no gap between
        // them.
        const std::string next = dir + "/next";
        switch (round % 3) {
          case 0:
            WriteWhole(next, "plain");
            break;
          case 1:
            mkfifo(next.c_str(), 0600);
            break;
          default:
            symlink((dir + "/secret").c_str(), next.c_str());
            break;
        }
        rename(next.c_str(), (dir + "/f").c_str());
      }
    });
    // Enough attempts to have met every kind of entry, within a bound.
    int result = 0;
    // Holds byte 4 of the node records, the low byte of the type: 0 for the regular file, 3 for
    // the FIFO and 5 for the link.
    std::set<uint8_t> kindsSeen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Runs at least 400 attempts and goes on until all three kinds were met, but stops after three
    // seconds, well before the ten-second alarm.
    for (int attempt = 0; result == 0 && (attempt < 400 || kindsSeen.size() < 3) &&
                          std::chrono::steady_clock::now() < deadline;
         ++attempt) {
      RecordingChunkWriter writer;
      // The outcome is ignored, since a swap in the middle may rightly make a backup fail. What
      // counts is what was copied and whether everything was released.
      SendBackup(*Directory, u"f", writer);
      if (const RecordedChunk* node = writer.Find(6); node != nullptr && node->Payload.size() > 4) {
        kindsSeen.insert(node->Payload[4]);
      }
      const RecordedChunk* contents = writer.Find(4);
      if (contents != nullptr && !contents->Payload.empty() &&
          contents->Payload != Bytes{'p', 'l', 'a', 'i', 'n'}) {
        result = 1;
      }
      if (writer.OpenChunks != 0 || writer.LiveBuffers != 0) {
        result = 2;
      }
    }
    stop = true;
    // The thread must be joined before it goes out of scope, as destroying a joinable std::thread
    // terminates the process.
    swapper.join();
    // 1 means foreign contents were copied, 2 that a chunk or buffer was left open, and 3 that the
    // time ran out before all three kinds were seen, in which case the run proves too little to
    // pass.
    return result != 0 ? result : kindsSeen.size() == 3 ? 0 : 3;
  });
  EXPECT_EQ(failed, 0) << "200 + SIGALRM means a backup waited on the FIFO";
}

}  // namespace
