#pragma once

// A writable file that takes at most Capacity bytes in all and then reports
// short writes without an error of its own, as a full device does. Like
// every file it writes nothing while it holds an error.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "file/file.h"

namespace XmlTesting {

class ShortWriteFile : public o_file {
 public:
  explicit ShortWriteFile(uint64_t capacity = std::numeric_limits<uint64_t>::max())
      : Capacity(capacity) {}

  void Write(const void* buffer, uint64_t size, uint64_t& done) override {
    done = 0;
    if (HasError()) {
      ++RefusedWrites;
      return;
    }
    WriteSizes.push_back(size);
    done = std::min<uint64_t>(size, Capacity - Data.size());
    Data.append(static_cast<const char*>(buffer), done);
  }

  const uint64_t Capacity;
  std::string Data;
  std::vector<uint64_t> WriteSizes;  // of each write taken while no error was held
  int RefusedWrites = 0;
};

}  // namespace XmlTesting
