/*
 * Checks the guard that leaves an element of an XML packet when a scope ends. The fixture enters A
 * beforehand, so the guard is responsible only for leaving, and only once: through Finish, which
 * lets an error reach the caller, or through its destructor, which traces the error and drops it.
 * The version the reader reports shows where it stands: 3 inside A, 1 at the root.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/trace.h"
#include "common/trace_testing.h"
#include "serialize/error_codes.h"
#include "serialize/scope_guards.h"
#include "serialize/xml_packet_deserializer.h"
#include "testing/assertion_log.h"
#include "testing/byte_pieces.h"
#include "testing/traced_errors.h"

namespace {

using Serialization::MetaInfo;
using Serialization::NamedMetaInfo;
using Serialization::ReadScope;

// A reader inside "A" (version 3) of a root at version 1; "B" follows A.
class ReadScopeTest : public ::testing::Test {
 protected:
  ReadScopeTest() {
    const Testing::Bytes bytes =
        Testing::S("<XML_SERIALIZER><A version=\"3\"><C>4</C></A><B>5</B></XML_SERIALIZER>");
    Reader = Serialization::CreateXMLPacketDeserializer(bytes.data(), bytes.size(), 1);
    Reader->StartReadMetaInfo(NamedMetaInfo("A"));
  }

  static MetaInfo WithTraits(const char* name) {
    MetaInfo meta = NamedMetaInfo(name);
    // The elements are entered without a trait list, so leaving with this one, though it is empty,
    // fails with ErrorMetadataInconsistent.
    meta.Traits = std::make_shared<const Serialization::MetaInfoTraitList>();
    return meta;
  }

  std::unique_ptr<Serialization::Deserializer> Reader;
};

TEST_F(ReadScopeTest, AScopeEndingUnfinishedLeavesTheElement) {
  Testing::TracedErrors traced;
  { ReadScope scope(*Reader, NamedMetaInfo("A")); }
  // C is still unread when the scope ends; leaving passes over it and on to B.
  EXPECT_EQ(Reader->GetSubjectVersion(), 1u);
  EXPECT_EQ(Reader->CurrentMetaInfo().Name, "B");
  EXPECT_TRUE(traced.Take().empty());
}

TEST_F(ReadScopeTest, AScopeLeavesAlsoWhileAnErrorUnwinds) {
  // The destructor runs during unwinding here, where an exception escaping from it would end the
  // process.
  EXPECT_THROW(
      {
        ReadScope scope(*Reader, NamedMetaInfo("A"));
        throw std::runtime_error("conversion failed");
      },
      std::runtime_error);
  EXPECT_EQ(Reader->GetSubjectVersion(), 1u);
}

TEST_F(ReadScopeTest, FinishLeavesOnceAndLetsTheErrorThrough) {
  Testing::AssertionLog assertions;
  {
    ReadScope scope(*Reader, NamedMetaInfo("A"));
    scope.Finish();
    EXPECT_EQ(Reader->GetSubjectVersion(), 1u);
  }
  // Had the scope left again, it would have tried to leave A at the root.
  EXPECT_EQ(Reader->GetSubjectVersion(), 1u);
  EXPECT_TRUE(assertions.Take().empty());

  Reader->StartReadMetaInfo(NamedMetaInfo("B"));
  Testing::TracedErrors traced;
  {
    ReadScope scope(*Reader, WithTraits("B"));
    try {
      scope.Finish();
      ADD_FAILURE() << "Finish did not throw";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), Serialization::ErrorMetadataInconsistent);
    }
  }
  // Nothing is traced and one assertion is logged, because the failed Finish counts as the leave
  // and the destructor does not try again.
  EXPECT_TRUE(traced.Take().empty());
  EXPECT_EQ(assertions.Take().size(), 1u);
}

TEST_F(ReadScopeTest, AnErrorOfLeavingFromTheDestructorIsTracedAndDropped) {
  Testing::AssertionLog assertions;
  Testing::TracedErrors traced;
  { ReadScope scope(*Reader, WithTraits("A")); }
  EXPECT_EQ(traced.Take(),
            (std::vector<std::pair<uint32_t, uint32_t>>{
                {Common::TraceErrorLevel, Serialization::ErrorMetadataInconsistent}}));
  // The leave failed, so the reader is still inside A.
  EXPECT_EQ(Reader->GetSubjectVersion(), 3u);
  EXPECT_EQ(assertions.Take().size(), 1u);
}

}  // namespace
