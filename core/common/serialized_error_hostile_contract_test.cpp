// Serialized errors come from peers and from other libraries: the reader must
// tell valid UTF-8 (also the forms our own writer gives for lone surrogates)
// from invalid UTF-8 exactly, and read a chain of any length without
// recursing and in linear time.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/serialized_error.h"
#include "testing/error_bytes.h"
#include "testing/serialized_error_io.h"
#include "testing/small_stack.h"

namespace {

using namespace Testing::ErrorBytes;

using SerializedErrorTesting::ChainLength;
using SerializedErrorTesting::ReadSerialized;
using SerializedErrorTesting::WriteSerialized;

// Four hex digits and a space for each unit, such as "D83D DE00 ", make lone surrogates visible in
// a failure message. A piece needs six bytes with its zero, so the buffer of eight suffices.
std::string Units(const std::u16string& text) {
  std::string shown;
  for (char16_t unit : text) {
    char piece[8];
    snprintf(piece, sizeof piece, "%04X ", static_cast<unsigned>(unit));
    shown += piece;
  }
  return shown;
}

// The doubtful bytes are placed in a second node behind this one. A refusal then shows as a chain
// of length 1 with this code, and acceptance as length 2.
Bytes FirstNode() {
  Bytes b{0x01};
  PutNodeHead(b, 0x40004, 3, "first");
  PutEnd(b);
  return b;
}

struct Utf8Case {
  const char* what;
  // The view is made from a literal and ends at its first zero, so a case cannot contain a zero
  // byte; none needs one, as a zero would also end the text in the buffer.
  std::string_view bytes;
  bool valid;
  std::u16string units;  // the text read back when valid
};

// Valid forms include the three-byte forms of surrogates, which is what the
// writer gives for a lone surrogate in a wide text.
const Utf8Case Utf8Cases[] = {
    {"lone high surrogate", "\xED\xA0\x80", true, u"\xD800"},
    {"lone low surrogate", "\xED\xBF\xBF", true, u"\xDFFF"},
    {"largest three-byte value", "\xEF\xBF\xBF", true, u"\xFFFF"},
    {"four bytes give a pair", "\xF0\x9F\x98\x80", true, u"\xD83D\xDE00"},
    {"largest code point", "\xF4\x8F\xBF\xBF", true, u"\xDBFF\xDFFF"},
    {"two bytes", "\xC3\xA9", true, u"\u00E9"},
    {"two-byte over-long form", "\xC1\xBF", false, u""},
    {"three-byte over-long form", "\xE0\x80\x80", false, u""},
    {"three-byte form of 0x7FF", "\xE0\x9F\xBF", false, u""},
    {"four-byte form below 0x10000", "\xF0\x8F\xBF\xBF", false, u""},
    {"code point above 0x10FFFF", "\xF4\x90\x80\x80", false, u""},
    {"five-byte lead", "\xF8\x88\x80\x80\x80", false, u""},
    {"lone continuation byte", "\x80", false, u""},
    {"lead byte cut by the zero", "\xE2\x82", false, u""},
    {"lead byte before ASCII", "\xE2" "A", false, u""},
    {"byte 0xFF", "\xFF", false, u""},
};

TEST(SerializedErrorHostile, TextsOfALaterNodeAreKeptExactlyWhenTheyAreValidUtf8) {
  for (const Utf8Case& c : Utf8Cases) {
    Bytes b = FirstNode();
    // The brackets show that the neighbours of the sequence are neither swallowed nor changed.
    // They also mean that the cut lead byte E2 82 meets '>' here, while in the wide value below it
    // meets the terminating zero.
    PutNodeHead(b, 0x40005, 4, std::string("<") + std::string(c.bytes) + ">");
    PutEnd(b);
    const Common::Error error = ReadSerialized(b);
    // This must stop the test on a mismatch, because the reason is used below whenever the case is
    // valid.
    ASSERT_EQ(ChainLength(error), c.valid ? 2 : 1) << c.what;
    EXPECT_EQ(error.GetCode(), 0x40004u) << c.what;
    if (c.valid) {
      const std::u16string text = error.GetReason().GetText();
      EXPECT_EQ(text, u"<" + c.units + u">") << c.what << ": " << Units(text);
    }
  }
}

TEST(SerializedErrorHostile, WideValuesOfALaterNodeAreKeptExactlyWhenTheyAreValidUtf8) {
  for (const Utf8Case& c : Utf8Cases) {
    Bytes b = FirstNode();
    PutNodeHead(b, 0x40005, 4, "second");
    PutWide(b, "w", c.bytes);
    // A number follows the wide value, so a valid case also proves that the decoded text did not
    // disturb the value stored after it.
    PutNumber(b, "n", 7);
    PutEnd(b);
    const Common::Error error = ReadSerialized(b);
    ASSERT_EQ(ChainLength(error), c.valid ? 2 : 1) << c.what;
    if (c.valid) {
      // The handle returned by GetReason is gone after this line; the node stays alive because
      // error still holds the whole chain.
      const Common::ErrorNode* reason = error.GetReason().GetNode();
      const char16_t* wide = reason->Kind->GetWide(reason, "w");
      ASSERT_NE(wide, nullptr) << c.what;
      EXPECT_EQ(std::u16string(wide), c.units) << c.what << ": " << Units(wide);
      EXPECT_EQ(reason->Kind->GetNumber(reason, "n"), 7u) << c.what;
    }
  }
}

// The bytes include C0 80 and ED A0 80, so decoding or normalising them anywhere would show. Names
// and the file path are narrow too and follow the same rule.
TEST(SerializedErrorHostile, NarrowValuesAndNamesKeepEveryByteAboveZero) {
  // Narrow texts are bytes, not UTF-8: nothing in them is checked or changed.
  const std::string_view bytes = "\xFF\xFE\xC0\x80\xED\xA0\x80\x01\x7F";
  Bytes b{0x01};
  PutNodeHead(b, 0x40004, 3, "top");
  PutAnsi(b, "a", bytes);
  PutAnsi(b, "n\xE9", "v");
  PutAnsi(b, "$file", bytes);
  PutEnd(b);
  const Common::Error error = ReadSerialized(b);
  ASSERT_EQ(ChainLength(error), 1);
  const Common::ErrorNode* node = error.GetNode();
  ASSERT_NE(node->Kind->GetAnsi(node, "a"), nullptr);
  EXPECT_EQ(std::string_view(node->Kind->GetAnsi(node, "a")), bytes);
  ASSERT_NE(node->Kind->GetAnsi(node, "n\xE9"), nullptr);
  EXPECT_STREQ(node->Kind->GetAnsi(node, "n\xE9"), "v");
  ASSERT_NE(node->File, nullptr);
  EXPECT_EQ(std::string_view(node->File), bytes);
  // The bytes can match exactly because the buffer already has the writer's order, parameters
  // before $file, and no entry that the writer would leave out.
  EXPECT_TRUE(WriteSerialized(error) == b);
}

TEST(SerializedErrorHostile, LoneSurrogatesTravelBothWays) {
  // The literal is split because a hex escape takes every hex digit that follows, and 'b' is one.
  // The 'b' also keeps the two surrogates apart: side by side they would form a pair and be
  // written as four bytes, not as ED A0 80 and ED B0 80.
  const Common::Error original(0x40006, u"a\xD800" u"b\xDC00",
                               Common::ErrorLocation{5, "s.cpp", "F", 3});
  const Bytes bytes = WriteSerialized(original);
  const Common::Error back = ReadSerialized(bytes);
  ASSERT_EQ(ChainLength(back), 1);
  EXPECT_EQ(back.GetCode(), 0x40006u);
  EXPECT_EQ(back.GetText(), original.GetText()) << Units(back.GetText());
  // Writing again proves that the text and the other fields came back in a form that gives the
  // same bytes.
  EXPECT_TRUE(WriteSerialized(back) == bytes);
}

// A chain of count nodes with codes 1, 2, ..., each with one parameter.
Bytes LongChain(uint32_t count) {
  // A node takes 26 bytes: 12 of head, 2 of text, 11 for the number entry and 1 for the end. A
  // chain of 100000 nodes thus needs 2600001 bytes with the version.
  Bytes b{0x01};
  for (uint32_t code = 1; code <= count; ++code) {
    PutNodeHead(b, code, code, "t");
    PutNumber(b, "n", code);
    PutEnd(b);
  }
  return b;
}

// Reading, writing, counting and freeing must each loop over the chain, since a call nested once
// per node would exhaust the stack.
TEST(SerializedErrorHostile, AVeryLongChainIsReadWrittenAndFreedOnASmallStack) {
  constexpr uint32_t Count = 100000;
  const Bytes bytes = LongChain(Count);
  const auto start = std::chrono::steady_clock::now();
  Testing::RunOnASmallStack([&bytes] {
    Common::Error chain = ReadSerialized(bytes);
    EXPECT_EQ(ChainLength(chain), static_cast<int>(Count));
    Common::Error copy = chain;
    EXPECT_TRUE(WriteSerialized(copy) == bytes);
    // The copy still holds the chain after this, so the nodes go when it is cleared in turn. Both
    // happen inside the lambda, which puts the freeing on the small stack as well.
    chain = Common::Error();
    copy = Common::Error();
  });
  // The limit covers reading, both comparisons and freeing; work that grew with the square of the
  // length would not fit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
