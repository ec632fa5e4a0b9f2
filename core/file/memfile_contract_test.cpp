// The memory file as its header promises it: contents in memory, positions
// anywhere, writes cut at the 1 GiB cap, and the last error it records,
// keeps or ignores.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "common/error.h"
#include "file/error_codes.h"
#include "file/file_utilities.h"
#include "file/memfile.h"
#include "testing/child_process.h"
#include "testing/file_text.h"

namespace {

using Common::CreateMemoryFile;
using Common::MemoryFile;
using Common::MemoryFileCap;

// Drives the memory file through its interface and checks contents, size, position and recorded
// error as separate pieces of state. A seek changes the position alone, a truncation changes the
// size but not the position, and a held error blocks reads, writes and truncations until it is
// taken out. A file made here with contents has its position after them, so a test that reads from
// the start must seek first. The out-of-memory test runs in a child process, because the
// address-space limit it sets would otherwise stay on the whole test run.
std::unique_ptr<MemoryFile> NewFile(const std::string& contents = {}) {
  std::unique_ptr<MemoryFile> file = CreateMemoryFile();
  if (file != nullptr && !contents.empty()) {
    uint64_t done = 0;
    file->Write(contents.data(), contents.size(), done);
    EXPECT_EQ(done, contents.size());
  }
  return file;
}

using FileTesting::Contents;
using FileTesting::Position;
using FileTesting::ReadText;
using FileTesting::WriteText;

// The seeks return a negative position in its unsigned form, so -1 is expected as 2^64 - 1 and -2
// as 2^64 - 2.
uint64_t Unsigned(int64_t position) { return static_cast<uint64_t>(position); }

void ExpectError(const Common::Error& error, uint32_t code, const char* function) {
  ASSERT_EQ(error.GetCode(), code);
  EXPECT_EQ(error.GetText(), std::u16string(FileErrorText(code)));
  ASSERT_NE(error.GetNode()->Function, nullptr);
  // A substring is enough, so the test also accepts a function name that carries more than the
  // bare method name.
  EXPECT_NE(std::strstr(error.GetNode()->Function, function), nullptr)
      << error.GetNode()->Function;
}

TEST(MemoryFileContract, ANewFileIsEmpty) {
  std::unique_ptr<MemoryFile> file = CreateMemoryFile();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->GetSize(), 0u);
  EXPECT_EQ(file->GetData(), nullptr);
  EXPECT_EQ(Position(*file), 0u);
  EXPECT_EQ(ReadText(*file, 4), "");
  EXPECT_FALSE(file->HasError());
}

TEST(MemoryFileContract, WritesOverwriteExtendOrFillTheGapWithZeros) {
  struct Case {
    const char* Name;
    std::string Before;
    int64_t Position;
    std::string Written;
    std::string After;
  };
  const Case cases[] = {
      {"into an empty file", "", 0, "abc", "abc"},
      {"inside", "abcdef", 1, "XY", "aXYdef"},
      {"over the end", "abcdef", 4, "XYZ", "abcdXYZ"},
      {"at the end", "abc", 3, "de", "abcde"},
      {"past the end of an empty file", "", 10, "xyz", std::string(10, '\0') + "xyz"},
      {"past the end", "ab", 5, "c", std::string("ab\0\0\0c", 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::unique_ptr<MemoryFile> file = NewFile(c.Before);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->SeekSet(c.Position), Unsigned(c.Position));
    EXPECT_EQ(WriteText(*file, c.Written), c.Written.size());
    EXPECT_EQ(Contents(*file), c.After);
    EXPECT_EQ(file->GetSize(), c.After.size());
    // The position ends after the written bytes, gap included: "c" written at 5 into "ab" leaves
    // bytes 2 to 4 zero and both size and position at 6.
    EXPECT_EQ(Position(*file), Unsigned(c.Position) + c.Written.size());
    EXPECT_FALSE(file->HasError());
  }
}

TEST(MemoryFileContract, ReadsGiveWhatLiesBetweenThePositionAndTheEnd) {
  struct Case {
    int64_t Position;
    uint64_t Size;
    std::string Read;
  };
  const Case cases[] = {
      {0, 3, "abc"}, {2, 10, "cdef"}, {5, 1, "f"},  {6, 4, ""},
      {100, 4, ""},  {-1, 4, ""},     {-6, 10, ""}, {0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "position " << c.Position << ", size " << c.Size);
    std::unique_ptr<MemoryFile> file = NewFile("abcdef");
    // Needed even for the first case, since filling the file left the position at 6.
    file->SeekSet(c.Position);
    EXPECT_EQ(ReadText(*file, c.Size), c.Read);
    // The position moves by the bytes given, not by those asked for: 10 asked at position 2 gives
    // 4 and ends at 6, while a read at 100 or -1 leaves it there.
    EXPECT_EQ(Position(*file), Unsigned(c.Position) + c.Read.size());
    EXPECT_FALSE(file->HasError());
  }
}

TEST(MemoryFileContract, SeeksSetAnyPositionAndRecordNothing) {
  std::unique_ptr<MemoryFile> file = NewFile("abcde");
  EXPECT_EQ(file->SeekEnd(-2), 3u);
  EXPECT_EQ(ReadText(*file, 10), "de");
  EXPECT_EQ(file->SeekSet(1), 1u);
  // From position 1, three back is -2, which is accepted and kept.
  EXPECT_EQ(file->SeekCur(-3), Unsigned(-2));
  // Counted from the end, 5 + 7, so the negative position before it plays no part.
  EXPECT_EQ(file->SeekEnd(7), 12u);
  EXPECT_EQ(file->SeekSet(-1), Unsigned(-1));
  EXPECT_EQ(file->Rewind(), 0u);
  file->SeekSet(4);
  // Going to 12 did not grow the file; a seek past the end has an effect on the contents only once
  // something is written there.
  EXPECT_EQ(file->GetSize(), 5u);
  EXPECT_FALSE(file->HasError());
}

TEST(MemoryFileContract, ANegativePositionReadsAndWritesNothing) {
  std::unique_ptr<MemoryFile> file = NewFile("abc");
  file->SeekSet(-1);
  EXPECT_EQ(ReadText(*file, 2), "");
  EXPECT_EQ(WriteText(*file, "xy"), 0u);
  EXPECT_EQ(Contents(*file), "abc");
  // A refused write leaves the position too, so a caller has to seek before it can write again.
  EXPECT_EQ(Position(*file), Unsigned(-1));
  EXPECT_FALSE(file->HasError());
}

TEST(MemoryFileContract, TruncateCutsOrZeroExtendsAndLeavesThePosition) {
  std::unique_ptr<MemoryFile> file = NewFile("abcdef");
  file->Truncate(2);
  EXPECT_EQ(Contents(*file), "ab");
  // The cut to 2 bytes leaves the position at 6, four bytes past the new end.
  EXPECT_EQ(Position(*file), 6u);
  // The next write fills from the new end up to the position.
  EXPECT_EQ(WriteText(*file, "Z"), 1u);
  // Bytes 2 to 5 are the filled gap and "Z" lands at 6, which makes the size 7.
  EXPECT_EQ(Contents(*file), std::string("ab\0\0\0\0Z", 7));
  file->Truncate(9);
  EXPECT_EQ(Contents(*file), std::string("ab\0\0\0\0Z\0\0", 9));
  EXPECT_EQ(Position(*file), 7u);
  file->Truncate(0);
  EXPECT_EQ(file->GetSize(), 0u);
  EXPECT_FALSE(file->HasError());
}

TEST(MemoryFileContract, WritesAtOrBeyondTheCapWriteNothingAndRecordNothing) {
  // The write compares the position as an unsigned number. There -1 is 2^64 - 1 and INT64_MIN is
  // 2^63, both far above the cap of 2^30, so one check covers all five.
  const int64_t positions[] = {static_cast<int64_t>(MemoryFileCap),
                               static_cast<int64_t>(MemoryFileCap) + 1, INT64_MAX, -1, INT64_MIN};
  for (const int64_t position : positions) {
    SCOPED_TRACE(testing::Message() << "position " << position);
    std::unique_ptr<MemoryFile> file = NewFile("abc");
    file->SeekSet(position);
    EXPECT_EQ(WriteText(*file, "x"), 0u);
    EXPECT_EQ(Contents(*file), "abc");
    EXPECT_EQ(Position(*file), Unsigned(position));
    EXPECT_FALSE(file->HasError());
  }
}

// The one case that needs the whole gibibyte: a write that crosses the cap
// is cut at it, and a truncation back up to the cap zero-extends.
TEST(MemoryFileContract, AWriteThatCrossesTheCapIsCutAtIt) {
  std::unique_ptr<MemoryFile> file = NewFile();
  ASSERT_NE(file, nullptr);
  // Two bytes below the cap, so "ab" fits and "cde" is dropped without an error; the caller learns
  // of it from the count.
  file->SeekSet(static_cast<int64_t>(MemoryFileCap) - 2);
  EXPECT_EQ(WriteText(*file, "abcde"), 2u);
  EXPECT_FALSE(file->HasError());
  // Stops the test on a wrong size, because the indexes below reach up to the last byte before the
  // cap.
  ASSERT_EQ(file->GetSize(), MemoryFileCap);
  EXPECT_EQ(Position(*file), MemoryFileCap);
  const uint8_t* data = file->GetData();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data[0], 0);
  EXPECT_EQ(data[MemoryFileCap / 2], 0);
  EXPECT_EQ(data[MemoryFileCap - 3], 0);
  EXPECT_EQ(data[MemoryFileCap - 2], 'a');
  EXPECT_EQ(data[MemoryFileCap - 1], 'b');

  // The cap itself is an allowed size; the bytes come back as zeros.
  file->Truncate(MemoryFileCap - 2);
  // The cut dropped "ab" from the last two bytes, and growing again must not bring them back.
  file->Truncate(MemoryFileCap);
  EXPECT_FALSE(file->HasError());
  ASSERT_EQ(file->GetSize(), MemoryFileCap);
  // The pointer is fetched again, since a change of size may move the buffer or leave an old
  // pointer past the end.
  EXPECT_EQ(file->GetData()[MemoryFileCap - 1], 0);
  EXPECT_EQ(file->GetData()[MemoryFileCap - 3], 0);
}

TEST(MemoryFileContract, TruncateBeyondTheCapRecordsAWriteErrorUntilTaken) {
  std::unique_ptr<MemoryFile> file = NewFile("abc");
  file->Truncate(MemoryFileCap + 1);
  ExpectError(file->GetLastError(), FileErrorWrite, "Truncate");
  EXPECT_EQ(Contents(*file), "abc");
  // The position is 3 and there is room, so only the held error can stop this write.
  EXPECT_EQ(WriteText(*file, "d"), 0u);
  EXPECT_EQ(Contents(*file), "abc");

  EXPECT_EQ(TakeLastError(*file).GetCode(), FileErrorWrite);
  // The position is still 3 after the refused calls; the rewind makes "d" replace "a" instead of
  // being appended.
  file->Rewind();
  EXPECT_EQ(WriteText(*file, "d"), 1u);
  EXPECT_EQ(Contents(*file), "dbc");
  // The length is checked against the cap before the buffer is touched, so even the largest value
  // is refused in the same way.
  file->Truncate(UINT64_MAX);
  EXPECT_EQ(file->GetLastError().GetCode(), FileErrorWrite);
}

TEST(MemoryFileContract, AnErrorStopsReadsWritesAndTruncatesButNotTheRest) {
  std::unique_ptr<MemoryFile> file = NewFile("abcdef");
  const Common::Error earlier = MakeFileError(FileErrorCanceled, TALVERN_LOCATION);
  file->SetLastError(earlier);
  file->SeekSet(1);

  EXPECT_EQ(ReadText(*file, 3), "");
  EXPECT_EQ(Position(*file), 1u);
  EXPECT_EQ(WriteText(*file, "XY"), 0u);
  file->Truncate(2);
  file->Flush();
  EXPECT_EQ(Contents(*file), "abcdef");
  EXPECT_EQ(file->GetSize(), 6u);
  EXPECT_EQ(file->SeekEnd(-1), 5u);
  EXPECT_EQ(file->Rewind(), 0u);
  // Comparing nodes shows that the very same error is still held; a new one with an equal code
  // would fail here.
  EXPECT_EQ(file->GetLastError().GetNode(), earlier.GetNode());

  TakeLastError(*file);
  // The rewind above took effect while the error was held, so reading starts at "a" and not at
  // position 1.
  EXPECT_EQ(ReadText(*file, 2), "ab");
}

TEST(MemoryFileContract, LocksAndControlCodesAreNotSupportedAndKeepAnEarlierError) {
  control_code_record record{MakeControlCode("GUFL")};
  struct Case {
    const char* Name;
    // A plain function pointer is enough because the lambdas below capture nothing. The record is
    // passed to each of them, though only the IOCTL case uses it.
    void (*Call)(MemoryFile& file, control_code_record& record);
  };
  const Case cases[] = {
      {"LockShared", [](MemoryFile& f, control_code_record&) { f.LockShared(0, 1, false); }},
      {"LockExclusive", [](MemoryFile& f, control_code_record&) { f.LockExclusive(0, 0, true); }},
      {"Unlock", [](MemoryFile& f, control_code_record&) { f.Unlock(0, 1); }},
      {"IOCTL", [](MemoryFile& f, control_code_record& r) { f.IOCTL(&r); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::unique_ptr<MemoryFile> file = NewFile("abc");
    c.Call(*file, record);
    EXPECT_EQ(file->GetLastError().GetCode(), FileErrorNotSupported);
    EXPECT_EQ(file->GetLastError().GetText(), u"The operation is not supported.");

    const Common::Error earlier = MakeFileError(FileErrorCanceled, TALVERN_LOCATION);
    file->SetLastError(earlier);
    // The first call showed that the operation records an error on a clean file; this one shows
    // that it does not replace one already there.
    c.Call(*file, record);
    EXPECT_EQ(file->GetLastError().GetNode(), earlier.GetNode());
  }
  std::unique_ptr<MemoryFile> file = NewFile();
  // The memory file does not override Flush either, but unlike the locks its default records
  // nothing.
  file->Flush();
  EXPECT_FALSE(file->HasError());
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool UnderASanitizer = true;
#else
constexpr bool UnderASanitizer = false;
#endif

// Growing fails in a child whose address space leaves room for little more
// than it holds.
TEST(MemoryFileContract, RunningOutOfMemoryRecordsTheErrorAndChangesNothing) {
  if (UnderASanitizer) {
    GTEST_SKIP() << "a sanitizer's allocator stops the process instead of failing";
  }
  const int failedStep = FileTesting::RunInChild([] {
    std::unique_ptr<MemoryFile> file = NewFile("abc");
    // The first number in statm is the size of the process's address space in pages.
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    statm >> pages;
    // 128 MiB above the present size leaves room for small allocations, while growing the buffer
    // to nearly 1 GiB must fail.
    const rlim_t limit = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) + (128u << 20);
    const rlimit space{limit, limit};
    if (file == nullptr || pages == 0 || setrlimit(RLIMIT_AS, &space) != 0) {
      return 1;
    }
    // Ten bytes below the cap, so the cap does not cut the one-byte write and only the lack of
    // memory can stop it.
    const int64_t far = static_cast<int64_t>(MemoryFileCap) - 10;
    file->SeekSet(far);
    if (WriteText(*file, "x") != 0 || Position(*file) != Unsigned(far) || Contents(*file) != "abc" ||
        file->GetLastError().GetCode() != FileErrorNotEnoughMemory ||
        std::strstr(file->GetLastError().GetNode()->Function, "Write") == nullptr) {
      return 2;
    }
    // Truncate returns at once while an error is held, and the next check would still find the
    // node that names Write.
    TakeLastError(*file);
    file->Truncate(MemoryFileCap);
    if (file->GetLastError().GetCode() != FileErrorNotEnoughMemory ||
        std::strstr(file->GetLastError().GetNode()->Function, "Truncate") == nullptr ||
        Contents(*file) != "abc" || Position(*file) != Unsigned(far)) {
      return 3;
    }
    return 0;
  });
  EXPECT_EQ(failedStep, 0);
}

}  // namespace
