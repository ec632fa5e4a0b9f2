/*
 * Assembles a registry and opens one of its top-level keys. CreateRegistry gathers the machine
 * root, the current user's mapping and a directory object of "/", then hands them to
 * DoCreateRegistry, which builds the root node over them and opens the key named by the handle.
 * Ownership of the tree and directory objects moves along that path.
 */
#include "create_registry.h"

#include <utility>

#include "common/registry/registry_errors.h"
#include "common_dir_item.h"
#include "file/file_utilities.h"
#include "file/posix_dir.h"
#include "mem_item.h"
#include "node.h"
#include "reg_key_impl.h"
#include "registry_error.h"
#include "registry_roots.h"

namespace Common::Registry {

namespace {

// Null marks an unknown handle, which DoCreateRegistry turns into its error before building
// anything.
const char16_t* TopLevelName(uint32_t root) {
  switch (root) {
    case HKEY_CLASSES_ROOT:
      return u"HKEY_CLASSES_ROOT";
    case HKEY_CURRENT_USER:
      return u"HKEY_CURRENT_USER";
    case HKEY_LOCAL_MACHINE:
      return u"HKEY_LOCAL_MACHINE";
    case HKEY_USERS:
      return u"HKEY_USERS";
    default:
      return nullptr;
  }
}

}  // namespace

Error DoCreateRegistry(std::unique_ptr<RegKey>& key, uint32_t root,
                       std::unique_ptr<rio_dir> rootDirectory, std::unique_ptr<StandardTree> tree) {
  const char16_t* topLevelName = TopLevelName(root);
  if (!rootDirectory || !topLevelName) {
    return MakeRegistryError(RegistryErrorInvalidInitializer, TALVERN_LOCATION);
  }
  // The factory gets its own object over the same directory, because rootDirectory goes when this
  // function returns.
  std::unique_ptr<rio_dir> fabDirectory(rootDirectory->OpenSubDir(u"."));
  auto rootNode = std::make_shared<Node>(
      u"root", nullptr,
      CreateRootItem(std::move(tree), CreateCommonDirItemFab(std::move(fabDirectory))));
  // The key that is opened holds the root node through its parent chain.
  return CreateRegKey(std::move(rootNode))->OpenSubkey(topLevelName, key);
}

Error CreateRegistry(uint32_t root, std::unique_ptr<RegKey>& key) {
  const String machineRoot = GetMachineRoot();
  auto tree = std::make_unique<StandardTree>(CreateStandardTree(machineRoot, GetVendorWord()));
  // With these affixes a file ".hkcu_X.config" in the user's directory is the key X under
  // HKEY_CURRENT_USER.
  Insert(*tree, u"HKEY_CURRENT_USER", {GetUserDirectory(machineRoot), u".hkcu_", u".config"});

  std::unique_ptr<posix_dir> currentDirectory = posix_dir::OpenCurrentDir();
  if (!currentDirectory) {
    return MakeRegistryError(RegistryErrorInvalidInitializer, TALVERN_LOCATION);
  }
  std::unique_ptr<rio_dir> rootDirectory(currentDirectory->OpenSubDir(u"/"));
  if (currentDirectory->HasError()) {
    return TakeLastError(*currentDirectory);
  }
  return DoCreateRegistry(key, root, std::move(rootDirectory), std::move(tree));
}

}  // namespace Common::Registry
