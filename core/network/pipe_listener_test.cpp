#include "network/pipe_listener.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <grp.h>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/assert_testing.h"
#include "common/catalog.h"
#include "common/thread.h"
#include "network/error_codes.h"
#include "network/pipe.h"
#include "network/pipe_listener_testing.h"
#include "network/pipe_receive.h"
#include "pipe_path.h"
#include "testing/gate.h"
#include "testing/pipe_test_support.h"
#include "testing/socket_test_support.h"
#include "testing/temp_dir.h"

namespace {

using NetworkTesting::BackgroundCall;
using NetworkTesting::ClosedByServer;
using NetworkTesting::Descriptor;

constexpr uint32_t Handshake = 2;

// Counts the pipes it is handed and keeps the first byte each client sent
// after its handshake; optionally throws a Common::Error for the first.
class RecordingHandler : public Network::PipeHandler {
 public:
  void ConnectionEstablished(std::unique_ptr<Network::Pipe>& pipe) override {
    char byte = 0;
    const bool got = pipe->Receive(&byte, 1) == 1;
    std::lock_guard guard(Lock);
    if ((ThrowForFirst || RunOutOfMemoryForFirst) && Bytes.empty() && Errors.empty()) {
      Bytes.push_back(got ? byte : '?');
      if (RunOutOfMemoryForFirst) {
        throw std::bad_alloc();
      }
      throw Common::Error(0x30002, TALVERN_LOCATION);
    }
    Bytes.push_back(got ? byte : '?');
    Arrived.notify_all();
  }
  void OnError(const Common::Error& error) override {
    std::lock_guard guard(Lock);
    Errors.push_back(error.GetCode());
    Arrived.notify_all();
  }
  // Waits, bounded, until count pipes have been handed over.
  bool WaitForPipes(size_t count) {
    std::unique_lock guard(Lock);
    return Arrived.wait_for(guard, NetworkTesting::Bound, [&] { return Bytes.size() >= count; });
  }
  std::string Received() {
    std::lock_guard guard(Lock);
    return std::string(Bytes.begin(), Bytes.end());
  }
  std::vector<uint32_t> ErrorCodes() {
    std::lock_guard guard(Lock);
    return Errors;
  }

  bool ThrowForFirst = false;
  bool RunOutOfMemoryForFirst = false;

 private:
  std::mutex Lock;
  std::condition_variable Arrived;
  std::vector<char> Bytes;
  std::vector<uint32_t> Errors;
};

// A client that sends the handshake and then one byte.
Descriptor GreetingClient(const std::string& path, char byte) {
  Descriptor client = NetworkTesting::ConnectPipeClient(path);
  if (client.Get() != -1) {
    NetworkTesting::SendAll(client.Get(), &Handshake, sizeof Handshake);
    NetworkTesting::SendAll(client.Get(), &byte, 1);
  }
  return client;
}

class PipeListenerTest : public ::testing::Test {
 protected:
  void TearDown() override { Network::Testing::FailPipeAccepts(0, 0); }

  Testing::TempDir Directory;
  const std::string Path = Directory / "p";
  RecordingHandler Handler;
};

TEST(PipePath, RelativeNamesLiveUnderTheRunDirectory) {
  EXPECT_EQ(Network::PipePath("pipe1"), "/var/run/pipe1");
  EXPECT_EQ(Network::PipePath("sub/pipe1"), "/var/run/sub/pipe1");
  EXPECT_EQ(Network::PipePath("/tmp/p1"), "/tmp/p1");
}

TEST_F(PipeListenerTest, AcceptsPathsOfUpTo107Characters) {
  const std::string prefix = Directory.Path() + "/";
  if (prefix.size() >= 100) {
    GTEST_SKIP() << "the temporary directory's path is too long: " << prefix;
  }
  const std::string longest = prefix + std::string(107 - prefix.size(), 'n');
  ASSERT_EQ(longest.size(), 107u);
  auto listener = CreatePipeListener(longest, &Handler);
  ASSERT_NO_THROW(listener->BeginListen());
  Descriptor client = GreetingClient(longest, 'L');
  EXPECT_TRUE(Handler.WaitForPipes(1));
  EXPECT_EQ(Handler.Received(), "L");
  listener->EndListen();

  auto tooLong = CreatePipeListener(longest + "n", &Handler);
  try {
    tooLong->BeginListen();
    ADD_FAILURE() << "a path of 108 characters was accepted";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), Network::ErrorPipeCreate);
    EXPECT_EQ(error.GetText(), String(u"Failed to create a network socket."));
  }
}

TEST_F(PipeListenerTest, TheSocketFileGetsMode0770) {
  auto listener = CreatePipeListener(Path, &Handler);
  listener->BeginListen();
  struct stat status{};
  ASSERT_EQ(stat(Path.c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0770u);
  listener->EndListen();
  // The file stays, and listening again replaces it.
  EXPECT_EQ(stat(Path.c_str(), &status), 0);
  ASSERT_NO_THROW(listener->BeginListen());
  Descriptor client = GreetingClient(Path, 'A');
  EXPECT_TRUE(Handler.WaitForPipes(1));
}

TEST_F(PipeListenerTest, OnlyAClientThatSendsTheHandshakeReachesTheHandler) {
  auto listener = CreatePipeListener(Path, &Handler);
  listener->BeginListen();
  struct Case {
    const char* Name;
    std::string Sent;
  };
  const uint32_t one = 1;
  const Case cases[] = {
      {"closes at once", ""},
      {"sends three bytes", std::string("\x02\x00\x00", 3)},
      {"sends the value 1", std::string(reinterpret_cast<const char*>(&one), 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Descriptor client = NetworkTesting::ConnectPipeClient(Path);
    ASSERT_NE(client.Get(), -1);
    ASSERT_TRUE(c.Sent.empty() || NetworkTesting::SendAll(client.Get(), c.Sent.data(), c.Sent.size()));
    shutdown(client.Get(), SHUT_WR);
    EXPECT_TRUE(ClosedByServer(client.Get()));
  }
  Descriptor good = GreetingClient(Path, 'G');
  ASSERT_TRUE(Handler.WaitForPipes(1));
  EXPECT_EQ(Handler.Received(), "G");
  EXPECT_TRUE(Handler.ErrorCodes().empty());
}

// A Common::Error of the handler goes to its OnError, running out of memory
// to the trace; either way the connection is closed and the next client
// is served.
TEST_F(PipeListenerTest, AFailingHandlerCallIsReportedAndTheNextClientIsServed) {
  for (const bool outOfMemory : {false, true}) {
    SCOPED_TRACE(outOfMemory ? "out of memory" : "Common::Error");
    RecordingHandler handler;
    handler.ThrowForFirst = !outOfMemory;
    handler.RunOutOfMemoryForFirst = outOfMemory;
    NetworkTesting::ErrorTraceLog traces;
    auto listener = CreatePipeListener(Path, &handler);
    listener->BeginListen();
    Descriptor first = GreetingClient(Path, '1');
    EXPECT_TRUE(ClosedByServer(first.Get()));
    Descriptor second = GreetingClient(Path, '2');
    ASSERT_TRUE(handler.WaitForPipes(2));
    listener->EndListen();
    EXPECT_EQ(handler.Received(), "12");
    EXPECT_EQ(handler.ErrorCodes(),
              outOfMemory ? std::vector<uint32_t>{} : std::vector<uint32_t>{0x30002});
    EXPECT_EQ(traces.Codes(), outOfMemory ? std::vector<uint32_t>{Common::ErrorNotEnoughMemory}
                                          : std::vector<uint32_t>{});
  }
}

TEST_F(PipeListenerTest, EndListenInterruptsAHandshakeThatWaitsForItsClient) {
  auto listener = CreatePipeListener(Path, &Handler);
  listener->BeginListen();
  Descriptor silent = NetworkTesting::ConnectPipeClient(Path);
  ASSERT_NE(silent.Get(), -1);
  // Let the accept thread take the client and wait for its handshake.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  BackgroundCall<bool> end([&] { listener->EndListen(); return true; },
                           [&] { silent.Reset(); });
  EXPECT_EQ(end.Finish(), std::optional<bool>(true)) << "EndListen waited for the silent client";
  if (silent.Get() != -1) {
    EXPECT_TRUE(ClosedByServer(silent.Get()));
  }
}

// Failures of accept that leave the listening socket working are traced,
// and the listener accepts again after a pause.
TEST_F(PipeListenerTest, KeepsAcceptingAfterPassingFailures) {
  struct Case {
    const char* Name;
    int Errno;  // 0: memory runs out after the accept
    uint32_t TracedCode;
  };
  const Case cases[] = {
      {"EMFILE", EMFILE, Network::ErrorPipeAccept},
      {"ECONNABORTED", ECONNABORTED, Network::ErrorPipeAccept},
      {"out of memory", 0, Common::ErrorNotEnoughMemory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    RecordingHandler handler;
    NetworkTesting::ErrorTraceLog traces;
    Network::Testing::FailPipeAccepts(c.Errno, 2);
    auto listener = CreatePipeListener(Path, &handler);
    listener->BeginListen();
    std::vector<Descriptor> dropped;
    if (c.Errno == 0) {
      // The two connections accepted while memory ran out are closed again.
      for (const char byte : {'x', 'y'}) {
        dropped.push_back(GreetingClient(Path, byte));
        EXPECT_TRUE(ClosedByServer(dropped.back().Get()));
      }
    }
    Descriptor client = GreetingClient(Path, 'C');
    ASSERT_TRUE(handler.WaitForPipes(1));
    EXPECT_EQ(handler.Received(), "C");
    listener->EndListen();
    EXPECT_EQ(traces.Codes(), std::vector<uint32_t>(2, c.TracedCode));
    if (c.Errno != 0) {
      EXPECT_EQ(traces.ReasonErrnos(), std::vector<uint32_t>(2, static_cast<uint32_t>(c.Errno)));
    }
  }
}

TEST_F(PipeListenerTest, StartsAndStopsWhileClientsKeepConnecting) {
  auto listener = CreatePipeListener(Path, &Handler);
  std::atomic<bool> running{true};
  std::vector<std::thread> clients;
  for (int kind = 0; kind < 4; ++kind) {
    clients.emplace_back([&, kind] {
      while (running.load()) {
        Descriptor client = NetworkTesting::ConnectPipeClient(Path);
        if (client.Get() == -1) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        if (kind == 0) {
          NetworkTesting::SendAll(client.Get(), &Handshake, sizeof Handshake);
          NetworkTesting::SendAll(client.Get(), "k", 1);
        } else if (kind == 1) {
          NetworkTesting::SendAll(client.Get(), "bad!", 4);
        }
        // kind 2 and 3 send nothing and hold the connection a moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(kind));
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    ASSERT_NO_THROW(listener->BeginListen());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    BackgroundCall<bool> end([&] { listener->EndListen(); return true; }, [&] { running = false; });
    ASSERT_EQ(end.Finish(), std::optional<bool>(true)) << "round " << round;
  }
  running = false;
  for (auto& client : clients) {
    client.join();
  }
  EXPECT_TRUE(Handler.ErrorCodes().empty());
}

// A failed chmod fails the listen; the system call is made to fail in a
// child, through a seccomp filter.
TEST_F(PipeListenerTest, AFailedChmodFailsTheListen) {
  auto listenWithoutChmod = [&] {
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_chmod, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fchmodat, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 452 /* fchmodat2 */, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      _exit(3);
    }
    try {
      CreatePipeListener(Path, &Handler)->BeginListen();
    } catch (const Common::Error& error) {
      const bool expected = error.GetCode() == Network::ErrorPipeCreate &&
                            error.GetReason().GetCode() == Common::ErrnoErrorCode &&
                            error.GetReason().GetNode()->BlockSize == EPERM;
      _exit(expected ? 0 : 1);
    }
    _exit(2);
  };
  EXPECT_EXIT(listenWithoutChmod(), ::testing::ExitedWithCode(0), "");
}

// What a child that dropped to an unprivileged account sees of itself.
constexpr uid_t ChildUid = 4321;
constexpr gid_t ChildGid = 4322;

// Credentials of clients that run under another account: the kernel's record
// of the connection, and the credentials of a plain byte that the client
// sends after the accept, before (at once) or while (late) the server asks
// for them. The byte carries no credentials of its own; only SO_PASSCRED,
// on from the accept, makes the kernel add them.
TEST_F(PipeListenerTest, CredentialsOfAnUnprivilegedClientArrive) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to start a client under another account";
  }
  ASSERT_EQ(chmod(Directory.Path().c_str(), 0711), 0);
  for (const bool late : {false, true}) {
    SCOPED_TRACE(late ? "late" : "at once");
    int sync[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sync), 0);
    Descriptor parentSync(sync[0]);
    Descriptor childSync(sync[1]);

    struct Result {
      bool Received = false;
      Network::PipeCredentials Sent{};
      Network::PipeCredentials Peer{};
    } result;
    Testing::Gate done;
    class CredentialsHandler : public Network::PipeHandler {
     public:
      CredentialsHandler(int sync, bool late, Result& result, Testing::Gate& done)
          : Sync(sync), Late(late), Out(result), Done(done) {}
      void ConnectionEstablished(std::unique_ptr<Network::Pipe>& pipe) override {
        const char go = 'g';
        send(Sync, &go, 1, MSG_NOSIGNAL);
        char sent;
        pollfd entry{Sync, POLLIN, 0};
        if (!Late && (poll(&entry, 1, 10000) != 1 || recv(Sync, &sent, 1, 0) != 1)) {
          Done.Open();
          return;
        }
        pipe->GetPeerCredentials(Out.Peer);
        try {
          Network::ReceiveOverNamedPipe(*pipe, Out.Sent);
          Out.Received = true;
        } catch (const Common::Error&) {
        }
        Done.Open();
      }
      void OnError(const Common::Error&) override { Done.Open(); }

     private:
      int Sync;
      bool Late;
      Result& Out;
      Testing::Gate& Done;
    } handler(parentSync.Get(), late, result, done);

    auto listener = CreatePipeListener(Path, &handler);
    listener->BeginListen();
    ASSERT_EQ(chown(Path.c_str(), 0, ChildGid), 0);

    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      // Only system calls from here on: the parent's other threads are gone.
      parentSync.Reset();
      if (setgroups(0, nullptr) != 0 || setgid(ChildGid) != 0 || setuid(ChildUid) != 0) {
        _exit(10);
      }
      Descriptor client = NetworkTesting::ConnectPipeClient(Path);
      if (client.Get() == -1 || send(client.Get(), &Handshake, 4, MSG_NOSIGNAL) != 4) {
        _exit(11);
      }
      char go;
      if (recv(childSync.Get(), &go, 1, 0) != 1) {
        _exit(12);
      }
      if (late) {
        usleep(50000);
      }
      // Sent at once, the server waits for word that the byte is out before it
      // asks; sent late, the server may already be done with it and have
      // closed its end of the word.
      if (send(client.Get(), "c", 1, MSG_NOSIGNAL) != 1 ||
          (!late && send(childSync.Get(), "s", 1, MSG_NOSIGNAL) != 1)) {
        _exit(13);
      }
      // Holds the connection until the parent is done with it.
      recv(childSync.Get(), &go, 1, 0);
      _exit(0);
    }
    childSync.Reset();
    EXPECT_TRUE(done.WaitOpen());
    parentSync.Reset();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    listener->EndListen();

    EXPECT_TRUE(result.Received);
    EXPECT_EQ(result.Sent.Pid, child);
    EXPECT_EQ(result.Sent.Uid, ChildUid);
    EXPECT_EQ(result.Sent.Gid, ChildGid);
    EXPECT_EQ(result.Peer.Pid, child);
    EXPECT_EQ(result.Peer.Uid, ChildUid);
    EXPECT_EQ(result.Peer.Gid, ChildGid);
  }
}

// A thread stopped while its EndListen waits for a handler call to return
// still ends the listen: the accept thread's state is not freed under it, and
// the listening socket is closed.
TEST_F(PipeListenerTest, EndListenOnAThreadBeingStoppedStillEndsTheListen) {
  struct BlockingHandler : Network::PipeHandler {
    void ConnectionEstablished(std::unique_ptr<Network::Pipe>&) override {
      Entered.Open();
      Release.WaitOpen();
    }
    void OnError(const Common::Error&) override {}
    Testing::Gate Entered;
    Testing::Gate Release;
  } handler;
  const size_t before = NetworkTesting::OpenDescriptorCount();
  {
    auto listener = CreatePipeListener(Path, &handler);
    listener->BeginListen();
    Descriptor client = GreetingClient(Path, 'x');
    ASSERT_TRUE(handler.Entered.WaitOpen());
    Common::Thread ender(
        [](void* argument) -> uint32_t {
          static_cast<Network::PipeListener*>(argument)->EndListen();
          return 0;
        },
        listener.get());
    // Let EndListen reach its wait for the accept thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::thread stopper([&] { ender.Terminate(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    handler.Release.Open();
    stopper.join();
    ender.Wait();
    // Listening again works once the old accept thread is gone.
    listener->BeginListen();
    listener->EndListen();
  }
  EXPECT_EQ(NetworkTesting::OpenDescriptorCount(), before);
}

// EndListen from a handler call, on the accept thread, cannot wait for that
// thread: it is refused with an assertion, and the listener goes on serving.
TEST_F(PipeListenerTest, EndListenFromAHandlerCallIsRefused) {
  struct EndingHandler : Network::PipeHandler {
    void ConnectionEstablished(std::unique_ptr<Network::Pipe>&) override {
      Listener->EndListen();
      Served.fetch_add(1);
    }
    void OnError(const Common::Error&) override {}
    Network::PipeListener* Listener = nullptr;
    std::atomic<int> Served{0};
  } handler;
  std::atomic<int> assertions{0};
  Common::Testing::SetAssertionObserver(
      [&](const char*, const char*, int, const char*) { assertions.fetch_add(1); });
  auto listener = CreatePipeListener(Path, &handler);
  handler.Listener = listener.get();
  listener->BeginListen();
  for (int client = 0; client < 2; ++client) {
    Descriptor greeting = GreetingClient(Path, 'x');
    ASSERT_NE(greeting.Get(), -1) << "the listener stopped listening";
    EXPECT_TRUE(ClosedByServer(greeting.Get()));
  }
  listener->EndListen();
  Common::Testing::SetAssertionObserver({});
  EXPECT_EQ(handler.Served.load(), 2);
  EXPECT_EQ(assertions.load(), 2);
}

}  // namespace
