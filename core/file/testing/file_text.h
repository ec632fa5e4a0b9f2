#pragma once

// Text in and out of files, for tests: through a file object's own Read and
// Write, of a whole memory file, and of a whole file on disk by its path,
// past the object.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "file/file.h"
#include "file/memfile.h"

namespace FileTesting {

// Writes text with one Write of the file; returns its done count.
inline uint64_t WriteText(o_file& file, const std::string& text) {
  uint64_t done = 99;  // must be set by the file, also to 0
  file.Write(text.data(), text.size(), done);
  return done;
}

// Reads up to size bytes with one Read of the file; returns what it gave.
inline std::string ReadText(i_file& file, uint64_t size) {
  std::string text(size, '?');
  uint64_t done = 99;
  file.Read(text.data(), size, done);
  EXPECT_LE(done, size);
  text.resize(done <= size ? done : size);
  return text;
}

// The position of the file, found without moving it.
inline uint64_t Position(raccess_file& file) { return file.SeekCur(0); }

// The whole contents of a memory file, through GetData so the position
// stays.
inline std::string Contents(Common::MemoryFile& file) {
  const uint8_t* data = file.GetData();
  return data == nullptr ? std::string()
                         : std::string(reinterpret_cast<const char*>(data), file.GetSize());
}

// The contents of the file at path; empty when it cannot be read.
inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

// Creates or empties the file at path and writes contents into it.
inline void WriteWhole(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

}  // namespace FileTesting
