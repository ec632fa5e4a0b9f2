// Directory-entry identifiers and their shared blocks.
#include "file/the_identifier.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Covers the basic behaviour of the identifier: which names it returns, what it returns for a
// missing one, and how clones share its block. CloneOf takes ownership of what Clone allocates, so
// the block's count falls again when the returned pointer goes out of scope.
std::unique_ptr<the_identifier> CloneOf(const the_identifier& identifier) {
  return std::unique_ptr<the_identifier>(dynamic_cast<the_identifier*>(identifier.Clone()));
}

TEST(TheIdentifier, KeepsBothNames) {
  const char native[] = "caf\xC3\xA9";
  // The two names differ in length: 4 UTF-16 units against 5 UTF-8 bytes, and sizeof adds the
  // array's zero to make 6.
  const the_identifier identifier(u"caf\u00E9", native, sizeof(native));
  EXPECT_EQ(std::u16string(identifier.GetName()), u"caf\u00E9");
  ASSERT_NE(identifier.GetNativeName(), nullptr);
  EXPECT_EQ(std::memcmp(identifier.GetNativeName(), native, sizeof(native)), 0);
}

TEST(TheIdentifier, CloneSharesTheNamesAndOutlivesTheOriginal) {
  auto original = std::make_unique<the_identifier>(u"entry", "entry", 6);
  std::unique_ptr<the_identifier> clone = CloneOf(*original);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->GetName(), original->GetName());
  EXPECT_EQ(clone->GetNativeName(), original->GetNativeName());
  // The count goes from 2 to 1 here, so the block stays and the clone's pointers remain valid.
  original.reset();
  EXPECT_EQ(std::u16string(clone->GetName()), u"entry");
  EXPECT_STREQ(clone->GetNativeName(), "entry");
}

TEST(TheIdentifier, EitherNameMayBeMissing) {
  const the_identifier nameOnly(u"x", nullptr, 0);
  EXPECT_EQ(std::u16string(nameOnly.GetName()), u"x");
  EXPECT_EQ(nameOnly.GetNativeName(), nullptr);
  const the_identifier nativeOnly(nullptr, "y", 2);
  // A missing UTF-16 name reads as an empty string, while a missing native name reads as null;
  // callers have to test only the native one for null.
  EXPECT_EQ(std::u16string(nativeOnly.GetName()), u"");
  EXPECT_STREQ(nativeOnly.GetNativeName(), "y");
}

TEST(TheIdentifier, IdentifiersWithoutNamesShareOneBlock) {
  // Neither identifier allocates a block: both add a reference to the static empty one, hence the
  // equal pointers.
  const the_identifier first(nullptr, nullptr, 0);
  const the_identifier second(u"", "ignored", 0);
  EXPECT_EQ(first.GetName(), second.GetName());
  EXPECT_EQ(std::u16string(first.GetName()), u"");
  EXPECT_EQ(first.GetNativeName(), nullptr);
  std::unique_ptr<the_identifier> clone = CloneOf(first);
  EXPECT_EQ(clone->GetName(), first.GetName());
}

TEST(TheIdentifier, ClonesMayGoOnAnyThread) {
  const the_identifier original(u"shared", "shared", 7);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&original] {
      for (int i = 0; i < 1000; ++i) {
        // Each clone dies at the end of its iteration, so the threads keep raising and lowering
        // the one shared count.
        std::unique_ptr<the_identifier> clone = CloneOf(original);
        EXPECT_STREQ(clone->GetNativeName(), "shared");
      }
    });
  }
  // Joining comes before the last check and before the original leaves scope, since the threads
  // refer to it.
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(std::u16string(original.GetName()), u"shared");
}

}  // namespace
