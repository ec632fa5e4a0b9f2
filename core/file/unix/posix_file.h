#pragma once

// The file of the POSIX implementation: a readable, writable, seekable file
// over one descriptor that it owns. Only the POSIX directory makes these,
// through OpenPosixFile.
//
// Nothing is buffered: every Read and Write goes to the system, looping
// only to complete a short transfer and to repeat a call that a signal
// interrupted. Failures are kept in the last error (errors of posix_file_error.h,
// without paths: the file does not know its name). While an error is held,
// Read, Write, Flush, Truncate, the range locks and IOCTL do nothing (Read
// and Write report done 0); the seeks still act.
//
// Range locks are the platform's (DodovAzRangeLock), belong to the open
// file and are seen by other processes. A file opened without shared access
// holds a lock on the whole of itself from its open until it is destroyed;
// its range-lock operations do nothing.
//
// One thread uses a file at a time; the file takes no lock of its own.

#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "common/error.h"
#include "file/control_code_records.h"
#include "file/file.h"
#include "unix/posix_descriptor.h"

// The base of the POSIX files. It adds nothing to rio_file.
class posix_base_file : public rio_file {
 public:
  virtual ~posix_base_file() = default;
};

class posix_file : public posix_base_file {
 public:
  // Takes the descriptor over. shared says that no whole-file lock was
  // taken at open, so the range-lock operations act.
  posix_file(PosixDescriptor&& descriptor, bool shared) noexcept;

  // Reads until size bytes are read or the file ends: done below size with
  // no error is the end of the file. A failure records 0x40001.
  void Read(void* buffer, uint64_t size, uint64_t& done) override;
  // Closes the descriptor, releasing any lock taken through it.
  ~posix_file() override;
  // Takes a shared lock on length bytes from start (length 0: to the end,
  // however the file grows); wait says whether to wait for a conflicting
  // lock to go. The result, success included, becomes the last error; a
  // conflict records 0x40017 "Failed to lock the file." with the errno as
  // reason.
  void LockShared(uint64_t start, uint64_t length, bool wait) override;
  // Writes until size bytes are written. A full disk or the process's
  // file-size limit ends it early with no error: done below size tells the
  // caller, who reports 0x40004 itself. Any other failure records 0x40003.
  void Write(const void* buffer, uint64_t size, uint64_t& done) override;
  // fsync; a failure records 0x40003.
  void Flush() override;
  // Each seek returns the new position; a failure records 0x40005 (also
  // over an earlier error) and returns 0.
  uint64_t SeekSet(int64_t offset) override;
  uint64_t SeekCur(int64_t offset) override;
  // When the descriptor refuses to seek (EBADF), the end is measured with
  // fstat instead, and success then clears the last error.
  uint64_t SeekEnd(int64_t offset) override;
  // ftruncate; a failure records 0x40003.
  void Truncate(uint64_t length) override;
  // Answers the codes of posix_control_records.h; others end in the
  // file_object default.
  void IOCTL(control_code_record* record) override;
  // As LockShared, exclusive.
  void LockExclusive(uint64_t start, uint64_t length, bool wait) override;
  // Releases the locks on the range, as LockShared without waiting.
  void Unlock(uint64_t start, uint64_t length) override;

  // Borrowed: the file still owns and closes it.
  int GetDescriptor() const { return Descriptor.Get(); }

 private:
  void RangeLock(bool lock, int type, uint64_t start, uint64_t length, bool wait);
  uint64_t Seek(int64_t offset, int whence, Common::ErrorLocation location);
  void GetInodeFlags(inode_flags_record& record);
  void SetInodeFlags(const set_inode_flags_record& record);
  void DeviceRequest(device_request_record& record);
  void SetAppendMode();
  void GetSector(get_sector_record& record);
  void ReleaseRange(const release_range_record& record);
  void SetFileTimes(const set_file_times_record& record);

  PosixDescriptor Descriptor;
  bool Shared;
};

// Takes (lock true: type F_RDLCK or F_WRLCK) or releases (lock false) the
// platform's range lock of length bytes from start on descriptor, waiting
// for a conflicting lock to go when wait is true. Success, or 0x40017
// "Failed to lock the file." with the errno as reason; a length that no
// file offset can hold fails with EOVERFLOW.
Common::Error DoLockFileHandle(bool lock, int descriptor, int type, bool wait, uint64_t start,
                               uint64_t length);

// Opens path (a full native path) with the POSIX open flags; mode gives the
// permission bits of a file that the open creates. Without shared access
// the whole file is locked (exclusive when opened for writing, else shared)
// before anything else, and O_TRUNC is carried out only once that lock is
// held, so a file that another holder has locked is never truncated by it;
// with shared access no lock is taken and O_TRUNC acts in the open.
//
// The first open for writing in the process ignores SIGXFSZ from then on,
// so that writing past the file-size limit fails (a short Write) instead of
// ending the process.
//
// Returns the file and resets directory_error to success, or null with
// directory_error set: 0x40007 "Error occurred while opening the file."
// (or the code of its errno) naming the path, or 0x40014 "Access to the
// file is denied." without the path, with the lock's error as reason, when
// the whole-file lock is refused. A failed open leaves no descriptor open.
std::unique_ptr<posix_file> OpenPosixFile(const char* path, int flags, bool shared, mode_t mode,
                                          Common::Error& directory_error);
