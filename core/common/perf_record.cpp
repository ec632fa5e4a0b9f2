// The "perf-proxy" trace records that bracket long-running steps.
#include "common/perf_record.h"

#include <new>

#include "common/date_time.h"
#include "common/utf_conversion.h"
#include "common/trace.h"

namespace {

constexpr int32_t OpcodeBegin = 1;
constexpr int32_t OpcodeEnd = 2;

// The title pointer goes into the record as it is, null included, and the field array lives on
// this stack frame. A receiver that wants to keep either must copy it during the call.
void EmitRecord(int32_t opcode, const char16_t* title, uint64_t id) {
  Common::TraceField fields[4];
  fields[0].Name = "opcode";
  fields[0].FieldType = Common::TraceField::SmallInteger;
  fields[0].Value.Small = opcode;
  fields[1].Name = "utc";
  fields[1].FieldType = Common::TraceField::Unsigned64;
  fields[1].Value.U64 = GetUtcMilliseconds();
  fields[2].Name = "optitle";
  fields[2].FieldType = Common::TraceField::Utf16Text;
  fields[2].Value.Text = title;
  fields[3].Name = "opid";
  fields[3].FieldType = Common::TraceField::Unsigned64;
  fields[3].Value.U64 = id;
  TraceRecord(PerfProxySource, Common::TraceInformation, 0, 0, u"", fields, 4);
}

void EmitRecord(int32_t opcode, const char* title, uint64_t id) {
  if (!title) {
    // The cast selects the UTF-16 overload; a bare nullptr would fit both overloads equally and
    // not compile.
    EmitRecord(opcode, static_cast<const char16_t*>(nullptr), id);
    return;
  }
  String wide;
  try {
    Utf8ToUtf16(wide, title);
  } catch (const std::bad_alloc&) {
    // When memory runs out the record still goes out, with an empty title, so a begin record does
    // not lose its end.
    wide.clear();
  }
  EmitRecord(opcode, wide.c_str(), id);
}

}  // namespace

uint64_t GetUtcMilliseconds() {
  Common::DateTime now = Common::DateTime::NowUtc();
  if (!now.IsValid()) {
    // An invalid clock reading is reported as 0.
    return 0;
  }
  // 5 seconds and 250 milliseconds give 5 * 1000 + 250 = 5250.
  return static_cast<uint64_t>(now.GetSeconds() * 1000 + now.GetMilliseconds());
}

void TracePerfProxyBegin(const char16_t* title, uint64_t id) { EmitRecord(OpcodeBegin, title, id); }

void TracePerfProxyEnd(const char16_t* title, uint64_t id) { EmitRecord(OpcodeEnd, title, id); }

void TracePerfProxyBegin(const char* title, uint64_t id) { EmitRecord(OpcodeBegin, title, id); }

void TracePerfProxyEnd(const char* title, uint64_t id) { EmitRecord(OpcodeEnd, title, id); }
