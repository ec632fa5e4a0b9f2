/*
 * Rebuilds one directory entry from the chunks of an archive. DoRestore takes the chunks in order
 * and hands each to ProcessChunk, which creates the entry, copies contents into it or keeps
 * attributes, times, owner and mode in fields. Those fields are applied only after the last chunk,
 * when the entry surely exists. RestoreTarget carries the state the steps share: the kind of entry
 * created, the open file and the current error, which may be set there without being returned.
 * When it is destroyed with a failure, it removes a non-directory entry that it created itself.
 */
#include "backup/restore.h"

#include <string>
#include <utility>
#include <vector>

#include "backup/little_endian.h"
#include "common/assert.h"
#include "common/trace.h"
#include "file/control_code_records.h"
#include "file/error_codes.h"
#include "file/file_utilities.h"

namespace RestoreHelpers {

namespace {

// The value of Kind until an entry has been created; it is compared with the entry types, so it
// must not equal one of them.
constexpr uint32_t NothingCreated = 0xFFFFFFFF;
// The attribute word and mode values that mean "not available".
constexpr uint32_t NoAttributeWord = 0xFFFFFFFF;
constexpr uint32_t NoMode = 0xFFFFFFFF;
// Nodes, FIFOs and sockets are made readable by the owner alone until the
// final permissions are set at the end of the restore.
constexpr uint32_t InitialNodeMode = 0600;

// Five 32-bit fields: record size, type, uid, gid and mode. The record size counts these 20 bytes
// too.
constexpr uint32_t NodeHeaderSize = 20;
// The largest node record: the header, a 16-bit length, a link text of at
// most 65535 units and its zero unit.
constexpr uint32_t NodeRecordLimit = 24 + 2 * 65535;
// The two 32-bit device numbers after the header of types 1 and 2.
constexpr uint32_t DeviceNumbersSize = 8;

// The answers DoRestore acts on: this one returns the failure at once, Accept drops it, and other
// values let the remaining step run before the failure is returned.
constexpr uint32_t SecurityAnswerFail = 0;
constexpr uint32_t SecurityAnswerUnexpected = 1;
constexpr uint32_t SecurityAnswerAccept = 2;

uint32_t GetU32(const uint8_t* bytes) { return static_cast<uint32_t>(LoadLittleEndian(bytes, 4)); }

// The name comes from the archive: it must name one entry of the directory
// and nothing else, neither the directory itself nor a path out of it.
bool IsPlainEntryName(const char16_t* name) {
  // Checked before the view is built, since a string_view cannot be made from a null pointer.
  if (name == nullptr || name[0] == u'\0') {
    return false;
  }
  const std::u16string_view text(name);
  return text != u"." && text != u".." && text.find(u'/') == std::u16string_view::npos;
}

}  // namespace

// ---- RestoreTarget ----

RestoreTarget::RestoreTarget(o_dir& directory, const char16_t* name, RestoreFileCreator creator)
    : Directory(directory), Name(name), Creator(std::move(creator)) {}

RestoreTarget::~RestoreTarget() {
  // The file is closed first, so that the removal below does not act on an entry still held open
  // here.
  FileTarget.reset();
  // An entry that was there before the restore stays, and so does a directory, which may already
  // hold other entries.
  if (HasFailure() && CreatedHere && Kind != NothingCreated && Kind != EntryTypeDirectory) {
    Directory.Remove(Name);
    // A destructor has no way to return this error, so it is traced, and the failure that led here
    // stays the one reported.
    if (Common::Error removal = TakeLastError(Directory)) {
      TraceError(Common::TraceWarning, removal);
    }
  }
}

// Moves the directory's error into Error, leaving the directory free of it for the next call. An
// error with code 0 or the tolerated code counts as success; passing 0 tolerates nothing further.
bool RestoreTarget::AcceptDirResult(uint32_t tolerated) {
  Common::Error result = TakeLastError(Directory);
  if (!result.IsEmpty() && result.GetCode() != 0 && result.GetCode() != tolerated) {
    Error = std::move(result);
    return false;
  }
  // Success also wipes an earlier failure. The Set methods therefore return early on HasFailure(),
  // or a later success would hide the first error.
  Error = Common::Error();
  return true;
}

// Lets an entry be created once. A second request for the same kind succeeds with done set, and
// the caller does nothing; a request for another kind is a contradiction in the archive. A
// directory attribute word followed by a directory node is thus accepted, followed by a FIFO node
// it is corrupted.
bool RestoreTarget::MayCreate(uint32_t kind, bool& done) {
  done = false;
  if (Kind == NothingCreated) {
    return true;
  }
  if (Kind == kind) {
    done = true;
    return true;
  }
  Error = MakeFileError(FileErrorCorrupted, TALVERN_LOCATION);
  return false;
}

bool RestoreTarget::CreateDirectory() {
  bool done = false;
  if (!MayCreate(EntryTypeDirectory, done)) {
    return false;
  }
  if (done) {
    return true;
  }
  Directory.CreateDir(Name, nullptr);
  Common::Error result = TakeLastError(Directory);
  // An existing entry is taken for the directory only when it is one
  // itself: a symbolic link at the name would lead the restores of the
  // entries inside it out of the target.
  if (result.GetCode() == FileErrorAlreadyExists && !IsDirectoryItself()) {
    Error = std::move(result);
    return false;
  }
  // Put back so that AcceptDirResult can judge it: by now an "already exists" is known to concern
  // a directory, and it is tolerated.
  Directory.SetLastError(std::move(result));
  if (!AcceptDirResult(FileErrorAlreadyExists)) {
    return false;
  }
  Kind = EntryTypeDirectory;
  return true;
}

bool RestoreTarget::IsDirectoryItself() {
  // The o_dir interface is for writing; the cast finds out whether the same object can also be
  // read.
  auto* readable = dynamic_cast<i_dir*>(&Directory);
  if (readable == nullptr) {
    // A directory that cannot be asked is taken at its word.
    return true;
  }
  const std::unique_ptr<i_dir::iterator> entry(readable->GetIterator(Name));
  // No entry found, or an error while looking, counts as not a directory, so CreateDirectory then
  // reports its own "already exists".
  const bool directory =
      entry != nullptr && !entry->HasError() && entry->GetType() == EntryTypeDirectory;
  // Drops what the lookup may have left behind; CreateDirectory already holds the error that
  // matters.
  readable->SetLastError(Common::NoError);
  return directory;
}

bool RestoreTarget::CreateRegularFile() {
  bool done = false;
  if (!MayCreate(EntryTypeRegular, done)) {
    return false;
  }
  if (done) {
    return true;
  }
  bool result = false;
  bool created = false;
  // The creator can tell whether the file is new. One that it merely opened is not marked as
  // created here, and so survives a failed restore.
  if (Creator) {
    restore_file_creation creation = Creator(Directory, Name);
    FileTarget = std::move(creation.File);
    Error = std::move(creation.Error);
    result = Error.IsEmpty();
    created = creation.New;
  } else {
    // The directory's Create cannot tell a new file from an emptied one.
    FileTarget.reset(Directory.Create(Name, false, nullptr));
    result = AcceptDirResult(0);
    created = true;
  }
  // File and success must go together; the code below relies on FileTarget being set once Kind is
  // regular.
  if ((FileTarget != nullptr) != result) {
    AssertFailed("(FileTarget != 0) == result", __FILE__, __LINE__);
    // Go on as a failure: a file without success is closed, a success
    // without file has nothing to write to.
    FileTarget.reset();
    // An error already given is kept, as it says more than the general one made here.
    if (Error.IsEmpty()) {
      Error = MakeFileError(FileErrorCreate, TALVERN_LOCATION);
    }
    return false;
  }
  if (!result) {
    return false;
  }
  // Set only after success. A failed creation leaves NothingCreated, so the destructor has nothing
  // to remove.
  Kind = EntryTypeRegular;
  CreatedHere = created;
  return true;
}

// Also used for FIFOs and sockets, with both device numbers 0. Unlike CreateDirectory it tolerates
// no existing entry: each error of the directory fails the call.
bool RestoreTarget::CreateDeviceNode(uint32_t type, uint32_t mode, uint32_t major, uint32_t minor) {
  bool done = false;
  if (!MayCreate(type, done)) {
    return false;
  }
  if (done) {
    return true;
  }
  // The archive's mode is applied at the end, once the owner is in place;
  // until then nobody else may use the node.
  (void)mode;
  Directory.CreateDeviceNode(Name, type, InitialNodeMode, major, minor);
  if (!AcceptDirResult(0)) {
    return false;
  }
  Kind = type;
  CreatedHere = true;
  return true;
}

bool RestoreTarget::CreateSymLink(const char16_t* text, uint32_t type) {
  bool done = false;
  if (!MayCreate(type, done)) {
    return false;
  }
  if (done) {
    return true;
  }
  Directory.CreateSymLink(Name, text, type, 0);
  if (!AcceptDirResult(0)) {
    return false;
  }
  // A link has no FileTarget, so its times are set by name through the directory, and a contents
  // chunk that comes after it is ignored.
  Kind = type;
  CreatedHere = true;
  return true;
}

// Does nothing after a failure, so the first error is kept. A directory that does not support the
// call is no failure, as the entry is usable without these attributes; the owner and the
// permissions follow the same rule.
bool RestoreTarget::SetDOSAttributes(uint32_t attributes) {
  if (HasFailure()) {
    return false;
  }
  Directory.SetDOSAttributes(Name, attributes);
  return AcceptDirResult(FileErrorNotSupported);
}

bool RestoreTarget::SetUnixOwner(uint32_t uid, uint32_t gid) {
  if (HasFailure()) {
    return false;
  }
  Directory.SetUnixOwner(Name, uid, gid);
  return AcceptDirResult(FileErrorNotSupported);
}

bool RestoreTarget::SetUnixPermissions(uint32_t mode) {
  if (HasFailure()) {
    return false;
  }
  Directory.SetUnixPermissions(Name, mode);
  return AcceptDirResult(FileErrorNotSupported);
}

void RestoreTarget::SetFileTimes(uint64_t lastWrite, uint64_t secondTimeStamp,
                                 uint64_t lastAccess) {
  if (HasFailure()) {
    return;
  }
  // Zero stands for a time that is not given. With lastWrite 0 and secondTimeStamp 500, both the
  // modification and the access time become 500 when lastAccess is 0 too.
  const uint64_t modification = lastWrite != 0 ? lastWrite : secondTimeStamp;
  const uint64_t access = lastAccess != 0 ? lastAccess : modification;
  // An open file takes its times through the file itself; directories, links and nodes take them
  // by name.
  if (FileTarget != nullptr) {
    set_file_times_record record;
    record.ModificationTime = static_cast<int64_t>(modification);
    record.NotRead = secondTimeStamp;
    record.AccessTime = static_cast<int64_t>(access);
    FileTarget->IOCTL(&record.Control);
    Error = TakeLastError(*FileTarget);
    return;
  }
  set_entry_times_record record;
  record.Name = Name;
  record.ModificationTime = static_cast<int64_t>(modification);
  record.NotRead = secondTimeStamp;
  record.AccessTime = static_cast<int64_t>(access);
  Directory.IOCTL(&record.Control);
  AcceptDirResult(FileErrorNotSupported);
}

void RestoreTarget::SetMfnValue(uint32_t value) {
  // No file system here keeps the value; its outcome does not decide the
  // restore.
  if (FileTarget != nullptr) {
    (void)IoctlSmuf(*FileTarget, value);
  } else {
    (void)IoctlSmfn(Directory, Name, value);
  }
}

uint32_t RestoreTarget::Ask4SecurityWriting(const backup_stream_record& stream) {
  // With nobody to ask, the entry is accepted as it is, so a restore without a callback succeeds
  // even if the owner or mode could not be set.
  if (stream.Callback == nullptr) {
    return SecurityAnswerAccept;
  }
  String path;
  // The path serves the question only. A directory that cannot be read gives no path, and the name
  // then stands alone.
  if (auto* readable = dynamic_cast<i_dir*>(&Directory)) {
    if (const char16_t* directoryPath = readable->GetPathText()) {
      path = directoryPath;
    }
  }
  if (Name != nullptr) {
    path += Name;
  }
  Common::Error question = MakeFileError(FileErrorSecurityOnWrite, TALVERN_LOCATION);
  // The failure itself travels as the reason, so the callback sees what went wrong as well as the
  // question.
  question.SetReason(Error);
  return stream.Callback->AskSecurityFailure(std::move(question), path.c_str());
}

// ---- CommonRestoreChunkProcessor ----

CommonRestoreChunkProcessor::CommonRestoreChunkProcessor(o_dir& directory, const char16_t* name,
                                                         RestoreFileCreator creator)
    : TargetEntry(std::make_unique<RestoreTarget>(directory, name, std::move(creator))) {}

Common::Error CommonRestoreChunkProcessor::DoRestore(const backup_stream_record& stream) {
  RestoreTarget& target = Target();
  // Checked before the first chunk is read, so nothing is created under a name that is refused.
  if (!IsPlainEntryName(target.GetName())) {
    target.SetError(MakeFileError(FileErrorCorrupted, TALVERN_LOCATION));
    return target.GetError();
  }
  if (stream.Reader == nullptr) {
    target.SetError(MakeFileError(FileErrorRead, TALVERN_LOCATION));
    return target.GetError();
  }
  for (;;) {
    // ProcessChunk often returns no error although it recorded one in the target, for example when
    // CreateDirectory fails. This check catches it before the next chunk is taken.
    if (target.HasFailure()) {
      return target.GetError();
    }
    if (stream.Callback != nullptr && stream.Callback->IsCanceled()) {
      target.SetError(MakeFileError(FileErrorCanceled, TALVERN_LOCATION));
      return target.GetError();
    }
    uint8_t type = 0;
    std::unique_ptr<i_file> chunk = stream.Reader->NextChunk(type);
    if (chunk == nullptr) {
      break;
    }
    if (Common::Error failure = ProcessChunk(type, chunk, stream)) {
      target.SetError(failure);
      return failure;
    }
  }
  if (target.HasFailure()) {
    return target.GetError();
  }
  // An archive whose chunks created nothing, such as one with times only, still yields an empty
  // regular file.
  if (target.GetKind() == NothingCreated && !target.CreateRegularFile()) {
    return target.GetError();
  }
  if (AttributeWord != NoAttributeWord) {
    target.SetDOSAttributes(AttributeWord);
  }
  if (LastWriteTime != 0 || SecondTimeStamp != 0) {
    target.SetFileTimes(LastWriteTime, SecondTimeStamp, 0);
  }
  // A record that declares fewer than 20 bytes is treated as having no owner or mode to apply.
  if (Node.RecordSize >= NodeHeaderSize) {
    // The owner goes first: on POSIX systems a change of owner may clear the set-user-ID and
    // set-group-ID bits, which the mode then restores. If the owner fails, the mode is not tried.
    target.SetUnixOwner(Node.Uid, Node.Gid);
    // Without a mode, a node made by CreateDeviceNode keeps its initial 0600.
    if (Node.Mode != NoMode) {
      target.SetUnixPermissions(Node.Mode);
    }
    // A failure from the attributes or times above also arrives here, since the later setters
    // leave it in place.
    if (target.HasFailure()) {
      switch (const uint32_t answer = target.Ask4SecurityWriting(stream)) {
        case SecurityAnswerFail:
          return target.GetError();
        case SecurityAnswerAccept:
          // The engine takes the entry with the owner or mode it has: it
          // stays, and the restore succeeds.
          target.AcceptAsItStands();
          return Common::Error();
        default:
          if (answer == SecurityAnswerUnexpected) {
            AssertFailed("false", __FILE__, __LINE__);
          }
          break;
      }
    }
  }
  if (MfnValue != 0) {
    target.SetMfnValue(MfnValue);
  }
  return target.GetError();
}

namespace {

// Reads exactly size bytes of the chunk; a failure is recorded in the
// target and returned.
Common::Error ReadExactly(i_file& chunk, void* buffer, uint64_t size, RestoreTarget& target) {
  Read(chunk, buffer, size);
  if (!chunk.HasError()) {
    return Common::Error();
  }
  // Moved to the target as well as returned, so both ways in which DoRestore learns of failures
  // agree.
  target.SetError(TakeLastError(chunk));
  return target.GetError();
}

}  // namespace

// An error returned ends DoRestore at once; an empty one does not mean success, as the failure may
// be in the target alone. The chunk comes as a reference to its unique_ptr because the Windows
// stream case gives it away, leaving the caller's pointer empty.
Common::Error CommonRestoreChunkProcessor::ProcessChunk(uint8_t type,
                                                        std::unique_ptr<i_file>& chunk,
                                                        const backup_stream_record& stream) {
  RestoreTarget& target = Target();
  uint8_t bytes[16];
  switch (type) {
    case ChunkTypeAttributeWord: {
      if (Common::Error failure = ReadExactly(*chunk, bytes, 4, target)) {
        return failure;
      }
      AttributeWord = GetU32(bytes);
      // The directory has to exist before other chunks ask for an entry, so this one bit acts
      // immediately; the word as a whole is applied at the end.
      if ((AttributeWord & AttributeWordDirectory) != 0) {
        target.CreateDirectory();
      }
      return Common::Error();
    }
    case ChunkTypeWindowsStream:
    case ChunkTypeContents: {
      if (target.GetKind() == NothingCreated && !target.CreateRegularFile()) {
        return Common::Error();
      }
      ro_file* file = target.GetFileTarget();
      // The entry is a directory, link or node, which has no contents to write; the chunk is
      // passed over without an error.
      if (file == nullptr) {
        return Common::Error();
      }
      if (type == ChunkTypeContents) {
        target.SetError(RestorePlainStream(*chunk, *file, INT64_MAX, stream.Callback));
      } else {
        target.SetError(RestoreWindowsStream(*this, std::move(chunk), *file, stream.Callback));
      }
      if (!target.HasFailure()) {
        // Flushing brings out errors of writes still held back, while they can still fail the
        // restore.
        file->Flush();
        target.SetError(TakeLastError(*file));
      }
      return Common::Error();
    }
    case ChunkTypeUndefined:
      // Once an entry exists this chunk changes nothing. Before that there is no telling what to
      // create, so the restore fails.
      if (target.GetKind() != NothingCreated) {
        return Common::Error();
      }
      target.SetError(MakeFileError(FileErrorNotSupported, TALVERN_LOCATION));
      return target.GetError();
    case ChunkTypeTimes:
      // The fields stay unset, and DoRestore then has no times from this chunk to apply.
      if ((stream.Flags & RestoreFlagNoTimes) != 0) {
        return Common::Error();
      }
      if (Common::Error failure = ReadExactly(*chunk, bytes, 16, target)) {
        return failure;
      }
      LastWriteTime = LoadLittleEndian(bytes, 8);
      SecondTimeStamp = LoadLittleEndian(bytes + 8, 8);
      return Common::Error();
    case ChunkTypeNode:
      return ProcessNode(*chunk);
    case ChunkTypeMfnValue:
      if (Common::Error failure = ReadExactly(*chunk, bytes, 4, target)) {
        return failure;
      }
      MfnValue = GetU32(bytes);
      return Common::Error();
    default:
      return Common::Error();
  }
}

Common::Error CommonRestoreChunkProcessor::ProcessNode(i_file& chunk) {
  RestoreTarget& target = Target();
  uint8_t header[NodeHeaderSize];
  if (Common::Error failure = ReadExactly(chunk, header, NodeHeaderSize, target)) {
    return failure;
  }
  Node.RecordSize = GetU32(header);
  Node.Type = GetU32(header + 4);
  Node.Uid = GetU32(header + 8);
  Node.Gid = GetU32(header + 12);
  Node.Mode = GetU32(header + 16);
  // Checked before the buffer is sized, so a damaged size field can ask for no more than 131074
  // extra bytes.
  if (Node.RecordSize > NodeRecordLimit) {
    target.SetError(MakeFileError(FileErrorCorrupted, TALVERN_LOCATION));
    return target.GetError();
  }
  std::vector<uint8_t> extra;
  if (Node.RecordSize > NodeHeaderSize) {
    extra.resize(Node.RecordSize - NodeHeaderSize);
    if (Common::Error failure = ReadExactly(chunk, extra.data(), extra.size(), target)) {
      return failure;
    }
  }
  switch (Node.Type) {
    case EntryTypeRegular:
    case EntryTypeRegularContents:
      target.CreateRegularFile();
      return Common::Error();
    case EntryTypeCharacterDevice:
    case EntryTypeBlockDevice:
      // Two 32-bit numbers must follow the header, which makes the smallest valid record 28 bytes.
      if (extra.size() < DeviceNumbersSize) {
        target.SetError(MakeFileError(FileErrorCorrupted, TALVERN_LOCATION));
        return target.GetError();
      }
      target.CreateDeviceNode(Node.Type, Node.Mode, GetU32(extra.data()), GetU32(extra.data() + 4));
      return Common::Error();
    case EntryTypeFifo:
    case EntryTypeSocket:
      target.CreateDeviceNode(Node.Type, Node.Mode, 0, 0);
      return Common::Error();
    case EntryTypeSymbolicLink: {
      // The text follows a 16-bit length that is not trusted; it must end in
      // a zero unit within the record.
      std::u16string text;
      bool terminated = false;
      // Starts behind the 2 length bytes and needs both bytes of a unit. For the bytes 01 00 61 00
      // 00 00 it takes "a" at offset 2 and finds the zero unit at 4; an odd last byte is never
      // read.
      for (size_t offset = 2; offset + 1 < extra.size(); offset += 2) {
        const auto unit = static_cast<char16_t>(LoadLittleEndian(&extra[offset], 2));
        if (unit == u'\0') {
          terminated = true;
          break;
        }
        text.push_back(unit);
      }
      if (!terminated) {
        target.SetError(MakeFileError(FileErrorCorrupted, TALVERN_LOCATION));
        return target.GetError();
      }
      target.CreateSymLink(text.c_str(), EntryTypeSymbolicLink);
      return Common::Error();
    }
    case EntryTypeDirectory:
      target.CreateDirectory();
      return Common::Error();
    default:
      AssertFailed("!\"What type is it? You shall create this item.\"", __FILE__, __LINE__);
      // Only an entry still to be created becomes a regular file here. Asking for one over another
      // kind would turn an unknown type into a corruption error.
      if (target.GetKind() == NothingCreated) {
        target.CreateRegularFile();
      }
      return Common::Error();
  }
}

Common::Error CommonRestoreChunkProcessor::ProcessWinntStream(i_file& source,
                                                              const windows_stream_header& header,
                                                              BackupCallback* callback) {
  (void)source;
  (void)header;
  (void)callback;
  // The source is left untouched, so the record's name and data are still there for the caller to
  // read.
  return MakeFileError(FileErrorNotSupported, TALVERN_LOCATION);
}

}  // namespace RestoreHelpers
