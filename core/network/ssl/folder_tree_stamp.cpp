#include "folder_tree_stamp.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "file/dir.h"
#include "file/error_codes.h"
#include "file/file_name_conversion.h"
#include "file/posix_dir.h"

namespace Network {
namespace {

uint64_t Milliseconds(const timespec& time) {
  return static_cast<uint64_t>(time.tv_sec) * 1000 + static_cast<uint64_t>(time.tv_nsec) / 1000000;
}

// What a link leads to; left at 0 when it leads nowhere that can be read,
// which the loader then cannot read either.
void AddLinkTarget(FolderEntryStamp& entry, const String& path) {
  const std::optional<std::string> native = FileNameToNative(path.c_str());
  struct stat status {};
  if (!native || ::stat(native->c_str(), &status) != 0) {
    return;
  }
  entry.TargetInode = status.st_ino;
  entry.TargetSize = static_cast<uint64_t>(status.st_size);
  entry.TargetModificationTime = Milliseconds(status.st_mtim);
  entry.TargetChangeTime = Milliseconds(status.st_ctim);
}

// The entry the iterator stands on, or nullopt when its status cannot be read.
std::optional<FolderEntryStamp> StampEntry(i_dir::iterator& iterator, String name,
                                           const String& fullPath) {
  FolderEntryStamp entry;
  entry.Name = std::move(name);
  entry.Type = iterator.GetType();
  entry.Inode = iterator.GetInode();
  entry.Size = iterator.GetSize();
  entry.ModificationTime = iterator.GetModificationTime();
  entry.ChangeTime = iterator.GetChangeTime();
  if (iterator.HasError()) {
    return std::nullopt;
  }
  if (entry.Type == EntryTypeSymbolicLink) {
    AddLinkTarget(entry, fullPath);
  }
  return entry;
}

}  // namespace

uint64_t FolderTreeStamp::Newest() const {
  uint64_t newest = 0;
  for (const FolderEntryStamp& entry : Entries) {
    newest = std::max({newest, entry.ModificationTime, entry.ChangeTime,
                       entry.TargetModificationTime, entry.TargetChangeTime});
  }
  return newest;
}

bool IsSameTree(const FolderTreeStamp& a, const FolderTreeStamp& b) {
  return a.Complete && b.Complete && a.Entries == b.Entries;
}

FolderTreeStamp StampFolderTree(const String& path) {
  FolderTreeStamp stamp;
  const std::unique_ptr<posix_dir> current = posix_dir::OpenCurrentDir();
  if (!current) {
    throw std::bad_alloc();
  }
  const std::unique_ptr<i_dir::iterator> self(current->GetIterator(path.c_str()));
  if (!self) {
    // A folder that does not exist is a state like any other; one that
    // cannot be looked at tells nothing.
    stamp.Complete = current->GetLastError().GetCode() == FileErrorDoesNotExist;
    return stamp;
  }
  std::optional<FolderEntryStamp> root = StampEntry(*self, String(), path);
  if (!root) {
    stamp.Complete = false;
    return stamp;
  }
  const bool isDirectory = root->Type == EntryTypeDirectory;
  stamp.Entries.push_back(std::move(*root));
  if (!isDirectory) {
    return stamp;
  }

  // Directories still to list, with their names below the folder. A list
  // rather than recursion, so a deep tree cannot exhaust the stack.
  std::vector<std::pair<std::unique_ptr<i_dir>, String>> pending;
  pending.emplace_back(current->OpenSubDir(path.c_str()), String());
  while (!pending.empty()) {
    auto [directory, prefix] = std::move(pending.back());
    pending.pop_back();
    const std::unique_ptr<i_dir::iterator> entries(directory ? directory->GetIterator() : nullptr);
    if (!entries) {
      stamp.Complete = false;
      continue;
    }
    const String directoryPath = directory->GetPathText() ? directory->GetPathText() : u"";
    for (; !entries->HasError(); entries->Next()) {
      const String entryName = entries->GetName();
      String name = prefix.empty() ? entryName : prefix + u"/" + entryName;
      std::optional<FolderEntryStamp> entry =
          StampEntry(*entries, std::move(name), directoryPath + entryName);
      if (!entry) {
        break;
      }
      if (entry->Type == EntryTypeDirectory) {
        pending.emplace_back(directory->OpenSubDir(entries.get()), entry->Name);
      }
      stamp.Entries.push_back(std::move(*entry));
    }
    if (entries->GetLastError().GetCode() != FileErrorEndOfFile) {
      stamp.Complete = false;
    }
  }
  std::sort(stamp.Entries.begin(), stamp.Entries.end(),
            [](const FolderEntryStamp& a, const FolderEntryStamp& b) { return a.Name < b.Name; });
  return stamp;
}

}  // namespace Network
