#pragma once

// The channel-buffer allocator of the benchmarks' sessions: the default heap
// allocator, or a pool when TALVERN_BENCH_POOL gives its byte limit.

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "network/channel_buffer.h"

namespace SessionBench {

inline std::unique_ptr<Network::ChannelBufferAllocator> MakeBufferAllocator() {
  if (const char* limit = std::getenv("TALVERN_BENCH_POOL"); limit != nullptr && *limit != 0) {
    return CreatePooledBufferAllocator(std::strtoull(limit, nullptr, 0));
  }
  return CreateDefaultBufferAllocator();
}

}  // namespace SessionBench
