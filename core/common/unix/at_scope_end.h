#pragma once

// Runs an action when a scope ends, also when the thread is stopped inside it:
// cancellation (Terminate) unwinds the stack as an exception does. Waits use it
// to leave every count and list as they found them.

#include <utility>

namespace Common::Detail {

template <typename Action>
class AtScopeEnd {
 public:
  explicit AtScopeEnd(Action action) : Run(std::move(action)) {}
  ~AtScopeEnd() { Run(); }
  AtScopeEnd(const AtScopeEnd&) = delete;
  AtScopeEnd& operator=(const AtScopeEnd&) = delete;

 private:
  Action Run;
};

}  // namespace Common::Detail
