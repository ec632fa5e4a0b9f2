#pragma once

// Opening POSIX files in tests, with the checks every open shares.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "common/error.h"
#include "testing/file_text.h"
#include "testing/temp_dir.h"
#include "file/error_codes.h"
#include "unix/posix_file.h"

namespace FileTesting {

// OpenPosixFile with a directory error that is set beforehand, so that a
// successful open must reset it; checks that the file and the error agree.
// openError, when given, receives the directory's error.
inline std::unique_ptr<posix_file> Open(const std::string& path, int flags, bool shared,
                                        Common::Error* openError = nullptr,
                                        mode_t mode = 0644) {
  Common::Error error = MakeFileError(FileErrorCanceled, TALVERN_LOCATION);
  std::unique_ptr<posix_file> file = OpenPosixFile(path.c_str(), flags, shared, mode, error);
  EXPECT_EQ(file == nullptr, !error.IsEmpty()) << path;
  if (openError != nullptr) {
    *openError = error;
  }
  return file;
}

// A test with a temporary directory and the path of a file in it.
class PosixFileFixture : public ::testing::Test {
 protected:
  // Writes contents to the file, then opens it.
  std::unique_ptr<posix_file> OpenWith(const std::string& contents, int flags = O_RDWR,
                                       bool shared = true) {
    WriteWhole(Path, contents);
    return Open(Path, flags, shared);
  }

  Testing::TempDir Directory;
  const std::string Path = Directory / "file";
};

}  // namespace FileTesting
