#pragma once

// A counting semaphore for the threads of this process.
//
// Failures of the system semaphore are thrown as a Common::Error of facility
// 0 without text, whose reason is the errno value: 0x14 (ErrorSemaphoreCreate)
// when it cannot be created, 0x15 (ErrorSemaphoreSignal) when the count
// cannot be raised (it would pass SEM_VALUE_MAX), 0x16 (ErrorSemaphoreWait)
// when a wait fails. Every operation may be called from any thread.

#include <semaphore.h>

#include <cstdint>

namespace Common {

class Semaphore {
 public:
  // Throws 0x14 when initialCount exceeds SEM_VALUE_MAX.
  explicit Semaphore(uint32_t initialCount);
  // No thread may be waiting.
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Adds 1.
  void Signal();
  // Adds 1, count times; when one addition fails the earlier ones stay.
  void Signal(uint32_t count);
  // Takes 1, waiting as long as needed. A wait interrupted by a signal
  // handler goes on waiting.
  void Wait();

 private:
  sem_t Handle;
};

}  // namespace Common
