// The POSIX directory: a native path, and one system call per operation.
#include "file/posix_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string_view>

#include "common/assert.h"
#include "common/cancellation_disabled.h"
#include "common/module_path.h"
#include "file/backup_stream.h"
#include "file/control_code_records.h"
#include "file/error_codes.h"
#include "file/file_name_conversion.h"
#include "file/file_system_type_name.h"
#include "file/file_utilities.h"
#include "file/the_identifier.h"
#include "file_path_error.h"
#include "linux_support.h"
#include "unix/dir_watch.h"
#include "unix/entry_error.h"
#include "unix/entry_path.h"
#include "unix/posix_backup.h"
#include "unix/posix_descriptor.h"
#include "unix/posix_dir_iterators.h"
#include "unix/posix_dir_seams.h"
#include "unix/posix_file.h"
#include "unix/split_milliseconds.h"

namespace {

// Read once, so that every directory of the process starts from the same
// place whatever the process does to its working directory later. Never
// freed: directories may be opened until the process ends.
const std::string& FirstWorkingDirectory() {
  // The static local is initialised once even when several threads make the first call together;
  // later calls return the same string.
  static const std::string* const path = [] {
    char buffer[4096];
    // getcwd returns null when the working directory is gone or its path does not fit into the
    // buffer; the root then stands in, so that there is still a path to start from.
    return new std::string(getcwd(buffer, sizeof(buffer)) != nullptr ? buffer : "/");
  }();
  return *path;
}

// Null covers three cases that callers treat alike: a null identifier (the cast of null gives
// null), an identifier of another class, and a the_identifier that has no native name.
const char* NativeNameOf(const file_identifier* identifier) {
  const auto* entry = dynamic_cast<const the_identifier*>(identifier);
  return entry == nullptr ? nullptr : entry->GetNativeName();
}

// The outcome of a change: result 0 is success, anything else the errno
// failure of the call, recorded as code naming the paths.
Common::Error ChangeOutcome(int result, uint32_t code, const char* path1, const char* path2,
                            Common::ErrorLocation location) {
  if (result == 0) {
    return Common::NoError;
  }
  // errno is copied before anything else runs, because a later library call may overwrite it.
  const int failure = errno;
  // code is only the general answer. For some errno values EntryError gives a code of their own
  // instead: a missing entry (ENOENT) comes out as FileErrorDoesNotExist, whatever code was
  // passed.
  return EntryError(code, failure, path1, path2, location);
}

// The check before a change that must not reach through a symbolic link:
// result is that of the stat call that filled status. A failed stat gives
// 0x40001 naming path, a link 0x4000E; anything else may be changed.
Common::Error CheckNoLink(int result, const struct stat& status, const char* path,
                          Common::ErrorLocation location) {
  if (result != 0) {
    const int failure = errno;
    return EntryError(FileErrorRead, failure, path, nullptr, location);
  }
  if (S_ISLNK(status.st_mode)) {
    return MakeFileError(FileErrorNotSupported, location);
  }
  return Common::NoError;
}

// Turns the microseconds of the split into the nanoseconds a timespec holds. 1234567890123 splits
// into 1234567890 s and 123000 us, which gives 123000000 ns.
timespec TimeOfMilliseconds(int64_t milliseconds) {
  const timeval split = SplitMilliseconds(milliseconds);
  return timespec{split.tv_sec, static_cast<long>(split.tv_usec) * 1000};
}

}  // namespace

void posix_dir::dir_handle_closer::operator()(DIR* handle) const noexcept {
  // closedir closes a descriptor, a cancellation point.
  Common::Detail::CancellationDisabled noStopWhileClosing;
  closedir(handle);
}

// Null means that there was no memory for the object; there is no directory yet that could hold an
// error.
std::unique_ptr<posix_dir> posix_dir::OpenCurrentDir() {
  return std::unique_ptr<posix_dir>(new (std::nothrow) posix_dir(FirstWorkingDirectory()));
}

posix_dir::posix_dir(std::string path) : Path(std::move(path)) {}

posix_dir::~posix_dir() = default;

// A null callback turns the watch off for this directory and clears the last error. Otherwise the
// reference is made on first use, EnableDirWatch arms it, and its outcome becomes the last error.
void posix_dir::EnableNotification(dir_change_callback* callback) {
  if (callback == nullptr) {
    Watch.reset();  // drops this directory's reference to the record
    SetLastError(Common::Error());
    return;
  }
  // A reference that is already there, such as the one a callback's directory was given, is handed
  // to EnableDirWatch again instead of being replaced by an empty one.
  if (!Watch) {
    Watch.reset(new (std::nothrow) DirWatchRef());
    if (!Watch) {
      SetLastError(MakeFileError(FileErrorNotEnoughMemory, TALVERN_LOCATION));
      return;
    }
  }
  // The directory a callback is given shares the record, so that it may
  // re-arm or turn off the watch its owner armed.
  const DirWatchTarget temporary = [](const std::string& path,
                                      DirWatchRef watch) -> std::unique_ptr<i_dir> {
    std::unique_ptr<posix_dir> directory(new posix_dir(path));
    directory->Watch = std::make_unique<DirWatchRef>(std::move(watch));
    return directory;
  };
  Common::Error error = EnableDirWatch(*Watch, Path, callback, temporary);
  // EnableDirWatch may leave the reference empty. Dropping it then keeps the rule that a Watch
  // that is set refers to a record, which RearmNotification relies on when it dereferences it.
  if (!*Watch) {
    Watch.reset();
  }
  SetLastError(std::move(error));
}

// Without a watch this does nothing; in either case the last error stays as it was.
void posix_dir::RearmNotification() {
  if (Watch) {
    RearmDirWatch(*Watch);
  }
}

// Does not look whether path exists: a missing directory shows up only in the first operation that
// uses it. The caller owns the result. The last error is touched only on failure, so callers clear
// it beforehand, mostly through GetPath.
posix_dir* posix_dir::OpenPath(std::string path) {
  posix_dir* directory = new (std::nothrow) posix_dir(std::move(path));
  if (directory == nullptr) {
    SetLastError(MakeFileError(FileErrorNotEnoughMemory, TALVERN_LOCATION));
  }
  return directory;
}

// The root stays "/", since adding a slash would give "//"; "/a" becomes "/a/".
std::string posix_dir::PathWithSlash() const { return Path.size() > 1 ? Path + '/' : Path; }

// ---- Paths of entries ----

std::optional<std::string> posix_dir::GetPath(const char16_t* name) {
  // Success clears the last error and failure sets FileErrorOpen. Callers that get a path
  // therefore start from a clean state, and callers with a code of their own must replace the one
  // recorded here.
  const std::optional<std::string> native = FileNameToNative(name);
  if (!native) {
    SetLastError(MakeFileError(FileErrorOpen, TALVERN_LOCATION));
    return std::nullopt;
  }
  SetLastError(Common::NoError);
  return JoinEntryPath(Path, *native);
}

std::optional<std::string> posix_dir::GetPath(i_dir::iterator* entry) {
  auto* walker = dynamic_cast<stat_iterator*>(entry);
  // An iterator at its end holds an error, so it is refused here before its name is asked for.
  // Null and iterators of another class end the same way.
  const char* native = walker == nullptr || walker->HasError() ? nullptr : walker->GetNativeName();
  if (native == nullptr) {
    SetLastError(MakeFileError(FileErrorOpen, TALVERN_LOCATION));
    return std::nullopt;
  }
  SetLastError(Common::NoError);
  return JoinEntryPath(Path, native);
}

std::optional<std::string> posix_dir::GetPath(const file_identifier* identifier) {
  const char* native = NativeNameOf(identifier);
  if (native == nullptr) {
    SetLastError(MakeFileError(FileErrorOpen, TALVERN_LOCATION));
    return std::nullopt;
  }
  SetLastError(Common::NoError);
  // JoinEntryPath normalises: with Path "/a/b" the name "../x" gives "/a/x". GetIterator by
  // identifier avoids this join on purpose and appends the name as it is.
  return JoinEntryPath(Path, native);
}

// Null stands for the directory itself here, whereas GetPath treats a null identifier as an error.
std::optional<std::string> posix_dir::GetEntryPath(const file_identifier* identifier) {
  if (identifier == nullptr) {
    SetLastError(Common::NoError);
    return Path;
  }
  return GetPath(identifier);
}

// ---- Opening files and directories ----

std::unique_ptr<posix_file> posix_dir::Open(const char* path, int flags, bool shared, mode_t mode) {
  // The outcome of OpenPosixFile replaces the last error in both cases, so a successful open also
  // clears an earlier failure.
  Common::Error error;
  std::unique_ptr<posix_file> file = OpenPosixFile(path, flags, shared, mode, error);
  SetLastError(std::move(error));
  return file;
}

// One body for the three ways to name an entry: the type of entry selects the GetPath overload, by
// name, iterator or identifier. When there is no path, GetPath has already recorded the error.
template <typename Entry>
posix_file* posix_dir::OpenEntry(Entry entry, int flags, bool shared) {
  const std::optional<std::string> path = GetPath(entry);
  if (!path) {
    return nullptr;
  }
  // The mode is 0 because no caller passes O_CREAT; open reads it only when it may create a file.
  return Open(path->c_str(), flags, shared, 0).release();
}

ri_file* posix_dir::OpenFile(const char16_t* name, bool shared) {
  return OpenEntry(name, O_RDONLY, shared);
}

ri_file* posix_dir::OpenFile(i_dir::iterator* entry, bool shared) {
  return OpenEntry(entry, O_RDONLY, shared);
}

ri_file* posix_dir::OpenFile(const file_identifier* identifier, bool shared) {
  return OpenEntry(identifier, O_RDONLY, shared);
}

ro_file* posix_dir::OpenFile(const char16_t* name, bool shared, for_writing_t) {
  return OpenEntry(name, O_WRONLY, shared);
}

ro_file* posix_dir::OpenFile(i_dir::iterator* entry, bool shared, for_writing_t) {
  return OpenEntry(entry, O_WRONLY, shared);
}

ro_file* posix_dir::OpenFile(const file_identifier* identifier, bool shared, for_writing_t) {
  return OpenEntry(identifier, O_WRONLY, shared);
}

rio_file* posix_dir::OpenFile(const char16_t* name, bool shared, for_reading_and_writing_t) {
  return OpenEntry(name, O_RDWR, shared);
}

rio_file* posix_dir::OpenFile(i_dir::iterator* entry, bool shared, for_reading_and_writing_t) {
  return OpenEntry(entry, O_RDWR, shared);
}

rio_file* posix_dir::OpenFile(const file_identifier* identifier, bool shared,
                              for_reading_and_writing_t) {
  return OpenEntry(identifier, O_RDWR, shared);
}

rio_file* posix_dir::Create(const char16_t* name, bool shared, const access_rights* rights) {
  posix_file* file = nullptr;
  if (const std::optional<std::string> path = GetPath(name)) {
    // The umask still applies to this mode: rights of 0777 under a umask of 022 make a file of
    // mode 0755. A file that exists keeps its mode.
    const mode_t mode = rights == nullptr ? 0644 : static_cast<mode_t>(rights->Mode);
    file = Open(path->c_str(), O_RDWR | O_CREAT | O_TRUNC, shared, mode).release();
  }
  // Only the general open code is wrapped, with the original error as the reason, so that its
  // errno and path stay reachable: creating "file/x" below a regular file gives FileErrorCreate
  // because of FileErrorOpen with ENOTDIR. Specific codes such as FileErrorDoesNotExist pass
  // unchanged. A name that could not be converted also arrives here as FileErrorOpen.
  if (GetLastError().GetCode() == FileErrorOpen) {
    Common::Error created = MakeFileError(FileErrorCreate, TALVERN_LOCATION);
    created.SetReason(GetLastError());
    SetLastError(std::move(created));
  }
  return file;
}

posix_dir* posix_dir::OpenSubDir(const char16_t* name) {
  std::optional<std::string> path = GetPath(name);
  return path ? OpenPath(std::move(*path)) : nullptr;
}

posix_dir* posix_dir::OpenSubDir(i_dir::iterator* entry) {
  std::optional<std::string> path = GetPath(entry);
  return path ? OpenPath(std::move(*path)) : nullptr;
}

posix_dir* posix_dir::OpenSubDir(const file_identifier* identifier) {
  std::optional<std::string> path = GetPath(identifier);
  return path ? OpenPath(std::move(*path)) : nullptr;
}

// Splits *path at its last slash, opens the part before it and moves *path on to the file name.
// For "a/b/c" the slash is at 3, "a/b/" is opened and *path advances by 4 to "c". A null *path
// counts as empty.
posix_dir* posix_dir::OpenDirOfFile(const char16_t** path) {
  const char16_t* filePath = *path == nullptr ? u"" : *path;
  const size_t slash = std::u16string_view(filePath).rfind(u'/');
  if (slash == std::u16string_view::npos) {
    // Without a slash the file lies in this directory, so *path already is the file name and stays
    // where it is.
    return OpenSubDir(u".");
  }
  // The slash belongs to the directory part: "/f" must open "/", while an empty name would open
  // this directory itself.
  const String directoryPart(filePath, slash + 1);
  posix_dir* directory = OpenSubDir(directoryPart.c_str());
  // Moved only on success, so that after a failure the caller still has the whole path.
  if (directory != nullptr) {
    *path = filePath + slash + 1;
  }
  return directory;
}

i_dir* posix_dir::OpenSpecialDir(int32_t kind) {
  std::string path;
  switch (kind) {
    case 143:
      path = SpecialDirRoot() + "/var/lib";
      break;
    case 144:
    case 145: {
      const char* home = std::getenv("HOME");
      // Only an absolute HOME is accepted. An unset, relative or empty one is refused, the empty
      // one because its first character is the terminator. It is read at each call, so a change of
      // the environment takes effect.
      if (home == nullptr || home[0] != '/') {
        SetLastError(MakeFileError(FileErrorOpen, TALVERN_LOCATION));
        return nullptr;
      }
      path = home;
      break;
    }
    case 149:
      path = SpecialDirRoot() + "/tmp";
      break;
    case 156:
      path = SpecialDirRoot() + "/var/log";
      break;
    default:
      SetLastError(MakeFileError(FileErrorNotSupported, TALVERN_LOCATION));
      return nullptr;
  }
  SetLastError(Common::NoError);
  return OpenPath(std::move(path));
}

// ---- Iterators ----

std::unique_ptr<posix_dir::iterator> posix_dir::NewIterator(const std::string& path,
                                                            dir_handle handle) {
  // Turns a failed allocation into null, which the caller reports as FileErrorNotEnoughMemory. If
  // the allocation fails before the handle has been moved on, the parameter still owns it and
  // closes it.
  try {
    return std::make_unique<iterator>(path, std::move(handle));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::unique_ptr<posix_dir::self_iterator> posix_dir::NewSelfIterator(const std::string& path) {
  try {
    return std::make_unique<self_iterator>(path);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Null means that the directory could not be opened. Once it is open an iterator comes back even
// when there is nothing to list or the first read fails; that end or error is held by the
// iterator, not by the directory.
i_dir::iterator* posix_dir::GetIterator() {
  dir_handle handle(opendir(Path.c_str()));
  if (!handle) {
    const int failure = errno;
    SetLastError(EntryError(FileErrorOpen, failure, Path.c_str(), nullptr, TALVERN_LOCATION));
    return nullptr;
  }
  std::unique_ptr<iterator> walker = NewIterator(Path, std::move(handle));
  if (!walker) {
    SetLastError(MakeFileError(FileErrorNotEnoughMemory, TALVERN_LOCATION));
    return nullptr;
  }
  SetLastError(Common::NoError);
  return walker.release();
}

// Without a path it only returns null, since GetPath has recorded why.
i_dir::iterator* posix_dir::SelfIteratorOver(const std::optional<std::string>& path) {
  if (!path) {
    return nullptr;
  }
  std::unique_ptr<self_iterator> one = NewSelfIterator(*path);
  if (!one) {
    SetLastError(MakeFileError(FileErrorNotEnoughMemory, TALVERN_LOCATION));
    return nullptr;
  }
  // Unlike a listing, a single entry that cannot be read gives no iterator: its error moves to the
  // directory, and the iterator is freed on return.
  SetLastError(TakeLastError(*one));
  return HasError() ? nullptr : one.release();
}

i_dir::iterator* posix_dir::GetIterator(const char16_t* name) {
  return SelfIteratorOver(GetPath(name));
}

i_dir::iterator* posix_dir::GetIterator(const file_identifier* identifier) {
  const char* native = NativeNameOf(identifier);
  if (native == nullptr) {
    SetLastError(MakeFileError(FileErrorOpen, TALVERN_LOCATION));
    return nullptr;
  }
  // The identifier's name is appended without normalising: ".." below "/a/b" gives "/a/b/..", an
  // entry named "..", where a join would give "/a". PathWithSlash keeps the root from producing a
  // double slash.
  return SelfIteratorOver(PathWithSlash() + native);
}

i_dir::iterator* posix_dir::GetSelfIterator() { return SelfIteratorOver(Path); }

// ---- Queries ----

const char16_t* posix_dir::GetPathText() {
  // Built on first use and kept, because callers hold on to the returned pointer; GetSystemPath
  // puts it into its record.
  if (PathText.empty()) {
    PathText = FileNameFromNative(PathWithSlash().c_str());
  }
  return PathText.c_str();
}

// Gives 0 for the same directory, 1 when this one is an ancestor of other, and 2 for anything
// else, including null and directories of another class. Only the text of the paths is compared,
// so two routes to one directory through a link count as unrelated.
int32_t posix_dir::IsSameOrParent(i_dir* other) {
  if (other == nullptr) {
    return 2;
  }
  if (other == static_cast<i_dir*>(this)) {
    return 0;
  }
  const auto* directory = dynamic_cast<const posix_dir*>(other);
  if (directory == nullptr) {
    return 2;
  }
  const std::string& theirs = directory->Path;
  const size_t length = Path.size();
  if (length > theirs.size()) {
    return 2;
  }
  // Only a whole component is a parent: /a of /a/b, not of /ab.
  if (length < theirs.size() && length != 0 && theirs[length - 1] != '/' && theirs[length] != '/') {
    return 2;
  }
  // The boundary is settled, so an equal prefix decides. "/" against "/x/y" passes because its one
  // character is itself the slash.
  if (theirs.compare(0, length, Path) != 0) {
    return 2;
  }
  return length == theirs.size() ? 0 : 1;
}

// Native names are compared byte by byte, as unsigned values; the result is reduced to -1, 0 or 1.
int32_t posix_dir::Compare(const file_identifier* a, const file_identifier* b) {
  const char* first = NativeNameOf(a);
  const char* second = NativeNameOf(b);
  if (first == nullptr || second == nullptr) {
    // An identifier without a native name sorts before one that has it, and two without are equal:
    // only the second named gives 0 - 1 = -1.
    return (first != nullptr) - (second != nullptr);
  }
  const int order = std::strcmp(first, second);
  return (order > 0) - (order < 0);
}

void posix_dir::GetDriveSize(uint64_t& total, uint64_t& free, uint64_t& available) {
  // Zeroed first, so that after a failure the caller finds zeros and not what its variables held
  // before.
  total = 0;
  free = 0;
  available = 0;
  struct statfs info {};
  if (statfs(Path.c_str(), &info) != 0) {
    const int failure = errno;
    SetLastError(EntryError(FileErrorRead, failure, Path.c_str(), nullptr, TALVERN_LOCATION));
    return;
  }
  // A block size of zero would make each size zero and pass for an empty disk, so it is reported
  // as a failed read. There is no errno to name.
  if (info.f_bsize == 0) {
    SetLastError(MakeFilePathError(FileErrorRead, FileErrorText(FileErrorRead), Path.c_str(),
                                   nullptr, TALVERN_LOCATION));
    return;
  }
  const uint64_t blockSize = static_cast<uint64_t>(info.f_bsize);
  total = static_cast<uint64_t>(info.f_blocks) * blockSize;
  free = static_cast<uint64_t>(info.f_bfree) * blockSize;
  // f_bfree counts the blocks kept back for privileged users too; f_bavail is what others may use,
  // so available can be smaller than free.
  available = static_cast<uint64_t>(info.f_bavail) * blockSize;
  SetLastError(Common::NoError);
}

// ---- Control codes ----

void posix_dir::IOCTL(control_code_record* record) {
  // Each record begins with its code, so the record of a known code is the
  // struct that starts at record.
  switch (record->Code) {
    case ControlCodeSetEntryTimes:
      SetEntryTimes(*reinterpret_cast<const set_entry_times_record*>(record));
      break;
    case ControlCodeGetSystemPath:
      GetSystemPath(*reinterpret_cast<system_path_record*>(record));
      break;
    case ControlCodeGetFileSystemType:
      GetFileSystemType(*reinterpret_cast<file_system_type_record*>(record));
      break;
    case ControlCodeBackup: {
      const auto& backup = *reinterpret_cast<const backup_record*>(record);
      SetLastError(PosixBackupFile(*this, backup.Identifier, backup.Stream));
      break;
    }
    case ControlCodeRestore: {
      const auto& restore = *reinterpret_cast<const backup_record*>(record);
      SetLastError(PosixRestoreFile(*this, GetPathText(), restore.Name, restore.Stream));
      break;
    }
    default:
      // Codes that this class does not know go to the base class, which records the outcome.
      rio_dir::IOCTL(record);
      break;
  }
}

void posix_dir::SetEntryTimes(const set_entry_times_record& record) {
  const std::optional<std::string> path = GetPath(record.Name);
  if (!path) {
    return;
  }
  // The descriptor holds the entry that is checked, so the times go to it
  // even when another entry takes its name meanwhile (a link to elsewhere).
  PosixDescriptor entry(DodovAzOpen(path->c_str(), O_PATH | O_NOFOLLOW, 0));
  struct stat status {};
  // O_PATH with O_NOFOLLOW opens a symbolic link itself instead of failing, so fstat sees the link
  // and CheckNoLink can refuse it. After a failed open, errno is still that of the open.
  const int checked = entry.Get() == -1 ? -1 : fstat(entry.Get(), &status);
  if (Common::Error refusal = CheckNoLink(checked, status, path->c_str(), TALVERN_LOCATION)) {
    SetLastError(std::move(refusal));
    return;
  }
  // Calls the hook of the tests, which may swap the entry between the check and the change.
  EntryChecked(path->c_str());
  // utimensat expects the access time first and the modification time second.
  const timespec times[2] = {TimeOfMilliseconds(record.AccessTime),
                             TimeOfMilliseconds(record.ModificationTime)};
  // The empty path with AT_EMPTY_PATH makes the call act on the descriptor itself. futimens would
  // not do, because it refuses a descriptor opened with O_PATH.
  if (utimensat(entry.Get(), "", times, AT_EMPTY_PATH) != 0) {
    SetLastError(MakeFileError(FileErrorWrite, TALVERN_LOCATION));
    return;
  }
  SetLastError(Common::NoError);
}

void posix_dir::GetSystemPath(system_path_record& record) {
  // A directory that does not exist yet will be made on the file system of
  // its nearest existing ancestor.
  std::string probe = PathWithSlash();
  for (;;) {
    struct stat status {};
    if (stat(probe.c_str(), &status) == 0) {
      record.Major = major(status.st_dev);
      record.Minor = minor(status.st_dev);
      // The record receives a pointer into the text this directory keeps, so it is valid only
      // while the directory lives.
      record.PathText = GetPathText();
      SetLastError(Common::NoError);
      return;
    }
    // Climbs only when a component is missing or is not a directory; another failure says nothing
    // about the ancestors. The probe ends in a slash, so the search starts before the last
    // component: "/a/b/" has size 5, the search from 2 finds the slash at 2, and "/a/" remains.
    // The size check ends the climb at "/" and keeps size() - 3 from wrapping.
    const size_t parentEnd = probe.size() > 2 && (errno == ENOENT || errno == ENOTDIR)
                                 ? probe.rfind('/', probe.size() - 3)
                                 : std::string::npos;
    if (parentEnd == std::string::npos) {
      SetLastError(MakeFileError(FileErrorNotSupported, TALVERN_LOCATION));
      return;
    }
    probe.resize(parentEnd + 1);
  }
}

void posix_dir::GetFileSystemType(file_system_type_record& record) {
  // With the slash at the end a path that names a file fails with ENOTDIR instead of giving the
  // file's own file system.
  const std::string probe = PathWithSlash();
  struct statfs info {};
  if (statfs(probe.c_str(), &info) != 0) {
    const int failure = errno;
    SetLastError(
        EntryError(FileErrorNotSupported, failure, probe.c_str(), nullptr, TALVERN_LOCATION));
    return;
  }
  const char* name = GetFileSystemTypeName(static_cast<uint64_t>(info.f_type));
  size_t length = 0;
  // One element is kept for the terminator, so a longer name is cut. Only the letters a to z are
  // changed, whatever the locale.
  for (; name[length] != '\0' && length + 1 < std::size(record.Name); ++length) {
    const char letter = name[length];
    record.Name[length] =
        static_cast<char16_t>(letter >= 'a' && letter <= 'z' ? letter - 'a' + 'A' : letter);
  }
  // Success leaves the last error as it was, unlike the other codes handled here.
  record.Name[length] = u'\0';
}

// ---- Changes ----

void posix_dir::Remove(const char16_t* name) {
  const std::optional<std::string> path = GetPath(name);
  if (!path) {
    // Replaces the FileErrorOpen that GetPath recorded by the code of this operation; the other
    // changes that have a code of their own do the same.
    SetLastError(MakeFileError(FileErrorDelete, TALVERN_LOCATION));
    return;
  }
  SetLastError(ChangeOutcome(unlink(path->c_str()), FileErrorDelete, path->c_str(), nullptr,
                             TALVERN_LOCATION));
}

void posix_dir::RemoveDir(const char16_t* name) {
  const std::optional<std::string> path = GetPath(name);
  if (!path) {
    SetLastError(MakeFileError(FileErrorDelete, TALVERN_LOCATION));
    return;
  }
  SetLastError(ChangeOutcome(rmdir(path->c_str()), FileErrorDelete, path->c_str(), nullptr,
                             TALVERN_LOCATION));
}

void posix_dir::Rename(const char16_t* oldName, const char16_t* newName) {
  const std::optional<std::string> oldPath = GetPath(oldName);
  // The second name is converted only when the first one succeeded, so newPath alone tells whether
  // both are there. The two link functions use the same chain.
  const std::optional<std::string> newPath = oldPath ? GetPath(newName) : std::nullopt;
  if (!newPath) {
    SetLastError(MakeFileError(FileErrorRename, TALVERN_LOCATION));
    return;
  }
  SetLastError(ChangeOutcome(rename(oldPath->c_str(), newPath->c_str()), FileErrorRename,
                             oldPath->c_str(), newPath->c_str(), TALVERN_LOCATION));
}

void posix_dir::CreateDir(const char16_t* name, const access_rights* rights) {
  const std::optional<std::string> path = GetPath(name);
  if (!path) {
    SetLastError(MakeFileError(FileErrorCreate, TALVERN_LOCATION));
    return;
  }
  // The umask is applied to this mode too.
  const mode_t mode = rights == nullptr ? 0755 : static_cast<mode_t>(rights->Mode);
  SetLastError(ChangeOutcome(mkdir(path->c_str(), mode), FileErrorCreate, path->c_str(), nullptr,
                             TALVERN_LOCATION));
}

void posix_dir::CreateHardLink(const char16_t* newName, const char16_t* existingName) {
  const std::optional<std::string> newPath = GetPath(newName);
  const std::optional<std::string> existingPath = newPath ? GetPath(existingName) : std::nullopt;
  if (!existingPath) {
    SetLastError(MakeFileError(FileErrorCreate, TALVERN_LOCATION));
    return;
  }
  SetLastError(ChangeOutcome(link(existingPath->c_str(), newPath->c_str()), FileErrorCreate,
                             existingPath->c_str(), newPath->c_str(), TALVERN_LOCATION));
}

void posix_dir::CreateSymLink(const char16_t* linkName, const char16_t* target, uint32_t type,
                              uint64_t value) {
  (void)type;
  (void)value;
  const std::optional<std::string> linkPath = GetPath(linkName);
  // The target is converted but not joined or normalised: a link stores it as written, so
  // "..//x/./y" stays exactly that.
  const std::optional<std::string> content = linkPath ? FileNameToNative(target) : std::nullopt;
  if (!content) {
    SetLastError(MakeFileError(FileErrorCreate, TALVERN_LOCATION));
    return;
  }
  SetLastError(ChangeOutcome(symlink(content->c_str(), linkPath->c_str()), FileErrorCreate,
                             linkPath->c_str(), content->c_str(), TALVERN_LOCATION));
}

void posix_dir::CreateDeviceNode(const char16_t* name, uint32_t kind, uint32_t mode, uint32_t major,
                                 uint32_t minor) {
  static constexpr mode_t FileTypes[] = {S_IFREG, S_IFCHR, S_IFBLK, S_IFIFO, S_IFSOCK};
  const std::optional<std::string> path = GetPath(name);
  // kind is the index into the table and is checked before it is used; 5, a symbolic link, is
  // already out of range, as CreateSymLink makes those.
  if (!path || kind >= std::size(FileTypes)) {
    SetLastError(MakeFileError(FileErrorCreate, TALVERN_LOCATION));
    return;
  }
  // The type comes from the table alone. A mode of S_IFDIR | 0640 with the kind of a FIFO gives
  // S_IFIFO | 0640.
  const mode_t nodeMode = (static_cast<mode_t>(mode) & 07777) | FileTypes[kind];
  SetLastError(ChangeOutcome(mknod(path->c_str(), nodeMode, makedev(major, minor)), FileErrorCreate,
                             path->c_str(), nullptr, TALVERN_LOCATION));
}

void posix_dir::SetUnixOwner(const char16_t* name, uint32_t uid, uint32_t gid) {
  const std::optional<std::string> path = GetPath(name);
  if (!path) {
    // Here the FileErrorOpen recorded by GetPath stands as the outcome.
    return;
  }
  // lchown changes a symbolic link itself and not its target, so no check for a link is needed.
  SetLastError(ChangeOutcome(lchown(path->c_str(), uid, gid), FileErrorAccessDenied, path->c_str(),
                             nullptr, TALVERN_LOCATION));
}

void posix_dir::SetUnixPermissions(const char16_t* name, uint32_t mode) {
  const std::optional<std::string> path = GetPath(name);
  if (!path) {
    return;
  }
  struct stat status {};
  const int checked = lstat(path->c_str(), &status);
  if (Common::Error refusal = CheckNoLink(checked, status, path->c_str(), TALVERN_LOCATION)) {
    SetLastError(std::move(refusal));
    return;
  }
  EntryChecked(path->c_str());
  // Changes the entry it finds without following it: a link that took the
  // entry's name since the check is refused (EOPNOTSUPP, "not supported"),
  // never followed to its target.
  SetLastError(ChangeOutcome(
      fchmodat(AT_FDCWD, path->c_str(), static_cast<mode_t>(mode), AT_SYMLINK_NOFOLLOW),
      FileErrorAccessDenied, path->c_str(), nullptr, TALVERN_LOCATION));
}

void posix_dir::SetAccessRights(const char16_t* name, const access_rights* rights) {
  if (rights == nullptr) {
    // AssertFailed may return, so the error is recorded as well and nothing is changed.
    AssertFailed("Access", __FILE__, __LINE__);
    SetLastError(MakeFileError(FileErrorAccessDenied, TALVERN_LOCATION));
    return;
  }
  SetUnixPermissions(name, rights->Mode);
}

// ---- The library's own path ----

const String& GetCachedModuleFilePath() {
  // Looked up at the first call and kept, so that callers can hold the reference.
  static const String path = GetModuleFilePathW();
  return path;
}
