// Round trips over random trees: what the writers save, the reader loads
// back as the same tree (compact text exactly; binary with every text cut at
// its first NUL unit), and a tree read from any text document survives a
// compact write and a second read unchanged.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "common/utf_conversion.h"
#include "testing/exact_tree.h"
#include "testing/split_read_file.h"
#include "xml/xml_node.h"
#include "xml/xml_writer.h"

namespace {

using XmlTesting::Exact;
using XmlTesting::ExactBytes;
using XmlTesting::LoadExact;
using XmlTesting::SaveToMemory;

// Seeds run from 0 to 299 and also select the save flags and read limits, so each of the four
// compact flag sets gets 75 trees.
constexpr int TreeCount = 300;

// Builds trees from a seed, so the seed in a failure message is enough to repeat the case with the
// same build. Another standard library or compiler may give other trees, because the
// distribution's algorithm and the order in which arguments are evaluated are not fixed by the
// language.
class RandomTrees {
 public:
  explicit RandomTrees(uint32_t seed) : Engine(seed) {}

  std::unique_ptr<xml_node> Tree() { return Element(0); }

  // Gives 0 to bound - 1. The bound must be at least 1, as zero would wrap to the largest size_t.
  size_t Below(size_t bound) { return std::uniform_int_distribution<size_t>(0, bound - 1)(Engine); }
  bool OneIn(size_t n) { return Below(n) == 0; }

  // Yields one to eight characters. Digits, the dot and the hyphen are only in the second set
  // because the reader rejects a name that begins with one.
  std::string Name() {
    static constexpr std::string_view First = "ABCXYZabcxyz_:";
    static constexpr std::string_view Rest = "ABCXYZabcxyz0189_:.-";
    for (;;) {
      std::string name(1, First[Below(First.size())]);
      const size_t length = Below(8);
      for (size_t i = 0; i < length; ++i) {
        name += Rest[Below(Rest.size())];
      }
      // xml:space="preserve" would rightly change how the reader reads.
      if (name != "xml:space") {
        return name;
      }
    }
  }

  // Up to 11 draws from twelve equally likely cases, weighted towards what is hard to write and
  // read back. The length counts draws, not units, since a pair adds two units and "]]>" adds
  // three. Empty texts come up in 5 of 16 calls: a quarter outright, and a twelfth of the rest.
  String Text() {
    String text;
    const size_t length = OneIn(4) ? 0 : Below(12);
    for (size_t i = 0; i < length; ++i) {
      switch (Below(12)) {
        case 0:
        case 1:
          text += u' ';
          break;
        case 2:
          text += u"\t\n\r"[Below(3)];
          break;
        case 3:
          // Includes U+0000, which the binary test depends on to have texts that get cut.
          text += static_cast<char16_t>(Below(0x20));
          break;
        case 4:
          // Any high half followed by any low half, so every code point from U+10000 to U+10FFFF
          // can occur.
          text += static_cast<char16_t>(0xD800 + Below(0x400));
          text += static_cast<char16_t>(0xDC00 + Below(0x400));
          break;
        case 5:
          text += u"]]>";
          break;
        case 6:
          text += u"&<>\"'"[Below(5)];
          break;
        case 7:
          text += u"\u00E9\u20AC\uFFFD\uFFFE\uFFFF\x7F"[Below(6)];
          break;
        case 8:
          // An unpaired surrogate of either half.
          text += static_cast<char16_t>(0xD800 + Below(0x800));
          break;
        default:
          text += static_cast<char16_t>(u'a' + Below(26));
          break;
      }
    }
    return text;
  }

 private:
  std::unique_ptr<xml_node> Element(size_t depth) {
    auto element = std::make_unique<xml_node>(Name());
    const size_t attributes = Below(5);
    for (size_t i = 0; i < attributes; ++i) {
      xml_node_set_attribute(element.get(), Name(), Text());
    }
    element->Text[0] = Text();
    // Children stop at depth 4, which bounds the recursion: with at most four children each, a
    // tree has no more than 1 + 4 + 16 + 64 + 256 = 341 elements.
    const size_t children = depth < 4 ? Below(5) : 0;
    for (size_t i = 0; i < children; ++i) {
      xml_node_insert_child(element.get(), element->Text.size(), Element(depth + 1));
      // Text holds one entry more than Children, and the last entry is the text after the newest
      // child. It has to be set after the insertion, or it would overwrite the text before that
      // child.
      element->Text.back() = Text();
    }
    return element;
  }

  std::mt19937 Engine;
};

// Without a NUL, find returns npos and substr keeps the whole text. A text that starts with NUL
// becomes empty.
String CutAtNul(const String& text) { return text.substr(0, text.find(u'\0')); }

// The tree with every text and value cut at its first NUL unit.
std::unique_ptr<xml_node> CutCopy(const xml_node& element) {
  // Builds a separate tree to compare with, leaving the one that was saved as it is. Names are
  // copied uncut, as the generator puts no NUL in them.
  auto copy = std::make_unique<xml_node>(element.Name);
  for (const auto& [name, value] : element.Attributes) {
    copy->Attributes[name] = CutAtNul(value);
  }
  copy->Text[0] = CutAtNul(element.Text[0]);
  for (size_t i = 0; i < element.Children.size(); ++i) {
    xml_node_insert_child(copy.get(), copy->Text.size(), CutCopy(*element.Children[i]));
    // Text[i + 1] is what follows child i; Text[0], before the first child, was copied above.
    copy->Text.back() = CutAtNul(element.Text[i + 1]);
  }
  return copy;
}

TEST(XmlRoundTripContract, CompactTextGivesBackTheTreeWritten) {
  const uint32_t compactFlags[] = {0, XmlSaveByteOrderMark, XmlSaveNoDeclaration,
                                   XmlSaveByteOrderMark | XmlSaveNoDeclaration};
  for (uint32_t seed = 0; seed < TreeCount; ++seed) {
    RandomTrees random(seed);
    const auto tree = random.Tree();
    const XmlTesting::SaveOutcome saved = SaveToMemory(tree.get(), compactFlags[seed % 4]);
    // Stops the test at once, since the bytes of a failed save would only cause misleading
    // failures in the load.
    ASSERT_EQ(saved.FileError, 0u) << "seed " << seed;
    const auto loaded =
        LoadExact(saved.Bytes, XmlTesting::ReadLimits[seed % std::size(XmlTesting::ReadLimits)]);
    EXPECT_TRUE(loaded.Loaded) << "seed " << seed << ": " << ExactBytes(saved.Bytes);
    EXPECT_EQ(loaded.Tree, Exact(tree.get()))
        << "seed " << seed << " wrote " << ExactBytes(saved.Bytes);
  }
}

TEST(XmlRoundTripContract, BinaryGivesBackTheTreeWithTextsCutAtNul) {
  for (uint32_t seed = 0; seed < TreeCount; ++seed) {
    RandomTrees random(seed);
    const auto tree = random.Tree();
    const XmlTesting::SaveOutcome saved = SaveToMemory(tree.get(), XmlSaveBinary);
    ASSERT_EQ(saved.FileError, 0u) << "seed " << seed;
    const auto loaded =
        LoadExact(saved.Bytes, XmlTesting::ReadLimits[seed % std::size(XmlTesting::ReadLimits)]);
    EXPECT_TRUE(loaded.Loaded) << "seed " << seed;
    // Texts without a NUL must come back whole, so this also catches a cut in the wrong place.
    EXPECT_EQ(loaded.Tree, Exact(CutCopy(*tree).get())) << "seed " << seed;
  }
}

// Writes the tree as a text document in one of the many spellings the
// reader takes: any quote, references in place of characters, CDATA
// sections, comments and instructions between the units, whitespace
// between the tags.
class RandomSpelling {
 public:
  // Keeps a reference to the generator and goes on drawing from it, so the spelling is repeatable
  // from the same seed as the tree. The generator must outlive this object.
  explicit RandomSpelling(RandomTrees& random) : Random(random) {}

  // The byte-order mark has to be first and the declaration directly after it; blanks and markup
  // are only added from there on.
  std::string Document(const xml_node& root) {
    std::string out;
    if (Random.OneIn(2)) {
      out += "\xEF\xBB\xBF";
    }
    if (Random.OneIn(2)) {
      out += "<?xml version=\"1.0\"?>";
    }
    out += Blank() + Markup();
    Element(out, root);
    return out + Blank() + Markup() + Blank();
  }

 private:
  std::string Blank() {
    static constexpr std::string_view Units = " \t\r\n";
    std::string blank;
    for (size_t n = Random.Below(3); n > 0; --n) {
      blank += Units[Random.Below(Units.size())];
    }
    return blank;
  }

  // Four draws in six give nothing, which keeps most texts in one piece. The comment holds a
  // double hyphen and a TAB, which the reader takes.
  std::string Markup() {
    switch (Random.Below(6)) {
      case 0:
        return "<!-- a -- b\t-->";
      case 1:
        return "<?pi x?>";
      default:
        return "";
    }
  }

  // Takes one UTF-16 unit, so a pair needs two references: U+10000 becomes &#xD800;&#56320;. The
  // longest result has eight characters and fits the buffer with its NUL.
  static std::string Reference(char16_t unit, bool hex) {
    char text[16];
    std::snprintf(text, sizeof text, hex ? "&#x%X;" : "&#%u;", static_cast<unsigned>(unit));
    return text;
  }

  // The units as UTF-8 and references, inside a value quoted by quote
  // (0 in content).
  std::string Characters(const String& text, char quote) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      const char16_t unit = text[i];
      const bool pair = unit >= 0xD800 && unit < 0xDC00 && i + 1 < text.size() &&
                        text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000;
      // Units that may stand as they are. The rest must become references: other controls, '<',
      // '&', the enclosing quote, lone surrogates, U+FFFE and U+FFFF. In content the quote is 0,
      // which the control range already excludes.
      const bool literal = (unit >= 0x20 || unit == u'\t' || unit == u'\n' || unit == u'\r') &&
                           unit != u'<' && unit != u'&' && unit != static_cast<char16_t>(quote) &&
                           (unit < 0xD800 || unit >= 0xE000 || pair) && unit < 0xFFFE;
      // Both halves are handled together because UTF-8 encodes them as one four-byte sequence. The
      // extra step of i then skips the low half, so no markup can fall between them.
      if (pair) {
        out += Random.OneIn(3) ? Reference(unit, true) + Reference(text[i + 1], false)
                               : Utf16ToUtf8(text.substr(i, 2));
        ++i;
      } else if (!literal || Random.OneIn(5)) {
        out += Reference(unit, Random.OneIn(2));
      } else if (quote == 0 && Random.OneIn(8)) {
        // Only in content, as a value cannot hold a section. With one unit in each section, the
        // text can never contain the end mark that would close it early.
        out += "<![CDATA[" + Utf16ToUtf8(String(1, unit)) + "]]>";
      } else {
        out += Utf16ToUtf8(String(1, unit));
      }
      if (quote == 0 && Random.OneIn(10)) {
        out += Markup();
      }
    }
    return out;
  }

  void Element(std::string& out, const xml_node& element) {
    out += "<" + element.Name;
    for (const auto& [name, value] : element.Attributes) {
      const char quote = Random.OneIn(2) ? '"' : '\'';
      // The fixed space separates the attribute from what comes before; the blanks around it are
      // optional extras.
      out += " " + Blank() + name + Blank() + "=" + Blank() + quote + Characters(value, quote) +
             quote;
    }
    out += Blank();
    // An empty element is written as "<r/>" about half the time and otherwise as a start and an
    // end tag, so both forms are read.
    if (element.Children.empty() && element.Text[0].empty() && Random.OneIn(2)) {
      out += "/>";
      return;
    }
    out += ">";
    // Runs once more than there are children, so the last text is written with no child after it.
    for (size_t i = 0; i < element.Text.size(); ++i) {
      out += Characters(element.Text[i], 0);
      if (i < element.Children.size()) {
        out += Blank();
        Element(out, *element.Children[i]);
        out += Blank();
      }
    }
    out += "</" + element.Name + Blank() + ">";
  }

  RandomTrees& Random;
};

// The first read is compared with the second, not with the random tree. Added blanks, and literal
// whitespace that the reader normalises, may change the texts on the first read; after that,
// nothing may change any more.
TEST(XmlRoundTripContract, ATreeReadFromTextSurvivesACompactWriteAndARead) {
  for (uint32_t seed = 0; seed < TreeCount; ++seed) {
    RandomTrees random(seed);
    const auto tree = random.Tree();
    // Spelled out by hand, and as the writer indents it.
    RandomSpelling spelling(random);
    const std::string sources[] = {spelling.Document(*tree),
                                   SaveToMemory(tree.get(), 3).Bytes};
    for (const std::string& source : sources) {
      const auto first = LoadExact(source);
      ASSERT_TRUE(first.Loaded) << "seed " << seed << ": " << ExactBytes(source) << " at "
                                << first.Line << ":" << first.Column;
      const XmlTesting::SaveOutcome saved = SaveToMemory(first.Document.get(), 0);
      ASSERT_EQ(saved.FileError, 0u) << "seed " << seed;
      // Reads of 1 to 9 bytes, by seed, so that tokens and multi-byte characters are split at many
      // different points.
      const auto second = LoadExact(saved.Bytes, 1 + seed % 9);
      EXPECT_TRUE(second.Loaded) << "seed " << seed << ": " << ExactBytes(saved.Bytes);
      EXPECT_EQ(second.Tree, first.Tree)
          << "seed " << seed << " read " << ExactBytes(source) << " wrote "
          << ExactBytes(saved.Bytes);
    }
  }
}

}  // namespace
