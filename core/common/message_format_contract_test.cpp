// Placeholder formatting and the catalog texts that the runtime itself uses.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/catalog.h"
#include "common/utf_conversion.h"

namespace {

struct Case {
  std::string text;
  std::vector<std::string> arguments;
  std::string expected;
};

// A brace whose digits are not closed at once is plain text. In the choice row "{2," is passed
// over, the inner {3} is replaced and the last brace stays. Twenty nines keep 1661992959 in their
// low 32 bits, which is out of range, so the {0} after them stays too. 4294967297 is 2^32 + 1 and
// selects argument 1.
const Case kCases[] = {
    {"Excessive loading time ({1} msec) for module {0}.", {"lib.so", "250"},
     "Excessive loading time (250 msec) for module lib.so."},
    // The first placeholder met is out of range: the rest stays as it is.
    {"Excessive loading time ({1} msec) for module {0}.", {"lib.so"},
     "Excessive loading time ({1} msec) for module {0}."},
    {"{0} (build {1}){2, choice, 1#\n\n{3}}", {"Agent", "77", "1", "details"},
     "Agent (build 77){2, choice, 1#\n\ndetails}"},
    {"{x}{0}", {"A"}, "{x}A"},
    {"{}{0}", {"A"}, "{}A"},
    {"{-1}{0}", {"A"}, "{-1}A"},
    {"{0}{", {"A"}, "A{"},
    {"{", {"A"}, "{"},
    {"{{0}}", {"A"}, "{A}"},
    {"{0", {"A"}, "{0"},
    {"{0 }{0}", {"A"}, "{0 }A"},
    {"{01}", {"A", "B"}, "B"},
    {"{00}", {"A"}, "A"},
    {"{0}{0}{0}", {"ab"}, "ababab"},
    {"{1}{0}", {"x", "y"}, "yx"},
    // Inserted text is never searched again.
    {"{0}{1}", {"{1}", "B"}, "{1}B"},
    {"{0}", {"{0}"}, "{0}"},
    {"[{0}]", {""}, "[]"},
    {"no placeholders", {"A"}, "no placeholders"},
    {"{0}", {}, "{0}"},
    {"", {"A"}, ""},
    {"{10}", {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "ten"}, "ten"},
    {"{2}", {"a", "b"}, "{2}"},
    {"a{0}b{1}c{2}d", {"1", "2"}, "a1b2c{2}d"},
    {"{99999999999999999999}x{0}", {"A"}, "{99999999999999999999}x{0}"},
    // Of the index only the low 32 bits count.
    {"{4294967296}", {"A"}, "A"},
    {"{4294967297}", {"A", "B"}, "B"},
};

TEST(PlaceholderFormatting, NarrowTemplates) {
  for (const Case& c : kCases) {
    EXPECT_EQ(FormatMessageA(c.text, c.arguments), c.expected) << '"' << c.text << '"';
  }
}

TEST(PlaceholderFormatting, WideTemplatesFollowTheSameSteps) {
  for (const Case& c : kCases) {
    // The narrow table is converted to UTF-16 and the result back, so both functions answer to the
    // same expectations.
    std::vector<String> arguments;
    for (const std::string& argument : c.arguments) arguments.push_back(Utf8ToUtf16(argument));
    EXPECT_EQ(Utf16ToUtf8(FormatMessage(Utf8ToUtf16(c.text), arguments)), c.expected)
        << '"' << c.text << '"';
  }
  // Units beyond ASCII pass through in both template and arguments.
  EXPECT_EQ(FormatMessage(u"\u00e9{0}\U0001F600", {u"\xD800"}), u"\u00e9\xD800\U0001F600");
}

TEST(PlaceholderFormatting, CatalogTemplateWithAChoiceForm) {
  const char16_t* text = GetMessage(19);
  // Building a String from a null pointer is undefined, so the test stops here when there is no
  // text.
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(String(text), u"{0} (build {1}){2, choice, 1#\n\n{3}}");
  // Argument 2 is never inserted, since its placeholder is a choice form, but it has to be there
  // to give "more" the index 3.
  EXPECT_EQ(FormatMessage(text, {u"A", u"7", u"1", u"more"}), u"A (build 7){2, choice, 1#\n\nmore}");
}

// Compares the two pointers, not the characters, so a caller may keep the address of a text.
TEST(CatalogTexts, ATextStaysWhereItIs) { EXPECT_EQ(GetMessage(32), GetMessage(32)); }

TEST(CatalogTexts, LookupLeavesErrnoAlone) {
  for (int value : {0, EINTR, ENOENT, EAGAIN}) {
    // Set before the lookup, so a change made anywhere inside it is seen, even a reset to 0.
    errno = value;
    (void)GetMessage(28);
    EXPECT_EQ(errno, value);
  }
}

TEST(CatalogTexts, IdsBeyondTheTableHaveNoText) {
  // Valid ids run from 0 to MessageCount - 1. Testing both sides of that edge catches a bound that
  // is off by one.
  EXPECT_EQ(GetMessage(Common::MessageCount), nullptr);
  EXPECT_EQ(GetMessage(0xFFFFFFFF), nullptr);
  EXPECT_NE(GetMessage(Common::MessageCount - 1), nullptr);
}

}  // namespace
