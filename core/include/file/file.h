#pragma once

// The file interfaces: readable, writable, sized and seekable files.
//
// Every file is reached through these abstract classes; the POSIX files and
// the memory files fill their tables, so the order in which the virtual
// operations are declared is part of the contract and must not change.
//
// Errors are kept, never thrown or returned: each operation stores its
// failure in the object's last error, and the caller checks it after the
// call. A file object has exactly one file_object (one last error) however
// many interfaces it combines, which is why every base below file_object is
// virtual. Implementations do no reading, writing or locking while the last
// error is set; the owner takes the error out to go on.
//
// One object is used by one thread at a time. Objects handed out by open and
// create operations are owned by the caller, who destroys them through the
// virtual destructor.

#include <cstdint>
#include <utility>

#include "common/error.h"
#include "common/non_copyable.h"
#include "file/control_code.h"
#include "file/error_codes.h"

// The root of every file, directory and iterator: holds the last error,
// empty (success) when constructed.
class file_object : private Common::NonCopyable {
 public:
  file_object() = default;
  virtual ~file_object();

  // Answers a control code (control_code.h). The default knows none: it
  // records 0x4000E "The operation is not supported." unless an earlier
  // error is held, which stays.
  virtual void IOCTL(control_code_record* record);

  const Common::Error& GetLastError() const { return LastError; }
  bool HasError() const { return !LastError.IsEmpty(); }
  // Replaces the last error; NoError clears it.
  void SetLastError(Common::Error error) { LastError = std::move(error); }

 protected:
  // Records 0x4000E at location unless an earlier error is held. The
  // defaults that keep an earlier error go through here.
  void SetNotSupportedKeepingError(Common::ErrorLocation location) {
    if (LastError.IsEmpty()) {
      SetNotSupported(location);
    }
  }
  // Records 0x4000E at location, replacing an earlier error.
  void SetNotSupported(Common::ErrorLocation location) {
    LastError = MakeFileError(FileErrorNotSupported, location);
  }

 private:
  Common::Error LastError;
};

class i_file : public virtual file_object {
 public:
  // Reads up to size bytes into buffer and sets done to the count read.
  virtual void Read(void* buffer, uint64_t size, uint64_t& done) = 0;
  virtual ~i_file() = default;
};

class o_file : public virtual file_object {
 public:
  // Writes up to size bytes from buffer and sets done to the count written.
  virtual void Write(const void* buffer, uint64_t size, uint64_t& done) = 0;
  // Pushes written data down to the system. The default has nothing to
  // flush and sets no error.
  virtual void Flush() {}
  virtual ~o_file() = default;
};

class sized_file : public virtual file_object {
 public:
  // Moves to the start; returns the new position.
  virtual uint64_t Rewind() = 0;
  // The size in bytes.
  virtual uint64_t GetSize() = 0;
  virtual ~sized_file() = default;
};

class raccess_file : public virtual sized_file {
 public:
  uint64_t Rewind() override { return SeekSet(0); }
  // Measures by seeking to the end and back to the position it found.
  uint64_t GetSize() override {
    const uint64_t position = SeekCur(0);
    const uint64_t size = SeekEnd(0);
    SeekSet(static_cast<int64_t>(position));
    return size;
  }
  virtual ~raccess_file() = default;

  // Each seek returns the new position.
  virtual uint64_t SeekSet(int64_t offset) = 0;
  virtual uint64_t SeekCur(int64_t offset) = 0;
  virtual uint64_t SeekEnd(int64_t offset) = 0;
  // Releases a range lock taken by LockShared or LockExclusive. The default
  // records "not supported", keeping an earlier error.
  virtual void Unlock(uint64_t start, uint64_t length) {
    (void)start;
    (void)length;
    SetNotSupportedKeepingError(TALVERN_LOCATION);
  }
};

// A readable file whose size is known.
class si_file : public i_file, public virtual sized_file {
 public:
  virtual ~si_file() = default;
};

// A readable file with random access.
class ri_file : public si_file, public virtual raccess_file {
 public:
  // Takes a shared lock on the range; wait says whether to wait for a
  // conflicting lock to go. The default records "not supported", keeping an
  // earlier error.
  virtual void LockShared(uint64_t start, uint64_t length, bool wait) {
    (void)start;
    (void)length;
    (void)wait;
    SetNotSupportedKeepingError(TALVERN_LOCATION);
  }
  virtual ~ri_file() = default;
};

// A writable file with random access.
class ro_file : public o_file, public virtual raccess_file {
 public:
  // Cuts or extends the file to length bytes.
  virtual void Truncate(uint64_t length) = 0;
  // Takes an exclusive lock on the range, as LockShared. The default records
  // "not supported", keeping an earlier error.
  virtual void LockExclusive(uint64_t start, uint64_t length, bool wait) {
    (void)start;
    (void)length;
    (void)wait;
    SetNotSupportedKeepingError(TALVERN_LOCATION);
  }
  virtual ~ro_file() = default;
};

// A file open for reading and writing: one position and one size, shared by
// both sides.
class rio_file : public ri_file, public ro_file {
 public:
  virtual ~rio_file() = default;
};
