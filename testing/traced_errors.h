#pragma once

// Collects every error traced while it lives, with its level. One at a
// time: it replaces the process's trace sinks and removes them again.

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/trace.h"
#include "common/trace_testing.h"

namespace Testing {

class TracedErrors {
 public:
  TracedErrors() : Sink(std::make_shared<Collector>()) { Common::Testing::InstallTraceSink(Sink); }
  ~TracedErrors() { Common::Testing::RemoveTraceSinks(); }
  TracedErrors(const TracedErrors&) = delete;
  TracedErrors& operator=(const TracedErrors&) = delete;

  // The level and code of each error traced since the last take.
  std::vector<std::pair<uint32_t, uint32_t>> Take() {
    std::vector<std::pair<uint32_t, uint32_t>> codes;
    for (const auto& [level, error] : TakeErrors()) {
      codes.emplace_back(level, error.GetCode());
    }
    return codes;
  }
  // The level and the whole error (its reasons with it), likewise.
  std::vector<std::pair<uint32_t, Common::Error>> TakeErrors() {
    std::lock_guard guard(Sink->Lock);
    return std::exchange(Sink->Errors, {});
  }

 private:
  class Collector : public Common::TraceSink {
   public:
    void OnText(const void*, uint32_t, uint32_t, uint32_t, const char16_t*) override {}
    void OnRecord(const void*, uint32_t, uint32_t, uint32_t, const char16_t*,
                  const Common::TraceField*, size_t) override {}
    void OnError(const void*, uint32_t level, const Common::Error& error) override {
      std::lock_guard guard(Lock);
      Errors.emplace_back(level, error);
    }
    bool IsEnabled() const override { return true; }

    std::mutex Lock;
    std::vector<std::pair<uint32_t, Common::Error>> Errors;  // guarded by Lock
  };
  std::shared_ptr<Collector> Sink;
};

}  // namespace Testing
