#pragma once

// The fixed upper levels of every registry: which registry paths are mapped
// onto which directories of key files.

#include <optional>
#include <vector>

#include "common/text.h"
#include "item.h"

namespace Common::Registry {

// An inner entry has children (kept in insertion order); a leaf has the
// directory its key files lie in.
struct StandardTree {
  String Name;
  std::vector<StandardTree> Children;
  std::optional<RegistryDirInitializer> Leaf;

  bool IsLeaf() const { return Leaf.has_value(); }
};

// The tree named "root" with HKEY_LOCAL_MACHINE\Software\<vendor> and
// HKEY_LOCAL_MACHINE\Software\Policies\<vendor> over rootDirectory and its
// "Policies", HKEY_CLASSES_ROOT over "ClassesRoot" and HKEY_USERS over
// "Users" in it; every key file is named by its key and ".config".
StandardTree CreateStandardTree(const String& rootDirectory, const String& vendor);

// Adds a leaf at the "\"-separated path below the inner entry, making the
// inner entries on the way (found by exact name) as needed. A leaf of the
// same name is not looked for.
void Insert(StandardTree& entry, const String& path, const RegistryDirInitializer& initializer);

}  // namespace Common::Registry
