// Unix-domain pipes: throughput of 64 KiB sends and the time of a 64-byte
// round trip, through the pipe (non-blocking, a poll only when a call would
// block, so that every wait can be interrupted) and through the pipe as a
// stream socket,
// next to plain blocking send and recv on the same kind of socketpair.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "network/pipe.h"
#include "network/pipe_socket.h"
#include "stream_bench.h"

namespace {

enum class Through { Raw, Pipe, PipeSocket };

// One end of a socketpair, used raw, as a pipe or as a pipe socket.
class End {
 public:
  End(int descriptor, Through through) {
    if (through == Through::Raw) {
      Raw = descriptor;
      return;
    }
    std::unique_ptr<Network::Pipe> pipe = CreatePipeFromDescriptor(descriptor);
    if (through == Through::Pipe) {
      OwnPipe = std::move(pipe);
    } else {
      Stream = CreatePipeSocket(std::move(pipe));
    }
  }
  ~End() {
    if (Raw != -1) {
      close(Raw);
    }
  }
  End(const End&) = delete;
  End& operator=(const End&) = delete;

  bool Send(const char* data, size_t size) {
    if (OwnPipe) {
      return OwnPipe->Send(data, size);
    }
    if (Stream) {
      return Stream->Send(data, size, nullptr, 0, nullptr, 0);
    }
    return StreamBench::SendRaw(Raw, data, size);
  }
  // All of size bytes, or what came before the end (a pipe reads whole
  // buffers; partial is moot).
  size_t Receive(char* buffer, size_t size, bool) {
    if (OwnPipe) {
      return OwnPipe->Receive(buffer, size);
    }
    if (Stream) {
      return Stream->Receive(buffer, size, nullptr, 0, false);
    }
    return StreamBench::ReceiveRaw(Raw, buffer, size, false);
  }
  void EndSending() {
    if (OwnPipe) {
      OwnPipe.reset();
    } else if (Stream) {
      Stream.reset();
    } else {
      shutdown(Raw, SHUT_WR);
    }
  }

 private:
  std::unique_ptr<Network::Pipe> OwnPipe;
  std::unique_ptr<Network::StreamSocket> Stream;
  int Raw = -1;
};

void Throughput(benchmark::State& state, Through through) {
  StreamBench::Run<End>(state, StreamBench::Measure::Throughput, StreamBench::SocketPair, through);
}

void RoundTrip(benchmark::State& state, Through through) {
  StreamBench::Run<End>(state, StreamBench::Measure::RoundTrip, StreamBench::SocketPair, through);
}

void BM_PipeThroughputRaw(benchmark::State& state) { Throughput(state, Through::Raw); }
void BM_PipeThroughputPipe(benchmark::State& state) { Throughput(state, Through::Pipe); }
void BM_PipeThroughputPipeSocket(benchmark::State& state) {
  Throughput(state, Through::PipeSocket);
}
void BM_PipeRoundTripRaw(benchmark::State& state) { RoundTrip(state, Through::Raw); }
void BM_PipeRoundTripPipe(benchmark::State& state) { RoundTrip(state, Through::Pipe); }
void BM_PipeRoundTripPipeSocket(benchmark::State& state) { RoundTrip(state, Through::PipeSocket); }

BENCHMARK(BM_PipeThroughputRaw)->UseRealTime();
BENCHMARK(BM_PipeThroughputPipe)->UseRealTime();
BENCHMARK(BM_PipeThroughputPipeSocket)->UseRealTime();
BENCHMARK(BM_PipeRoundTripRaw)->UseRealTime();
BENCHMARK(BM_PipeRoundTripPipe)->UseRealTime();
BENCHMARK(BM_PipeRoundTripPipeSocket)->UseRealTime();

}  // namespace
