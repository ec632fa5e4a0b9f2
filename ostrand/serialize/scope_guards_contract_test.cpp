// The guards that generated code holds around elements and fields, and the
// cast by name that both packet interfaces answer.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/dynamic_caster.h"
#include "common/error.h"
#include "serialize/deserializer.h"
#include "serialize/error_codes.h"
#include "serialize/meta_info.h"
#include "serialize/scope_guards.h"
#include "serialize/serializer.h"
#include "serialize/xml_packet_serializer.h"
#include "testing/inert_serializer.h"
#include "testing/packet_text.h"
#include "testing/traced_errors.h"

namespace {

using Serialization::CreateXMLPacketSerializer;
using Serialization::Deserializer;
using Serialization::MetaInfo;
using Serialization::MetaInfoTraitList;
using Serialization::NamedMetaInfo;
using Serialization::ReadScope;
using Serialization::Serializer;
using Serialization::SideFieldGuard;
using Serialization::WriteScope;
using SerializeTesting::CodeThrown;
using SerializeTesting::Detach;
using SerializeTesting::Load;
using SerializeTesting::Packet;

// Held as uint32_t so that it compares with the result of CodeThrown and fits the level and code
// pairs that TracedErrors gives.
constexpr uint32_t Inconsistent = Serialization::ErrorMetadataInconsistent;

// A serializer that records the elements it is asked to close and can be
// told to fail closing them, as no packet serializer does.
class ClosingRecorder final : public SerializeTesting::InertSerializer {
 public:
  // The name is recorded before the throw, so a close that fails still counts as a call in Closed.
  void FinishWriteMetaInfo(const MetaInfo& meta) override {
    Closed.push_back(meta.Name);
    if (FailWith != 0) {
      throw Common::Error(FailWith, TALVERN_LOCATION);
    }
  }
  void SetSideField(uint64_t value) override { Side = value; }
  uint64_t GetSideField() override { return Side; }

  std::vector<std::string> Closed;
  // 0 lets closing succeed; any other value is the code thrown by every close until it is changed.
  uint32_t FailWith = 0;
  uint64_t Side = 0;
};

// Entering A pushes version 4 over the initial 1, and leaving it pops back to 1. A scope that
// merely referred to meta would leave with the name Changed, which FinishReadMetaInfo refuses, and
// the reader would stay inside A at version 4.
TEST(ReadScopeGuard, LeavesTheElementWithItsOwnCopyOfTheDescriptor) {
  std::unique_ptr<Deserializer> reader = Load(Packet("<A version=\"4\"><X>1</X></A><B>2</B>"), 1);
  MetaInfo meta = NamedMetaInfo("A");
  reader->StartReadMetaInfo(meta);
  {
    ReadScope scope(*reader, meta);
    meta.Name = "Changed";  // the scope holds a copy
    EXPECT_EQ(reader->GetSubjectVersion(), 4u);
  }
  EXPECT_EQ(reader->GetSubjectVersion(), 1u);
  uint32_t value = 0;
  // Entering A moved the root's cursor past it, so B is the next child here. The read succeeds
  // only if the scope went back to the root.
  reader->Read(NamedMetaInfo("B"), value);
  EXPECT_EQ(value, 2u);
}

// Covers both outcomes of Finish: a leave that works must not be repeated by the destructor, and
// one that fails must reach the caller as an exception.
TEST(ReadScopeGuard, FinishedByHandLeavesOnceAndLetsErrorsThrough) {
  std::unique_ptr<Deserializer> reader = Load(Packet("<A><B>1</B></A>"), 1);
  reader->StartReadMetaInfo(NamedMetaInfo("A"));
  reader->StartReadMetaInfo(NamedMetaInfo("B"));
  {
    ReadScope scope(*reader, NamedMetaInfo("B"));
    scope.Finish();
    EXPECT_EQ(reader->CurrentMetaInfo().Name, "");  // inside A, B used up
  }
  // The scope did not leave A as well.
  EXPECT_EQ(CodeThrown([&] { reader->FinishReadMetaInfo(NamedMetaInfo("A")); }), 0u);

  std::unique_ptr<Deserializer> mismatched = Load(Packet("<A>1</A>"));
  mismatched->StartReadMetaInfo(NamedMetaInfo("A"));
  Testing::TracedErrors traced;
  {
    // The reader is inside A, so the name Other makes FinishReadMetaInfo throw before it moves the
    // current element.
    ReadScope scope(*mismatched, NamedMetaInfo("Other"));
    EXPECT_EQ(CodeThrown([&] { scope.Finish(); }), Inconsistent);
  }
  // Finish marks the scope finished before it calls the reader. Were the mark set afterwards, the
  // destructor would try the same leave again, fail again and trace a second error.
  EXPECT_TRUE(traced.Take().empty());
}

TEST(ReadScopeGuard, AFailedLeaveFromTheDestructorIsTracedAtLevelFour) {
  std::unique_ptr<Deserializer> reader = Load(Packet("<A>1</A>"));
  reader->StartReadMetaInfo(NamedMetaInfo("A"));
  Testing::TracedErrors traced;
  MetaInfo withTraits = NamedMetaInfo("A");
  // An empty list is enough: FinishReadMetaInfo tests whether the pointer is set, not what the
  // list holds. The name still matches, so the traits alone cause the refusal.
  withTraits.Traits = std::make_shared<const MetaInfoTraitList>();
  EXPECT_NO_THROW({ ReadScope scope(*reader, withTraits); });
  // The pair is the trace level followed by the error code.
  EXPECT_EQ(traced.Take(), (std::vector<std::pair<uint32_t, uint32_t>>{{4, Inconsistent}}));
}

// Unwinding destroys the scope, which pops version 3 and uncovers the initial 1. The runtime_error
// must arrive unchanged, since the destructor lets no exception of its own out.
TEST(ReadScopeGuard, LeavesTheElementWhileAnotherErrorUnwinds) {
  std::unique_ptr<Deserializer> reader = Load(Packet("<A version=\"3\">1</A>"), 1);
  EXPECT_THROW(
      {
        reader->StartReadMetaInfo(NamedMetaInfo("A"));
        ReadScope scope(*reader, NamedMetaInfo("A"));
        throw std::runtime_error("value failed");
      },
      std::runtime_error);
  EXPECT_EQ(reader->GetSubjectVersion(), 1u);
}

// The trait list is written when the element closes, after B, so the scope's descriptor has to
// outlive changes to the caller's. Renaming meta and resetting its Traits before the throw shows
// that the copy keeps both the name and a share of the list.
TEST(WriteScopeGuard, ClosesTheElementAlsoWhenAValueThrows) {
  std::unique_ptr<Serializer> serializer = CreateXMLPacketSerializer(3, 0);
  MetaInfo meta = NamedMetaInfo("A");
  meta.Traits = std::make_shared<const MetaInfoTraitList>(
      MetaInfoTraitList{{"Is", "StringValue", "Core::User"}});
  EXPECT_THROW(
      {
        serializer->StartWriteMetaInfo(meta);
        WriteScope scope(*serializer, meta);
        meta.Name = "Changed";
        meta.Traits.reset();
        serializer->Write(NamedMetaInfo("B"), true);
        throw std::runtime_error("value failed");
      },
      std::runtime_error);
  // The comparison is byte for byte, including the two spaces after the word trait.
  EXPECT_EQ(Detach(*serializer),
            Packet("<A><B>1</B><traits><trait  name=\"Is\" type=\"StringValue\">Core::User"
                   "</trait></traits></A>"));
}

// Two elements are opened and one is closed, so a second close by the destructor would show up in
// the current name or in the text.
TEST(WriteScopeGuard, FinishedByHandClosesOnce) {
  std::unique_ptr<Serializer> serializer = CreateXMLPacketSerializer(3, 0);
  serializer->StartWriteMetaInfo(NamedMetaInfo("Outer"));
  serializer->StartWriteMetaInfo(NamedMetaInfo("A"));
  {
    WriteScope scope(*serializer, NamedMetaInfo("A"));
    scope.Finish();
  }
  EXPECT_EQ(serializer->CurrentMetaInfo().Name, "Outer");
  // Detaching ends the packet but does not close Outer, hence no end tag for it in the expected
  // text.
  EXPECT_EQ(Detach(*serializer), Packet("<Outer><A></A>"));
}

// The same failing close is run twice: from the destructor it becomes one traced error, from
// Finish it becomes an exception and leaves no trace.
TEST(WriteScopeGuard, AFailedCloseIsTracedFromTheDestructorAndThrownFromFinish) {
  ClosingRecorder recorder;
  recorder.FailWith = 0x9C0099;
  Testing::TracedErrors traced;
  EXPECT_NO_THROW({ WriteScope scope(recorder, NamedMetaInfo("A")); });
  EXPECT_EQ(traced.Take(), (std::vector<std::pair<uint32_t, uint32_t>>{{4, 0x9C0099}}));
  {
    WriteScope scope(recorder, NamedMetaInfo("B"));
    EXPECT_EQ(CodeThrown([&] { scope.Finish(); }), 0x9C0099u);
  }
  // The earlier Take emptied the record, so anything found here would come from scope B.
  EXPECT_TRUE(traced.Take().empty());
  // One entry for each scope, although both closes threw: neither path retries a failed close.
  EXPECT_EQ(recorder.Closed, (std::vector<std::string>{"A", "B"}));
}

// Side goes from 11 to 22 with an unarmed guard, which leaves it alone. The armed guard saves 22,
// sees 33 written and puts 22 back. The last one is armed and then disarmed, so 44 stays.
TEST(SideFieldGuardTest, PutsTheSavedNumberBackOnlyWhenArmed) {
  ClosingRecorder recorder;
  recorder.Side = 11;
  {
    SideFieldGuard guard(recorder);
    recorder.SetSideField(22);
  }
  EXPECT_EQ(recorder.Side, 22u);  // never armed
  {
    SideFieldGuard guard(recorder);
    guard.Arm();
    recorder.SetSideField(33);
  }
  EXPECT_EQ(recorder.Side, 22u);  // the number saved when the guard was made
  {
    SideFieldGuard guard(recorder);
    guard.Arm();
    guard.Disarm();
    recorder.SetSideField(44);
  }
  EXPECT_EQ(recorder.Side, 44u);

  // The same round with the packet serializer: 5 is saved, 6 is in force during the write, and 5
  // returns.
  std::unique_ptr<Serializer> serializer = CreateXMLPacketSerializer(3, 0);
  serializer->SetSideField(5);
  {
    SideFieldGuard guard(*serializer);
    guard.Arm();
    serializer->SetSideField(6);
    serializer->Write(NamedMetaInfo("A"), true);
  }
  EXPECT_EQ(serializer->GetSideField(), 5u);
  // Neither side field number appears in the packet's bytes.
  EXPECT_EQ(Detach(*serializer), Packet("<A>1</A>"));
}

// A participant that registers two interfaces, as a class with interfaces
// of its own would in its constructor.
class TwoInterfaces : public Common::DynamicCasterImpl {
 public:
  TwoInterfaces() {
    RegisterInterface("PN4Test3OneE", &One);
    RegisterInterface("PN4Test3TwoE", &Two);
    // Registering a name again replaces the earlier pointer, so the lookup of this name must give
    // Replacement and not Two.
    RegisterInterface("PN4Test3TwoE", &Replacement);
  }
  // The test compares the addresses of these members; their values play no part.
  int One = 1;
  int Two = 2;
  int Replacement = 3;
};

// A name matches as a whole and by case. The absent names are a registered one cut short, one with
// a letter added, one in lower case, the empty string and a single letter.
TEST(CastByName, AnswersExactlyTheRegisteredNames) {
  TwoInterfaces object;
  Common::DynamicCaster& caster = object;
  EXPECT_EQ(caster.DynamicCast("PN4Test3OneE"), &object.One);
  EXPECT_EQ(caster.DynamicCast("PN4Test3TwoE"), &object.Replacement);
  for (const char* absent : {"PN4Test3One", "PN4Test3OneEx", "pn4test3onee", "", "P"}) {
    EXPECT_EQ(caster.DynamicCast(absent), nullptr) << absent;
  }
  // A null name is answered with null, like an unknown one.
  EXPECT_EQ(caster.DynamicCast(nullptr), nullptr);

  // With nothing registered, a lookup still answers null.
  Common::DynamicCasterImpl empty;
  EXPECT_EQ(empty.DynamicCast("PN4Test3OneE"), nullptr);
}

// Null for the container name is how a caller learns that it must write plain elements. The
// serializer does not answer to its own interface or class name either.
TEST(CastByName, PacketSerializerIsNotContainerAware) {
  std::unique_ptr<Serializer> serializer = CreateXMLPacketSerializer(2, 1);
  for (const char* name :
       {"PN13Serialization24ContainerAwareSerializerE", "PN13Serialization10SerializerE",
        "PN13Serialization19XMLPacketSerializerE", ""}) {
    EXPECT_EQ(serializer->DynamicCast(name), nullptr) << name;
  }
  EXPECT_EQ(serializer->DynamicCast(nullptr), nullptr);
  // What the generated code then writes is the plain element structure.
  EXPECT_EQ(Detach(*serializer), Packet(""));
}

}  // namespace
