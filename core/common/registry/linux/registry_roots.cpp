/*
 * Decides in which directories the registry keeps its key files. A caller gets the machine root
 * first and passes it to the user lookup, which falls back to it when no home is known. Roots set
 * by a test win over both and are shared by the whole process under one lock.
 */
#include "registry_roots.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "common/catalog.h"
#include "common/registry/registry_testing.h"
#include "common/user_account.h"
#include "file/file_name_conversion.h"
#include "read_cache.h"

namespace Common::Registry {

namespace {

constexpr uint32_t VendorWordMessage = 11;

// The roots that tests set. Never freed: a registry may be opened late in
// the process's exit.
struct RootOverrides {
  std::mutex Lock;
  std::optional<String> MachineRoot;    // guarded by Lock
  std::optional<String> UserDirectory;  // guarded by Lock
};

// The static is initialized once, even when threads race to the first call.
RootOverrides& Overrides() {
  static RootOverrides* overrides = new RootOverrides;
  return *overrides;
}

}  // namespace

String GetMachineRoot() {
  RootOverrides& overrides = Overrides();
  std::lock_guard guard(overrides.Lock);
  return overrides.MachineRoot.value_or(u"/etc/Korvane");
}

String GetVendorWord() {
  // A message that is not in the catalog gives an empty word.
  const char16_t* vendor = GetMessage(VendorWordMessage);
  return vendor ? String(vendor) : String();
}

// Home "/home/user" and vendor "Vendor" give "/home/user/.Vendor".
String UserDirectoryFor(const std::optional<std::string>& accountHome, const char* homeVariable,
                        const String& machineRoot, const String& vendor) {
  String home;
  if (accountHome) {
    home = FileNameFromNative(accountHome->c_str());
  } else if (homeVariable) {
    home = FileNameFromNative(homeVariable);
  }
  return home.empty() ? machineRoot : home + u"/." + vendor;
}

// The inner block releases the lock before the account lookup, which needs none of the guarded
// state.
String GetUserDirectory(const String& machineRoot) {
  {
    RootOverrides& overrides = Overrides();
    std::lock_guard guard(overrides.Lock);
    if (overrides.UserDirectory) {
      return *overrides.UserDirectory;
    }
  }
  UserAccountInfo account;
  std::optional<std::string> accountHome;
  if (GetUserInfoByUid(getuid(), account)) {
    accountHome = account.HomeDirectory;
  }
  return UserDirectoryFor(accountHome, accountHome ? nullptr : std::getenv("HOME"), machineRoot,
                          GetVendorWord());
}

}  // namespace Common::Registry

void Common::Testing::SetRegistryRoots(std::optional<String> machineRoot,
                                       std::optional<String> userDirectory) {
  {
    auto& overrides = Registry::Overrides();
    std::lock_guard guard(overrides.Lock);
    overrides.MachineRoot = std::move(machineRoot);
    overrides.UserDirectory = std::move(userDirectory);
  }
  // Reads cached under the old roots must not answer for the new ones.
  Registry::ClearReadCache();
}
