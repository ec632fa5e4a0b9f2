#pragma once

// A base for objects that several threads start and stop: a state word of
// two values that changes only by compare-and-swap, and four hooks through
// which the derived class vetoes or completes a start or a stop.
//
// Start, Stop, GetState and SetState are safe from any thread at once: of two
// threads that start (or stop) together exactly one passes the state change.
// The hooks run on the calling thread with no lock of the framework held. A
// failed post-hook is undone by a second compare-and-swap, so another thread
// may see the intermediate state meanwhile.

#include <atomic>
#include <cstdint>

#include "common/non_copyable.h"

namespace Network {

// The order of the virtual operations is part of the contract.
class MultithreadFramework : Common::NonCopyable {
 public:
  static constexpr uint64_t Stopped = 0;
  static constexpr uint64_t Started = 1;

  // A state change of the object: (expected state, new state) -> whether it
  // changed the state.
  using StateOperation = bool (MultithreadFramework::*)(uint64_t expected, uint64_t desired);

  // Stops the object with argument 0. By then the derived object is gone, so
  // the hooks that run are this class's defaults.
  virtual ~MultithreadFramework();

  // OnPreStart, the change from stopped to started, OnPostStart. False when
  // the pre-hook vetoes, the object is started already (or another thread
  // won), or the post-hook fails, which changes the state back to stopped.
  // The argument reaches the hooks unchanged.
  bool Start(uintptr_t argument = 0);
  // The same for a stop: OnPreStop, started to stopped, OnPostStop; a failed
  // post-hook changes the state back to started.
  bool Stop(uintptr_t argument = 0);

  uint64_t GetState() const { return State.load(std::memory_order_acquire); }
  // The state change of Start or Stop without hooks; false when the rule does
  // not allow it (also for the current state).
  bool SetState(uint64_t target);

 protected:
  MultithreadFramework() = default;

  // Each answers whether the start or stop goes on; all default to true.
  virtual bool OnPreStart(uintptr_t argument);
  virtual bool OnPreStop(uintptr_t argument);
  virtual bool OnPostStart(uintptr_t argument);
  virtual bool OnPostStop(uintptr_t argument);
  // The rule of state changes: from started only to stopped and from stopped
  // only to started, made by operation; false, without a change, for any
  // other target.
  virtual bool ChangeState(StateOperation operation, uint64_t target);

  // Swaps the state from expected to desired atomically; whether it did.
  bool CompareExchangeState(uint64_t expected, uint64_t desired);

 private:
  using Hook = bool (MultithreadFramework::*)(uintptr_t argument);
  // What Start and Stop share: the pre-hook, the change to target, the
  // post-hook, and the change back when the post-hook fails.
  bool Move(Hook preHook, Hook postHook, uint64_t target, uintptr_t argument);

  std::atomic<uint64_t> State{Stopped};
};

}  // namespace Network
