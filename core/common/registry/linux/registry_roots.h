#pragma once

// Where the registry lives on disk: the machine's registry root and the
// directory of the current user's key files.

#include <optional>
#include <string>

#include "common/text.h"

namespace Common::Registry {

// "/etc/Korvane", unless a test set another (registry_testing.h).
String GetMachineRoot();

// The current user's directory: a test's choice, else UserDirectoryFor the
// account of the real uid, "HOME" and the machine root.
String GetUserDirectory(const String& machineRoot);

// The vendor word of the catalog, which names the vendor's key under
// "Software" and the user's hidden directory.
String GetVendorWord();

// The user directory from what was found: the account's home when the
// account lookup succeeded (accountHome set), else homeVariable; a home
// that is there and not empty gives home + "/." + vendor, anything else
// machineRoot. An account whose home is empty does not fall back to
// homeVariable.
String UserDirectoryFor(const std::optional<std::string>& accountHome, const char* homeVariable,
                        const String& machineRoot, const String& vendor);

}  // namespace Common::Registry
