// Making sure a directory exists, with every missing ancestor.
#include <memory>
#include <vector>

#include "file/file_utilities.h"

namespace {

// A creation that finds the directory there already counts as success,
// however the directory wraps the error: another process may have won the
// race to create it.
bool IsCreated(const Common::Error& error) {
  for (const Common::ErrorNode* node = error.GetNode(); node != nullptr; node = node->Reason) {
    if (node->Code == FileErrorAlreadyExists) {
      return true;
    }
  }
  return error.IsEmpty();
}

Common::Error CreateSelf(rio_dir& directory, const access_rights* rights) {
  static_cast<o_dir&>(directory).CreateDir(u".", rights);
  return TakeLastError(directory);
}

Common::Error EnsureExists(rio_dir& directory, const access_rights* rights) {
  if (const std::unique_ptr<i_dir::iterator> self(directory.GetSelfIterator()); self != nullptr) {
    return Common::Error();
  }
  std::unique_ptr<rio_dir> parent(directory.OpenSubDir(u".."));
  Common::Error error = CreateSelf(directory, rights);
  if (IsCreated(error)) {
    return Common::Error();
  }
  if (parent == nullptr) {
    return error;
  }

  // The missing ancestors found so far, nearest first; the directory itself
  // stands before them all.
  std::vector<std::unique_ptr<rio_dir>> missing;
  for (;;) {
    rio_dir& child = missing.empty() ? directory : *missing.back();
    // At the root ".." is the root itself, which ends the climb here.
    if (parent->IsSameOrParent(&child) != 1) {
      return error;
    }
    const char16_t* path = parent->GetPathText();
    if (path == nullptr || *path == u'\0') {
      return error;
    }
    error = CreateSelf(*parent, rights);
    if (IsCreated(error)) {
      break;
    }
    rio_dir* grandparent = parent->OpenSubDir(u"..");
    missing.push_back(std::move(parent));
    parent.reset(grandparent);
    if (parent == nullptr) {
      return error;
    }
  }

  for (auto ancestor = missing.rbegin(); ancestor != missing.rend(); ++ancestor) {
    error = CreateSelf(**ancestor, rights);
    if (!IsCreated(error)) {
      return error;
    }
  }
  error = CreateSelf(directory, rights);
  return IsCreated(error) ? Common::Error() : error;
}

}  // namespace

Common::Error EnsureDirectoryExists(rio_dir& directory, const access_rights* rights) {
  Common::Error error = EnsureExists(directory, rights);
  directory.SetLastError(Common::Error());
  return error;
}
