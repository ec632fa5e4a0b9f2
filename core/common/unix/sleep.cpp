#include "common/sleep.h"

#include <cerrno>
#include <ctime>

namespace Common {

void Sleep(uint32_t milliseconds) {
  timespec remaining{static_cast<time_t>(milliseconds / 1000),
                     static_cast<long>(milliseconds % 1000) * 1000000L};
  // nanosleep leaves the time still to sleep in remaining when a signal
  // interrupts it.
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace Common
