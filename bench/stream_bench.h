#pragma once

// The two measurements of a byte stream that the transport benchmarks share:
// throughput of 64 KiB sends drained by a second thread, and the time of a
// 64-byte round trip through an echoing thread. An End is one end of a
// connection with
//   bool Send(const char* data, size_t size);            // all or false
//   size_t Receive(char* buffer, size_t size, bool partial);  // 0 at the end
//   void EndSending();                                   // the peer sees the end

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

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

inline size_t ReceiveRaw(int descriptor, char* buffer, size_t size, bool partial) {
  size_t placed = 0;
  while (placed < size) {
    const ssize_t got = recv(descriptor, buffer + placed, size - placed, 0);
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

// Puts the calling thread on the index-th processor it may run on (of two or
// more), so that the two sides of a measurement each keep one processor and
// the figures do not move with the scheduler's choices. Nothing when fewer.
inline void PinToProcessor(int index) {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) {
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

// The measuring thread keeps the first processor while it runs.
class PinnedForMeasurement {
 public:
  PinnedForMeasurement() {
    Saved = sched_getaffinity(0, sizeof Allowed, &Allowed) == 0;
    PinToProcessor(0);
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

template <typename End>
void Throughput(benchmark::State& state, End& sender, End& receiver) {
  std::thread drain([&receiver] {
    PinToProcessor(1);
    std::vector<char> buffer(ChunkSize);
    while (receiver.Receive(buffer.data(), buffer.size(), true) != 0) {
    }
  });
  const std::vector<char> chunk(ChunkSize, 'x');
  for (auto _ : state) {
    if (!sender.Send(chunk.data(), chunk.size())) {
      state.SkipWithError("send failed");
      break;
    }
  }
  sender.EndSending();
  drain.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ChunkSize));
}

template <typename End>
void RoundTrip(benchmark::State& state, End& near, End& far) {
  std::thread echo([&far] {
    PinToProcessor(1);
    char message[MessageSize];
    while (far.Receive(message, sizeof message, false) == sizeof message &&
           far.Send(message, sizeof message)) {
    }
  });
  char message[MessageSize] = {};
  for (auto _ : state) {
    if (!near.Send(message, sizeof message) ||
        near.Receive(message, sizeof message, false) != sizeof message) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  near.EndSending();
  echo.join();
}

// Both measurements over a fresh connection: connect() gives its two
// descriptors (-1 when it failed), and each end is End(descriptor, how).
enum class Measure { Throughput, RoundTrip };

template <typename End, typename Connect, typename How>
void Run(benchmark::State& state, Measure measure, Connect connect, How how) {
  const std::pair<int, int> ends = connect();
  if (ends.first == -1) {
    state.SkipWithError("no connection");
    return;
  }
  const PinnedForMeasurement pinned;
  End first(ends.first, how);
  End second(ends.second, how);
  if (measure == Measure::Throughput) {
    Throughput(state, first, second);
  } else {
    RoundTrip(state, first, second);
  }
}

}  // namespace StreamBench
