#pragma once

// For fuzz targets whose parsers open descriptors or start threads of their
// own: an input that leaves one behind is a finding, and later inputs would
// run in a process that differs from the one a single replay starts with.

#include <dirent.h>
#include <time.h>

#include <cstddef>
#include <memory>

namespace FuzzSeeds {

// The entries of a directory of /proc/self, not counting "." and "..".
inline size_t CountEntries(const char* directory) {
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(directory), closedir);
  if (listing == nullptr) {
    return 0;
  }
  size_t count = 0;
  while (const dirent* entry = readdir(listing.get())) {
    count += entry->d_name[0] != '.' ? 1 : 0;
  }
  return count;
}

// The descriptors open in this process now, not counting the one that the
// listing itself holds.
inline size_t OpenDescriptorCount() { return CountEntries("/proc/self/fd") - 1; }

// The threads of this process now.
inline size_t ThreadCount() { return CountEntries("/proc/self/task"); }

// Whether the process is down to count threads within a second. A thread
// that was joined may still be listed for a moment: the kernel wakes the
// joiner before it takes the thread's entry away, and tells no one when it
// has, so this looks again every 50 microseconds.
inline bool ThreadsSettleAt(size_t count) {
  constexpr timespec Pause{0, 50'000};
  for (int looks = 0; ThreadCount() != count; ++looks) {
    if (looks == 20'000) {
      return false;
    }
    nanosleep(&Pause, nullptr);
  }
  return true;
}

}  // namespace FuzzSeeds
