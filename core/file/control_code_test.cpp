/*
 * Pins the memory layout of control codes and of the records built on them. Codes and operands are
 * compared as raw bytes, so a changed value, width or field order shows up here. The expected
 * bytes hold on a little-endian machine.
 */
#include "file/control_code.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace {

// Each code spells four letters in memory order and fills the upper half of its 64 bits with
// zeros.
TEST(ControlCode, FirstLetterInTheLowestByteAndFourZeroBytes) {
  struct Case {
    uint64_t Code;
    unsigned char Bytes[8];
  };
  const Case cases[] = {
      {ControlCodeGetInodeFlags, {'G', 'U', 'F', 'L', 0, 0, 0, 0}},
      {ControlCodeSetInodeFlags, {'S', 'U', 'F', 'L', 0, 0, 0, 0}},
      {ControlCodeDeviceRequest, {'U', 'I', 'O', 'C', 0, 0, 0, 0}},
      {ControlCodeSetAppendMode, {'S', 'A', 'M', 'I', 0, 0, 0, 0}},
      {ControlCodeGetSector, {'G', 'S', 'E', 'C', 0, 0, 0, 0}},
      {ControlCodeReleaseRange, {'S', 'D', 'A', 'T', 0, 0, 0, 0}},
      {ControlCodeSetFileTimes, {'S', 'F', 'T', 'M', 0, 0, 0, 0}},
      {ControlCodeSetFileValue, {'S', 'M', 'U', 'F', 0, 0, 0, 0}},
      {ControlCodeSetEntryTimes, {'S', 'T', 'M', 'E', 0, 0, 0, 0}},
      {ControlCodeBackup, {'B', 'K', 'U', 'P', 0, 0, 0, 0}},
      {ControlCodeRestore, {'R', 'S', 'T', 'R', 0, 0, 0, 0}},
      {ControlCodeGetSystemPath, {'G', 'S', 'Y', 'P', 0, 0, 0, 0}},
      {ControlCodeGetFileSystemType, {'G', 'F', 'S', 'T', 0, 0, 0, 0}},
      {ControlCodeGetEntryValue, {'G', 'M', 'F', 'N', 0, 0, 0, 0}},
      {ControlCodeSetEntryValue, {'S', 'M', 'F', 'N', 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const control_code_record record{c.Code};
    unsigned char bytes[8];
    // Guards the copy below: a record that grew beyond the code would otherwise be compared in
    // part.
    static_assert(sizeof record == sizeof bytes);
    std::memcpy(bytes, &record, sizeof bytes);
    EXPECT_EQ(std::memcmp(bytes, c.Bytes, sizeof bytes), 0) << std::hex << c.Code;
  }
  // The same rule as a number: 'G' is 0x47 and lands in the lowest byte, 'L' is 0x4C and lands in
  // the highest of the four.
  EXPECT_EQ(ControlCodeGetInodeFlags, 0x4C465547u);
}

TEST(ControlCode, OperandsFollowTheCodeInOneRecord) {
  // The form of every record: the code, then the operands.
  struct FlagsRecord {
    control_code_record Header;
    uint32_t Flags;
  };
  // Standard layout guarantees that the header shares the record's address, which casting from the
  // header back to the full record depends on.
  static_assert(std::is_standard_layout_v<FlagsRecord>);
  FlagsRecord record{{ControlCodeGetInodeFlags}, 0x01020304};
  // Eight bytes of code, then the flags directly behind them, lowest byte 0x04 first.
  const unsigned char expected[12] = {'G', 'U', 'F', 'L', 0, 0, 0, 0, 0x04, 0x03, 0x02, 0x01};
  unsigned char bytes[12];
  std::memcpy(bytes, &record, sizeof bytes);
  EXPECT_EQ(std::memcmp(bytes, expected, sizeof bytes), 0);
  EXPECT_EQ(static_cast<void*>(&record.Header), static_cast<void*>(&record));
}

}  // namespace
