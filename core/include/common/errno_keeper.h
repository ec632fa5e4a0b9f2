#pragma once

// Puts errno back as it was when the keeper was made, when the keeper goes:
// for code that calls the C library on the way between a failing system call
// and the caller that reads errno.

#include <cerrno>

namespace Common {

class ErrnoKeeper {
 public:
  ErrnoKeeper() : Saved(errno) {}
  ~ErrnoKeeper() { errno = Saved; }
  ErrnoKeeper(const ErrnoKeeper&) = delete;
  ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

 private:
  int Saved;
};

}  // namespace Common
