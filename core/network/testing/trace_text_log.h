#pragma once

// Collects the texts traced on any thread while it lives, every level
// included. One log at a time: it installs the process's trace sink, and
// removes every sink when it goes.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/trace.h"
#include "common/trace_testing.h"

namespace NetworkTesting {

class TraceTextLog {
 public:
  struct Text {
    uint32_t Level, Facility, Code;
    std::u16string Value;
  };

  TraceTextLog() : Sink(std::make_shared<Collector>()) { Common::Testing::InstallTraceSink(Sink); }
  ~TraceTextLog() { Common::Testing::RemoveTraceSinks(); }
  TraceTextLog(const TraceTextLog&) = delete;
  TraceTextLog& operator=(const TraceTextLog&) = delete;

  // The texts collected so far, oldest first; the log starts empty again.
  std::vector<Text> Take() {
    std::lock_guard guard(Sink->Lock);
    return std::exchange(Sink->Texts, {});
  }

 private:
  class Collector : public Common::TraceSink {
   public:
    void OnText(const void*, uint32_t level, uint32_t facility, uint32_t code,
                const char16_t* text) override {
      std::lock_guard guard(Lock);
      Texts.push_back({level, facility, code, text});
    }
    void OnRecord(const void*, uint32_t, uint32_t, uint32_t, const char16_t*,
                  const Common::TraceField*, size_t) override {}
    void OnError(const void*, uint32_t, const Common::Error&) override {}
    bool IsEnabled() const override { return true; }

    std::mutex Lock;
    std::vector<Text> Texts;  // guarded by Lock
  };
  std::shared_ptr<Collector> Sink;
};

}  // namespace NetworkTesting
