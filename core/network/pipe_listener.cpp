// Pipe listeners and their accept threads.
#include "network/pipe_listener.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cxxabi.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "adopt_descriptor.h"
#include "common/assert.h"
#include "common/cancellation_disabled.h"
#include "common/catalog.h"
#include "common/event.h"
#include "common/mutex.h"
#include "common/safe_close.h"
#include "common/thread.h"
#include "common/trace.h"
#include "network/error_codes.h"
#include "network/pipe.h"
#include "network/pipe_listener_testing.h"
#include "network/socket_utils.h"
#include "pipe_path.h"

namespace Network {
namespace {

constexpr int ListenBacklog = 128;
constexpr mode_t SocketFileMode = 0770;
constexpr uint32_t HandshakeValue = 2;
// After an accept that failed for want of descriptors or memory, or for one
// aborted connection, the thread waits this long before it accepts again, so
// that a lasting shortage is neither spun on nor flooded into the trace.
constexpr uint32_t AcceptRetryPauseMilliseconds = 100;

std::atomic<int> FailedAcceptsLeft{0};
std::atomic<int> FailedAcceptErrno{0};

// The accept, or the failure a test asked for: -1 with errno set, or
// std::bad_alloc after the accept (the accepted descriptor is closed).
int AcceptConnection(int listening) {
  int left = FailedAcceptsLeft.load(std::memory_order_acquire);
  while (left > 0 && !FailedAcceptsLeft.compare_exchange_weak(left, left - 1)) {
  }
  const int injected = left > 0 ? FailedAcceptErrno.load(std::memory_order_acquire) : -1;
  if (injected > 0) {
    errno = injected;
    return -1;
  }
  const int accepted = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  if (injected == 0 && accepted != -1) {
    Common::Detail::CancellationDisabled noStopWhileClosing;
    SafeClose(accepted);
    throw std::bad_alloc();
  }
  return accepted;
}

// Failures after which the listening socket still works; any other (the
// socket was shut down, or is no listening socket) ends the accept thread.
bool IsPassingAcceptFailure(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

Common::Error MakeError(uint32_t code, uint32_t messageId, int errnoValue,
                        Common::ErrorLocation location) {
  Common::Error error(code, GetMessage(messageId), location);
  if (errnoValue != 0) {
    Common::AddPosixError(error, errnoValue);
  }
  return error;
}

// One run of the accept thread, from BeginListen to EndListen: what the
// thread serves and how EndListen reaches into it.
class AcceptRun {
 public:
  AcceptRun(PipeHandler* handler, int listening) : Handler(handler), Listening(listening) {}

  static uint32_t Loop(void* argument);

  // Marks the run ended, wakes a pause and interrupts a handshake that waits
  // for its client. Called by EndListen after it shut the socket down.
  void End() {
    std::lock_guard guard(Lock);
    Ending = true;
    if (Handshaking != nullptr) {
      Handshaking->Interrupt();
    }
    EndRequested.Set();
  }

 private:
  void Serve(int accepted);
  // Reads the client's handshake; false when it is short, wrong, or the run
  // ends meanwhile.
  bool ReadHandshake(Pipe& pipe);
  // Waits the pause after a passing failure; false when the run ends.
  bool Pause() { return !EndRequested.Wait(AcceptRetryPauseMilliseconds); }
  bool IsEnding() {
    std::lock_guard guard(Lock);
    return Ending;
  }

  PipeHandler* const Handler;
  const int Listening;  // borrowed: the listener closes it after the thread ended
  Common::Mutex Lock;
  bool Ending = false;          // guarded by Lock
  Pipe* Handshaking = nullptr;  // guarded by Lock
  Common::Event EndRequested{true, false};
};

uint32_t AcceptRun::Loop(void* argument) {
  auto* run = static_cast<AcceptRun*>(argument);
  if (run == nullptr) {
    AssertFailed("p", __FILE__, __LINE__);
    return 1;
  }
  try {
    for (;;) {
      int accepted;
      try {
        accepted = AcceptConnection(run->Listening);
      } catch (const std::bad_alloc&) {
        TraceError(Common::TraceErrorLevel,
                   Common::Error(Common::ErrorNotEnoughMemory,
                                 GetMessage(Common::Msg::NotEnoughMemory), TALVERN_LOCATION));
        if (!run->Pause()) {
          return 0;
        }
        continue;
      }
      if (accepted != -1) {
        run->Serve(accepted);
        continue;
      }
      const int error = errno;
      if (error == EINTR) {
        continue;
      }
      if (run->IsEnding() || !IsPassingAcceptFailure(error)) {
        return 0;
      }
      Common::Error failure(ErrorPipeAccept, TALVERN_LOCATION);
      Common::AddPosixError(failure, error);
      TraceError(Common::TraceErrorLevel, failure);
      if (!run->Pause()) {
        return 0;
      }
    }
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // What neither the handler's OnError nor the trace takes ends the thread.
    return 1;
  }
}

bool AcceptRun::ReadHandshake(Pipe& pipe) {
  {
    std::lock_guard guard(Lock);
    if (Ending) {
      return false;
    }
    Handshaking = &pipe;
  }
  // A client that connects and sends nothing holds the thread only until
  // EndListen interrupts the wait.
  uint32_t value = 0;
  const bool complete = pipe.Receive(&value, sizeof value) == sizeof value;
  std::lock_guard guard(Lock);
  Handshaking = nullptr;
  // An EndListen that came after the last byte left its interruption
  // pending on the pipe; a handler must not get a pipe whose first wait
  // fails, so the connection goes with the run.
  return complete && value == HandshakeValue && !Ending;
}

void AcceptRun::Serve(int accepted) {
  std::unique_ptr<Pipe> pipe;
  try {
    pipe = Detail::AdoptDescriptor(accepted, CreatePipeFromDescriptor);
    if (!ReadHandshake(*pipe) || Handler == nullptr) {
      return;
    }
    Handler->ConnectionEstablished(pipe);
    pipe.reset();
  } catch (const Common::Error& error) {
    pipe.reset();
    if (Handler != nullptr) {
      Handler->OnError(error);
    }
  } catch (const std::bad_alloc&) {
    pipe.reset();
    TraceError(Common::TraceErrorLevel,
               Common::Error(Common::ErrorNotEnoughMemory, GetMessage(Common::Msg::NotEnoughMemory),
                             TALVERN_LOCATION));
    Pause();
  }
}

class PipeListenerImpl final : public PipeListener {
 public:
  PipeListenerImpl(std::string path, PipeHandler* handler)
      : Path(std::move(path)), Handler(handler) {}

  ~PipeListenerImpl() override {
    Common::Detail::CancellationDisabled noStopWhileEnding;
    EndListen();
  }

  void BeginListen() override;
  void EndListen() override;

 private:
  // Closes the descriptor of a listen that failed and throws error.
  [[noreturn]] void Fail(Common::Error error) {
    Common::Detail::CancellationDisabled noStopWhileClosing;
    SafeClose(Listening);
    Listening = -1;
    throw error;
  }

  const std::string Path;
  PipeHandler* const Handler;
  Common::Mutex Lock;
  int Listening = -1;                            // guarded by Lock
  std::unique_ptr<AcceptRun> Run;                // guarded by Lock
  std::unique_ptr<Common::Thread> AcceptThread;  // guarded by Lock
};

void PipeListenerImpl::BeginListen() {
  std::lock_guard guard(Lock);
  if (Listening != -1 || AcceptThread) {
    TALVERN_ASSERT(!"BeginListen while listening");
    return;
  }
  if (Path.size() > MaxPipePathLength) {
    throw MakeError(ErrorPipeCreate, Common::Msg::FailedToCreateNetworkSocket, 0, TALVERN_LOCATION);
  }
  Listening = CreateSocket(AF_UNIX, SOCK_STREAM, 0);
  if (Listening == -1) {
    throw MakeError(ErrorPipeCreate, Common::Msg::FailedToCreateNetworkSocket, errno,
                    TALVERN_LOCATION);
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, Path.data(), Path.size());
  unlink(Path.c_str());
  if (bind(Listening, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    Fail(MakeError(ErrorPipeCreate, Common::Msg::FailedToCreateNetworkSocket, errno,
                   TALVERN_LOCATION));
  }
  // Owner and group may connect. A file left with other bits would let the
  // wrong users in, or keep the right ones out, so a failure fails the listen.
  if (chmod(Path.c_str(), SocketFileMode) != 0) {
    Fail(MakeError(ErrorPipeCreate, Common::Msg::FailedToCreateNetworkSocket, errno,
                   TALVERN_LOCATION));
  }
  // Every accepted socket inherits it, so a client's first message carries
  // its credentials even when it is sent before anyone asks for them.
  const int on = 1;
  if (setsockopt(Listening, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    Fail(MakeError(ErrorPipeCreate, Common::Msg::FailedToCreateNetworkSocket, errno,
                   TALVERN_LOCATION));
  }
  if (listen(Listening, ListenBacklog) != 0) {
    Fail(MakeError(ErrorPipeListen, Common::Msg::FailedToListenOnNetworkSocket, errno,
                   TALVERN_LOCATION));
  }
  try {
    auto run = std::make_unique<AcceptRun>(Handler, Listening);
    AcceptThread = std::make_unique<Common::Thread>(&AcceptRun::Loop, run.get());
    Run = std::move(run);
  } catch (const Common::Error& error) {
    Fail(error);
  } catch (const std::bad_alloc&) {
    Fail(Common::Error(Common::ErrorNotEnoughMemory, GetMessage(Common::Msg::NotEnoughMemory),
                       TALVERN_LOCATION));
  }
}

void PipeListenerImpl::EndListen() {
  std::unique_ptr<Common::Thread> thread;
  std::unique_ptr<AcceptRun> run;
  int listening;
  {
    std::lock_guard guard(Lock);
    if (!AcceptThread) {
      return;
    }
    // From a handler call the join would wait for the thread itself, and the
    // thread would run on in a run freed under it.
    if (pthread_equal(static_cast<pthread_t>(AcceptThread->GetId()), pthread_self())) {
      TALVERN_ASSERT(!"EndListen on the accept thread");
      return;
    }
    // Wakes an accept that waits; the descriptor is closed only after the
    // thread has ended, so the thread never meets a reused number.
    shutdown(Listening, SHUT_RDWR);
    Run->End();
    thread = std::move(AcceptThread);
    run = std::move(Run);
    listening = std::exchange(Listening, -1);
  }
  // The join is a cancellation point, and a caller stopped there would free
  // the run under the running accept thread and leak the socket: the wait
  // goes on to its end (the handler call that runs, if any, returns first).
  Common::Detail::CancellationDisabled noStopWhileJoining;
  thread->Wait();
  thread.reset();
  SafeClose(listening);
}

}  // namespace

namespace Testing {
void FailPipeAccepts(int errnoValue, int count) {
  FailedAcceptErrno.store(errnoValue, std::memory_order_release);
  FailedAcceptsLeft.store(count, std::memory_order_release);
}
}  // namespace Testing

}  // namespace Network

std::unique_ptr<Network::PipeListener> CreatePipeListener(const std::string& name,
                                                          Network::PipeHandler* handler) {
  if (handler == nullptr) {
    AssertFailed("Handler", __FILE__, __LINE__);
  }
  return std::make_unique<Network::PipeListenerImpl>(Network::PipePath(name), handler);
}
