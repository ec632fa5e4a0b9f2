// Trace dispatch over the optional sink registry.
#include "common/trace.h"
#include "common/trace_testing.h"
#include "common/unit_copy.h"

#include <atomic>
#include <new>
#include <vector>

#include "common/cancellation_disabled.h"
#include "unix/drop_exceptions.h"

namespace {

constexpr uint32_t TraceThreshold = Common::TraceInformation;

struct SinkRegistry {
  std::vector<std::shared_ptr<Common::TraceSink>> Sinks;
  std::vector<Common::TraceCallbacks> Callbacks;
};

// Dispatch reads the registry through Installed without a lock; installing
// and removing happen only while no other thread traces.
constinit std::atomic<SinkRegistry*> Installed{nullptr};

// The owner of the installed registry. Never destroyed, not even at exit:
// static destructors and threads that still run then may trace.
std::unique_ptr<SinkRegistry>& OwnedRegistry() {
  static auto* owned = new std::unique_ptr<SinkRegistry>;
  return *owned;
}

SinkRegistry* CurrentRegistry() { return Installed.load(std::memory_order_acquire); }

SinkRegistry& InstallRegistry() {
  std::unique_ptr<SinkRegistry>& owned = OwnedRegistry();
  if (!owned) {
    owned = std::make_unique<SinkRegistry>();
  }
  Installed.store(owned.get(), std::memory_order_release);
  return *owned;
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

// Hands one trace to the installed sinks and callbacks: deliver(registry).
// Tracing is diagnostics only, so nothing a sink throws (nor an error text
// that cannot be copied) reaches the caller, which may well be a destructor
// or a noexcept function; for the same reason the dispatch runs with
// cancellation disabled (sinks write and wait), and a Terminate that comes
// meanwhile takes effect after the trace. Only a thread that ends itself from
// a sink unwinds out of here.
template <typename Deliver>
void Dispatch(Deliver deliver) {
  SinkRegistry* registry = CurrentRegistry();
  if (!registry) {
    return;
  }
  const Common::Detail::CancellationDisabled uncancellable;
  Common::Detail::DropExceptions([&] { deliver(*registry); });
}

}  // namespace

void TraceText(const void* source, uint32_t level, uint32_t facility, uint32_t code,
               const char16_t* text) {
  Dispatch([&](const SinkRegistry& registry) {
    for (const auto& sink : registry.Sinks) {
      if (SinkWants(*sink, level)) {
        sink->OnText(source, level, facility, code, text);
      }
    }
    if (level < TraceThreshold) {
      return;
    }
    for (const auto& callbacks : registry.Callbacks) {
      CallText(callbacks, source, level, facility, code, text);
    }
  });
}

void TraceRecord(const void* source, uint32_t level, uint32_t facility, uint32_t code,
                 const char16_t* text, const Common::TraceField* fields, size_t fieldCount) {
  Dispatch([&](const SinkRegistry& registry) {
    for (const auto& sink : registry.Sinks) {
      if (SinkWants(*sink, level)) {
        sink->OnRecord(source, level, facility, code, text, fields, fieldCount);
      }
    }
    if (level < TraceThreshold) {
      return;
    }
    for (const auto& callbacks : registry.Callbacks) {
      if (callbacks.RecordWithSource) {
        callbacks.RecordWithSource(source, level, facility, code, text, fields, fieldCount);
      } else if (callbacks.Record) {
        callbacks.Record(level, facility, code, text, fields, fieldCount);
      } else {
        CallText(callbacks, source, level, facility, code, text);
      }
    }
  });
}

void TraceError(uint32_t level, const Common::Error& error) {
  Dispatch([&](const SinkRegistry& registry) {
    for (const auto& sink : registry.Sinks) {
      if (SinkWants(*sink, level)) {
        sink->OnError(nullptr, level, error);
      }
    }
    if (level < TraceThreshold) {
      return;
    }
    for (const auto& callbacks : registry.Callbacks) {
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
  });
}

void TraceAssertion(uint32_t level, uint32_t facility, uint32_t code, const char* text) {
  // Widening allocates, so it is skipped while nobody listens, as by default.
  if (!CurrentRegistry()) {
    return;
  }
  std::unique_ptr<char16_t[]> wide;
  try {
    wide = AsciiToUtf16Array(text);
  } catch (const std::bad_alloc&) {
    return;  // out of memory for the wide copy: the report goes without
  }
  TraceText(nullptr, level, facility, code, wide.get());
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
  OwnedRegistry().reset();
}

}  // namespace Common::Testing
