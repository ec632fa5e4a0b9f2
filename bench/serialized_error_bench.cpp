// Cost of the serialized error form: writing and reading back a three-node
// chain (a catalog text over a narrow text over an errno node), the shape of
// a typical failed call's reply; and reading, rendering and writing again a
// node that a peer sent with very many parameters.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/catalog.h"
#include "common/error.h"
#include "common/error_text.h"
#include "common/serialized_error.h"

namespace {

Common::Error ThreeNodeError() {
  Common::Error top(0x40004, GetMessage(Common::Msg::NotEnoughMemory), TALVERN_LOCATION);
  Common::Error middle(0x30002, "cannot open /var/lib/example/state.xml", TALVERN_LOCATION);
  Common::AddPosixError(middle, 2);
  top.SetReason(middle);
  return top;
}

void BM_SerializeError(benchmark::State& state) {
  const Common::Error error = ThreeNodeError();
  uint32_t size = 0;
  for (auto _ : state) {
    auto bytes = Common::SerializeError(error, size);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
  state.counters["size"] = size;
}
BENCHMARK(BM_SerializeError);

void BM_DeserializeError(benchmark::State& state) {
  uint32_t size = 0;
  auto bytes = Common::SerializeError(ThreeNodeError(), size);
  for (auto _ : state) {
    Common::Error error = Common::DeserializeError(bytes.get(), size);
    benchmark::DoNotOptimize(error);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_DeserializeError);

void BM_SerializeDeserializeError(benchmark::State& state) {
  const Common::Error error = ThreeNodeError();
  uint32_t size = 0;
  for (auto _ : state) {
    auto bytes = Common::SerializeError(error, size);
    Common::Error back = Common::DeserializeError(bytes.get(), size);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_SerializeDeserializeError);

// A node as a peer may send it: parameterCount parameters named "p0", "p1",
// ..., their values cycling through the three types. Reading keeps at most
// the first 256, so rendering and re-serializing cost the same beyond that.
std::vector<uint8_t> ManyParameterNode(int64_t parameterCount) {
  std::vector<uint8_t> bytes = {0x01, 0x05, 0x00, 0x04, 0x00, 1, 0, 0, 0, 0, 0, 0, 0};
  auto append = [&](std::string_view text) {
    for (char c : text) {
      bytes.push_back(static_cast<uint8_t>(c));
    }
    bytes.push_back(0);
  };
  append("a node with many parameters");
  for (int64_t i = 0; i < parameterCount; ++i) {
    const std::string name = "p" + std::to_string(i);
    append(name);
    switch (i % 3) {
      case 0:
        bytes.push_back('N');
        for (int b = 0; b < 8; ++b) {
          bytes.push_back(static_cast<uint8_t>(i >> (8 * b)));
        }
        break;
      case 1:
        bytes.push_back('A');
        append(name);
        break;
      default:
        bytes.push_back('W');
        append("\xC3\xA9");
        break;
    }
  }
  bytes.push_back(0);
  return bytes;
}

Common::Error ManyParameterError(int64_t parameterCount) {
  const std::vector<uint8_t> bytes = ManyParameterNode(parameterCount);
  return Common::DeserializeError(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

void BM_RenderManyParameters(benchmark::State& state) {
  const Common::Error error = ManyParameterError(state.range(0));
  for (auto _ : state) {
    String text = Common::GetErrorText(error);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_RenderManyParameters)->Arg(256)->Arg(40000)->Unit(benchmark::kMicrosecond);

void BM_ReserializeManyParameters(benchmark::State& state) {
  const Common::Error error = ManyParameterError(state.range(0));
  uint32_t size = 0;
  for (auto _ : state) {
    auto bytes = Common::SerializeError(error, size);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["size"] = size;
}
BENCHMARK(BM_ReserializeManyParameters)->Arg(256)->Arg(40000)->Unit(benchmark::kMicrosecond);

void BM_DeserializeManyParameters(benchmark::State& state) {
  const std::vector<uint8_t> bytes = ManyParameterNode(state.range(0));
  for (auto _ : state) {
    Common::Error error =
        Common::DeserializeError(bytes.data(), static_cast<uint32_t>(bytes.size()));
    benchmark::DoNotOptimize(error);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DeserializeManyParameters)->Arg(256)->Arg(40000)->Unit(benchmark::kMicrosecond);

}  // namespace
