/*
 * Table-driven tests feed short documents to the loader and check whether it accepts them, the
 * tree it leaves and the line and column where it stops. Most inputs go through a helper that
 * loads them once whole and once for each read limit, so a result that depends on where a read
 * ends shows up as a mismatch. Later tests call the loader directly with a file object to look at
 * what remains after a failed load and after file errors. Two tests also bound the running time,
 * one for endless nesting and one for very long tokens.
 */
#include "xml/xml_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testing/split_read_file.h"

namespace {

using XmlTesting::Load;
using XmlTesting::LoadOutcome;
using XmlTesting::NestedElements;
using XmlTesting::ReadLimits;

// Loads input with every read split and expects the same outcome from all
// of them; returns the one of unbounded reads.
LoadOutcome LoadEverySplit(std::string_view input) {
  // The unbounded load comes first because it is the reference for the others. Mismatches are
  // reported with the read limit and do not stop the loop, so one run shows which limits disagree.
  const LoadOutcome whole = Load(input);
  for (const uint64_t limit : ReadLimits) {
    EXPECT_EQ(Load(input, limit), whole) << "reads of " << limit << ": " << input;
  }
  return whole;
}

struct Case {
  std::string_view Input;
  // The tree the load leaves (XmlTesting::Dump); checked when it loads.
  std::string_view Tree;
};
// Marks an input that must not load. It is compared by content, so an expected tree written as an
// empty view would also count as a failure. No loading case is written that way, since its dump
// holds at least the root, as in r('').
constexpr std::string_view Fails{};

TEST(XmlReader, AcceptsAndRejectsTheSameWhateverTheReadsSplit) {
  using namespace std::string_view_literals;
  // An element dumps its texts around its children, so r('' a('') ' ' b('') '') has three texts
  // for two children. Attributes come out ordered by name, not as written. The sv suffix is needed
  // where the input holds a NUL: without it the view would end there, and "<r>a\0b</r>" would be
  // tested as "<r>a". The large references probe overflow: 4294967361 is 2^32 + 65 and 0x100000041
  // is its hex twin, so 32-bit arithmetic would wrap both to 'A' and accept them. 1114112 is
  // 0x110000, one past the last code point.
  const Case cases[] = {
      // Nothing but markup around no root.
      {"", Fails},
      {"\xEF\xBB\xBF \r\n<!-- c -->\n", Fails},
      {"text<r/>", Fails},
      {"<r/><s/>", Fails},
      // After the root only whitespace and markup.
      {"<r/>\n<!-- c -->\n", "r('')"},
      {"<r/>\n<!-- c -->\nx", Fails},
      {"<r xml:space=\"preserve\">a</r>\n<!-- c -->\n", "r xml:space=\"preserve\"('a')"},
      {"<r xml:space=\"preserve\">a</r>\n<!-- c -->\nx", Fails},
      {"<r/><![CDATA[]]>", Fails},
      {"\xEF\xBB\xBF<r/>", "r('')"},
      {"\xFF\xFE<\0r\0/\0>\0"sv, Fails},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<r/>\r\n", "r('')"},
      {"<!DOCTYPE r>\n<r/>", "r('')"},
      {"<!DOCTYPE r [<!ENTITY x 'y'>]><r/>", Fails},
      {"<!DOCTYPEr><r/>", Fails},
      // Tags and attributes.
      {"<_a:b.c-9/>", "_a:b.c-9('')"},
      {"<1/>", Fails},
      {"<r><-/></r>", Fails},
      {"<r >a</r >", "r('a')"},
      {"<r a=\"1\" a=\"2\"/>", Fails},
      {"<r a=\"1\"b='2'/>", "r a=\"1\" b=\"2\"('')"},
      {"<r a = \t\"1\"/>", "r a=\"1\"('')"},
      {"<r a='x\"y' b=\"x'y\"/>", "r a=\"x\"y\" b=\"x'y\"('')"},
      {"<r a=\"x<y\"/>", Fails},
      {"<r a=\"x>y\"/>", "r a=\"x>y\"('')"},
      {"<r a>", Fails},
      {"<r a=1/>", Fails},
      {"<ra=\"1\"/>", Fails},
      {"<r / >", Fails},
      {"<r>", Fails},
      {"<r", Fails},
      {"<r a=\"1", Fails},
      {"<r></s>", Fails},
      {"<r></r", Fails},
      {"<r></r x>", Fails},
      {"<r><a></r></a>", Fails},
      // Whitespace.
      {"<r>  one   two\n</r>", "r('one two')"},
      {"<r xml:space=\"preserve\">  one   two\n</r>", "r xml:space=\"preserve\"('  one   two\n')"},
      {"<r>\n  <a/>\n  <b/>\n</r>", "r('' a('') ' ' b('') '')"},
      {"<r> <a/> x <b/> </r>", "r('' a('') ' x ' b('') '')"},
      {"<r>a <!-- c --> b<?p?>c</r>", "r('a bc')"},
      {"<r a=\"  x \t\n y  \"/>", "r a=\"x y\"('')"},
      {"<r a=\"   \"/>", "r a=\"\"('')"},
      {"<r xml:space=\"preserve\" a=\" x \"/>", "r a=\"x\" xml:space=\"preserve\"('')"},
      // References.
      {"<r a=\"&#9;&#10;&#13;&#32;\">&#9;&#10;&#13;&#32;</r>", "r a=\"\t\n\r \"('\t\n\r ')"},
      {"<r a=\" &#32; \"> &#32; </r>", "r a=\" \"(' ')"},
      {"<r>&amp;&lt;&gt;&quot;&apos;</r>", "r('&<>\"'')"},
      {"<r>a &amp; b</r>", "r('a & b')"},
      {"<r>&#65;&#x42;&#x4a;&#x4A;</r>", "r('ABJJ')"},
      {"<r>&#0000000000065;&#x0000000000043;</r>", "r('AC')"},
      {"<r>&#x10000;</r>", "r('\xF0\x90\x80\x80')"},
      {"<r>&#x10FFFF;</r>", "r('\xF4\x8F\xBF\xBF')"},
      {"<r>&#x110000;</r>", Fails},
      {"<r>&#1114112;</r>", Fails},
      {"<r>&#4294967361;</r>", Fails},
      {"<r>&#x100000041;</r>", Fails},
      {"<r>&#X41;</r>", Fails},
      {"<r>&#;</r>", Fails},
      {"<r>&#x;</r>", Fails},
      {"<r>&#65</r>", Fails},
      {"<r>&foo;</r>", Fails},
      {"<r>&amp</r>", Fails},
      {"<r>& </r>", Fails},
      {"<r a=\"&lt\"/>", Fails},
      // CDATA.
      {"<r><![CDATA[a\r\nb]]></r>", "r('a\nb')"},
      {"<r><![CDATA[a]b]]]></r>", "r('a]b]')"},
      {"<r><![CDATA[ <&> ]]></r>", "r(' <&> ')"},
      {"<r>a <![CDATA[b]]> c</r>", "r('a b c')"},
      {"<r><![CDATA[x</r>", Fails},
      {"<r><![CDATA[\x01]]></r>", Fails},
      {"<r><![CDAT[x]]></r>", Fails},
      // Comments, instructions.
      {"<r><!-- a -- b - --></r>", "r('')"},
      {"<r><!----></r>", "r('')"},
      {"<r><!--></r>", Fails},
      {"<r><!-- x", Fails},
      {"<r><? pi", Fails},
      {"<r/><!-- \x01 -->", Fails},
      {"<r/><!DOCTYPE x", Fails},
      // Text bytes.
      {"<r>\x7F\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBD</r>", "r('\x7F\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBD')"},
      {"<r>\xF0\x9F\x98\x80</r>", "r('\xF0\x9F\x98\x80')"},
      {"<r>\xC0\x80</r>", Fails},
      {"<r>\xC1\xBF</r>", Fails},
      {"<r>\xE0\x9F\xBF</r>", Fails},
      {"<r>\xED\xA0\x80</r>", Fails},
      {"<r>\xEF\xBF\xBE</r>", Fails},
      {"<r>\xEF\xBF\xBF</r>", Fails},
      {"<r>\xF0\x8F\xBF\xBF</r>", Fails},
      {"<r>\xF4\x90\x80\x80</r>", Fails},
      {"<r>\xF5\x80\x80\x80</r>", Fails},
      {"<r>\x80</r>", Fails},
      {"<r>\xE2\x82</r>", Fails},
      {"<r>\xE2\x82", Fails},
      {"<r>\x01</r>", Fails},
      {"<r>a\0b</r>"sv, Fails},
      {"<r/>\0"sv, Fails},
      {"<r/>\n\0"sv, Fails},
  };
  for (const Case& c : cases) {
    const LoadOutcome outcome = LoadEverySplit(c.Input);
    EXPECT_EQ(outcome.Loaded, c.Tree != Fails) << c.Input;
    // For a failing input only the flag and the agreement between splits are checked; the partial
    // tree is not compared with anything written here.
    if (c.Tree != Fails) {
      EXPECT_EQ(outcome.Tree, c.Tree) << c.Input;
    }
  }
}

TEST(XmlReader, PreserveHoldsForTheElementAndItsChildrenOnly) {
  // Nothing switches preserve off inside; after the preserving element the
  // parent's normalisation applies again, and after the root it is off.
  const auto outcome = LoadEverySplit(
      "<r> <p xml:space=\"preserve\"> <c> a </c> <d xml:space=\"default\"> b </d> </p>"
      "  <q> c  d </q> </r>\n");
  EXPECT_TRUE(outcome.Loaded);
  // Inside p the blanks of c stay, and so do those of d although its own attribute says default.
  // The two spaces between p and q become one, while the root's blanks before p and after q
  // vanish.
  EXPECT_EQ(
      outcome.Tree,
      "r('' p xml:space=\"preserve\"(' ' c(' a ') ' ' d xml:space=\"default\"(' b ') ' ') ' ' "
      "q('c d') '')");
  // An empty preserving element changes nothing around it.
  EXPECT_EQ(LoadEverySplit("<r> a <e xml:space=\"preserve\"/>  b </r>").Tree,
            "r('a ' e xml:space=\"preserve\"('') ' b')");
}

// Lines and columns start at 1, and the position is that of the next byte. A load that succeeds
// therefore ends just past the input: the four bytes of "<r/>" give column 5.
TEST(XmlReader, ReportsWhereLoadingStopped) {
  struct Position {
    std::string_view Input;
    bool Loaded;
    uint32_t Line;
    uint32_t Column;
  };
  using namespace std::string_view_literals;
  // In "\t<r>\t \t\x01" the first TAB skips 8 columns and the tag makes 11. The next TAB moves to
  // 16, the space to 17 and the last TAB to 24, so the bad byte is at column 25. Columns count
  // bytes, not characters: two 2-byte letters and an x after "<r>" take up 8, which puts the stray
  // byte at column 9.
  const Position cases[] = {
      {"<r/>", true, 1, 5},
      {"<r/>\n", true, 2, 1},
      {"", false, 1, 1},
      // The byte-order mark counts three columns.
      {"\xEF\xBB\xBFx", false, 1, 4},
      {"\xFF\xFE<\0r\0"sv, false, 1, 1},
      // TAB moves to the next multiple of 8; CR counts one.
      {"\t<r>\t \t\x01", false, 1, 25},
      {"<r>\r\n  <a></b></r>", false, 2, 6},
      // An invalid byte in text is reported at that byte, a truncated
      // sequence at its first byte.
      {"<r>\n\tab\xC0</r>", false, 2, 11},
      {"<r>ab\xE2\x82</r>", false, 1, 6},
      {"<r>ab\xE2\x82", false, 1, 6},
      {"<r>\xC3\xA9\xC3\xA9x\x80</r>", false, 1, 9},
      // Otherwise at the start of the token that stopped it.
      {"<r a='1' a='2'/>", false, 1, 10},
      {"<r/>\n x", false, 2, 2},
      {"<r/>\n <s/>", false, 2, 2},
      {"<r>&#x110000;</r>", false, 1, 4},
      {"<r/><!-- x", false, 1, 11},
      {"<r/><!-- \x01 -->", false, 1, 10},
  };
  for (const Position& c : cases) {
    const LoadOutcome outcome = LoadEverySplit(c.Input);
    EXPECT_EQ(outcome.Loaded, c.Loaded) << c.Input;
    EXPECT_EQ(outcome.Line, c.Line) << c.Input;
    EXPECT_EQ(outcome.Column, c.Column) << c.Input;
  }
}

// Each start tag takes three bytes, so the first one beyond the limit begins after 3 * XmlMaxDepth
// bytes, hence the added 1 in the expected column.
TEST(XmlReader, NestingDeeperThanTheLimitFailsAtTheStartTagTooDeep) {
  const LoadOutcome deepest = LoadEverySplit(NestedElements(XmlMaxDepth));
  EXPECT_TRUE(deepest.Loaded);
  const LoadOutcome tooDeep = LoadEverySplit(NestedElements(XmlMaxDepth + 1));
  EXPECT_FALSE(tooDeep.Loaded);
  EXPECT_EQ(tooDeep.Line, 1u);
  EXPECT_EQ(tooDeep.Column, 3 * XmlMaxDepth + 1);

  // These tags are never closed, so the load would fail in any case. The column is what proves
  // that it stopped at the depth limit and not at the end of the input.
  std::string hostile;
  for (int i = 0; i < 100000; ++i) {
    hostile += "<a>";
  }
  const auto started = std::chrono::steady_clock::now();
  // A single load, not one for each split, so that the time limit below measures one pass.
  const LoadOutcome outcome = Load(hostile);
  EXPECT_FALSE(outcome.Loaded);
  EXPECT_EQ(outcome.Column, 3 * XmlMaxDepth + 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// The unknown reference stops the load while c and the root are still open. Both stay in the tree
// with the children they had gained, and the text after d stays empty because the reference added
// nothing.
TEST(XmlReader, AFailedLoadLeavesTheTreeReadSoFar) {
  std::unique_ptr<xml_node> document;
  XmlTesting::SplitReadFile file("<r><a>x</a><b/><c><d/>&bad;</c></r>");
  uint32_t line = 0;
  uint32_t column = 0;
  EXPECT_FALSE(xml_load_document(document, file, line, column));
  EXPECT_EQ(XmlTesting::Dump(document.get()), "r('' a('x') '' b('') '' c('' d('') '') '')");
  // Released with the pointer; the leak checker watches.
}

TEST(XmlReader, AFileErrorFailsACompleteDocument) {
  XmlTesting::SplitReadFile file("<r/>");
  // The error is set before the load starts. The document itself is well formed, so the file error
  // alone can make the load fail.
  file.SetLastError(MakeFileError(FileErrorRead, TALVERN_LOCATION));
  std::unique_ptr<xml_node> document;
  uint32_t line = 0;
  uint32_t column = 0;
  EXPECT_FALSE(xml_load_document(document, file, line, column));

  // One that arrives after the document's last byte fails it too.
  class FailingAtEnd : public XmlTesting::SplitReadFile {
   public:
    using SplitReadFile::SplitReadFile;
    // The base class reads first, and a count of zero means nothing is left. The error thus
    // appears only after the whole document has been handed over, which a check made before or
    // during the reads would miss.
    void Read(void* buffer, uint64_t size, uint64_t& done) override {
      SplitReadFile::Read(buffer, size, done);
      if (done == 0) {
        SetLastError(MakeFileError(FileErrorRead, TALVERN_LOCATION));
      }
    }
  } failing("<r/>");
  EXPECT_FALSE(xml_load_document(document, failing, line, column));
  // The error does not discard the tree that was already complete.
  EXPECT_EQ(XmlTesting::Dump(document.get()), "r('')");
}

TEST(XmlReader, LongTokensCostLinearTime) {
  // A text, an attribute value, a comment and a reference of 4 MiB each,
  // read 512 bytes at a time: rescanning a token from its start on each
  // read would take seconds.
  const size_t size = 4 << 20;
  // At 512 bytes a read, 4 MiB takes 8192 reads. Starting over each time would scan about 2 MiB on
  // average, some 16 GiB in all, against 4 MiB for a single pass.
  const std::string run(size, 'a');
  // The last input is a reference with 4 MiB of leading zeros before 65. It must load, so the
  // length of a number may not be limited by its digits, only by its value.
  const std::string inputs[] = {
      "<r>" + run + "</r>",
      "<r a=\"" + run + "\"/>",
      "<r><!--" + run + "--></r>",
      "<r>&#" + std::string(size, '0') + "65;</r>",
  };
  for (const std::string& input : inputs) {
    const auto started = std::chrono::steady_clock::now();
    const LoadOutcome outcome = Load(input, 512);
    // Only the first ten bytes go into the message, enough to tell the four inputs apart without
    // printing megabytes.
    EXPECT_TRUE(outcome.Loaded) << input.substr(0, 10);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3))
        << input.substr(0, 10);
  }
}

}  // namespace
