#pragma once

// The identifier that the POSIX directory gives to a directory entry: the
// entry's UTF-16 name and its native name, the bytes the system knows it by.
//
// Both names live in one immutable block that every clone shares, freed
// with the last identifier that refers to it; the count is atomic, so
// identifiers of one block may be cloned and destroyed on any threads. All
// identifiers without names share one process-wide block.

#include <cstddef>

#include "file/dir.h"

class the_identifier : public file_identifier {
 public:
  // name (null counts as empty) and the count bytes of native, which
  // normally include the native name's terminating zero byte. Throws
  // std::bad_alloc when the block cannot be allocated.
  the_identifier(const char16_t* name, const char* native, size_t count);
  ~the_identifier() override;
  the_identifier& operator=(const the_identifier&) = delete;

  // Shares the block; null when out of memory.
  file_identifier* Clone() const override;

  // The UTF-16 name, zero-terminated; never null.
  const char16_t* GetName() const;
  // The native bytes, or null when the identifier was made with none.
  const char* GetNativeName() const;

 private:
  struct Block;
  // The block that every identifier without names shares.
  static Block& EmptyBlock();
  the_identifier(const the_identifier& other) noexcept;

  Block* Shared;
};
