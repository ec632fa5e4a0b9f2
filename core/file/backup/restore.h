#pragma once

// The restore of one directory entry from its chunks, through the file
// model alone. The POSIX directory's processor (unix/posix_backup.h) adds
// the extended attributes, which need the restored file's descriptor.
//
// The processor pulls the chunks from the engine's reader, and the target
// creates the entry at most once and of one kind, as the chunks describe
// it, then sets what the chunks carried. The first failure is recorded in
// the target and stops everything; a failed entry that this restore created
// is removed when the target goes, unless it is a directory.

#include <cstdint>
#include <functional>
#include <memory>

#include "backup/data_stream_restore.h"
#include "common/error.h"
#include "file/backup_stream.h"
#include "file/dir.h"
#include "file/file.h"

namespace RestoreHelpers {

// What a creator of the restored regular file hands back.
struct restore_file_creation {
  // Open for writing at position 0; null on failure.
  std::unique_ptr<ro_file> File;
  // Made by this call, not an earlier file emptied: only such a file is
  // removed when the restore fails.
  bool New = false;
  // Success with a file, the reason without one.
  Common::Error Error;
};
using RestoreFileCreator =
    std::function<restore_file_creation(o_dir& directory, const char16_t* name)>;

// The entry being restored in the directory, and the restore's recorded
// failure.
class RestoreTarget {
 public:
  // Nothing created yet. directory and name are borrowed for the restore.
  // Without a creator the regular file is made by the directory's Create.
  RestoreTarget(o_dir& directory, const char16_t* name, RestoreFileCreator creator = nullptr);
  // Closes the file; then removes the entry when the target holds a failure
  // and this restore created it, unless it is a directory.
  ~RestoreTarget();

  // Each creates the entry when nothing is created yet, answers true when it
  // is already of that kind, and records 0x4000D "The file is corrupted."
  // when it is of another. Failures are recorded; the answer says success.
  bool CreateDirectory();
  bool CreateRegularFile();
  bool CreateDeviceNode(uint32_t type, uint32_t mode, uint32_t major, uint32_t minor);
  bool CreateSymLink(const char16_t* text, uint32_t type);

  // Each does nothing and answers false while a failure is recorded;
  // 0x4000E "The operation is not supported." is tolerated.
  bool SetDOSAttributes(uint32_t attributes);
  bool SetUnixOwner(uint32_t uid, uint32_t gid);
  bool SetUnixPermissions(uint32_t mode);
  // Times in milliseconds; a 0 last-write time takes the second time stamp,
  // a 0 last-access time the last-write time.
  void SetFileTimes(uint64_t lastWrite, uint64_t secondTimeStamp, uint64_t lastAccess);
  // Best effort: the outcome is recorded nowhere.
  void SetMfnValue(uint32_t value);
  // The engine's answer to the recorded owner or permission failure; 2
  // without a callback.
  uint32_t Ask4SecurityWriting(const backup_stream_record& stream);

  // 0xFFFFFFFF while nothing is created, else 0, 128 or the node's type.
  uint32_t GetKind() const { return Kind; }
  // The created regular file; null for every other kind.
  ro_file* GetFileTarget() const { return FileTarget.get(); }
  const char16_t* GetName() const { return Name; }
  o_dir& GetDirectory() const { return Directory; }

  bool HasFailure() const { return !Error.IsEmpty(); }
  const Common::Error& GetError() const { return Error; }
  // Records error (success clears the record).
  void SetError(Common::Error error) { Error = std::move(error); }
  // Forgets the recorded failure: the entry is accepted as it stands.
  void AcceptAsItStands() { Error = Common::Error(); }
  // Another entry has taken the name of the one this restore created: it is
  // not this restore's to remove.
  void KeepEntry() { CreatedHere = false; }

 private:
  // The directory's last error moves into the target; answers whether it is
  // success or the tolerated code.
  bool AcceptDirResult(uint32_t tolerated);
  // Whether a create of kind may go on (nothing created yet); answers true
  // through done when the entry already is of that kind.
  bool MayCreate(uint32_t kind, bool& done);
  // Whether the entry at the name is a directory, not a link to one; true
  // when the directory has no reading side to ask.
  bool IsDirectoryItself();

  uint32_t Kind = 0xFFFFFFFF;
  o_dir& Directory;
  const char16_t* Name;
  std::unique_ptr<ro_file> FileTarget;
  Common::Error Error;
  RestoreFileCreator Creator;
  // Whether the entry was made by this restore (and so may be removed).
  bool CreatedHere = false;
};

class RestoreChunkProcessor {
 public:
  virtual ~RestoreChunkProcessor() = default;
  // Processes one chunk; the holder owns the chunk's file and the processor
  // may take it over.
  virtual Common::Error ProcessChunk(uint8_t type, std::unique_ptr<i_file>& chunk,
                                     const backup_stream_record& stream) = 0;
  // Pulls and processes every chunk, then finishes the entry.
  virtual Common::Error DoRestore(const backup_stream_record& stream) = 0;
  // Applies one record of a Windows backup stream natively, or answers
  // 0x4000E so that it is applied generically.
  virtual Common::Error ProcessWinntStream(i_file& source, const windows_stream_header& header,
                                           BackupCallback* callback) = 0;
};

class CommonRestoreChunkProcessor : public RestoreChunkProcessor {
 public:
  CommonRestoreChunkProcessor(o_dir& directory, const char16_t* name,
                              RestoreFileCreator creator = nullptr);

  Common::Error ProcessChunk(uint8_t type, std::unique_ptr<i_file>& chunk,
                             const backup_stream_record& stream) override;
  // Refuses a name that is null, empty, "." or ".." or holds "/" with
  // 0x4000D, and a stream without reader with 0x40001, before anything is
  // created.
  Common::Error DoRestore(const backup_stream_record& stream) override;
  Common::Error ProcessWinntStream(i_file& source, const windows_stream_header& header,
                                   BackupCallback* callback) override;

 protected:
  RestoreTarget& Target() { return *TargetEntry; }

 private:
  Common::Error ProcessNode(i_file& chunk);

  // From chunk 5.
  uint64_t LastWriteTime = 0;
  uint64_t SecondTimeStamp = 0;
  // From chunk 1; 0xFFFFFFFF: none received.
  uint32_t AttributeWord = 0xFFFFFFFF;
  // From chunk 10; 0: none.
  uint32_t MfnValue = 0;
  // The first 20 bytes of chunk 6; RecordSize 0: none received.
  struct node_header {
    uint32_t RecordSize = 0;
    uint32_t Type = 0;
    uint32_t Uid = 0;
    uint32_t Gid = 0;
    uint32_t Mode = 0;
  } Node;
  std::unique_ptr<RestoreTarget> TargetEntry;
};

}  // namespace RestoreHelpers
