#pragma once

namespace Common {

// A base without members that makes its derived classes non-copyable: the
// copy constructor and copy assignment are deleted (and with them the
// implicit moves). Its destructor is protected, so nothing is deleted
// through a NonCopyable pointer; interfaces declare their own virtual one.
class NonCopyable {
 public:
  NonCopyable(const NonCopyable&) = delete;
  NonCopyable& operator=(const NonCopyable&) = delete;

 protected:
  NonCopyable() = default;
  ~NonCopyable() = default;
};

}  // namespace Common
