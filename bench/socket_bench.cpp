// TCP over loopback: throughput of 64 KiB sends and the time of a 64-byte
// round trip, through the interruptible stream (non-blocking descriptors, a
// poll only after EAGAIN) next to plain blocking send and recv on the same
// kind of connection. Both kinds set TCP_NODELAY.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "network/interruptible_socket.h"
#include "stream_bench.h"

namespace {

// Both ends of one loopback TCP connection, blocking, no-delay; -1 on failure.
std::pair<int, int> ConnectLoopback() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(listener);
    return {-1, -1};
  }
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(client);
    close(listener);
    return {-1, -1};
  }
  const int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  const int on = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return {client, server};
}

// One measurement over a fresh connection, used raw or through the stream.
// The ends are made before the measuring thread is pinned, so that nothing
// they start is tied to its processor.
void Measure(benchmark::State& state, StreamBench::Measure measure, bool wrapped) {
  const std::pair<int, int> ends = ConnectLoopback();
  if (ends.first == -1) {
    state.SkipWithError("no connection");
    return;
  }
  if (wrapped) {
    StreamBench::StreamEnd first(CreateInterruptibleSocket(ends.first));
    StreamBench::StreamEnd second(CreateInterruptibleSocket(ends.second));
    StreamBench::Run(state, measure, first, second);
  } else {
    StreamBench::RawEnd first(ends.first);
    StreamBench::RawEnd second(ends.second);
    StreamBench::Run(state, measure, first, second);
  }
}

void Throughput(benchmark::State& state, bool wrapped) {
  Measure(state, StreamBench::Measure::Throughput, wrapped);
}

void RoundTrip(benchmark::State& state, bool wrapped) {
  Measure(state, StreamBench::Measure::RoundTrip, wrapped);
}

void BM_TcpThroughputRaw(benchmark::State& state) { Throughput(state, false); }
void BM_TcpThroughputInterruptible(benchmark::State& state) { Throughput(state, true); }
void BM_TcpRoundTripRaw(benchmark::State& state) { RoundTrip(state, false); }
void BM_TcpRoundTripInterruptible(benchmark::State& state) { RoundTrip(state, true); }

BENCHMARK(BM_TcpThroughputRaw)->UseRealTime();
BENCHMARK(BM_TcpThroughputInterruptible)->UseRealTime();
BENCHMARK(BM_TcpRoundTripRaw)->UseRealTime();
BENCHMARK(BM_TcpRoundTripInterruptible)->UseRealTime();

}  // namespace
