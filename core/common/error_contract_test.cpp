// Error values: what a node keeps, how changes to shared nodes stay private
// to one handle, and the errno node.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "common/catalog.h"
#include "common/error.h"

namespace {

const Common::ErrorLocation kHere{0x55, "src/here.cpp", "Here", 9};

// Answers go through the node's kind table, so the error passed in must not be empty: the node is
// dereferenced without a check. Number() below has the same precondition.
const char* Ansi(const Common::Error& error, const char* name) {
  return error.GetNode()->Kind->GetAnsi(error.GetNode(), name);
}
uint64_t Number(const Common::Error& error, const char* name) {
  return error.GetNode()->Kind->GetNumber(error.GetNode(), name);
}

// With code 0 the constructors skip BuildNode and leave Node null, so a text passed along is
// dropped and the getters take their empty-handle branches.
TEST(ErrorValues, CodeZeroIsSuccessWhateverTheText) {
  EXPECT_TRUE(Common::Error(0, kHere).IsEmpty());
  EXPECT_TRUE(Common::Error(0, "text", kHere).IsEmpty());
  EXPECT_TRUE(Common::Error(0, u"text", kHere).IsEmpty());
  EXPECT_EQ(Common::Error().GetCode(), 0u);
  EXPECT_EQ(Common::Error().GetText(), u"");
  EXPECT_TRUE(Common::Error().GetReason().IsEmpty());
  EXPECT_TRUE(Common::NoError.IsEmpty());
}

TEST(ErrorValues, CatalogTextsAreReferencedOtherTextsCopied) {
  const char16_t* message = GetMessage(33);
  ASSERT_NE(message, nullptr);
  const Common::Error first(0x2, message, kHere);
  const Common::Error second(0x2, message, kHere);
  // Resolve treats a field below BlockSize as an offset into the block and anything else as an
  // address, so getting the same pointer back shows that the text was not copied.
  EXPECT_EQ(first.GetNode()->Resolve(first.GetNode()->Text), message);
  EXPECT_EQ(second.GetNode()->Resolve(second.GetNode()->Text), message);

  // The buffer holds five letters and the terminator. It is freed before GetText, so the text can
  // only come from the node's own copy.
  std::unique_ptr<char16_t[]> stackText(new char16_t[6]{u'l', u'o', u'c', u'a', u'l', 0});
  const Common::Error copied(0x3, stackText.get(), kHere);
  stackText.reset();
  EXPECT_EQ(copied.GetText(), u"local");
  char narrow[] = "narrow \xE9";
  const Common::Error narrowCopy(0x3, narrow, kHere);
  // The last byte is left alone so that the overwritten buffer stays terminated.
  memset(narrow, 'x', sizeof narrow - 1);
  EXPECT_EQ(narrowCopy.GetText(), u"narrow \u00e9");  // each byte widened, no UTF-8 decoding
  // The cast picks the narrow constructor; a bare nullptr would fit both text overloads. A null
  // text leaves Text at 0, which Resolve turns back into null and WidenBytes into an empty string.
  EXPECT_EQ(Common::Error(0x3, static_cast<const char*>(nullptr), kHere).GetText(), u"");
}

TEST(ErrorValues, CloneRendersLikeTheOriginal) {
  const Common::Error error(0x40004, u"inline text", kHere);
  const Common::ErrorNode* node = error.GetNode();
  Common::ErrorNode* clone = node->Kind->Clone(node);
  ASSERT_NE(clone, nullptr);
  // Clone hands out a node whose count is already 1. Adopt takes over that reference without
  // adding one, so the node is freed with this handle.
  const Common::Error cloned = Common::Error::Adopt(clone);
  EXPECT_NE(cloned.GetNode(), node);
  EXPECT_EQ(cloned.GetText(), u"inline text");
  EXPECT_EQ(cloned.GetCode(), 0x40004u);
  EXPECT_EQ(cloned.GetNode()->LocationId, 0x55u);
  // Clone clears the link because it takes no reference on the reason. MakeTopNodeUnique sets it
  // again, with a reference, when a shared node has to change.
  EXPECT_EQ(cloned.GetNode()->Reason, nullptr);
}

TEST(ErrorValues, AddPosixError) {
  Common::Error empty;
  Common::AddPosixError(empty, EACCES);
  EXPECT_EQ(empty.GetCode(), 0xFFF1u);
  const std::string systemText = strerror(EACCES);
  // The characters are converted one at a time, which agrees with the kind's byte widening as long
  // as the system message is ASCII.
  EXPECT_EQ(empty.GetText(), String(systemText.begin(), systemText.end()));

  // A shared top node is cloned: the copy keeps its old reasons.
  Common::Error error(0x40004, u"top", kHere);
  Common::AddPosixError(error, ENOENT);
  // The copy raises the top node's count to 2. The next AddPosixError therefore clones that node
  // and hangs EPERM under the clone, while the copy still leads to ENOENT.
  const Common::Error copy = error;
  Common::AddPosixError(error, EPERM);
  EXPECT_EQ(Number(copy.GetReason(), "code"), static_cast<uint64_t>(ENOENT));
  EXPECT_EQ(Number(error.GetReason(), "code"), static_cast<uint64_t>(EPERM));
  EXPECT_EQ(error.GetText(), u"top");
  EXPECT_NE(error.GetNode(), copy.GetNode());

  // An unshared top node gets its reason replaced.
  Common::Error alone(0x40005, u"alone", kHere);
  Common::AddPosixError(alone, ENOENT);
  const Common::ErrorNode* top = alone.GetNode();
  Common::AddPosixError(alone, EEXIST);
  EXPECT_EQ(alone.GetNode(), top);
  EXPECT_EQ(Number(alone.GetReason(), "code"), static_cast<uint64_t>(EEXIST));
  // The second call replaces ENOENT instead of chaining in front of it, so the EEXIST node has no
  // reason of its own.
  EXPECT_TRUE(alone.GetReason().GetReason().IsEmpty());
}

TEST(ErrorValues, TheErrnoNodeAnswersCodeAndModuleOnly) {
  Common::Error error;
  Common::AddPosixError(error, ENOENT);
  EXPECT_EQ(Number(error, "code"), static_cast<uint64_t>(ENOENT));
  EXPECT_STREQ(Ansi(error, "$module"), Common::StockKind::ModuleIdentity());
  EXPECT_EQ(Ansi(error, "code"), nullptr);
  EXPECT_EQ(Number(error, "other"), 0u);
  EXPECT_EQ(Ansi(error, "other"), nullptr);
  EXPECT_EQ(error.GetNode()->Kind->GetWide(error.GetNode(), "code"), nullptr);
  EXPECT_EQ(error.GetNode()->Kind->GetParamNames(error.GetNode()), "code,$module");
  // The location is taken inside AddPosixError, so the node names that function and not its
  // caller.
  EXPECT_STREQ(error.GetNode()->Function, "AddPosixError");
}

TEST(ErrorValues, StockKindsAnswerModuleOnly) {
  const Common::Error error(0x40004, u"t", kHere);
  EXPECT_EQ(error.GetNode()->Kind->GetParamNames(error.GetNode()), "$module");
  EXPECT_STREQ(Ansi(error, "$module"), Common::StockKind::ModuleIdentity());
  EXPECT_EQ(Number(error, "$module"), 0u);
  EXPECT_EQ(Ansi(error, "code"), nullptr);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // build number after it open.
  EXPECT_EQ(std::string(Common::StockKind::ModuleIdentity()).rfind("talvern_vemo64_", 0), 0u);
}

TEST(ErrorValues, TheOutOfMemoryNode) {
  Common::ErrorNode* node = Common::ErrorNode::GetOutOfMemoryNode();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->Code, 0xFFF2u);
  EXPECT_EQ(node->Reason, nullptr);
  EXPECT_EQ(node->LocationId, 0u);
  EXPECT_EQ(node->File, nullptr);
  EXPECT_EQ(node->Function, nullptr);
  EXPECT_EQ(node->Line, 0u);
  // The node is static and must not reach Destroy. The extra reference pays for the adopted
  // handle: the count rises by one here and falls by one when the handle goes, leaving the node's
  // own reference in place.
  node->AddRef();
  { const Common::Error error = Common::Error::Adopt(node); }
  EXPECT_EQ(Common::ErrorNode::GetOutOfMemoryNode()->Code, 0xFFF2u);
}

TEST(ErrorValues, ALongChainIsReleasedWithoutRecursion) {
  Common::Error chain;
  for (int i = 0; i < 200000; ++i) {
    Common::Error next(0x40004, kHere);
    // The link takes its own reference on the old head, so that head survives when the next line
    // makes the chain handle let go of it. Each node ends with a count of 1, and dropping the
    // handle frees all 200000.
    next.SetReason(chain);
    chain = std::move(next);
  }
  chain = Common::Error();  // a recursive release would overflow the stack here
  EXPECT_TRUE(chain.IsEmpty());
}

TEST(ErrorValues, HighAndLowWords) {
  EXPECT_EQ(Common::HighWord(0x009C0011), 0x9Cu);
  EXPECT_EQ(Common::LowWord(0x009C0011), 0x11u);
  EXPECT_EQ(Common::HighWord(0xFFFF0000), 0xFFFFu);
  EXPECT_EQ(Common::LowWord(0xFFFF0000), 0u);
}

TEST(ErrorValues, InterningGivesOneCopyPerName) {
  std::string name = "some/interned/name.cpp";
  const char* first = Common::InternSourceName(name.c_str());
  ASSERT_NE(first, nullptr);
  name[0] = 'S';
  // The buffer is the same as before but its first letter differs, so a different result shows
  // that names are compared by content, with case, and not by address.
  const char* other = Common::InternSourceName(name.c_str());
  name[0] = 's';
  EXPECT_EQ(Common::InternSourceName(name.c_str()), first);
  EXPECT_NE(other, first);
  EXPECT_STREQ(first, "some/interned/name.cpp");
}

}  // namespace
