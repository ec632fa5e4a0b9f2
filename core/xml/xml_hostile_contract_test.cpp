// XML from peers and from files on disk: a document cut at any byte never
// loads, bytes that are not UTF-8 or are zero are refused wherever they
// would become text and skipped only where the reader skips everything, and
// binary texts holding zero bytes or invalid UTF-8 read as their conversion
// gives them.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "file/error_codes.h"
#include "testing/byte_pieces.h"
#include "testing/exact_tree.h"
#include "testing/split_read_file.h"
#include "xml/xml_node.h"
#include "xml/xml_reader.h"

namespace {

using namespace std::string_view_literals;
using XmlTesting::ExactLoad;
using XmlTesting::LoadExact;

std::string Shown(std::string_view input) { return XmlTesting::ExactBytes(input); }

TEST(XmlTextHostile, EveryPrefixOfADocumentFailsAndKeepsOnlyWhatItRead) {
  // One of each construct, so that the cut falls inside every token kind.
  const std::string_view document =
      "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!DOCTYPE r>\n"
      "<r a='1' b=\"&amp;\xC3\xA9\">t&#x41;&#65;<![CDATA[c]]>]<c k='v'/>"
      "<!-- n --><d>\xF0\x9F\x98\x80</d></r>"sv;
  const ExactLoad whole = LoadExact(document);
  ASSERT_TRUE(whole.Loaded) << whole.Tree;
  for (size_t cut = 0; cut < document.size(); ++cut) {
    const std::string_view prefix = document.substr(0, cut);
    for (const uint64_t limit : {uint64_t{0}, uint64_t{1}}) {
      const ExactLoad outcome = LoadExact(prefix, limit);
      EXPECT_FALSE(outcome.Loaded) << cut << ": " << Shown(prefix);
      EXPECT_EQ(outcome.FileError, 0u) << cut;
      EXPECT_GE(outcome.Line, 1u) << cut;
      EXPECT_GE(outcome.Column, 1u) << cut;
      // Whatever is left is the root read so far, never the stale tree.
      EXPECT_TRUE(outcome.Tree == "null" || outcome.Tree.rfind("r", 0) == 0)
          << cut << ": " << outcome.Tree;
    }
  }
}

TEST(XmlTextHostile, BytesThatAreNotTextFailWhereTheyWouldBecomeText) {
  // Each byte sequence is put into every place of a document; it must be
  // refused in texts, attribute values and CDATA sections, while comments,
  // processing instructions and a DOCTYPE skip all but control bytes.
  struct Sequence {
    const char* What;
    std::string_view Bytes;
    bool Control;  // refused even where everything else is skipped
  };
  const Sequence sequences[] = {
      {"byte FF", "\xFF"sv, false},
      {"two-byte over-long zero", "\xC0\x80"sv, false},
      {"three-byte over-long form", "\xE0\x9F\xBF"sv, false},
      {"encoded high surrogate", "\xED\xA0\x80"sv, false},
      {"encoded low surrogate", "\xED\xBF\xBF"sv, false},
      {"U+FFFE", "\xEF\xBF\xBE"sv, false},
      {"above U+10FFFF", "\xF4\x90\x80\x80"sv, false},
      {"four-byte over-long form", "\xF0\x8F\xBF\xBF"sv, false},
      {"stray continuation byte", "\x80"sv, false},
      {"lead byte before ASCII", "\xE2x"sv, false},
      {"zero byte", "\0"sv, true},
      {"control byte 01", "\x01"sv, true},
      {"escape byte", "\x1B"sv, true},
  };
  struct Place {
    const char* What;
    std::string_view Before, After;
    bool SkipsEverything;
  };
  const Place places[] = {
      {"content", "<r>a", "b</r>", false},
      {"double-quoted value", "<r v=\"a", "b\"/>", false},
      {"single-quoted value", "<r v='a", "b'/>", false},
      {"CDATA section", "<r><![CDATA[a", "b]]></r>", false},
      {"comment in content", "<r><!-- a", "b --></r>", true},
      {"comment after the root", "<r/><!-- a", "b -->", true},
      {"processing instruction", "<?x a", "b?><r/>", true},
      {"DOCTYPE", "<!DOCTYPE r a", "b><r/>", true},
  };
  for (const Place& place : places) {
    for (const Sequence& sequence : sequences) {
      const std::string input =
          std::string(place.Before) + std::string(sequence.Bytes) + std::string(place.After);
      const bool loads = place.SkipsEverything && !sequence.Control;
      // Also with reads that split the sequence between them.
      for (const uint64_t limit : {uint64_t{0}, uint64_t{1}, uint64_t{6}}) {
        const ExactLoad outcome = LoadExact(input, limit);
        EXPECT_EQ(outcome.Loaded, loads) << sequence.What << " in " << place.What << ", reads of "
                                         << limit << ": " << Shown(input) << " -> " << outcome.Tree;
        if (!place.SkipsEverything) {
          // It stops at the offending bytes, not at the token around them.
          EXPECT_EQ(outcome.Line, 1u) << sequence.What << " in " << place.What;
          EXPECT_GE(outcome.Column, place.Before.size() + 1)
              << sequence.What << " in " << place.What;
          EXPECT_LE(outcome.Column, place.Before.size() + sequence.Bytes.size())
              << sequence.What << " in " << place.What;
        }
      }
    }
  }
}

TEST(XmlTextHostile, WideElementsCostLinearTime) {
  // Attributes are checked for duplicates and children appended with their
  // pieces; doing either by a scan of what the element already holds would
  // take minutes here.
  constexpr size_t Count = 100000;
  std::string attributes = "<r";
  std::string children = "<r>";
  for (size_t i = 0; i < Count; ++i) {
    attributes += " a" + std::to_string(i) + "='" + std::to_string(i) + "'";
    children += "<c/>";
  }
  children += "</r>";
  const std::string duplicate = attributes + " a0='again'/>";
  attributes += "/>";
  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<xml_node> document;
  uint32_t line = 0;
  uint32_t column = 0;
  {
    XmlTesting::SplitReadFile file(attributes);
    EXPECT_TRUE(xml_load_document(document, file, line, column));
    ASSERT_TRUE(document);
    EXPECT_EQ(document->Attributes.size(), Count);
  }
  {
    XmlTesting::SplitReadFile file(duplicate);
    EXPECT_FALSE(xml_load_document(document, file, line, column));
    EXPECT_EQ(column, duplicate.size() - std::string_view(" a0='again'/>").size() + 2);
  }
  {
    XmlTesting::SplitReadFile file(children);
    EXPECT_TRUE(xml_load_document(document, file, line, column));
    ASSERT_TRUE(document);
    EXPECT_EQ(document->Children.size(), Count);
    EXPECT_EQ(document->Text.size(), Count + 1);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// Binary texts are converted by their byte count: a zero byte ends the text
// it stands in, and invalid sequences (an over-long zero included, so that no
// zero unit is smuggled into a text) become replacement characters without
// failing the load.
TEST(BinaryXmlHostile, TextsHoldingZeroOrInvalidBytesReadAsConverted) {
  using Testing::Bytes;
  using Testing::Cat;
  using Testing::S;
  struct Case {
    const char* What;
    Bytes Text;  // the bytes of piece 0 of a format 1 root
    std::string Tree;
  };
  const Case cases[] = {
      {"zero byte ends the text", S("a\0b"sv), "r('a')"},
      {"leading zero byte", S("\0ab"sv), "r('')"},
      {"over-long zero", S("a\xC0\x80" "b"), "r('a\\u{fffd}b')"},
      {"encoded surrogate kept as its unit", S("\xED\xA0\x80"), "r('\\u{d800}')"},
      {"truncated sequence", S("\xE2\x82"), "r('\\u{fffd}\\u{fffd}')"},
      {"above U+10FFFF", S("\xF4\x90\x80\x80" "x"), "r('\\u{fffd}x')"},
  };
  for (const Case& c : cases) {
    const Bytes stream =
        Cat({{'B', 'X', 'M', 'L', 0x01, 0x01, 0x00, 0x01, 'r', 0x00, 0x01},
             {static_cast<uint8_t>(c.Text.size())},
             c.Text});
    const ExactLoad outcome = LoadExact(std::string(stream.begin(), stream.end()));
    EXPECT_TRUE(outcome.Loaded) << c.What;
    EXPECT_EQ(outcome.FileError, 0u) << c.What;
    EXPECT_EQ(outcome.Tree, c.Tree) << c.What;
  }
}

TEST(BinaryXmlHostile, LengthsOfFormatTwoNamesAndValuesBeyondTheFileCostOnePieceOfIt) {
  using Testing::Bytes;
  using Testing::Cat;
  using Testing::S;
  const Bytes format2 = {'B', 'X', 'M', 'L', 0x02, 0x01};
  const Bytes huge = {0xFE, 0xFF, 0xFF, 0xFF, 0x0F};  // even: a text of 2 GiB
  const Bytes streams[] = {
      Cat({format2, {0x05}, huge, S("r")}),                                      // root name
      Cat({format2, {0x05, 0x01}, S("r"), {0x07}, huge, S("a")}),                // attribute name
      Cat({format2, {0x05, 0x01}, S("r"), {0x07, 0x01}, S("a"), huge, S("v")}),  // its value
      Cat({format2, {0x05, 0x01}, S("r"), {0x00, 0x00}, {0x09}, huge, S("c")}),  // a child's name
  };
  for (const Bytes& stream : streams) {
    const ExactLoad outcome = LoadExact(std::string(stream.begin(), stream.end()));
    EXPECT_FALSE(outcome.Loaded) << Testing::Hex(stream);
    EXPECT_EQ(outcome.FileError, FileErrorEndOfFile) << Testing::Hex(stream);
    // What a read asks for is what is allocated for it.
    EXPECT_LE(outcome.LargestRequest, 64u * 1024) << Testing::Hex(stream);
  }
}

}  // namespace
