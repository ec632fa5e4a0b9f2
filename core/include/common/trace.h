#pragma once

// The trace hook: errors that are dropped, assertion reports and structured
// records go to whatever sinks are installed. The library installs none, so by
// default these calls have no visible effect. They never throw, and they may
// be called from noexcept code: a sink runs with its thread's cancellation
// disabled, so a Terminate (thread.h) that comes meanwhile takes effect after
// the trace. Only a thread that ends itself from inside a sink unwinds out.

#include <cstdint>

#include "common/error.h"

namespace Common {

enum TraceLevel : uint32_t {
  TraceDebug = 1,
  TraceInformation = 2,
  TraceWarning = 3,
  TraceErrorLevel = 4,
  TraceCritical = 5,
};

// One field of a structured record.
struct TraceField {
  enum Type : uint32_t { SmallInteger = 1, Unsigned64 = 6, Utf16Text = 7 };
  const char* Name;
  Type FieldType;
  union {
    int32_t Small;
    uint64_t U64;
    const char16_t* Text;
  } Value;
};

// A sink object: handlers in this order.
class TraceSink {
 public:
  virtual ~TraceSink() = default;
  virtual void OnText(const void* source, uint32_t level, uint32_t facility, uint32_t code,
                      const char16_t* text) = 0;
  virtual void OnRecord(const void* source, uint32_t level, uint32_t facility, uint32_t code,
                        const char16_t* text, const TraceField* fields, size_t fieldCount) = 0;
  virtual void OnError(const void* source, uint32_t level, const Error& error) = 0;
  // Asked before each call: true receives every level, false only those at or
  // above the threshold.
  virtual bool IsEnabled() const { return false; }
};

// A callback record; any pointer may be null except Text.
struct TraceCallbacks {
  void (*Text)(uint32_t level, uint32_t facility, uint32_t code, const char16_t* text);
  void (*Record)(uint32_t level, uint32_t facility, uint32_t code, const char16_t* text,
                 const TraceField* fields, size_t count);
  void (*ErrorCallback)(uint32_t level, const Error& error);
  void (*TextWithSource)(const void* source, uint32_t level, uint32_t facility, uint32_t code,
                         const char16_t* text);
  void (*RecordWithSource)(const void* source, uint32_t level, uint32_t facility, uint32_t code,
                           const char16_t* text, const TraceField* fields, size_t count);
  void (*ErrorWithSource)(const void* source, uint32_t level, const Error& error);
};

}  // namespace Common

void TraceError(uint32_t level, const Common::Error& error);
void TraceText(const void* source, uint32_t level, uint32_t facility, uint32_t code,
               const char16_t* text);
void TraceRecord(const void* source, uint32_t level, uint32_t facility, uint32_t code,
                 const char16_t* text, const Common::TraceField* fields, size_t fieldCount);
// The assertion event hook: widens the text byte by byte and calls TraceText.
void TraceAssertion(uint32_t level, uint32_t facility, uint32_t code, const char* text);
// The trace threshold: 2.
uint32_t GetTraceLevel();
