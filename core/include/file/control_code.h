#pragma once

// The record that every IOCTL of a file or directory takes.
//
// A control-code record lives in the caller's memory. Its first field is a
// 64-bit code of four ASCII letters, the first letter in the lowest byte and
// the four upper bytes zero, so "GUFL" is stored as the bytes 'G' 'U' 'F' 'L'
// 0 0 0 0. The operands of the code follow in the fields after it, and the
// object that answers writes its results back into the same record. A code
// that an object does not know ends in its IOCTL default, which records
// "not supported" (file_object keeps an earlier error there, directories
// replace it).
//
// A record for one code is a standard-layout struct whose first member is a
// control_code_record; IOCTL receives the address of that member.

#include <cstdint>

struct control_code_record {
  uint64_t Code;
};

// The code of four letters, first letter lowest.
consteval uint64_t MakeControlCode(const char (&letters)[5]) {
  return static_cast<uint64_t>(static_cast<unsigned char>(letters[0])) |
         static_cast<uint64_t>(static_cast<unsigned char>(letters[1])) << 8 |
         static_cast<uint64_t>(static_cast<unsigned char>(letters[2])) << 16 |
         static_cast<uint64_t>(static_cast<unsigned char>(letters[3])) << 24;
}

// Every code the system sends. To a file:
inline constexpr uint64_t ControlCodeGetInodeFlags = MakeControlCode("GUFL");
inline constexpr uint64_t ControlCodeSetInodeFlags = MakeControlCode("SUFL");
inline constexpr uint64_t ControlCodeDeviceRequest = MakeControlCode("UIOC");
inline constexpr uint64_t ControlCodeSetAppendMode = MakeControlCode("SAMI");
inline constexpr uint64_t ControlCodeGetSector = MakeControlCode("GSEC");
inline constexpr uint64_t ControlCodeReleaseRange = MakeControlCode("SDAT");
inline constexpr uint64_t ControlCodeSetFileTimes = MakeControlCode("SFTM");
inline constexpr uint64_t ControlCodeSetFileValue = MakeControlCode("SMUF");
// To a directory:
inline constexpr uint64_t ControlCodeSetEntryTimes = MakeControlCode("STME");
inline constexpr uint64_t ControlCodeBackup = MakeControlCode("BKUP");
inline constexpr uint64_t ControlCodeRestore = MakeControlCode("RSTR");
inline constexpr uint64_t ControlCodeGetSystemPath = MakeControlCode("GSYP");
inline constexpr uint64_t ControlCodeGetFileSystemType = MakeControlCode("GFST");
// To a directory's writing side:
inline constexpr uint64_t ControlCodeGetEntryValue = MakeControlCode("GMFN");
inline constexpr uint64_t ControlCodeSetEntryValue = MakeControlCode("SMFN");
