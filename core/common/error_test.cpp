/*
 * Checks the error handle and its reference-counted nodes, often by looking straight at the node's
 * fields and count. The first tests cover construction, where texts are stored, sharing and
 * cloning; then come AddPosixError and SetReason, which change a node in place when its count is 1
 * and clone it otherwise. Later tests release a very long chain, throw across a library boundary,
 * copy on several threads and make allocations fail. Exact counts are compared throughout, so an
 * additional handle in a test changes the expected numbers.
 */
#include "common/error.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <typeinfo>
#include <vector>

#include "common/alloc_failure_testing.h"
#include "common/catalog.h"
#include "common/utf_conversion.h"
#include "testing/small_stack.h"

namespace {

using Common::Error;
using Common::ErrorNode;

// A plain read of the count, exact only while no other thread copies or drops the error. The error
// must not be empty.
uint64_t CountOf(const Error& error) { return error.GetNode()->RefCount; }

// Makes the test's injected allocation failures end with the test.
class ErrorWithFailingAllocations : public ::testing::Test {
 protected:
  void TearDown() override { Common::Testing::StopFailingAllocations(); }
};

TEST(Error, CodeZeroIsSuccessWhateverTheText) {
  EXPECT_TRUE(Error(0, TALVERN_LOCATION).IsEmpty());
  EXPECT_TRUE(Error(0, "dropped", TALVERN_LOCATION).IsEmpty());
  EXPECT_TRUE(Error(0, u"dropped", TALVERN_LOCATION).IsEmpty());
  EXPECT_EQ(Common::NoError.GetCode(), 0u);
  EXPECT_TRUE(Common::NoError.GetText().empty());
}

// A code-only node has no text to copy, so its block is just the head. The code splits into words:
// 0x40012 has 0x4 in the high half and 0x12 in the low half.
TEST(Error, NodeRecordsCodeAndLocation) {
  Common::ErrorLocation location = TALVERN_LOCATION;
  Error error(0x40012, location);
  const ErrorNode* node = error.GetNode();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(error.GetCode(), 0x40012u);
  EXPECT_EQ(Common::HighWord(error.GetCode()), 0x4);
  EXPECT_EQ(Common::LowWord(error.GetCode()), 0x12);
  EXPECT_EQ(node->LocationId, location.Id);
  EXPECT_STREQ(node->File, __FILE__);
  EXPECT_STREQ(node->Function, "TestBody");
  EXPECT_EQ(node->Line, location.Line);
  EXPECT_EQ(node->Reason, nullptr);
  EXPECT_EQ(node->BlockSize, sizeof(ErrorNode));
  EXPECT_TRUE(error.GetText().empty());
}

TEST(Error, LocationIdsOfOneFileDifferByTheirLines) {
  // The two uses of the macro must stay exactly two lines apart, since both the ids and the line
  // numbers are expected to differ by 2. A line added or removed between them breaks the test.
  Common::ErrorLocation first = TALVERN_LOCATION;

  Common::ErrorLocation third = TALVERN_LOCATION;
  EXPECT_EQ(third.Id - first.Id, 2u);
  EXPECT_EQ(third.Line - first.Line, 2u);
}

TEST(Error, TextFromAStackBufferIsCopiedAndOutlivesIt) {
  Error narrow, wide;
  {
    char buffer[] = "disk full";
    char16_t units[] = u"disque plein \u00e9";
    narrow = Error(1, buffer, TALVERN_LOCATION);
    wide = Error(1, units, TALVERN_LOCATION);
    // Both source buffers are changed and then go out of scope, so the texts read below can only
    // come from the nodes.
    std::memset(buffer, 'x', sizeof buffer - 1);
    units[0] = u'X';
  }
  EXPECT_EQ(narrow.GetText(), u"disk full");
  EXPECT_EQ(wide.GetText(), u"disque plein \u00e9");
  // The copy sits behind the head and is referenced by its position.
  EXPECT_EQ(narrow.GetNode()->Text, sizeof(ErrorNode));
  // The literal's size includes the terminator: nine letters and one more byte, 10 in all behind
  // the head.
  EXPECT_EQ(narrow.GetNode()->BlockSize, sizeof(ErrorNode) + sizeof "disk full");
}

TEST(Error, NarrowTextIsWidenedByteByByte) {
  Error error(1, "caf\xc3\xa9", TALVERN_LOCATION);
  // The two bytes that encode one accented letter in UTF-8 become two separate units, because the
  // narrow kind does not decode.
  EXPECT_EQ(error.GetText(), (String{u'c', u'a', u'f', 0xC3, 0xA9}));
}

TEST(Error, NullTextGivesANodeWithoutText) {
  Error error(3, static_cast<const char*>(nullptr), TALVERN_LOCATION);
  // A missing text does not make the error empty; only code 0 does.
  ASSERT_FALSE(error.IsEmpty());
  EXPECT_EQ(error.GetNode()->Text, 0u);
  EXPECT_TRUE(error.GetText().empty());
}

TEST(Error, CatalogTextsAreReferencedNotCopied) {
  const char16_t* message = GetMessage(Common::Msg::NotEnoughMemory);
  ASSERT_NE(message, nullptr);
  Error first(2, message, TALVERN_LOCATION);
  Error second(2, message, TALVERN_LOCATION);
  EXPECT_EQ(first.GetNode()->Text, reinterpret_cast<uintptr_t>(message));
  EXPECT_EQ(second.GetNode()->Text, reinterpret_cast<uintptr_t>(message));
  // Nothing was copied, so the block ends with the head even though the error has a text.
  EXPECT_EQ(first.GetNode()->BlockSize, sizeof(ErrorNode));
  EXPECT_EQ(first.GetText(), u"Not enough memory.");
}

TEST(Error, CopiesShareTheNodeAndReleaseIt) {
  Error original(5, "shared", TALVERN_LOCATION);
  EXPECT_EQ(CountOf(original), 1u);
  {
    Error copy = original;
    Error assigned;
    assigned = copy;
    EXPECT_EQ(copy.GetNode(), original.GetNode());
    // One reference each for original, copy and assigned. The inner two are dropped at the end of
    // the block.
    EXPECT_EQ(CountOf(original), 3u);
  }
  EXPECT_EQ(CountOf(original), 1u);
  // Moving hands over the pointer and clears the source, so the count stays at 1.
  Error moved = std::move(original);
  EXPECT_TRUE(original.IsEmpty());  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_EQ(CountOf(moved), 1u);
  // The copy assignment adds a reference before it releases the old one, so the count goes from 1
  // to 2 and back. In the other order the node would be freed while still in use.
  moved = moved;  // self-assignment keeps the node
  EXPECT_EQ(CountOf(moved), 1u);
  EXPECT_EQ(moved.GetText(), u"shared");
}

TEST(Error, CloneRendersTheSameText) {
  const struct {
    const char* name;
    Error error;
  } cases[] = {
      {"inline narrow", Error(1, "inline narrow", TALVERN_LOCATION)},
      {"inline wide", Error(1, u"inline wide", TALVERN_LOCATION)},
      {"catalog", Error(1, GetMessage(Common::Msg::Success), TALVERN_LOCATION)},
      {"code only", Error(1, TALVERN_LOCATION)},
  };
  // The cases differ in what Text holds: an offset for inline texts, an address for the catalog
  // text and 0 for code only. Each must still resolve after a byte copy into another block.
  for (const auto& c : cases) {
    const ErrorNode* node = c.error.GetNode();
    Error clone = Error::Adopt(node->Kind->Clone(node));
    ASSERT_FALSE(clone.IsEmpty()) << c.name;
    EXPECT_NE(clone.GetNode(), node) << c.name;
    EXPECT_EQ(clone.GetText(), c.error.GetText()) << c.name;
    // The byte copy brings along the original's count, so Clone has to reset it to 1 for its
    // single new owner.
    EXPECT_EQ(CountOf(clone), 1u) << c.name;
    EXPECT_EQ(clone.GetNode()->LocationId, node->LocationId) << c.name;
  }
}

TEST(Error, StockKindsAnswerOnlyTheModuleIdentity) {
  Error error(1, "x", TALVERN_LOCATION);
  const ErrorNode* node = error.GetNode();
  EXPECT_EQ(node->Kind->GetParamNames(node), "$module");
  const char* module = node->Kind->GetAnsi(node, "$module");
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(std::string(module).rfind("talvern_vemo64_", 0), 0u);
  EXPECT_EQ(node->Kind->GetAnsi(node, "$MODULE"), nullptr);  // names are case-sensitive
  EXPECT_EQ(node->Kind->GetWide(node, "$module"), nullptr);
  EXPECT_EQ(node->Kind->GetNumber(node, "code"), 0u);
}

TEST(AddPosixError, OnAnEmptyErrorGivesTheErrnoNodeAlone) {
  Error error;
  Common::AddPosixError(error, ENOENT);
  EXPECT_EQ(error.GetCode(), Common::ErrnoErrorCode);
  // The kind widens bytes while this side decodes UTF-8. The two agree as long as the system
  // message is ASCII.
  EXPECT_EQ(error.GetText(), Utf8ToUtf16(std::strerror(ENOENT)));
  EXPECT_STREQ(error.GetNode()->Function, "AddPosixError");
}

TEST(AddPosixError, ErrnoNodeAnswersItsParameters) {
  Error error(0x30001, TALVERN_LOCATION);
  Common::AddPosixError(error, EACCES);
  Error reason = error.GetReason();
  const ErrorNode* node = reason.GetNode();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(reason.GetCode(), 0xFFF1u);
  EXPECT_EQ(node->Kind->GetNumber(node, "code"), static_cast<uint64_t>(EACCES));
  // The parameter is called "code"; an unknown name gives 0, which a caller cannot tell from a
  // stored 0.
  EXPECT_EQ(node->Kind->GetNumber(node, "errno"), 0u);
  EXPECT_NE(node->Kind->GetAnsi(node, "$module"), nullptr);
  EXPECT_EQ(node->Kind->GetAnsi(node, "code"), nullptr);
  EXPECT_EQ(node->Kind->GetWide(node, "code"), nullptr);
  EXPECT_EQ(node->Kind->GetParamNames(node), "code,$module");
  // The errno kind's clone copies only the fixed part and keeps the value.
  Error clone = Error::Adopt(node->Kind->Clone(node));
  // Taking BlockSize as a length here would copy only errno-many bytes, so the kind has a clone
  // function of its own that allocates a full head.
  EXPECT_EQ(clone.GetNode()->Kind->GetNumber(clone.GetNode(), "code"),
            static_cast<uint64_t>(EACCES));
}

TEST(AddPosixError, LeavesACopyOfTheErrorUntouched) {
  Error error(7, "top", TALVERN_LOCATION);
  Common::AddPosixError(error, EINTR);
  Error copy = error;
  Common::AddPosixError(error, EPIPE);
  EXPECT_NE(error.GetNode(), copy.GetNode());
  EXPECT_EQ(error.GetText(), u"top");
  // The errno kind keeps its value in BlockSize, so the field can be compared with the errno
  // constant directly.
  EXPECT_EQ(error.GetReason().GetNode()->BlockSize, static_cast<uint32_t>(EPIPE));
  EXPECT_EQ(copy.GetReason().GetNode()->BlockSize, static_cast<uint32_t>(EINTR));
}

TEST(AddPosixError, ReplacesTheReasonOfAnUnsharedError) {
  Error error(7, TALVERN_LOCATION);
  Common::AddPosixError(error, EINTR);
  const ErrorNode* top = error.GetNode();
  Common::AddPosixError(error, EPIPE);
  EXPECT_EQ(error.GetNode(), top);  // changed in place, not cloned
  Error reason = error.GetReason();
  EXPECT_EQ(reason.GetNode()->BlockSize, static_cast<uint32_t>(EPIPE));
  EXPECT_TRUE(reason.GetReason().IsEmpty());
}

TEST(SetReason, EmptyErrorBecomesTheReason) {
  Error reason(9, "cause", TALVERN_LOCATION);
  Error error;
  error.SetReason(reason);
  // An empty handle has no node to attach a reason to, so SetReason makes it share the reason's
  // own node: one reference for each handle.
  EXPECT_EQ(error.GetNode(), reason.GetNode());
  EXPECT_EQ(CountOf(reason), 2u);
  Error stillEmpty;
  stillEmpty.SetReason(Error());
  EXPECT_TRUE(stillEmpty.IsEmpty());
}

TEST(SetReason, UnsharedTopNodeChangesInPlace) {
  Error error(1, "top", TALVERN_LOCATION);
  const ErrorNode* top = error.GetNode();
  // The temporary is gone after this statement, but the link holds its own reference and keeps the
  // node alive. The next call releases it when it puts code 3 in its place.
  error.SetReason(Error(2, "first", TALVERN_LOCATION));
  error.SetReason(Error(3, "second", TALVERN_LOCATION));
  EXPECT_EQ(error.GetNode(), top);
  EXPECT_EQ(error.GetReason().GetCode(), 3u);
  EXPECT_TRUE(error.GetReason().GetReason().IsEmpty());
  // An empty reason clears the link and releases the node that was there.
  error.SetReason(Error());
  EXPECT_TRUE(error.GetReason().IsEmpty());
}

TEST(SetReason, SharedTopNodeIsClonedSoOtherHoldersKeepTheirChain) {
  Error error(1, "top", TALVERN_LOCATION);
  error.SetReason(Error(2, TALVERN_LOCATION));
  Error other = error;
  // The top node has a count of 2, so it is cloned. The clone first takes over the link to code 2,
  // then swaps it for code 3, while the old node keeps its link for the other holder.
  error.SetReason(Error(3, TALVERN_LOCATION));
  EXPECT_NE(error.GetNode(), other.GetNode());
  EXPECT_EQ(error.GetText(), u"top");
  EXPECT_EQ(error.GetReason().GetCode(), 3u);
  EXPECT_EQ(other.GetReason().GetCode(), 2u);
  // The changed handle gave up its share of the old node when it switched to the clone.
  EXPECT_EQ(CountOf(other), 1u);
}

TEST(SetReason, AnErrorMadeItsOwnReasonFormsNoCycle) {
  Error error(1, "top", TALVERN_LOCATION);
  // SetReason first copies its argument, which raises the count to 2 and forces a clone. The clone
  // then points to the original node, giving a chain of two. Changed in place, the node would hold
  // a reference to itself and never be freed.
  error.SetReason(error);
  ASSERT_FALSE(error.GetReason().IsEmpty());
  EXPECT_EQ(error.GetReason().GetText(), u"top");
  EXPECT_TRUE(error.GetReason().GetReason().IsEmpty());
}

TEST(Error, ReleasingAVeryLongChainDoesNotRecurse) {
  Error chain;
  for (int i = 0; i < 1000000; ++i) {
    Error top(1, TALVERN_LOCATION);
    // The old head is linked under the new one, so the chain grows at the front and each step
    // costs the same however long it is.
    top.SetReason(chain);
    chain = std::move(top);
  }
  // Would overflow the stack if the release recursed.
  Testing::RunOnASmallStack([&chain] { chain = Error(); });
  EXPECT_TRUE(chain.IsEmpty());
}

TEST(Error, ThrownErrorIsCaughtAsTheSameType) {
  try {
    throw Error(0x14, TALVERN_LOCATION);
  } catch (const Error& caught) {
    EXPECT_EQ(caught.GetCode(), 0x14u);
  }
}

TEST(Error, ThrownInAnotherLibraryIsCaughtAsTheSameType) {
  // The fixture's copy of the runtime keeps process-wide state until exit,
  // as the library does, so it is never unloaded; the errors it builds may
  // thus outlive the handle.
  std::unique_ptr<void, int (*)(void*)> library(
      dlopen(TALVERN_ERROR_FIXTURE, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE), &dlclose);
  ASSERT_NE(library, nullptr) << dlerror();
  auto throwError =
      reinterpret_cast<void (*)(uint32_t)>(dlsym(library.get(), "talvern_fixture_throw_error"));
  ASSERT_NE(throwError, nullptr) << dlerror();
  // If the call returned without throwing, neither handler would run, so the flag is what makes
  // that case fail.
  bool caught = false;
  try {
    throwError(0x14);
  } catch (const Error& error) {
    caught = true;
    // One type, with one virtual table and type information in the process.
    EXPECT_EQ(&typeid(error), &typeid(Error));
    EXPECT_EQ(error.GetCode(), 0x14u);
    EXPECT_EQ(error.GetText(), u"thrown by the fixture");
    // The reason was also built by the fixture's copy of the runtime, so reading it calls that
    // library's kind functions through the node.
    Error reason = error.GetReason();
    ASSERT_EQ(reason.GetCode(), Common::ErrnoErrorCode);
    EXPECT_EQ(reason.GetNode()->Kind->GetNumber(reason.GetNode(), "code"),
              static_cast<uint64_t>(ENOENT));
  } catch (...) {
    ADD_FAILURE() << "caught as another type";
  }
  EXPECT_TRUE(caught);
}

TEST(Error, CopiesMadeAndDroppedOnManyThreadsKeepTheCount) {
  Error shared(4, "shared between threads", TALVERN_LOCATION);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&shared] {
      for (int i = 0; i < 20000; ++i) {
        // Each round adds and drops two references, 320000 of each over the 8 threads. A single
        // lost update would leave the final count different from 1.
        Error copy = shared;
        Error second(copy);
        (void)second;
      }
    });
  }
  for (auto& thread : threads) {
    // All threads must have finished before the count is read, because CountOf does not read it
    // atomically.
    thread.join();
  }
  EXPECT_EQ(CountOf(shared), 1u);
}

TEST_F(ErrorWithFailingAllocations, ConstructionFallsBackToTheOutOfMemoryNode) {
  ErrorNode* outOfMemory = ErrorNode::GetOutOfMemoryNode();
  // The node is shared by the whole process, so the test measures the change from this value
  // instead of assuming a starting count of 1.
  uint64_t before = outOfMemory->RefCount;
  // Three failures for three constructions, each of which allocates one block.
  Common::Testing::FailAllocations(0, 3);
  {
    Error codeOnly(5, TALVERN_LOCATION);
    Error narrow(5, "text", TALVERN_LOCATION);
    Error wide(5, u"text", TALVERN_LOCATION);
    for (const Error* error : {&codeOnly, &narrow, &wide}) {
      EXPECT_EQ(error->GetNode(), outOfMemory);
      // The code 5 given to the constructors is lost: the shared node answers with its own code
      // and has no text.
      EXPECT_EQ(error->GetCode(), Common::OutOfMemoryErrorCode);
      EXPECT_TRUE(error->GetText().empty());
    }
    EXPECT_EQ(outOfMemory->RefCount, before + 3);
  }
  EXPECT_EQ(outOfMemory->RefCount, before);
  EXPECT_GE(before, 1u);  // its own reference: it is never freed
}

TEST_F(ErrorWithFailingAllocations, FailedCloneLeavesTheErrorAsItWas) {
  Error error(1, "top", TALVERN_LOCATION);
  error.SetReason(Error(2, TALVERN_LOCATION));
  Error other = error;
  // Must be built before failures are switched on, so that the one failing allocation is the clone
  // inside SetReason.
  Error reason(3, TALVERN_LOCATION);
  Common::Testing::FailAllocations(0, 1);
  error.SetReason(reason);
  // Without a clone SetReason returns early, since writing to the shared node would also change
  // the other holder's chain. The new reason is dropped without any report.
  EXPECT_EQ(error.GetNode(), other.GetNode());
  EXPECT_EQ(error.GetReason().GetCode(), 2u);
  EXPECT_EQ(CountOf(reason), 1u);  // the new reference was released
}

TEST_F(ErrorWithFailingAllocations, AddPosixErrorWithoutMemoryStillChainsSomething) {
  Error error(1, TALVERN_LOCATION);
  Common::Testing::FailAllocations(0, 1);
  Common::AddPosixError(error, EIO);
  // The errno node could not be built: the shared out-of-memory node stands in.
  EXPECT_EQ(error.GetReason().GetCode(), Common::OutOfMemoryErrorCode);
}

TEST(InternSourceName, EqualNamesShareOneCopy) {
  std::string name = "core/common/some_file.cpp";
  const char* first = Common::InternSourceName(name.c_str());
  // The temporary string is destroyed at the end of this statement, so equal pointers mean that
  // the name was found by content and kept elsewhere.
  const char* second = Common::InternSourceName(std::string(name).c_str());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_NE(first, name.c_str());
  EXPECT_STREQ(first, name.c_str());
  EXPECT_EQ(Common::InternSourceName(nullptr), nullptr);
}

TEST(InternSourceName, OverlongNamesAreNotKept) {
  std::string huge(100000, 'a');
  // A name can thus be refused, and callers have to expect null for a name that is not null
  // itself.
  EXPECT_EQ(Common::InternSourceName(huge.c_str()), nullptr);
}

}  // namespace
