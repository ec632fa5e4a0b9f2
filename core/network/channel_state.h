#pragma once

// The two small state machines of a channel. A state moves from a to b only
// when its table allows it, by a compare-and-swap from a to b, so that the
// senders, the reader, the session's receive thread and a releasing thread
// can act on one channel without a common lock.

#include <atomic>
#include <bitset>
#include <cstdint>
#include <initializer_list>
#include <utility>

namespace Network::Detail {

// Which moves a state machine of count states allows: bit (to * count +
// from).
template <uint32_t count>
class TransitionTable {
 public:
  TransitionTable(std::initializer_list<std::pair<uint32_t, uint32_t>> moves) {
    for (const auto& [from, to] : moves) {
      Allowed.set(to * count + from);
    }
  }
  bool Allows(uint32_t from, uint32_t to) const {
    return from < count && to < count && Allowed.test(to * count + from);
  }

 private:
  std::bitset<count * count> Allowed;
};

using Move = std::pair<uint32_t, uint32_t>;

template <uint32_t count>
class StateObject {
 public:
  StateObject(const TransitionTable<count>& table, uint32_t initial)
      : Table(table), Value(initial) {}
  StateObject(const StateObject&) = delete;
  StateObject& operator=(const StateObject&) = delete;

  uint32_t GetState() const { return Value.load(std::memory_order_acquire); }

  // Makes the first of moves whose from is the current state, retrying when
  // another thread changed the state meanwhile. The index of the move made,
  // or -1 when the state is none of the froms. A move the table does not
  // allow is never made.
  int TryMoves(std::initializer_list<Move> moves) {
    uint32_t current = GetState();
    for (;;) {
      int index = 0;
      const Move* found = nullptr;
      for (const Move& move : moves) {
        if (move.first == current) {
          found = &move;
          break;
        }
        ++index;
      }
      if (found == nullptr || !Table.Allows(found->first, found->second)) {
        return -1;
      }
      if (Value.compare_exchange_weak(current, found->second, std::memory_order_acq_rel)) {
        Value.notify_all();
        return index;
      }
    }
  }
  bool TryMove(uint32_t from, uint32_t to) { return TryMoves({{from, to}}) == 0; }

  // Blocks until the state is no longer observed. Only for the short spans in
  // which another operation of the same channel starts or ends: the wait is
  // not a cancellation point.
  void WaitForChange(uint32_t observed) const { Value.wait(observed, std::memory_order_acquire); }

 private:
  const TransitionTable<count>& Table;
  std::atomic<uint32_t> Value;
};

}  // namespace Network::Detail
