// What the POSIX directory's iterators answer about their entry.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "file/error_codes.h"
#include "file/file_name_conversion.h"
#include "file/posix_dir.h"
#include "file/the_identifier.h"
#include "unix/entry_error.h"

namespace {

// Modulo 2^64: a file system may keep any 64-bit time in seconds, and a
// time that far off must not overflow a signed product.
uint64_t Milliseconds(const timespec& time) {
  // One second before 1970 plus 999 ms (tv_sec -1, tv_nsec 999000000) gives 2^64 - 1000 + 999,
  // which is 2^64 - 1 and reads as -1 once cast to a signed number.
  return static_cast<uint64_t>(time.tv_sec) * 1000 +
         static_cast<uint64_t>(static_cast<int64_t>(time.tv_nsec) / 1000000);
}

uint32_t TypeOfMode(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR:
      return EntryTypeDirectory;
    case S_IFCHR:
      return EntryTypeCharacterDevice;
    case S_IFBLK:
      return EntryTypeBlockDevice;
    case S_IFIFO:
      return EntryTypeFifo;
    case S_IFSOCK:
      return EntryTypeSocket;
    case S_IFLNK:
      return EntryTypeSymbolicLink;
    // A format that matches none of the cases also counts as a regular file.
    default:
      return EntryTypeRegular;
  }
}

}  // namespace

using stat_iterator = posix_dir::stat_iterator;

// Drops what was cached for the previous entry. The iterator's Next calls it before it reads on,
// or the new entry would answer with the old name, size or link target.
void stat_iterator::ClearEntry() {
  NameText.clear();
  NameMade = false;
  LinkTargetText.clear();
  StatusLoaded = false;
  LinkPath.clear();
  LinkTarget = LinkState::NotRead;
  AllocatedSize = 0;
  AllocatedSizeMade = false;
}

// Returns 0 or the errno of lstat and records no error itself; the caller decides whether the
// failure counts. lstat does not follow a link, so a link is described as itself.
int stat_iterator::LoadStatus(const std::string& path) {
  if (lstat(path.c_str(), &Status) != 0) {
    return errno;
  }
  StatusLoaded = true;
  if (S_ISLNK(Status.st_mode)) {
    LinkPath = path;
    LinkTarget = LinkState::NotRead;
  }
  return 0;
}

void stat_iterator::SetStatOutcome(int failure, const std::string& path) {
  if (failure == 0) {
    SetLastError(Common::NoError);
    return;
  }
  SetLastError(EntryError(FileErrorRead, failure, path.c_str(), nullptr, TALVERN_LOCATION));
}

// The gate of the queries that need the status: StatFile is the subclass's chance to provide it or
// to record an error, and on an error the query returns its fallback value.
bool stat_iterator::Loaded() {
  StatFile();
  return !HasError();
}

void stat_iterator::AcquireAllocatedSize() {
  if (!Loaded() || AllocatedSizeMade) {
    return;
  }
  // st_blocks counts units of 512 bytes whatever the block size of the file system, so 8 blocks
  // are 4096 bytes. A sparse file can come out smaller than GetSize.
  AllocatedSize = static_cast<uint64_t>(Status.st_blocks) * 512;
  AllocatedSizeMade = true;
}

file_identifier* stat_iterator::GetIdentifier() {
  const char* native = GetNativeName();
  if (native == nullptr) {
    return nullptr;
  }
  try {
    // The length includes the terminator: "abc" is passed with 4.
    return new the_identifier(GetName(), native, std::strlen(native) + 1);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

const char16_t* stat_iterator::GetName() {
  if (!NameMade) {
    NameText = FileNameFromNative(GetNativeName());
    NameMade = true;
  }
  return NameText.c_str();
}

uint64_t stat_iterator::GetSize() {
  return Loaded() ? static_cast<uint64_t>(Status.st_size) : 0;
}

uint64_t stat_iterator::GetAllocatedSize() {
  AcquireAllocatedSize();
  return HasError() ? 0 : AllocatedSize;
}

uint32_t stat_iterator::GetType() {
  return Loaded() ? TypeOfMode(Status.st_mode) : EntryTypeRegular;
}

uint64_t stat_iterator::GetModificationTime() {
  return Loaded() ? Milliseconds(Status.st_mtim) : 0;
}

uint64_t stat_iterator::GetChangeTime() { return Loaded() ? Milliseconds(Status.st_ctim) : 0; }

uint64_t stat_iterator::GetAccessTime() { return Loaded() ? Milliseconds(Status.st_atim) : 0; }

uint32_t stat_iterator::GetMode() { return Loaded() ? Status.st_mode : 0xFFFFFFFF; }

// Goes by the name alone and asks for no status. An iterator in error or without a name counts as
// hidden.
bool stat_iterator::IsHidden() {
  if (HasError()) {
    return true;
  }
  const char* native = GetNativeName();
  return native == nullptr || native[0] == '\0' || native[0] == '.';
}

uint32_t stat_iterator::GetUid() { return Loaded() ? Status.st_uid : 0xFFFFFFFF; }

uint32_t stat_iterator::GetGid() { return Loaded() ? Status.st_gid : 0xFFFFFFFF; }

uint64_t stat_iterator::GetLinkCount() {
  return Loaded() ? static_cast<uint64_t>(Status.st_nlink) : 1;
}

// st_rdev is the device that a device node stands for, not the one that holds the entry, which
// would be st_dev.
uint32_t stat_iterator::GetDeviceMajor() { return Loaded() ? major(Status.st_rdev) : 0; }

uint32_t stat_iterator::GetDeviceMinor() { return Loaded() ? minor(Status.st_rdev) : 0; }

uint64_t stat_iterator::GetInode() { return Loaded() ? static_cast<uint64_t>(Status.st_ino) : 0; }

const char16_t* stat_iterator::GetSymLinkTarget() {
  if (!Loaded() || !S_ISLNK(Status.st_mode)) {
    return nullptr;
  }
  switch (LinkTarget) {
    case LinkState::Read:
    case LinkState::Failed:
      return LinkTargetText.c_str();
    case LinkState::NotRead:
      break;
  }
  // A longer content is cut to what fits with the terminator.
  char content[4096];
  // readlink writes no terminator, so one byte of the buffer is held back for it: at most 4095
  // bytes are read.
  const ssize_t length = readlink(LinkPath.c_str(), content, sizeof(content) - 1);
  if (length < 0) {
    LinkTarget = LinkState::Failed;
    return nullptr;
  }
  content[length] = '\0';
  LinkTargetText = FileNameFromNative(content);
  // From here on the text is kept, and further calls return it without another readlink until the
  // entry is cleared.
  LinkTarget = LinkState::Read;
  return LinkTargetText.c_str();
}
