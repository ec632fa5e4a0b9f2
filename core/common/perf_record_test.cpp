/*
 * Installs a sink that stores each trace record it receives, calls the begin and end functions,
 * and compares the stored records with what was passed in. The fixture installs a fresh sink
 * before each test and removes the sinks afterwards, so records do not leak from one test into the
 * next. Times cannot be predicted, so they are checked by reading the clock before and after the
 * calls.
 */
#include "common/perf_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/trace.h"
#include "common/trace_testing.h"

namespace {

// One field flattened for comparison: Number is filled for the two integer types, Text and
// TextCopy for any other type.
struct Field {
  std::string Name;
  uint32_t Type;
  uint64_t Number;       // the small integer or unsigned value
  const char16_t* Text;  // the pointer as handed over
  String TextCopy;
};

struct Record {
  std::string Source;
  uint32_t Level, Facility, Code;
  String Text;
  std::vector<Field> Fields;
};

// Copies what it receives while the fields are still alive.
class RecordingSink : public Common::TraceSink {
 public:
  void OnText(const void*, uint32_t, uint32_t, uint32_t, const char16_t*) override {}
  void OnError(const void*, uint32_t, const Common::Error&) override {}
  void OnRecord(const void* source, uint32_t level, uint32_t facility, uint32_t code,
                const char16_t* text, const Common::TraceField* fields, size_t count) override {
    // Null pointers are replaced by "(null)", since building a string from null is undefined; a
    // test can then also tell a null title from an empty one.
    Record record{source ? static_cast<const char*>(source) : "(null)",
                  level,
                  facility,
                  code,
                  text ? text : u"(null)",
                  {}};
    for (size_t i = 0; i < count; ++i) {
      const Common::TraceField& f = fields[i];
      Field copy{f.Name, f.FieldType, 0, nullptr, {}};
      if (f.FieldType == Common::TraceField::SmallInteger) {
        copy.Number = static_cast<uint64_t>(f.Value.Small);
      } else if (f.FieldType == Common::TraceField::Unsigned64) {
        copy.Number = f.Value.U64;
      } else {
        // The pointer is kept only to compare addresses. A title converted from UTF-8 is gone once
        // the trace call returns, so its characters are read from TextCopy.
        copy.Text = f.Value.Text;
        copy.TextCopy = f.Value.Text ? f.Value.Text : u"(null)";
      }
      record.Fields.push_back(copy);
    }
    Records.push_back(record);
  }
  std::vector<Record> Records;
};

class PerfRecord : public ::testing::Test {
 protected:
  void SetUp() override { Common::Testing::InstallTraceSink(Sink); }
  void TearDown() override { Common::Testing::RemoveTraceSinks(); }
  // The test shares ownership of the sink, so its records can still be read after the sinks have
  // been removed.
  std::shared_ptr<RecordingSink> Sink = std::make_shared<RecordingSink>();
};

// Checks the fixed parts and the four fields of one record.
void ExpectRecord(const Record& record, uint64_t opcode, const String& title, uint64_t id) {
  EXPECT_EQ(record.Source, "perf-proxy");
  EXPECT_EQ(record.Level, 2u);
  EXPECT_EQ(record.Facility, 0u);
  EXPECT_EQ(record.Code, 0u);
  EXPECT_EQ(record.Text, u"");
  // An ASSERT leaves only this helper, not the calling test, but that is enough to protect the
  // indexing below.
  ASSERT_EQ(record.Fields.size(), 4u);
  EXPECT_EQ(record.Fields[0].Name, "opcode");
  EXPECT_EQ(record.Fields[0].Type, 1u);
  EXPECT_EQ(record.Fields[0].Number, opcode);
  // The time itself is not compared here because it differs on every run; the first test checks
  // its range.
  EXPECT_EQ(record.Fields[1].Name, "utc");
  EXPECT_EQ(record.Fields[1].Type, 6u);
  EXPECT_EQ(record.Fields[2].Name, "optitle");
  EXPECT_EQ(record.Fields[2].Type, 7u);
  EXPECT_EQ(record.Fields[2].TextCopy, title);
  EXPECT_EQ(record.Fields[3].Name, "opid");
  EXPECT_EQ(record.Fields[3].Type, 6u);
  EXPECT_EQ(record.Fields[3].Number, id);
}

TEST_F(PerfRecord, BeginAndEndOfAUtf16TitleAreTwoRecords) {
  const char16_t title[] = u"Loading add-ons \u00e9";
  uint64_t before = static_cast<uint64_t>(Common::GetCurrentTimeMs());
  TracePerfProxyBegin(title, 0x1234567890ABCDEFull);
  TracePerfProxyEnd(title, 0x1234567890ABCDEFull);
  uint64_t after = static_cast<uint64_t>(Common::GetCurrentTimeMs());

  // Stops the test before a missing record is indexed.
  ASSERT_EQ(Sink->Records.size(), 2u);
  ExpectRecord(Sink->Records[0], 1, title, 0x1234567890ABCDEFull);
  ExpectRecord(Sink->Records[1], 2, title, 0x1234567890ABCDEFull);
  // The caller's UTF-16 title is handed over as it is.
  EXPECT_EQ(Sink->Records[0].Fields[2].Text, title);
  uint64_t beginUtc = Sink->Records[0].Fields[1].Number;
  uint64_t endUtc = Sink->Records[1].Fields[1].Number;
  // The four readings must not decrease: before, begin, end, after. Equal values are allowed, as
  // all calls may fall within the same millisecond.
  EXPECT_LE(before, beginUtc);
  EXPECT_LE(beginUtc, endUtc);
  EXPECT_LE(endUtc, after);
}

TEST_F(PerfRecord, Utf8TitlesAreConvertedForTheRecord) {
  // The title mixes two-byte sequences for U+00E9 with a four-byte one for U+1F600, which needs
  // two UTF-16 units, so both lengths of output are covered.
  TracePerfProxyBegin("Scanning \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", 7);
  TracePerfProxyEnd("Scanning \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", 7);
  // The cast picks the UTF-8 overload. Null must reach the sink as null, not as an empty title,
  // hence the "(null)" expected below.
  TracePerfProxyBegin(static_cast<const char*>(nullptr), 8);
  ASSERT_EQ(Sink->Records.size(), 3u);
  const String expected = u"Scanning \u00e9t\u00e9 \U0001F600";
  ExpectRecord(Sink->Records[0], 1, expected, 7);
  ExpectRecord(Sink->Records[1], 2, expected, 7);
  ExpectRecord(Sink->Records[2], 1, u"(null)", 8);
}

TEST_F(PerfRecord, WithoutSinksNothingIsDelivered) {
  // Undoes SetUp early; TearDown then removes the sinks a second time, with none left.
  Common::Testing::RemoveTraceSinks();
  TracePerfProxyBegin(u"nobody listens", 1);
  TracePerfProxyEnd("nobody listens", 1);
  EXPECT_TRUE(Sink->Records.empty());
}

// Needs no sink, so it runs without the fixture: the UTC value must lie between two readings of
// the other clock function, in the same unit and from the same epoch.
TEST(PerfRecordClock, UtcMillisecondsFollowTheWallClock) {
  uint64_t before = static_cast<uint64_t>(Common::GetCurrentTimeMs());
  uint64_t utc = GetUtcMilliseconds();
  uint64_t after = static_cast<uint64_t>(Common::GetCurrentTimeMs());
  EXPECT_LE(before, utc);
  EXPECT_LE(utc, after);
}

}  // namespace
