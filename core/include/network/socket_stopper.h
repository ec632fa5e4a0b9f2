#pragma once

// The socket stopper: a self-pipe beside a non-blocking socket, so that
// another thread can wake a thread that waits for the socket to become
// readable or writable.
//
// A pair serves one socket, a stopper per direction, so one thread may send
// and another receive at the same time, and each wait consumes only its own
// direction's stop request. Stop and Break may be called from any thread and
// never block; WaitReady is called by the thread that sends (WRITE) or
// receives (READ), one thread per direction at a time.

#include <atomic>

#include "common/non_copyable.h"

class SocketStopper : Common::NonCopyable {
 public:
  enum Mode : int { READ = 0, WRITE = 1 };
  enum Result : int { WAIT_READY = 0, WAIT_STOPPED = 1, WAIT_WOKEN = 2, WAIT_FAILED = 3 };
  // The self-pipe's entry in the poll set.
  static constexpr int FD_STOPPER_NUM = 0;

  // Makes the self-pipe, both ends non-blocking and close-on-exec. Throws
  // Common::Error ErrorSocketStopperCreate with the system error as reason
  // when the pipe cannot be made.
  SocketStopper();
  ~SocketStopper();

  // Closes both ends; a failed close asserts and the other end is closed all
  // the same. Later calls do nothing.
  void Close();

  // Wakes the waiter, with a stop request when stop is set; without, a stop
  // request still pending stays for the wait that sees it. Never blocks: on
  // a full self-pipe the waiter has a wake-up byte already.
  void Wake(bool stop);

  // Waits without time limit until socket is ready for mode or the self-pipe
  // is written. A stop request is consumed by the wait that sees it
  // (WAIT_STOPPED); a wake-up without one gives WAIT_WOKEN. A signal that
  // interrupts the wait does not end it. A mode other than READ or WRITE
  // asserts and waits for writing.
  Result Wait(int socket, int mode);

 private:
  std::atomic<bool> Stopped{false};
  // Read end first; -1 once closed.
  int FDs[2] = {-1, -1};
};

class SocketStopperPair : Common::NonCopyable {
 public:
  // Throws what SocketStopper throws; a failure of the second closes the first.
  SocketStopperPair() = default;

  // Stop request for both directions: the present (or next) wait of each
  // returns false once. Returns true.
  bool Stop();
  // Marks the socket broken: every present and later wait for writing fails;
  // a reader is only woken, reads again and meets the socket's real state. A
  // stop request that no wait has seen yet stays pending.
  // Called by the thread whose operation failed.
  void Break();
  // True when descriptor may be tried again for mode; false when the wait was
  // stopped, failed (which breaks the pair), or, for WRITE, the pair is broken.
  bool WaitReady(int descriptor, int mode);

 private:
  // Destroyed in reverse: the receive stopper closes first, then the send stopper.
  std::atomic<bool> Broken{false};
  SocketStopper SendStopper;
  SocketStopper ReceiveStopper;
};
