#pragma once

// The records of the control codes that a POSIX file answers (codes in
// control_code.h). Each is standard layout with the code first; pass the
// address of its Header to IOCTL. Fields marked out are written by the file,
// and only when the request succeeds. While the file holds an error it
// answers none of them.

#include <cstdint>
#include <type_traits>

#include "file/control_code.h"

// "GUFL": the inode flags of the file (FS_IOC_GETFLAGS).
struct get_inode_flags_record {
  control_code_record Header{ControlCodeGetInodeFlags};
  uint32_t Flags = 0;  // out
};

// "SUFL": sets the inode flags of the file (FS_IOC_SETFLAGS).
struct set_inode_flags_record {
  control_code_record Header{ControlCodeSetInodeFlags};
  uint32_t Flags = 0;
};

// "UIOC": ioctl(descriptor, Request, Argument) as it stands. Its failure is
// reported in the record only, never in the file's last error.
struct device_request_record {
  control_code_record Header{ControlCodeDeviceRequest};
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
  control_code_record Header{ControlCodeGetSector};
  uint64_t Sector = 0;  // out: all ones when the position lies in a hole
  uint64_t Count = 0;   // out: sectors from there to the end of its block
  uint8_t Flag = 0;     // out: always 0
};

// "SDAT": releases the storage of a range; the file's size stays.
struct release_range_record {
  control_code_record Header{ControlCodeReleaseRange};
  uint64_t Offset = 0;
  uint64_t Length = 0;
};

// "SFTM": sets the file's times, in milliseconds since 1970-01-01 UTC
// (earlier times are negative).
struct set_file_times_record {
  control_code_record Header{ControlCodeSetFileTimes};
  int64_t ModificationTime = 0;
  uint64_t NotRead = 0;
  int64_t AccessTime = 0;
};

static_assert(std::is_standard_layout_v<get_inode_flags_record> &&
              std::is_standard_layout_v<set_inode_flags_record> &&
              std::is_standard_layout_v<device_request_record> &&
              std::is_standard_layout_v<get_sector_record> &&
              std::is_standard_layout_v<release_range_record> &&
              std::is_standard_layout_v<set_file_times_record>);
