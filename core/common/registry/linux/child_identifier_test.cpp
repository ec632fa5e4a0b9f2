// Identifiers of the children of one key: sort and name, case ignored.
#include "child_identifier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/assert_testing.h"

namespace {

using Common::Registry::IdentifiersMatch;
using Common::Registry::KEY;
using Common::Registry::MakeChildIdentifier;
using Common::Registry::Sort;
using Common::Registry::VALUE;

// The name goes in unchanged, so "Port" gives "kPort"; case is folded only in IdentifiersMatch. An
// empty name still leaves the sort letter.
TEST(ChildIdentifier, TheSortAndTheNameMakeTheIdentifier) {
  EXPECT_EQ(MakeChildIdentifier(KEY, u"Port"), u"kPort");
  EXPECT_EQ(MakeChildIdentifier(VALUE, u"port"), u"vport");
  EXPECT_EQ(MakeChildIdentifier(KEY, u""), u"k");
}

TEST(ChildIdentifier, NamesMatchWithoutRegardToCaseWithinOneSort) {
  struct Case {
    Sort LeftSort;
    const char16_t* LeftName;
    Sort RightSort;
    const char16_t* RightName;
    bool Match;
  };
  // The sort letter keeps a key and a value apart: key Port and value Port become KPORT and VPORT
  // once upper-cased, which differ although the names are equal.
  const Case cases[] = {
      {KEY, u"Port", KEY, u"PORT", true},
      {KEY, u"Port", KEY, u"port", true},
      {VALUE, u"port", VALUE, u"Port", true},
      {KEY, u"Port", VALUE, u"port", false},
      {KEY, u"Port", VALUE, u"Port", false},
      {KEY, u"Port", KEY, u"Ports", false},
      {KEY, u"", KEY, u"", true},
      // Beyond ASCII: the root locale's mapping, whatever the process locale.
      {KEY, u"stra\u00dfe", KEY, u"STRASSE", true},
      {VALUE, u"\u00e9t\u00e9", VALUE, u"\u00c9T\u00c9", true},
      {VALUE, u"title", VALUE, u"T\u0130TLE", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.LeftSort << " " << c.RightSort << " case " << (&c - cases));
    const String left = MakeChildIdentifier(c.LeftSort, c.LeftName);
    const String right = MakeChildIdentifier(c.RightSort, c.RightName);
    EXPECT_EQ(IdentifiersMatch(left, right), c.Match);
    // Swapping the arguments must not change the answer.
    EXPECT_EQ(IdentifiersMatch(right, left), c.Match);
  }
}

TEST(ChildIdentifier, AnotherSortIsReported) {
  std::vector<std::string> reported;
  Common::Testing::SetAssertionObserver([&](const char* expression, const char*, int, const char*) {
    reported.emplace_back(expression != nullptr ? expression : "");
  });
  // The returned identifier is ignored, since only the report made on the way matters here.
  MakeChildIdentifier(static_cast<Sort>(2), u"x");
  // The observer holds a reference to the local vector, so it is taken out before that vector
  // goes.
  Common::Testing::SetAssertionObserver({});
  // This is the source text of the condition in MakeChildIdentifier: rewording the assertion there
  // means changing it here too.
  EXPECT_EQ(reported, std::vector<std::string>{"sort == KEY || sort == VALUE"});
}

}  // namespace
