// Trace dispatch over the optional sink registry.
#include "common/trace.h"
#include "common/unit_copy.h"

#include <atomic>
#include <vector>

namespace {

constexpr uint32_t TraceThreshold = Common::TraceInformation;

struct SinkRegistry {
  std::vector<std::shared_ptr<Common::TraceSink>> Sinks;
  std::vector<Common::TraceCallbacks> Callbacks;
};

// Dispatch reads the registry through Installed without a lock; installing
// and removing happen only while no other thread traces.
std::atomic<SinkRegistry*> Installed{nullptr};

struct RegistryHolder {
  std::unique_ptr<SinkRegistry> Owned;
  ~RegistryHolder() { Installed.store(nullptr, std::memory_order_release); }
};
RegistryHolder Registry;

SinkRegistry* CurrentRegistry() { return Installed.load(std::memory_order_acquire); }

SinkRegistry& InstallRegistry() {
  if (!Registry.Owned) {
    Registry.Owned = std::make_unique<SinkRegistry>();
  }
  Installed.store(Registry.Owned.get(), std::memory_order_release);
  return *Registry.Owned;
}

bool SinkWants(const Common::TraceSink& sink, uint32_t level) {
  return sink.IsEnabled() || level >= TraceThreshold;
}

// The text callbacks are the last fallback of every callback record.
void CallText(const Common::TraceCallbacks& callbacks, const void* source, uint32_t level,
              uint32_t facility, uint32_t code, const char16_t* text) {
  if (callbacks.TextWithSource) {
    callbacks.TextWithSource(source, level, facility, code, text);
  } else if (callbacks.Text) {
    callbacks.Text(level, facility, code, text);
  }
}

}  // namespace

void TraceText(const void* source, uint32_t level, uint32_t facility, uint32_t code,
               const char16_t* text) {
  SinkRegistry* registry = CurrentRegistry();
  if (!registry) {
    return;
  }
  try {
    for (const auto& sink : registry->Sinks) {
      if (SinkWants(*sink, level)) {
        sink->OnText(source, level, facility, code, text);
      }
    }
    if (level < TraceThreshold) {
      return;
    }
    for (const auto& callbacks : registry->Callbacks) {
      CallText(callbacks, source, level, facility, code, text);
    }
  } catch (...) {
    // Tracing is diagnostics only; a failing sink must not disturb the caller.
  }
}

void TraceRecord(const void* source, uint32_t level, uint32_t facility, uint32_t code,
                 const char16_t* text, const Common::TraceField* fields, size_t fieldCount) {
  SinkRegistry* registry = CurrentRegistry();
  if (!registry) {
    return;
  }
  try {
    for (const auto& sink : registry->Sinks) {
      if (SinkWants(*sink, level)) {
        sink->OnRecord(source, level, facility, code, text, fields, fieldCount);
      }
    }
    if (level < TraceThreshold) {
      return;
    }
    for (const auto& callbacks : registry->Callbacks) {
      if (callbacks.RecordWithSource) {
        callbacks.RecordWithSource(source, level, facility, code, text, fields, fieldCount);
      } else if (callbacks.Record) {
        callbacks.Record(level, facility, code, text, fields, fieldCount);
      } else {
        CallText(callbacks, source, level, facility, code, text);
      }
    }
  } catch (...) {
    // As in TraceText.
  }
}

void TraceError(uint32_t level, const Common::Error& error) {
  SinkRegistry* registry = CurrentRegistry();
  if (!registry) {
    return;
  }
  try {
    for (const auto& sink : registry->Sinks) {
      if (SinkWants(*sink, level)) {
        sink->OnError(nullptr, level, error);
      }
    }
    if (level < TraceThreshold) {
      return;
    }
    for (const auto& callbacks : registry->Callbacks) {
      if (callbacks.ErrorWithSource) {
        callbacks.ErrorWithSource(nullptr, level, error);
      } else if (callbacks.ErrorCallback) {
        callbacks.ErrorCallback(level, error);
      } else {
        uint32_t code = error.GetCode();
        String text = error.GetText();
        CallText(callbacks, nullptr, level, Common::HighWord(code), Common::LowWord(code),
                 text.c_str());
      }
    }
  } catch (...) {
    // As in TraceText; also an error text that cannot be copied.
  }
}

void TraceAssertion(uint32_t level, uint32_t facility, uint32_t code, const char* text) {
  // Widening allocates, so it is skipped while nobody listens, as by default.
  if (!CurrentRegistry()) {
    return;
  }
  try {
    std::unique_ptr<char16_t[]> wide = AsciiToUtf16Array(text);
    TraceText(nullptr, level, facility, code, wide.get());
  } catch (...) {
    // Out of memory for the wide copy: the report goes without.
  }
}

uint32_t GetTraceLevel() { return TraceThreshold; }

namespace Common::Testing {

void InstallTraceSink(std::shared_ptr<TraceSink> sink) {
  if (sink) {
    InstallRegistry().Sinks.push_back(std::move(sink));
  }
}

void InstallTraceCallbacks(const TraceCallbacks& callbacks) {
  InstallRegistry().Callbacks.push_back(callbacks);
}

void RemoveTraceSinks() {
  Installed.store(nullptr, std::memory_order_release);
  Registry.Owned.reset();
}

}  // namespace Common::Testing
