// The iterators of the POSIX directory: all entries, and one entry.
#include "unix/posix_dir_iterators.h"

#include <cerrno>
#include <cstring>

#include "file/error_codes.h"
#include "unix/entry_error.h"

namespace {

// Matches "." and ".." but not ".a" or "...". The tests run left to right and stop at the first
// mismatch, so no byte after the terminator is read.
bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

posix_dir::iterator::iterator(const std::string& path, dir_handle handle)
    : EntryPath(path), Handle(std::move(handle)) {
  // "/a" becomes "/a/" with DirectoryLength 3, while "/" stays as it is with length 1, so its
  // entries read "/etc" and not "//etc".
  if (EntryPath.size() > 1) {
    EntryPath += '/';
  }
  DirectoryLength = EntryPath.size();
  Next();
}

void posix_dir::iterator::Next() {
  if (HasError()) {
    return;
  }
  ClearEntry();
  for (;;) {
    // readdir tells its end from its failure only by errno.
    errno = 0;
    Current = readdir(Handle.get());
    if (Current == nullptr) {
      const int failure = errno;
      // Next cuts off the previous entry's name so that the error names the directory. Current is
      // already null here, which makes GetNativeName return null from now on.
      EntryPath.resize(DirectoryLength);
      const uint32_t code = failure == 0 ? FileErrorEndOfFile : FileErrorRead;
      SetLastError(EntryError(code, failure, EntryPath.c_str(), nullptr, TALVERN_LOCATION));
      return;
    }
    if (IsDotOrDotDot(Current->d_name)) {
      continue;
    }
    EntryPath.resize(DirectoryLength);
    EntryPath += Current->d_name;
    // The failure comes back as a value instead of being recorded, so a vanished entry can be
    // passed over before any error is set and ends the walk.
    const int failure = LoadStatus(EntryPath);
    // Deleted since the listing was read: it is no entry any more.
    if (failure == ENOENT) {
      continue;
    }
    SetStatOutcome(failure, EntryPath);
    return;
  }
}

const char* posix_dir::iterator::GetNativeName() {
  return Current == nullptr ? nullptr : Current->d_name;
}

void posix_dir::iterator::StatFile() {
  if (!HasError() && Current == nullptr) {
    SetLastError(MakeFileError(FileErrorRead, TALVERN_LOCATION));
  }
}

posix_dir::self_iterator::self_iterator(const std::string& path) : Path(path) {
  const size_t slash = Path.rfind('/');
  Name = slash == std::string::npos ? Path : Path.substr(slash + 1);
  // "/a/b" gives "b". The root "/" leaves nothing after its slash, so it stands for itself.
  if (Name.empty()) {
    Name = "/";
  }
  DoStat(Path);
}

void posix_dir::self_iterator::Next() {
  if (!HasError()) {
    SetLastError(MakeFileError(FileErrorNotSupported, TALVERN_LOCATION));
  }
}

const char* posix_dir::self_iterator::GetNativeName() { return Name.c_str(); }

void posix_dir::self_iterator::StatFile() {
  if (!HasError() && !HasStatus()) {
    SetLastError(MakeFileError(FileErrorNotSupported, TALVERN_LOCATION));
  }
}
