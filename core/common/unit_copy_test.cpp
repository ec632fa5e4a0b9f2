/*
 * Checks that both copies go unit by unit without converting characters, pass null through as
 * null, and turn an empty string into an array holding just the terminator.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/unit_copy.h"

namespace {

TEST(NarrowCopy, KeepsTheLowByteOfEachUnit) {
  EXPECT_EQ(NarrowCopy(nullptr), nullptr);

  const auto empty = NarrowCopy(u"");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], '\0');

  // U+0141 loses its high byte and becomes 0x41, 'A'; U+00E9 fits in one byte and stays E9.
  const auto copy = NarrowCopy(u"1\u0141\u00E9A");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::string(copy.get()), (std::string{'1', 'A', '\xE9', 'A'}));
}

TEST(AsciiToUtf16Array, WidensEachByteWithoutDecoding) {
  EXPECT_EQ(AsciiToUtf16Array(nullptr), nullptr);

  const auto empty = AsciiToUtf16Array("");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], 0);

  // UTF-8 bytes stay bytes: C3 A9 is two units, not one.
  const auto copy = AsciiToUtf16Array("\x80\xFF a\xC3\xA9");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::u16string(copy.get()), (std::u16string{0x80, 0xFF, u' ', u'a', 0xC3, 0xA9}));
}

}  // namespace
