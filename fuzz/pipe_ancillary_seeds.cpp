// Seeds of the pipe ancillary target, in its own description of a received
// message: a flags byte (bit 0 credentials expected, bit 1 truncated, bit 2
// a large buffer, bit 3 no buffer), then pairs of kind (0 descriptors, 1
// credentials, 2 and 3 other messages, 4 a length field of the next byte)
// and count. The forms a receive meets: one descriptor, credentials beside
// it, credentials alone, two descriptors, a descriptor where credentials
// were expected, a second object, a cut buffer, messages of other types,
// and a length field that lies.
#include <cstdint>
#include <vector>

#include "fuzz/seed_writer.h"

namespace {

bool WriteSeeds(FuzzSeeds::SeedWriter& seeds) {
  const std::vector<std::vector<uint8_t>> described = {
      {0, 0, 1},
      {0, 1, 7, 0, 1},
      {1, 1, 9},
      {0, 0, 2},
      {1, 1, 3, 0, 1},
      {4, 0, 1, 0, 1},
      {2, 0, 1},
      {4, 2, 5, 1, 1, 3, 12, 0, 1},
      {4, 0, 7, 1, 1},
      {0, 4, 0, 1},
      {5, 1, 1, 9, 16, 40},
  };
  bool written = true;
  for (const std::vector<uint8_t>& seed : described) {
    written &= seeds.Write(seed);
  }
  return written;
}

}  // namespace

int main(int argc, char** argv) { return FuzzSeeds::Main(argc, argv, WriteSeeds); }
