// The text writer's exact bytes, as its header describes them: the
// declaration and the byte-order mark, the indented and the compact
// layout, escapes, CDATA sections and comments, and what it refuses.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/utf_conversion.h"
#include "file/error_codes.h"
#include "file/memfile.h"
#include "testing/exact_tree.h"
#include "testing/short_write_file.h"
#include "xml/xml_node.h"
#include "xml/xml_writer.h"

namespace {

using XmlTesting::AppendChild;
using XmlTesting::ExactBytes;
using XmlTesting::SaveToMemory;

// 39 bytes of declaration plus CR and LF make the 41 that the first test checks. The line break
// belongs to the constant, so expected outputs append the root element directly after it.
constexpr std::string_view Declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n";
// The UTF-8 form of U+FEFF. When both are written it comes before the declaration, so expected
// strings start with Mark and then Declaration.
constexpr std::string_view Mark = "\xEF\xBB\xBF";


// A root with two empty leaf children and no attributes.
std::unique_ptr<xml_node> TwoLeaves() {
  auto root = std::make_unique<xml_node>("r");
  AppendChild(root.get(), "a");
  AppendChild(root.get(), "b");
  return root;
}

// Writes one element straight to a memory file, without mark, declaration or the line break that
// ends a saved document. A level of -1 selects the compact layout; 0 and above select the indented
// one and give the element's depth. The bytes are copied with their size before the file goes
// away.
std::string Element(const xml_node& element, int32_t level) {
  const auto file = Common::CreateMemoryFile();
  xml_write_element(element, *file, level);
  EXPECT_FALSE(file->HasError());
  return {reinterpret_cast<const char*>(file->GetData()), file->GetSize()};
}

TEST(XmlWriterContract, TheDeclarationIsItsThirtyNineBytesAndALineBreak) {
  // Guards the constant itself: a typing slip in it would otherwise shift every expectation built
  // from it.
  EXPECT_EQ(Declaration.size(), 41u);
  const xml_node root("r");
  EXPECT_EQ(SaveToMemory(&root, 0).Bytes, std::string(Declaration) + "<r/>\r\n");
}

// Saves one tree under different flags. The parts come in a fixed order: mark, declaration, root,
// line break. Each flag switches its own part, except that the binary flag overrides the text
// flags: its three rows expect the same bytes whether or not layout, mark or declaration flags are
// set too.
TEST(XmlWriterContract, FlagsChooseMarkDeclarationLayoutAndForm) {
  const auto root = TwoLeaves();
  struct Case {
    uint32_t Flags;
    std::string Bytes;
  };
  const std::string indented = "<r>\r\n\t<a />\r\n\t<b />\r\n</r>\r\n";
  const std::string compact = "<r><a/><b/></r>\r\n";
  // The literal is split after "\x01" because a and b are hex digits: "\x01a" would be read as the
  // single byte 0x1A. The explicit length of 26 is needed since the bytes contain NULs, at which a
  // plain conversion would stop.
  const std::string binary("BXML\x01\x01\x00\x01r\x00\x03\x00\x01\x01" "a\x00\x01\x00\x00"
                           "\x02\x01" "b\x00\x01\x00\x00",
                           26);
  const Case cases[] = {
      {0, std::string(Declaration) + compact},
      {XmlSaveIndented, std::string(Declaration) + indented},
      {XmlSaveIndented | XmlSaveByteOrderMark,
       std::string(Mark) + std::string(Declaration) + indented},
      {XmlSaveByteOrderMark, std::string(Mark) + std::string(Declaration) + compact},
      {XmlSaveNoDeclaration, compact},
      {XmlSaveNoDeclaration | XmlSaveByteOrderMark, std::string(Mark) + compact},
      {XmlSaveNoDeclaration | XmlSaveIndented, indented},
      {XmlSaveBinary, binary},
      {XmlSaveBinary | XmlSaveIndented | XmlSaveByteOrderMark, binary},
      {XmlSaveBinary | XmlSaveNoDeclaration, binary},
  };
  for (const Case& c : cases) {
    const XmlTesting::SaveOutcome saved = SaveToMemory(root.get(), c.Flags);
    EXPECT_EQ(ExactBytes(saved.Bytes), ExactBytes(c.Bytes)) << "flags " << c.Flags;
    EXPECT_EQ(saved.FileError, 0u) << "flags " << c.Flags;
  }
}

TEST(XmlWriterContract, ANullDocumentWritesNothingAtAll) {
  // Counting from 0 to 15 runs through every combination of the four flag bits, so a null document
  // yields neither a mark nor a declaration nor a binary header, and it is no error.
  for (uint32_t flags = 0; flags < 16; ++flags) {
    const XmlTesting::SaveOutcome saved = SaveToMemory(nullptr, flags);
    EXPECT_EQ(saved.Bytes, "") << "flags " << flags;
    EXPECT_EQ(saved.FileError, 0u) << "flags " << flags;
  }
}

TEST(XmlWriterContract, ElementsAtEachLevelOfBothLayouts) {
  xml_node leaf("e");
  xml_node text("e");
  // A new node already holds one text piece, the one before any child, so index 0 can be assigned
  // without adding anything.
  text.Text[0] = u"t";
  xml_node withAttributes("e");
  // Set in the order z, a, while the expected bytes have a first: the output order is by name, not
  // by insertion.
  xml_node_set_attribute(&withAttributes, "z", u"1");
  xml_node_set_attribute(&withAttributes, "a", u"2");

  struct Case {
    const xml_node* Element;
    int32_t Level;
    std::string Bytes;
  };
  // Three rules meet here. Below level 0 a leaf closes with "/>" and no space, above level 0 with
  // " />". An element that holds only text stays on one line at level 2. At level 0 start and end
  // tag stand on lines of their own, and a text goes between them with one tab more than the
  // element.
  const Case cases[] = {
      // A leaf is short except at level 0.
      {&leaf, -1, "<e/>"},
      {&leaf, 0, "<e>\r\n</e>"},
      {&leaf, 1, "<e />"},
      {&leaf, 3, "<e />"},
      {&text, -1, "<e>t</e>"},
      {&text, 0, "<e>\r\n\tt\r\n</e>"},
      {&text, 2, "<e>t</e>"},
      {&withAttributes, -1, "<e a=\"2\" z=\"1\"/>"},
      {&withAttributes, 1, "<e a=\"2\" z=\"1\" />"},
      {&withAttributes, 0, "<e a=\"2\" z=\"1\">\r\n</e>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExactBytes(Element(*c.Element, c.Level)), ExactBytes(c.Bytes))
        << "level " << c.Level << " of " << XmlTesting::Exact(c.Element);
  }
}

TEST(XmlWriterContract, IndentedLayoutPutsEveryTextAndChildOnALineOfItsOwn) {
  // r('' c('' d('t') '') '')
  auto nested = std::make_unique<xml_node>("r");
  // The inner call returns the new child c, so d ends up inside c and not beside it. The empty
  // pieces around both children must not produce blank lines.
  AppendChild(AppendChild(nested.get(), "c"), "d", u"t");
  EXPECT_EQ(ExactBytes(Element(*nested, 0)),
            ExactBytes("<r>\r\n\t<c>\r\n\t\t<d>t</d>\r\n\t</c>\r\n</r>"));
  // The element's own start tag gets no tabs: whoever writes the parent has already put them out.
  // Level 1 shows only in what follows, with two tabs before the child and one before the end tag.
  EXPECT_EQ(ExactBytes(Element(*nested->Children[0], 1)),
            ExactBytes("<c>\r\n\t\t<d>t</d>\r\n\t</c>"));

  // r('x' a('') 'y')
  auto mixed = std::make_unique<xml_node>("r");
  // Text[0] stands before the child and Text[1] after it. The second piece comes into being with
  // the child, so it can be assigned only after AppendChild.
  mixed->Text[0] = u"x";
  AppendChild(mixed.get(), "a");
  mixed->Text[1] = u"y";
  EXPECT_EQ(ExactBytes(Element(*mixed, 0)),
            ExactBytes("<r>\r\n\tx\r\n\t<a />\r\n\ty\r\n</r>"));
  EXPECT_EQ(ExactBytes(Element(*mixed, -1)), ExactBytes("<r>x<a/>y</r>"));

  // With flags 3 the whole document.
  EXPECT_EQ(ExactBytes(SaveToMemory(nested.get(), 3).Bytes),
            ExactBytes(std::string(Mark) + std::string(Declaration) +
                       "<r>\r\n\t<c>\r\n\t\t<d>t</d>\r\n\t</c>\r\n</r>\r\n"));
}

// A space that touches a child tag may become a line break, which reads back as one space. A space
// next to the parent's own start or end tag has to be a reference.
TEST(XmlWriterContract, CompactLayoutWritesBoundarySpacesSoTheyReadBack) {
  struct Case {
    std::vector<String> Pieces;  // around leaf children a, b, ...
    std::string Bytes;
  };
  // Two spaces between a and b become "&#32;" and a line break, as only the one touching the next
  // tag may be a break. In "  x" after a child the order turns round: break first, then the
  // reference. Three pieces of one space each show both rules at once: reference, break,
  // reference.
  const Case cases[] = {
      {{u"x ", u" y"}, "<r>x\r\n<a/>\r\ny</r>"},
      {{u"", u" ", u""}, "<r><a/>\r\n<b/></r>"},
      {{u"", u"  ", u""}, "<r><a/>&#32;\r\n<b/></r>"},
      {{u"", u" x ", u""}, "<r><a/>\r\nx\r\n<b/></r>"},
      {{u"", u"  x"}, "<r><a/>\r\n&#32;x</r>"},
      {{u"", u" "}, "<r><a/>&#32;</r>"},
      {{u"", u"x "}, "<r><a/>x&#32;</r>"},
      {{u" x", u""}, "<r>&#32;x<a/></r>"},
      // A first piece of one space would be dropped as a line break.
      {{u" ", u""}, "<r>&#32;<a/></r>"},
      {{u" ", u" ", u" "}, "<r>&#32;<a/>\r\n<b/>&#32;</r>"},
  };
  for (const Case& c : cases) {
    auto root = std::make_unique<xml_node>("r");
    root->Text[0] = c.Pieces[0];
    for (size_t i = 1; i < c.Pieces.size(); ++i) {
      // Piece i follows child i, so names run a, b and so on: i = 1 gives 'a' + 0. The piece is
      // stored after the append because its slot does not exist earlier.
      AppendChild(root.get(), std::string(1, static_cast<char>('a' + i - 1)));
      root->Text[i] = c.Pieces[i];
    }
    EXPECT_EQ(ExactBytes(Element(*root, -1)), ExactBytes(c.Bytes)) << XmlTesting::Exact(root.get());
  }
}

TEST(XmlWriterContract, TextsAndAttributeValuesAreEscapedUnitByUnit) {
  // One text with its two expected forms. They differ in two ways: a double quote is escaped only
  // in an attribute value, and a line feed can turn an element's text into a CDATA section but
  // stays "&#10;" in a value.
  struct Case {
    String Text;
    std::string InText;
    std::string InAttribute;
  };
  // Three spaces in "a   b" come out as literal, reference, literal, so no two literal spaces are
  // adjacent. Texts with NUL are built with an explicit length, or they would end at it. In a
  // CDATA section a line feed is written as CR LF; a CR, another refused unit or "]]>" in the text
  // sends the whole text back to references.
  const Case cases[] = {
      {u"", "", ""},
      {u"plain", "plain", "plain"},
      {u"a b", "a b", "a b"},
      // Spaces come out literal and referenced by turns; the first and the
      // last are always referenced.
      {u" a", "&#32;a", "&#32;a"},
      {u"a ", "a&#32;", "a&#32;"},
      {u" ", "&#32;", "&#32;"},
      {u"a  b", "a &#32;b", "a &#32;b"},
      {u"a   b", "a &#32; b", "a &#32; b"},
      {u" a  b ", "&#32;a &#32;b&#32;", "&#32;a &#32;b&#32;"},
      {u"a  ", "a &#32;", "a &#32;"},
      // Markup and quotes.
      {u"<&>\"'", "&lt;&amp;>\"'", "&lt;&amp;>&quot;'"},
      {u"]]>", "]]>", "]]>"},
      // Control units, NUL included, unpaired surrogates and the two
      // non-characters are references.
      {u"\t", "&#9;", "&#9;"},
      {u"a\rb", "a&#13;b", "a&#13;b"},
      {String(u"\0\x01\x1F", 3), "&#0;&#1;&#31;", "&#0;&#1;&#31;"},
      {u"\xD800x\xDC00", "&#55296;x&#56320;", "&#55296;x&#56320;"},
      {u"\xFFFE\xFFFF", "&#65534;&#65535;", "&#65534;&#65535;"},
      {u"\xDC00\xD800", "&#56320;&#55296;", "&#56320;&#55296;"},
      // Everything else as UTF-8.
      {u"\u00E9\u20AC\U0001F600\uFFFD\x7F", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\x7F",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\x7F"},
      // A line break makes a CDATA section of a text, never of a value.
      {u"a\nb", "<![CDATA[a\r\nb]]>", "a&#10;b"},
      {u"\n", "<![CDATA[\r\n]]>", "&#10;"},
      {u" a\tb\n<&> \U0001F600 ", "<![CDATA[ a\tb\r\n<&> \xF0\x9F\x98\x80 ]]>",
       "&#32;a&#9;b&#10;&lt;&amp;> \xF0\x9F\x98\x80&#32;"},
      {u"a\n]]", "<![CDATA[a\r\n]]]]>", "a&#10;]]"},
      // ... unless the section could not hold it.
      {u"a\n]]>", "a&#10;]]>", "a&#10;]]>"},
      {u"a\r\nb", "a&#13;&#10;b", "a&#13;&#10;b"},
      {u"a\n\x01", "a&#10;&#1;", "a&#10;&#1;"},
      {String(u"a\n\0", 3), "a&#10;&#0;", "a&#10;&#0;"},
      {u"a\n\xD800", "a&#10;&#55296;", "a&#10;&#55296;"},
      {u"a\n\xFFFF", "a&#10;&#65535;", "a&#10;&#65535;"},
  };
  for (const Case& c : cases) {
    // The prefix shows that xml_write_text appends to the string and leaves what is there alone.
    // It also shows that "first space" is judged within the text: " a" still starts with a
    // reference although "pre" precedes it.
    std::string inText = "pre";
    xml_write_text(inText, c.Text, false);
    EXPECT_EQ(ExactBytes(inText), ExactBytes("pre" + c.InText)) << XmlTesting::ExactUnits(c.Text);
    std::string inAttribute;
    xml_write_text(inAttribute, c.Text, true);
    EXPECT_EQ(ExactBytes(inAttribute), ExactBytes(c.InAttribute))
        << XmlTesting::ExactUnits(c.Text);
  }
}

TEST(XmlWriterContract, ValuesAndTextsInsideTheDocument) {
  auto root = std::make_unique<xml_node>("r");
  // The value carries both a quote and a line feed, so it must give "&quot;" and "&#10;" even
  // though the same line feed in the element's text below gives a CDATA section.
  xml_node_set_attribute(root.get(), "q", u"say \"hi\"\n");
  xml_node_set_attribute(root.get(), "e", u"");
  root->Text[0] = u"two\nlines";
  AppendChild(root.get(), "c", u"a < b");
  EXPECT_EQ(ExactBytes(Element(*root, -1)),
            ExactBytes("<r e=\"\" q=\"say &quot;hi&quot;&#10;\"><![CDATA[two\r\nlines]]>"
                       "<c>a &lt; b</c></r>"));
}

TEST(XmlWriterContract, CommentsAreWrittenSoNoDoubleHyphenArises) {
  struct Case {
    String Text;
    std::string Bytes;
  };
  // U+200B, the zero width space, in UTF-8. One goes between each two neighbouring hyphens:
  // "a---b" has two such gaps and gets two, "- -" has none and is left as it is.
  const std::string zwsp = "\xE2\x80\x8B";
  // A comment cannot hold character references, so markup characters are written raw, and unpaired
  // surrogates and the two non-characters become U+FFFD. That is a lossy replacement, unlike the
  // numeric references used for texts. The text gets one space on either side, hence two spaces
  // for an empty comment.
  const Case cases[] = {
      {u"note", "<!-- note -->"},
      {u"", "<!--  -->"},
      {u"a---b", "<!-- a-" + zwsp + "-" + zwsp + "-b -->"},
      {u"--", "<!-- -" + zwsp + "- -->"},
      {u"- -", "<!-- - - -->"},
      {u"x\ny\tz", "<!-- x\r\ny\tz -->"},
      {u"<&>\u00E9", "<!-- <&>\xC3\xA9 -->"},
      {u"\xD800|\xFFFE|\xFFFF|\U0001F600",
       "<!-- \xEF\xBF\xBD|\xEF\xBF\xBD|\xEF\xBF\xBD|\xF0\x9F\x98\x80 -->"},
  };
  for (const Case& c : cases) {
    auto root = std::make_unique<xml_node>("r");
    // A comment is a node with the name "!--"; its first text piece is the comment's content.
    xml_node* comment = AppendChild(root.get(), "!--", c.Text);
    // Attributes and children of a comment are not written.
    xml_node_set_attribute(comment, "a", u"1");
    AppendChild(comment, "hidden", u"h");
    EXPECT_EQ(ExactBytes(Element(*root, -1)), ExactBytes("<r>" + c.Bytes + "</r>"))
        << XmlTesting::ExactUnits(c.Text);
    EXPECT_EQ(ExactBytes(Element(*root, 0)), ExactBytes("<r>\r\n\t" + c.Bytes + "\r\n</r>"))
        << XmlTesting::ExactUnits(c.Text);
  }
}

// Each of these is refused: the save records 0x40003 in the file and writes
// nothing of the element concerned.
TEST(XmlWriterContract, RefusesWhatTheReaderWouldRefuseOrReadBackOtherwise) {
  // Each case owns its tree, so cases are moved into the vector and cannot be copied there.
  struct Case {
    std::string What;
    std::unique_ptr<xml_node> Root;
    uint32_t Flags;
    std::string Absent;  // bytes that must not appear in the output
  };
  std::vector<Case> cases;
  // The names fail for being empty, for a first character that may only come later (digit, hyphen,
  // dot), or for a character outside the permitted ASCII set. "!--x" is here because only the
  // exact name "!--" makes a comment.
  for (const std::string name : {"", "1a", "-a", ".a", "a b", "a>", "a/", "a=", "a\"",
                                 "\xC3\xA9", "a\xC3\xA9", "a\n", "!--x", "a<b"}) {
    auto child = std::make_unique<xml_node>("r");
    AppendChild(child.get(), name, u"inside");
    cases.push_back({"element name " + ExactBytes(name), std::move(child), 0, "inside"});
    auto attributed = std::make_unique<xml_node>("r");
    // The bad name sits on the attribute of c, yet the text of c must be missing as well: a bad
    // attribute refuses the whole element, it is not merely left out.
    xml_node_set_attribute(AppendChild(attributed.get(), "c", u"inside"), name, u"v");
    cases.push_back({"attribute name " + ExactBytes(name), std::move(attributed), 0, "inside"});
  }
  // Control characters that a text would carry as references have no such way out in a comment, so
  // the save fails instead of altering them.
  for (const String text : {u"\x01", u"a\x1Fz", u"\x0B", u"\x0C", u"\x08"}) {
    auto root = std::make_unique<xml_node>("r");
    AppendChild(root.get(), "!--", u"inside" + text);
    cases.push_back({"comment " + XmlTesting::ExactUnits(text), std::move(root), 0, "inside"});
  }
  {
    auto root = std::make_unique<xml_node>("!--");
    root->Text[0] = u"inside";
    cases.push_back({"comment as the root", std::move(root), 0, "inside"});
  }
  {
    auto root = std::make_unique<xml_node>("r");
    xml_node* crowded = AppendChild(root.get(), "crowded", u"inside");
    // The names a0 to a255 are all different, so none replaces another and the count really
    // reaches 256, one more than a single byte can hold.
    for (int i = 0; i < 256; ++i) {
      xml_node_set_attribute(crowded, "a" + std::to_string(i), u"");
    }
    cases.push_back({"256 attributes in binary", std::move(root), XmlSaveBinary, "inside"});
  }
  for (const Case& c : cases) {
    const XmlTesting::SaveOutcome saved = SaveToMemory(c.Root.get(), c.Flags);
    EXPECT_EQ(saved.FileError, FileErrorWrite) << c.What;
    // Only the marker text is looked for, since the output need not be empty: the declaration and
    // the parent's start tag may already have been written when a child is refused.
    EXPECT_EQ(saved.Bytes.find(c.Absent), std::string::npos)
        << c.What << " wrote " << ExactBytes(saved.Bytes);
  }
}

TEST(XmlWriterContract, WhatItDoesNotRefuse) {
  // Names of every name character, comments with TAB, LF and CR, and 255
  // attributes in binary are written.
  auto root = std::make_unique<xml_node>("_:Az09.-");
  // A colon alone is a complete name, as it may stand first. The next line starts a name with a
  // letter and then uses the digit, colon, underscore, dot and hyphen.
  AppendChild(root.get(), ":");
  xml_node_set_attribute(AppendChild(root.get(), "a-b.c_d:e"), "Z9:_.-", u"v");
  AppendChild(root.get(), "!--", u"\ta\r\nb");
  EXPECT_EQ(SaveToMemory(root.get(), 0).FileError, 0u);
  EXPECT_EQ(SaveToMemory(root.get(), XmlSaveIndented).FileError, 0u);

  auto crowded = std::make_unique<xml_node>("r");
  for (int i = 0; i < 255; ++i) {
    // Adding 1000 keeps the names distinct and equally long, a1000 to a1254. 255 is the largest
    // count that fits the byte checked below.
    xml_node_set_attribute(crowded.get(), "a" + std::to_string(1000 + i), u"");
  }
  const XmlTesting::SaveOutcome saved = SaveToMemory(crowded.get(), XmlSaveBinary);
  EXPECT_EQ(saved.FileError, 0u);
  // Stops the test before byte 9 is read from an output that is too short. Six bytes of header and
  // three of name reference come before it.
  ASSERT_GT(saved.Bytes.size(), 10u);
  // The name reference 00 01 72, then the count as one byte.
  EXPECT_EQ(static_cast<uint8_t>(saved.Bytes[9]), 0xFF);
}

TEST(XmlWriterContract, AShortWriteRecordsDiskFullAndAHeldErrorStays) {
  const auto root = TwoLeaves();
  // Compact text, indented text with the mark, and binary are all longer than the 10 bytes the
  // file accepts (binary has 26), so each form runs into the limit.
  for (const uint32_t flags : {0u, 3u, XmlSaveBinary}) {
    XmlTesting::ShortWriteFile full(10);
    xml_save_document(root.get(), full, flags);
    ASSERT_TRUE(full.HasError()) << "flags " << flags;
    EXPECT_EQ(full.GetLastError().GetCode(), FileErrorDiskFull) << "flags " << flags;
    EXPECT_EQ(full.Data.size(), 10u);

    XmlTesting::ShortWriteFile failed;
    // The error is set before the save. The writer must neither replace it with one of its own nor
    // add any bytes to the file.
    failed.SetLastError(MakeFileError(FileErrorRead, TALVERN_LOCATION));
    xml_save_document(root.get(), failed, flags);
    EXPECT_EQ(failed.GetLastError().GetCode(), FileErrorRead) << "flags " << flags;
    EXPECT_EQ(failed.Data, "") << "flags " << flags;
  }
}

}  // namespace
