#pragma once

// The operand records of the control codes that the file utilities send
// (file_utilities.h) and that files and directories answer.
//
// Each is a standard-layout struct whose first member is the
// control_code_record (control_code.h), so the answering object turns the
// pointer its IOCTL receives back into the record with a reinterpret_cast.
// The layouts are those of the records in memory: the 64-bit code, then the
// operands in order at their natural alignment.

#include <cstdint>

#include "file/control_code.h"

// "GUFL", to an open file: the answer is the inode flags of the file.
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
