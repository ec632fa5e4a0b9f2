#pragma once

// POSIX directory objects over the paths of tests, and what the tests of
// directories ask of files and errors.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>

#include "common/error.h"
#include "file/error_codes.h"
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

// The errno of the error's reason, or -1 when the reason is no errno.
inline int ErrnoOf(const Common::Error& error) {
  const Common::Error reason = error.GetReason();
  if (reason.GetCode() != Common::ErrnoErrorCode) {
    return -1;
  }
  return static_cast<int>(reason.GetNode()->Kind->GetNumber(reason.GetNode(), "code"));
}

// The narrow parameter name ("path", "path1", "path2") of the error's top
// node, or "(none)".
inline std::string ParamOf(const Common::Error& error, const char* name = "path") {
  const char* value =
      error.GetNode() ? error.GetNode()->Kind->GetAnsi(error.GetNode(), name) : nullptr;
  return value ? value : "(none)";
}

// Keeps an unrelated error (0x4000F) in the object, so that a test sees an
// operation reset or replace it.
inline void Soil(file_object& object) {
  object.SetLastError(MakeFileError(0x4000F, TALVERN_LOCATION));
}

// The lstat of path; a failure fails the test.
inline struct stat LinkStatus(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status;
}

// The process's file creation mask, left as it was.
inline mode_t CurrentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// A file time in milliseconds, as directory iterators answer it.
inline uint64_t Milliseconds(const timespec& time) {
  return static_cast<uint64_t>(time.tv_sec) * 1000 + static_cast<uint64_t>(time.tv_nsec) / 1000000;
}

inline void WriteWhole(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

}  // namespace FileTesting
