#pragma once

// For the tests of key files: what a file holds, read past the registry by
// its path.

#include <fstream>
#include <sstream>
#include <string>

namespace Common::Registry {

// The whole contents; empty when the file cannot be read.
inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

}  // namespace Common::Registry
