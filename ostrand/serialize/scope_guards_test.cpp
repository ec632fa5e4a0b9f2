/*
 * Checks how the write scope and the side field guard behave when a block ends by an exception, by
 * hand or normally. The XML packet serializer shows the effect in real packet text, while a
 * serializer with a failing close shows which errors are traced and which are thrown. Each scope
 * is made after its element was started, because the guard itself only closes. The fixture records
 * traced errors for the whole test, and Take empties that record.
 */
#include "serialize/scope_guards.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/trace_testing.h"
#include "serialize/xml_packet_serializer.h"
#include "testing/inert_serializer.h"
#include "testing/traced_errors.h"

namespace {

using Serialization::MetaInfo;
using Serialization::NamedMetaInfo;
using Serialization::Serializer;
using Serialization::SideFieldGuard;
using Serialization::WriteScope;

// Builds the text from pointer and size, so it needs no terminating zero.
std::string Detach(Serializer& serializer) {
  const SharedByteBuffer buffer = serializer.DetachBuffer();
  return {reinterpret_cast<const char*>(buffer.Data.get()), buffer.Size};
}

std::string Packet(const std::string& inner) {
  return "\xEF\xBB\xBF<XML_SERIALIZER>" + inner + "</XML_SERIALIZER>";
}

// A serializer whose FinishWriteMetaInfo counts its calls and then runs Fail.
class FailingFinishSerializer final : public SerializeTesting::InertSerializer {
 public:
  explicit FailingFinishSerializer(std::function<void()> fail) : Fail(std::move(fail)) {}

  // Records the name before running Fail, so the call is counted even when Fail throws.
  void FinishWriteMetaInfo(const MetaInfo& meta) override {
    Finished.push_back(meta.Name);
    Fail();
  }

  std::vector<std::string> Finished;

 private:
  std::function<void()> Fail;
};

class ScopeGuards : public ::testing::Test {
 protected:
  Testing::TracedErrors Traced;
};

// The throw skips any explicit close, so the end tag of Outer can only come from the scope's
// destructor. That close succeeds, and nothing is traced.
TEST_F(ScopeGuards, WriteScopeClosesTheElementWhenAValueThrows) {
  const auto serializer = Serialization::CreateXMLPacketSerializer(3, 0);
  const MetaInfo outer = NamedMetaInfo("Outer");
  serializer->StartWriteMetaInfo(outer);
  try {
    WriteScope scope(*serializer, outer);
    serializer->Write(NamedMetaInfo("A"), uint32_t{1});
    throw std::runtime_error("value failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(serializer->CurrentMetaInfo().Name, "");
  EXPECT_EQ(Detach(*serializer), Packet("<Outer><A>1</A></Outer>"));
  EXPECT_TRUE(Traced.Take().empty());
}

TEST_F(ScopeGuards, WriteScopeFinishedByHandClosesOnce) {
  const auto serializer = Serialization::CreateXMLPacketSerializer(3, 0);
  serializer->StartWriteMetaInfo(NamedMetaInfo("Outer"));
  serializer->StartWriteMetaInfo(NamedMetaInfo("Inner"));
  {
    WriteScope scope(*serializer, NamedMetaInfo("Inner"));
    scope.Finish();
    EXPECT_EQ(serializer->CurrentMetaInfo().Name, "Outer");
  }
  // Still Outer after the block: the destructor saw the scope finished and closed nothing more.
  EXPECT_EQ(serializer->CurrentMetaInfo().Name, "Outer");
  EXPECT_EQ(Detach(*serializer), Packet("<Outer><Inner></Inner>"));
}

// A Common::Error is traced with its own code. The two standard exceptions carry none, so both are
// traced as ErrorNotEnoughMemory.
TEST_F(ScopeGuards, AFailedCloseFromTheDestructorIsTracedAndDropped) {
  struct Case {
    const char* Title;
    std::function<void()> Fail;
    uint32_t TracedCode;
  };
  const Case cases[] = {
      {"error", [] { throw Common::Error(0x9C0002, TALVERN_LOCATION); }, 0x9C0002},
      {"out of memory", [] { throw std::bad_alloc(); }, Common::ErrorNotEnoughMemory},
      {"too long", [] { throw std::length_error("packet"); }, Common::ErrorNotEnoughMemory},
  };
  for (const Case& c : cases) {
    // Drops what is left in the record, so the count below belongs to this case alone.
    Traced.Take();
    FailingFinishSerializer serializer(c.Fail);
    EXPECT_NO_THROW({ WriteScope scope(serializer, NamedMetaInfo("F")); }) << c.Title;
    EXPECT_EQ(serializer.Finished, std::vector<std::string>{"F"}) << c.Title;
    const auto traced = Traced.Take();
    // Stops the test here if the count is wrong, since the next checks index the first entry.
    ASSERT_EQ(traced.size(), 1u) << c.Title;
    EXPECT_EQ(traced[0].first, 4u) << c.Title;
    EXPECT_EQ(traced[0].second, c.TracedCode) << c.Title;
  }
}

// The serializer is called once in all: Finish marks the scope finished before the close throws,
// so the destructor neither retries nor traces.
TEST_F(ScopeGuards, FinishLetsTheErrorThroughAndTheDestructorAddsNothing) {
  FailingFinishSerializer serializer([] { throw Common::Error(0x9C0003, TALVERN_LOCATION); });
  {
    WriteScope scope(serializer, NamedMetaInfo("F"));
    try {
      scope.Finish();
      // Without this line a Finish that returned normally would pass unnoticed.
      ADD_FAILURE() << "Finish did not throw";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), 0x9C0003u);
    }
  }
  EXPECT_EQ(serializer.Finished, std::vector<std::string>{"F"});
  EXPECT_TRUE(Traced.Take().empty());
}

TEST_F(ScopeGuards, SideFieldGuardPutsTheNumberBackOnlyWhenArmed) {
  struct Case {
    bool Arm;
    bool Disarm;
    uint64_t After;
  };
  // 11 is saved and 22 written in each case. Only armed and not disarmed gives 11 back; the other
  // two keep 22.
  const Case cases[] = {{true, false, 11}, {false, false, 22}, {true, true, 22}};
  for (const Case& c : cases) {
    const auto serializer = Serialization::CreateXMLPacketSerializer(3, 0);
    serializer->SetSideField(11);
    {
      SideFieldGuard guard(*serializer);
      if (c.Arm) {
        guard.Arm();
      }
      if (c.Disarm) {
        guard.Disarm();
      }
      serializer->SetSideField(22);
    }
    EXPECT_EQ(serializer->GetSideField(), c.After) << c.Arm << c.Disarm;
  }
}

}  // namespace
