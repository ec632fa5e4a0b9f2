#pragma once

// Thread-local slots over POSIX thread-specific keys: a slot holds one
// pointer per thread, null in every thread until that thread sets it.
//
// A slot's destructor function, when given, runs at the end of each thread
// whose value is not null then, with that value. A pool thread (thread.h)
// may run on a system thread that ran others before it: its slots may hold
// the values of an earlier pool thread, and their destructors run when the
// system thread ends, not when the pool thread does.

#include <pthread.h>

#include <cstdint>

namespace Common {

class Tls {
 public:
  // The index that names no slot.
  static constexpr int32_t OUT_OF_INDEXES = -1;

  using Destructor = void (*)(void* value);

  // A new slot, or OUT_OF_INDEXES when the system has none left.
  static int32_t Alloc(Destructor destructor = nullptr);
  // True when the slot was released. Its values are not destroyed: the
  // destructor function runs for no thread any more. OUT_OF_INDEXES asserts
  // and answers false.
  static bool Free(int32_t index);
  // The calling thread's value; null when it never set one. OUT_OF_INDEXES
  // asserts and answers null.
  static void* GetValue(int32_t index);
  // Sets the calling thread's value: the system call itself. True on success.
  static bool SetValue(int32_t index, const void* value) {
    return pthread_setspecific(static_cast<pthread_key_t>(index), value) == 0;
  }
};

}  // namespace Common
