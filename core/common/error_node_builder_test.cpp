/*
 * Exercises kinds with named parameters through an example table of two narrow texts, a wide one
 * and a number. Errors are built from the table, then questioned through the node's kind
 * functions, cloned and serialized, and the results are compared with texts and bytes written out
 * by hand. Further cases cover catalog texts, code 0 and an allocation that fails. The order of
 * the table matters: Build takes its arguments in that order, and the names and serialized
 * parameters come out in it.
 */
#include "common/error_node_builder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/alloc_failure_testing.h"
#include "common/catalog.h"
#include "common/serialized_error.h"
#include "common/utf_conversion.h"
#include "testing/byte_pieces.h"

namespace {

using Common::Error;
using Common::ErrorNode;
using Testing::Bytes;
using Testing::Cat;
using Testing::S;

// A kind as a later subsystem writes one: its table and one line. The narrow
// parameter comes first, so the wide one must still come out aligned.
constexpr Common::ErrorParam ExampleParams[] = {
    {"path", Common::ErrorParamType::Narrow},
    {"title", Common::ErrorParamType::Wide},
    {"size", Common::ErrorParamType::Number},
    {"note", Common::ErrorParamType::Narrow},
};
using ExampleError = Common::NamedParamKind<ExampleParams>;

// Every answer of the example kind's node, as one text to compare.
std::string Answers(const ErrorNode* node) {
  // Each name is asked for as all three types, so an answer given under the wrong type shows up
  // too. A missing text prints as "(null)", which keeps it apart from an empty one.
  const Common::ErrorNodeKind& kind = *node->Kind;
  auto ansi = [&](const char* name) {
    const char* value = kind.GetAnsi(node, name);
    return value ? std::string(value) : "(null)";
  };
  auto wide = [&](const char* name) {
    const char16_t* value = kind.GetWide(node, name);
    return value ? Utf16ToUtf8(String(value)) : "(null)";
  };
  std::string out = kind.GetParamNames(node);
  for (const char* name : {"path", "title", "size", "note", "other", "$module"}) {
    out += std::string(" | ") + name + ": " + ansi(name) + " " + wide(name) + " " +
           std::to_string(kind.GetNumber(node, name));
  }
  return out;
}

TEST(NamedParamKind, BuildsClonesAnswersAndSerializes) {
  char path[] = "/tmp/a b";
  String title = u"r\u00e9sum\u00e9";
  // The number needs more than 32 bits (0x123456789 is 4886718345), so a slot cut to 32 bits would
  // show. The last argument leaves the note without a text.
  Error error = ExampleError::Build(0x40007, Common::ErrorLocation{0x77, "src/x.cpp", "Open", 9},
                                    u"cannot open", path, title.c_str(), 0x123456789u, nullptr);
  // The texts were copied: the caller's buffers may change or go.
  path[0] = 'X';
  title[0] = u'X';

  const std::string module = Common::StockKind::ModuleIdentity();
  const std::string expected =
      "path,title,size,note,$module"
      " | path: /tmp/a b (null) 0 | title: (null) r\u00e9sum\u00e9 0"
      " | size: (null) (null) 4886718345 | note: (null) (null) 0 | other: (null) (null) 0"
      " | $module: " +
      module + " (null) 0";
  const ErrorNode* node = error.GetNode();
  ASSERT_EQ(error.GetCode(), 0x40007u);
  EXPECT_EQ(error.GetText(), u"cannot open");
  EXPECT_EQ(Answers(node), expected);
  // The path takes 9 bytes with its terminator. Copied in table order, it would push the title to
  // an odd address; BuildNode avoids this by placing wide texts first.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(node->Kind->GetWide(node, "title")) % 2, 0u);
  EXPECT_EQ(node->Kind->GetAnsi(node, nullptr), nullptr);

  // A clone is a byte copy that answers alike once the original is gone.
  Error clone = Error::Adopt(node->Kind->Clone(node));
  // Frees the original node. The clone still answers because its copied texts are stored as
  // offsets into its own block, not as addresses.
  error = Error();
  ASSERT_FALSE(clone.IsEmpty());
  EXPECT_EQ(clone.GetText(), u"cannot open");
  EXPECT_EQ(Answers(clone.GetNode()), expected);

  // clang-format off
  const Bytes serialized = Cat({
      {0x01},
      {0x07, 0x00, 0x04, 0x00},
      {0x77, 0, 0, 0, 0, 0, 0, 0},
      S("cannot open"), {0x00},
      S("path"), {0x00, 'A'}, S("/tmp/a b"), {0x00},
      S("title"), {0x00, 'W', 'r', 0xC3, 0xA9, 's', 'u', 'm', 0xC3, 0xA9, 0x00},
      S("size"), {0x00, 'N', 0x89, 0x67, 0x45, 0x23, 0x01, 0, 0, 0},
      S("note"), {0x00, 'N', 0, 0, 0, 0, 0, 0, 0, 0},  // no text: asked last as a number
      S("$module"), {0x00, 'A'}, S(module), {0x00},
      S("$file"), {0x00, 'A'}, S("src/x.cpp"), {0x00},
      S("$func"), {0x00, 'A'}, S("Open"), {0x00},
      S("$line"), {0x00, 'N', 0x09, 0, 0, 0, 0, 0, 0, 0},
      {0x00},
  });
  // clang-format on
  uint32_t size = 0;
  // In the expected bytes numbers stand low byte first, so code 0x40007 begins with 07 00 04 00,
  // and the UTF-16 title appears as UTF-8.
  auto bytes = Common::SerializeError(clone, size);
  EXPECT_EQ(Bytes(bytes.get(), bytes.get() + size), serialized);
}

TEST(NamedParamKind, CatalogTextsAreReferencedAndCodeZeroIsSuccess) {
  // One catalog message serves as both the error text and the title, so the head's Text field and
  // a parameter slot are both checked for holding the plain address.
  const char16_t* message = GetMessage(Common::Msg::NotEnoughMemory);
  Error error = ExampleError::Build(2, TALVERN_LOCATION, message, "p", message, 1, "n");
  const ErrorNode* node = error.GetNode();
  EXPECT_EQ(node->Text, reinterpret_cast<uintptr_t>(message));
  EXPECT_EQ(node->Kind->GetWide(node, "title"), message);
  EXPECT_STREQ(node->Function, "TestBody");
  EXPECT_TRUE(ExampleError::Build(0, TALVERN_LOCATION, u"t", "p", u"w", 1, "n").IsEmpty());
}

class NamedParamKindWithFailingAllocations : public ::testing::Test {
 protected:
  // TearDown runs even when an assertion ends the test early, so injected failures cannot leak
  // into later tests.
  void TearDown() override { Common::Testing::StopFailingAllocations(); }
};

TEST_F(NamedParamKindWithFailingAllocations, AnUnbuildableNodeIsTheOutOfMemoryNode) {
  Common::Testing::FailAllocations(0);
  Error error = ExampleError::Build(3, TALVERN_LOCATION, u"t", "p", u"w", 1, "n");
  // The requested code 3 is lost with the node; the handle holds a counted reference to the shared
  // one.
  EXPECT_EQ(error.GetNode(), ErrorNode::GetOutOfMemoryNode());
}

}  // namespace
