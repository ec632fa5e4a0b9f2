#pragma once

// Names read through registry handles, for tests.

#include <memory>
#include <vector>

#include "common/registry/registry.h"

namespace RegistryTesting {

inline String NameOf(Common::RegKey& key) {
  String name;
  key.GetName(name);
  return name;
}

inline String NameOf(Common::RegValue& value) {
  String name;
  value.GetName(name);
  return name;
}

// The names of the key's subkeys in listing order, each opened through the
// iterator; "(none)" for one that does not open.
inline std::vector<String> SubkeyNames(Common::RegKey& key) {
  std::vector<String> names;
  std::unique_ptr<Common::RegKey::KeyIterator> keys = key.CreateKeyIterator();
  for (; keys && keys->IsValid(); keys->Next()) {
    std::unique_ptr<Common::RegKey> subkey = keys->OpenCurrent();
    names.push_back(subkey ? NameOf(*subkey) : u"(none)");
  }
  return names;
}

}  // namespace RegistryTesting
