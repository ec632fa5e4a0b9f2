// Many sessions on one unix-domain pipe listener: a plain program, run by
// hand, never by CI.
//
//   bench_session_scale [--sessions N] [--seconds S]     (1000 sessions, 60 s)
//
// A child process connects N clients at once to a listener whose socket file
// lives in a fresh temporary directory; each client runs a session over its
// pipe and opens one channel. The server (this process) creates a session for
// each accepted pipe and an echoing thread for each channel. When all are
// open, the server reports its threads and resident memory per idle session
// (from /proc/self/status), before and after the echoing threads started;
// then the client pings every channel with 64 bytes once a second, spread
// evenly over the second, for S seconds and reports the round trip (median,
// 99th percentile, worst) under that load, and its own cost per session.
// After each ping the client makes the same round trip over a raw socketpair
// to an echoing thread, the baseline at the same pace.
// RLIMIT_NOFILE is raised to its hard limit; the program stops with a message
// when that is not enough for N sessions.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "network/channel_buffer.h"
#include "network/pipe.h"
#include "network/pipe_listener.h"
#include "network/pipe_socket.h"
#include "network/session.h"
#include "session_allocator.h"
#include "stream_bench.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t PipeHandshake = 2;
constexpr auto SetUpBound = std::chrono::seconds(60);

struct Options {
  size_t Sessions = 1000;
  unsigned Seconds = 60;
};

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const unsigned long value = std::strtoul(argv[i + 1], nullptr, 10);
    if (name == "--sessions" && value > 0) {
      options.Sessions = value;
    } else if (name == "--seconds" && value > 0) {
      options.Seconds = static_cast<unsigned>(value);
    } else {
      return false;
    }
  }
  return argc % 2 == 1;
}

using SessionBench::MakeBufferAllocator;

// Threads and resident kilobytes of this process.
struct Usage {
  long Threads = 0;
  long ResidentKiB = 0;
};

Usage ReadUsage() {
  Usage usage;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) {
      usage.Threads = std::strtol(line.c_str() + 8, nullptr, 10);
    } else if (line.starts_with("VmRSS:")) {
      usage.ResidentKiB = std::strtol(line.c_str() + 6, nullptr, 10);
    }
  }
  return usage;
}

void PrintPerSession(const char* what, const Usage& before, const Usage& after, size_t sessions) {
  std::printf(
      "%s: %ld threads, %ld KiB resident; per session %.2f threads, %.1f KiB\n", what,
      after.Threads, after.ResidentKiB,
      static_cast<double>(after.Threads - before.Threads) / static_cast<double>(sessions),
      static_cast<double>(after.ResidentKiB - before.ResidentKiB) / static_cast<double>(sessions));
}

size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator{}));
}

// Raises the soft limit of descriptors to the hard one; false (with a
// message) when the hard limit leaves no room for needed descriptors.
bool RaiseDescriptorLimit(size_t needed) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::perror("getrlimit");
    return false;
  }
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::perror("setrlimit");
    return false;
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
    std::fprintf(stderr,
                 "RLIMIT_NOFILE allows %llu descriptors, these sessions need about %zu: raise the "
                 "hard limit (ulimit -Hn) or ask for fewer sessions\n",
                 static_cast<unsigned long long>(limit.rlim_cur), needed);
    return false;
  }
  return true;
}

// The server: a session per accepted pipe, an echoing thread per channel.
class Server final : public Network::PipeHandler, public Network::ChannelListener {
 public:
  ~Server() override { Stop(); }

  void ConnectionEstablished(std::unique_ptr<Network::Pipe>& pipe) override {
    std::shared_ptr<Network::Session> session =
        CreateSession(CreatePipeSocket(std::move(pipe)), this, nullptr, MakeBufferAllocator());
    std::lock_guard guard(Lock);
    Sessions.push_back(std::move(session));
  }
  void OnError(const Common::Error&) override { ++Errors; }

  void OnNewChannel(Network::Session&, std::unique_ptr<Network::StreamSocket>& channel, const void*,
                    size_t) override {
    std::lock_guard guard(Lock);
    Channels.push_back(std::move(channel));
    Changed.notify_all();
  }

  bool WaitForChannels(size_t count) {
    std::unique_lock guard(Lock);
    return Changed.wait_for(guard, SetUpBound, [&] { return Channels.size() >= count; });
  }

  // One thread per channel answers each message until the channel ends.
  void StartEchoes() {
    std::lock_guard guard(Lock);
    for (const std::unique_ptr<Network::StreamSocket>& channel : Channels) {
      Echoes.emplace_back([stream = channel.get()] {
        char message[StreamBench::MessageSize];
        while (stream->Receive(message, sizeof message, nullptr, 0, false) == sizeof message &&
               stream->Send(message, sizeof message, nullptr, 0, nullptr, 0)) {
        }
      });
    }
  }

  // After the clients went: their sessions' ends end every echo.
  void Stop() {
    for (std::thread& echo : Echoes) {
      echo.join();
    }
    Echoes.clear();
    std::vector<std::shared_ptr<Network::Session>> sessions;
    {
      std::lock_guard guard(Lock);
      Channels.clear();
      sessions.swap(Sessions);
    }
    for (const std::shared_ptr<Network::Session>& session : sessions) {
      session->Close();
    }
  }

  size_t Errors = 0;

 private:
  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<std::shared_ptr<Network::Session>> Sessions;
  std::vector<std::unique_ptr<Network::StreamSocket>> Channels;
  std::vector<std::thread> Echoes;
};

int ConnectClient(const std::string& path) {
  const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (client == -1 || connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      !StreamBench::SendRaw(client, reinterpret_cast<const char*>(&PipeHandshake),
                            sizeof PipeHandshake)) {
    if (client != -1) {
      close(client);
    }
    return -1;
  }
  return client;
}

void PrintTrips(const char* what, std::vector<int64_t>& trips, size_t failures) {
  std::sort(trips.begin(), trips.end());
  if (trips.empty()) {
    std::printf("%s: no round trip, %zu failed\n", what, failures);
    return;
  }
  const auto at = [&](double share) {
    return static_cast<double>(
               trips[static_cast<size_t>(share * static_cast<double>(trips.size() - 1))]) /
           1000.0;
  };
  std::printf("%s: %zu pings, %zu failed; median %.1f us, p99 %.1f us, worst %.1f us\n", what,
              trips.size(), failures, at(0.5), at(0.99), at(1.0));
}

struct ClientSession {
  std::shared_ptr<Network::Session> Session;
  std::unique_ptr<Network::StreamSocket> Channel;
};

// The clients, in the child: connect all, tell the server (one byte on
// control), wait for its go (one byte back), ping for the given time,
// report, and close.
int RunClients(const std::string& path, const Options& options, int control) {
  const Usage before = ReadUsage();
  const auto started = Clock::now();
  std::vector<ClientSession> clients;
  clients.reserve(options.Sessions);
  for (size_t i = 0; i < options.Sessions; ++i) {
    const int descriptor = ConnectClient(path);
    if (descriptor == -1) {
      std::fprintf(stderr, "client %zu could not connect: %s\n", i, std::strerror(errno));
      return 1;
    }
    ClientSession client;
    client.Session = CreateSession(CreatePipeSocket(CreatePipeFromDescriptor(descriptor)), nullptr,
                                   nullptr, MakeBufferAllocator());
    client.Channel = client.Session->OpenChannel("", 0, true);
    if (!client.Channel) {
      std::fprintf(stderr, "client %zu got no channel\n", i);
      return 1;
    }
    clients.push_back(std::move(client));
  }
  const auto connected = Clock::now();
  std::printf("clients: %zu sessions connected, each with a channel, in %.0f ms\n",
              options.Sessions,
              std::chrono::duration<double, std::milli>(connected - started).count());
  PrintPerSession("clients idle", before, ReadUsage(), options.Sessions);
  std::fflush(stdout);
  char byte = 0;
  if (write(control, &byte, 1) != 1 || read(control, &byte, 1) != 1) {
    return 1;
  }
  const std::pair<int, int> raw = StreamBench::SocketPair();
  StreamBench::RawEnd rawNear(raw.first);
  std::thread rawEcho([far = raw.second] {
    StreamBench::RawEnd end(far);
    char message[StreamBench::MessageSize];
    while (end.Receive(message, sizeof message, false) == sizeof message &&
           end.Send(message, sizeof message)) {
    }
  });
  std::vector<int64_t> trips;
  std::vector<int64_t> rawTrips;
  trips.reserve(options.Sessions * options.Seconds);
  rawTrips.reserve(options.Sessions * options.Seconds);
  size_t failures = 0;
  const auto spacing = std::chrono::nanoseconds(std::chrono::seconds(1)) / options.Sessions;
  auto next = Clock::now();
  for (unsigned second = 0; second < options.Seconds; ++second) {
    for (ClientSession& client : clients) {
      std::this_thread::sleep_until(next);
      next += spacing;
      char message[StreamBench::MessageSize] = {};
      const auto sent = Clock::now();
      if (!client.Channel->Send(message, sizeof message, nullptr, 0, nullptr, 0) ||
          client.Channel->Receive(message, sizeof message, nullptr, 0, false) != sizeof message) {
        ++failures;
        continue;
      }
      trips.push_back(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sent).count());
      const auto rawSent = Clock::now();
      if (rawNear.Send(message, sizeof message) &&
          rawNear.Receive(message, sizeof message, false) == sizeof message) {
        rawTrips.push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - rawSent).count());
      }
    }
  }
  rawNear.EndSending();
  rawEcho.join();
  PrintPerSession("clients under load", before, ReadUsage(), options.Sessions);
  PrintTrips("round trip under load, session", trips, failures);
  PrintTrips("round trip at that pace, raw socketpair", rawTrips,
             trips.size() + failures - rawTrips.size());
  std::fflush(stdout);
  for (ClientSession& client : clients) {
    client.Channel.reset();
    client.Session->Close();
  }
  return failures == 0 && !trips.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: %s [--sessions N] [--seconds S]\n", argv[0]);
    return 2;
  }
  // A client and a server session each hold a stream and its stoppers; the
  // per-session count is measured on a socketpair pipe before anything runs.
  const size_t baseline = OpenDescriptors();
  size_t perSession = 0;
  {
    const std::pair<int, int> ends = StreamBench::SocketPair();
    std::unique_ptr<Network::Pipe> pipe = CreatePipeFromDescriptor(ends.first);
    perSession = OpenDescriptors() - baseline;
    close(ends.second);
  }
  if (!RaiseDescriptorLimit(baseline + options.Sessions * perSession + 64)) {
    return 1;
  }
  std::string pattern = std::filesystem::temp_directory_path() / "session_scale.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string directory = pattern;
  const std::string path = directory + "/listener";

  int control[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) {
    std::perror("socketpair");
    return 1;
  }
  // The clients run in a child, forked before any thread starts, so that
  // this process counts the server's threads and memory alone.
  const pid_t child = fork();
  if (child == -1) {
    std::perror("fork");
    return 1;
  }
  if (child == 0) {
    close(control[0]);
    char byte;
    // Waits until the server listens.
    if (read(control[1], &byte, 1) != 1) {
      _exit(1);
    }
    const int result = RunClients(path, options, control[1]);
    close(control[1]);
    std::exit(result);
  }
  close(control[1]);
  int result = 1;
  {
    Server server;
    const Usage before = ReadUsage();
    std::unique_ptr<Network::PipeListener> listener = CreatePipeListener(path, &server);
    listener->BeginListen();
    char byte = 0;
    if (write(control[0], &byte, 1) == 1 && read(control[0], &byte, 1) == 1 &&
        server.WaitForChannels(options.Sessions)) {
      std::printf("server: %zu sessions accepted over %s, %zu descriptors per stream\n",
                  options.Sessions, path.c_str(), perSession);
      PrintPerSession("server idle (receive threads only)", before, ReadUsage(), options.Sessions);
      server.StartEchoes();
      PrintPerSession("server with an echoing thread per channel", before, ReadUsage(),
                      options.Sessions);
      std::fflush(stdout);
      if (write(control[0], &byte, 1) == 1) {
        result = 0;
      }
    } else {
      std::fprintf(stderr, "the clients did not all connect\n");
    }
    close(control[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      result = 1;
    }
    listener->EndListen();
    server.Stop();
  }
  std::filesystem::remove_all(directory);
  return result;
}
