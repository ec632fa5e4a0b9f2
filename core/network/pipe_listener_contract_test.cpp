// What a pipe listener promises: a socket file of mode 0770 that replaces a
// stale one, path limits, the client handshake (the 32-bit value 2, anything
// else closed before the handler sees it), errors handed to OnError, and an
// EndListen that neither a silent client nor a second listen cycle holds up.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "network/error_codes.h"
#include "network/pipe.h"
#include "network/pipe_listener.h"
#include "network/pipe_listener_testing.h"
#include "network/pipe_receive.h"
#include "testing/assertion_log.h"
#include "testing/byte_pieces.h"
#include "testing/pipe_test_support.h"
#include "testing/socket_test_support.h"
#include "testing/temp_dir.h"

namespace {

using NetworkTesting::BackgroundCall;
using NetworkTesting::ClosedByServer;
using NetworkTesting::Descriptor;
using Testing::Bytes;

// The bytes keep the host's order, since the listener receives the handshake straight into a
// uint32_t. On a little-endian machine U32(2) is 02 00 00 00.
Bytes U32(uint32_t value) {
  Bytes bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

// Reads one byte from each pipe it is handed, answers it with 'A' and keeps
// it; can throw a Common::Error for a byte of '!'.
class Handler : public Network::PipeHandler {
 public:
  // Runs on the accept thread, so the next client is not accepted until it returns. The pipe is
  // not moved out, so the listener destroys it afterwards and the client sees the connection
  // close.
  void ConnectionEstablished(std::unique_ptr<Network::Pipe>& pipe) override {
    char byte = '?';
    // A pipe that ends before its byte arrives is recorded as '?', so it still counts in WaitFor
    // and shows up in Received.
    if (pipe->Receive(&byte, 1) != 1) {
      byte = '?';
    }
    {
      // The byte is recorded before the answer goes out: a client that has read 'A' can rely on
      // Received containing its byte.
      std::lock_guard guard(Lock);
      Bytes.push_back(byte);
      Changed.notify_all();
    }
    // The throw skips the answer and lands in the accept thread's Serve, which drops the pipe
    // first and then calls OnError.
    if (byte == '!') {
      throw Common::Error(0x30002, TALVERN_LOCATION);
    }
    pipe->Send("A", 1);
  }
  void OnError(const Common::Error& error) override {
    std::lock_guard guard(Lock);
    Errors.push_back(error.GetCode());
    Changed.notify_all();
  }
  // Both counts are minimums over the handler's whole life, not since the last call. False means
  // the bound ran out before both were reached.
  bool WaitFor(size_t pipes, size_t errors = 0) {
    std::unique_lock guard(Lock);
    return Changed.wait_for(guard, NetworkTesting::Bound,
                            [&] { return Bytes.size() >= pipes && Errors.size() >= errors; });
  }
  std::string Received() {
    std::lock_guard guard(Lock);
    return Bytes;
  }
  std::vector<uint32_t> ErrorCodes() {
    std::lock_guard guard(Lock);
    return Errors;
  }

 private:
  std::mutex Lock;
  std::condition_variable Changed;
  std::string Bytes;
  std::vector<uint32_t> Errors;
};

// A client that passes the handshake, sends byte and reads the handler's
// answer.
bool Greet(const std::string& path, char byte) {
  Descriptor client = NetworkTesting::ConnectPipeClient(path);
  // Handshake and byte go out together, for 'x' as 02 00 00 00 78 on a little-endian machine. The
  // listener asks for exactly four bytes, so the fifth stays in the socket for the handler.
  const Bytes hello = Testing::Cat({U32(2), {static_cast<uint8_t>(byte)}});
  if (client.Get() == -1 || !NetworkTesting::SendAll(client.Get(), hello.data(), hello.size())) {
    return false;
  }
  return NetworkTesting::ReceiveAll(client.Get(), 1) == "A";
}

class PipeListenerContract : public ::testing::Test {
 protected:
  std::string Path() const { return Dir / "p"; }
  Testing::TempDir Dir;
  // The listener keeps a bare pointer to this handler. As a fixture member it outlives the
  // listener, a local of the test body, whose destructor joins the accept thread.
  Handler Served;
};

TEST_F(PipeListenerContract, ServesClientsThatSendTheHandshake) {
  auto listener = CreatePipeListener(Path(), &Served);
  listener->BeginListen();
  EXPECT_TRUE(Greet(Path(), 'x'));
  EXPECT_TRUE(Greet(Path(), 'y'));
  // EndListen joins the accept thread, so the handler gets no further calls and its records are
  // final when they are compared.
  listener->EndListen();
  EXPECT_EQ(Served.Received(), "xy");
  EXPECT_TRUE(Served.ErrorCodes().empty());
}

TEST_F(PipeListenerContract, TheSocketFileHasMode0770) {
  auto listener = CreatePipeListener(Path(), &Served);
  // With an empty umask, bind creates the socket file with mode 0777, so 0770 can come only from
  // the listener's own chmod. The umask belongs to the whole process and is put back right after
  // the listen.
  const mode_t old = umask(0);
  listener->BeginListen();
  umask(old);
  struct stat status {};
  ASSERT_EQ(stat(Path().c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0770u);
  listener->EndListen();
  // The file stays after listening ends.
  EXPECT_EQ(stat(Path().c_str(), &status), 0);
}

TEST_F(PipeListenerContract, AStaleFileIsReplaced) {
  // The temporary stream closes at the end of the statement, leaving a regular file. BeginListen
  // has to unlink it, because bind fails on a path that exists.
  std::ofstream(Path()) << "stale";
  auto listener = CreatePipeListener(Path(), &Served);
  listener->BeginListen();
  struct stat status {};
  ASSERT_EQ(stat(Path().c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  EXPECT_TRUE(Greet(Path(), 's'));
}

TEST_F(PipeListenerContract, ListensAgainAfterEndListenOnTheFileLeftBehind) {
  auto listener = CreatePipeListener(Path(), &Served);
  listener->BeginListen();
  EXPECT_TRUE(Greet(Path(), '1'));
  listener->EndListen();
  // The socket file is still there, but no socket listens behind it, so the connect is refused.
  EXPECT_EQ(NetworkTesting::ConnectPipeClient(Path()).Get(), -1);
  listener->BeginListen();
  EXPECT_TRUE(Greet(Path(), '2'));
  listener->EndListen();
  // A second EndListen finds no accept thread and returns at once.
  listener->EndListen();
  EXPECT_EQ(Served.Received(), "12");
}

// Clients whose handshake is short or not the value 2 are closed without
// reaching the handler, and the listener keeps accepting.
struct HandshakeCase {
  const char* Name;
  Bytes Sent;
  // Ends the client's sending side after Sent. A handshake under four bytes needs this, as the
  // listener would otherwise go on waiting for the rest.
  bool CloseAfter;
};

class PipeHandshakeContract : public PipeListenerContract,
                              public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(PipeHandshakeContract, AnyOtherHandshakeIsClosedUnseen) {
  const HandshakeCase& c = GetParam();
  auto listener = CreatePipeListener(Path(), &Served);
  listener->BeginListen();
  {
    Descriptor client = NetworkTesting::ConnectPipeClient(Path());
    ASSERT_NE(client.Get(), -1);
    ASSERT_TRUE(NetworkTesting::SendAll(client.Get(), c.Sent.data(), c.Sent.size()));
    if (c.CloseAfter) {
      // Only the sending direction is shut: the server's receive meets the end of the stream,
      // while the client can still watch for the server's close.
      shutdown(client.Get(), SHUT_WR);
    }
    EXPECT_TRUE(ClosedByServer(client.Get()));
  }
  EXPECT_TRUE(Greet(Path(), 'g'));
  listener->EndListen();
  EXPECT_EQ(Served.Received(), "g");
  // A refused handshake is not an error: Serve returns without calling OnError.
  EXPECT_TRUE(Served.ErrorCodes().empty());
}

// On a little-endian machine the three bytes 2, 0, 0 fill a zeroed uint32_t to exactly 2, so that
// case is refused by the byte count and not by the value. 0x02000000 is sent as 00 00 00 02, the
// value 2 in big-endian order. In the last case a valid handshake after a wrong one does not
// rescue the connection.
INSTANTIATE_TEST_SUITE_P(
    Cases, PipeHandshakeContract,
    ::testing::Values(HandshakeCase{"NothingThenClose", {}, true},
                      HandshakeCase{"ThreeBytesThenClose", {2, 0, 0}, true},
                      HandshakeCase{"One", U32(1), false}, HandshakeCase{"Three", U32(3), false},
                      HandshakeCase{"Zero", U32(0), false},
                      HandshakeCase{"TwoInTheOtherByteOrder", U32(0x02000000), false},
                      HandshakeCase{"OneThenMore", Testing::Cat({U32(1), U32(2), {'x'}}), false}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(PipeListenerContract, AnErrorOfTheHandlerGoesToOnErrorAndServingGoesOn) {
  auto listener = CreatePipeListener(Path(), &Served);
  listener->BeginListen();
  {
    Descriptor client = NetworkTesting::ConnectPipeClient(Path());
    const Bytes hello = Testing::Cat({U32(2), {'!'}});
    ASSERT_TRUE(NetworkTesting::SendAll(client.Get(), hello.data(), hello.size()));
    EXPECT_TRUE(ClosedByServer(client.Get()));
  }
  // The pipe is closed before OnError runs, so the client can see the close while the error is not
  // yet recorded. Hence the wait for one byte and one error.
  ASSERT_TRUE(Served.WaitFor(1, 1));
  EXPECT_EQ(Served.ErrorCodes(), std::vector<uint32_t>{0x30002});
  EXPECT_TRUE(Greet(Path(), 'n'));
  listener->EndListen();
  EXPECT_EQ(Served.Received(), "!n");
}

TEST_F(PipeListenerContract, ASilentClientDoesNotHoldUpEndListen) {
  auto listener = CreatePipeListener(Path(), &Served);
  listener->BeginListen();
  Descriptor silent = NetworkTesting::ConnectPipeClient(Path());
  ASSERT_NE(silent.Get(), -1);
  // Gives the accept thread time to take the client and block in the handshake read, the wait that
  // EndListen has to interrupt.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  BackgroundCall<bool> end(
      [&] {
        listener->EndListen();
        return true;
      },
      [&] { silent.Reset(); });
  EXPECT_EQ(end.Finish(), true);
  EXPECT_TRUE(ClosedByServer(silent.Get()));
  EXPECT_TRUE(Served.Received().empty());
}

TEST_F(PipeListenerContract, DestroyingAListeningListenerEndsIt) {
  auto listener = CreatePipeListener(Path(), &Served);
  listener->BeginListen();
  // There is no pause here, so the client may still be pending or already in its handshake when
  // the destructor runs. It has to finish in both cases.
  Descriptor silent = NetworkTesting::ConnectPipeClient(Path());
  BackgroundCall<bool> destroy(
      [&] {
        listener.reset();
        return true;
      },
      [&] { silent.Reset(); });
  EXPECT_EQ(destroy.Finish(), true);
  EXPECT_EQ(NetworkTesting::ConnectPipeClient(Path()).Get(), -1);
}

TEST_F(PipeListenerContract, TheAcceptedPipeTellsTheClientsKernelCredentials) {
  struct CredentialHandler : Handler {
    void ConnectionEstablished(std::unique_ptr<Network::Pipe>& pipe) override {
      // This asks the socket for the peer the kernel recorded at connect, so it needs no message
      // from the client. It runs before the base class answers and the pipe goes.
      Known = pipe->GetPeerCredentials(Peer);
      Handler::ConnectionEstablished(pipe);
    }
    bool Known = false;
    Network::PipeCredentials Peer;
  } handler;
  auto listener = CreatePipeListener(Path(), &handler);
  listener->BeginListen();
  EXPECT_TRUE(Greet(Path(), 'c'));
  listener->EndListen();
  // Known and Peer have no lock of their own: they are read only after EndListen has joined the
  // thread that wrote them.
  ASSERT_TRUE(handler.Known);
  // Client and listener share this process, so the peer's ids are the test's own.
  EXPECT_EQ(handler.Peer.Pid, getpid());
  EXPECT_EQ(handler.Peer.Uid, getuid());
  EXPECT_EQ(handler.Peer.Gid, getgid());
}

// An absolute path of up to 107 characters is a socket path; one more does
// not fit the address and fails before anything is created.
class PipePathLengthContract : public PipeListenerContract,
                               public ::testing::WithParamInterface<size_t> {};

TEST_P(PipePathLengthContract, LimitsTheAbsolutePath) {
  const size_t length = GetParam();
  const std::string prefix = Dir.Path() + "/";
  // Keeps the unsigned subtraction below from wrapping, as the shortest length is 106. With a
  // prefix of 20 characters, 106 gives 86 times 'n'.
  ASSERT_LT(prefix.size(), 100u) << "the temporary directory's path is too long";
  const std::string path = prefix + std::string(length - prefix.size(), 'n');
  ASSERT_EQ(path.size(), length);
  auto listener = CreatePipeListener(path, &Served);
  // sun_path holds 108 bytes. A path of 107 leaves the last byte of the zeroed address as its
  // terminator, and 108 would leave none.
  if (length <= 107) {
    listener->BeginListen();
    EXPECT_TRUE(Greet(path, 'l'));
    listener->EndListen();
    return;
  }
  try {
    listener->BeginListen();
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), Network::ErrorPipeCreate);
    EXPECT_EQ(error.GetText(), String(u"Failed to create a network socket."));
  }
  struct stat status {};
  // The length is checked before the socket is created and before the old file is unlinked, so a
  // refused path leaves no trace on disk.
  EXPECT_NE(stat(path.c_str(), &status), 0);
  listener->EndListen();
}

INSTANTIATE_TEST_SUITE_P(Lengths, PipePathLengthContract, ::testing::Values(106, 107, 108, 200));

TEST_F(PipeListenerContract, ABindThatFailsLeavesTheListenerIdle) {
  // The parent directory does not exist: the unlink fails without notice, and bind then reports
  // ENOENT.
  const std::string path = Dir / "missing/p";
  auto listener = CreatePipeListener(path, &Served);
  try {
    listener->BeginListen();
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), Network::ErrorPipeCreate);
    EXPECT_EQ(error.GetText(), String(u"Failed to create a network socket."));
    EXPECT_EQ(error.GetReason().GetCode(), Common::ErrnoErrorCode);
    ASSERT_NE(error.GetReason().GetNode(), nullptr);
    // The errno of the failed bind travels in the BlockSize of the reason's node.
    EXPECT_EQ(error.GetReason().GetNode()->BlockSize, static_cast<uint32_t>(ENOENT));
  }
  listener->EndListen();
  // The same listener listens once the directory is there.
  ASSERT_EQ(mkdir((Dir / "missing").c_str(), 0700), 0);
  // This works because the failed listen closed its socket and set Listening back to -1. With the
  // old value left there, BeginListen would assert and return without listening.
  listener->BeginListen();
  EXPECT_TRUE(Greet(path, 'm'));
}

// Credentials that a client in another process, under an unprivileged uid,
// relies on the kernel to attach to its first byte: whether that byte comes
// with the handshake or later, the real pid and uid arrive.
class CredentialReader : public Network::PipeHandler {
 public:
  void ConnectionEstablished(std::unique_ptr<Network::Pipe>& pipe) override {
    Network::PipeCredentials credentials;
    bool got = true;
    try {
      Network::ReceiveOverNamedPipe(*pipe, credentials);
    } catch (const Common::Error&) {
      got = false;
    }
    std::lock_guard guard(Lock);
    Got = got;
    Received = credentials;
    Done = true;
    Changed.notify_all();
  }
  void OnError(const Common::Error&) override {}
  bool Wait() {
    std::unique_lock guard(Lock);
    // The predicate covers a result that arrives before the test starts to wait, whose
    // notification would otherwise be missed.
    return Changed.wait_for(guard, NetworkTesting::Bound, [&] { return Done; });
  }

  std::mutex Lock;
  std::condition_variable Changed;
  bool Done = false;
  bool Got = false;
  Network::PipeCredentials Received;
};

constexpr uid_t Unprivileged = 65534;

class PipeCredentialTimingContract : public PipeListenerContract,
                                     public ::testing::WithParamInterface<int> {};

TEST_P(PipeCredentialTimingContract, TheKernelTellsTheRealSender) {
  // With 0 the byte can be in the socket before the server asks for credentials; with 100 the
  // server is probably waiting already. The early byte carries them because accepted sockets
  // inherit SO_PASSCRED from the listening one.
  const int delayMs = GetParam();
  CredentialReader reader;
  auto listener = CreatePipeListener(Path(), &reader);
  listener->BeginListen();
  // The socket file is the owner's and its group's; the child needs a way in.
  ASSERT_EQ(chmod(Dir.Path().c_str(), 0777), 0);
  // Has to follow BeginListen, which creates the file and sets its mode to 0770.
  ASSERT_EQ(chmod(Path().c_str(), 0777), 0);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  // The child has only the thread that called fork, not the accept thread. It leaves through _exit
  // on each path, so the listener's destructor, which would join that thread, does not run there.
  if (child == 0) {
    // The group goes first, since a process that has given up root may no longer change it. When
    // the test does not run as root, the child keeps its own ids.
    if (geteuid() == 0 && (setgid(Unprivileged) != 0 || setuid(Unprivileged) != 0)) {
      _exit(2);
    }
    Descriptor client = NetworkTesting::ConnectPipeClient(Path());
    const uint32_t hello = 2;
    if (client.Get() == -1 || send(client.Get(), &hello, 4, MSG_NOSIGNAL) != 4) {
      _exit(3);
    }
    if (delayMs > 0) {
      usleep(static_cast<useconds_t>(delayMs) * 1000);
    }
    const char byte = 0;
    if (send(client.Get(), &byte, 1, MSG_NOSIGNAL) != 1) {
      _exit(4);
    }
    char end;
    recv(client.Get(), &end, 1, 0);  // until the server is done, bounded
    _exit(0);
  }
  // The result is kept and asserted later: an assertion here would return from the test before the
  // child is reaped.
  const bool served = reader.Wait();
  int status = 0;
  waitpid(child, &status, 0);
  listener->EndListen();
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(served);
  std::lock_guard guard(reader.Lock);
  ASSERT_TRUE(reader.Got);
  EXPECT_EQ(reader.Received.Pid, child);
  // The parent keeps its ids, so its geteuid tells which branch the child took.
  EXPECT_EQ(reader.Received.Uid, geteuid() == 0 ? Unprivileged : getuid());
}

INSTANTIATE_TEST_SUITE_P(Delays, PipeCredentialTimingContract, ::testing::Values(0, 100),
                         [](const auto& info) {
                           return info.param == 0 ? std::string("AtOnce") : std::string("Late");
                         });

// An accept that fails is reported and the listener keeps accepting.
struct AcceptFailureCase {
  const char* Name;
  // Otherwise accept itself fails with this errno, before any client is taken.
  int Errno;  // 0: memory runs out after the accept
};

class PipeAcceptFailureContract : public PipeListenerContract,
                                  public ::testing::WithParamInterface<AcceptFailureCase> {
 protected:
  // The injected failures are counted in process-wide variables. Clearing them, even after a
  // failed assertion, keeps leftovers away from the next test's listener.
  void TearDown() override { Network::Testing::FailPipeAccepts(0, 0); }
};

TEST_P(PipeAcceptFailureContract, IsTracedAndAcceptingGoesOn) {
  const AcceptFailureCase& c = GetParam();
  NetworkTesting::ErrorTraceLog traced;
  auto listener = CreatePipeListener(Path(), &Served);
  // A failed accept leaves the client pending; memory that runs out after the
  // accept loses that one connection.
  Network::Testing::FailPipeAccepts(c.Errno, c.Errno == 0 ? 1 : 2);
  // The failures are set before this call because the accept thread uses them up from its first
  // accept on. With an errno there are two, each traced and followed by a pause of 100 ms, so the
  // client below is served after about 200 ms.
  listener->BeginListen();
  if (c.Errno == 0) {
    // This client takes the one injected loss: its connection is accepted, closed, and followed by
    // std::bad_alloc. Without it, the Greet below would lose its connection instead.
    Descriptor lost = NetworkTesting::ConnectPipeClient(Path());
    ASSERT_NE(lost.Get(), -1);
    EXPECT_TRUE(ClosedByServer(lost.Get()));
  }
  EXPECT_TRUE(Greet(Path(), 'e'));
  listener->EndListen();
  EXPECT_FALSE(traced.Codes().empty());
  // Running out of memory is traced without an errno, so there is none to look for in that case.
  if (c.Errno != 0) {
    const std::vector<uint32_t> errnos = traced.ReasonErrnos();
    EXPECT_NE(std::find(errnos.begin(), errnos.end(), static_cast<uint32_t>(c.Errno)),
              errnos.end());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PipeAcceptFailureContract,
                         ::testing::Values(AcceptFailureCase{"TooManyFiles", EMFILE},
                                           AcceptFailureCase{"Aborted", ECONNABORTED},
                                           AcceptFailureCase{"OutOfMemory", 0}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(PipeListenerCreateContract, ANullHandlerAsserts) {
  Testing::AssertionLog log;
  Testing::TempDir dir;
  auto listener = CreatePipeListener(dir / "p", nullptr);
  // Creating the listener is enough to assert, once and with this text; BeginListen is not needed.
  EXPECT_EQ(log.Take(), std::vector<std::string>{"Handler"});
}

}  // namespace
