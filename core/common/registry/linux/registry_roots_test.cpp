/*
 * Checks the choice of the user directory as a pure function of its inputs, then the process-wide
 * overrides that tests set and clear.
 */
#include "registry_roots.h"

#include <gtest/gtest.h>

#include "common/registry/registry_testing.h"
#include "common/utf_conversion.h"

namespace Common::Registry {
namespace {

TEST(UserDirectory, IsTheAccountsHomeElseHomeOnlyWhenTheLookupFailedElseTheMachineRoot) {
  struct Case {
    const char* Label;
    std::optional<std::string> AccountHome;
    const char* HomeVariable;
    String Expected;
  };
  // An unset account home means that the lookup failed; an empty one means that it succeeded
  // without a home. Only the first lets the variable count.
  const Case cases[] = {
      {"account home", "/home/user", "/tmp/h", u"/home/user/.Vendor"},
      {"account home, no HOME", "/home/user", nullptr, u"/home/user/.Vendor"},
      {"lookup failed, HOME set", std::nullopt, "/tmp/h", u"/tmp/h/.Vendor"},
      {"lookup failed, HOME unset", std::nullopt, nullptr, u"/etc/Root"},
      {"lookup failed, HOME empty", std::nullopt, "", u"/etc/Root"},
      // An account without a home does not fall back to HOME.
      {"account without home", "", "/tmp/h", u"/etc/Root"},
  };
  for (const Case& c : cases) {
    // Both sides become UTF-8 so that a failure prints readable text.
    EXPECT_EQ(Utf16ToUtf8(UserDirectoryFor(c.AccountHome, c.HomeVariable, u"/etc/Root", u"Vendor")),
              Utf16ToUtf8(c.Expected))
        << c.Label;
  }
}

TEST(RegistryRoots, TestsChooseBothRootsAndCanRestoreThem) {
  Testing::SetRegistryRoots(u"/tmp/machine", u"/tmp/user");
  EXPECT_EQ(GetMachineRoot(), u"/tmp/machine");
  // The override is returned as it is, without the vendor suffix.
  EXPECT_EQ(GetUserDirectory(GetMachineRoot()), u"/tmp/user");
  // Later tests in the process would otherwise keep these roots.
  Testing::SetRegistryRoots(std::nullopt, std::nullopt);
  EXPECT_EQ(GetMachineRoot(), u"/etc/Korvane");
  EXPECT_EQ(GetVendorWord(), u"Korvane");
}

}  // namespace
}  // namespace Common::Registry
