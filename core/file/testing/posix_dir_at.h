#pragma once

// POSIX directory objects over the paths of tests.

#include <memory>
#include <string>

#include "file/posix_dir.h"

namespace FileTesting {

// The UTF-16 form of an ASCII path.
inline std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// The ASCII form of a UTF-16 text; null gives "(null)".
inline std::string Narrow(const char16_t* text) {
  if (text == nullptr) {
    return "(null)";
  }
  std::string narrow;
  for (; *text != u'\0'; ++text) {
    narrow += static_cast<char>(*text);
  }
  return narrow;
}

// A directory over the absolute path, opened from the working directory.
inline std::unique_ptr<posix_dir> PosixDirAt(const std::string& path) {
  std::unique_ptr<posix_dir> current = posix_dir::OpenCurrentDir();
  return std::unique_ptr<posix_dir>(current->OpenSubDir(Wide(path).c_str()));
}

}  // namespace FileTesting
