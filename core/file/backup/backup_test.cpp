// The common chunks of a backup over a directory and iterator of the test's
// own, into the recording engine.

#include "backup/backup.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "file/error_codes.h"
#include "testing/backup_checks.h"
#include "testing/backup_engine.h"
#include "testing/object_model_doubles.h"

namespace {

using FileTesting::Bytes;
using FileTesting::CountingBytes;
using FileTesting::PutU16;
using FileTesting::PutU32;
using FileTesting::PutU64;
using FileTesting::RecordingCallback;
using FileTesting::RecordingChunkWriter;
using FileTesting::WideParamOf;

// The defaults of FakeEntry use this for the attribute word, mode, owner and group. The backup
// treats it as "not given": it derives the attribute word from the type and leaves out the node
// chunk of a regular file without a mode.
constexpr uint32_t Unknown = 0xFFFFFFFF;

// What the test's iterator answers and its file holds.
struct FakeEntry {
  std::u16string Name = u"entry";
  uint32_t Type = EntryTypeRegular;
  uint32_t AttributeWord = Unknown;
  // With both times left at zero the backup writes no times chunk.
  uint64_t ModificationTime = 0;
  uint64_t SecondTimeStamp = 0;
  uint32_t Mode = Unknown;
  uint32_t Uid = Unknown;
  uint32_t Gid = Unknown;
  uint32_t Major = 0;
  uint32_t Minor = 0;
  // Without a value the iterator answers null, which stands for a link whose target cannot be
  // read.
  std::optional<std::u16string> LinkTarget = std::nullopt;
  Bytes Contents = {};
  // The file gives at most this many bytes per Read.
  uint64_t ReadPiece = UINT64_MAX;
  // The Read after this many bytes fails.
  std::optional<uint64_t> ReadFailsAt = std::nullopt;
};

// Objects of the test directory that are alive, and what was done to them.
struct FakeWorld {
  // Raised by the constructors of iterator and file and lowered by their destructors, so zero
  // after a backup means that both were deleted.
  int LiveObjects = 0;
  int Opens = 0;
  int Reads = 0;
  bool OpenedShared = false;
};

// Keeps references to the directory's entry and world, so it must not outlive the FakeDir that
// made it.
class FakeIterator : public i_dir::iterator {
 public:
  FakeIterator(const FakeEntry& entry, FakeWorld& world) : Entry(entry), World(world) {
    ++World.LiveObjects;
  }
  ~FakeIterator() override { --World.LiveObjects; }

  void Next() override {}
  file_identifier* GetIdentifier() override { return nullptr; }
  const char16_t* GetName() override { return Entry.Name.c_str(); }
  uint64_t GetSize() override { return Entry.Contents.size(); }
  uint32_t GetType() override { return Entry.Type; }
  uint64_t GetModificationTime() override { return Entry.ModificationTime; }
  uint64_t GetSecondTimeStamp() override { return Entry.SecondTimeStamp; }
  uint32_t GetAttributeWord() override { return Entry.AttributeWord; }
  uint32_t GetMode() override { return Entry.Mode; }
  uint32_t GetUid() override { return Entry.Uid; }
  uint32_t GetGid() override { return Entry.Gid; }
  uint32_t GetDeviceMajor() override { return Entry.Major; }
  uint32_t GetDeviceMinor() override { return Entry.Minor; }
  const char16_t* GetSymLinkTarget() override {
    return Entry.LinkTarget ? Entry.LinkTarget->c_str() : nullptr;
  }

 private:
  const FakeEntry& Entry;
  FakeWorld& World;
};

// Serves Entry.Contents from a position of its own. ReadPiece makes reads short and ReadFailsAt
// makes them fail, so tests can steer the copy loop without a real file.
class FakeFile : public ri_file {
 public:
  FakeFile(const FakeEntry& entry, FakeWorld& world) : Entry(entry), World(world) {
    ++World.LiveObjects;
  }
  ~FakeFile() override { --World.LiveObjects; }

  void Read(void* buffer, uint64_t size, uint64_t& done) override {
    ++World.Reads;
    done = 0;
    // Checked against the position before the read, so a read that begins below the mark is served
    // in full even if it runs past it. With the mark at 16384, a first read of 16384 bytes
    // succeeds and the second fails.
    if (Entry.ReadFailsAt && Position >= *Entry.ReadFailsAt) {
      SetLastError(Common::Error(FileErrorRead, u"read failed", TALVERN_LOCATION));
      return;
    }
    // The smallest of the size asked for, the piece limit and what is left. At the end this gives
    // 0 without an error, which is how the copy loop learns that the contents are complete.
    done = std::min({size, Entry.ReadPiece, Entry.Contents.size() - Position});
    // An empty vector may give a null data pointer, which memcpy must not get even for zero bytes.
    if (done > 0) {
      std::memcpy(buffer, Entry.Contents.data() + Position, done);
    }
    Position += done;
  }
  uint64_t SeekSet(int64_t offset) override { return Position = static_cast<uint64_t>(offset); }
  // A negative offset works through unsigned wraparound: from position 10, an offset of -5 gives
  // 5.
  uint64_t SeekCur(int64_t offset) override { return Position += static_cast<uint64_t>(offset); }
  uint64_t SeekEnd(int64_t offset) override {
    return Position = Entry.Contents.size() + static_cast<uint64_t>(offset);
  }

 private:
  const FakeEntry& Entry;
  FakeWorld& World;
  uint64_t Position = 0;
};

// A directory of one entry, answering every identifier with it.
class FakeDir : public FileTesting::PlainReadDir {
 public:
  using FileTesting::PlainReadDir::GetIterator;
  using FileTesting::PlainReadDir::OpenFile;

  ri_file* OpenFile(const file_identifier*, bool shared) override {
    // Counted before the error check, so a refused open counts too.
    ++World.Opens;
    World.OpenedShared = shared;
    if (OpenError) {
      // Failure is reported as null plus the last error, and the caller is expected to take that
      // error away. On success the caller owns the new file.
      SetLastError(OpenError);
      return nullptr;
    }
    return new FakeFile(Entry, World);
  }
  iterator* GetIterator(const file_identifier*) override { return NewIterator(); }
  iterator* GetSelfIterator() override { return NewIterator(); }
  const char16_t* GetPathText() override { return u"/dir/"; }

  FakeEntry Entry;
  FakeWorld World;
  Common::Error OpenError;
  Common::Error IteratorError;

 private:
  // Serves both lookups, by identifier and for the directory itself, so IteratorError makes either
  // fail.
  iterator* NewIterator() {
    if (IteratorError) {
      SetLastError(IteratorError);
      return nullptr;
    }
    return new FakeIterator(Entry, World);
  }
};

Bytes Word(uint32_t value) {
  Bytes bytes;
  PutU32(bytes, value);
  return bytes;
}

// A string cannot be built from a null pointer, so a missing parameter becomes a text that fails
// the comparison and is readable in the message.
std::u16string WideOrEmpty(const char16_t* text) { return text == nullptr ? u"(null)" : text; }

// Runs CommonBackupFile from the fake directory into the recording writer. Tests set
// Directory.Entry first, call Backup, then read the chunks from Writer.
class CommonBackupTest : public ::testing::Test {
 protected:
  // With named false the identifier is null, which asks for the directory itself and not for an
  // entry in it.
  Common::Error Backup(uint32_t flags = 0, bool named = true) {
    const backup_stream_record stream = FileTesting::BackupStream(*Writer, Callback, flags);
    return CommonBackupFile(Directory, named ? &Identifier : nullptr, stream);
  }

  // Every chunk and buffer is gone and nothing of the directory is left.
  void ExpectAllReleased() {
    FileTesting::ExpectAllReleased(*Writer);
    EXPECT_EQ(Directory.World.LiveObjects, 0);
  }

  FakeDir Directory;
  FileTesting::PlainIdentifier Identifier;
  // Held by pointer so that a case can replace it and start with no chunks, counters or arranged
  // failures.
  std::unique_ptr<RecordingChunkWriter> Writer = std::make_unique<RecordingChunkWriter>();
  RecordingCallback* Callback = nullptr;
};

TEST_F(CommonBackupTest, ARegularFileGivesItsWordContentsTimesAndNodeInPieces) {
  // 32868 bytes: two full buffers of 16384 and a rest of 100, so both the full and the partial
  // piece are covered.
  Directory.Entry.Contents = CountingBytes(2 * 16384 + 100);
  Directory.Entry.ModificationTime = 0x0102030405060708;
  Directory.Entry.Mode = 0100644;
  Directory.Entry.Uid = 1000;
  Directory.Entry.Gid = 0x2345;
  RecordingCallback callback;
  Callback = &callback;

  // A chunk may keep a written buffer or leave it with the caller, who then has to free it. The
  // chunks must be the same both ways, and ExpectAllReleased finds a buffer that neither side
  // freed.
  for (const bool leaveBuffers : {false, true}) {
    SCOPED_TRACE(leaveBuffers ? "the chunks leave the buffers" : "the chunks take the buffers");
    Writer = std::make_unique<RecordingChunkWriter>();
    Writer->LeaveBuffers = leaveBuffers;
    callback.Progress.clear();

    ASSERT_FALSE(Backup());
    // The order matters as well as the set: attribute word, contents, times, node.
    EXPECT_EQ(Writer->Types(), (std::vector<uint32_t>{1, 4, 5, 6}));
    EXPECT_EQ(Writer->Find(1)->Payload, (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(Writer->Find(4)->BufferSizes, (std::vector<uint64_t>{16384, 16384, 100}));
    EXPECT_EQ(Writer->Find(4)->Payload, Directory.Entry.Contents);
    // Sixteen bytes: the modification time in little-endian order, then the second time stamp,
    // here zero.
    EXPECT_EQ(Writer->Find(5)->Payload, (Bytes{8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Five little-endian words: size 20, type 0, owner 1000 = 0x3E8, group 0x2345 and mode 0100644
    // = 0x81A4.
    EXPECT_EQ(Writer->Find(6)->Payload,
              (Bytes{20,   0,    0, 0, 0,    0,    0, 0, 0xE8, 3, 0, 0,  //
                     0x45, 0x23, 0, 0, 0xA4, 0x81, 0, 0}));
    // Progress is reported as a running total after each piece: 16384, then 32768, then 32868.
    EXPECT_EQ(callback.Progress, (std::vector<uint64_t>{16384, 32768, 32868}));
    EXPECT_TRUE(Directory.World.OpenedShared);
    ExpectAllReleased();
  }
}

// The contents chunk is still created, so an empty file differs from one backed up without its
// data.
TEST_F(CommonBackupTest, AnEmptyFileGivesAContentsChunkWithoutBuffers) {
  ASSERT_FALSE(Backup());
  EXPECT_EQ(Writer->Types(), (std::vector<uint32_t>{1, 4}));
  EXPECT_TRUE(Writer->Find(4)->BufferSizes.empty());
  ExpectAllReleased();
}

TEST_F(CommonBackupTest, NodeRecordsOfEveryKindAreWrittenAsLaidOut) {
  struct Case {
    const char* what;
    FakeEntry entry;
    std::vector<uint32_t> types;
    Bytes node;
  };
  // The two device numbers add 8 bytes to the 20 common ones, so the record is 28 bytes long. Mode
  // 020640 is 0x21A0.
  const FakeEntry device{.Type = EntryTypeCharacterDevice,
                         .Mode = 020640,
                         .Uid = 1,
                         .Gid = 2,
                         .Major = 4,
                         .Minor = 64};
  // After the 20 common bytes come a 2-byte length, the units and two zero bytes, so the size is
  // 24 plus twice the length: 28 for "ab" and 24 for no target.
  const FakeEntry link{.Type = EntryTypeSymbolicLink,
                       .ModificationTime = 5,
                       .Mode = 0120777,
                       .Uid = 3,
                       .Gid = 4,
                       .LinkTarget = u"ab"};
  const FakeEntry unreadableLink{
      .Type = EntryTypeSymbolicLink, .Mode = 0120777, .Uid = 3, .Gid = 4};
  // Without a mode a FIFO still gets its node, since the type has to be recorded; the unknown
  // fields are written as 0xFF bytes.
  const FakeEntry fifo{.Type = EntryTypeFifo};
  // The time is set on purpose: a directory named by an identifier gives no times chunk even so.
  const FakeEntry directory{
      .Type = EntryTypeDirectory, .ModificationTime = 77, .Mode = 040755, .Uid = 0, .Gid = 0};
  // A regular file without a mode gives no node chunk, so its expected node is empty and the
  // payload check is passed over.
  const FakeEntry modeless{.Type = EntryTypeRegular};
  const FakeEntry ownWord{.Type = EntryTypeSocket, .AttributeWord = 0x20};

  // Fields: size, type, owner, group, mode, then the device numbers or the
  // link's length and units.
  // clang-format off
  const Case cases[] = {
      {"device 4:64", device, {1, 6},
       {28, 0, 0, 0,  1, 0, 0, 0,  1, 0, 0, 0,  2, 0, 0, 0,  0xA0, 0x21, 0, 0,
        4, 0, 0, 0,  64, 0, 0, 0}},
      {"link to ab", link, {1, 5, 6},
       {28, 0, 0, 0,  5, 0, 0, 0,  3, 0, 0, 0,  4, 0, 0, 0,  0xFF, 0xA1, 0, 0,
        2, 0,  'a', 0, 'b', 0, 0, 0}},
      {"link without target", unreadableLink, {1, 6},
       {24, 0, 0, 0,  5, 0, 0, 0,  3, 0, 0, 0,  4, 0, 0, 0,  0xFF, 0xA1, 0, 0,
        0, 0,  0, 0}},
      {"FIFO without mode", fifo, {1, 6},
       {20, 0, 0, 0,  3, 0, 0, 0,  0xFF, 0xFF, 0xFF, 0xFF,  0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF}},
      {"directory, no times", directory, {1, 6},
       {20, 0, 0, 0,  128, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,  0xED, 0x41, 0, 0}},
      {"regular file without mode", modeless, {1, 4}, {}},
      {"socket with its own word", ownWord, {1, 6},
       {20, 0, 0, 0,  4, 0, 0, 0,  0xFF, 0xFF, 0xFF, 0xFF,  0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Writer = std::make_unique<RecordingChunkWriter>();
    Directory.Entry = c.entry;
    ASSERT_FALSE(Backup());
    EXPECT_EQ(Writer->Types(), c.types);
    // An entry's own word wins. Otherwise a directory gets 0x10 and the other types 0, so the
    // socket's 0x20 comes through unchanged.
    const uint32_t word = c.entry.AttributeWord != Unknown     ? c.entry.AttributeWord
                          : c.entry.Type == EntryTypeDirectory ? 0x10
                                                               : 0;
    EXPECT_EQ(Writer->Find(1)->Payload, Word(word));
    if (!c.node.empty()) {
      EXPECT_EQ(Writer->Find(6)->Payload, c.node);
      // The node goes out in one write, not field by field.
      EXPECT_EQ(Writer->Find(6)->BufferSizes.size(), 1u);
    }
    ExpectAllReleased();
  }
}

// Flag 4 leaves out the contents, 8 leaves out everything else, and together they leave nothing. A
// null identifier drops the contents too, even though the entry here has the type of a regular
// file. The open count shows that the file is not opened where no contents are wanted.
TEST_F(CommonBackupTest, FlagsAndTheDirectoryItselfLeaveOutTheirChunks) {
  struct Case {
    const char* what;
    uint32_t flags;
    bool named;
    std::vector<uint32_t> types;
    int opens;
  };
  const Case cases[] = {
      {"no flags", 0, true, {1, 4, 5, 6}, 1},
      {"no data", 4, true, {1, 5, 6}, 0},
      {"data only", 8, true, {4}, 1},
      {"both", 12, true, {}, 0},
      {"the directory itself", 0, false, {1, 5, 6}, 0},
  };
  Directory.Entry.Contents = CountingBytes(10);
  Directory.Entry.ModificationTime = 1;
  Directory.Entry.Mode = 0100600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Writer = std::make_unique<RecordingChunkWriter>();
    // The directory is shared by all cases, so its count starts again for each.
    Directory.World.Opens = 0;
    ASSERT_FALSE(Backup(c.flags, c.named));
    EXPECT_EQ(Writer->Types(), c.types);
    EXPECT_EQ(Directory.World.Opens, c.opens);
    ExpectAllReleased();
  }
}

// The failing step is chosen by chunk type or by number. The 16385 bytes need two pieces, so the
// writes are word, two pieces, times, node: the node is number 5. Allocations have one more, for
// the read that finds the end, so the node's buffer is number 6. A chunk that could not be created
// is missing from the types, while one whose buffer or write failed is listed.
TEST_F(CommonBackupTest, FailuresAreWrappedWithThePathAndTheNameAndReleaseEverything) {
  struct Case {
    const char* what;
    void (*arrange)(RecordingChunkWriter& writer);
    uint32_t reason;
    std::vector<uint32_t> types;
  };
  const Case cases[] = {
      {"no attribute chunk",
       [](RecordingChunkWriter& w) { w.FailCreateOfType = 1; },
       FileErrorWrite,
       {}},
      {"no contents chunk",
       [](RecordingChunkWriter& w) { w.FailCreateOfType = 4; },
       FileErrorWrite,
       {1}},
      {"no times chunk",
       [](RecordingChunkWriter& w) { w.FailCreateOfType = 5; },
       FileErrorWrite,
       {1, 4}},
      {"no node chunk",
       [](RecordingChunkWriter& w) { w.FailCreateOfType = 6; },
       FileErrorWrite,
       {1, 4, 5}},
      {"attribute word refused",
       [](RecordingChunkWriter& w) { w.FailWriteNumber = 1; },
       FileErrorDiskFull,
       {1}},
      {"second piece refused",
       [](RecordingChunkWriter& w) { w.FailWriteNumber = 3; },
       FileErrorDiskFull,
       {1, 4}},
      {"node refused",
       [](RecordingChunkWriter& w) { w.FailWriteNumber = 5; },
       FileErrorDiskFull,
       {1, 4, 5, 6}},
      {"no buffer for the word",
       [](RecordingChunkWriter& w) { w.FailAllocateNumber = 1; },
       FileErrorNotEnoughMemory,
       {1}},
      {"no buffer for a piece",
       [](RecordingChunkWriter& w) { w.FailAllocateNumber = 3; },
       FileErrorNotEnoughMemory,
       {1, 4}},
      {"no buffer for the node",
       [](RecordingChunkWriter& w) { w.FailAllocateNumber = 6; },
       FileErrorNotEnoughMemory,
       {1, 4, 5, 6}},
  };
  Directory.Entry.Contents = CountingBytes(16384 + 1);
  Directory.Entry.ModificationTime = 1;
  Directory.Entry.Mode = 0100600;
  for (const Case& c : cases) {
    for (const bool leaveBuffers : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (leaveBuffers ? ", buffers left" : ""));
      Writer = std::make_unique<RecordingChunkWriter>();
      Writer->LeaveBuffers = leaveBuffers;
      c.arrange(*Writer);
      const Common::Error error = Backup();
      EXPECT_EQ(error.GetCode(), FileErrorBackup);
      EXPECT_EQ(error.GetText(), u"Error occurred while backing up.");
      // The outer error names the operation and the entry; the cause from the writer is kept as
      // its reason.
      EXPECT_EQ(error.GetReason().GetCode(), c.reason);
      EXPECT_EQ(WideOrEmpty(WideParamOf(error, "path")), u"/dir/");
      EXPECT_EQ(WideOrEmpty(WideParamOf(error, "name")), u"entry");
      EXPECT_EQ(WideParamOf(error, "other"), nullptr);
      EXPECT_EQ(error.GetNode()->Kind->GetParamNames(error.GetNode()), "path,name,$module");
      EXPECT_STREQ(error.GetNode()->Function, "CommonBackupFile");
      EXPECT_EQ(Writer->Types(), c.types);
      // The error must be taken out of the writer, not copied, so that none is left behind for a
      // later call to find.
      EXPECT_FALSE(Writer->HasError());
      ExpectAllReleased();
    }
  }
}

// Failures to find or open the entry come back as they are, without the backup error around them.
// A missing writer is wrapped, with a write error as the reason.
TEST_F(CommonBackupTest, WithoutEntryFileOrWriterTheFailureSaysWhy) {
  Directory.IteratorError = MakeFileError(FileErrorDoesNotExist, TALVERN_LOCATION);
  Common::Error error = Backup();
  EXPECT_EQ(error.GetCode(), FileErrorDoesNotExist);
  EXPECT_FALSE(Directory.HasError());

  // A default-constructed error counts as no error, so the fake iterator works again and the open
  // is reached.
  Directory.IteratorError = Common::Error();
  Directory.OpenError = MakeFileError(FileErrorAccessDenied, TALVERN_LOCATION);
  error = Backup();
  EXPECT_EQ(error.GetCode(), FileErrorAccessDenied);
  EXPECT_FALSE(Directory.HasError());
  // The file is opened before the first chunk is created, so a refused open leaves nothing in the
  // stream.
  EXPECT_TRUE(Writer->Chunks.empty());

  Directory.OpenError = Common::Error();
  backup_stream_record stream = FileTesting::BackupStream(*Writer);
  stream.Writer = nullptr;
  error = CommonBackupFile(Directory, &Identifier, stream);
  EXPECT_EQ(error.GetCode(), FileErrorBackup);
  EXPECT_EQ(error.GetReason().GetCode(), FileErrorWrite);
  EXPECT_STREQ(error.GetReason().GetNode()->Function, "CommonBackupFile");
  ExpectAllReleased();
}

TEST_F(CommonBackupTest, ALinkTargetTooLongForItsLengthFieldIsRefusedNotCut) {
  Directory.Entry.Type = EntryTypeSymbolicLink;
  // The length field has 16 bits: 0xFFFF units just fit, while 0x10000 would be stored as 0.
  for (const size_t length : {size_t{0xFFFF}, size_t{0x10000}}) {
    SCOPED_TRACE(length);
    Writer = std::make_unique<RecordingChunkWriter>();
    Directory.Entry.LinkTarget = std::u16string(length, u'x');
    const Common::Error error = Backup();
    if (length == 0xFFFF) {
      ASSERT_FALSE(error);
      const Bytes& node = Writer->Find(6)->Payload;
      EXPECT_EQ(node.size(), 24 + 2 * length);
      // For 65535 units the record takes 24 + 131070 = 131094 bytes, and its size field must agree
      // with the payload.
      EXPECT_EQ(FileTesting::GetLE(node, 0, 4), 24 + 2 * length);
      EXPECT_EQ(FileTesting::GetLE(node, 20, 2), length);
    } else {
      EXPECT_EQ(error.GetCode(), FileErrorBackup);
      EXPECT_EQ(error.GetReason().GetCode(), FileErrorNotSupported);
      // The refusal comes after the attribute word is written but before the node chunk is
      // created, so no partial node reaches the stream.
      EXPECT_EQ(Writer->Types(), (std::vector<uint32_t>{1}));
    }
    ExpectAllReleased();
  }
}

TEST_F(CommonBackupTest, CancellationIsAskedBeforeEachReadAndEachWrite) {
  struct Case {
    int cancelAt;
    int reads;
    std::vector<uint64_t> buffers;
  };
  // Checks: 1 before the first read, 2 before its write, 3 before the
  // second read, 4 before its write.
  const Case cases[] = {{1, 0, {}}, {2, 1, {}}, {3, 1, {16384}}, {4, 2, {16384}}};
  Directory.Entry.Contents = CountingBytes(16384 + 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cancelAt);
    Writer = std::make_unique<RecordingChunkWriter>();
    Directory.World.Reads = 0;
    RecordingCallback callback;
    callback.CancelAtCheck = c.cancelAt;
    // The callback lives for one pass of the loop, so the pointer is set anew before each backup.
    Callback = &callback;
    const Common::Error error = Backup();
    EXPECT_EQ(error.GetCode(), FileErrorBackup);
    EXPECT_EQ(error.GetReason().GetCode(), FileErrorCanceled);
    EXPECT_EQ(error.GetReason().GetText(), u"Canceled.");
    EXPECT_STREQ(error.GetReason().GetNode()->Function, "BackupPlainStream");
    // The contents chunk is created before the first check, so it is there even when nothing was
    // read.
    EXPECT_EQ(Writer->Types(), (std::vector<uint32_t>{1, 4}));
    EXPECT_EQ(Writer->Find(4)->BufferSizes, c.buffers);
    EXPECT_EQ(Directory.World.Reads, c.reads);
    ExpectAllReleased();
  }
}

// Calls the copy loop directly with a file and a chunk, without the directory, so errors arrive
// without the wrapping that CommonBackupFile adds.
class PlainStreamTest : public ::testing::Test {
 protected:
  Common::Error CopyInto(FakeFile& file) {
    // The chunk is released when this function returns; the tests look at the writer's record of
    // it afterwards.
    const std::unique_ptr<BackupChunk> chunk = Writer->CreateChunk(ChunkTypeContents);
    return BackupPlainStream(file, *chunk, FileTesting::BackupStream(*Writer));
  }

  FakeEntry Entry;
  FakeWorld World;
  std::unique_ptr<RecordingChunkWriter> Writer = std::make_unique<RecordingChunkWriter>();
};

// A read shorter than the buffer does not mean the end. The 2500 bytes come as 1000, 1000 and 500,
// and a fourth read that gives 0 ends the loop.
TEST_F(PlainStreamTest, ShortReadsAreCopiedAsTheyComeUntilAReadGivesNothing) {
  Entry.Contents = CountingBytes(2500);
  Entry.ReadPiece = 1000;
  FakeFile file(Entry, World);
  ASSERT_FALSE(CopyInto(file));
  EXPECT_EQ(Writer->Chunks[0].BufferSizes, (std::vector<uint64_t>{1000, 1000, 500}));
  EXPECT_EQ(Writer->Chunks[0].Payload, Entry.Contents);
  EXPECT_EQ(World.Reads, 4);
  EXPECT_EQ(Writer->LiveBuffers, 0);
}

TEST_F(PlainStreamTest, AFailedReadGivesTheFilesErrorAndFreesTheBuffer) {
  Entry.Contents = CountingBytes(20000);
  // The first read takes 16384 bytes and the second fails although 3616 are left. The piece
  // already written stays in the chunk.
  Entry.ReadFailsAt = 16384;
  FakeFile file(Entry, World);
  const Common::Error error = CopyInto(file);
  EXPECT_EQ(error.GetCode(), FileErrorRead);
  EXPECT_EQ(error.GetText(), u"read failed");
  // The copy loop takes the error from the file, which then holds none.
  EXPECT_FALSE(file.HasError());
  EXPECT_EQ(Writer->Chunks[0].BufferSizes, (std::vector<uint64_t>{16384}));
  EXPECT_EQ(Writer->LiveBuffers, 0);
}

}  // namespace
