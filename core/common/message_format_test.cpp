/*
 * Checks placeholder replacement in the narrow and the wide function with one table of named
 * cases. Cases builds the table, and each test loops over it and prints the case name on failure.
 * The wide test widens template, arguments and expected text first. Two more tests cover
 * characters beyond ASCII and a text from the catalog.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/catalog.h"

namespace {

// ASCII only, so each byte is one unit.
String Widen(const std::string& text) { return String(text.begin(), text.end()); }

struct FormatCase {
  const char* name;
  std::string text;
  std::vector<std::string> arguments;
  std::string expected;
};

std::vector<FormatCase> Cases() {
  // With one argument, {1} is the first placeholder met and has no argument, so even the later {0}
  // stays.
  const std::string Excessive = "Excessive loading time ({1} msec) for module {0}.";
  // Scanning resumes at the character that broke a digit run, so in "{12{0}}" the second brace
  // still opens a placeholder. 2^64 wraps to index 0. Of 100 nines the first 63 are read, and
  // their low 32 bits are 4294967295, out of range. With 63 zeros and a 1, the 1 is skipped but
  // still belongs to the placeholder, so index 0 is used.
  return {
      {"two arguments, out of order",
       Excessive,
       {"talvern.so", "250"},
       "Excessive loading time (250 msec) for module talvern.so."},
      {"first placeholder out of range stops everything", Excessive, {"talvern.so"}, Excessive},
      {"no arguments", Excessive, {}, Excessive},
      {"choice form is not interpreted",
       "{0} (build {1}){2, choice, 1#\n\n{3}}",
       {"7.1", "1234", "1", "Notes"},
       "7.1 (build 1234){2, choice, 1#\n\nNotes}"},
      {"stops at the first out-of-range index", "{0}{5}{1}", {"a", "b"}, "a{5}{1}"},
      {"same index twice", "{0}-{0}", {"x"}, "x-x"},
      {"brace before a non-digit", "{a}{0}", {"x"}, "{a}x"},
      {"empty braces", "{}{0}", {"x"}, "{}x"},
      {"minus sign", "{-1}{0}", {"x"}, "{-1}x"},
      {"lone brace at the end", "{0} {", {"x"}, "x {"},
      {"lone brace alone", "{", {"x"}, "{"},
      {"brace directly before a placeholder", "{{0}}", {"x"}, "{x}"},
      {"digits run to the end", "{0}{1", {"x", "y"}, "x{1"},
      {"digits followed by another character", "{1x}{0}", {"x", "y"}, "{1x}x"},
      {"search goes on right after the digits", "{12{0}}", {"x"}, "{12x}"},
      {"argument with a placeholder is not expanded", "{0}{1}", {"{1}", "b"}, "{1}b"},
      {"argument with a lone brace", "{0}{1}", {"{", "b"}, "{b"},
      {"empty argument", "[{0}]", {""}, "[]"},
      {"empty template", "", {"x"}, ""},
      {"text without braces", "plain text", {"x"}, "plain text"},
      {"leading zeros", "{007}", {"0", "1", "2", "3", "4", "5", "6", "7"}, "7"},
      {"index 2^32 keeps its low 32 bits", "{4294967296}", {"x"}, "x"},
      {"index 2^32 + 1", "{4294967297}", {"x", "y"}, "y"},
      {"index 2^64 keeps its low 32 bits", "{18446744073709551616}", {"x"}, "x"},
      {"huge index out of range",
       "{" + std::string(100, '9') + "}",
       {"x"},
       "{" + std::string(100, '9') + "}"},
      {"only 63 digits are read", "{" + std::string(63, '0') + "1}", {"x"}, "x"},
      {"digit run without closing brace",
       "{" + std::string(10000, '7') + "{0}",
       {"x"},
       "{" + std::string(10000, '7') + "x"},
  };
}

TEST(FormatMessageA, FillsPlaceholders) {
  for (const auto& c : Cases()) {
    EXPECT_EQ(FormatMessageA(c.text, c.arguments), c.expected) << c.name;
  }
}

TEST(FormatMessage, FillsPlaceholders) {
  for (const auto& c : Cases()) {
    std::vector<String> arguments;
    for (const auto& argument : c.arguments) {
      // Arguments are widened one by one, keeping their order, since position is what an index
      // refers to.
      arguments.push_back(Widen(argument));
    }
    EXPECT_EQ(FormatMessage(Widen(c.text), arguments), Widen(c.expected)) << c.name;
  }
}

TEST(FormatMessage, OnlyAsciiDigitsFormAnIndex) {
  // U+0661 is a digit one in another script; U+FF10 a full-width zero.
  EXPECT_EQ(FormatMessage(u"{\u0661}{\uFF10}{0}", {u"x"}), u"{\u0661}{\uFF10}x");
  // Units outside ASCII are copied unchanged next to a placeholder and inside an argument.
  EXPECT_EQ(FormatMessage(u"\u00e9{0}\u00e9", {u"\u4e2d"}), u"\u00e9\u4e2d\u00e9");
}

TEST(FormatMessage, CatalogTemplate) {
  // The third argument only holds its place: the choice form never inserts it, and "3" needs index
  // 3.
  EXPECT_EQ(FormatMessage(GetMessage(Common::Msg::VersionWithBuild), {u"1", u"2", u"1", u"3"}),
            u"1 (build 2){2, choice, 1#\n\n3}");
}

}  // namespace
