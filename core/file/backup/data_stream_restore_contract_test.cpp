// Copying the payload of a contents chunk into the restored file: plain
// bytes in pieces, and Windows backup streams whose data and sparse blocks
// land at their offsets with holes made by seeking. The target records
// every write and seek, so that the pieces and holes show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backup/data_stream_restore.h"
#include "backup/restore.h"
#include "common/error.h"
#include "file/backup_stream.h"
#include "file/error_codes.h"
#include "file/file.h"
#include "file/file_utilities.h"
#include "testing/backup_engine.h"
#include "testing/stream_restore_doubles.h"

namespace {

using FileTesting::ByteChunkFile;
using FileTesting::Bytes;
using FileTesting::ProcessorDouble;
using FileTesting::PutText;
using FileTesting::PutU64;
using FileTesting::RecordingCallback;
using FileTesting::RecordingTarget;
using FileTesting::WindowsStreamRecord;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The values run from 1 to 253 and are never zero, so pattern bytes cannot be mistaken for a hole.
// As 253 does not divide 16384, neighbouring pieces differ: byte 0 is 1, but byte 16384 is 193. A
// piece repeated or misplaced therefore shows in a comparison.
Bytes Pattern(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<uint8_t>(i % 253 + 1);
  }
  return bytes;
}

// A sparse block record: the offset, then the data.
Bytes SparseBlock(int64_t offset, const Bytes& data, std::optional<int64_t> size = std::nullopt) {
  Bytes block;
  PutU64(block, static_cast<uint64_t>(offset));
  block.insert(block.end(), data.begin(), data.end());
  // Unless overridden, the declared size counts the 8 offset bytes too: 4 data bytes give a size
  // of 12. Passing size makes the header disagree with the bytes that follow it.
  return WindowsStreamRecord(WindowsStreamSparseBlock,
                             size.value_or(static_cast<int64_t>(block.size())), {}, block);
}
// The declared size covers the data alone, not the name. A non-empty name turns the record into a
// named stream, which the restore skips instead of writing.
Bytes DataRecord(const Bytes& data, const Bytes& name = {}) {
  return WindowsStreamRecord(WindowsStreamData, static_cast<int64_t>(data.size()), name, data);
}
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// ---- Plain contents ----

TEST(PlainStreamRestoreContract, EmptyChunkWritesNothing) {
  ByteChunkFile source{{}};
  RecordingTarget target;
  RecordingCallback callback;
  EXPECT_TRUE(RestorePlainStream(source, target, INT64_MAX, &callback).IsEmpty());
  EXPECT_TRUE(target.WriteSizes.empty());
  EXPECT_TRUE(callback.Progress.empty());
}

TEST(PlainStreamRestoreContract, ContentsGoInPiecesOfAtMost16384) {
  // One byte more than a piece: the first read is capped at 16384, the second gives the single
  // byte left, and a third that gives nothing ends the copy.
  const Bytes contents = Pattern(16385);
  ByteChunkFile source{contents};
  RecordingTarget target;
  RecordingCallback callback;
  EXPECT_TRUE(RestorePlainStream(source, target, INT64_MAX, &callback).IsEmpty());
  EXPECT_EQ(target.Contents, contents);
  EXPECT_EQ(target.WriteSizes, (std::vector<uint64_t>{16384, 1}));
  EXPECT_TRUE(target.Seeks.empty());
  EXPECT_EQ(callback.Progress, (std::vector<uint64_t>{16384, 1}));

  // Without a callback the copy is the same.
  ByteChunkFile again{contents};
  RecordingTarget quiet;
  EXPECT_TRUE(RestorePlainStream(again, quiet, INT64_MAX, nullptr).IsEmpty());
  EXPECT_EQ(quiet.Contents, contents);
}

TEST(PlainStreamRestoreContract, LimitStopsTheReading) {
  const Bytes contents = Pattern(100);
  ByteChunkFile source{contents};
  RecordingTarget target;
  // The first read asks for min(10, 16384) bytes, and reaching the limit returns at once.
  // TotalRead confirms that the other 90 bytes were not consumed.
  EXPECT_TRUE(RestorePlainStream(source, target, 10, nullptr).IsEmpty());
  EXPECT_EQ(target.Contents, Bytes(contents.begin(), contents.begin() + 10));
  EXPECT_EQ(source.TotalRead, 10u);
}

TEST(PlainStreamRestoreContract, CancellationIsAskedBeforeEveryReadAndWrite) {
  struct Case {
    int CancelAtCheck;
    uint64_t Written;
    uint64_t Read;
  };
  // Two checks belong to each piece. Check 1 comes before the first read, 2 before the first
  // write, 3 before the second read and 4 before the second write. Cancelling at an even check
  // thus leaves a piece that was read but not written: at check 4, 16385 bytes are read and 16384
  // written.
  const Case cases[] = {{1, 0, 0}, {2, 0, 16384}, {3, 16384, 16384}, {4, 16384, 16385}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.CancelAtCheck);
    ByteChunkFile source{Pattern(16385)};
    RecordingTarget target;
    RecordingCallback callback;
    callback.CancelAtCheck = c.CancelAtCheck;
    EXPECT_EQ(RestorePlainStream(source, target, INT64_MAX, &callback).GetCode(),
              FileErrorCanceled);
    EXPECT_EQ(target.Contents.size(), c.Written);
    EXPECT_EQ(source.TotalRead, c.Read);
  }
}

TEST(PlainStreamRestoreContract, FailuresOfSourceAndTarget) {
  {
    SCOPED_TRACE("source fails");
    ByteChunkFile source{Pattern(100)};
    source.FailAt = 0;
    RecordingTarget target;
    const Common::Error error = RestorePlainStream(source, target, INT64_MAX, nullptr);
    EXPECT_EQ(error.GetCode(), FileErrorRead);
    // The source's own text must arrive unchanged; the copy takes the error out and does not
    // replace it with a general one.
    EXPECT_EQ(error.GetText(), u"chunk read failed");
    EXPECT_TRUE(target.WriteSizes.empty());
  }
  {
    SCOPED_TRACE("disk full");
    ByteChunkFile source{Pattern(100)};
    RecordingTarget target;
    target.ShortWriteAt = 1;
    const Common::Error error = RestorePlainStream(source, target, INT64_MAX, nullptr);
    EXPECT_EQ(error.GetCode(), FileErrorDiskFull);
    EXPECT_EQ(error.GetText(), FileErrorText(FileErrorDiskFull));
    EXPECT_FALSE(target.HasError()) << "the error is taken out of the target";
  }
  {
    SCOPED_TRACE("target refuses");
    // 20000 bytes make pieces of 16384 and 3616, so the refusal meets the second write, after one
    // piece has already succeeded.
    ByteChunkFile source{Pattern(20000)};
    RecordingTarget target;
    target.FailWriteAt = 2;
    const Common::Error error = RestorePlainStream(source, target, INT64_MAX, nullptr);
    EXPECT_EQ(error.GetCode(), FileErrorAccessDenied);
    EXPECT_EQ(error.GetText(), u"write refused");
  }
}

// ---- Windows backup streams ----

class WindowsStreamRestoreContract : public ::testing::Test {
 protected:
  // Runs one stream against the fixture's processor and target. The source is moved into the call
  // and is gone once that statement ends, so ownership is checked for failing and cancelled
  // streams as well as for good ones.
  Common::Error Apply(Bytes stream, BackupCallback* callback = nullptr) {
    auto source = std::make_unique<ByteChunkFile>(std::move(stream));
    source->Destroyed = &Destroyed;
    const Common::Error error =
        RestoreWindowsStream(Processor, std::move(source), Target, callback);
    EXPECT_EQ(Destroyed, 1) << "the stream owns its source";
    return error;
  }

  ProcessorDouble Processor;
  RecordingTarget Target;
  int Destroyed = 0;
};

TEST_F(WindowsStreamRestoreContract, DataRecordIsTheFile) {
  // The header is spelled out by hand, so its layout is tested without the record helper: Id 1,
  // Attributes 78 56 34 12 read as 0x12345678, Size 10 in eight bytes, and NameSize 0.
  Bytes stream = {0x01, 0x00, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12, 0x0a, 0x00,
                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  PutText(stream, "0123456789");
  EXPECT_TRUE(Apply(stream).IsEmpty());
  EXPECT_EQ(Target.Contents, Text("0123456789"));
  EXPECT_EQ(Target.WriteSizes, (std::vector<uint64_t>{10}));
  EXPECT_TRUE(Target.Seeks.empty()) << "no hole to fill at the end";
  ASSERT_EQ(Processor.Headers.size(), 1u);
  EXPECT_EQ(Processor.Headers[0].Id, 1u);
  EXPECT_EQ(Processor.Headers[0].Attributes, 0x12345678u);
  EXPECT_EQ(Processor.Headers[0].Size, 10);
  EXPECT_EQ(Processor.Headers[0].NameSize, 0u);
}

TEST_F(WindowsStreamRestoreContract, SparseBlocksLeaveHolesAndTheFileGetsItsLength) {
  EXPECT_TRUE(Apply(Concat({SparseBlock(0, Text("abcd")), SparseBlock(100, Text("efgh")),
                            SparseBlock(200, {})}))
                  .IsEmpty());
  // The first block ends at 4, so reaching offset 100 takes a seek of 96, and the second block
  // ends at 104. The empty block at 200 only moves the expected end. When the stream runs out, a
  // seek of 200 - 104 - 1 = 95 stops at 199, and one zero byte gives the file its 200 bytes.
  EXPECT_EQ(Target.WriteSizes, (std::vector<uint64_t>{4, 4, 1}));
  EXPECT_EQ(Target.Seeks, (std::vector<int64_t>{96, 95}));
  Bytes expected(200, 0);
  std::copy_n(Text("abcd").begin(), 4, expected.begin());
  std::copy_n(Text("efgh").begin(), 4, expected.begin() + 100);
  EXPECT_EQ(Target.Contents, expected);
}

TEST_F(WindowsStreamRestoreContract, OtherStreamsAreSkipped) {
  RecordingCallback callback;
  EXPECT_TRUE(Apply(Concat({WindowsStreamRecord(4, 10, {}, Pattern(10)),
                            DataRecord(Pattern(5), {'n', 0, 'm', 0}),
                            WindowsStreamRecord(4, 0, {'x', 0}), DataRecord(Text("abc"))}),
                    &callback)
                  .IsEmpty());
  EXPECT_EQ(Target.Contents, Text("abc"));
  // Each skip must cover name and data exactly, here 10, 5 + 4 and 0 + 2 bytes. One byte off, and
  // the next header would be decoded from the wrong place.
  EXPECT_EQ(Processor.Headers.size(), 4u);
  // Skipped bytes are not reported: only the 3 bytes that reach the target count as progress.
  EXPECT_EQ(callback.Progress, (std::vector<uint64_t>{3}));
}

TEST_F(WindowsStreamRestoreContract, NativeRecordsAreNotAppliedAgain) {
  // A record the processor accepts must also be consumed by it, because the restore goes straight
  // on to read the next header. Here that means the five payload bytes of record 7.
  Processor.ApplyId = 7;
  EXPECT_TRUE(Apply(Concat({WindowsStreamRecord(7, 5, {}, Text("XXXXX")), DataRecord(Text("abc"))}))
                  .IsEmpty());
  EXPECT_EQ(Target.Contents, Text("abc"));
  EXPECT_EQ(Processor.Headers.size(), 2u);

  // Only FileErrorNotSupported hands a record back to the general code. Another error from the
  // processor, such as this one, ends the restore before anything is written.
  ProcessorDouble failing;
  failing.FailWith = MakeFileError(FileErrorSeek, TALVERN_LOCATION);
  RecordingTarget target;
  EXPECT_EQ(RestoreWindowsStream(failing, std::make_unique<ByteChunkFile>(DataRecord(Text("abc"))),
                                 target, nullptr)
                .GetCode(),
            FileErrorSeek);
  EXPECT_TRUE(target.WriteSizes.empty());
}

TEST_F(WindowsStreamRestoreContract, MalformedStreamsAreRefused) {
  struct Case {
    const char* What;
    Bytes Stream;
    uint32_t Code;
  };
  // Contradictory numbers give FileErrorCorrupted, while a stream that simply runs out gives
  // FileErrorEndOfFile. A sparse block needs 8 bytes for its offset alone, so 7 is refused; offset
  // 50 lies before the previous end of 60; and at INT64_MAX - 2 only 2 more bytes fit, not 10.
  const Case cases[] = {
      {"sparse block of 7 bytes", SparseBlock(0, {}, 7), FileErrorCorrupted},
      {"block before the end of the last",
       Concat({SparseBlock(0, Pattern(60)), SparseBlock(50, Pattern(4))}), FileErrorCorrupted},
      {"negative data size", WindowsStreamRecord(WindowsStreamData, -1), FileErrorCorrupted},
      {"negative block offset", SparseBlock(-5, Pattern(4)), FileErrorCorrupted},
      {"block whose end overflows", SparseBlock(INT64_MAX - 2, Pattern(10)), FileErrorCorrupted},
      {"skipped stream of negative size", WindowsStreamRecord(4, -5), FileErrorCorrupted},
      {"header of 12 bytes at the end", Concat({DataRecord(Text("abc")), Bytes(12, 1)}),
       FileErrorEndOfFile},
      {"data shorter than its size",
       Concat({WindowsStreamRecord(WindowsStreamData, 10), Text("abc")}), FileErrorEndOfFile},
      {"sparse offset cut short",
       Concat({WindowsStreamRecord(WindowsStreamSparseBlock, 12), Bytes(3, 0)}),
       FileErrorEndOfFile},
      {"skipped stream cut short", Concat({WindowsStreamRecord(4, 100), Bytes(10, 0)}),
       FileErrorEndOfFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    ProcessorDouble processor;
    RecordingTarget target;
    EXPECT_EQ(
        RestoreWindowsStream(processor, std::make_unique<ByteChunkFile>(c.Stream), target, nullptr)
            .GetCode(),
        c.Code);
    // Blocks placed before the faulty record stay in the target. The bound comes from the
    // overlapping case, whose first block of 60 bytes is written before the second is refused.
    EXPECT_LE(target.Contents.size(), 60u);
  }
}

TEST_F(WindowsStreamRestoreContract, SkippedStreamWhoseLengthOverflowsIsCorrupt) {
  // The size alone is still in range, but with the 4 name bytes the total would pass INT64_MAX.
  // The check compares the size with INT64_MAX - 4, so the addition never overflows and the record
  // is refused before any skipping. Without a name, the same size would be accepted and then fail
  // at the end of the source.
  EXPECT_EQ(Apply(WindowsStreamRecord(4, INT64_MAX, Bytes(4, 'n'))).GetCode(), FileErrorCorrupted);
  EXPECT_TRUE(Target.WriteSizes.empty());
}

TEST_F(WindowsStreamRestoreContract, CancellationKeepsThePiecesWritten) {
  RecordingCallback callback;
  callback.CancelAtCheck = 3;  // before the second piece
  const Bytes contents = Pattern(40000);
  EXPECT_EQ(Apply(DataRecord(contents), &callback).GetCode(), FileErrorCanceled);
  EXPECT_EQ(Target.Contents, Bytes(contents.begin(), contents.begin() + 16384));
  EXPECT_EQ(callback.Progress, (std::vector<uint64_t>{16384}));
}

TEST_F(WindowsStreamRestoreContract, LongDataGoesInPiecesWithProgress) {
  const Bytes contents = Pattern(40000);
  RecordingCallback callback;
  EXPECT_TRUE(Apply(SparseBlock(10, contents), &callback).IsEmpty());
  // The hole before the block is made by one seek and adds nothing to writes or progress. The
  // block's size of 40008 less its 8 offset bytes leaves 40000, split as 16384 + 16384 + 7232.
  EXPECT_EQ(Target.Seeks, (std::vector<int64_t>{10}));
  EXPECT_EQ(Target.WriteSizes, (std::vector<uint64_t>{16384, 16384, 7232}));
  EXPECT_EQ(callback.Progress, (std::vector<uint64_t>{16384, 16384, 7232}));
  EXPECT_EQ(Bytes(Target.Contents.begin() + 10, Target.Contents.end()), contents);
}

TEST_F(WindowsStreamRestoreContract, FailuresOfSourceAndTarget) {
  Target.ShortWriteAt = 1;
  EXPECT_EQ(Apply(DataRecord(Text("abcdef"))).GetCode(), FileErrorDiskFull);

  auto source = std::make_unique<ByteChunkFile>(DataRecord(Text("abcdef")));
  // The header takes the first 20 bytes, so the failure falls inside the data and reaches the
  // caller through the piece copy rather than the header read.
  source->FailAt = 22;
  RecordingTarget target;
  const Common::Error error = RestoreWindowsStream(Processor, std::move(source), target, nullptr);
  EXPECT_EQ(error.GetCode(), FileErrorRead);
  EXPECT_EQ(error.GetText(), u"chunk read failed");
}

}  // namespace
