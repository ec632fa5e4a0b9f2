#pragma once

// The serialized error form, written by this library for its own failures.
//
// The library stands apart from the runtime that reads its errors, so it
// writes the byte form itself: the version byte 1 and one node of code,
// location id, UTF-8 text and the parameters "$module", "$file", "$func" and
// "$line" (the line only when it is not 0), all integers little-endian.

#include <cstdint>
#include <vector>

namespace ThreadPoolDetail {

// Where a failure was detected, with the tag that tells the sites apart.
struct ErrorSite {
  uint64_t LocationId;
  const char* File;      // may be null: no "$file" entry
  const char* Function;  // may be null: no "$func" entry
  uint32_t Line;
};

// The identity that every node of this library names as its "$module".
inline constexpr const char* ModuleIdentity = "platform_thread_pool";

// One node with code (not 0) and text (null for none). Running out of memory
// throws std::bad_alloc.
std::vector<uint8_t> SerializeOwnError(uint32_t code, const char* text, const ErrorSite& site);

// FNV-1a over the recorded source path: a stable per-file constant.
consteval uint64_t HashSourcePath(const char* path) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (; *path; ++path) {
    hash = (hash ^ static_cast<unsigned char>(*path)) * 0x100000001b3ull;
  }
  return hash;
}

}  // namespace ThreadPoolDetail

#define THREAD_POOL_ERROR_SITE                                                            \
  (::ThreadPoolDetail::ErrorSite{::ThreadPoolDetail::HashSourcePath(__FILE__) + __LINE__, \
                                 __FILE__, __func__, static_cast<uint32_t>(__LINE__)})
