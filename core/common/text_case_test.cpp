/*
 * Checks ToUpper on literal pairs, then again with ICU's default locale set to Turkish. That
 * default is shared by the whole process, so the fixture changes it before the test and puts the
 * saved one back afterwards.
 */
#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <string>

#include "common/text_case.h"

namespace {

using namespace std::string_literals;

TEST(ToUpper, UpperCasesInPlace) {
  struct Case {
    String text;
    String upper;
  };
  // The result can be longer than the input: the sharp s turns six units into seven. A zero unit
  // or an unpaired surrogate neither ends the text nor fails the call.
  const Case cases[] = {
      {u"", u""},
      {u"abcXYZ019", u"ABCXYZ019"},
      {u"\u00E9t\u00E9", u"\u00C9T\u00C9"},
      {u"stra\u00DFe", u"STRASSE"},
      {u"\u03C3\u03B9", u"\u03A3\u0399"},
      {u"a\0b"s, u"A\0B"s},
      {String{u'a', 0xD800, u'b'}, String{u'A', 0xD800, u'B'}},
  };
  for (const auto& c : cases) {
    String text = c.text;
    EXPECT_TRUE(ToUpper(text));
    EXPECT_EQ(text, c.upper);
  }
}

// Name matching must not change with the process locale.
class ToUpperUnderTurkishDefault : public testing::Test {
 protected:
  void SetUp() override {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("tr_TR"), status);
    ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  }
  void TearDown() override {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(saved_, status);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  }

 private:
  // Read while the fixture is constructed, which is before SetUp replaces the default.
  const icu::Locale saved_ = icu::Locale::getDefault();
};

TEST_F(ToUpperUnderTurkishDefault, DottedSmallIStaysI) {
  // The default locale really is Turkish: ICU's own default mapping dots the I.
  icu::UnicodeString byDefault(u"i");
  byDefault.toUpper();
  ASSERT_EQ(byDefault, icu::UnicodeString(u"\u0130"));

  String text = u"file";
  EXPECT_TRUE(ToUpper(text));
  EXPECT_EQ(text, u"FILE");
}

}  // namespace
