/*
 * Checks the in-memory file over a three-byte block: what reads return, where seeks land, and how
 * a held error or an unsupported call shows. Each test builds its own file, so position and last
 * error never carry over between tests. Reads go through one helper that returns just the bytes
 * reported as read.
 */
#include "buf_ifile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "file/error_codes.h"

namespace {

// An array, not a string literal, so sizeof gives 3 with no terminating zero counted.
const char Abc[] = {'a', 'b', 'c'};

// Reads up to count bytes; the text of what came.
std::string ReadText(buf_ifile<char>& file, uint64_t count) {
  std::string buffer(count, '\0');
  // A value above the counts used here, so a Read that left done unset would fail the check below.
  uint64_t done = 99;
  file.Read(buffer.data(), count, done);
  EXPECT_LE(done, count);
  return buffer.substr(0, done);
}

TEST(BufIFile, AReadGivesWhatIsLeftThenNothing) {
  buf_ifile<char> file(Abc, sizeof Abc);
  EXPECT_EQ(ReadText(file, 2), "ab");
  EXPECT_EQ(ReadText(file, 10), "c");
  EXPECT_EQ(ReadText(file, 10), "");
  EXPECT_EQ(ReadText(file, 0), "");
  EXPECT_FALSE(file.HasError());
}

// Each seek from position 1; positions are not checked and wrap as unsigned
// numbers do.
TEST(BufIFile, SeeksSetAnyPositionAndReadsOutsideGiveNothing) {
  enum Seek { Set, Cur, End };
  struct Case {
    Seek From;
    int64_t Offset;
    uint64_t Position;
    std::string Read;
  };
  constexpr int64_t Max = std::numeric_limits<int64_t>::max();
  // Cur with -2 from position 1 returns UINT64_MAX, which is held as -1, before the start. Cur
  // with Max gives 2^63, which also turns negative when stored.
  const Case cases[] = {
      {Set, -1, UINT64_MAX, ""},
      {Set, 0, 0, "abc"},
      {Set, 2, 2, "c"},
      {Set, 3, 3, ""},
      {Set, 100, 100, ""},
      {Cur, 1, 2, "c"},
      {Cur, -1, 0, "abc"},
      {Cur, -2, UINT64_MAX, ""},
      {Cur, Max, 1 + static_cast<uint64_t>(Max), ""},
      {End, 0, 3, ""},
      {End, -1, 2, "c"},
      {End, -3, 0, "abc"},
      {End, -4, UINT64_MAX, ""},
      {End, Max, 3 + static_cast<uint64_t>(Max), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.From) + " " + std::to_string(c.Offset));
    buf_ifile<char> file(Abc, sizeof Abc);
    // Starting at 1 keeps the three origins apart: offset -1 gives UINT64_MAX, 0 and 2.
    file.SeekSet(1);
    const uint64_t position = c.From == Set   ? file.SeekSet(c.Offset)
                              : c.From == Cur ? file.SeekCur(c.Offset)
                                              : file.SeekEnd(c.Offset);
    EXPECT_EQ(position, c.Position);
    EXPECT_EQ(ReadText(file, 10), c.Read);
    EXPECT_FALSE(file.HasError());
  }
}

TEST(BufIFile, TheSizeIsMeasuredWithoutMoving) {
  buf_ifile<char> file(Abc, sizeof Abc);
  file.SeekSet(1);
  // The size is found by seeking, so the position must be put back to 1 afterwards.
  EXPECT_EQ(file.GetSize(), 3u);
  EXPECT_EQ(file.SeekCur(0), 1u);
  EXPECT_EQ(ReadText(file, 10), "bc");
  EXPECT_EQ(file.Rewind(), 0u);
  EXPECT_EQ(ReadText(file, 1), "a");

  buf_ifile<char> empty(nullptr, 0);
  EXPECT_EQ(empty.GetSize(), 0u);
  EXPECT_EQ(ReadText(empty, 4), "");
}

TEST(BufIFile, NothingIsReadWhileAnErrorIsHeld) {
  buf_ifile<char> file(Abc, sizeof Abc);
  file.SetLastError(MakeFileError(FileErrorCorrupted, TALVERN_LOCATION));
  EXPECT_EQ(ReadText(file, 10), "");
  // The refused read did not advance, so reading resumes at the first byte once the error is
  // cleared.
  EXPECT_EQ(file.SeekCur(0), 0u);
  file.SetLastError(Common::NoError);
  EXPECT_EQ(ReadText(file, 10), "abc");
}

TEST(BufIFile, LocksAndControlCodesAreNotSupported) {
  buf_ifile<char> file(Abc, sizeof Abc);
  file.LockShared(0, 1, false);
  EXPECT_EQ(file.GetLastError().GetCode(), FileErrorNotSupported);
  // Cleared between calls, so that each check sees the error of its own call and not the one
  // before.
  file.SetLastError(Common::NoError);
  file.Unlock(0, 1);
  EXPECT_EQ(file.GetLastError().GetCode(), FileErrorNotSupported);
  file.SetLastError(Common::NoError);
  file.IOCTL(nullptr);
  EXPECT_EQ(file.GetLastError().GetCode(), FileErrorNotSupported);
}

}  // namespace
