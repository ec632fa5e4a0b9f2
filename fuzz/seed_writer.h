#pragma once

// What every seeds_<name> program shares: it is called with the directory
// of its corpus and writes each seed there as one file named by its index,
// so that writing the seeds again gives the same files.
//
//   int main(int argc, char** argv) {
//     return FuzzSeeds::Main(argc, argv, [](FuzzSeeds::SeedWriter& seeds) {
//       return seeds.Write(std::string("a seed"));
//     });
//   }

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace FuzzSeeds {

class SeedWriter {
 public:
  explicit SeedWriter(const char* directory) : Directory(directory) {}

  // Writes one seed; false (with a message) when the file cannot be written.
  bool Write(const std::vector<uint8_t>& bytes) {
    char name[32];
    std::snprintf(name, sizeof name, "/seed-%03d", Count++);
    const std::string path = Directory + name;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    const bool written =
        file != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (file != nullptr && std::fclose(file) != 0) {
      return false;
    }
    if (!written) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
    }
    return written;
  }
  bool Write(const std::string& text) {
    return Write(std::vector<uint8_t>(text.begin(), text.end()));
  }

 private:
  std::string Directory;
  int Count = 0;
};

// Text as the UTF-16LE units that the parsers of 16-bit text are fed.
inline std::vector<uint8_t> Utf16LeUnits(const std::u16string& text) {
  std::vector<uint8_t> bytes;
  for (const char16_t unit : text) {
    bytes.push_back(static_cast<uint8_t>(unit));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return bytes;
}

// The whole program: write (a callable taking the SeedWriter, true when
// every seed was written) into the directory named by the only argument.
// Exits 2 for another command line, 1 when a seed was not written.
template <typename Write>
int Main(int argc, char** argv, Write&& write) {
  if (argc != 2) {
    return 2;
  }
  SeedWriter seeds(argv[1]);
  return std::forward<Write>(write)(seeds) ? 0 : 1;
}

}  // namespace FuzzSeeds
