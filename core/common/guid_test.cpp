/*
 * Pins down how Guid is laid out in memory, formatted, parsed, ordered and generated, and how
 * GetRandomBytes behaves underneath it. Parsing is checked twice: against a table written by hand,
 * and against sscanf run on a large set of altered texts. Refused input is expected to leave the
 * GUID as it was, so those tests start from a value that is not zero and compare afterwards. Tests
 * that need a chosen random source install a fake one through a fixture that takes it out again.
 * The counting and pattern sources keep their state in namespace variables, which a test must set
 * before it draws.
 */
#include "common/guid.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/assert.h"
#include "common/random.h"
#include "common/random_testing.h"
#include "testing/assertion_log.h"

namespace {

using Common::Guid;

// The bytes of a GUID in memory, written out by hand.
Guid FromBytes(std::initializer_list<uint8_t> bytes) noexcept {
  // The copy reads sizeof guid bytes whatever the length of the list, so a caller has to pass all
  // 16.
  Guid guid;
  std::memcpy(&guid, std::data(bytes), sizeof guid);
  return guid;
}

// The three leading fields are stored low byte first, so 40 FC 29 6B is the field 6B29FC40 and 47
// CA is CA47. The last eight bytes stand in the text in memory order.
const Guid Sample = FromBytes({0x40, 0xFC, 0x29, 0x6B, 0x47, 0xCA, 0x67, 0x40, 0xB3, 0x1D, 0x00,
                               0xDD, 0x01, 0x06, 0x62, 0xDA});
constexpr char SampleText[] = "6B29FC40-CA47-4067-B31D-00DD010662DA";

using Testing::AssertionLog;

TEST(Guid, LayoutIsLittleEndianFieldsThenBytes) {
  EXPECT_EQ(Sample.Data1, 0x6B29FC40u);
  EXPECT_EQ(Sample.Data2, 0xCA47u);
  EXPECT_EQ(Sample.Data3, 0x4067u);
  EXPECT_EQ(Sample.Data4[0], 0xB3u);
  EXPECT_EQ(Sample.Data4[7], 0xDAu);
  // A default-constructed Guid has to be all zeros, not uninitialized.
  Guid zero;
  EXPECT_EQ(zero.ToString(), "00000000-0000-0000-0000-000000000000");
}

TEST(Guid, FormatsUpperCaseWithoutBraces) {
  EXPECT_EQ(Sample.ToString(), SampleText);
  EXPECT_EQ(FromBytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                       0xFF, 0xFF, 0xFF})
                .ToString(),
            "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF");

  // TextLength is 36, the characters without the terminator. The buffer therefore holds the text,
  // its zero at index 36 and one guard byte at index 37.
  char buffer[Guid::TextLength + 2];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(Sample.ToString(buffer), buffer);
  EXPECT_STREQ(buffer, SampleText);
  EXPECT_EQ(buffer[Guid::TextLength + 1], 'x');  // exactly 37 bytes written
  // A null buffer is handed back as null, with nothing written.
  EXPECT_EQ(Sample.ToString(static_cast<char*>(nullptr)), nullptr);
}

TEST(Guid, ParsesTextAsFormattedInputScansIt) {
  struct Case {
    const char* Text;
    const char* Expected;  // null: the parse fails
  };
  // Widths are upper limits, so a short field ends at the first character that is no digit, and
  // blanks before a field are skipped. In "1-2-3-4 5-6 7 8 9 A B" the blank after 4 ends that byte
  // and is skipped before 5, giving 04 05. A hyphen has to follow its field at once, which is why
  // a blank before one fails.
  const Case cases[] = {
      {SampleText, SampleText},
      {"6b29fc40-ca47-4067-b31d-00dd010662da", SampleText},               // lower case
      {"6B29fC40-Ca47-4067-b31D-00Dd010662dA", SampleText},               // mixed case
      {"6B29FC40-CA47-4067-B31D-00DD010662DA}trailing", SampleText},      // rest ignored
      {"6B29FC40-CA47-4067-B31D-00DD010662DA0", SampleText},              // only 2 digits per byte
      {" 6B29FC40-\tCA47-\n4067-B31D-00DD010662DA", SampleText},          // space before fields
      {"1-2-3-4 5-6 7 8 9 A B", "00000001-0002-0003-0405-060708090A0B"},  // short fields
      {"", nullptr},
      {"6B29FC40", nullptr},
      {"6B29FC40-CA47-4067-B31D", nullptr},  // too few groups
      {"6B29FC40-CA47-4067-B31D-00DD010662D",
       "6B29FC40-CA47-4067-B31D-00DD0106620D"},             // last byte of 1 digit
      {"6B29FC40-CA47-4067-B31D-00DD010662", nullptr},      // a byte missing
      {"{6B29FC40-CA47-4067-B31D-00DD010662DA}", nullptr},  // braces
      {"6B29FC40CA47-4067-B31D-00DD010662DA", nullptr},     // missing hyphen (9th digit)
      {"6B29FC40 CA47-4067-B31D-00DD010662DA", nullptr},    // blank instead of hyphen
      {"6B29FC40-CA47-4067-B31D00DD010662DA", nullptr},     // fourth hyphen missing
      {"6B29FC40 -CA47-4067-B31D-00DD010662DA", nullptr},   // blank before a hyphen
      {"6B29FC4G-CA47-4067-B31D-00DD010662DA", nullptr},    // bad hex digit
      {"6B29FC40-CA47-4067-B31D-00DD0106Z2DA", nullptr},
      // A sign or prefix counts in the width: the ninth character is no hyphen.
      {"+6B29FC40-CA47-4067-B31D-00DD010662DA", nullptr},
      {"0x6B29FC40-CA47-4067-B31D-00DD010662DA", nullptr},
      // Within the width they are read: '-' negates, "0x" with no digit is 0.
      {"-1-+2-0x3-0X-4-5 -6 7 8 9 A", "FFFFFFFF-0002-0003-00FC-05FA0708090A"},
      {"+6B29FC4--0x1-0-0 0-0 0 0 0 0 0", "06B29FC4-FFFF-0000-0000-000000000000"},
      {"6B29FC401-CA47-4067-B31D-00DD010662DA", nullptr},  // 9 digits in the first group
  };
  for (const Case& c : cases) {
    // Sixteen distinct nonzero bytes make a parse that stores some fields and then fails show up
    // in the comparison with before.
    Guid guid = FromBytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    const Guid before = guid;
    int result = guid.FromString(c.Text);
    if (c.Expected) {
      EXPECT_EQ(result, 1) << '"' << c.Text << '"';
      EXPECT_EQ(guid.ToString(), c.Expected) << '"' << c.Text << '"';
    } else {
      EXPECT_EQ(result, 0) << '"' << c.Text << '"';
      EXPECT_EQ(guid, before) << '"' << c.Text << "\" changed the GUID";
    }
  }
}

// What sscanf with the text form's format reads from text: the reference
// that FromString must agree with on every input.
struct Scanned {
  // Value is filled in even for a refused text, so it means something only when Accepted is true.
  bool Accepted = false;
  Guid Value;
};

// The text must not be null and must end in a zero, since sscanf reads up to it.
Scanned ScanLikeTheCLibrary(const char* text) {
  unsigned data1 = 0;
  unsigned short data2 = 0;
  unsigned short data3 = 0;
  // %02X stores a whole unsigned int, so the bytes are scanned into wider variables and narrowed
  // below. "-4" scans as FFFFFFFC and is kept as FC.
  unsigned data4[8] = {};
  const int fields = std::sscanf(text, "%08X-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X", &data1,
                                 &data2, &data3, &data4[0], &data4[1], &data4[2], &data4[3],
                                 &data4[4], &data4[5], &data4[6], &data4[7]);
  Scanned scanned;
  // sscanf returns how many fields it converted, or a negative value when the input ends before
  // the first one. Only all 11 count as accepted. Text after the last field does not change the
  // count, so trailing characters pass.
  scanned.Accepted = fields == 11;
  scanned.Value.Data1 = data1;
  scanned.Value.Data2 = data2;
  scanned.Value.Data3 = data3;
  for (int i = 0; i < 8; ++i) {
    scanned.Value.Data4[i] = static_cast<uint8_t>(data4[i]);
  }
  return scanned;
}

// Makes control and non-ASCII bytes visible in failure messages. The loop variable is unsigned so
// that byte A0 prints as \xA0 and not as a sign-extended number.
std::string Quoted(const std::string& text) {
  std::string quoted = "\"";
  for (unsigned char ch : text) {
    if (ch < 0x20 || ch >= 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", ch);
      quoted += escape;
    } else {
      quoted += static_cast<char>(ch);
    }
  }
  return quoted + '"';
}

// Every field of the sample in turn replaced by spellings the scan treats
// specially, and whole texts around it; each must parse exactly as sscanf
// reads it, in acceptance and in value.
TEST(Guid, ParsesExactlyWhatTheCLibraryScanAccepts) {
  const std::vector<std::string> fields = {"6B29FC40", "CA47", "4067", "B3", "1D", "00",
                                           "DD",       "01",   "06",   "62", "DA"};
  // Each entry follows the field with the same index. The empty ones join the bytes of a group, so
  // hyphens come after fields 0, 1, 2 and 4 only.
  const char* const separators[] = {"-", "-", "-", "", "-", "", "", "", "", "", ""};
  // Builds the sample text with one field swapped out and all separators kept, so a difference in
  // the result comes from that field's spelling.
  auto join = [&](size_t replaced, const std::string& field) {
    std::string text;
    for (size_t i = 0; i < fields.size(); ++i) {
      text += i == replaced ? field : fields[i];
      text += separators[i];
    }
    return text;
  };
  // An empty or short spelling shifts what later fields read. With B3 left out, the scan takes 1D
  // as the first byte and "-0" as the second, then finds 0 where a hyphen is due and stops. The
  // last literal is split in two because "\xA07" would be read as one longer hex escape.
  const std::vector<std::string> spellings = {"",
                                              "0",
                                              "7",
                                              "f",
                                              "fF",
                                              "+7",
                                              "-7",
                                              "-0",
                                              "-",
                                              "+",
                                              "+-7",
                                              "0x",
                                              "0X",
                                              "0x7",
                                              "0Xa",
                                              "-0x7",
                                              "+0X7",
                                              "0x-7",
                                              "0xx7",
                                              "00x7",
                                              "x7",
                                              " 7",
                                              "\t\n\v\f\r7",
                                              "+ 7",
                                              "- 7",
                                              "0 x7",
                                              "G",
                                              "7G",
                                              "\xA0"
                                              "7"};
  std::vector<std::string> texts;
  for (size_t field = 0; field < fields.size(); ++field) {
    for (const std::string& spelling : spellings) {
      texts.push_back(join(field, spelling));
    }
    // Full width, then a sign or prefix eating into it, then one too many.
    texts.push_back(join(field, "-" + fields[field]));
    texts.push_back(join(field, "+" + fields[field]));
    texts.push_back(join(field, "0x" + fields[field]));
    texts.push_back(join(field, "-0x" + fields[field]));
    texts.push_back(join(field, fields[field] + "A"));
    // With a digit dropped, a sign fits inside the width: "-A47" fills the four characters of the
    // second field. In a byte field, "0x" plus nothing is only the prefix.
    texts.push_back(join(field, fields[field].substr(1)));
    texts.push_back(join(field, "-" + fields[field].substr(1)));
    texts.push_back(join(field, "0x" + fields[field].substr(2)));
  }
  const std::string sample = SampleText;
  // Here the text around the fields varies: blanks, brackets, trailing characters and cut ends.
  // The first 35 characters still give the last byte one digit, while the first 34 leave it none.
  for (const std::string& text : {sample,
                                  " " + sample,
                                  "\n\t " + sample,
                                  sample + " ",
                                  sample + "\n",
                                  sample + "}",
                                  sample + "junk",
                                  sample + "0",
                                  sample + "-",
                                  "{" + sample + "}",
                                  "{" + sample,
                                  "(" + sample + ")",
                                  std::string("6b29fc40-ca47-4067-b31d-00dd010662da"),
                                  std::string("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"),
                                  std::string("ffffffff-ffff-ffff-ffff-ffffffffffff"),
                                  std::string(" "),
                                  std::string(""),
                                  std::string("-"),
                                  sample.substr(0, 35),
                                  sample.substr(0, 34),
                                  sample.substr(1),
                                  std::string("6B29FC40-CA47-4067-B31D-00DD010662DA-"),
                                  std::string("6B29FC40--CA47"),
                                  std::string("-1-+2-0x3-0X-4-5 -6 7 8 9 A")}) {
    texts.push_back(text);
  }

  size_t accepted = 0;
  for (const std::string& text : texts) {
    const Scanned expected = ScanLikeTheCLibrary(text.c_str());
    const Guid before = FromBytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    Guid guid = before;
    const int result = guid.FromString(text.c_str());
    EXPECT_EQ(result, expected.Accepted ? 1 : 0) << Quoted(text);
    // On refusal the GUID is compared with its old value, so a partial store fails here even when
    // the result is right.
    EXPECT_EQ(guid, expected.Accepted ? expected.Value : before)
        << Quoted(text) << " gave " << guid.ToString() << ", expected "
        << expected.Value.ToString();
    accepted += expected.Accepted;
  }
  // Both outcomes are well represented, so the table tests each of them.
  EXPECT_GT(accepted, texts.size() / 4);
  // Without these two bounds, a parser and a reference that both refused or both accepted nearly
  // everything would agree and prove little.
  EXPECT_LT(accepted, texts.size() * 3 / 4);
}

TEST(Guid, ParsingStopsAtTheTerminator) {
  // A text cut short right at the end of a buffer: the parser must not read
  // past the zero (AddressSanitizer reports it if it does).
  const std::string_view full = SampleText;
  // Runs through every proper prefix, from the empty text to 35 characters.
  for (size_t length = 0; length < full.size(); ++length) {
    std::vector<char> exact(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
    exact.push_back('\0');
    Guid guid;
    int result = guid.FromString(exact.data());
    // 35 characters leave a one-digit last byte, which still converts.
    EXPECT_EQ(result, length >= 35 ? 1 : 0) << length;
  }
}

TEST(Guid, NullTextAssertsAndFails) {
  // The log has to exist before the call so that the assertion is recorded in it.
  AssertionLog log;
  Guid guid = Sample;
  EXPECT_EQ(guid.FromString(nullptr), 0);
  EXPECT_EQ(guid, Sample);
  // The entry is the text of the asserted expression, so rewording that assertion changes what is
  // expected here.
  EXPECT_EQ(log.Take(), std::vector<std::string>{"t"});
}

TEST(Guid, FormatThenParseGivesTheSameBytes) {
  for (int i = 0; i < 200; ++i) {
    Guid original;
    // ASSERT ends the test at once, since a GUID that was not generated would make the rest of the
    // round meaningless.
    ASSERT_TRUE(original.Generate(0));
    Guid parsed;
    ASSERT_EQ(parsed.FromString(original.ToString().c_str()), 1);
    // Comparing memory keeps this check independent of Guid's own equality operator.
    EXPECT_EQ(std::memcmp(&parsed, &original, sizeof parsed), 0) << original.ToString();
  }
}

TEST(Guid, OrdersByFieldsThenLastBytesBigEndian) {
  // Ascending, each differing from the previous in one place only.
  const char* ascending[] = {
      "00000000-0000-0000-0000-000000000000",
      "00000000-0000-0000-0000-000000000001",  // last byte is least significant
      "00000000-0000-0000-0000-000000000100", "00000000-0000-0000-0000-FF0000000000",
      "00000000-0000-0000-0001-000000000000",
      "00000000-0000-0000-FF00-000000000000",  // byte 8 is most significant
      "00000000-0000-0001-0000-000000000000", "00000000-0000-FFFF-FFFF-FFFFFFFFFFFF",
      "00000000-0001-0000-0000-000000000000", "00000000-FFFF-FFFF-FFFF-FFFFFFFFFFFF",
      "00000001-0000-0000-0000-000000000000",
      "000000FF-0000-0000-0000-000000000000",  // Data1 compares as a number, not as bytes
      "00000100-0000-0000-0000-000000000000", "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF",
  };
  std::vector<Guid> guids;
  for (const char* text : ascending) {
    Guid guid;
    ASSERT_EQ(guid.FromString(text), 1) << text;
    guids.push_back(guid);
  }
  // Every pair is tested in both directions, and each value against itself. std::map needs exactly
  // this: nothing is less than itself, and of two different values only one is less. 000000FF must
  // come before 00000100, although its stored bytes FF 00 00 00 would sort after 00 01 00 00.
  for (size_t i = 0; i < guids.size(); ++i) {
    EXPECT_FALSE(guids[i] < guids[i]) << ascending[i];
    for (size_t j = i + 1; j < guids.size(); ++j) {
      EXPECT_TRUE(guids[i] < guids[j]) << ascending[i] << " < " << ascending[j];
      EXPECT_FALSE(guids[j] < guids[i]) << ascending[j] << " < " << ascending[i];
    }
  }
  // An ordered map iterates in that order whatever the insertion order.
  std::map<Guid, size_t> byGuid;
  // The index is tested before it is decremented, so the loop visits size - 1 down to 0 and ends
  // without the unsigned value wrapping into use. Inserting backwards means that ascending output
  // can only come from the comparison.
  for (size_t i = guids.size(); i-- > 0;) {
    byGuid.emplace(guids[i], i);
  }
  size_t expected = 0;
  for (const auto& [guid, index] : byGuid) {
    EXPECT_EQ(index, expected++);
  }
}

TEST(Guid, GeneratedGuidsAreVersion4WithTheRfcVariant) {
  std::set<std::string> seen;
  for (int i = 0; i < 4000; ++i) {
    Guid guid;
    ASSERT_TRUE(guid.Generate(0));
    std::string text = guid.ToString();
    // Index 14 is the first digit of the third group: 8 digits, a hyphen, 4 digits and a hyphen
    // come before it. Index 19 likewise starts the fourth group.
    ASSERT_EQ(text[14], '4') << text;
    // The variant fixes the top two bits as 10, so the digit runs from 1000 to 1011 in binary,
    // which is 8 to B.
    ASSERT_NE(std::string_view("89AB").find(text[19]), std::string_view::npos) << text;
    EXPECT_EQ(guid.Data3 >> 12, 4);
    EXPECT_EQ(guid.Data4[0] >> 6, 2);
    // insert reports false for a text already in the set. With 122 random bits left, a repeat
    // among 4000 points to a broken source and not to chance.
    EXPECT_TRUE(seen.insert(text).second) << "duplicate " << text;
  }
}

TEST(Guid, OtherModesAssertAndLeaveTheGuid) {
  AssertionLog log;
  Guid guid = Sample;
  // Only mode 0 generates. A value on either side of it must be refused before anything is stored.
  EXPECT_FALSE(guid.Generate(1));
  EXPECT_FALSE(guid.Generate(-1));
  EXPECT_EQ(guid, Sample);
  // The extra parentheses keep the preprocessor from splitting the braced list at its comma into
  // two macro arguments.
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"false", "false"}));
}

// Makes the test's random source end with the test.
class RandomWithSource : public ::testing::Test {
 protected:
  // TearDown also runs after an ASSERT has left the test early, so a fake source cannot reach the
  // tests that follow.
  void TearDown() override { Common::Testing::SetRandomSource(nullptr); }
};

// A source that answers in dribbles and is interrupted every other call.
int Calls = 0;
// Odd calls fail with EINTR and even calls deliver at most 3 bytes, so a caller has to retry and
// also advance by the count returned.
ssize_t DribblingSource(void* buffer, size_t count, unsigned int) {
  if (++Calls % 2 == 1) {
    errno = EINTR;
    return -1;
  }
  size_t n = count < 3 ? count : 3;
  std::memset(buffer, 0xA5, n);
  return static_cast<ssize_t>(n);
}

// Unlike EINTR, this error is lasting: a caller that retried it would loop forever.
ssize_t FailingSource(void*, size_t, unsigned int) {
  errno = ENOSYS;
  return -1;
}

// Neither an error nor progress. A loop that waited for the remaining bytes would never end, so
// zero has to count as failure.
ssize_t SilentSource(void*, size_t, unsigned int) { return 0; }

TEST_F(RandomWithSource, ShortAndInterruptedReadsAreContinued) {
  Calls = 0;
  Common::Testing::SetRandomSource(DribblingSource);
  unsigned char bytes[16] = {};
  ASSERT_TRUE(GetRandomBytes(bytes, sizeof bytes));
  for (unsigned char byte : bytes) {
    EXPECT_EQ(byte, 0xA5);
  }
  // Sixteen bytes take five reads of 3 and one of 1, and each of the six follows one interrupted
  // call.
  EXPECT_EQ(Calls, 12);  // six interrupted, six reads of at most 3 bytes

  Calls = 0;
  // A request for no bytes succeeds without asking the source at all.
  EXPECT_TRUE(GetRandomBytes(bytes, 0));
  EXPECT_EQ(Calls, 0);
}

TEST_F(RandomWithSource, NoRandomnessFailsInsteadOfFallingBack) {
  for (auto source : {FailingSource, SilentSource}) {
    // A new log for each source keeps the count below to this round: one report from the direct
    // call and one from Generate.
    AssertionLog log;
    Common::Testing::SetRandomSource(source);
    unsigned char bytes[8];
    EXPECT_FALSE(GetRandomBytes(bytes, sizeof bytes));
    Guid guid = Sample;
    EXPECT_FALSE(guid.Generate(0));
    EXPECT_EQ(guid, Sample) << "a failed generation must not leave guessable bytes";
    // Each failure is reported (as a report without expression).
    EXPECT_EQ(log.Take().size(), 2u);
  }
}

// A source that hands out the bytes of Pattern in order.
const uint8_t* Pattern = nullptr;
// Pattern and this position go together: a test sets both before each draw, or the next one starts
// where the last ended.
size_t PatternPosition = 0;
// Serves any request in a single call and checks no bounds, so the draws together must not exceed
// the bytes behind Pattern.
ssize_t PatternSource(void* buffer, size_t count, unsigned int) {
  std::memcpy(buffer, Pattern + PatternPosition, count);
  PatternPosition += count;
  return static_cast<ssize_t>(count);
}

// Data3 is stored low byte first, so the version sits in the high half of byte 7 and the variant
// in the top two bits of byte 8. Drawn 77 becomes 47, and 30 becomes 40. Drawn 88 already starts
// with bits 10 and stays, FF becomes BF, and 40 becomes 80.
TEST_F(RandomWithSource, GenerateKeepsTheDrawnBytesButTheVersionAndVariantBits) {
  struct Case {
    uint8_t Drawn[16];
    uint8_t Expected[16];  // the GUID's bytes in memory
    const char* Text;
  };
  const Case cases[] = {
      {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,
        0xFF},
       {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x47, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,
        0xFF},
       "33221100-5544-4766-8899-AABBCCDDEEFF"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF},
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x4F, 0xBF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF},
       "FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF"},
      {{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0x30, 0x40, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
        0x07},
       {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0x40, 0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
        0x07},
       "78563412-BC9A-40DE-8001-020304050607"},
  };
  Common::Testing::SetRandomSource(PatternSource);
  for (const Case& c : cases) {
    Pattern = c.Drawn;
    PatternPosition = 0;
    Guid guid;
    ASSERT_TRUE(guid.Generate(0)) << c.Text;
    // Exactly one GUID's worth of bytes is drawn, with no byte discarded or drawn again.
    EXPECT_EQ(PatternPosition, 16u) << c.Text;
    EXPECT_EQ(std::memcmp(&guid, c.Expected, sizeof guid), 0) << c.Text;
    EXPECT_EQ(guid.ToString(), c.Text);
  }
}

TEST(Random, FillsTheWholeBuffer) {
  // 4096 random bytes are all zero with negligible probability; a buffer
  // filled only partly would keep its zero tail.
  std::vector<unsigned char> bytes(4096, 0);
  ASSERT_TRUE(GetRandomBytes(bytes.data(), bytes.size()));
  size_t zerosInTail = 0;
  // Looks at the last 64 bytes, where a fill that stopped early would show. About a quarter of one
  // zero is expected there by chance, so 16 leaves a wide margin.
  for (size_t i = bytes.size() - 64; i < bytes.size(); ++i) {
    zerosInTail += bytes[i] == 0;
  }
  EXPECT_LT(zerosInTail, 16u);
}

}  // namespace
