// Files through the platform: plain open and close, and range locks that
// belong to the open file rather than to the process (open-file-description
// locks). Process-owned record locks would let two opens in one process share
// a lock, and would drop every lock of the process on a file as soon as any
// descriptor of that file closed, which callers that lock a file and open it
// again to read it rely on not happening.
#include <cerrno>

#include <unistd.h>

#include "linux_support.h"

int DodovAzOpen(const char* path, int flags, mode_t mode) {
  // Set in the open itself, so that no exec in another thread can come
  // between the open and a later fcntl.
  return open(path, flags | O_CLOEXEC, mode);
}

int DodovAzClose(int descriptor) {
  // Not repeated on EINTR: Linux has released the descriptor by then, and a
  // second close could close one another thread has just opened.
  return close(descriptor);
}

int DodovAzRangeLock(int descriptor, int command, const struct flock* lock) {
  int openFileCommand = 0;
  if (command == F_SETLK) {
    openFileCommand = F_OFD_SETLK;
  } else if (command == F_SETLKW) {
    openFileCommand = F_OFD_SETLKW;
  } else {
    errno = EINVAL;
    return -1;
  }
  struct flock request = *lock;
  request.l_pid = 0;  // the kernel refuses any other for such a lock
  // A signal does not end the wait: the caller asked to wait until the lock
  // is granted. The wait stays a cancellation point, so a cancelled thread
  // unwinds out of it.
  int result = 0;
  do {
    result = fcntl(descriptor, openFileCommand, &request);
  } while (result == -1 && errno == EINTR && openFileCommand == F_OFD_SETLKW);
  return result == -1 ? -1 : 0;
}
