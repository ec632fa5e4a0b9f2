#pragma once

// The two measurements of a byte stream that the transport benchmarks share:
// throughput of 64 KiB sends drained by a second thread, and the time of a
// 64-byte round trip through an echoing thread, and the aggregate throughput
// of many connections sending at once. An End is one end of a connection with
//   bool Send(const char* data, size_t size);            // all or false
//   size_t Receive(char* buffer, size_t size, bool partial);  // 0 at the end
//   void EndSending();                                   // the peer sees the end
//
// Beside the time, each measurement reports the context switches of all the
// process's threads per operation: "wakeups" counts the waits a thread left
// (voluntary switches; every hand-off from one thread to another is one),
// "preempted" the involuntary ones. A round trip also traces its hops with
// timestamps carried in the message itself: "out_us" from the send until the
// echoing side's receive returned, "turn_us" the echo's own time, "back_us"
// from the echo's send until the measuring side's receive returned.
//
// The two sides of a measurement keep a processor each (see PinToProcessor);
// TALVERN_BENCH_PIN=0 in the environment leaves every thread to the
// scheduler.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "network/stream_socket.h"

namespace StreamBench {

inline constexpr size_t ChunkSize = 64 << 10;
inline constexpr size_t MessageSize = 64;

// Plain blocking calls on a descriptor, the baseline every End measures
// against. SendRaw sends all bytes or fails; ReceiveRaw returns after one read
// with partial, else when size bytes came or the stream ended.
inline bool SendRaw(int descriptor, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t sent = send(descriptor, data, size, MSG_NOSIGNAL);
    if (sent <= 0) {
      return false;
    }
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

// The receive loop over one read call, read (buffer, size) -> bytes, or 0 or
// less at the end of the stream.
template <typename Read>
size_t ReceiveWith(Read read, char* buffer, size_t size, bool partial) {
  size_t placed = 0;
  while (placed < size) {
    const auto got = read(buffer + placed, size - placed);
    if (got <= 0) {
      break;
    }
    placed += static_cast<size_t>(got);
    if (partial) {
      break;
    }
  }
  return placed;
}

inline size_t ReceiveRaw(int descriptor, char* buffer, size_t size, bool partial) {
  return ReceiveWith(
      [descriptor](char* next, size_t left) { return recv(descriptor, next, left, 0); }, buffer,
      size, partial);
}

// Both ends of a fresh unix-domain socketpair, blocking; -1 on failure.
inline std::pair<int, int> SocketPair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return {-1, -1};
  }
  return {fds[0], fds[1]};
}

// One end of a connection used raw: the baseline End. Owns the descriptor.
class RawEnd {
 public:
  explicit RawEnd(int descriptor) : Descriptor(descriptor) {}
  ~RawEnd() {
    if (Descriptor != -1) {
      close(Descriptor);
    }
  }
  RawEnd(const RawEnd&) = delete;
  RawEnd& operator=(const RawEnd&) = delete;

  bool Send(const char* data, size_t size) { return SendRaw(Descriptor, data, size); }
  size_t Receive(char* buffer, size_t size, bool partial) {
    return ReceiveRaw(Descriptor, buffer, size, partial);
  }
  void EndSending() { shutdown(Descriptor, SHUT_WR); }

 private:
  int Descriptor;
};

// One end of a connection through a library stream (a TCP or pipe socket,
// a session's channel). Owns the stream.
class StreamEnd {
 public:
  explicit StreamEnd(std::unique_ptr<Network::StreamSocket> stream) : Stream(std::move(stream)) {}

  bool Send(const char* data, size_t size) {
    return Stream->Send(data, size, nullptr, 0, nullptr, 0);
  }
  size_t Receive(char* buffer, size_t size, bool partial) {
    return Stream->Receive(buffer, size, nullptr, 0, partial);
  }
  void EndSending() { Stream->ShutdownSend(); }

 private:
  std::unique_ptr<Network::StreamSocket> Stream;
};

inline bool PinningWanted() {
  const char* setting = std::getenv("TALVERN_BENCH_PIN");
  return setting == nullptr || std::string_view(setting) != "0";
}

// The processors the program was started on (taskset), read before any
// thread is pinned: a thread started by a pinned one inherits only its
// processor.
inline const cpu_set_t& StartProcessors() {
  static const cpu_set_t processors = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    return set;
  }();
  return processors;
}
[[maybe_unused]] inline const cpu_set_t& StartProcessorsRead = StartProcessors();

// Puts the calling thread on the index-th processor the program was started
// on (of two or more), so that the two sides of a measurement each keep one
// processor and the figures do not move with the scheduler's choices.
// Nothing when fewer, or when TALVERN_BENCH_PIN=0.
inline void PinToProcessor(int index) {
  const cpu_set_t& allowed = StartProcessors();
  if (!PinningWanted() || CPU_COUNT(&allowed) < 2) {
    return;
  }
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed) && index-- == 0) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      pthread_setaffinity_np(pthread_self(), sizeof one, &one);
      return;
    }
  }
}

// The calling thread keeps the index-th processor while this lives: the
// measuring thread the first; and a thread that starts a session there hands
// the processor to the session's receive thread, so each side's threads
// share one processor.
class PinnedForMeasurement {
 public:
  explicit PinnedForMeasurement(int index = 0) {
    Saved = sched_getaffinity(0, sizeof Allowed, &Allowed) == 0;
    PinToProcessor(index);
  }
  ~PinnedForMeasurement() {
    if (Saved) {
      pthread_setaffinity_np(pthread_self(), sizeof Allowed, &Allowed);
    }
  }
  PinnedForMeasurement(const PinnedForMeasurement&) = delete;
  PinnedForMeasurement& operator=(const PinnedForMeasurement&) = delete;

 private:
  cpu_set_t Allowed;
  bool Saved = false;
};

// Context switches of every thread of the process so far, from
// /proc/self/task/*/status. Threads that end between two readings take
// theirs with them, so a measurement reads both while its threads run.
struct Switches {
  uint64_t Voluntary = 0;
  uint64_t Involuntary = 0;
};

inline Switches CountSwitches() {
  Switches total;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) {
    return total;
  }
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
    std::string line;
    while (std::getline(status, line)) {
      constexpr std::string_view voluntary = "voluntary_ctxt_switches:";
      constexpr std::string_view involuntary = "nonvoluntary_ctxt_switches:";
      if (line.starts_with(voluntary)) {
        total.Voluntary += std::strtoull(line.c_str() + voluntary.size(), nullptr, 10);
      } else if (line.starts_with(involuntary)) {
        total.Involuntary += std::strtoull(line.c_str() + involuntary.size(), nullptr, 10);
      }
    }
  }
  closedir(tasks);
  return total;
}

// Reports the switches since start per operation.
inline void ReportSwitches(benchmark::State& state, const Switches& start, uint64_t operations) {
  const Switches end = CountSwitches();
  const double count = operations != 0 ? static_cast<double>(operations) : 1.0;
  state.counters["wakeups"] = static_cast<double>(end.Voluntary - start.Voluntary) / count;
  state.counters["preempted"] = static_cast<double>(end.Involuntary - start.Involuntary) / count;
}

template <typename Sender, typename Receiver>
void Throughput(benchmark::State& state, Sender& sender, Receiver& receiver) {
  std::thread drain([&receiver] {
    PinToProcessor(1);
    std::vector<char> buffer(ChunkSize);
    while (receiver.Receive(buffer.data(), buffer.size(), true) != 0) {
    }
  });
  const std::vector<char> chunk(ChunkSize, 'x');
  const Switches start = CountSwitches();
  for (auto _ : state) {
    if (!sender.Send(chunk.data(), chunk.size())) {
      state.SkipWithError("send failed");
      break;
    }
  }
  ReportSwitches(state, start, state.iterations());
  sender.EndSending();
  drain.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ChunkSize));
}

// The trace of a round trip: timestamps of the steady clock in nanoseconds,
// written into the message at these offsets.
inline constexpr size_t SentAt = 0;
inline constexpr size_t EchoReceivedAt = 8;
inline constexpr size_t EchoSentAt = 16;

inline int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline void Stamp(char* message, size_t offset) {
  const int64_t now = Now();
  std::memcpy(message + offset, &now, sizeof now);
}

inline int64_t StampOf(const char* message, size_t offset) {
  int64_t at;
  std::memcpy(&at, message + offset, sizeof at);
  return at;
}

template <typename Near, typename Far>
void RoundTrip(benchmark::State& state, Near& near, Far& far) {
  std::thread echo([&far] {
    PinToProcessor(1);
    char message[MessageSize];
    while (far.Receive(message, sizeof message, false) == sizeof message) {
      Stamp(message, EchoReceivedAt);
      Stamp(message, EchoSentAt);
      if (!far.Send(message, sizeof message)) {
        break;
      }
    }
  });
  char message[MessageSize] = {};
  int64_t out = 0;
  int64_t turn = 0;
  int64_t back = 0;
  const Switches start = CountSwitches();
  for (auto _ : state) {
    Stamp(message, SentAt);
    if (!near.Send(message, sizeof message) ||
        near.Receive(message, sizeof message, false) != sizeof message) {
      state.SkipWithError("round trip failed");
      break;
    }
    const int64_t returned = Now();
    out += StampOf(message, EchoReceivedAt) - StampOf(message, SentAt);
    turn += StampOf(message, EchoSentAt) - StampOf(message, EchoReceivedAt);
    back += returned - StampOf(message, EchoSentAt);
  }
  ReportSwitches(state, start, state.iterations());
  near.EndSending();
  echo.join();
  const double trips = state.iterations() != 0 ? static_cast<double>(state.iterations()) : 1.0;
  state.counters["out_us"] = static_cast<double>(out) / trips / 1000.0;
  state.counters["turn_us"] = static_cast<double>(turn) / trips / 1000.0;
  state.counters["back_us"] = static_cast<double>(back) / trips / 1000.0;
}

// Every sender sends ChunksPerRound chunks per iteration while every
// receiver drains its own connection; an iteration ends when all bytes of
// the round arrived. Senders keep the first processor, receivers the second.
inline constexpr size_t ChunksPerRound = 4;

template <typename Sender, typename Receiver>
void ParallelThroughput(benchmark::State& state, const std::vector<Sender*>& senders,
                        const std::vector<Receiver*>& receivers) {
  const auto count = static_cast<std::ptrdiff_t>(senders.size());
  std::barrier start(count + 1);
  std::barrier done(2 * count + 1);
  std::atomic<bool> failed{false};
  bool stop = false;  // written before start completes, read after it
  std::vector<std::thread> threads;
  for (Sender* sender : senders) {
    threads.emplace_back([&, sender] {
      PinToProcessor(0);
      const std::vector<char> chunk(ChunkSize, 'x');
      for (;;) {
        start.arrive_and_wait();
        if (stop) {
          break;
        }
        for (size_t i = 0; i < ChunksPerRound; ++i) {
          if (!sender->Send(chunk.data(), chunk.size())) {
            failed = true;
            break;
          }
        }
        done.arrive_and_wait();
      }
      sender->EndSending();
    });
  }
  for (Receiver* receiver : receivers) {
    threads.emplace_back([&, receiver] {
      PinToProcessor(1);
      std::vector<char> buffer(ChunkSize);
      for (;;) {
        size_t round = 0;
        while (round < ChunksPerRound * ChunkSize) {
          const size_t got = receiver->Receive(
              buffer.data(), std::min(buffer.size(), ChunksPerRound * ChunkSize - round), true);
          if (got == 0) {
            break;
          }
          round += got;
        }
        if (round < ChunksPerRound * ChunkSize) {
          // The end of the stream after the last round, or a failure: the
          // round no longer waits for this receiver.
          if (round != 0) {
            failed = true;
          }
          done.arrive_and_drop();
          return;
        }
        done.arrive_and_wait();
      }
    });
  }
  const Switches switches = CountSwitches();
  for (auto _ : state) {
    start.arrive_and_wait();
    done.arrive_and_wait();
    if (failed) {
      state.SkipWithError("a connection failed");
      break;
    }
  }
  ReportSwitches(state, switches, state.iterations() * senders.size() * ChunksPerRound);
  stop = true;
  start.arrive_and_wait();
  for (std::thread& thread : threads) {
    thread.join();
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * senders.size() * ChunksPerRound * ChunkSize));
}

enum class Measure { Throughput, RoundTrip };

// One measurement between two ends that already exist, the measuring thread
// on the first processor.
template <typename First, typename Second>
void Run(benchmark::State& state, Measure measure, First& first, Second& second) {
  const PinnedForMeasurement pinned;
  if (measure == Measure::Throughput) {
    Throughput(state, first, second);
  } else {
    RoundTrip(state, first, second);
  }
}

}  // namespace StreamBench
