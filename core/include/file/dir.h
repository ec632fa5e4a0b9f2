#pragma once

// The directory interfaces: readable and writable directories, their
// iterators and entry identifiers.
//
// As for files (file/file.h), the POSIX directory fills these tables, so the
// order in which the virtual operations are declared is part of the
// contract. A directory keeps its failures in its last error like a file,
// but most of its operations start by resetting it, and every default below
// replaces an earlier error rather than keeping it.
//
// Objects returned by the Open..., Get...Iterator, Create, GetIdentifier,
// Clone and ResolveSymLinks operations are new objects owned by the caller
// (null on failure), destroyed through their virtual destructor. Texts
// returned by GetPathText, GetName and GetSymLinkTarget are borrowed: they
// belong to the object and stay valid until it moves to another entry or is
// destroyed. A directory may be destroyed while files opened through it are
// still open. One object is used by one thread at a time.
//
// Texts are NUL-terminated UTF-16; sizes and positions are unsigned 64-bit.

#include <atomic>
#include <cstdint>
#include <utility>

#include "file/file.h"

// Names one entry of one directory independently of an iterator.
class file_identifier {
 public:
  virtual ~file_identifier() = default;
  // A new identifier for the same entry, or null when out of memory.
  virtual file_identifier* Clone() const = 0;
};

// The access rights given to a created file or directory. Only Mode, the
// Unix permission bits, is read by the POSIX directory.
struct access_rights {
  uint32_t Reserved;
  uint32_t Mode;
};

// Entry type codes (i_dir::iterator::GetType); the first five are also the
// kinds of o_dir::CreateDeviceNode. Anything not listed counts as regular.
inline constexpr uint32_t EntryTypeRegular = 0;
inline constexpr uint32_t EntryTypeCharacterDevice = 1;
inline constexpr uint32_t EntryTypeBlockDevice = 2;
inline constexpr uint32_t EntryTypeFifo = 3;
inline constexpr uint32_t EntryTypeSocket = 4;
inline constexpr uint32_t EntryTypeSymbolicLink = 5;
// A file whose contents are treated like a regular file's.
inline constexpr uint32_t EntryTypeRegularContents = 6;
inline constexpr uint32_t EntryTypeDirectory = 128;

class i_dir;

// The callback of i_dir::EnableNotification. Reference counted: a holder
// takes a reference before keeping or calling it and releases it afterwards;
// the release that brings the count to zero deletes the object. The creator
// holds the first reference. Counting is safe from any thread.
class dir_change_callback {
 public:
  // Called with a directory object for the directory that changed,
  // borrowed for the call.
  virtual void OnDirChanged(i_dir* directory) = 0;
  virtual ~dir_change_callback() = default;

  void AddRef() { RefCount.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (RefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete this;
    }
  }

 private:
  std::atomic<uint64_t> RefCount{1};
};

// Tags that choose the writing and the reading-and-writing forms of
// OpenFile.
struct for_writing_t {
  explicit for_writing_t() = default;
};
inline constexpr for_writing_t for_writing{};
struct for_reading_and_writing_t {
  explicit for_reading_and_writing_t() = default;
};
inline constexpr for_reading_and_writing_t for_reading_and_writing{};

// What ResolveSymLinks hands back: both owned by the caller, either null.
struct resolved_link {
  i_dir* Directory;
  file_identifier* Identifier;
};

// A directory that can be read: opened, walked and asked about.
class i_dir : public virtual file_object {
 public:
  // Stands on one entry at a time; after Get...Iterator it already stands on
  // the first. Use the getters while the last error is empty and call Next
  // to move on; any error ends the walk, and past the last entry the error
  // is 0x40002 "The end of the file has been reached.".
  class iterator : public virtual file_object {
   public:
    virtual ~iterator() = default;
    virtual void Next() = 0;
    virtual file_identifier* GetIdentifier() = 0;
    // Borrowed, valid until the next Next.
    virtual const char16_t* GetName() = 0;
    // The Reserved... operations have no caller; they keep their slots.
    virtual const char16_t* ReservedText() { return nullptr; }
    virtual const char16_t* ReservedName() { return GetName(); }
    virtual uint32_t ReservedZeroA() { return 0; }
    virtual uint64_t GetSize() = 0;
    virtual uint64_t GetAllocatedSize() { return GetSize(); }
    // One of the EntryType... codes.
    virtual uint32_t GetType() = 0;
    // Times in milliseconds; 0 when unknown.
    virtual uint64_t GetModificationTime() { return 0; }
    virtual uint64_t GetChangeTime() { return 0; }
    // A second time stamp of the entry, recorded by backups beside the
    // modification time.
    virtual uint64_t GetSecondTimeStamp() { return 0; }
    virtual uint64_t GetAccessTime() { return 0; }
    // The attribute word of the entry, recorded by backups.
    virtual uint32_t GetAttributeWord() { return 0xFFFFFFFF; }
    virtual uint32_t GetMode() { return 0xFFFFFFFF; }
    virtual bool IsHidden() { return false; }
    virtual uint32_t GetUid() { return 0xFFFFFFFF; }
    virtual uint32_t GetGid() { return 0xFFFFFFFF; }
    virtual uint32_t ReservedZeroC() { return 0; }
    virtual uint64_t GetLinkCount() { return 1; }
    virtual uint32_t GetDeviceMajor() { return 0; }
    virtual uint32_t GetDeviceMinor() { return 0; }
    virtual uint32_t ReservedOne() { return 1; }
    virtual uint64_t GetInode() { return 0; }
    // Borrowed, or null when the entry is no symbolic link.
    virtual const char16_t* GetSymLinkTarget() { return nullptr; }
  };

  // Opens a file for reading; shared says whether it may be opened by
  // others at the same time (no whole-file lock is taken then).
  virtual ri_file* OpenFile(const char16_t* name, bool shared) = 0;
  virtual ri_file* OpenFile(iterator* entry, bool shared) = 0;
  virtual ri_file* OpenFile(const file_identifier* identifier, bool shared) = 0;
  virtual i_dir* OpenSubDir(const char16_t* name) = 0;
  virtual i_dir* OpenSubDir(iterator* entry) = 0;
  virtual i_dir* OpenSubDir(const file_identifier* identifier) = 0;
  // Opens the directory part of *path and advances *path to the file name
  // behind it.
  virtual i_dir* OpenDirOfFile(const char16_t** path) = 0;
  // A new object for this same directory. The default has none: null, and
  // the last error is left alone.
  virtual i_dir* OpenSelf() { return nullptr; }
  // One of the system's special directories. The default records "not
  // supported" and returns null.
  virtual i_dir* OpenSpecialDir(int32_t kind) {
    (void)kind;
    SetNotSupported(TALVERN_LOCATION);
    return nullptr;
  }
  virtual iterator* GetIterator() = 0;
  virtual iterator* GetIterator(const char16_t* name) = 0;
  virtual iterator* GetIterator(const file_identifier* identifier) = 0;
  virtual iterator* GetSelfIterator() = 0;
  // Borrowed; the default has no path and returns null.
  virtual const char16_t* GetPathText() { return nullptr; }
  // 0 when other is this directory, 1 when this one contains it, 2 otherwise.
  virtual int32_t IsSameOrParent(i_dir* other) = 0;
  // The order of two entries' identifiers: below, at or above 0.
  virtual int32_t Compare(const file_identifier* a, const file_identifier* b) = 0;
  // No caller tests the bits; only the values are fixed.
  virtual uint32_t GetCapabilities() { return 0x89; }
  // The default sets all three to 0, then records "not supported".
  virtual void GetDriveSize(uint64_t& total, uint64_t& free, uint64_t& available);
  // Writes the volume label into buffer, count units at most. The default
  // empties a buffer of count above 0, then records "not supported".
  virtual void GetVolumeLabel(char16_t* buffer, int32_t count);
  virtual bool IsSeparator(char16_t unit) { return unit == u'/' || unit == u'\\'; }
  virtual char16_t GetSeparator() { return u'\\'; }
  virtual uint32_t ReservedFlag() { return 0; }
  // The default records "not supported", replacing an earlier error.
  void IOCTL(control_code_record* record) override {
    (void)record;
    SetNotSupported(TALVERN_LOCATION);
  }
  // Arms a one-shot notification of changes. The default records "not
  // supported".
  virtual void EnableNotification(dir_change_callback* callback) {
    (void)callback;
    SetNotSupported(TALVERN_LOCATION);
  }
  // Arms the notification again after it fired. The default does nothing.
  virtual void RearmNotification() {}
  // The directory and identifier an entry's symbolic links lead to. The
  // default resolves no link: a new object for this directory (OpenSubDir
  // "."), with a clone of identifier; (directory, null) when that open
  // recorded an error or identifier is null; (null, null) with 0x40006 when
  // the clone fails.
  virtual resolved_link ResolveSymLinks(const file_identifier* identifier);
  virtual uint32_t ReservedZeroA() { return 0; }
  virtual std::pair<uint64_t, uint64_t> ReservedZeroPair() { return {0, 0}; }
  virtual uint32_t ReservedZeroB() { return 0; }
  virtual ~i_dir() = default;
};

class si_dir : public i_dir {
 public:
  i_dir* OpenSpecialDir(int32_t kind) override { return i_dir::OpenSpecialDir(kind); }
  virtual ~si_dir() = default;
};

class ri_dir : public si_dir {
 public:
  i_dir* OpenSpecialDir(int32_t kind) override { return i_dir::OpenSpecialDir(kind); }
  virtual ~ri_dir() = default;
};

class ro_dir;

// A directory that can be changed. Every default records "not supported",
// replacing an earlier error. rights may be null where said, which gives the
// implementation's default mode.
class o_dir : public virtual file_object {
 public:
  virtual ro_file* OpenFile(const char16_t* name, bool shared, for_writing_t) = 0;
  virtual void Remove(const char16_t* name) = 0;
  virtual void Rename(const char16_t* oldName, const char16_t* newName) = 0;
  virtual void CreateHardLink(const char16_t* newName, const char16_t* existingName) {
    (void)newName;
    (void)existingName;
    SetNotSupported(TALVERN_LOCATION);
  }
  // target is stored unchanged as the link's content; type and value are
  // passed by the restore stream (5 and 0) and not read on POSIX.
  virtual void CreateSymLink(const char16_t* linkName, const char16_t* target, uint32_t type,
                             uint64_t value) {
    (void)linkName;
    (void)target;
    (void)type;
    (void)value;
    SetNotSupported(TALVERN_LOCATION);
  }
  virtual void CreateDir(const char16_t* name, const access_rights* rights) = 0;
  virtual void RemoveDir(const char16_t* name) = 0;
  virtual void SetAccessRights(const char16_t* name, const access_rights* rights) {
    (void)name;
    (void)rights;
    SetNotSupported(TALVERN_LOCATION);
  }
  virtual void SetDOSAttributes(const char16_t* name, uint32_t attributes) {
    (void)name;
    (void)attributes;
    SetNotSupported(TALVERN_LOCATION);
  }
  virtual void SetUnixPermissions(const char16_t* name, uint32_t mode) {
    (void)name;
    (void)mode;
    SetNotSupported(TALVERN_LOCATION);
  }
  virtual void SetUnixOwner(const char16_t* name, uint32_t uid, uint32_t gid) {
    (void)name;
    (void)uid;
    (void)gid;
    SetNotSupported(TALVERN_LOCATION);
  }
  // kind is one of the first five EntryType... codes.
  virtual void CreateDeviceNode(const char16_t* name, uint32_t kind, uint32_t mode, uint32_t major,
                                uint32_t minor) {
    (void)name;
    (void)kind;
    (void)mode;
    (void)major;
    (void)minor;
    SetNotSupported(TALVERN_LOCATION);
  }
  void IOCTL(control_code_record* record) override {
    (void)record;
    SetNotSupported(TALVERN_LOCATION);
  }
  // Creates (or empties) the file and opens it for writing.
  virtual ro_file* Create(const char16_t* name, bool shared, const access_rights* rights) = 0;
  virtual ro_dir* OpenSubDir(const char16_t* name) = 0;
  virtual ro_dir* OpenDirOfFile(const char16_t** path) = 0;
  virtual ~o_dir() = default;
};

class ro_dir : public o_dir {
 public:
  virtual ~ro_dir() = default;
};

// A directory that can be read and changed. The writing side's Create,
// OpenSubDir and OpenDirOfFile are these same operations, handing back the
// writing side of what they open (null stays null).
class rio_dir : public ri_dir, public ro_dir {
 public:
  // A new object for the same directory: OpenSubDir with the name ".".
  rio_dir* OpenSelf() override { return OpenSubDir(u"."); }
  i_dir* OpenSpecialDir(int32_t kind) override { return i_dir::OpenSpecialDir(kind); }
  // Both sides answer control codes as i_dir does.
  void IOCTL(control_code_record* record) override { i_dir::IOCTL(record); }
  virtual ~rio_dir() = default;

  ro_file* OpenFile(const char16_t* name, bool shared, for_writing_t) override = 0;
  virtual ro_file* OpenFile(iterator* entry, bool shared, for_writing_t) = 0;
  virtual ro_file* OpenFile(const file_identifier* identifier, bool shared, for_writing_t) = 0;
  virtual rio_file* OpenFile(const char16_t* name, bool shared, for_reading_and_writing_t) = 0;
  virtual rio_file* OpenFile(iterator* entry, bool shared, for_reading_and_writing_t) = 0;
  virtual rio_file* OpenFile(const file_identifier* identifier, bool shared,
                             for_reading_and_writing_t) = 0;
  rio_file* Create(const char16_t* name, bool shared, const access_rights* rights) override = 0;
  rio_dir* OpenSubDir(const char16_t* name) override = 0;
  rio_dir* OpenDirOfFile(const char16_t** path) override = 0;

  // The reading forms, beside the writing ones above.
  using i_dir::OpenFile;
  using i_dir::OpenSubDir;
};
