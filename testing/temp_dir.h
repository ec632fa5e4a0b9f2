#pragma once

// A private temporary directory for one test, removed with everything in it
// when the object goes. Tests never touch the machine's own directories.

#include <string>

namespace Testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return Root; }
  // Path of name inside the directory.
  std::string operator/(const std::string& name) const { return Root + "/" + name; }

 private:
  std::string Root;
};

}  // namespace Testing
