#pragma once

// What every seeds_<name> program shares: it is called with the directory
// of its corpus and writes each seed there as one file named by its index,
// so that writing the seeds again gives the same files.

#include <cstdint>
#include <cstdio>
#include <string>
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
    const bool written = file != nullptr &&
                         std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (file != nullptr && std::fclose(file) != 0) {
      return false;
    }
    if (!written) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
    }
    return written;
  }
  bool Write(const std::string& text) { return Write(std::vector<uint8_t>(text.begin(), text.end())); }

 private:
  std::string Directory;
  int Count = 0;
};

}  // namespace FuzzSeeds
