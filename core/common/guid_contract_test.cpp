// The GUID's text form, and its parsing compared with formatted-input
// scanning of the same format, which is what the parser promises to accept.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/guid.h"
#include "testing/assertion_log.h"

namespace {

using Common::Guid;

// Also serves as the "untouched" value in the failure tests. It has bytes with leading zeros and
// one that is zero, so lost padding would show.
Guid Sample() {
  Guid guid;
  guid.Data1 = 0x6B29FC40;
  guid.Data2 = 0xCA47;
  guid.Data3 = 0x4067;
  const uint8_t data4[8] = {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA};
  memcpy(guid.Data4, data4, 8);
  return guid;
}

TEST(GuidText, FormatWritesFiveUpperCaseGroupsAndAZero) {
  char buffer[40];
  // The fill makes a write past the end visible: 36 characters and the terminator take bytes 0 to
  // 36, and byte 37 must still be 'x'.
  memset(buffer, 'x', sizeof buffer);
  Guid::Format(buffer, Sample());
  EXPECT_STREQ(buffer, "6B29FC40-CA47-4067-B31D-00DD010662DA");
  EXPECT_EQ(buffer[36], '\0');
  EXPECT_EQ(buffer[37], 'x');

  // Sets only some fields and counts on a new Guid being all zero; short values must be padded to
  // the full width of their group.
  Guid small;
  small.Data1 = 0xA;
  small.Data2 = 0xB;
  small.Data3 = 0xC;
  small.Data4[7] = 0x1;
  EXPECT_EQ(small.ToString(), "0000000A-000B-000C-0000-000000000001");
  EXPECT_EQ(Guid().ToString(), "00000000-0000-0000-0000-000000000000");

  // Exactly the size needed, 36 characters and the terminator.
  char other[37];
  EXPECT_EQ(Sample().ToString(other), other);
  EXPECT_STREQ(other, "6B29FC40-CA47-4067-B31D-00DD010662DA");
  // A null buffer is allowed: nothing is written and null comes back.
  EXPECT_EQ(Sample().ToString(nullptr), nullptr);
}

// Eleven conversions with hyphens after the 1st, 2nd, 3rd and 5th. Nothing follows the last one,
// so trailing text is ignored, and the widths are upper limits, so shorter fields pass.
constexpr const char* kFormat = "%08X-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X";

// What the scanning of the text form gives: true and the value when all
// eleven fields convert.
bool Scan(const char* text, Guid& guid) {
  unsigned int data1 = 0;
  // %hX stores an unsigned short, while %02X stores a full unsigned int; the eight bytes therefore
  // go through b and are narrowed afterwards.
  unsigned short data2 = 0, data3 = 0;
  unsigned int b[8] = {};
  const int fields = sscanf(text, kFormat, &data1, &data2, &data3, &b[0], &b[1], &b[2], &b[3],
                            &b[4], &b[5], &b[6], &b[7]);
  // Fewer fields, or EOF for an empty text, count as failure, and guid is written only after this
  // check.
  if (fields != 11) return false;
  guid.Data1 = data1;
  guid.Data2 = data2;
  guid.Data3 = data3;
  for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<uint8_t>(b[i]);
  return true;
}

TEST(GuidText, FromStringAcceptsExactlyWhatScanningAccepts) {
  // Besides plain forms these try what scanning lets through. In "-1-CA47-..." the first field is
  // -1, giving Data1 FFFFFFFF. In "...-00-D010662DA" the hyphen is a sign, so the second byte of
  // the last group is -0xD, or F3. "0x29FC40" fits the width of 8 with its prefix counted. A final
  // "D" alone is the byte 0D. In contrast "1-2-3-45-6789ABCDEF01" fails: 45 fills one byte, "-6"
  // the next, and then 7 stands where a hyphen is due.
  const char* texts[] = {
      "6B29FC40-CA47-4067-B31D-00DD010662DA",
      "6b29fc40-ca47-4067-b31d-00dd010662da",
      "6B29fc40-Ca47-4067-b31D-00dD010662Da",
      "6B29FC40-CA47-4067-B31D-00DD010662DA trailing text",
      "6B29FC40-CA47-4067-B31D-00DD010662DAFF",
      "{6B29FC40-CA47-4067-B31D-00DD010662DA}",
      "6B29FC40-CA47-4067-B31D",
      "6B29FC40-CA47-4067-B31D-00DD010662D",
      "6B29FC40-CA47-4067-B31D-00DD0106",
      "",
      "   ",
      "6B29FC40CA474067B31D00DD010662DA",
      "6B29FC40 CA47-4067-B31D-00DD010662DA",
      "6B29FC40- CA47- 4067- B31D-00DD010662DA",
      " 6B29FC40-\tCA47-\n4067-\vB31D-\f00DD010662DA",
      "6B29FC40-CA47-4067-B31D-00 DD 01 06 62 DA 01",
      "6B29FC40-CA47-4067-B31D-0 0DD010662DA",
      "1-2-3-4-5",
      "1-2-3-45-6789ABCDEF01",
      "1-2-3-4 5-6 7 8 9 A B",
      "123456789-CA47-4067-B31D-00DD010662DA",
      "6B29FC40-CA470-4067-B31D-00DD010662DA",
      "6B29FC40_CA47-4067-B31D-00DD010662DA",
      "6B29FC4G-CA47-4067-B31D-00DD010662DA",
      "6B29FC40-CA47-4067-B31D-00DD010662DG",
      "6B29FC40-CA47-4067-B31D-G0DD010662DA",
      "+B29FC40-CA47-4067-B31D-00DD010662DA",
      "-B29FC40-CA47-4067-B31D-00DD010662DA",
      "-1-CA47-4067-B31D-00DD010662DA",
      "6B29FC40-+A47-4067-B31D-00DD010662DA",
      "6B29FC40--A47-4067-B31D-00DD010662DA",
      "6B29FC40-CA47-4067--1-D00DD010662DA",
      "6B29FC40-CA47-4067-B31D-+0DD010662DA",
      "6B29FC40-CA47-4067-B31D--0DD010662DA",
      "6B29FC40-CA47-4067-B31D-00-D010662DA",
      "0x29FC40-CA47-4067-B31D-00DD010662DA",
      "0X29FC40-CA47-4067-B31D-00DD010662DA",
      "6B29FC40-0xA4-4067-B31D-00DD010662DA",
      "6B29FC40-CA47-4067-0xB3-00DD010662DA",
      "6B29FC40-CA47-4067-B31D-0x0D010662DA",
      "0x-CA47-4067-B31D-00DD010662DA",
      "0-0-0-0000-000000000000",
      "00000000-0000-0000-0000-000000000000",
      "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF",
      "-",
      "----",
  };
  for (const char* text : texts) {
    Guid scanned;
    const bool scans = Scan(text, scanned);
    // Starts from a known value, so a parse that fails halfway but has already stored some fields
    // is caught below.
    Guid parsed = Sample();
    const int result = parsed.FromString(text);
    // The C library decides what is right for each text; no expected results are listed, so a new
    // text can be added without working out its answer.
    if (scans) {
      EXPECT_EQ(result, 1) << '"' << text << '"';
      EXPECT_EQ(parsed.ToString(), scanned.ToString()) << '"' << text << '"';
    } else {
      EXPECT_EQ(result, 0) << '"' << text << '"';
      EXPECT_EQ(parsed, Sample()) << '"' << text << "\" changed the GUID";
    }
  }
}

TEST(GuidText, FormatThenParseGivesTheSameBytes) {
  for (int i = 0; i < 50; ++i) {
    Guid guid;
    ASSERT_TRUE(guid.Generate(0));
    Guid back;
    EXPECT_EQ(back.FromString(guid.ToString().c_str()), 1);
    // Compares the raw bytes, so it does not depend on the GUID's own operator==.
    EXPECT_EQ(memcmp(&back, &guid, sizeof guid), 0);
  }
  Guid back;
  EXPECT_EQ(back.FromString("6b29fc40-ca47-4067-b31d-00dd010662da"), 1);
  EXPECT_EQ(back, Sample());
}

TEST(GuidText, NullTextAssertsAndLeavesTheGuid) {
  // The log collects failed assertions, so the call can go on past the assertion and return 0.
  Testing::AssertionLog log;
  Guid guid = Sample();
  EXPECT_EQ(guid.FromString(nullptr), 0);
  EXPECT_EQ(guid, Sample());
  // The entry is the asserted expression as text, here the name of FromString's parameter;
  // renaming that parameter changes it.
  EXPECT_EQ(log.Take(), std::vector<std::string>{"t"});
}

TEST(GuidGenerate, VersionFourAndTheRfcVariant) {
  for (int i = 0; i < 200; ++i) {
    Guid guid;
    ASSERT_TRUE(guid.Generate(0));
    const std::string text = guid.ToString();
    // Position 14 is the first digit of the third group (8 + 1 + 4 + 1), and 19 the first digit of
    // the fourth.
    EXPECT_EQ(text[14], '4') << text;
    // The variant fixes the top two bits as 10, which leaves the digits 8, 9, A and B.
    EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
    // The same two rules on the fields themselves, so a mistake in the text form cannot hide one
    // in the bits.
    EXPECT_EQ(guid.Data3 & 0xF000, 0x4000) << text;
    EXPECT_EQ(guid.Data4[0] & 0xC0, 0x80) << text;
  }
  Guid first, second;
  ASSERT_TRUE(first.Generate(0));
  ASSERT_TRUE(second.Generate(0));
  // Six of the 128 bits are fixed, so two equal results from 122 random bits are practically ruled
  // out.
  EXPECT_NE(first, second);
}

TEST(GuidGenerate, AnyOtherModeAssertsAndChangesNothing) {
  Testing::AssertionLog log;
  for (int mode : {1, -1, 2}) {
    Guid guid = Sample();
    EXPECT_FALSE(guid.Generate(mode));
    EXPECT_EQ(guid, Sample());
  }
  // One entry for each of the three modes: the refusal is written as an assertion on the literal
  // false.
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"false", "false", "false"}));
}

}  // namespace
