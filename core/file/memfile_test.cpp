// The memory file: contents, positions anywhere, the 1 GiB cap, and the
// last error it records, keeps or ignores.
#include "file/memfile.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "testing/child_process.h"
#include "testing/file_text.h"

namespace {

using Common::CreateMemoryFile;
using Common::MemoryFile;
using Common::MemoryFileCap;

// Checks the memory file with direct calls and text helpers, down to the source file and function
// stored in a recorded error. Tables of cases run on a fresh file per case, so no position, size
// or error carries over. One table of lock and control calls serves two tests, first with an error
// already held and then on a clean file. The cap tests allocate the full 1 GiB, and the failure to
// grow is provoked in a child process that reports the failed step as its exit code.
constexpr char Source[] = "core/file/memfile.cpp";

std::unique_ptr<MemoryFile> NewFile() {
  std::unique_ptr<MemoryFile> file = CreateMemoryFile();
  EXPECT_NE(file, nullptr);
  return file;
}

using FileTesting::Contents;
using FileTesting::Position;
using FileTesting::WriteText;

// The location is captured where the error is made, so moving such a line of the memory file into
// a helper method changes the function name expected here.
void ExpectFileError(const Common::Error& error, uint32_t code, const char* function) {
  ASSERT_EQ(error.GetCode(), code);
  ASSERT_NE(error.GetNode()->File, nullptr);
  EXPECT_STREQ(error.GetNode()->File, Source);
  ASSERT_NE(error.GetNode()->Function, nullptr);
  EXPECT_STREQ(error.GetNode()->Function, function);
  EXPECT_EQ(error.GetText(), MakeFileError(code, TALVERN_LOCATION).GetText());
}

TEST(MemoryFile, NewFileIsEmpty) {
  std::unique_ptr<MemoryFile> file = NewFile();
  EXPECT_EQ(file->GetSize(), 0u);
  EXPECT_EQ(file->GetData(), nullptr);
  EXPECT_EQ(Position(*file), 0u);
  char byte = 'x';
  // Starting at 99 shows that Read sets the count even when it returns early; the 'x' shows in the
  // same way that the buffer is left alone.
  uint64_t done = 99;
  file->Read(&byte, 1, done);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(byte, 'x');
  EXPECT_FALSE(file->HasError());
}

TEST(MemoryFile, WritesOverwriteAndExtendAndReadBack) {
  std::unique_ptr<MemoryFile> file = NewFile();
  EXPECT_EQ(WriteText(*file, "hello"), 5u);
  EXPECT_EQ(Position(*file), 5u);
  EXPECT_EQ(file->SeekSet(3), 3u);
  // Position 3 of "hello" has two bytes left, so "XY" replaces "lo" and "Z" extends the file to 6
  // bytes.
  EXPECT_EQ(WriteText(*file, "XYZ"), 3u);
  EXPECT_EQ(Contents(*file), "helXYZ");
  EXPECT_EQ(file->SeekSet(1), 1u);
  EXPECT_EQ(WriteText(*file, "E"), 1u);
  EXPECT_EQ(Contents(*file), "hElXYZ");

  // The last write left the position at 2, so reading back the whole text needs the rewind.
  EXPECT_EQ(file->Rewind(), 0u);
  char text[16] = {};
  uint64_t done = 0;
  file->Read(text, sizeof text, done);
  EXPECT_EQ(done, 6u);
  EXPECT_EQ(std::string(text, done), "hElXYZ");
  EXPECT_EQ(Position(*file), 6u);
  EXPECT_FALSE(file->HasError());
}

TEST(MemoryFile, ReadsGiveWhatLiesBetweenThePositionAndTheEnd) {
  struct Case {
    int64_t Position;
    uint64_t Size;
    std::string Expected;
    // Written as the unsigned value the file reports: a read at -1 moves nothing and leaves
    // UINT64_MAX.
    uint64_t PositionAfter;
  };
  const Case cases[] = {
      {0, 5, "abcde", 5},
      {0, 10, "abcde", 5},
      {1, 3, "bcd", 4},
      {3, 0, "", 3},
      {4, 10, "e", 5},
      {5, 1, "", 5},
      {6, 1, "", 6},
      {-1, 3, "", UINT64_MAX},
      {INT64_MIN, 3, "", static_cast<uint64_t>(INT64_MIN)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("position " + std::to_string(c.Position) + ", size " + std::to_string(c.Size));
    std::unique_ptr<MemoryFile> file = NewFile();
    ASSERT_EQ(WriteText(*file, "abcde"), 5u);
    file->SeekSet(c.Position);
    // Large enough for the biggest request in the table, 10 bytes.
    char text[16] = {};
    uint64_t done = 99;
    file->Read(text, c.Size, done);
    EXPECT_EQ(std::string(text, done), c.Expected);
    EXPECT_EQ(Position(*file), c.PositionAfter);
    EXPECT_FALSE(file->HasError());
  }
}

TEST(MemoryFile, SeeksSetThePositionWithoutCheckingIt) {
  std::unique_ptr<MemoryFile> file = NewFile();
  ASSERT_EQ(WriteText(*file, "abcde"), 5u);
  EXPECT_EQ(file->SeekEnd(-2), 3u);
  EXPECT_EQ(file->SeekCur(1), 4u);
  // From position 4, six back is -2; the position is kept there and not stopped at 0.
  EXPECT_EQ(file->SeekCur(-6), static_cast<uint64_t>(-2));
  EXPECT_EQ(file->SeekEnd(10), 15u);
  EXPECT_EQ(file->SeekSet(-1), UINT64_MAX);
  // Sums past the signed range wrap rather than overflow.
  EXPECT_EQ(file->SeekSet(INT64_MAX), static_cast<uint64_t>(INT64_MAX));
  // Adding 1 to INT64_MAX gives 2^63 as an unsigned sum, which is the bit pattern of INT64_MIN.
  // The same sum on signed numbers would be undefined.
  EXPECT_EQ(file->SeekCur(1), static_cast<uint64_t>(INT64_MIN));
  // The end is at 5, so the expected value is 2^63 + 4.
  EXPECT_EQ(file->SeekEnd(INT64_MAX), static_cast<uint64_t>(INT64_MAX) + 5);
  EXPECT_EQ(file->GetSize(), 5u);
  EXPECT_FALSE(file->HasError());
}

TEST(MemoryFile, WritePastTheEndFillsTheGapWithZeros) {
  std::unique_ptr<MemoryFile> file = NewFile();
  EXPECT_EQ(file->SeekSet(10), 10u);
  EXPECT_EQ(WriteText(*file, "abc"), 3u);
  EXPECT_EQ(file->GetSize(), 13u);
  // Bytes 0 to 9 were never written and must read as zeros, with the text at 10 to 12.
  EXPECT_EQ(Contents(*file), std::string(10, '\0') + "abc");
  EXPECT_EQ(Position(*file), 13u);
  EXPECT_FALSE(file->HasError());
}

TEST(MemoryFile, WriteAtANegativePositionWritesNothingAndRecordsNothing) {
  std::unique_ptr<MemoryFile> file = NewFile();
  ASSERT_EQ(WriteText(*file, "abc"), 3u);
  // The braces give -1 the same type as INT64_MIN; a list of mixed types could not be looped over
  // like this.
  for (const int64_t position : {int64_t{-1}, INT64_MIN}) {
    file->SeekSet(position);
    EXPECT_EQ(WriteText(*file, "xyz"), 0u);
    EXPECT_EQ(Position(*file), static_cast<uint64_t>(position));
  }
  EXPECT_EQ(Contents(*file), "abc");
  EXPECT_FALSE(file->HasError());
}

TEST(MemoryFile, TruncateCutsOrZeroExtendsAndKeepsThePosition) {
  std::unique_ptr<MemoryFile> file = NewFile();
  ASSERT_EQ(WriteText(*file, "abcdefgh"), 8u);
  file->Truncate(3);
  EXPECT_EQ(Contents(*file), "abc");
  // The position is now five bytes past the new end.
  EXPECT_EQ(Position(*file), 8u);
  // The next write fills from the new end up to the position.
  EXPECT_EQ(WriteText(*file, "Z"), 1u);
  // Bytes 3 to 7 are the filled gap and "Z" lands at the old position 8, for a size of 9.
  EXPECT_EQ(Contents(*file), std::string("abc") + std::string(5, '\0') + "Z");
  file->Truncate(12);
  EXPECT_EQ(Contents(*file),
            std::string("abc") + std::string(5, '\0') + "Z" + std::string(3, '\0'));
  EXPECT_EQ(Position(*file), 9u);
  file->Truncate(0);
  EXPECT_EQ(file->GetSize(), 0u);
  // An emptied file answers null just as a new one does, so callers must not take null as a sign
  // that nothing was ever written.
  EXPECT_EQ(file->GetData(), nullptr);
  EXPECT_FALSE(file->HasError());
}

// Each case runs on a fresh file, one at a time, so that no more than one
// 1 GiB buffer lives at once.
TEST(MemoryFile, TheOneGibibyteCap) {
  struct Case {
    const char* Name;
    uint64_t TruncateFirst;  // 0: none
    int64_t Position;
    uint64_t WriteSize;
    uint64_t Done;
    uint64_t SizeAfter;
  };
  // A signed copy of the cap, since positions are signed and the cases add to it and subtract from
  // it.
  const int64_t cap = static_cast<int64_t>(MemoryFileCap);
  const Case cases[] = {
      {"crossing write is cut at the cap", 0, cap - 2, 5, 2, MemoryFileCap},
      {"write ending at the cap is whole", 0, cap - 3, 3, 3, MemoryFileCap},
      {"write at the cap writes nothing", 0, cap, 1, 0, 0},
      {"write beyond the cap writes nothing", 0, cap + 7, 1, 0, 0},
      {"full file: last byte can be rewritten", MemoryFileCap, cap - 1, 4, 1, MemoryFileCap},
      {"full file: write at its end writes nothing", MemoryFileCap, cap, 4, 0, MemoryFileCap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::unique_ptr<MemoryFile> file = NewFile();
    if (c.TruncateFirst != 0) {
      // Fills the file to the cap with zeros in one step, which a write past the end could not do
      // without storing bytes of its own.
      file->Truncate(c.TruncateFirst);
      ASSERT_FALSE(file->HasError());
      ASSERT_EQ(file->GetSize(), c.TruncateFirst);
    }
    file->SeekSet(c.Position);
    const char bytes[] = "WXYZA";
    uint64_t done = 99;
    // At cap - 2, five bytes asked give 2 done; on the full file at cap - 1, four asked give 1 and
    // the size stays the same.
    file->Write(bytes, c.WriteSize, done);
    EXPECT_EQ(done, c.Done);
    EXPECT_EQ(file->GetSize(), c.SizeAfter);
    // The position moves by what was stored, so a write cut at the cap ends exactly on it.
    EXPECT_EQ(Position(*file), static_cast<uint64_t>(c.Position) + c.Done);
    EXPECT_FALSE(file->HasError());
    // The cases that write nothing into a new file leave it empty, where GetData gives null and
    // there is nothing to compare.
    if (c.Done != 0) {
      const uint8_t* data = file->GetData();
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(data) + c.Position, c.Done),
                std::string(bytes, c.Done));
      // Here the write itself made the gap, so its first and last bytes are checked; in the other
      // cases the truncation had already filled the file.
      if (c.TruncateFirst == 0) {
        EXPECT_EQ(data[0], 0u);
        EXPECT_EQ(data[c.Position - 1], 0u);
      }
    }
  }
}

TEST(MemoryFile, TruncateUpToTheCapSucceedsAndBeyondItRecordsAWriteError) {
  {
    // The enclosing block frees this 1 GiB buffer before the loop below makes its files.
    std::unique_ptr<MemoryFile> file = NewFile();
    file->Truncate(MemoryFileCap);
    EXPECT_FALSE(file->HasError());
    EXPECT_EQ(file->GetSize(), MemoryFileCap);
    ASSERT_NE(file->GetData(), nullptr);
    EXPECT_EQ(file->GetData()[MemoryFileCap - 1], 0u);
  }
  // One byte past the cap and the largest possible length: both must be refused before the buffer
  // is resized.
  for (const uint64_t length : {MemoryFileCap + 1, uint64_t{UINT64_MAX}}) {
    SCOPED_TRACE(length);
    std::unique_ptr<MemoryFile> file = NewFile();
    ASSERT_EQ(WriteText(*file, "abcde"), 5u);
    file->Truncate(length);
    ExpectFileError(file->GetLastError(), FileErrorWrite, "Truncate");
    EXPECT_EQ(Contents(*file), "abcde");
    EXPECT_EQ(Position(*file), 5u);

    // The file now refuses to write until the error is taken out.
    EXPECT_EQ(WriteText(*file, "f"), 0u);
    EXPECT_EQ(Contents(*file), "abcde");
    // Setting the empty error clears the held one. The position is still 5, so "f" is appended.
    file->SetLastError(Common::NoError);
    EXPECT_EQ(WriteText(*file, "f"), 1u);
    EXPECT_EQ(Contents(*file), "abcdef");
  }
}

// A call with the name shown when it fails. The call may check its own results, while the loop
// that runs it checks the error and the contents afterwards.
struct FileCall {
  const char* Operation;
  std::function<void(MemoryFile&)> Call;
};

// The operations that the memory file leaves to the interfaces' defaults.
const FileCall LockAndControlCalls[] = {
    {"LockShared", [](MemoryFile& f) { f.LockShared(0, 1, false); }},
    {"LockExclusive", [](MemoryFile& f) { f.LockExclusive(0, 1, true); }},
    {"Unlock", [](MemoryFile& f) { f.Unlock(0, 1); }},
    {"IOCTL",
     [](MemoryFile& f) {
       control_code_record record{ControlCodeSetFileValue};
       f.IOCTL(&record);
     }},
};

// While an error is held, Read, Write and Truncate do nothing and keep it,
// as do the defaults; seeks, GetSize and GetData still answer.
TEST(MemoryFile, AnErrorStopsReadsWritesAndTruncatesButNotSeeks) {
  const FileCall cases[] = {
      {"Read",
       [](MemoryFile& f) {
         char text[4] = {};
         uint64_t done = 99;
         f.Read(text, sizeof text, done);
         EXPECT_EQ(done, 0u);
         // The buffer must stay as it was, although the file has bytes to give at position 0.
         EXPECT_EQ(text[0], '\0');
       }},
      {"Write", [](MemoryFile& f) { EXPECT_EQ(WriteText(f, "xyz"), 0u); }},
      {"Write past the end",
       [](MemoryFile& f) {
         // The seek still works with the error held. If the write went through, the file would
         // grow to 103 bytes and the contents check would fail.
         f.SeekSet(100);
         EXPECT_EQ(WriteText(f, "xyz"), 0u);
       }},
      {"Truncate shorter", [](MemoryFile& f) { f.Truncate(1); }},
      {"Truncate longer", [](MemoryFile& f) { f.Truncate(100); }},
      {"Truncate beyond the cap", [](MemoryFile& f) { f.Truncate(MemoryFileCap + 1); }},
      {"Flush", [](MemoryFile& f) { f.Flush(); }},
      {"seeks",
       [](MemoryFile& f) {
         // The contents are 3 bytes long, so one before the end is 2 and one further back is 1.
         EXPECT_EQ(f.SeekEnd(-1), 2u);
         EXPECT_EQ(f.SeekCur(-1), 1u);
         EXPECT_EQ(f.Rewind(), 0u);
         EXPECT_EQ(f.SeekSet(3), 3u);
         EXPECT_EQ(f.GetSize(), 3u);
         ASSERT_NE(f.GetData(), nullptr);
         EXPECT_EQ(f.GetData()[0], 'a');
       }},
  };
  // Shared by both tables. A failed ASSERT inside leaves only this lambda, so the remaining cases
  // still run.
  auto check = [](const FileCall& c) {
    SCOPED_TRACE(c.Operation);
    std::unique_ptr<MemoryFile> file = NewFile();
    ASSERT_EQ(WriteText(*file, "abc"), 3u);
    // The memory file's own code records write and not-enough-memory errors, never this code, so
    // the held error cannot be mixed up with one of those.
    const Common::Error held = MakeFileError(FileErrorRead, TALVERN_LOCATION);
    file->SetLastError(held);
    // At position 0 there is something to read, so a count of 0 can only come from the held error
    // and not from the end of the file.
    file->Rewind();
    c.Call(*file);
    // The node is compared and not the code, so an error replaced by an equal one is noticed too.
    EXPECT_EQ(file->GetLastError().GetNode(), held.GetNode());
    EXPECT_EQ(Contents(*file), "abc");
  };
  for (const FileCall& c : cases) {
    check(c);
  }
  for (const FileCall& c : LockAndControlCalls) {
    check(c);
  }
}

TEST(MemoryFile, LocksAndControlCodesAreNotSupported) {
  for (const FileCall& c : LockAndControlCalls) {
    SCOPED_TRACE(c.Operation);
    // A new file for each call, because an error left by the one before would hide whether this
    // call recorded its own.
    std::unique_ptr<MemoryFile> file = NewFile();
    c.Call(*file);
    EXPECT_EQ(file->GetLastError().GetCode(), FileErrorNotSupported);
  }
  std::unique_ptr<MemoryFile> file = NewFile();
  // Flush is left to the default like the calls above, but it succeeds without recording anything.
  file->Flush();
  EXPECT_FALSE(file->HasError());
}

// Runs check in a child whose address space has room for little more than
// what it holds now, so that growing to 1 GiB fails. The exit code of the
// child is the number of the first failed step, or 0.
int RunWithLittleAddressSpace(const std::function<int()>& check) {
  return FileTesting::RunInChild([&check] {
    // The first field of statm is the total size of the address space in pages; it stays 0 here if
    // the file cannot be read.
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    statm >> pages;
    // 64 MiB of room is enough for the small allocations of the checks, such as strings and
    // errors, but far from the 1 GiB that the tests ask for.
    const rlim_t limit = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) + (64u << 20);
    const rlimit space{limit, limit};
    if (pages == 0 || setrlimit(RLIMIT_AS, &space) != 0) {
      // Kept apart from the step numbers 1 to 5 of the check, so a failed setup can be told from a
      // failed step.
      return 100;
    }
    return check();
  });
}

// The sanitizers' allocators cannot run under a small address-space limit:
// they need the ranges they reserve and stop the process instead of failing
// an allocation.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool CanLimitAddressSpace = false;
#else
constexpr bool CanLimitAddressSpace = true;
#endif

TEST(MemoryFile, RunningOutOfMemoryRecordsTheErrorAndChangesNothing) {
  if (!CanLimitAddressSpace) {
    GTEST_SKIP() << "not under a sanitizer's allocator";
  }
  const int failedStep = RunWithLittleAddressSpace([] {
    // Called directly and not through NewFile: results leave the child as return codes, so a null
    // file must become step 1.
    std::unique_ptr<MemoryFile> file = CreateMemoryFile();
    if (file == nullptr || WriteText(*file, "abc") != 3) {
      return 1;
    }
    // One byte written here would make the size exactly the cap. The cap therefore allows the
    // write, and only the allocation can fail.
    const int64_t far = static_cast<int64_t>(MemoryFileCap) - 1;
    file->SeekSet(far);
    // The failed growth must leave everything in place: no bytes counted, the position not moved
    // and the old contents whole.
    if (WriteText(*file, "x") != 0 || Position(*file) != static_cast<uint64_t>(far) ||
        Contents(*file) != "abc") {
      return 2;
    }
    const Common::Error& error = file->GetLastError();
    // The code is compared first, so the node's fields are read only for the expected error.
    if (error.GetCode() != FileErrorNotEnoughMemory || error.GetNode()->Function == nullptr ||
        std::strcmp(error.GetNode()->Function, "Write") != 0 ||
        std::strcmp(error.GetNode()->File, Source) != 0) {
      return 3;
    }
    // Without this, Truncate would return at once on the held error, and step 4 would fail on a
    // code left by the write.
    file->SetLastError(Common::NoError);
    file->Truncate(MemoryFileCap);
    if (file->GetLastError().GetCode() != FileErrorNotEnoughMemory ||
        std::strcmp(file->GetLastError().GetNode()->Function, "Truncate") != 0 ||
        Contents(*file) != "abc" || Position(*file) != static_cast<uint64_t>(far)) {
      return 4;
    }
    // Once the error is taken out, writes that fit go on.
    file->SetLastError(Common::NoError);
    // The position still lies just below the cap, where another write would fail again; at 3 the
    // file needs to grow by only one byte.
    file->SeekSet(3);
    if (WriteText(*file, "d") != 1 || Contents(*file) != "abcd" || file->HasError()) {
      return 5;
    }
    return 0;
  });
  // On failure the number shown is the step that returned it.
  EXPECT_EQ(failedStep, 0);
}

}  // namespace
