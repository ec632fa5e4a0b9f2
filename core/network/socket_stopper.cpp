// Self-pipes that wake the waits of a non-blocking socket.
#include "network/socket_stopper.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "common/assert.h"
#include "common/cancellation_disabled.h"
#include "common/error.h"
#include "common/safe_close.h"
#include "common/trace.h"
#include "network/error_codes.h"

namespace {
constexpr char WakeByte = 0x41;
constexpr size_t DrainChunk = 32;
}  // namespace

SocketStopper::SocketStopper() {
  // The write end is non-blocking too: a stop must never wait for a waiter to
  // drain the pipe, and a full pipe already holds a wake-up byte.
  if (pipe2(FDs, O_CLOEXEC | O_NONBLOCK) != 0) {
    Common::Error error(Network::ErrorSocketStopperCreate, TALVERN_LOCATION);
    Common::AddPosixError(error, errno);
    FDs[0] = FDs[1] = -1;
    throw error;
  }
}

SocketStopper::~SocketStopper() {
  // close is a cancellation point, and a destructor must not unwind.
  Common::Detail::CancellationDisabled noStopWhileClosing;
  Close();
}

void SocketStopper::Close() {
  for (int& end : FDs) {
    if (end != -1) {
      if (SafeClose(end) != 0) {
        TALVERN_ASSERT(!"close failed!");
      }
      end = -1;
    }
  }
}

void SocketStopper::Wake(bool stop) {
  // The flag is stored before the byte is written, so the woken wait sees it.
  // A wake-up without a stop leaves a pending request for its wait: clearing
  // it would lose the stop that a thread is about to wait for.
  if (stop) {
    Stopped.store(true, std::memory_order_release);
  }
  ssize_t written;
  do {
    written = write(FDs[1], &WakeByte, 1);
  } while (written == -1 && errno == EINTR);
}

SocketStopper::Result SocketStopper::Wait(int socket, int mode) {
  if (mode != READ && mode != WRITE) {
    TALVERN_ASSERT(mode == READ || mode == WRITE);
    mode = WRITE;
  }
  pollfd fds[2] = {};
  fds[FD_STOPPER_NUM].fd = FDs[0];
  fds[FD_STOPPER_NUM].events = POLLIN | POLLPRI;
  fds[1].fd = socket;
  fds[1].events = mode == READ ? POLLIN | POLLPRI : POLLOUT;
  int ready;
  do {
    // A signal handled meanwhile does not end the wait.
    ready = poll(fds, 2, -1);
  } while (ready == -1 && errno == EINTR);
  if (ready < 1) {
    TraceAssertion(Common::TraceDebug, Network::NetworkFacility, Network::ErrorSocketStopperWait,
                   "poll() failed.");
    return WAIT_FAILED;
  }
  if ((fds[FD_STOPPER_NUM].revents & (POLLIN | POLLPRI)) != 0) {
    TALVERN_ASSERT(fds[FD_STOPPER_NUM].fd == FDs[0]);
    char drained[DrainChunk];
    while (read(FDs[0], drained, sizeof drained) == static_cast<ssize_t>(sizeof drained)) {
    }
    return Stopped.exchange(false, std::memory_order_acq_rel) ? WAIT_STOPPED : WAIT_WOKEN;
  }
  // Only the socket is ready, maybe with an error or a hang-up, which the next
  // send or receive reports.
  return WAIT_READY;
}

bool SocketStopperPair::Stop() {
  SendStopper.Wake(true);
  ReceiveStopper.Wake(true);
  return true;
}

void SocketStopperPair::Break() {
  Broken.store(true, std::memory_order_release);
  SendStopper.Wake(false);
  ReceiveStopper.Wake(false);
}

bool SocketStopperPair::WaitReady(int descriptor, int mode) {
  SocketStopper::Result result;
  if (mode == SocketStopper::READ) {
    result = ReceiveStopper.Wait(descriptor, mode);
  } else {
    if (Broken.load(std::memory_order_acquire)) {
      return false;
    }
    result = SendStopper.Wait(descriptor, mode);
  }
  switch (result) {
    case SocketStopper::WAIT_STOPPED:
      return false;
    case SocketStopper::WAIT_FAILED:
      Break();
      return false;
    case SocketStopper::WAIT_READY:
    case SocketStopper::WAIT_WOKEN:
      break;
  }
  return mode == SocketStopper::READ || !Broken.load(std::memory_order_acquire);
}
