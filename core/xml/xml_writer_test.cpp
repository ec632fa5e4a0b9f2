/*
 * Checks the XML writer at three depths: whole documents through xml_save_document, single
 * elements through xml_write_element, and escaped strings through xml_write_text. Small helpers
 * build trees whose text pieces alternate with children, write them to a memory file and hand back
 * the bytes with the error code. Most expectations are literal bytes; the tests for preserved
 * space and for depth also load the output again, because there the aim is that the reader accepts
 * it. The remaining tests cover refusals and files that fail, where what was written before the
 * failure counts as much as the code.
 */
#include "xml/xml_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "file/memfile.h"
#include "testing/short_write_file.h"
#include "testing/split_read_file.h"

namespace {

const std::string Bom = "\xEF\xBB\xBF";
const std::string Declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n";

// Bytes and error code travel together because a refused save can leave part of its output behind.
struct Saved {
  std::string Bytes;
  uint32_t Code;
};

std::string Contents(Common::MemoryFile& file) {
  const uint64_t size = file.GetSize();
  // An empty file is answered without touching its data pointer, so nothing here depends on what
  // GetData returns for size 0.
  return size == 0 ? std::string()
                   : std::string(reinterpret_cast<const char*>(file.GetData()), size);
}

// The preset error goes into the file before the save, which lets a test start from a file that
// has already failed. Left out, it is an empty error with code 0.
Saved Save(const xml_node* document, uint32_t flags, Common::Error preset = {}) {
  auto file = Common::CreateMemoryFile();
  file->SetLastError(std::move(preset));
  xml_save_document(document, *file, flags);
  return {Contents(*file), file->GetLastError().GetCode()};
}

// Level -1 gives the compact layout, 0 and above the indented one at that depth. A recorded error
// fails the calling test here, so refusals are tested through Save instead.
std::string WriteElement(const xml_node& element, int32_t level) {
  auto file = Common::CreateMemoryFile();
  xml_write_element(element, *file, level);
  EXPECT_FALSE(file->HasError());
  return Contents(*file);
}

// Appends a child with the text that follows it.
xml_node* AddChild(xml_node& parent, std::string name, String after = u"") {
  auto child = std::make_unique<xml_node>(std::move(name));
  // The plain pointer is taken before the move, since child is empty afterwards. The parent owns
  // the node, and the returned pointer is good only as long as the parent keeps it.
  xml_node* added = child.get();
  xml_node_insert_child(&parent, parent.Text.size(), std::move(child));
  // The insertion adds a fresh piece behind the child, and that is now the last one. Assigning
  // before the insertion would overwrite the text in front of the child.
  parent.Text.back() = std::move(after);
  return added;
}

// An element "r" with the pieces and an empty child "c" between each two.
std::unique_ptr<xml_node> Mixed(const std::vector<String>& pieces) {
  auto root = std::make_unique<xml_node>("r");
  // There must be at least one piece. N pieces give N - 1 children: {"hi", "there"} becomes hi, c,
  // there.
  root->Text[0] = pieces[0];
  for (size_t i = 1; i < pieces.size(); ++i) {
    AddChild(*root, "c", pieces[i]);
  }
  return root;
}

std::unique_ptr<xml_node> TwoLeaves() {
  auto root = std::make_unique<xml_node>("r");
  AddChild(*root, "a");
  AddChild(*root, "b");
  return root;
}

TEST(XmlSave, DeclarationAndItsLineBreakAreFortyOneBytes) {
  ASSERT_EQ(Declaration.size(), 41u);
  const xml_node root("r");
  const Saved saved = Save(&root, 0);
  EXPECT_EQ(saved.Bytes, Declaration + "<r/>\r\n");
  EXPECT_EQ(saved.Code, 0u);
}

TEST(XmlSave, FlagsChooseMarkDeclarationAndLayout) {
  struct Case {
    uint32_t Flags;
    std::string Expected;
  };
  const std::string indented = "<r>\r\n\t<a />\r\n\t<b />\r\n</r>\r\n";
  const std::string compact = "<r><a/><b/></r>\r\n";
  // The flags are given as plain numbers, which fixes their values: 1 indents, 2 adds the mark, 4
  // leaves out the declaration. So 6 is mark plus compact layout, and 7 the same with indentation.
  const Case cases[] = {
      {3, Bom + Declaration + indented},
      {0, Declaration + compact},
      {1, Declaration + indented},
      {2, Bom + Declaration + compact},
      {4, compact},
      {6, Bom + compact},
      {7, Bom + indented},
  };
  const auto root = TwoLeaves();
  for (const auto& c : cases) {
    const Saved saved = Save(root.get(), c.Flags);
    EXPECT_EQ(saved.Bytes, c.Expected) << "flags " << c.Flags;
    EXPECT_EQ(saved.Code, 0u) << "flags " << c.Flags;
  }
}

TEST(XmlSave, NullDocumentWritesNothing) {
  // 8 and 15 include the binary bit, so a null document gives no binary header either.
  for (const uint32_t flags : {0u, 3u, 8u, 15u}) {
    const Saved saved = Save(nullptr, flags);
    EXPECT_EQ(saved.Bytes, "") << "flags " << flags;
    EXPECT_EQ(saved.Code, 0u);
  }
}

TEST(XmlSave, BinaryFlagWritesOnlyTheBinaryForm) {
  const xml_node root("r");
  for (const uint32_t flags : {8u, 15u}) {
    // With all four bits set the result equals that of the binary bit alone. The length of 12 is
    // spelled out because the bytes contain NULs.
    const Saved saved = Save(&root, flags);
    EXPECT_EQ(saved.Bytes, std::string("BXML\x01\x01\x00\x01r\x00\x01\x00", 12))
        << "flags " << flags;
    EXPECT_EQ(saved.Code, 0u);
  }
}

TEST(XmlWriteElement, ChildlessElementIsWrittenInFullOnlyAtLevelZero) {
  struct Case {
    String Text;
    int32_t Level;
    std::string Expected;
  };
  // At level 0 the end tag always gets its own line, even for an empty element, while at 1 and 2
  // the same content fits on one line. Only the indented short form has a space before the slash.
  const Case cases[] = {
      {u"", 0, "<r>\r\n</r>"}, {u"x", 0, "<r>\r\n\tx\r\n</r>"},
      {u"", -1, "<r/>"},       {u"x", -1, "<r>x</r>"},
      {u"", 1, "<r />"},       {u"x", 2, "<r>x</r>"},
  };
  for (const auto& c : cases) {
    xml_node root("r");
    root.Text[0] = c.Text;
    EXPECT_EQ(WriteElement(root, c.Level), c.Expected) << "level " << c.Level;
  }
}

TEST(XmlWriteElement, IndentedLayoutPutsTextsAndChildrenOnLinesOfTheirOwn) {
  xml_node nested("r");
  xml_node* a = AddChild(nested, "a");
  // Assigning Text[0] of the returned node puts x inside b. The third argument of AddChild would
  // have put it after b, as a piece of a.
  AddChild(*a, "b")->Text[0] = u"x";
  AddChild(*a, "c");
  EXPECT_EQ(WriteElement(nested, 0), "<r>\r\n\t<a>\r\n\t\t<b>x</b>\r\n\t\t<c />\r\n\t</a>\r\n</r>");

  EXPECT_EQ(WriteElement(*Mixed({u"hi", u"there"}), 0),
            "<r>\r\n\thi\r\n\t<c />\r\n\tthere\r\n</r>");
  // The spaces beside the child do not appear as such: the line breaks and tabs of the layout
  // already read back as one space, so "a " is written as plain "a".
  EXPECT_EQ(WriteElement(*Mixed({u"a ", u" b"}), 0), "<r>\r\n\ta\r\n\t<c />\r\n\tb\r\n</r>");
  // A lone first space cannot become the line break that stands for spaces.
  EXPECT_EQ(WriteElement(*Mixed({u" ", u""}), 0), "<r>\r\n\t&#32;\r\n\t<c />\r\n</r>");
}

TEST(XmlWriteElement, CompactLayoutWritesBoundarySpacesAsLineBreaks) {
  struct Case {
    std::vector<String> Pieces;
    std::string Expected;
  };
  // In the first row "a " ends in a break before c, " b" starts with one after it, and the last
  // two spaces become a break and then a reference, because the end tag follows. In the rows with
  // a line feed the boundary space is taken off first, and only the rest, "a\nb", goes into the
  // CDATA section.
  const Case cases[] = {
      {{u"a ", u" b", u"  "}, "<r>a\r\n<c/>\r\nb<c/>\r\n&#32;</r>"},
      // Right after the start tag the reader drops a line break, so a lone
      // space there is a reference.
      {{u" ", u""}, "<r>&#32;<c/></r>"},
      {{u"  ", u""}, "<r>&#32;\r\n<c/></r>"},
      {{u" a", u""}, "<r>&#32;a<c/></r>"},
      {{u"", u" ", u""}, "<r><c/>\r\n<c/></r>"},
      {{u"x", u" "}, "<r>x<c/>&#32;</r>"},
      {{u"", u" a\nb"}, "<r><c/>\r\n<![CDATA[a\r\nb]]></r>"},
      {{u"a\nb ", u""}, "<r><![CDATA[a\r\nb]]>\r\n<c/></r>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WriteElement(*Mixed(c.Pieces), -1), c.Expected) << c.Expected;
  }
}

TEST(XmlSave, PreservedContentIsWrittenCompactAndReadsBackTheSame) {
  // Where xml:space is "preserve" the reader keeps every line break and tab,
  // so none may be added there, nor stand for a space.
  const std::vector<String> pieces[] = {
      {u"a ", u" b", u"  "}, {u" ", u""}, {u"  ", u""}, {u"", u" ", u""}, {u"x", u" a\nb "},
  };
  for (const auto& each : pieces) {
    auto root = Mixed(each);
    xml_node_set_attribute(root.get(), "xml:space", u"preserve");
    // Flag 1 asks for indentation, but xml:space on the root has to win, so both rounds must give
    // back the same tree.
    for (const uint32_t flags : {0u, 1u}) {
      const Saved saved = Save(root.get(), flags | XmlSaveNoDeclaration);
      ASSERT_EQ(saved.Code, 0u);
      const XmlTesting::LoadOutcome back = XmlTesting::Load(saved.Bytes);
      EXPECT_TRUE(back.Loaded) << saved.Bytes;
      // The comparison is between trees and not bytes: what counts is that every space and line
      // feed returns in the piece it came from.
      EXPECT_EQ(back.Tree, XmlTesting::Dump(root.get())) << saved.Bytes;
    }
  }

  // In the indented layout the rest of the tree keeps its line breaks.
  xml_node root("r");
  xml_node* kept = AddChild(root, "p");
  xml_node_set_attribute(kept, "xml:space", u"preserve");
  kept->Text[0] = u"a ";
  AddChild(*kept, "c", u" b");
  // The attribute sits on p alone, yet d and e below it must also stay on the same line: the
  // setting carries down to descendants.
  AddChild(*AddChild(*kept, "d"), "e")->Text[0] = u"x";
  AddChild(root, "q");
  // Inside p the spaces next to c are references, where elsewhere they would be line breaks. After
  // the end tag of p the normal layout resumes, and q gets a line and a tab.
  EXPECT_EQ(WriteElement(root, 0),
            "<r>\r\n\t<p xml:space=\"preserve\">a&#32;<c/>&#32;b<d><e>x</e></d></p>\r\n"
            "\t<q />\r\n</r>");
}

TEST(XmlSave, ATreeDeeperThanTheReaderTakesFailsTheSave) {
  // A chain of depth elements "a", and the root of a chain one deeper.
  const auto chain = [](size_t depth) {
    auto root = std::make_unique<xml_node>("a");
    xml_node* last = root.get();
    // Starts at 1 because the root is already one level, so chain(1) is a single element.
    for (size_t i = 1; i < depth; ++i) {
      last = AddChild(*last, "a");
    }
    return root;
  };
  const auto deepest = chain(XmlMaxDepth);
  const auto tooDeep = chain(XmlMaxDepth + 1);
  for (const uint32_t flags : {0u, 1u, XmlSaveBinary}) {
    const Saved saved = Save(deepest.get(), flags);
    EXPECT_EQ(saved.Code, 0u) << flags;
    EXPECT_TRUE(XmlTesting::Load(saved.Bytes).Loaded) << flags;
    // Only the code is compared, as the text forms may have put out many start tags before the
    // depth is exceeded.
    EXPECT_EQ(Save(tooDeep.get(), flags).Code, FileErrorWrite) << flags;
  }
  // A comment below the deepest element is no element to the text reader.
  xml_node* last = deepest.get();
  // Follows the chain down to its innermost element, where a further element would be too deep but
  // a comment is still accepted.
  while (!last->Children.empty()) {
    last = last->Children.back().get();
  }
  AddChild(*last, "!--")->Text[0] = u"note";
  EXPECT_EQ(Save(deepest.get(), 0).Code, 0u);
}

TEST(XmlWriteElement, AttributesComeOutSortedByName) {
  xml_node root("r");
  for (const char* name : {"b", "ab", "a", "B"}) {
    // The value is made from the first letter of the name only, so "ab" gets the same value as
    // "a". The order is by byte value: B (0x42) comes before a (0x61), and "a" before the longer
    // "ab".
    xml_node_set_attribute(&root, name, String(u"<\"") + String(name, name + 1));
  }
  EXPECT_EQ(WriteElement(root, -1),
            "<r B=\"&lt;&quot;B\" a=\"&lt;&quot;a\" ab=\"&lt;&quot;a\" b=\"&lt;&quot;b\"/>");
}

TEST(XmlWriteText, EscapesWhatTheReaderWouldDropOrRefuse) {
  struct Case {
    String Text;
    bool Attribute;
    std::string Expected;
  };
  // Four spaces in "a    b" alternate as literal, reference, literal, reference. In a text of
  // three spaces the first and last are references and the middle one stays literal. A surrogate
  // pair is one character and gives four UTF-8 bytes, while the same halves in the wrong order
  // give two references. In the CDATA rows "]>" and a trailing "]]" are harmless, as only the full
  // "]]>" would close the section early.
  const Case cases[] = {
      {u"", false, ""},
      {u"a b", false, "a b"},
      {u"a  b", false, "a &#32;b"},
      {u"a    b", false, "a &#32; &#32;b"},
      {u"   ", false, "&#32; &#32;"},
      {u" a ", true, "&#32;a&#32;"},
      {u"a ", false, "a&#32;"},
      {u"<&>\"'", false, "&lt;&amp;>\"'"},
      {u"<&>\"'", true, "&lt;&amp;>&quot;'"},
      {String(u"\t\r\x01\x1f\0", 5), false, "&#9;&#13;&#1;&#31;&#0;"},
      {u"a\nb", true, "a&#10;b"},
      {u"\xD800x\xDC00", false, "&#55296;x&#56320;"},
      {u"\xDC00\xD800", true, "&#56320;&#55296;"},
      {u"\xD83D\xDE00", false, "\xF0\x9F\x98\x80"},
      {u"\xFFFE\xFFFF\xFFFD", false, "&#65534;&#65535;\xEF\xBF\xBD"},
      {u"\u00e9\u20ac\x7f", false, "\xC3\xA9\xE2\x82\xAC\x7f"},
      // CDATA: lines, and only units that the reader gives back there.
      {u"a\nb", false, "<![CDATA[a\r\nb]]>"},
      {u"\t\n  x ]>]]", false, "<![CDATA[\t\r\n  x ]>]]]]>"},
      {u"\n\xD83D\xDE00<&", false, "<![CDATA[\r\n\xF0\x9F\x98\x80<&]]>"},
      {u"a\n]]>", false, "a&#10;]]>"},
      {u"a\r\nb", false, "a&#13;&#10;b"},
      {u"a\n\x01", false, "a&#10;&#1;"},
      {u"a\n\xD800", false, "a&#10;&#55296;"},
      {u"a\n\xFFFE", false, "a&#10;&#65534;"},
  };
  for (const auto& c : cases) {
    // Starts non-empty to show that the function adds to the string and does not replace it.
    std::string output = "=";
    xml_write_text(output, c.Text, c.Attribute);
    EXPECT_EQ(output, "=" + c.Expected) << c.Expected;
  }
}

TEST(XmlWriteElement, CommentsBreakEveryDoubleHyphen) {
  xml_node root("r");
  xml_node* comment = AddChild(root, "!--");
  // Three hyphens in a row need two separators. The last hyphen needs none, because the writer
  // puts a space before the closing "-->". The unpaired surrogate and U+FFFE each turn into
  // U+FFFD.
  comment->Text[0] = u"a---b\nc\xD800\xFFFE\t\r-";
  xml_node_set_attribute(comment, "x", u"y");
  AddChild(*comment, "dropped");
  EXPECT_EQ(WriteElement(root, -1),
            "<r><!-- a-\xE2\x80\x8B-\xE2\x80\x8B-b\r\nc\xEF\xBF\xBD\xEF\xBF\xBD\t\r- --></r>");
}

TEST(XmlSave, ACommentTheReaderWouldRefuseFailsTheSave) {
  for (const String& text :
       {String(u"\x01"), String(u"a\0b", 3), String(u"\x0b"), String(u"-\x1f")}) {
    xml_node root("r");
    AddChild(root, "!--")->Text[0] = text;
    const Saved saved = Save(&root, XmlSaveNoDeclaration);
    // The parent's start tag was out before the comment was examined, and it stays. Nothing
    // follows it, not even the end tag, so output of a failed save is not well-formed.
    EXPECT_EQ(saved.Bytes, "<r>");
    EXPECT_EQ(saved.Code, FileErrorWrite);
  }
}

TEST(XmlSave, ACommentAsTheRootFailsTheTextSave) {
  xml_node root("!--");
  root.Text[0] = u"note";
  Saved saved = Save(&root, XmlSaveByteOrderMark);
  // Not even the byte-order mark is there: the root is checked before the first byte is written.
  EXPECT_EQ(saved.Bytes, "");
  EXPECT_EQ(saved.Code, FileErrorWrite);
  // The binary form keeps such an element as it is.
  saved = Save(&root, XmlSaveBinary);
  EXPECT_EQ(saved.Bytes.substr(0, 4), "BXML");
  EXPECT_EQ(saved.Code, 0u);
}

TEST(XmlSave, ANameTheReaderWouldRefuseFailsTheSave) {
  struct Case {
    std::string Name;
    bool Ok;
  };
  // The NUL case needs its explicit length, or the name would shrink to the valid "a". "!-" is one
  // hyphen short of a comment's name and is judged as an ordinary one.
  const Case cases[] = {
      {"a", true},         {"_a", true},         {":a", true},
      {"Az09_:.-", true},  {"", false},          {"1a", false},
      {"-a", false},       {".a", false},        {"a b", false},
      {"a>", false},       {"a\"", false},       {"a/", false},
      {"\xC3\xA9", false}, {"a\xC3\xA9", false}, {std::string("a\0", 2), false},
      {"!-", false},
  };
  for (const auto& c : cases) {
    xml_node element(c.Name);
    Saved saved = Save(&element, XmlSaveNoDeclaration);
    EXPECT_EQ(saved.Bytes, c.Ok ? "<" + c.Name + "/>\r\n" : "") << c.Name;
    EXPECT_EQ(saved.Code, c.Ok ? 0u : FileErrorWrite) << c.Name;

    xml_node attributed("r");
    // A bad attribute name is found before the element's start tag is begun, so "<r" must not
    // appear either.
    xml_node_set_attribute(&attributed, c.Name, u"v");
    saved = Save(&attributed, XmlSaveNoDeclaration);
    EXPECT_EQ(saved.Bytes, c.Ok ? "<r " + c.Name + "=\"v\"/>\r\n" : "") << c.Name;
    EXPECT_EQ(saved.Code, c.Ok ? 0u : FileErrorWrite) << c.Name;

    xml_node parent("r");
    AddChild(parent, c.Name);
    saved = Save(&parent, XmlSaveNoDeclaration);
    // Here the refused element is a child, so "<r>" remains from the parent, in contrast to the
    // two empty outputs above.
    EXPECT_EQ(saved.Bytes, c.Ok ? "<r><" + c.Name + "/></r>\r\n" : "<r>") << c.Name;
    EXPECT_EQ(saved.Code, c.Ok ? 0u : FileErrorWrite) << c.Name;
  }
}

TEST(XmlSave, AFileInErrorKeepsItsOwnError) {
  xml_node badName("a b");
  xml_node badComment("r");
  AddChild(badComment, "!--")->Text[0] = u"\x01";
  const auto good = TwoLeaves();
  // The first two trees would cause a write error by themselves and the third is valid. With a
  // read error already in the file, all three must leave that code as it was.
  for (const xml_node* root : {&badName, &badComment, good.get()}) {
    for (const uint32_t flags : {0u, 3u, 8u}) {
      const Saved saved = Save(root, flags, MakeFileError(FileErrorRead, TALVERN_LOCATION));
      EXPECT_EQ(saved.Bytes, "");
      EXPECT_EQ(saved.Code, FileErrorRead);
    }
  }
}

TEST(XmlSave, AShortWriteRecordsDiskFullAndLaterWritesAreRefused) {
  const auto root = TwoLeaves();
  XmlTesting::ShortWriteFile file(10);
  xml_save_document(root.get(), file, 0);
  EXPECT_EQ(file.Data, Declaration.substr(0, 10));
  EXPECT_EQ(file.GetLastError().GetCode(), FileErrorDiskFull);
  // A single write got through to the file, and it was cut at 10 bytes. The writer tried again
  // afterwards, but the file in error turned those attempts away, so no bytes follow the gap.
  EXPECT_EQ(file.WriteSizes.size(), 1u);
  EXPECT_GT(file.RefusedWrites, 0);
}

TEST(XmlWriteElement, AnElementShortOfPiecesWritesThemEmpty) {
  xml_node root("r");
  AddChild(root, "c");
  // Breaks the usual rule of one piece more than there are children. The writer must treat the
  // absent pieces as empty and not index past the end of the vector.
  root.Text.clear();
  EXPECT_EQ(WriteElement(root, -1), "<r><c/></r>");
}

}  // namespace
