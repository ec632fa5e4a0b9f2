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

// The names of the entries an iterator lists, each opened through it;
// "(none)" for one that does not open.
template <class Iterator>
std::vector<String> ListedNames(std::unique_ptr<Iterator> entries) {
  std::vector<String> names;
  for (; entries && entries->IsValid(); entries->Next()) {
    auto entry = entries->OpenCurrent();
    names.push_back(entry ? NameOf(*entry) : u"(none)");
  }
  return names;
}

// The names of the key's subkeys (values) in listing order.
inline std::vector<String> SubkeyNames(Common::RegKey& key) {
  return ListedNames(key.CreateKeyIterator());
}
inline std::vector<String> ValueNames(Common::RegKey& key) {
  return ListedNames(key.CreateValueIterator());
}

}  // namespace RegistryTesting
