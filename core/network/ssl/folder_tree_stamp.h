#pragma once

// What a folder tree looks like on disk, as a value to compare: for the
// folder and every directory and file below it, its name, type, inode, size,
// modification and change times. Two stamps of a tree that nothing changed
// are equal; a file written, replaced, added or removed anywhere in the tree
// gives another stamp, as far as the file times tell the change apart (a
// write in the same tick as the stamp may go unseen: see Newest).
//
// An entry that is a symbolic link also carries the status of what it leads
// to, since the certificate loader opens files through links.
//
// Values; StampFolderTree takes no lock and may run on any thread.

#include <cstdint>
#include <vector>

#include "common/text.h"

namespace Network {

struct FolderEntryStamp {
  // The path below the folder, "/" between components; empty for the folder
  // itself.
  String Name;
  uint32_t Type = 0;
  uint64_t Inode = 0;
  uint64_t Size = 0;
  // Milliseconds since 1970.
  uint64_t ModificationTime = 0;
  uint64_t ChangeTime = 0;
  // For a symbolic link, the same of its target; all 0 when it leads
  // nowhere.
  uint64_t TargetInode = 0;
  uint64_t TargetSize = 0;
  uint64_t TargetModificationTime = 0;
  uint64_t TargetChangeTime = 0;

  friend bool operator==(const FolderEntryStamp&, const FolderEntryStamp&) = default;
};

struct FolderTreeStamp {
  // Ordered by name; empty when the folder does not exist.
  std::vector<FolderEntryStamp> Entries;
  // False when a part of the tree could not be listed or its status not
  // read: such a stamp says nothing and equals no other.
  bool Complete = true;

  // The latest modification or change time of any entry (links' targets
  // included); 0 for an empty stamp.
  uint64_t Newest() const;
};

// Both complete and with the same entries.
bool IsSameTree(const FolderTreeStamp& a, const FolderTreeStamp& b);

// The stamp of the entry at the absolute path and, when it is a directory,
// of everything below it. Symbolic links to directories are not descended.
// Throws only std::bad_alloc.
FolderTreeStamp StampFolderTree(const String& path);

}  // namespace Network
