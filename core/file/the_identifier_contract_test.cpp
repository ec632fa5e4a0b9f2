// The identifier of a directory entry: both names in one block that every
// clone shares, alive while any identifier refers to it.
#include "file/the_identifier.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Checks the identifier through its public calls, mostly by comparing the pointers that GetName
// and GetNativeName return: equal pointers mean one shared block, different ones mean separate
// blocks. CloneOf turns the owning raw pointer from Clone into a unique_ptr of the concrete type,
// so each test can end a clone's life at a chosen moment and read the names through those that
// remain.
std::unique_ptr<the_identifier> CloneOf(const the_identifier& identifier) {
  file_identifier* clone = identifier.Clone();
  EXPECT_NE(clone, nullptr);
  return std::unique_ptr<the_identifier>(dynamic_cast<the_identifier*>(clone));
}

TEST(TheIdentifierContract, KeepsTheNamesAsGiven) {
  struct Case {
    const char* Name;
    const char16_t* Wide;
    std::string Native;  // the count passed is its size
    std::u16string WideAfter;
    bool HasNative;
  };
  // The native count includes the terminating zero where there is one: "file" passes 5 bytes, and
  // a, 0xFF, b and the zero make 4. The constructor adds a terminator to the UTF-16 name only.
  const Case cases[] = {
      {"both names, native with its zero", u"file", std::string("file", 5), u"file", true},
      {"undecodable native bytes", u"a\uF8FFb", std::string("a\xFF" "b", 4), u"a\uF8FFb", true},
      {"no UTF-16 name", nullptr, std::string("x", 2), u"", true},
      {"empty UTF-16 name", u"", std::string("x", 2), u"", true},
      {"no native bytes", u"name", std::string(), u"name", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // data() of an empty string is not null, so the case without native bytes passes nullptr
    // explicitly.
    the_identifier identifier(c.Wide, c.Native.empty() ? nullptr : c.Native.data(),
                              c.Native.size());
    ASSERT_NE(identifier.GetName(), nullptr);
    EXPECT_EQ(std::u16string(identifier.GetName()), c.WideAfter);
    if (c.HasNative) {
      ASSERT_NE(identifier.GetNativeName(), nullptr);
      // Comparing by count covers the zero byte as well, and does not stop early as a string
      // comparison would.
      EXPECT_EQ(std::memcmp(identifier.GetNativeName(), c.Native.data(), c.Native.size()), 0);
      EXPECT_NE(identifier.GetNativeName(), c.Native.data()) << "the bytes are copied";
    } else {
      EXPECT_EQ(identifier.GetNativeName(), nullptr);
    }
  }
  // A native pointer with a count of 0 gives no native name.
  the_identifier none(u"n", "ignored", 0);
  EXPECT_EQ(none.GetNativeName(), nullptr);
}

TEST(TheIdentifierContract, ACloneSharesTheBlockAndOutlivesTheOriginal) {
  auto original = std::make_unique<the_identifier>(u"entry", "entry", 6);
  std::unique_ptr<the_identifier> clone = CloneOf(*original);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->GetName(), original->GetName());
  EXPECT_EQ(clone->GetNativeName(), original->GetNativeName());
  // A clone of a clone refers to the same block, whose count is now 3. Resetting the original
  // leaves 2 and resetting the first clone leaves 1, so the names must still be readable through
  // the second.
  std::unique_ptr<the_identifier> second = CloneOf(*clone);
  original.reset();
  EXPECT_EQ(std::u16string(clone->GetName()), u"entry");
  EXPECT_STREQ(clone->GetNativeName(), "entry");
  clone.reset();
  EXPECT_STREQ(second->GetNativeName(), "entry");
}

TEST(TheIdentifierContract, IdentifiersWithoutNamesShareOneBlock) {
  // A null name and an empty one both count as no name when the native count is 0, whatever the
  // native pointer is.
  the_identifier first(nullptr, nullptr, 0);
  the_identifier second(u"", "unused", 0);
  EXPECT_EQ(first.GetName(), second.GetName());
  EXPECT_EQ(std::u16string(first.GetName()), u"");
  EXPECT_EQ(first.GetNativeName(), nullptr);
  std::unique_ptr<the_identifier> clone = CloneOf(first);
  EXPECT_EQ(clone->GetName(), first.GetName());
  // Two identifiers with names have blocks of their own.
  the_identifier a(u"same", "same", 5);
  // Equal names are not looked up or merged; only cloning shares a block that holds names.
  the_identifier b(u"same", "same", 5);
  EXPECT_NE(a.GetName(), b.GetName());
}

TEST(TheIdentifierContract, ClonesMayBeMadeAndDestroyedOnAnyThread) {
  auto original = std::make_unique<the_identifier>(u"shared", "shared", 7);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The threads capture the original by reference, so it must stay alive until they are joined.
    threads.emplace_back([&original] {
      std::vector<std::unique_ptr<file_identifier>> clones;
      for (int i = 0; i < 2000; ++i) {
        clones.emplace_back(original->Clone());
        // At 17 clones the 8 oldest go and 9 stay, so increments and decrements from the four
        // threads interleave instead of running in two separate phases.
        if (clones.size() > 16) {
          clones.erase(clones.begin(), clones.begin() + 8);
        }
      }
    });
  }
  std::unique_ptr<the_identifier> kept = CloneOf(*original);
  for (std::thread& thread : threads) {
    thread.join();
  }
  // With the threads joined, their clones are gone and the count is 2. This reset leaves the kept
  // clone as the last holder, which reads the names correctly only if no increment was lost.
  original.reset();
  EXPECT_STREQ(kept->GetNativeName(), "shared");
}

}  // namespace
