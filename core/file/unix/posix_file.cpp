// The POSIX file: one descriptor behind the file interfaces.
#include "unix/posix_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <limits>
#include <mutex>
#include <new>

#include "common/assert.h"
#include "common/safe_close.h"
#include "file/error_codes.h"
#include "file/posix_file_error.h"
#include "linux_support.h"
#include "unix/device_sector.h"
#include "unix/split_milliseconds.h"

namespace {

// A failed call on the file's descriptor: the errno's code or code, no path.
Common::Error DescriptorError(uint32_t code, Common::ErrorLocation location) {
  // The cause is taken from errno, so call this straight after the failed call, before anything
  // else can change errno.
  return MakePosixFileError(code, FileErrorText(code), nullptr, nullptr, location);
}

// Moves bytes through transfer (a read or write on the descriptor) until
// size bytes are moved or transfer moves none. A call that a signal
// interrupted before it moved anything is made again: a signal is no
// failure of the file. False when a call failed, with its errno.
template <typename Byte, typename Transfer>
bool TransferAll(Byte* bytes, uint64_t size, uint64_t& done, Transfer transfer) {
  // A short transfer goes round again with the remainder: for size 10, a first call that moves 4
  // leaves done at 4, and the next asks for 6 at bytes + 4. After a failure done still counts what
  // earlier calls moved.
  while (done < size) {
    // POSIX leaves a request above SSIZE_MAX to the implementation, and its count would not fit
    // the signed result, so a larger size is split over several calls.
    const uint64_t request = std::min<uint64_t>(size - done, SSIZE_MAX);
    const ssize_t rr = transfer(bytes + done, static_cast<size_t>(request));
    if (rr < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (rr == 0) {
      break;
    }
    // Leaving before the addition keeps done from ever passing size, which callers rely on when
    // they use done as a count of valid bytes.
    if (static_cast<uint64_t>(rr) > request) {
      AssertFailed("rr <= Size", __FILE__, __LINE__);
      break;
    }
    done += static_cast<uint64_t>(rr);
  }
  return true;
}

// The access mode is a small number, not a set of separate bits, and O_RDONLY is 0 on Linux, so it
// has to be masked out and compared. O_RDWR | O_CREAT gives true, O_RDONLY | O_CREAT false.
bool OpensForWriting(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }

// Writing past the file-size limit then fails with EFBIG instead of ending
// the process; set once, by the first open for writing.
void IgnoreFileSizeSignal() {
  // A signal's disposition belongs to the whole process, so one call covers every file. call_once
  // also makes a second thread that opens a file meanwhile wait until the signal is ignored.
  static std::once_flag ignored;
  std::call_once(ignored, [] {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, nullptr);
  });
}

}  // namespace

posix_file::posix_file(PosixDescriptor&& descriptor, bool shared) noexcept
    : Descriptor(std::move(descriptor)), Shared(shared) {}

posix_file::~posix_file() = default;

void posix_file::Read(void* buffer, uint64_t size, uint64_t& done) {
  done = 0;
  if (HasError() || size == 0) {
    return;
  }
  // read and write work at the descriptor's own offset and advance it, so Read, Write and the
  // seeks share one position.
  const int descriptor = Descriptor.Get();
  if (!TransferAll(
          static_cast<uint8_t*>(buffer), size, done,
          [descriptor](uint8_t* at, size_t count) { return read(descriptor, at, count); })) {
    SetLastError(DescriptorError(FileErrorRead, TALVERN_LOCATION));
  }
}

void posix_file::Write(const void* buffer, uint64_t size, uint64_t& done) {
  done = 0;
  if (HasError() || size == 0) {
    return;
  }
  const int descriptor = Descriptor.Get();
  if (!TransferAll(
          static_cast<const uint8_t*>(buffer), size, done,
          [descriptor](const uint8_t* at, size_t count) { return write(descriptor, at, count); })) {
    // A full disk or the file-size limit: done tells the caller.
    if (errno == ENOSPC || errno == EFBIG) {
      return;
    }
    SetLastError(DescriptorError(FileErrorWrite, TALVERN_LOCATION));
  }
}

void posix_file::Flush() {
  if (!HasError() && fsync(Descriptor.Get()) != 0) {
    SetLastError(DescriptorError(FileErrorWrite, TALVERN_LOCATION));
  }
}

void posix_file::Truncate(uint64_t length) {
  // ftruncate leaves the position where it was. After a cut below it, the next Write starts past
  // the new end and the gap reads as zeros, unless the caller seeks first.
  if (!HasError() && ftruncate(Descriptor.Get(), static_cast<off_t>(length)) != 0) {
    SetLastError(DescriptorError(FileErrorWrite, TALVERN_LOCATION));
  }
}

// location is passed in so that a recorded error points at the public seek that was called, not at
// this shared helper.
uint64_t posix_file::Seek(int64_t offset, int whence, Common::ErrorLocation location) {
  const off_t position = lseek(Descriptor.Get(), static_cast<off_t>(offset), whence);
  if (position < 0) {
    SetLastError(DescriptorError(FileErrorSeek, location));
    return 0;
  }
  return static_cast<uint64_t>(position);
}

uint64_t posix_file::SeekSet(int64_t offset) { return Seek(offset, SEEK_SET, TALVERN_LOCATION); }

uint64_t posix_file::SeekCur(int64_t offset) { return Seek(offset, SEEK_CUR, TALVERN_LOCATION); }

uint64_t posix_file::SeekEnd(int64_t offset) {
  // Calls lseek directly instead of going through Seek, because errno must be examined before any
  // error is recorded: EBADF leads to the fstat path below.
  const off_t position = lseek(Descriptor.Get(), static_cast<off_t>(offset), SEEK_END);
  if (position >= 0) {
    return static_cast<uint64_t>(position);
  }
  if (errno != EBADF) {
    SetLastError(DescriptorError(FileErrorSeek, TALVERN_LOCATION));
    return 0;
  }
  struct stat status {};
  if (fstat(Descriptor.Get(), &status) != 0) {
    SetLastError(DescriptorError(FileErrorSeek, TALVERN_LOCATION));
    return 0;
  }
  // Cleared before the final seek, not after it, so that a failure of SeekSet stays recorded. With
  // a size of 100 and an offset of -30 the unsigned sum wraps round to 70, the position SeekSet is
  // given.
  SetLastError(Common::NoError);
  // Added without overflow: a sum past the largest offset comes out
  // negative, which the seek refuses.
  return SeekSet(static_cast<int64_t>(static_cast<uint64_t>(status.st_size) +
                                      static_cast<uint64_t>(offset)));
}

void posix_file::RangeLock(bool lock, int type, uint64_t start, uint64_t length, bool wait) {
  // An unshared file already holds the lock on its whole length. Acting on an Unlock here would
  // release part of that lock and let other holders in.
  if (HasError() || !Shared) {
    return;
  }
  SetLastError(DoLockFileHandle(lock, Descriptor.Get(), type, wait, start, length));
}

void posix_file::LockShared(uint64_t start, uint64_t length, bool wait) {
  RangeLock(true, F_RDLCK, start, length, wait);
}

void posix_file::LockExclusive(uint64_t start, uint64_t length, bool wait) {
  RangeLock(true, F_WRLCK, start, length, wait);
}

void posix_file::Unlock(uint64_t start, uint64_t length) {
  RangeLock(false, F_UNLCK, start, length, false);
}

// The handlers don't check for a held error themselves; the test here covers them all. The code
// alone picks the struct, so the caller must pass a complete record of the kind its code names.
void posix_file::IOCTL(control_code_record* record) {
  if (HasError()) {
    return;
  }
  // Each record begins with its code, so the record of a known code is the
  // struct that starts at record.
  switch (record->Code) {
    case ControlCodeGetInodeFlags:
      GetInodeFlags(*reinterpret_cast<inode_flags_record*>(record));
      break;
    case ControlCodeSetInodeFlags:
      SetInodeFlags(*reinterpret_cast<const set_inode_flags_record*>(record));
      break;
    case ControlCodeDeviceRequest:
      DeviceRequest(*reinterpret_cast<device_request_record*>(record));
      break;
    case ControlCodeSetAppendMode:
      SetAppendMode();
      break;
    case ControlCodeGetSector:
      GetSector(*reinterpret_cast<get_sector_record*>(record));
      break;
    case ControlCodeReleaseRange:
      ReleaseRange(*reinterpret_cast<const release_range_record*>(record));
      break;
    case ControlCodeSetFileTimes:
      SetFileTimes(*reinterpret_cast<const set_file_times_record*>(record));
      break;
    default:
      posix_base_file::IOCTL(record);
      break;
  }
}

// The kernel reads and writes an int, whatever the request's encoded size.
void posix_file::GetInodeFlags(inode_flags_record& record) {
  int flags = 0;
  if (ioctl(Descriptor.Get(), FS_IOC_GETFLAGS, &flags) != 0) {
    SetLastError(DescriptorError(FileErrorWrite, TALVERN_LOCATION));
    return;
  }
  record.Flags = static_cast<uint32_t>(flags);
}

// The request replaces the whole set of flags. To change one, read the current set with
// GetInodeFlags, alter that bit and pass everything back.
void posix_file::SetInodeFlags(const set_inode_flags_record& record) {
  int flags = static_cast<int>(record.Flags);
  if (ioctl(Descriptor.Get(), FS_IOC_SETFLAGS, &flags) != 0) {
    SetLastError(DescriptorError(FileErrorWrite, TALVERN_LOCATION));
  }
}

// The outcome goes into the record and not into the last error, so a refused request leaves the
// file usable for further calls.
void posix_file::DeviceRequest(device_request_record& record) {
  // Going through 32 bits first keeps a request with its top bit set from being sign-extended:
  // 0x80000001 stays as it is instead of becoming 0xFFFFFFFF80000001 where long has 64 bits.
  const int result =
      ioctl(Descriptor.Get(), static_cast<unsigned long>(static_cast<uint32_t>(record.Request)),
            static_cast<unsigned long>(record.Argument));
  record.Result = result;
  if (result != 0) {
    record.ErrorNumber = errno;
  }
}

void posix_file::SetAppendMode() {
  // F_SETFL replaces the status flags, so the current ones are read first and O_APPEND is added to
  // them.
  const int flags = fcntl(Descriptor.Get(), F_GETFL);
  if (flags == -1 || fcntl(Descriptor.Get(), F_SETFL, flags | O_APPEND) == -1) {
    // Saved at once, since building the error may itself change errno.
    const int errnoValue = errno;
    Common::Error error(FileErrorWrite, TALVERN_LOCATION);
    Common::AddPosixError(error, errnoValue);
    SetLastError(std::move(error));
  }
}

// Finds the device sector behind the current position: the block size and position give a block of
// the file and a sector within it, and FIBMAP turns the file's block into the device's. The record
// is filled only after every step has succeeded.
void posix_file::GetSector(get_sector_record& record) {
  int blockSize = 0;
  if (ioctl(Descriptor.Get(), FIGETBSZ, &blockSize) != 0) {
    SetLastError(DescriptorError(FileErrorNotSupported, TALVERN_LOCATION));
    return;
  }
  // A seek of 0 from the current position only reports it; nothing moves.
  const off_t position = lseek(Descriptor.Get(), 0, SEEK_CUR);
  if (position < 0) {
    SetLastError(DescriptorError(FileErrorNotSupported, TALVERN_LOCATION));
    return;
  }
  const std::optional<SectorPlace> place =
      PlaceSector(static_cast<uint32_t>(blockSize), static_cast<uint64_t>(position));
  // No system call failed here, so the error is made without an errno.
  if (!place) {
    SetLastError(MakeFileError(FileErrorNotSupported, TALVERN_LOCATION));
    return;
  }
  // FIBMAP takes the file's block in an int and answers the device's block.
  int block = static_cast<int>(place->BlockIndex);
  if (ioctl(Descriptor.Get(), FIBMAP, &block) != 0) {
    SetLastError(DescriptorError(FileErrorNotSupported, TALVERN_LOCATION));
    return;
  }
  record.Sector = DeviceSector(*place, static_cast<uint32_t>(block));
  // Counts the sectors from this one to the end of its block: with 8 per block and sector 3 within
  // it, 5. The next block may lie elsewhere on the device.
  record.Count = place->SectorsPerBlock - place->SectorInBlock;
  record.Flag = 0;
}

// The range reads as zeros afterwards while the file keeps its size. Linux accepts
// FALLOC_FL_PUNCH_HOLE only together with FALLOC_FL_KEEP_SIZE.
void posix_file::ReleaseRange(const release_range_record& record) {
  if (fallocate(Descriptor.Get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                static_cast<off_t>(record.Offset), static_cast<off_t>(record.Length)) != 0) {
    SetLastError(DescriptorError(FileErrorWrite, TALVERN_LOCATION));
  }
}

void posix_file::SetFileTimes(const set_file_times_record& record) {
  // futimes expects the access time first and the modification time second, and sets both.
  const timeval times[2] = {SplitMilliseconds(record.AccessTime),
                            SplitMilliseconds(record.ModificationTime)};
  if (futimes(Descriptor.Get(), times) != 0) {
    SetLastError(DescriptorError(FileErrorWrite, TALVERN_LOCATION));
  }
}

Common::Error DoLockFileHandle(bool lock, int descriptor, int type, bool wait, uint64_t start,
                               uint64_t length) {
  // A longer range would reach l_len as a negative count, which names the
  // bytes before start instead.
  if (length > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    // Set by hand because no system call has failed, and DescriptorError takes its reason from
    // errno.
    errno = EOVERFLOW;
    return DescriptorError(FileErrorLockFailed, TALVERN_LOCATION);
  }
  struct flock request {};
  request.l_type = static_cast<short>(lock ? type : F_UNLCK);
  request.l_whence = SEEK_SET;
  request.l_start = static_cast<off_t>(start);
  request.l_len = static_cast<off_t>(length);
  request.l_pid = 0;
  // F_SETLK fails at once on a conflicting lock, while F_SETLKW blocks until it is gone.
  if (DodovAzRangeLock(descriptor, wait ? F_SETLKW : F_SETLK, &request) != 0) {
    return DescriptorError(FileErrorLockFailed, TALVERN_LOCATION);
  }
  return Common::NoError;
}

std::unique_ptr<posix_file> OpenPosixFile(const char* path, int flags, bool shared, mode_t mode,
                                          Common::Error& directory_error) {
  const bool truncateLater = !shared && (flags & O_TRUNC) != 0;
  if (truncateLater) {
    flags &= ~O_TRUNC;
  }
  // Done before the open, so the signal is already ignored when the first write through this
  // descriptor can happen.
  if (OpensForWriting(flags)) {
    IgnoreFileSizeSignal();
  }
  PosixDescriptor descriptor(DodovAzOpen(path, flags, mode));
  if (descriptor.Get() == -1) {
    directory_error = MakePosixFileError(FileErrorOpen, FileErrorText(FileErrorOpen), path, nullptr,
                                         TALVERN_LOCATION);
    return nullptr;
  }
  // Without this, a program started by exec would inherit the descriptor and could keep the file
  // open after this object has closed it.
  if (fcntl(descriptor.Get(), F_SETFD, FD_CLOEXEC) == -1) {
    directory_error = MakePosixFileError(FileErrorOpen, FileErrorText(FileErrorOpen), path, nullptr,
                                         TALVERN_LOCATION);
    // The error is built before the close, which could change errno. Release gives up ownership,
    // so the descriptor is not closed a second time on return.
    SafeClose(descriptor.Release());
    return nullptr;
  }
  if (!shared) {
    // Start 0 with length 0 covers the whole file however it grows. Not waiting makes a conflict
    // fail the open instead of blocking it. The lock type follows the access mode because a write
    // lock needs a descriptor open for writing.
    Common::Error lockError = DoLockFileHandle(
        true, descriptor.Get(), OpensForWriting(flags) ? F_WRLCK : F_RDLCK, false, 0, 0);
    if (lockError) {
      directory_error = MakeFileError(FileErrorAccessDenied, TALVERN_LOCATION);
      directory_error.SetReason(lockError);
      return nullptr;
    }
  }
  // When the allocation fails the constructor never runs, so the local descriptor still owns the
  // open file.
  std::unique_ptr<posix_file> file(new (std::nothrow) posix_file(std::move(descriptor), shared));
  if (!file) {
    directory_error = MakeFileError(FileErrorNotEnoughMemory, TALVERN_LOCATION);
    return nullptr;
  }
  if (truncateLater) {
    file->Truncate(0);
    // Truncate returns nothing, so its failure shows only in the file's last error, which is
    // copied out as the reason before the file is destroyed.
    if (file->HasError()) {
      directory_error = MakePosixFileError(FileErrorOpen, FileErrorText(FileErrorOpen), path,
                                           nullptr, TALVERN_LOCATION);
      directory_error.SetReason(file->GetLastError());
      return nullptr;
    }
  }
  directory_error = Common::NoError;
  return file;
}
