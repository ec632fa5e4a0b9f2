/*
 * Follows an Optional through its states: null when default-made, holding a value after
 * construction or Set, null again after SetNull. Reading it while null must throw an Error with
 * the catalog's code and text.
 */
#include "common/optional.h"

#include <gtest/gtest.h>

#include <string>

#include "common/catalog.h"

namespace {

TEST(Optional, DefaultIsNullAndReadingItThrows) {
  Common::Optional<uint32_t> value;
  EXPECT_TRUE(value.IsNull());
  try {
    (void)value.Get();
    // Without this line a Get that returns normally would let the test pass.
    FAIL() << "reading a null optional did not throw";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), 0xAC0001u);
    EXPECT_EQ(error.GetText(), u"The optional value is null.");
    // The catalog text is referenced, not copied.
    EXPECT_EQ(error.GetNode()->Text,
              reinterpret_cast<uintptr_t>(GetMessage(Common::Msg::OptionalValueIsNull)));
  }
  const Common::Optional<std::string> constant;
  EXPECT_THROW((void)constant.Get(), Common::Error);
}

TEST(Optional, HoldsAValueUntilMadeNull) {
  Common::Optional<std::string> value(std::string("abc"));
  EXPECT_FALSE(value.IsNull());
  EXPECT_EQ(value.Get(), "abc");
  // Get hands out a reference, so appending changes the held value itself.
  value.Get() += "d";
  EXPECT_EQ(value.Get(), "abcd");
  value.SetNull();
  EXPECT_TRUE(value.IsNull());
  EXPECT_THROW((void)value.Get(), Common::Error);
  value.Set("again");
  EXPECT_EQ(value.Get(), "again");

  Common::Optional<bool> flag;
  // A held false must stay distinct from null.
  flag.Set(false);
  EXPECT_FALSE(flag.IsNull());
  EXPECT_FALSE(flag.Get());
}

}  // namespace
