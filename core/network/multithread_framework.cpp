// The start/stop state word with its hooks.
#include "network/multithread_framework.h"

namespace Network {

// The derived part is already destroyed here, so Stop reaches this class's own hooks and rule; on
// a stopped object the change is refused.
MultithreadFramework::~MultithreadFramework() { Stop(0); }

bool MultithreadFramework::Start(uintptr_t argument) {
  return Move(&MultithreadFramework::OnPreStart, &MultithreadFramework::OnPostStart, Started,
              argument);
}

bool MultithreadFramework::Stop(uintptr_t argument) {
  return Move(&MultithreadFramework::OnPreStop, &MultithreadFramework::OnPostStop, Stopped,
              argument);
}

// The hooks are pointers to virtual members, so the calls land in a derived override. No post-hook
// runs unless the change succeeded.
bool MultithreadFramework::Move(Hook preHook, Hook postHook, uint64_t target,
                                uintptr_t argument) {
  if (!(this->*preHook)(argument) ||
      !ChangeState(&MultithreadFramework::CompareExchangeState, target)) {
    return false;
  }
  if (!(this->*postHook)(argument)) {
    // The undo obeys the same rule and runs no hooks: a failed start asks for 1 -> 0, a failed
    // stop for 0 -> 1.
    ChangeState(&MultithreadFramework::CompareExchangeState, target == Started ? Stopped : Started);
    return false;
  }
  return true;
}

bool MultithreadFramework::SetState(uint64_t target) {
  return ChangeState(&MultithreadFramework::CompareExchangeState, target);
}

bool MultithreadFramework::OnPreStart(uintptr_t) { return true; }
bool MultithreadFramework::OnPreStop(uintptr_t) { return true; }
bool MultithreadFramework::OnPostStart(uintptr_t) { return true; }
bool MultithreadFramework::OnPostStop(uintptr_t) { return true; }

bool MultithreadFramework::ChangeState(StateOperation operation, uint64_t target) {
  // This is only a snapshot. If another thread changes the state after it, the compare-exchange
  // sees a different value and fails.
  const uint64_t state = GetState();
  if (state == Started && target == Stopped) {
    return (this->*operation)(Started, Stopped);
  }
  if (state == Stopped && target == Started) {
    return (this->*operation)(Stopped, Started);
  }
  return false;
}

bool MultithreadFramework::CompareExchangeState(uint64_t expected, uint64_t desired) {
  return State.compare_exchange_strong(expected, desired, std::memory_order_acq_rel);
}

}  // namespace Network
