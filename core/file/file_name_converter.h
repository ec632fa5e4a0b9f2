#pragma once

// The process's file-name converter: one ICU converter that serves both
// directions, opened by the first conversion that needs it and then kept
// for the life of the process, and the lock that every conversion through
// it holds (conversions run one at a time for the whole process).
//
// Opened, the converter decodes every byte it cannot decode as one unit of
// its own: U+F800 + b for b of 0x80 or more, b itself below (the callers
// spell such bytes back the same way). Encoding stops at the first
// character the charset cannot represent, also one that Unicode calls
// ignorable, which fails that conversion.

#include <unicode/ucnv.h>

#include <cstdint>

namespace FileNameConverter {

// The unit that stands for a byte the converter could not decode.
constexpr char16_t UndecodableByteUnit(uint8_t byte) {
  return byte >= 0x80 ? static_cast<char16_t>(0xF800 + byte) : static_cast<char16_t>(byte);
}

// Whether the converter is open. Read without the lock; once true, the
// converter stays open (outside tests).
bool IsOpen();

// Holds the converter lock for its life. The lock is recursive, so a
// conversion may run another inside. Waiting for it is no cancellation
// point. Throws std::bad_alloc only, from a lock that has to wait and cannot
// allocate its semaphore.
class Access {
 public:
  Access();
  ~Access();
  Access(const Access&) = delete;
  Access& operator=(const Access&) = delete;

  // The converter, opened now if it is not yet; null when ICU cannot open
  // it or install its callbacks, which the next conversion tries again.
  // Valid while this Access lives.
  UConverter* Get();
};

}  // namespace FileNameConverter
