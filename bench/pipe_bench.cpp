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

// One end of a socketpair used as a pipe, which is no stream socket of its
// own; the end of sending is the pipe's destruction. Owns the pipe.
class PipeEnd {
 public:
  explicit PipeEnd(int descriptor) : OwnPipe(CreatePipeFromDescriptor(descriptor)) {}

  bool Send(const char* data, size_t size) { return OwnPipe->Send(data, size); }
  // All of size bytes or none: a pipe reads whole buffers, partial is moot.
  size_t Receive(char* buffer, size_t size, bool) { return OwnPipe->Receive(buffer, size); }
  void EndSending() { OwnPipe.reset(); }

 private:
  std::unique_ptr<Network::Pipe> OwnPipe;
};

// One measurement over a fresh socketpair; the ends are made before the
// measuring thread is pinned.
void Measure(benchmark::State& state, StreamBench::Measure measure, Through through) {
  const std::pair<int, int> ends = StreamBench::SocketPair();
  if (ends.first == -1) {
    state.SkipWithError("no socketpair");
    return;
  }
  switch (through) {
    case Through::Raw: {
      StreamBench::RawEnd first(ends.first);
      StreamBench::RawEnd second(ends.second);
      StreamBench::Run(state, measure, first, second);
      break;
    }
    case Through::Pipe: {
      PipeEnd first(ends.first);
      PipeEnd second(ends.second);
      StreamBench::Run(state, measure, first, second);
      break;
    }
    case Through::PipeSocket: {
      StreamBench::StreamEnd first(CreatePipeSocket(CreatePipeFromDescriptor(ends.first)));
      StreamBench::StreamEnd second(CreatePipeSocket(CreatePipeFromDescriptor(ends.second)));
      StreamBench::Run(state, measure, first, second);
      break;
    }
  }
}

void Throughput(benchmark::State& state, Through through) {
  Measure(state, StreamBench::Measure::Throughput, through);
}

void RoundTrip(benchmark::State& state, Through through) {
  Measure(state, StreamBench::Measure::RoundTrip, through);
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
