// Copying contents chunks into the restored file: plain bytes and Windows
// backup streams, against bytes written out by hand.
#include "backup/data_stream_restore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup/restore.h"
#include "file/error_codes.h"
#include "file/file_utilities.h"
#include "testing/backup_engine.h"
#include "testing/posix_file_opening.h"
#include "testing/stream_restore_doubles.h"

namespace {

using FileTesting::ByteChunkFile;
using FileTesting::Bytes;
using FileTesting::ProcessorDouble;
using FileTesting::PutU32;
using FileTesting::PutU64;
using FileTesting::RecordingCallback;
using FileTesting::RecordingTarget;
using FileTesting::WindowsStreamRecord;

// The largest number of bytes the tests expect in one write. Sizes just above it, such as Piece +
// 1, force a second, short piece.
constexpr uint64_t Piece = 16384;

// The source handed to RestoreWindowsStream, which destroys it: reads and
// errors pass to a chunk file that the test keeps.
class SourceView : public i_file {
 public:
  explicit SourceView(ByteChunkFile& chunk) : Chunk(chunk) {}
  void Read(void* buffer, uint64_t size, uint64_t& done) override {
    Chunk.Read(buffer, size, done);
    // The code under test asks the object it was given for errors, so the state of the chunk file
    // is carried over after each read, whether or not that read failed.
    SetLastError(Chunk.GetLastError());
  }

 private:
  // The chunk must outlive the view. That lets a test look at TotalRead after the view has been
  // destroyed.
  ByteChunkFile& Chunk;
};

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Byte i depends on i alone (1, 8, 15, ...), so Pattern(40) equals the first 40 bytes of
// Pattern(100), and tests of partial copies compare against the shorter pattern. The values repeat
// after 256 bytes, so every full piece of 16384 bytes has the same contents.
Bytes Pattern(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  }
  return bytes;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes bytes;
  for (const Bytes& part : parts) {
    bytes.insert(bytes.end(), part.begin(), part.end());
  }
  return bytes;
}

// A header with every field given, for sizes that no real name or data has.
Bytes Header(uint32_t id, int64_t size, uint32_t nameSize, uint32_t attributes = 0) {
  Bytes bytes;
  PutU32(bytes, id);
  PutU32(bytes, attributes);
  // A negative size keeps its two's complement bits: -1 is stored as 0xFFFFFFFFFFFFFFFF.
  PutU64(bytes, static_cast<uint64_t>(size));
  PutU32(bytes, nameSize);
  return bytes;
}

// The record's size counts the 8 bytes of the offset as well as the data, so a block of "abcd"
// declares 12 bytes and an empty block declares 8.
Bytes SparseBlock(int64_t offset, const Bytes& data) {
  Bytes payload;
  PutU64(payload, static_cast<uint64_t>(offset));
  payload.insert(payload.end(), data.begin(), data.end());
  return WindowsStreamRecord(WindowsStreamSparseBlock, static_cast<int64_t>(payload.size()), {},
                             payload);
}

// The function name in the error's node tells where the error was made, which the code alone does
// not. A wrong code leaves this helper at the ASSERT, before the node is dereferenced, but the
// calling test goes on.
void ExpectError(const Common::Error& error, uint32_t code, const char* function) {
  ASSERT_EQ(error.GetCode(), code);
  EXPECT_EQ(error.GetText(), MakeFileError(code, TALVERN_LOCATION).GetText());
  EXPECT_STREQ(error.GetNode()->Function, function);
}

// ---- RestorePlainStream ----

struct PlainRun {
  Common::Error Result;
  RecordingTarget Target;
  uint64_t SourceRead = 0;
};

// The source lives only as long as this call, so its read count is copied into the run for the
// test to check.
void RunPlain(PlainRun& run, const Bytes& bytes, BackupCallback* callback,
              int64_t limit = INT64_MAX, uint64_t pieceSize = UINT64_MAX) {
  ByteChunkFile source(bytes);
  source.PieceSize = pieceSize;
  run.Result = RestorePlainStream(source, run.Target, limit, callback);
  run.SourceRead = source.TotalRead;
}

TEST(RestorePlainStream, EmptyChunkWritesNothing) {
  PlainRun run;
  RecordingCallback callback;
  RunPlain(run, {}, &callback);
  EXPECT_TRUE(run.Result.IsEmpty());
  EXPECT_EQ(run.Target.WriteCalls, 0);
  EXPECT_TRUE(callback.Progress.empty());
}

TEST(RestorePlainStream, CopiesInPiecesOfAtMost16384Bytes) {
  const Bytes bytes = Pattern(Piece + 1);
  PlainRun run;
  RecordingCallback callback;
  RunPlain(run, bytes, &callback);
  EXPECT_TRUE(run.Result.IsEmpty());
  EXPECT_EQ(run.Target.Contents, bytes);
  // The two writes show the split: 16384 bytes, then the 1 byte left over.
  EXPECT_EQ(run.Target.WriteSizes, (std::vector<uint64_t>{Piece, 1}));
  // Progress is reported as the bytes of each piece, not as a running total, which would give
  // 16384 and 16385.
  EXPECT_EQ(callback.Progress, (std::vector<uint64_t>{Piece, 1}));
}

TEST(RestorePlainStream, LoopsOverShortReadsAndWorksWithoutCallback) {
  const Bytes bytes = Pattern(3000);
  PlainRun run;
  RunPlain(run, bytes, nullptr, INT64_MAX, 1000);
  EXPECT_TRUE(run.Result.IsEmpty());
  EXPECT_EQ(run.Target.Contents, bytes);
  // Each short read is written as it arrives; the plain copy does not gather 1000-byte reads into
  // a full piece.
  EXPECT_EQ(run.Target.WriteSizes, (std::vector<uint64_t>{1000, 1000, 1000}));
}

TEST(RestorePlainStream, StopsAtTheLimit) {
  const Bytes bytes = Pattern(Piece + 10);
  // The limits cover no read at all, a part of the first piece, and 16387 bytes, where the second
  // piece may hold only 3.
  for (const int64_t limit : {int64_t{0}, int64_t{5}, static_cast<int64_t>(Piece) + 3}) {
    PlainRun run;
    RunPlain(run, bytes, nullptr, limit);
    EXPECT_TRUE(run.Result.IsEmpty()) << limit;
    EXPECT_EQ(run.Target.Contents, Bytes(bytes.begin(), bytes.begin() + limit)) << limit;
    // The limit also binds the reads: nothing past it is taken from the source, even though more
    // bytes are there.
    EXPECT_EQ(run.SourceRead, static_cast<uint64_t>(limit)) << limit;
  }
}

TEST(RestorePlainStream, CancelsBeforeEachReadAndEachWrite) {
  struct Case {
    int cancelAt;
    size_t written;
    uint64_t read;
  };
  // Checks: 1 before the first read, 2 before its write, 3 before the
  // second read, 4 before its write.
  const Case cases[] = {{1, 0, 0}, {2, 0, Piece}, {3, Piece, Piece}, {4, Piece, 2 * Piece}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cancelAt);
    PlainRun run;
    RecordingCallback callback;
    callback.CancelAtCheck = c.cancelAt;
    // Three pieces are enough that none of the four cases reaches the end of the source first. At
    // check 4, for example, 32768 bytes have been read but only 16384 written, as the second piece
    // is dropped.
    RunPlain(run, Pattern(3 * Piece), &callback);
    ExpectError(run.Result, FileErrorCanceled, "RestorePlainStream");
    EXPECT_EQ(run.Target.Contents.size(), c.written) << c.cancelAt;
    EXPECT_EQ(run.SourceRead, c.read) << c.cancelAt;
  }
}

TEST(RestorePlainStream, ReturnsTheSourceErrorTaken) {
  ByteChunkFile source(Pattern(100));
  source.FailAt = 40;
  RecordingTarget target;
  const Common::Error result = RestorePlainStream(source, target, INT64_MAX, nullptr);
  EXPECT_EQ(result.GetCode(), FileErrorRead);
  // The error is moved out of the source into the result, not left behind in both.
  EXPECT_FALSE(source.HasError());
  // The 40 bytes read before the failure still reach the target.
  EXPECT_EQ(target.Contents, Bytes(Pattern(40)));
}

TEST(RestorePlainStream, TargetFailures) {
  {
    // A target that takes fewer bytes than given is full.
    PlainRun run;
    // The first full piece is accepted and the second is cut short, without the target setting an
    // error of its own.
    run.Target.ShortWriteAt = 2;
    RunPlain(run, Pattern(2 * Piece), nullptr);
    // The node names Write, so the disk-full error is made by the writing helper and not in
    // RestorePlainStream itself.
    ExpectError(run.Result, FileErrorDiskFull, "Write");
    EXPECT_FALSE(run.Target.HasError());
  }
  {
    // Any other failure as the target reports it.
    PlainRun run;
    RecordingCallback callback;
    run.Target.FailWriteAt = 1;
    RunPlain(run, Pattern(10), &callback);
    EXPECT_EQ(run.Result.GetCode(), FileErrorAccessDenied);
    EXPECT_FALSE(run.Target.HasError());
    // Progress counts written bytes only, so a piece whose write failed is not reported.
    EXPECT_TRUE(callback.Progress.empty());
  }
}

// Gives size bytes per read but reports more, once.
class OverclaimingSource : public i_file {
 public:
  void Read(void* buffer, uint64_t size, uint64_t& done) override {
    done = 0;
    // Later reads give 0 bytes, which ends the copy.
    if (Given) {
      return;
    }
    Given = true;
    std::memset(buffer, 'a', size);
    // The buffer holds only size bytes. A copy that went by this count would write 110 bytes for a
    // limit of 10 and read past what was filled.
    done = size + 100;
  }
  bool Given = false;
};

TEST(RestorePlainStream, WritesNoMoreThanTheSourceWasAskedFor) {
  OverclaimingSource source;
  RecordingTarget target;
  EXPECT_TRUE(RestorePlainStream(source, target, 10, nullptr).IsEmpty());
  EXPECT_EQ(target.Contents, Text("aaaaaaaaaa"));
}

// ---- RestoreWindowsStream ----

// One run of a Windows backup stream from bytes.
struct StreamRun {
  explicit StreamRun(Bytes bytes) : Chunk(std::move(bytes)) {}

  Common::Error Restore(ro_file& target, BackupCallback* callback = nullptr) {
    // Declared before the source is made, so the counter is still alive when the destructor of
    // Counted increments it.
    int destroyed = 0;
    struct Counted : SourceView {
      Counted(ByteChunkFile& chunk, int& count) : SourceView(chunk), Count(count) {}
      ~Counted() override { ++Count; }
      int& Count;
    };
    // Ownership passes with the unique_ptr, so the count must be 1 by the time the call returns.
    // As every test runs through here, this is checked on failure and cancellation too.
    Common::Error result = RestoreWindowsStream(
        Processor, std::make_unique<Counted>(Chunk, destroyed), target, callback);
    EXPECT_EQ(destroyed, 1) << "the source is given over and destroyed";
    return result;
  }
  Common::Error Restore(BackupCallback* callback = nullptr) { return Restore(Target, callback); }

  // Tests set the failure points and piece sizes on these members before calling Restore and read
  // the recorded calls afterwards.
  ByteChunkFile Chunk;
  ProcessorDouble Processor;
  RecordingTarget Target;
};

TEST(RestoreWindowsStream, OneDataRecordWrittenOutByHand) {
  const Bytes bytes = {
      0x01, 0x00, 0x00, 0x00,                          // id 1: data
      0x78, 0x56, 0x34, 0x12,                          // attributes, not used
      0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // size 10
      0x00, 0x00, 0x00, 0x00,                          // no name
      '0',  '1',  '2',  '3',  '4',  '5',  '6',  '7',  '8', '9',
  };
  // Ties the Header helper to the bytes written by hand, so the tests that build their records
  // with it rest on the same layout of 20 bytes.
  ASSERT_EQ(Bytes(bytes.begin(), bytes.begin() + 20), Header(WindowsStreamData, 10, 0, 0x12345678));
  StreamRun run(bytes);
  RecordingCallback callback;
  EXPECT_TRUE(run.Restore(&callback).IsEmpty());
  EXPECT_EQ(run.Target.Contents, Text("0123456789"));
  EXPECT_TRUE(run.Target.Seeks.empty());
  EXPECT_EQ(callback.Progress, (std::vector<uint64_t>{10}));
  ASSERT_EQ(run.Processor.Headers.size(), 1u);
  const windows_stream_header& header = run.Processor.Headers[0];
  EXPECT_EQ(header.Id, 1u);
  EXPECT_EQ(header.Attributes, 0x12345678u);
  EXPECT_EQ(header.Size, 10);
  EXPECT_EQ(header.NameSize, 0u);
}

TEST(RestoreWindowsStream, ReadsHeadersThatTheSourceSplits) {
  const Bytes data = Pattern(Piece + 5);
  StreamRun run(
      Join({WindowsStreamRecord(WindowsStreamData, static_cast<int64_t>(data.size()), {}, data),
            WindowsStreamRecord(4, 3, {}, Text("xyz"))}));
  // A header of 20 bytes now arrives as 7, 7 and 6 bytes and has to be put together before its
  // fields are used.
  run.Chunk.PieceSize = 7;
  RecordingCallback callback;
  EXPECT_TRUE(run.Restore(&callback).IsEmpty());
  EXPECT_EQ(run.Target.Contents, data);
  // Unlike the plain copy, this one fills a whole piece from the 7-byte reads before writing it.
  EXPECT_EQ(run.Target.WriteSizes, (std::vector<uint64_t>{Piece, 5}));
  EXPECT_EQ(callback.Progress, (std::vector<uint64_t>{Piece, 5}));
  EXPECT_EQ(run.Processor.Headers.size(), 2u);
}

TEST(RestoreWindowsStream, SparseBlocksLeaveHolesBySeeking) {
  StreamRun run(
      Join({SparseBlock(0, Text("abcd")), SparseBlock(100, Text("efgh")), SparseBlock(200, {})}));
  EXPECT_TRUE(run.Restore().IsEmpty());
  Bytes expected(200, 0);
  std::memcpy(expected.data(), "abcd", 4);
  std::memcpy(expected.data() + 100, "efgh", 4);
  EXPECT_EQ(run.Target.Contents, expected);
  // The holes are seeked over; only the last byte of the final one is written.
  EXPECT_EQ(run.Target.Seeks, (std::vector<int64_t>{96, 95}));
  // Seeks are relative. After "abcd" the position is 4, and 96 more leads to 100; after "efgh" it
  // is 104, and 95 more leads to 199, where one zero byte makes the length 200.
  EXPECT_EQ(run.Target.WriteSizes, (std::vector<uint64_t>{4, 4, 1}));
}

TEST(RestoreWindowsStream, NoZeroByteWhenTheLastBlockEndsInData) {
  StreamRun run(Join({SparseBlock(0, {}), SparseBlock(10, Text("ab"))}));
  EXPECT_TRUE(run.Restore().IsEmpty());
  EXPECT_EQ(run.Target.Contents, Join({Bytes(10, 0), Text("ab")}));
  // The empty block at 0 leaves nothing to fill, and the data at 10 sets the length itself, so
  // "ab" is the only write.
  EXPECT_EQ(run.Target.WriteSizes, (std::vector<uint64_t>{2}));
}

// Whether the file system of path makes holes at all.
bool MakesHoles(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  // A probe that cannot be created counts as no holes, which makes the test skip instead of fail.
  if (descriptor < 0) {
    return false;
  }
  struct stat status {};
  // The file is lengthened to 1 MiB without writing any data. st_blocks counts units of 512 bytes,
  // so an allocation below 1 MiB means that the gap takes no space.
  const bool holes = ::ftruncate(descriptor, 1 << 20) == 0 && ::fstat(descriptor, &status) == 0 &&
                     status.st_blocks * 512 < (1 << 20);
  ::close(descriptor);
  ::unlink(path.c_str());
  return holes;
}

class RestoreWindowsStreamFile : public FileTesting::PosixFileFixture {};

TEST_F(RestoreWindowsStreamFile, HolesOfARealFileAreNotWritten) {
  if (!MakesHoles(Directory / "probe")) {
    GTEST_SKIP() << "the file system makes no holes";
  }
  // 8 MiB, so each of the two holes is far larger than the blocks that hold "head", "tail" and the
  // last byte.
  constexpr int64_t Far = 8 << 20;
  std::unique_ptr<posix_file> file = OpenWith("");
  ASSERT_NE(file, nullptr);
  StreamRun run(Join(
      {SparseBlock(0, Text("head")), SparseBlock(Far, Text("tail")), SparseBlock(2 * Far, {})}));
  ASSERT_TRUE(run.Restore(*file).IsEmpty());
  struct stat status {};
  ASSERT_EQ(::fstat(file->GetDescriptor(), &status), 0);
  EXPECT_EQ(status.st_size, 2 * Far);
  // The length is 16 MiB, with a hole of almost 8 MiB in each half. Writing out either hole would
  // bring the allocation to 8 MiB or more.
  EXPECT_LT(status.st_blocks * 512, Far);
  char tail[4] = {};
  ASSERT_EQ(::pread(file->GetDescriptor(), tail, 4, Far), 4);
  EXPECT_EQ(std::string(tail, 4), "tail");
  // Starts as 1, so that the 0 expected below can only come from the file.
  char last = 1;
  ASSERT_EQ(::pread(file->GetDescriptor(), &last, 1, 2 * Far - 1), 1);
  EXPECT_EQ(last, 0);
}

TEST(RestoreWindowsStream, OtherStreamsAreSkippedWithTheirNames) {
  // Only data records without a name go into the file. This one has the data id but carries
  // ":alt", so its "zzz" must not appear.
  const Bytes named = WindowsStreamRecord(WindowsStreamData, 3, Text(":alt"), Text("zzz"));
  const Bytes security =
      WindowsStreamRecord(4, static_cast<int64_t>(2 * Piece + 9), {}, Pattern(2 * Piece + 9));
  // Without the name these 8 zero bytes would be a valid empty block at offset 0.
  const Bytes namedSparse = WindowsStreamRecord(WindowsStreamSparseBlock, 8, Text("n"), Bytes(8));
  const Bytes data = WindowsStreamRecord(WindowsStreamData, 2, {}, Text("ok"));
  for (const Bytes& skipped : {named, security, namedSparse}) {
    StreamRun run(Join({skipped, data}));
    // The security record of 32777 bytes is then skipped over many short reads, and the next
    // header must still be found at its exact start.
    run.Chunk.PieceSize = 1000;
    RecordingCallback callback;
    EXPECT_TRUE(run.Restore(&callback).IsEmpty());
    EXPECT_EQ(run.Target.Contents, Text("ok"));
    // The processor sees the header of a skipped record as well.
    EXPECT_EQ(run.Processor.Headers.size(), 2u);
    EXPECT_EQ(callback.Progress, (std::vector<uint64_t>{2})) << "skipping reports no progress";
  }
}

TEST(RestoreWindowsStream, MalformedRecordsAreCorrupted) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // A sparse record needs at least the 8 bytes of its offset. Blocks must go forward: one at 50 is
  // refused after 60 bytes have been written. Offset plus data must fit in INT64_MAX, so 4 bytes
  // at INT64_MAX - 2 are refused.
  const Case cases[] = {
      {"sparse size 7", WindowsStreamRecord(WindowsStreamSparseBlock, 7, {}, Bytes(7))},
      {"sparse size 0", WindowsStreamRecord(WindowsStreamSparseBlock, 0)},
      {"block before the end of the last",
       Join({SparseBlock(0, Bytes(60)), SparseBlock(50, Text("x"))})},
      {"data after a block", Join({SparseBlock(0, Text("ab")),
                                   WindowsStreamRecord(WindowsStreamData, 1, {}, Text("c"))})},
      {"negative data size", Header(WindowsStreamData, -1, 0)},
      {"negative sparse offset", SparseBlock(-1, Text("x"))},
      {"block ending past INT64_MAX", SparseBlock(INT64_MAX - 2, Text("abcd"))},
      {"empty block past INT64_MAX after one",
       Join({SparseBlock(INT64_MAX, {}), SparseBlock(INT64_MAX, Text("a"))})},
      {"negative sparse size", Join({Header(WindowsStreamSparseBlock, INT64_MIN, 0), Bytes(8)})},
      {"negative size of a skipped record",
       Join({Header(4, -1, 0), WindowsStreamRecord(WindowsStreamData, 1, {}, Text("c"))})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StreamRun run(c.bytes);
    ExpectError(run.Restore(), FileErrorCorrupted, "RestoreWindowsStream");
  }
}

TEST(RestoreWindowsStream, ShortRecordsEndTheFile) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // A chunk may end only between records. Here 12 of 20 header bytes, 5 of 8 offset bytes, 3 of 10
  // data bytes, and 5 of the 12 bytes of name and data are present.
  const Case cases[] = {
      {"header of 12 bytes",
       Join({WindowsStreamRecord(WindowsStreamData, 1, {}, Text("a")), Bytes(12, 1)})},
      {"sparse offset cut", Join({Header(WindowsStreamSparseBlock, 12, 0), Bytes(5)})},
      {"data cut", WindowsStreamRecord(WindowsStreamData, 10, {}, Text("abc"))},
      {"skipped data cut", WindowsStreamRecord(4, 10, Text("nm"), Text("abc"))},
  };
  for (const Case& c : cases) {
    StreamRun run(c.bytes);
    EXPECT_EQ(run.Restore().GetCode(), FileErrorEndOfFile) << c.what;
  }
}

TEST(RestoreWindowsStream, HugeDeclaredSizesEndAtTheChunksEnd) {
  struct Case {
    const char* what;
    Bytes header;
  };
  // In the second case size and name add up to exactly INT64_MAX, the largest sum allowed, so it
  // ends at the chunk's end and is not called corrupted.
  const Case cases[] = {
      {"skipped", Header(4, INT64_MAX, 0)},
      {"skipped with a long name", Header(4, INT64_MAX - UINT32_MAX, UINT32_MAX)},
      {"data", Header(WindowsStreamData, INT64_MAX, 0)},
  };
  for (const Case& c : cases) {
    StreamRun run(Join({c.header, Pattern(100)}));
    RecordingCallback callback;
    // Ends a copy that would go on past the chunk's end, instead of hanging.
    callback.CancelAtCheck = 3;
    EXPECT_EQ(run.Restore(&callback).GetCode(), FileErrorEndOfFile) << c.what;
    // The header's 20 bytes and the 100 that follow are all that is read.
    EXPECT_EQ(run.Chunk.TotalRead, 120u) << c.what;
    // The first piece already comes up short, so no second check takes place and the cancellation
    // set for check 3 stays out of play.
    EXPECT_EQ(callback.CancelChecks, 1) << c.what;
  }
}

TEST(RestoreWindowsStream, SkipSizeAndNameSizeDoNotWrap) {
  // INT64_MAX + 1 bytes to skip, more than any stream holds: the record
  // that follows inside them is never applied.
  StreamRun run(
      Join({Header(4, INT64_MAX, 1), WindowsStreamRecord(WindowsStreamData, 3, {}, Text("abc"))}));
  // One byte of name more than INT64_MAX allows makes the record corrupted, where a sum of exactly
  // INT64_MAX would run to the end of the file.
  EXPECT_EQ(run.Restore().GetCode(), FileErrorCorrupted);
  EXPECT_TRUE(run.Target.Contents.empty());
}

TEST(RestoreWindowsStream, CancelsInsideLongStreams) {
  {
    // Checks: 1 before the first piece, 2 after its read, 3 before the
    // second piece. The piece written stays.
    StreamRun run(WindowsStreamRecord(WindowsStreamData, 3 * Piece, {}, Pattern(3 * Piece)));
    RecordingCallback callback;
    callback.CancelAtCheck = 3;
    ExpectError(run.Restore(&callback), FileErrorCanceled, "RestoreWindowsStream");
    EXPECT_EQ(run.Target.Contents, Bytes(Pattern(Piece)));
    EXPECT_EQ(callback.Progress, (std::vector<uint64_t>{Piece}));
  }
  {
    // After a read and before its write.
    StreamRun run(WindowsStreamRecord(WindowsStreamData, 3 * Piece, {}, Pattern(3 * Piece)));
    RecordingCallback callback;
    callback.CancelAtCheck = 2;
    ExpectError(run.Restore(&callback), FileErrorCanceled, "RestoreWindowsStream");
    EXPECT_TRUE(run.Target.Contents.empty());
  }
  {
    // Inside a long skip: before each skipped piece.
    StreamRun run(Join({WindowsStreamRecord(4, 5 * Piece, {}, Pattern(5 * Piece)),
                        WindowsStreamRecord(WindowsStreamData, 1, {}, Text("a"))}));
    RecordingCallback callback;
    callback.CancelAtCheck = 3;
    ExpectError(run.Restore(&callback), FileErrorCanceled, "RestoreWindowsStream");
    // Skipping checks once per piece, not twice as copying does. Check 3 therefore comes after the
    // header and two skipped pieces: 20 + 32768 bytes.
    EXPECT_EQ(run.Chunk.TotalRead, 20 + 2 * Piece);
    EXPECT_TRUE(run.Target.Contents.empty());
  }
}

TEST(RestoreWindowsStream, TheProcessorMayApplyARecordItself) {
  StreamRun run(Join({WindowsStreamRecord(7, 3, Text("n"), Text("abc")),
                      WindowsStreamRecord(WindowsStreamData, 2, {}, Text("ok"))}));
  run.Processor.ApplyId = 7;
  EXPECT_TRUE(run.Restore().IsEmpty());
  // The processor has consumed the name and the data, 4 bytes in all, so the next header is read
  // directly after them.
  EXPECT_EQ(run.Processor.Applied, (std::vector<Bytes>{Text("nabc")}));
  EXPECT_EQ(run.Target.Contents, Text("ok"));
}

TEST(RestoreWindowsStream, AProcessorFailureIsReturned) {
  StreamRun run(WindowsStreamRecord(WindowsStreamData, 2, {}, Text("ok")));
  run.Processor.FailWith = MakeFileError(FileErrorAccessDenied, TALVERN_LOCATION);
  EXPECT_EQ(run.Restore().GetCode(), FileErrorAccessDenied);
  // The record is plain data that would otherwise be copied; the processor's error stops the
  // restore before its first write.
  EXPECT_TRUE(run.Target.Contents.empty());
}

TEST(RestoreWindowsStream, SourceFailuresAreReturnedTaken) {
  // The bytes lie as follows: header 0 to 19, offset 20 to 27, data 28 to 67, second header 68 to
  // 87, second offset 88 to 95, data 96 and 97.
  const Bytes stream = Join({SparseBlock(0, Pattern(40)), SparseBlock(100, Text("ab"))});
  // In the first header, the first block's data, the second header and the
  // second block's offset.
  for (const uint64_t failAt : {uint64_t{10}, uint64_t{50}, uint64_t{70}, uint64_t{92}}) {
    StreamRun run(stream);
    run.Chunk.FailAt = failAt;
    EXPECT_EQ(run.Restore().GetCode(), FileErrorRead) << failAt;
  }
}

TEST(RestoreWindowsStream, TargetFailures) {
  // Takes two writes: "ab", then the single zero byte at position 9 that makes the length 10.
  const Bytes holeAtEnd = Join({SparseBlock(0, Text("ab")), SparseBlock(10, {})});
  {
    StreamRun run(WindowsStreamRecord(WindowsStreamData, 4, {}, Text("abcd")));
    run.Target.ShortWriteAt = 1;
    ExpectError(run.Restore(), FileErrorDiskFull, "Write");
    EXPECT_FALSE(run.Target.HasError());
  }
  {
    StreamRun run(WindowsStreamRecord(WindowsStreamData, 4, {}, Text("abcd")));
    run.Target.FailWriteAt = 1;
    EXPECT_EQ(run.Restore().GetCode(), FileErrorAccessDenied);
  }
  {
    // The zero byte that gives the file its length.
    StreamRun run(holeAtEnd);
    run.Target.FailWriteAt = 2;
    EXPECT_EQ(run.Restore().GetCode(), FileErrorAccessDenied);
  }
  // The first stream seeks only for the length at its end, the second before any data is written.
  // Both failures must surface.
  for (const Bytes& stream : {holeAtEnd, SparseBlock(10, Text("ab"))}) {
    StreamRun run(stream);
    run.Target.FailSeek = true;
    EXPECT_EQ(run.Restore().GetCode(), FileErrorSeek);
    EXPECT_FALSE(run.Target.HasError());
  }
}

}  // namespace
