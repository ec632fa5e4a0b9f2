#pragma once

// The operand records of the control codes that files and directories
// answer: those the file utilities send (file_utilities.h) and those the
// POSIX file and directory answer. Fields marked out are written by the answering object,
// and only when the request succeeds; an object that holds an error answers
// none of them.
//
// Each is a standard-layout struct whose first member is the
// control_code_record (control_code.h), so the answering object turns the
// pointer its IOCTL receives back into the record with a reinterpret_cast.
// The layouts are those of the records in memory: the 64-bit code, then the
// operands in order at their natural alignment.

#include <cstdint>
#include <type_traits>

#include "file/control_code.h"

// "GUFL", to an open file: the answer is the inode flags of the file
// (FS_IOC_GETFLAGS on POSIX).
struct inode_flags_record {
  control_code_record Control{ControlCodeGetInodeFlags};
  uint32_t Flags = 0;  // out
};

// "GMFN" (Value out, sent as 0) and "SMFN" (Value in), to a directory's
// writing side: a value of the entry Name (borrowed for the call).
struct entry_value_record {
  control_code_record Control;
  const char16_t* Name;
  uint32_t Value;
};

// "SMUF", to an open file: a value for the file.
struct file_value_record {
  control_code_record Control{ControlCodeSetFileValue};
  uint32_t Value = 0;  // in
};

// "SUFL": sets the inode flags of the file (FS_IOC_SETFLAGS).
struct set_inode_flags_record {
  control_code_record Control{ControlCodeSetInodeFlags};
  uint32_t Flags = 0;
};

// "UIOC": ioctl(descriptor, Request, Argument) as it stands. Its failure is
// reported in the record only, never in the file's last error.
struct device_request_record {
  control_code_record Control{ControlCodeDeviceRequest};
  int32_t Request = 0;
  uint32_t NotRead = 0;
  uint64_t Argument = 0;
  int32_t Result = 0;       // out: what ioctl returned
  int32_t ErrorNumber = 0;  // out: errno, when Result is not 0
};

// "SAMI" has no fields: a bare control_code_record switches the descriptor
// to append mode.

// "GSEC": where the current position lies on the device, in 512-byte
// sectors.
struct get_sector_record {
  control_code_record Control{ControlCodeGetSector};
  uint64_t Sector = 0;  // out: all ones when the position lies in a hole
  uint64_t Count = 0;   // out: sectors from there to the end of its block
  uint8_t Flag = 0;     // out: always 0
};

// "SDAT": releases the storage of a range; the file's size stays.
struct release_range_record {
  control_code_record Control{ControlCodeReleaseRange};
  uint64_t Offset = 0;
  uint64_t Length = 0;
};

// "SFTM": sets the file's times, in milliseconds since 1970-01-01 UTC
// (earlier times are negative).
struct set_file_times_record {
  control_code_record Control{ControlCodeSetFileTimes};
  int64_t ModificationTime = 0;
  uint64_t NotRead = 0;
  int64_t AccessTime = 0;
};

// "STME", to a directory: sets the times of the entry Name (borrowed for
// the call), in milliseconds since 1970-01-01 UTC.
struct set_entry_times_record {
  control_code_record Control{ControlCodeSetEntryTimes};
  const char16_t* Name = nullptr;
  int64_t ModificationTime = 0;
  uint64_t NotRead = 0;
  int64_t AccessTime = 0;
};

// "GSYP", to a directory: the device of the file system that holds the
// directory, or its nearest existing ancestor when it does not exist.
struct system_path_record {
  control_code_record Control{ControlCodeGetSystemPath};
  uint64_t NotRead1 = 0;
  uint64_t NotRead2 = 0;
  const char16_t* PathText = nullptr;  // out: the directory's GetPathText
  uint32_t Major = 0;                  // out
  uint32_t Minor = 0;                  // out
};

// "GFST", to a directory: the type of the file system that holds it, upper
// case, zero-terminated ("EXT2", "TMPFS"; empty when the type is not known).
struct file_system_type_record {
  control_code_record Control{ControlCodeGetFileSystemType};
  char16_t Name[16] = {};  // out; room for the longest name
};

static_assert(std::is_standard_layout_v<inode_flags_record> &&
              std::is_standard_layout_v<entry_value_record> &&
              std::is_standard_layout_v<file_value_record> &&
              std::is_standard_layout_v<set_inode_flags_record> &&
              std::is_standard_layout_v<device_request_record> &&
              std::is_standard_layout_v<get_sector_record> &&
              std::is_standard_layout_v<release_range_record> &&
              std::is_standard_layout_v<set_file_times_record> &&
              std::is_standard_layout_v<set_entry_times_record> &&
              std::is_standard_layout_v<system_path_record> &&
              std::is_standard_layout_v<file_system_type_record>);
