#pragma once

// The assertion mode: which actions a failed assertion takes.

#include <cstdint>

namespace Common::Detail {

inline constexpr uint32_t AssertBreak = 0x01;   // break into an attached debugger
inline constexpr uint32_t AssertDebug = 0x02;   // keep a copy a debugger can inspect
inline constexpr uint32_t AssertLog = 0x04;     // print to the log target
inline constexpr uint32_t AssertEvent = 0x08;   // hand to the assertion event hook
inline constexpr uint32_t AssertMsgbox = 0x10;  // like break, for reports with an expression
inline constexpr uint32_t AssertAbort = 0x20;   // abort after the other actions
inline constexpr uint32_t AssertStack = 0x40;   // add a backtrace to debug, log and event

inline constexpr uint32_t AssertDefaultMode = AssertDebug | AssertLog | AssertEvent | AssertStack;
// Every action disabled.
inline constexpr uint32_t AssertDisabled = 0xFFFFFFFF;

// The mode that a non-empty value of "KORVANE_SAFE_ASSERT" selects: a
// non-zero hexadecimal number (the first two characters skipped when the text
// holds "0x" or "0X" anywhere), else the blank-separated words of its first
// 127 characters, each adding its bit; any unknown word gives AssertDisabled.
uint32_t ParseAssertMode(const char* text) noexcept;

}  // namespace Common::Detail
