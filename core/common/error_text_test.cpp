/*
 * Checks the exact UTF-16 text of error chains, comparing whole strings, so that a changed
 * separator, label or order of lines fails. The errors come from three sources: constructors,
 * bytes read back through DeserializeError, and nodes altered by hand to reach states the
 * constructors do not give. Nodes built in the process end with a "$module" line, which ModuleLine
 * supplies; a node read from bytes shows just the parameters it was sent with.
 */
#include "common/error_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/catalog.h"
#include "common/serialized_error.h"

namespace {

using Common::Error;
using Common::GetErrorText;

// For ASCII only: it converts char by char without going through unsigned char, so a byte above
// 0x7F could be sign-extended.
String Widen(std::string_view text) { return String(text.begin(), text.end()); }

String ModuleLine() { return u"\n| $module: " + Widen(Common::StockKind::ModuleIdentity()); }

TEST(GetErrorText, EmptyErrorIsSuccess) {
  EXPECT_EQ(GetErrorText(Error()), u"Success");
  // NoError must read the same as a default-constructed error, and the word must be the catalog's.
  EXPECT_EQ(GetErrorText(Common::NoError), String(GetMessage(Common::Msg::Success)));
}

TEST(GetErrorText, CatalogTextOverErrnoReason) {
  Error error(0x40004, GetMessage(Common::Msg::NotEnoughMemory),
              Common::ErrorLocation{0x1122334455667788, "src/a.cpp", "Run", 42});
  Common::AddPosixError(error, 2);
  const Common::ErrorNode* reason = error.GetNode()->Reason;
  // The reason's location id is set inside AddPosixError, so it is formatted from the node here
  // instead of being written into the expected text.
  char reasonId[32];
  std::snprintf(reasonId, sizeof reasonId, "0x%llx",
                static_cast<unsigned long long>(reason->LocationId));

  const String expected =
      u"Error 0x40004: Not enough memory."
      u"\n| line: 0x1122334455667788"
      u"\n| file: src/a.cpp:42"
      u"\n| function: Run" +
      ModuleLine() +
      u"\n|"
      u"\n| error 0xfff1: " +
      Widen(std::strerror(2)) + u"\n| line: " + Widen(reasonId) + u"\n| file: " +
      Widen(reason->File) + u":" + Widen(std::to_string(reason->Line)) +
      u"\n| function: AddPosixError"
      u"\n| code: 0x2" +
      ModuleLine();
  EXPECT_EQ(GetErrorText(error), expected);
}

TEST(GetErrorText, LineFeedsInTextContinueWithTheBar) {
  Error error(0xABCDEF, u"one\ntwo\nthree", Common::ErrorLocation{0xFF, nullptr, nullptr, 0});
  EXPECT_EQ(GetErrorText(error),
            u"Error 0xabcdef: one\n| two\n| three\n| line: 0xff" + ModuleLine());
}

TEST(GetErrorText, AbsentFileAndFunctionGiveNoLines) {
  // Without a file the line number 9 is dropped.
  EXPECT_EQ(GetErrorText(Error(1, Common::ErrorLocation{0, nullptr, nullptr, 9})),
            u"Error 0x1\n| line: 0x0" + ModuleLine());
  // With a file the number is written even when it is 0, as "f.cpp:0". The empty narrow text
  // counts as no text, so no colon follows the code.
  EXPECT_EQ(GetErrorText(Error(1, "", Common::ErrorLocation{5, "f.cpp", nullptr, 0})),
            u"Error 0x1\n| line: 0x5\n| file: f.cpp:0" + ModuleLine());
  EXPECT_EQ(GetErrorText(Error(1, Common::ErrorLocation{5, nullptr, "Fn", 0})),
            u"Error 0x1\n| line: 0x5\n| function: Fn" + ModuleLine());
}

TEST(GetErrorText, NarrowTextIsWidenedButNarrowValuesAreDecoded) {
  // The node's narrow text is widened byte by byte; a narrow parameter read
  // back from a peer is UTF-8 and is decoded.
  // clang-format off
  const uint8_t bytes[] = {
      0x01, 0x07, 0, 0, 0, 0x21, 0, 0, 0, 0, 0, 0, 0, 'x', 0x00,
      'z', 'e', 't', 'a', 0x00, 'N', 0xEF, 0xBE, 0xAD, 0xDE, 0, 0, 0, 0,
      'a', 'l', 'p', 'h', 'a', 0x00, 'W', 'x', '\n', 'y', 0x00,
      '$', 'm', 'o', 'd', 'u', 'l', 'e', 0x00, 'A', 'c', 'a', 'f', 0xC3, 0xA9, 0x00,
      0x00,
  };
  // clang-format on
  Error read = Common::DeserializeError(bytes, sizeof bytes);
  EXPECT_EQ(
      GetErrorText(read),
      u"Error 0x7: x\n| line: 0x21\n| zeta: 0xdeadbeef\n| alpha: x\n| y\n| $module: caf\u00e9");
  Error narrow(2, "caf\xc3\xa9", Common::ErrorLocation{0, nullptr, nullptr, 0});
  // "Error 0x2: caf" is 14 units, so the 15th is the first byte of the accented letter, kept as
  // 0xC3. Decoding would have put 0xE9 there.
  EXPECT_EQ(GetErrorText(narrow).substr(0, 15),
            (String{u'E', u'r', u'r', u'o', u'r', u' ', u'0', u'x', u'2', u':', u' ', u'c', u'a',
                    u'f', 0xC3}));
}

// A kind of another subsystem that answers names in several lookups. The
// rendering must ask wide, then narrow, then number, whatever the kind answers.
const char16_t* SeveralWide(const Common::ErrorNode*, const char* name) {
  return std::strcmp(name, "all") == 0 ? u"wide" : nullptr;
}
const char* SeveralAnsi(const Common::ErrorNode*, const char* name) {
  return std::strcmp(name, "all") == 0 || std::strcmp(name, "narrow") == 0 ? "narrow" : nullptr;
}
// Answers every name, so its value may appear only for a name that both text lookups turned down.
uint64_t SeveralNumber(const Common::ErrorNode*, const char*) { return 0x77; }
// The order of this list is the order of the parameter lines. "$module" is not in it, which is why
// the expected text has no such line.
std::string SeveralNames(const Common::ErrorNode*) { return "all,narrow,number"; }
// Destroy, Clone and GetText stay the stock ones because the node that gets this kind was made by
// the stock kind; just the parameter lookups differ.
const Common::ErrorNodeKind SeveralLookupsKind = {
    Common::StockKind::Destroy,
    Common::StockKind::Clone,
    Common::StockKind::GetText,
    SeveralNumber,
    SeveralAnsi,
    SeveralWide,
    SeveralNames,
};

TEST(GetErrorText, AsksWideThenNarrowThenNumber) {
  const Error base(0x30005, Common::ErrorLocation{0, nullptr, nullptr, 0});
  // Works on a clone so that the kind is swapped on a node of its own and base keeps its stock
  // kind.
  Common::ErrorNode* node = base.GetNode()->Kind->Clone(base.GetNode());
  ASSERT_NE(node, nullptr);
  node->Kind = &SeveralLookupsKind;
  // "all" is answered by all three lookups and must show the wide value, "narrow" by two and must
  // show the narrow one, and "number" falls through to 0x77.
  EXPECT_EQ(GetErrorText(Error::Adopt(node)),
            u"Error 0x30005\n| line: 0x0\n| all: wide\n| narrow: narrow\n| number: 0x77");
}

TEST(GetErrorText, AReasonOfCodeZeroEndsTheText) {
  Error top(1, "top", Common::ErrorLocation{1, nullptr, nullptr, 0});
  Error hidden(2, "hidden", Common::ErrorLocation{2, nullptr, nullptr, 0});
  hidden.SetReason(Error(3, "deeper", Common::ErrorLocation{3, nullptr, nullptr, 0}));
  // The test relies on top sharing hidden's node: the code written through hidden below has to be
  // seen from top.
  top.SetReason(hidden);
  // No constructor makes such a node; the rendering must still stop at one.
  auto* node = const_cast<Common::ErrorNode*>(hidden.GetNode());
  node->Code = 0;
  const String text = GetErrorText(top);
  // Put back before the check, so the node is whole again when the handles let go of it.
  node->Code = 2;
  // Neither "hidden" nor "deeper" appears, and no separator is left behind: the walk tests the
  // code before it writes one.
  EXPECT_EQ(text, u"Error 0x1: top\n| line: 0x1" + ModuleLine());
}

}  // namespace
