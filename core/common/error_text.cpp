// The multi-line text form of an error chain.
#include "common/error_text.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "common/catalog.h"
#include "common/utf_conversion.h"
#include "node_parameters.h"

namespace Common {

namespace {

// Breaks come before lines, not after them, so the finished text has no line feed of its own at
// the end.
constexpr std::u16string_view LineBreakWithBar = u"\n| ";
// No blank after this bar: the next node starts with LineBreakWithBar, so two nodes are parted by
// a line that holds the bar alone.
constexpr std::u16string_view NodeSeparator = u"\n|";
constexpr std::u16string_view LabelSeparator = u": ";

// An id for which the catalog gives null adds nothing.
void AppendMessage(String& out, uint32_t messageId) {
  if (const char16_t* text = GetMessage(messageId)) {
    out += text;
  }
}

// Narrow names and formatted numbers: each byte one unit, no decoding.
void AppendWidened(String& out, std::string_view text) {
  for (char byte : text) {
    // Going through unsigned char keeps byte 0xC3 as unit 0x00C3; a signed char would be
    // sign-extended to 0xFFC3.
    out.push_back(static_cast<char16_t>(static_cast<unsigned char>(byte)));
  }
}

void AppendHex(String& out, uint64_t value) {
  // The longest value takes 2 + 16 digits and the terminator, 19 bytes.
  char digits[24];
  int length = std::snprintf(digits, sizeof digits, "0x%" PRIx64, value);
  AppendWidened(out, std::string_view(digits, static_cast<size_t>(length)));
}

void AppendDecimal(String& out, uint64_t value) {
  // The largest 64-bit value has 20 digits, so 21 bytes with the terminator.
  char digits[24];
  int length = std::snprintf(digits, sizeof digits, "%" PRIu64, value);
  AppendWidened(out, std::string_view(digits, static_cast<size_t>(length)));
}

// The text with every line feed turned into a line break with bar, so that
// continuation lines carry the bar too.
void AppendWithBars(String& out, std::u16string_view text) {
  for (char16_t unit : text) {
    if (unit == u'\n') {
      out += LineBreakWithBar;
    } else {
      out.push_back(unit);
    }
  }
}

void AppendLabelLine(String& out, uint32_t messageId) {
  out += LineBreakWithBar;
  AppendMessage(out, messageId);
  out += LabelSeparator;
}

void AppendParameter(String& out, const Detail::NodeParameters& parameter) {
  out += LineBreakWithBar;
  AppendWidened(out, parameter.Name());
  out += LabelSeparator;
  // The number comes last because it has no null to say "absent": whatever is neither wide nor
  // narrow is shown as a number, 0 as "0x0".
  if (const char16_t* wide = parameter.GetWide()) {
    AppendWithBars(out, wide);
  } else if (const char* ansi = parameter.GetAnsi()) {
    AppendWithBars(out, Utf8ToUtf16(std::string_view(ansi)));
  } else {
    AppendHex(out, parameter.GetNumber());
  }
}

void AppendNode(String& out, const ErrorNode* node, bool first) {
  if (first) {
    AppendMessage(out, Msg::Error);
  } else {
    out += LineBreakWithBar;
    AppendMessage(out, Msg::ErrorLower);
  }
  out += u' ';
  AppendHex(out, node->Code);

  String text;
  node->Kind->GetText(node, text);
  // A node without text loses the colon too, as in "Error 0x1".
  if (!text.empty()) {
    out += LabelSeparator;
    AppendWithBars(out, text);
  }

  // This label goes with the location id in hexadecimal; the source line number is the decimal
  // after the file name, and is left out when there is no file.
  AppendLabelLine(out, Msg::Line);
  AppendHex(out, node->LocationId);
  if (node->File) {
    AppendLabelLine(out, Msg::File);
    AppendWidened(out, node->File);
    out += u':';
    AppendDecimal(out, node->Line);
  }
  if (node->Function) {
    AppendLabelLine(out, Msg::Function);
    AppendWidened(out, node->Function);
  }

  // Next() must succeed before the first parameter is read, so a node without parameters adds no
  // lines.
  for (Detail::NodeParameters parameter(node); parameter.Next();) {
    AppendParameter(out, parameter);
  }
}

}  // namespace

String GetErrorText(const Error& error) {
  String out;
  const ErrorNode* node = error.GetNode();
  // Code 0 counts as success here, and further down it ends the walk, hiding any reasons below it.
  if (!node || node->Code == 0) {
    AppendMessage(out, Msg::Success);
    return out;
  }
  AppendNode(out, node, true);
  // The caller's handle keeps the whole chain alive while we walk it.
  for (node = node->Reason; node && node->Code != 0; node = node->Reason) {
    out += NodeSeparator;
    AppendNode(out, node, false);
  }
  return out;
}

}  // namespace Common
