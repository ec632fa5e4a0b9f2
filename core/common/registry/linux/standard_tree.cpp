/*
 * Builds the fixed tree that ties registry paths to directories of key files, one recursive
 * insertion for each mapped path.
 */
#include "standard_tree.h"

#include <algorithm>

#include "common/assert.h"

namespace Common::Registry {

void Insert(StandardTree& entry, const String& path, const RegistryDirInitializer& initializer) {
  TALVERN_ASSERT(!entry.IsLeaf());
  size_t separator = path.find(u'\\');
  String name = path.substr(0, separator);
  TALVERN_ASSERT(!name.empty());
  // This is the last part of the path, with or without one trailing backslash.
  if (separator == String::npos || separator + 1 == path.size()) {
    entry.Children.push_back({name, {}, initializer});
    return;
  }
  auto child =
      std::find_if(entry.Children.begin(), entry.Children.end(),
                   [&name](const StandardTree& candidate) { return candidate.Name == name; });
  if (child == entry.Children.end()) {
    entry.Children.push_back({name, {}, std::nullopt});
    // push_back may move the elements, so the iterator is taken anew.
    child = entry.Children.end() - 1;
  }
  Insert(*child, path.substr(separator + 1), initializer);
}

StandardTree CreateStandardTree(const String& rootDirectory, const String& vendor) {
  const String suffix = u".config";
  StandardTree tree{u"root", {}, std::nullopt};
  Insert(tree, u"HKEY_LOCAL_MACHINE\\Software\\" + vendor, {rootDirectory, String(), suffix});
  // "Software" exists by now and is reused, so it ends up with two children: the vendor's leaf and
  // the inner entry "Policies".
  Insert(tree, u"HKEY_LOCAL_MACHINE\\Software\\Policies\\" + vendor,
         {rootDirectory + u"/Policies", String(), suffix});
  Insert(tree, u"HKEY_CLASSES_ROOT", {rootDirectory + u"/ClassesRoot", String(), suffix});
  Insert(tree, u"HKEY_USERS", {rootDirectory + u"/Users", String(), suffix});
  return tree;
}

}  // namespace Common::Registry
