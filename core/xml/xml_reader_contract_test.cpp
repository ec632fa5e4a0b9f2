// The text reader as its header and the format it reads describe it: what
// it accepts and refuses, how it treats whitespace, where it reports that it
// stopped, all of it the same however the file splits its reads.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "file/error_codes.h"
#include "testing/exact_tree.h"
#include "testing/split_read_file.h"
#include "xml/xml_node.h"
#include "xml/xml_reader.h"

namespace {

using namespace std::string_view_literals;
using XmlTesting::ExactLoad;
using XmlTesting::LoadExact;
using XmlTesting::NestedElements;

constexpr std::string_view Fails = "(fails)";
// A line of 0 leaves the position unchecked; a line of AtEnd expects the
// position after the last byte.
constexpr uint32_t AtEnd = UINT32_MAX;

// A row of two members expects the whole input to be read, which suits documents that load; a
// failing row names the place where reading stopped, or gives 0.
struct Case {
  std::string_view Input;
  // Whitespace shows exactly. Outside preserve mode a run collapses into one space, and the runs
  // that begin or end an element's content vanish, while spaces from references and CDATA stay: a,
  // space, reference 32, space, b keeps all three spaces.
  std::string_view Tree;  // XmlTesting::Exact of the loaded tree, or Fails
  uint32_t Line = AtEnd;
  // Compared only when Line is a real line number, neither 0 nor AtEnd.
  uint32_t Column = 0;
};

// Where reading ends after every byte of input: a line feed starts a new
// line, a tab moves to the next multiple of 8, every other byte counts one;
// both reported from 1.
std::pair<uint32_t, uint32_t> EndPosition(std::string_view input) {
  // The column counts from 0 while scanning and gains its 1 on return. It counts bytes, so a
  // byte-order mark takes three columns, a two-byte character two and a carriage return one.
  uint32_t line = 1;
  uint32_t column = 0;
  for (const char byte : input) {
    if (byte == '\n') {
      ++line;
      column = 0;
    } else if (byte == '\t') {
      // Setting the low three bits and adding 1 gives the next multiple of 8, also from a
      // multiple: 4 becomes 8, and 8 becomes 16.
      column = (column | 7) + 1;
    } else {
      ++column;
    }
  }
  return {line, column + 1};
}

std::string Shown(std::string_view input) { return XmlTesting::ExactBytes(input); }

// Each input is loaded once with LoadExact's default limit and once for each entry of ReadLimits.
// The first load is checked against the table, the others against the first.
TEST(XmlReaderContract, AcceptsAndRejectsAlikeWhateverTheReadsSplit) {
  // Many failing rows give the start of the token or byte that was refused. With a="1" a="2" that
  // is column 10, the second name. In the row of tab, root, tab and x, the columns passed are 8,
  // 12 and 16, so x stands at 17. The references 4294967361 and x100000041 are both 2^32 + 65 and
  // would pass as 'A' if the value wrapped at 32 bits. A character above FFFF becomes two UTF-16
  // units: the bytes F0 9F 98 80 are U+1F600, stored as d83d de00.
  const Case cases[] = {
      // No root.
      {"", Fails, 1, 1},
      {"  \n", Fails, 2, 1},
      {"\xEF\xBB\xBF \r\n<!-- c -->\n", Fails, 3, 1},
      {"<?xml version=\"1.0\"?>", Fails, 1, 22},
      {"text<r/>", Fails, 1, 1},
      {"&amp;<r/>", Fails, 1, 1},
      {"<![CDATA[x]]><r/>", Fails, 0},
      // One root, and after it only whitespace, comments and instructions.
      {"<r/>", "r('')"},
      {"<r></r>", "r('')"},
      {"<r/><s/>", Fails, 1, 5},
      {"<r/>x", Fails, 1, 5},
      {"<r/>\n<!-- c -->\n", "r('')"},
      {"<r/>\n<!-- c -->\nx", Fails, 3, 1},
      {"<r xml:space=\"preserve\">a</r>\n<!-- c -->\n", "r xml:space=\"preserve\"('a')"},
      {"<r xml:space=\"preserve\">a</r>\n<!-- c -->\nx", Fails, 3, 1},
      {"<r/> <![CDATA[]]>", Fails, 0},
      {"<r/><?pi x?>\t", "r('')"},
      {"<r/><!-- x", Fails, 0},
      {"<r/><?pi", Fails, 0},
      // Byte-order mark, declaration, DOCTYPE.
      {"\xEF\xBB\xBF<r/>", "r('')"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF<r/>", Fails, 1, 4},
      {"\xFF\xFE<\0r\0/\0>\0"sv, Fails, 1, 1},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<r/>\r\n", "r('')"},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>\xC3\xA9</r>", "r('\\u{e9}')"},
      {"<!DOCTYPE r>\n<r/>", "r('')"},
      {"<!DOCTYPE\nr SYSTEM \"r.dtd\">\n<r/>", "r('')"},
      {"<!DOCTYPE r [<!ENTITY e 'x'>]>\n<r/>", Fails, 0},
      {"<!DOCTYPEr><r/>", Fails, 1, 1},
      // Names.
      {"<r:x-y.z_1/>", "r:x-y.z_1('')"},
      {"<_a/>", "_a('')"},
      {"<:/>", ":('')"},
      {"< r/>", Fails, 1, 1},
      {"<1r/>", Fails, 1, 1},
      {"<-r/>", Fails, 1, 1},
      {"<r\xC3\xA9/>", Fails, 1, 3},
      {"<r><1/></r>", Fails, 1, 4},
      // Tags and attributes.
      {"<r a='1'b=\"2\"/>", "r a=\"1\" b=\"2\"('')"},
      {"<r a = \"1\" \t\n/>", "r a=\"1\"('')"},
      {"<r a=\n'1'/>", "r a=\"1\"('')"},
      {"<r a='x\"y' b=\"x'y\"/>", "r a=\"x\"y\" b=\"x'y\"('')"},
      {"<r a=\"1\" a=\"2\"/>", Fails, 1, 10},
      {"<r a=1/>", Fails, 1, 5},
      {"<r a/>", Fails, 1, 5},
      {"<r a='1' / >", Fails, 1, 10},
      {"<r a='<'/>", Fails, 1, 7},
      {"<r a='x\x01'/>", Fails, 0},
      {"<r a='&amp;&#x41;&lt;'/>", "r a=\"&A<\"('')"},
      {"<r a='1'", Fails, 1, 9},
      {"<r a='1", Fails, 0},
      {"<r", Fails, 1, 3},
      {"<r>a</r >", "r('a')"},
      {"<r>a</r\n>", "r('a')"},
      {"<r>a</r", Fails, 1, 8},
      {"<r></s>", Fails, 1, 4},
      {"<r></R>", Fails, 1, 4},
      {"<r>", Fails, 1, 4},
      {"<r><a></r>", Fails, 1, 7},
      {"<r></r></r>", Fails, 1, 8},
      {"<r></r x='1'>", Fails, 1, 8},
      // References.
      {"<r>a &amp; b</r>", "r('a & b')"},
      {"<r>&lt;&gt;&quot;&apos;&amp;</r>", "r('<>\"'&')"},
      {"<r>&#65;&#x42;&#x6a;&#x6A;&#0065;</r>", "r('ABjjA')"},
      {"<r>&#x10000;&#x10FFFF;</r>", "r('\\u{d800}\\u{dc00}\\u{dbff}\\u{dfff}')"},
      {"<r>&#0;&#xD800;&#xFFFE;&#65535;</r>", "r('\\u{0}\\u{d800}\\u{fffe}\\u{ffff}')"},
      {"<r>&#X41;</r>", Fails, 1, 4},
      {"<r>&#x110000;</r>", Fails, 1, 4},
      {"<r>&#1114112;</r>", Fails, 1, 4},
      {"<r>&#4294967361;</r>", Fails, 1, 4},
      {"<r>&#x100000041;</r>", Fails, 1, 4},
      {"<r>&#99999999999999999999;</r>", Fails, 1, 4},
      {"<r>&foo;</r>", Fails, 1, 4},
      {"<r>&AMP;</r>", Fails, 1, 4},
      {"<r>&amp</r>", Fails, 1, 4},
      {"<r>x & y</r>", Fails, 1, 6},
      {"<r>&#;</r>", Fails, 1, 4},
      {"<r>&#x;</r>", Fails, 1, 4},
      {"<r>&#12a;</r>", Fails, 1, 4},
      {"<r>&</r>", Fails, 1, 4},
      // CDATA.
      {"<r><![CDATA[a\r\nb]]></r>", "r('a\\u{a}b')"},
      {"<r><![CDATA[a]b]]]></r>", "r('a]b]')"},
      {"<r><![CDATA[<&>\"\t]]></r>", "r('<&>\"\\u{9}')"},
      {"<r><![CDATA[]]></r>", "r('')"},
      {"<r><![CDATA[abc</r>", Fails, 1, 20},
      {"<r><![CDATA[a\x01]]></r>", Fails, 0},
      {"<r><![cdata[a]]></r>", Fails, 1, 4},
      {"<r>]]></r>", "r(']]>')"},
      // Comments, instructions and DOCTYPE join the texts around them.
      {"<r>a<!-- c -->b</r>", "r('ab')"},
      {"<r>a <!-- -- --> b</r>", "r('a b')"},
      {"<r>a<?pi x?>b</r>", "r('ab')"},
      {"<r>a<!--\t\r\n-->b<!DOCTYPE x>c</r>", "r('abc')"},
      {"<r><!-- \x01 --></r>", Fails, 0},
      {"<r><?pi \x02?></r>", Fails, 0},
      {"<r><!- x --></r>", Fails, 1, 4},
      // Bytes of text.
      {"<r>\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\x7F</r>",
       "r('\\u{e9}\\u{20ac}\\u{d83d}\\u{de00}\\u{fffd}\\u{7f}')"},
      {"<r>\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF</r>",
       "r('\\u{800}\\u{d7ff}\\u{e000}\\u{d800}\\u{dc00}\\u{dbff}\\u{dfff}')"},
      {"<r>a\x01</r>", Fails, 1, 5},
      {"<r>\x1F</r>", Fails, 1, 4},
      {"<r>\0</r>"sv, Fails, 1, 4},
      {"<r/>\0"sv, Fails, 1, 5},
      {"<r>ab\xC0</r>", Fails, 1, 6},
      {"<r>\xC3\xA9\xC0</r>", Fails, 1, 6},
      {"<r>\xE2\x82</r>", Fails, 1, 4},
      {"<r>\xC1\x81</r>", Fails, 1, 4},
      {"<r>\xE0\x80\x80</r>", Fails, 1, 4},
      {"<r>\xED\xA0\x80</r>", Fails, 1, 4},
      {"<r>\xEF\xBF\xBE</r>", Fails, 1, 4},
      {"<r>\xEF\xBF\xBF</r>", Fails, 1, 4},
      {"<r>\xF4\x90\x80\x80</r>", Fails, 1, 4},
      {"<r>\xF5\x80\x80\x80</r>", Fails, 1, 4},
      {"<r>\x80</r>", Fails, 1, 4},
      {"<r>\xFF</r>", Fails, 1, 4},
      {"<r>x\xF0\x9F\x98</r>", Fails, 1, 5},
      // Whitespace.
      {"<r>  one   two\n</r>", "r('one two')"},
      {"<r xml:space=\"preserve\">  one   two\n</r>",
       "r xml:space=\"preserve\"('  one   two\\u{a}')"},
      {"<r>\n\t<a/>\n\t<b/>\n</r>", "r('' a('') ' ' b('') '')"},
      {"<r>\n\t<a></a>\n\t<b>\n\t</b>\n</r>", "r('' a('') ' ' b('') '')"},
      {"<r><a>b</a> c <d/></r>", "r('' a('b') ' c ' d('') '')"},
      {"<r>x <a/> </r>", "r('x ' a('') '')"},
      {"<r><a/> x</r>", "r('' a('') ' x')"},
      {"<r>\t\r\n x\t\r\n y \r</r>", "r('x y')"},
      {"<r> <![CDATA[ a ]]> </r>", "r(' a ')"},
      {"<r>a <![CDATA[b]]></r>", "r('a b')"},
      {"<r><![CDATA[b]]> a</r>", "r('b a')"},
      {"<r>&#32;a&#32;</r>", "r(' a ')"},
      {"<r>a &#32; b</r>", "r('a   b')"},
      {"<r>&#9;&#10;&#13;&#32;</r>", "r('\\u{9}\\u{a}\\u{d} ')"},
      {"<r a='  x \t\n y  '/>", "r a=\"x y\"('')"},
      {"<r a='   '/>", "r a=\"\"('')"},
      {"<r a='&#9;&#10;&#13;&#32;'/>", "r a=\"\\u{9}\\u{a}\\u{d} \"('')"},
      {"<r a=' &#32;x&#32; '/>", "r a=\" x \"('')"},
      {"<r xml:space='preserve' a=' x '/>", "r a=\"x\" xml:space=\"preserve\"('')"},
      // Preserve holds for the element's own content and its children's.
      {"<r xml:space='preserve'> <a> x </a> </r>",
       "r xml:space=\"preserve\"(' ' a(' x ') ' ')"},
      {"<r xml:space='preserve'><a xml:space='default'> x </a></r>",
       "r xml:space=\"preserve\"('' a xml:space=\"default\"(' x ') '')"},
      {"<r><a xml:space='preserve'> x </a> <b> y </b></r>",
       "r('' a xml:space=\"preserve\"(' x ') ' ' b('y') '')"},
      {"<r xml:space='Preserve'> x </r>", "r xml:space=\"Preserve\"('x')"},
      {"<r xml:space=' preserve '> x </r>", "r xml:space=\"preserve\"(' x ')"},
      {"<r xml:space='preserve'>\t<!-- c -->\r\n</r>", "r xml:space=\"preserve\"('\\u{9}\\u{d}\\u{a}')"},
      // Line and column count bytes: a tab moves to the next multiple of 8.
      {"<r>\n\t<a>\n\t\t<b></c>", Fails, 3, 20},
      {"<r>\n  text\xC0</r>", Fails, 2, 7},
      {"<r>\r\n\t<a b='1' b='2'/>", Fails, 2, 18},
      {"\t<r/>\tx", Fails, 1, 17},
      {"<r>\r\r\xC0</r>", Fails, 1, 6},
      {"\xEF\xBB\xBF<r/>x", Fails, 1, 8},
      {"<r>\n\n  </r>\n\n  ", "r('')"},
      {"<r>\xC3\xA9\xE2\x82\xAC\n</x>", Fails, 2, 1},
  };
  for (const Case& c : cases) {
    const ExactLoad whole = LoadExact(c.Input);
    const bool loads = c.Tree != Fails;
    // The message carries the tree that was left, since a failed load keeps the part it had built.
    EXPECT_EQ(whole.Loaded, loads) << Shown(c.Input) << " left " << whole.Tree;
    if (loads) {
      EXPECT_EQ(whole.Tree, c.Tree) << Shown(c.Input);
    }
    // Malformed input is not a file error: the false result alone reports it, and the file's own
    // error stays unset.
    EXPECT_EQ(whole.FileError, 0u) << Shown(c.Input);
    if (c.Line == AtEnd) {
      // A load succeeds only once the reader has gone past the root to the end of input, so
      // trailing whitespace and comments count in the position too.
      const auto [line, column] = EndPosition(c.Input);
      EXPECT_EQ(whole.Line, line) << Shown(c.Input);
      EXPECT_EQ(whole.Column, column) << Shown(c.Input);
    } else if (c.Line != 0) {
      EXPECT_EQ(whole.Line, c.Line) << Shown(c.Input);
      EXPECT_EQ(whole.Column, c.Column) << Shown(c.Input);
    } else {
      // The table leaves the exact place open here, but both numbers still count from 1.
      EXPECT_GE(whole.Line, 1u) << Shown(c.Input);
      EXPECT_GE(whole.Column, 1u) << Shown(c.Input);
    }
    // A short read can end inside a tag, a reference, a line end of two bytes or a multi-byte
    // character, and none of that may show in the outcome.
    for (const uint64_t limit : XmlTesting::ReadLimits) {
      const ExactLoad split = LoadExact(c.Input, limit);
      const std::string what = Shown(c.Input) + ", reads of " + std::to_string(limit);
      EXPECT_EQ(split.Loaded, whole.Loaded) << what;
      EXPECT_EQ(split.Tree, whole.Tree) << what;
      EXPECT_EQ(split.Line, whole.Line) << what;
      EXPECT_EQ(split.Column, whole.Column) << what;
      EXPECT_EQ(split.FileError, whole.FileError) << what;
    }
  }
}

TEST(XmlReaderContract, NestingIsLimitedTo256Levels) {
  // The root is level 1, and a start tag met at depth XmlMaxDepth is refused before a node is made
  // for it, so exactly XmlMaxDepth levels load.
  const ExactLoad deepest = LoadExact(NestedElements(XmlMaxDepth));
  EXPECT_TRUE(deepest.Loaded);
  const ExactLoad tooDeep = LoadExact(NestedElements(XmlMaxDepth + 1));
  EXPECT_FALSE(tooDeep.Loaded);
  EXPECT_EQ(tooDeep.FileError, 0u);
  // It stops at the start tag one level too deep.
  EXPECT_EQ(tooDeep.Line, 1u);
  // The allowed start tags take three bytes each. With 256 levels they fill columns 1 to 768, and
  // the refused one starts at 769.
  EXPECT_EQ(tooDeep.Column, 3 * XmlMaxDepth + 1);
  // Far deeper input fails the same way, without exhausting the stack.
  EXPECT_FALSE(LoadExact(NestedElements(200000)).Loaded);
}

TEST(XmlReaderContract, AFailedLoadLeavesTheTreeBuiltSoFar) {
  const ExactLoad outcome = LoadExact("<r a='1'>x<a/><b>y</b><c k='v'>z&bad;</c></r>");
  EXPECT_FALSE(outcome.Loaded);
  // Each child is inserted into its parent before its own content is parsed, so c is already in
  // place, with its attribute and the z read before the error. The empty pieces after b and c came
  // with those insertions.
  EXPECT_EQ(outcome.Tree, "r a=\"1\"('x' a('') '' b('y') '' c k=\"v\"('z') '')");
  // The ampersand's column. Before it the root's start tag takes 9 bytes, x 1, element a 4,
  // element b 8, the start tag of c 9 and z 1, together 32.
  EXPECT_EQ(outcome.Column, 33u);
  // The sanitizers check that dropping it releases everything.
}

// The tree left by a failed load holds no attribute that the input never
// gave a value.
TEST(XmlReaderContract, AnAttributeIsAddedOnlyAfterItsEquals) {
  // An equals sign without a quoted value after it is not enough either: two of these inputs have
  // one, and c must still end up without k, just as with the bare names.
  for (const std::string_view input : {"<r><c k=></c></r>"sv, "<r><c k></c></r>"sv,
                                       "<r><c k/></r>"sv, "<r><c k=1/></r>"sv}) {
    const ExactLoad outcome = LoadExact(input);
    EXPECT_FALSE(outcome.Loaded) << Shown(input);
    // The element c itself remains, because it joined r before its attributes were read.
    EXPECT_EQ(outcome.Tree, "r('' c('') '')") << Shown(input);
  }
}

// Gives its bytes, then records a read error instead of the end.
class FailingAtTheEndFile : public i_file {
 public:
  // Bytes is a copy, so the file does not depend on the storage behind the view.
  explicit FailingAtTheEndFile(std::string_view bytes) : Bytes(bytes) {}
  void Read(void* buffer, uint64_t size, uint64_t& done) override {
    done = 0;
    // Once the error is held, further reads give 0 bytes and leave it as it is.
    if (HasError()) {
      return;
    }
    // The error comes only with a read after the last byte, so the reader has been given the
    // complete document by then. Position cannot pass the size, as each read is cut to what
    // remains.
    if (Position == Bytes.size()) {
      SetLastError(MakeFileError(FileErrorRead, TALVERN_LOCATION));
      return;
    }
    done = std::min<uint64_t>(size, Bytes.size() - Position);
    // std::string::copy writes no terminating zero, so exactly done bytes of the buffer change.
    Bytes.copy(static_cast<char*>(buffer), done, Position);
    Position += done;
  }

 private:
  std::string Bytes;
  size_t Position = 0;
};

// The markup is complete in each input, so parsing alone finds no fault. The loader also asks
// file.HasError() after the end of input, because a read that failed could otherwise pass for the
// end of the document.
TEST(XmlReaderContract, AFileErrorFailsEvenACompleteDocument) {
  for (const std::string_view bytes :
       {"<r>text</r>"sv, "<r/>\n"sv, "<r a='1'>x<a/></r><!-- c -->"sv}) {
    FailingAtTheEndFile file(bytes);
    std::unique_ptr<xml_node> document;
    uint32_t line = 0;
    uint32_t column = 0;
    EXPECT_FALSE(xml_load_document(document, file, line, column)) << Shown(bytes);
    // The load leaves the error in the file, where a caller can tell a failed read from malformed
    // text.
    EXPECT_EQ(file.GetLastError().GetCode(), FileErrorRead) << Shown(bytes);
    // Both started as 0, so this also shows that they are written when the load fails.
    EXPECT_GE(line, 1u);
    EXPECT_GE(column, 1u);
  }
}

TEST(XmlReaderContract, ReadsFromTheFilesCurrentPositionAndReplacesTheTree) {
  XmlTesting::SplitReadFile file("garbage<r>x</r>");
  // The position is set just past the 7 bytes of "garbage". Had the reader gone back to the start,
  // it would have met text before the root and failed.
  file.Position = 7;
  // The loader resets document before reading, so the old tree is released whatever the outcome.
  auto document = std::make_unique<xml_node>("old");
  uint32_t line = 0;
  uint32_t column = 0;
  EXPECT_TRUE(xml_load_document(document, file, line, column));
  EXPECT_EQ(XmlTesting::Exact(document.get()), "r('x')");
  EXPECT_EQ(document->Parent, nullptr);

  // A failure with nothing read leaves no tree at all.
  XmlTesting::SplitReadFile empty("");
  // document still holds the tree of the load above. Empty input has no start tag, so after the
  // reset no new root is made and the pointer stays null.
  EXPECT_FALSE(xml_load_document(document, empty, line, column));
  EXPECT_EQ(document, nullptr);
}

}  // namespace
