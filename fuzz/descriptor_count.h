#pragma once

// For fuzz targets whose parsers open descriptors of their own: an input
// that leaves one open is a finding, and later inputs would run with a
// process that differs from the one a single replay starts with.

#include <dirent.h>

#include <cstddef>
#include <memory>

namespace FuzzSeeds {

// The descriptors open in this process now, not counting the one that the
// listing itself holds.
inline size_t OpenDescriptorCount() {
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir("/proc/self/fd"), closedir);
  if (listing == nullptr) {
    return 0;
  }
  size_t count = 0;
  while (const dirent* entry = readdir(listing.get())) {
    count += entry->d_name[0] != '.' ? 1 : 0;
  }
  return count - 1;
}

}  // namespace FuzzSeeds
