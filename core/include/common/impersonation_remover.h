#pragma once

// Scope objects that drop a thread's impersonation for their lifetime, where
// a platform has per-thread impersonation to drop. On this platform a
// thread's identity is the process's, so there is nothing to drop: their
// constructors and destructors do nothing.

#include <cstdint>

#include "common/non_copyable.h"

namespace Common {

// A thread's impersonation token, kept while a scope has dropped it.
class ThreadToken : NonCopyable {
 public:
  ThreadToken() = default;
  virtual ~ThreadToken();

 private:
  [[maybe_unused]] uintptr_t Token = 0;  // no token: nothing was dropped
};

class ImpersonationRemover : NonCopyable {
 public:
  ImpersonationRemover() = default;
  virtual ~ImpersonationRemover();

 private:
  ThreadToken Saved;
};

}  // namespace Common
