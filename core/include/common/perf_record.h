#pragma once

// Performance trace records: long-running steps announce their start and end
// as structured trace records of the source PerfProxySource ("perf-proxy"),
// level 2, facility 0, code 0, an empty text and four fields in this order:
//   "opcode"  SmallInteger  1 at the start, 2 at the end
//   "utc"     Unsigned64    GetUtcMilliseconds at the call
//   "optitle" Utf16Text     the title
//   "opid"    Unsigned64    the operation's id
// The records go through TraceRecord like any other; without an installed
// sink they have no visible effect. Any thread may call these; they keep no
// state, report no failure and never throw.

#include <cstdint>

// The source every record names: a pointer to this narrow text.
inline constexpr char PerfProxySource[] = "perf-proxy";

// The current UTC time in milliseconds since 1970: the seconds of
// Common::DateTime::NowUtc times 1000 plus its milliseconds; 0 when no clock
// can be read.
uint64_t GetUtcMilliseconds();

// A UTF-16 title is handed to the sinks as it is, without a copy; it must
// stay valid for the call.
void TracePerfProxyBegin(const char16_t* title, uint64_t id);
void TracePerfProxyEnd(const char16_t* title, uint64_t id);

// A UTF-8 title (zero-terminated, or null) is converted to UTF-16 for the
// record. Should the conversion run out of memory, the record carries an
// empty title, so a begin always keeps its end.
void TracePerfProxyBegin(const char* title, uint64_t id);
void TracePerfProxyEnd(const char* title, uint64_t id);
