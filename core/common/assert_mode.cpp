// Reading the assertion mode from its environment text.
#include "assert_mode.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace Common::Detail {

namespace {

constexpr size_t MaxWordListLength = 127;

struct ModeWord {
  std::string_view Word;
  uint32_t Bit;
};

constexpr ModeWord ModeWords[] = {
    {"break", AssertBreak}, {"debug", AssertDebug},   {"log", AssertLog},
    {"event", AssertEvent}, {"msgbox", AssertMsgbox}, {"abort", AssertAbort},
    {"stack", AssertStack},
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The mode when the whole text is one non-zero hexadecimal number that fits
// the mode; 0 otherwise.
uint32_t ParseHexMode(const char* text) {
  const char* digits = text;
  if (std::strstr(text, "0x") || std::strstr(text, "0X")) {
    digits = text + 2;
  }
  char* end = nullptr;
  // strtoull reports overflow through errno and leaves it alone otherwise, so an error left by
  // earlier code would reject a good number.
  errno = 0;
  unsigned long long value = std::strtoull(digits, &end, 16);
  // Words such as "debug" begin with hexadecimal digits ("deb"), so the number must reach the end
  // of the text. The range check stands before the cast, which would turn 100000004 into 4.
  if (end == digits || *end != '\0' || errno != 0 || value > 0xFFFFFFFFull) {
    return 0;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

uint32_t ParseAssertMode(const char* text) noexcept {
  if (uint32_t hexMode = ParseHexMode(text)) {
    return hexMode;
  }
  std::string_view list(text, strnlen(text, MaxWordListLength));
  uint32_t mode = 0;
  size_t position = 0;
  while (position < list.size()) {
    while (position < list.size() && IsBlank(list[position])) {
      ++position;
    }
    size_t end = position;
    while (end < list.size() && !IsBlank(list[end])) {
      ++end;
    }
    // Blanks after the last word lead here. Taken as a word, the empty rest would match nothing
    // and disable the whole mode.
    if (end == position) {
      break;
    }
    std::string_view word = list.substr(position, end - position);
    // A word missing from the table keeps every bit set, so the OR below yields AssertDisabled
    // whatever the other words add.
    uint32_t bit = AssertDisabled;
    for (const ModeWord& known : ModeWords) {
      if (known.Word == word) {
        bit = known.Bit;
      }
    }
    mode |= bit;
    position = end;
  }
  return mode;
}

}  // namespace Common::Detail
