#pragma once

// The two iterators of the POSIX directory: over all entries of a directory
// and over exactly one entry. Only posix_dir makes them.

#include <dirent.h>

#include <string>

#include "file/posix_dir.h"

// Walks a listing handle. Every entry it stops on has been lstat-ed as it
// was reached, and its queries answer that status: a listing of names,
// types, sizes and modes costs one lstat per entry. An entry that is gone by
// then (it was deleted while the directory was listed) is skipped. Past the
// last entry the iterator holds 0x40002 "The end of the file has been
// reached." naming the directory; a failed read of the listing records
// 0x40001 "Error occurred while reading the file." instead, and a failed
// lstat for any other reason than a vanished entry records 0x40001 naming
// the entry. Any error ends the walk for good.
class posix_dir::iterator : public posix_dir::stat_iterator {
 public:
  // path: the directory's native path. Stands on the first entry.
  iterator(const std::string& path, dir_handle handle);

  // Does nothing while in error.
  void Next() override;
  // Null past the end.
  const char* GetNativeName() override;
  // Nothing to do while the iterator stands on an entry; without one
  // records 0x40001.
  void StatFile() override;

 private:
  // The directory's path with a trailing "/" (unless it is "/"), then the
  // current entry's name.
  std::string EntryPath;
  size_t DirectoryLength;
  dir_handle Handle;
  dirent* Current = nullptr;
};

// One entry, lstat-ed once when made. Next ends the walk with 0x4000E "The
// operation is not supported.", keeping an earlier error.
class posix_dir::self_iterator : public posix_dir::stat_iterator {
 public:
  explicit self_iterator(const std::string& path);

  void Next() override;
  // The part of the path after its last "/", or "/" when that is empty.
  const char* GetNativeName() override;
  // Keeps an earlier error; the status is loaded once, or 0x4000E.
  void StatFile() override;

 private:
  std::string Name;
  std::string Path;
};
