#pragma once

// The directory of the POSIX implementation and its iterators.
//
// A posix_dir is no more than a native path: making one never touches the
// file system, and every operation builds the full path of the entry it
// names and makes one system call on it. So opening a subdirectory that does
// not exist succeeds; the failure shows at the first operation that touches
// it (GetIterator reports 0x40011 "The specified file does not exist.").
//
// Paths of entries. A UTF-16 name is converted to native bytes
// (file_name_conversion.h) and joined to the directory's path: a name that
// begins with "/" replaces the path, empty components and "." are dropped,
// ".." removes the last component but never goes above "/". Building a path
// resets the directory's last error; a name that cannot be expressed in the
// native charset records 0x40007 "Error occurred while opening the file."
// and names no path, and the operations below that have a code of their own
// then record that code without errno. An iterator entry names the entry of
// a posix_dir::stat_iterator (one without error and with a name), an
// identifier the native name of a the_identifier; any other gives 0x40007.
//
// Errors are kept in the last error of the directory or iterator, never
// thrown (file/dir.h). Failed system calls are recorded through
// MakePosixFileError (posix_file_error.h) with the full native path or
// paths and the errno as reason. Most operations start by resetting the
// directory's error; IOCTL acts also while an error is held.
//
// One thread uses an object at a time; no lock is taken but the name
// converter's. Files, directories and iterators obtained from a directory
// are independent of it and may outlive it.

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/text.h"
#include "file/dir.h"

class posix_file;
class DirWatchRef;
struct set_entry_times_record;
struct system_path_record;
struct file_system_type_record;

class posix_dir : public rio_dir {
 public:
  class stat_iterator;
  // All entries of a directory ("." and ".." left out).
  class iterator;
  // Exactly one entry, given by its full path.
  class self_iterator;

  // A directory over the process's working directory as it was at the first
  // call in the process (read once; "/" when it cannot be read). Null only
  // when out of memory.
  static std::unique_ptr<posix_dir> OpenCurrentDir();

  // Opening files: null with the open's error in the directory, or the file
  // with the directory's error reset. shared takes no whole-file lock
  // (posix_file.h).
  ri_file* OpenFile(const char16_t* name, bool shared) override;
  ri_file* OpenFile(i_dir::iterator* entry, bool shared) override;
  ri_file* OpenFile(const file_identifier* identifier, bool shared) override;
  // A new directory over the path of the entry, which need not exist; null
  // when no path can be built.
  posix_dir* OpenSubDir(const char16_t* name) override;
  posix_dir* OpenSubDir(i_dir::iterator* entry) override;
  posix_dir* OpenSubDir(const file_identifier* identifier) override;
  // When the relative *path holds a "/", opens the part up to and including
  // its last "/" and, on success, advances *path past it; without "/", opens
  // "." and leaves *path alone.
  posix_dir* OpenDirOfFile(const char16_t** path) override;
  // 143 "/var/lib", 144 and 145 the value of "HOME", 149 "/tmp", 156
  // "/var/log". "HOME" unset or not absolute records 0x40007; any other
  // kind 0x4000E "The operation is not supported."; both return null.
  i_dir* OpenSpecialDir(int32_t kind) override;
  // Over all entries: null with the opendir error (0x40007 or the code of
  // its errno) when the directory cannot be listed. Otherwise the iterator
  // stands on the first entry, or holds 0x40002 when there is none, and the
  // directory's error is reset.
  i_dir::iterator* GetIterator() override;
  // Over one entry, or the directory itself: the iterator's lstat error
  // moves into the directory (success too); null when that is an error.
  i_dir::iterator* GetIterator(const char16_t* name) override;
  i_dir::iterator* GetIterator(const file_identifier* identifier) override;
  i_dir::iterator* GetSelfIterator() override;
  // The path with a trailing "/" ("/" for the root), made on first use.
  const char16_t* GetPathText() override;
  // The full native path that OpenFile opens for the identifier, or this
  // directory's own path (without the trailing "/") for null. Nullopt, with
  // 0x40007 in the directory, when the identifier names no entry; success
  // resets the directory's error. For callers that open an entry in their
  // own way.
  std::optional<std::string> GetEntryPath(const file_identifier* identifier);
  // 0 for the same directory, 1 when this one's path is a parent of
  // other's (at a component boundary), 2 otherwise and for other classes.
  int32_t IsSameOrParent(i_dir* other) override;
  // By the native names of two the_identifiers as byte strings; a missing
  // name sorts first.
  int32_t Compare(const file_identifier* a, const file_identifier* b) override;
  uint32_t GetCapabilities() override { return 0x83; }
  // In bytes, from statfs; a failure records 0x40001 and sets all three
  // to 0.
  void GetDriveSize(uint64_t& total, uint64_t& free, uint64_t& available) override;
  bool IsSeparator(char16_t unit) override { return unit == u'/'; }
  char16_t GetSeparator() override { return u'/'; }
  uint32_t ReservedFlag() override { return 1; }
  // "STME", "GSYP" and "GFST" (control_code_records.h), "BKUP" and "RSTR"
  // (file/backup_stream.h: the entry described to the engine's chunk
  // writer, or recreated from its chunk reader; the outcome is the last
  // error); every other code records 0x4000E.
  void IOCTL(control_code_record* record) override;
  // With a callback, arms a one-shot report of the next change of the
  // directory (its modification time, polled by one process-wide thread):
  // the callback is called on that thread with a temporary directory over
  // the same path, through which it may re-arm. Null turns the report off.
  // Success, or 0x40007 when the polling thread cannot be started.
  void EnableNotification(dir_change_callback* callback) override;
  // Arms again after a report; leaves the last error alone.
  void RearmNotification() override;
  // Turns notification off.
  ~posix_dir() override;

  ro_file* OpenFile(const char16_t* name, bool shared, for_writing_t) override;
  ro_file* OpenFile(i_dir::iterator* entry, bool shared, for_writing_t) override;
  ro_file* OpenFile(const file_identifier* identifier, bool shared, for_writing_t) override;
  rio_file* OpenFile(const char16_t* name, bool shared, for_reading_and_writing_t) override;
  rio_file* OpenFile(i_dir::iterator* entry, bool shared, for_reading_and_writing_t) override;
  rio_file* OpenFile(const file_identifier* identifier, bool shared,
                     for_reading_and_writing_t) override;
  // Creates or empties the file, with the rights' mode (0644 without), and
  // opens it for reading and writing. An open error of code 0x40007 is
  // wrapped in 0x4000A "Error occurred while creating the file.".
  rio_file* Create(const char16_t* name, bool shared, const access_rights* rights) override;

  // The changes. Each resets the error on success and records its code on
  // failure: Remove and RemoveDir 0x40008, Rename 0x40009 (both paths),
  // CreateDir, the links and device nodes 0x4000A, SetUnixOwner and
  // SetUnixPermissions 0x40014 (0x40007 when no path can be built).
  void Remove(const char16_t* name) override;
  void Rename(const char16_t* oldName, const char16_t* newName) override;
  // With the rights' mode, 0755 without.
  void CreateDir(const char16_t* name, const access_rights* rights) override;
  void RemoveDir(const char16_t* name) override;
  // SetUnixPermissions with the rights' mode; rights must not be null
  // (an assertion, and nothing changes).
  void SetAccessRights(const char16_t* name, const access_rights* rights) override;
  // Of the entry itself: a symbolic link is changed, not its target.
  void SetUnixOwner(const char16_t* name, uint32_t uid, uint32_t gid) override;
  // A symbolic link is refused with 0x4000E, also one that replaces the
  // entry while the call runs: the change never reaches a link's target.
  // A failed lstat records 0x40001.
  void SetUnixPermissions(const char16_t* name, uint32_t mode) override;
  // kind: EntryTypeRegular to EntryTypeSocket; a kind above those is
  // refused without a call. Only mode's permission bits are taken.
  void CreateDeviceNode(const char16_t* name, uint32_t kind, uint32_t mode, uint32_t major,
                        uint32_t minor) override;
  // link(existing, new).
  void CreateHardLink(const char16_t* newName, const char16_t* existingName) override;
  // target becomes the link's content as it is (converted, neither joined
  // nor normalised); type and value are not read.
  void CreateSymLink(const char16_t* linkName, const char16_t* target, uint32_t type,
                     uint64_t value) override;

 protected:
  // Closes a listing handle.
  struct dir_handle_closer {
    void operator()(DIR* handle) const noexcept;
  };
  using dir_handle = std::unique_ptr<DIR, dir_handle_closer>;

  // The central open (OpenPosixFile), keeping its error in the directory.
  virtual std::unique_ptr<posix_file> Open(const char* path, int flags, bool shared, mode_t mode);
  // Null when out of memory.
  virtual std::unique_ptr<iterator> NewIterator(const std::string& path, dir_handle handle);
  virtual std::unique_ptr<self_iterator> NewSelfIterator(const std::string& path);

 private:
  explicit posix_dir(std::string path);
  // A new directory over path; null with 0x40006 when out of memory.
  posix_dir* OpenPath(std::string path);

  std::optional<std::string> GetPath(const char16_t* name);
  std::optional<std::string> GetPath(i_dir::iterator* entry);
  std::optional<std::string> GetPath(const file_identifier* identifier);
  // The open by flags shared by every OpenFile form.
  template <typename Entry>
  posix_file* OpenEntry(Entry entry, int flags, bool shared);
  // The path, the iterator's lstat error moved into this directory.
  i_dir::iterator* SelfIteratorOver(const std::optional<std::string>& path);
  // The path plus "/" unless it is a single character.
  std::string PathWithSlash() const;
  void SetEntryTimes(const set_entry_times_record& record);
  void GetSystemPath(system_path_record& record);
  void GetFileSystemType(file_system_type_record& record);

  // Native, as given: absolute, without a trailing "/" but for the root.
  const std::string Path;
  String PathText;
  // This directory's reference to its watch record; null while notification
  // is off.
  std::unique_ptr<DirWatchRef> Watch;
};

// What every iterator of a posix_dir answers about its entry. Every query
// but GetName, GetNativeName, GetIdentifier, IsHidden and the reserved ones
// first makes sure the entry's status is loaded (StatFile); while the
// iterator holds an error they answer the i_dir::iterator defaults.
class posix_dir::stat_iterator : public i_dir::iterator {
 public:
  // Null when there is no name or out of memory.
  file_identifier* GetIdentifier() override;
  // The native name converted; empty without a name.
  const char16_t* GetName() override;
  uint64_t GetSize() override;
  // The blocks the entry takes, times 512.
  uint64_t GetAllocatedSize() override;
  uint32_t GetType() override;
  // Milliseconds since 1970.
  uint64_t GetModificationTime() override;
  uint64_t GetChangeTime() override;
  uint64_t GetAccessTime() override;
  // With the file type bits.
  uint32_t GetMode() override;
  // True while in error or without a name; else whether the name begins
  // with ".".
  bool IsHidden() override;
  uint32_t GetUid() override;
  uint32_t GetGid() override;
  uint64_t GetLinkCount() override;
  uint32_t GetDeviceMajor() override;
  uint32_t GetDeviceMinor() override;
  uint64_t GetInode() override;
  // The content of a symbolic link entry (cut at 4095 bytes), read once;
  // null for other entries. A failed read answers null the first time and
  // an empty text afterwards.
  const char16_t* GetSymLinkTarget() override;

  // Borrowed; null when the iterator stands on no entry.
  virtual const char* GetNativeName() = 0;
  // Makes sure the status is loaded, or records why not.
  virtual void StatFile() = 0;
  // Makes sure the allocated size is computed.
  virtual void AcquireAllocatedSize();

 protected:
  // Forgets everything known of the entry.
  void ClearEntry();
  // lstat into the status, recording nothing: 0, or the errno.
  int LoadStatus(const std::string& path);
  // The outcome of LoadStatus on path: failure 0 resets the error, any
  // other records 0x40001 (or the code of the errno) naming path.
  void SetStatOutcome(int failure, const std::string& path);
  // LoadStatus and SetStatOutcome.
  void DoStat(const std::string& path) { SetStatOutcome(LoadStatus(path), path); }
  bool HasStatus() const { return StatusLoaded; }
  // StatFile, then whether the status may be answered.
  bool Loaded();

 private:
  enum class LinkState { NotRead, Read, Failed };

  String NameText;
  bool NameMade = false;
  String LinkTargetText;
  bool StatusLoaded = false;
  struct stat Status {};
  // The entry's full path when it is a symbolic link.
  std::string LinkPath;
  LinkState LinkTarget = LinkState::NotRead;
  uint64_t AllocatedSize = 0;
  bool AllocatedSizeMade = false;
};

// The UTF-16 path of this library (GetModuleFilePathW), made once for the
// process.
const String& GetCachedModuleFilePath();
