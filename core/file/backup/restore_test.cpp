/*
 * Feeds scripted chunks to CommonRestoreChunkProcessor and compares the calls it makes on a fake
 * directory with an expected list. Chunks wait in a ReplayChunkReader, RestoreStream turns the
 * reader into the stream record, and DoRestore pulls from it. FakeRestoreDir and the RecordingFile
 * it hands out write into one log, so the order between directory calls and file calls can be
 * checked as well. A failure is set up by operation name and reaches the processor as the last
 * error of the fake. The processor is destroyed before the checks, so what it does at its end is
 * in the log too.
 */
#include "backup/restore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "file/backup_stream.h"
#include "file/control_code_records.h"
#include "file/error_codes.h"
#include "testing/assertion_log.h"
#include "testing/backup_engine.h"
#include "testing/object_model_doubles.h"
#include "testing/restore_chunks.h"

namespace {

using FileTesting::Bytes;
using FileTesting::LinkRecord;
using FileTesting::NodeRecord;
using FileTesting::PutU16;
using FileTesting::PutU32;
using FileTesting::RecordingCallback;
using FileTesting::ReplayChunkReader;
using FileTesting::RestoreStream;
using FileTesting::TimesPayload;
using FileTesting::U32Payload;
using RestoreHelpers::CommonRestoreChunkProcessor;

// Keeps the low byte of each UTF-16 unit, which is enough for the ASCII names used here. Null
// gives an empty string, so the test of refused names can trace its null case.
std::string Narrow(const char16_t* text) {
  std::string narrow;
  for (; text != nullptr && *text != u'\0'; ++text) {
    narrow.push_back(static_cast<char>(*text));
  }
  return narrow;
}

// RecordingFile refers to the directory and the directory creates RecordingFile, so the file's
// members that use the directory are defined after both classes.
class FakeRestoreDir;

// Answers the type question that follows a CreateDir refused with FileErrorAlreadyExists.
class ExistingEntry : public FileTesting::PlainIterator {
 public:
  explicit ExistingEntry(uint32_t type) : Type(type) {}
  uint32_t GetType() override { return Type; }

 private:
  uint32_t Type;
};

// The restored file: keeps what is written and logs its control codes and
// its closing in the directory's call log.
class RecordingFile : public FileTesting::PlainFile {
 public:
  explicit RecordingFile(FakeRestoreDir& directory) : PlainFile(0), Directory(directory) {}
  ~RecordingFile() override;

  // Appends without logging, so writes don't show up in the call list; the tests see them through
  // ClosedContents. The whole size is reported as done, so no partial write arises.
  void Write(const void* buffer, uint64_t size, uint64_t& done) override {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    Contents.insert(Contents.end(), bytes, bytes + size);
    done = size;
  }
  void Flush() override;
  void IOCTL(control_code_record* record) override;

  // Must outlive the file, because the destructor still writes into it.
  FakeRestoreDir& Directory;
  Bytes Contents;
};

// What the fake directories below share: nothing that the tests read.
FileTesting::DirWorld FakeDirWorld;

// A directory that logs every call the restore makes, one text per call,
// and fails the operations named in Failures with the error given.
class FakeRestoreDir : public FileTesting::PlainDir {
 public:
  FakeRestoreDir() : PlainDir(FakeDirWorld) {}

  const char16_t* GetPathText() override { return u"/restore/"; }

  // The entry that stands at a name already, as an existing entry is asked
  // about: of the type ExistingType.
  iterator* GetIterator(const char16_t* name) override {
    // Leaves the last error alone, and allocates a new iterator that nothing here keeps, so
    // freeing it falls to the caller.
    Log("GetIterator " + Narrow(name));
    return new ExistingEntry(ExistingType);
  }

  // The suffixes make a shared open or given rights visible, so an expected plain "Create x" also
  // proves that neither was passed.
  rio_file* Create(const char16_t* name, bool shared, const access_rights* rights) override {
    Log("Create " + Narrow(name) + (shared ? " shared" : "") + (rights ? " rights" : ""));
    // Outcome has set the last error by now, so with CreateGivesFileOnFailure the caller gets both
    // a file and an error.
    if (Outcome("Create")) {
      return CreateGivesFileOnFailure ? NewFile() : nullptr;
    }
    return NewFile();
  }
  void Remove(const char16_t* name) override {
    Log("Remove " + Narrow(name));
    Outcome("Remove");
  }
  // Logged without the names: no expected list contains it, so a single call would already break
  // an exact comparison.
  void Rename(const char16_t*, const char16_t*) override { Log("Rename"); }
  void CreateDir(const char16_t* name, const access_rights* rights) override {
    Log("CreateDir " + Narrow(name) + (rights ? " rights" : ""));
    Outcome("CreateDir");
  }
  void RemoveDir(const char16_t* name) override { Log("RemoveDir " + Narrow(name)); }
  void CreateSymLink(const char16_t* name, const char16_t* target, uint32_t type,
                     uint64_t value) override {
    Log("CreateSymLink " + Narrow(name) + " " + Narrow(target) + " " + std::to_string(type) + " " +
        std::to_string(value));
    Outcome("CreateSymLink");
  }
  // The mode is logged in octal and the other numbers in decimal, so 0600 with device numbers 8
  // and 3 reads "600 8 3".
  void CreateDeviceNode(const char16_t* name, uint32_t kind, uint32_t mode, uint32_t major,
                        uint32_t minor) override {
    Log("CreateDeviceNode " + Narrow(name) + " " + std::to_string(kind) + " " + Octal(mode) + " " +
        std::to_string(major) + " " + std::to_string(minor));
    Outcome("CreateDeviceNode");
  }
  void SetDOSAttributes(const char16_t* name, uint32_t attributes) override {
    Log("SetDOSAttributes " + Narrow(name) + " " + std::to_string(attributes));
    Outcome("SetDOSAttributes");
  }
  void SetUnixOwner(const char16_t* name, uint32_t uid, uint32_t gid) override {
    Log("SetUnixOwner " + Narrow(name) + " " + std::to_string(uid) + " " + std::to_string(gid));
    Outcome("SetUnixOwner");
  }
  void SetUnixPermissions(const char16_t* name, uint32_t mode) override {
    Log("SetUnixPermissions " + Narrow(name) + " " + Octal(mode));
    Outcome("SetUnixPermissions");
  }
  // The code in the header tells which record the header belongs to, and so which cast is valid.
  // It has to be compared before any operand is read.
  void IOCTL(control_code_record* record) override {
    if (record->Code == ControlCodeSetEntryTimes) {
      const auto& times = *reinterpret_cast<const set_entry_times_record*>(record);
      Log("STME " + Narrow(times.Name) + " " + std::to_string(times.ModificationTime) + " " +
          std::to_string(times.NotRead) + " " + std::to_string(times.AccessTime));
      Outcome("STME");
    } else if (record->Code == ControlCodeSetEntryValue) {
      const auto& value = *reinterpret_cast<const entry_value_record*>(record);
      Log("SMFN " + Narrow(value.Name) + " " + std::to_string(value.Value));
      // Refused without a look at Failures, so a restore that succeeds after an "SMFN" entry shows
      // that this refusal is tolerated.
      SetNotSupported(TALVERN_LOCATION);
    } else {
      Log("IOCTL");
      SetNotSupported(TALVERN_LOCATION);
    }
  }

  // The failure stays in force for later calls too. The key is the method name as Outcome gets it,
  // or "STME" and "SFTM" for the two time requests; operations that don't look into Failures can't
  // be made to fail this way.
  void Fail(const std::string& operation, uint32_t code) {
    Failures[operation] = Common::Error(code, u"refused", TALVERN_LOCATION);
  }
  void Log(std::string call) { Calls.push_back(std::move(call)); }

  std::vector<std::string> Calls;
  std::map<std::string, Common::Error> Failures;
  // Create records its failure and hands back a file all the same.
  bool CreateGivesFileOnFailure = false;
  // By default an existing entry passes for a directory; a test that wants the refusal sets
  // another type.
  uint32_t ExistingType = EntryTypeDirectory;
  // The last file made by Create; null once it is closed.
  RecordingFile* LastFile = nullptr;
  // Copied while the file closes, since the file object is gone when the tests look.
  Bytes ClosedContents;

 private:
  static std::string Octal(uint32_t value) {
    // A 32-bit value has at most 11 octal digits, so 16 characters hold it with its terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%o", value);
    return text;
  }
  RecordingFile* NewFile() { return LastFile = new RecordingFile(*this); }
  // Records the operation's failure, or success; answers whether it failed.
  bool Outcome(const std::string& operation) {
    // Success stores an empty error, so a failure left by an earlier operation isn't mistaken for
    // one of this operation.
    const auto failure = Failures.find(operation);
    SetLastError(failure == Failures.end() ? Common::Error() : failure->second);
    return failure != Failures.end();
  }
};

// Logging from the destructor shows when the file is released: "Close" has to stand before "Remove
// x" in the tests where a failed restore deletes its file.
RecordingFile::~RecordingFile() {
  Directory.Log("Close");
  Directory.ClosedContents = Contents;
  Directory.LastFile = nullptr;
}

void RecordingFile::Flush() { Directory.Log("Flush"); }

// The time request touches the last error just when a failure was set up, while the value request
// is refused each time. The regular file test still expects success, so that refusal must be
// tolerated.
void RecordingFile::IOCTL(control_code_record* record) {
  if (record->Code == ControlCodeSetFileTimes) {
    const auto& times = *reinterpret_cast<const set_file_times_record*>(record);
    Directory.Log("SFTM " + std::to_string(times.ModificationTime) + " " +
                  std::to_string(times.NotRead) + " " + std::to_string(times.AccessTime));
    // Asking with count first matters: operator[] alone would insert an empty entry, and the next
    // request would find it and take it for a failure that was set up.
    if (Directory.Failures.count("SFTM") != 0) {
      SetLastError(Directory.Failures["SFTM"]);
    }
  } else if (record->Code == ControlCodeSetFileValue) {
    Directory.Log("SMUF " +
                  std::to_string(reinterpret_cast<const file_value_record*>(record)->Value));
    SetNotSupported(TALVERN_LOCATION);
  } else {
    PlainFile::IOCTL(record);
  }
}

// ---- The fixture: one restore of "x" into a fake directory ----

class RestoreProcessor : public ::testing::Test {
 protected:
  // Runs one restore on the shared Directory and Reader. Chunks a failed restore didn't take stay
  // pending, and the call log goes on growing, so tests that restore in a loop clear both.
  Common::Error Restore(const char16_t* name = u"x", BackupCallback* callback = nullptr,
                        uint32_t flags = 0, RestoreHelpers::RestoreFileCreator creator = nullptr) {
    const backup_stream_record stream = RestoreStream(Reader, callback, flags);
    Common::Error result;
    {
      // The inner scope destroys the processor before the caller looks at the log, and before the
      // chunk count below.
      CommonRestoreChunkProcessor processor(Directory, name, std::move(creator));
      result = processor.DoRestore(stream);
    }
    // Each chunk handed out has to be destroyed by the restore, on failure as well. Both counters
    // run on over several restores, so the comparison holds for repeated calls.
    EXPECT_EQ(Reader.DestroyedChunks, Reader.Handed);
    return result;
  }

  FakeRestoreDir Directory;
  ReplayChunkReader Reader;
  // Gathers the texts of reported assertions. Take also empties the log, which the loop over the
  // owner cases relies on: a case expecting 1 is followed by one expecting 0.
  Testing::AssertionLog Assertions;
};

using Calls = std::vector<std::string>;

// The settings aren't applied in the order of their chunks but after the contents: attributes,
// times, owner, permissions, value. The word 0x20 arrives first, yet "SetDOSAttributes x 32"
// follows the Flush. With 5000 and 7000 in the times chunk the access time becomes 5000, the
// last-write time. The extended attributes leave no call.
TEST_F(RestoreProcessor, RegularFileChunksCreateFillAndFinishTheFile) {
  Reader.Add(ChunkTypeAttributeWord, U32Payload(0x20));
  Reader.Add(ChunkTypeContents, {'h', 'e', 'l', 'l', 'o'});
  Reader.Add(ChunkTypeTimes, TimesPayload(5000, 7000));
  Reader.Add(ChunkTypeNode, NodeRecord(20, EntryTypeRegular, 1001, 1002, 0100640));
  Reader.Add(ChunkTypeExtendedAttributes, {1, 2, 3});
  Reader.Add(ChunkTypeMfnValue, U32Payload(9));

  EXPECT_TRUE(Restore().IsEmpty());
  EXPECT_EQ(Directory.Calls,
            (Calls{"Create x", "Flush", "SetDOSAttributes x 32", "SFTM 5000 7000 5000",
                   "SetUnixOwner x 1001 1002", "SetUnixPermissions x 100640", "SMUF 9", "Close"}));
  EXPECT_EQ(Directory.ClosedContents, (Bytes{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_TRUE(Assertions.Take().empty());
}

// The payload of the wrapped data stream must end up in the same file as plain contents would.
// Just the first and last call are compared, which leaves the calls between them open.
TEST_F(RestoreProcessor, AWindowsStreamChunkIsTakenOverAndApplied) {
  Reader.Add(ChunkTypeWindowsStream,
             FileTesting::WindowsStreamRecord(WindowsStreamData, 3, {}, {'a', 'b', 'c'}));
  EXPECT_TRUE(Restore().IsEmpty());
  EXPECT_EQ(Directory.ClosedContents, (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(Directory.Calls.front(), "Create x");
  EXPECT_EQ(Directory.Calls.back(), "Close");
}

// The file is created after the reader has reported the end, on its first call. Without contents
// there is no Flush.
TEST_F(RestoreProcessor, NoChunksGiveAnEmptyRegularFileWithNothingElseSet) {
  EXPECT_TRUE(Restore().IsEmpty());
  EXPECT_EQ(Directory.Calls, (Calls{"Create x", "Close"}));
  EXPECT_EQ(Reader.Calls, 1);
}

// A name must be one plain component: null, empty, dot names and anything with a slash, even a
// trailing one, are refused. Zero reader calls prove that the name is checked before the first
// chunk is pulled.
TEST_F(RestoreProcessor, NamesThatLeaveTheEntryAreRefusedBeforeAnything) {
  const char16_t* const names[] = {nullptr, u"", u".", u"..", u"a/b", u"/abs", u"../up", u"x/"};
  for (const char16_t* name : names) {
    SCOPED_TRACE(Narrow(name));
    // A fresh directory and reader per name keep calls of one case out of the checks of the next.
    FakeRestoreDir directory;
    ReplayChunkReader reader;
    reader.Add(ChunkTypeNode, NodeRecord(20, EntryTypeRegular, 0, 0, 0100644));
    const backup_stream_record stream = RestoreStream(reader);
    Common::Error result;
    {
      CommonRestoreChunkProcessor processor(directory, name);
      result = processor.DoRestore(stream);
    }
    EXPECT_EQ(result.GetCode(), FileErrorCorrupted);
    EXPECT_TRUE(directory.Calls.empty());
    EXPECT_EQ(reader.Calls, 0);
  }
}

// The directory bit creates the directory at once, and the later node contradicts it. The type
// field decides, not the mode, which is that of a directory here. Two reader calls show that the
// value chunk isn't fetched any more, and the missing "SetDOSAttributes" that settings wait for
// the end of the stream.
TEST_F(RestoreProcessor, DirectoryBitThenRegularNodeIsCorruptAndTheDirectoryStays) {
  Reader.Add(ChunkTypeAttributeWord, U32Payload(AttributeWordDirectory));
  Reader.Add(ChunkTypeNode, NodeRecord(20, EntryTypeRegular, 0, 0, 040755));
  Reader.Add(ChunkTypeMfnValue, U32Payload(1));

  EXPECT_EQ(Restore().GetCode(), FileErrorCorrupted);
  EXPECT_EQ(Directory.Calls, (Calls{"CreateDir x"}));
  EXPECT_EQ(Reader.Calls, 2);
}

// After the refusal the type of the existing entry is asked, and a directory will do. The node
// chunk comes before the times chunk, yet the times are set before the owner, because the order of
// application is fixed.
TEST_F(RestoreProcessor, ADirectoryThatExistsIsAccepted) {
  Directory.Fail("CreateDir", FileErrorAlreadyExists);
  Reader.Add(ChunkTypeNode, NodeRecord(20, EntryTypeDirectory, 0, 0, 040700));
  Reader.Add(ChunkTypeTimes, TimesPayload(0, 3000));
  EXPECT_TRUE(Restore().IsEmpty());
  // A 0 last-write time takes the second time stamp, the access time that.
  EXPECT_EQ(Directory.Calls, (Calls{"CreateDir x", "GetIterator x", "STME x 3000 3000 3000",
                                    "SetUnixOwner x 0 0", "SetUnixPermissions x 40700"}));
}

// The first error, FileErrorAlreadyExists, is returned, and the link isn't removed because this
// restore didn't make it.
TEST_F(RestoreProcessor, AnEntryThatExistsAsALinkIsNoDirectory) {
  Directory.Fail("CreateDir", FileErrorAlreadyExists);
  Directory.ExistingType = EntryTypeSymbolicLink;
  Reader.Add(ChunkTypeAttributeWord, U32Payload(AttributeWordDirectory));
  EXPECT_EQ(Restore().GetCode(), FileErrorAlreadyExists);
  EXPECT_EQ(Directory.Calls, (Calls{"CreateDir x", "GetIterator x"}));
}

// One node record with the result it must give. A Code of 0 stands for success, and an empty
// Expected means that the record is refused before anything is created.
struct NodeCase {
  const char* Label;
  Bytes Record;
  uint32_t Code;
  Calls Expected;
};

TEST_F(RestoreProcessor, NodeRecordsCreateTheirKindOrAreRefused) {
  // Eight extra bytes, the major number 8 and then the minor number 3, which makes a record of 20
  // + 8 = 28 bytes.
  Bytes devices;
  PutU32(devices, 8);
  PutU32(devices, 3);
  // A 16-bit 2 and two units make 6 extra bytes, so the record size is 26. The zero unit at the
  // end is absent, and the record is refused for that.
  Bytes unterminated;
  PutU16(unterminated, 2);
  FileTesting::PutUnits(unterminated, u"ab");
  // The first argument of NodeRecord is the size the record claims, where 20 means no extra bytes.
  // Device nodes, fifos and sockets are created with mode 600 and get their own mode after the
  // owner; a mode of all ones leaves the permissions out. The two oversized records are refused as
  // corrupt by their size, although they carry no such data, while a claimed 40 bytes with 28
  // present ends as FileErrorEndOfFile.
  const NodeCase cases[] = {
      {"character device",
       NodeRecord(28, 1, 5, 6, 020644, devices),
       0,
       {"CreateDeviceNode x 1 600 8 3", "SetUnixOwner x 5 6", "SetUnixPermissions x 20644"}},
      {"block device",
       NodeRecord(28, 2, 5, 6, 060640, devices),
       0,
       {"CreateDeviceNode x 2 600 8 3", "SetUnixOwner x 5 6", "SetUnixPermissions x 60640"}},
      {"fifo",
       NodeRecord(20, 3, 5, 6, 010777),
       0,
       {"CreateDeviceNode x 3 600 0 0", "SetUnixOwner x 5 6", "SetUnixPermissions x 10777"}},
      {"socket with extra bytes",
       NodeRecord(24, 4, 5, 6, 0140755, {1, 2, 3, 4}),
       0,
       {"CreateDeviceNode x 4 600 0 0", "SetUnixOwner x 5 6", "SetUnixPermissions x 140755"}},
      {"link",
       LinkRecord(u"../target"),
       0,
       {"CreateSymLink x ../target 5 0", "SetUnixOwner x 0 0", "SetUnixPermissions x 120777"}},
      {"type 6 as regular",
       NodeRecord(20, 6, 0, 0, 0100600),
       0,
       {"Create x", "Flush", "SetUnixOwner x 0 0", "SetUnixPermissions x 100600", "Close"}},
      {"directory",
       NodeRecord(20, 128, 0, 0, 040755),
       0,
       {"CreateDir x", "SetUnixOwner x 0 0", "SetUnixPermissions x 40755"}},
      {"mode not available",
       NodeRecord(20, 3, 5, 6, 0xFFFFFFFF),
       0,
       {"CreateDeviceNode x 3 600 0 0", "SetUnixOwner x 5 6"}},
      {"device without numbers", NodeRecord(20, 1, 0, 0, 020644), FileErrorCorrupted, {}},
      {"device with 7 bytes",
       NodeRecord(27, 2, 0, 0, 060644, {1, 2, 3, 4, 5, 6, 7}),
       FileErrorCorrupted,
       {}},
      {"link without extra bytes", NodeRecord(20, 5, 0, 0, 0120777), FileErrorCorrupted, {}},
      {"link without zero unit",
       NodeRecord(26, 5, 0, 0, 0120777, unterminated),
       FileErrorCorrupted,
       {}},
      {"record larger than any link",
       NodeRecord(24 + 2 * 65535 + 1, 5, 0, 0, 0),
       FileErrorCorrupted,
       {}},
      {"record size all ones", NodeRecord(0xFFFFFFFF, 0, 0, 0, 0), FileErrorCorrupted, {}},
      {"short header", Bytes{20, 0, 0, 0, 0, 0}, FileErrorEndOfFile, {}},
      {"short extra bytes", NodeRecord(40, 1, 0, 0, 0, devices), FileErrorEndOfFile, {}},
  };
  for (const NodeCase& c : cases) {
    SCOPED_TRACE(c.Label);
    // The directory is shared by the cases, so the calls of the previous one must go first.
    Directory.Calls.clear();
    Reader.Add(ChunkTypeNode, c.Record);
    // A contents chunk after a node that is no regular file is ignored.
    Reader.Add(ChunkTypeContents, {'d', 'a', 't', 'a'});
    const Common::Error result = Restore();
    EXPECT_EQ(result.GetCode(), c.Code);
    EXPECT_EQ(Directory.Calls, c.Expected);
    // A refused node leaves the contents chunk pending, and it would otherwise open the next case.
    Reader.Pending.clear();
  }
  EXPECT_TRUE(Assertions.Take().empty());
}

// Type 77 raises an assertion but doesn't fail the restore. The expected calls are those of a
// regular file without contents, hence no Flush.
TEST_F(RestoreProcessor, AnUnknownNodeTypeIsReportedAndRestoredAsARegularFile) {
  Reader.Add(ChunkTypeNode, NodeRecord(20, 77, 0, 0, 0100644));
  EXPECT_TRUE(Restore().IsEmpty());
  EXPECT_EQ(Assertions.Take(),
            std::vector<std::string>{"!\"What type is it? You shall create this item.\""});
  EXPECT_EQ(Directory.Calls,
            (Calls{"Create x", "SetUnixOwner x 0 0", "SetUnixPermissions x 100644", "Close"}));
}

// The fifo contradicts the link already made. The link is this restore's own work, so it is
// removed, and its owner and permissions are never set.
TEST_F(RestoreProcessor, ASecondKindIsCorruptAndTheFirstEntryIsRemoved) {
  Reader.Add(ChunkTypeNode, LinkRecord(u"t"));
  Reader.Add(ChunkTypeNode, NodeRecord(20, 3, 0, 0, 010644));
  EXPECT_EQ(Restore().GetCode(), FileErrorCorrupted);
  EXPECT_EQ(Directory.Calls, (Calls{"CreateSymLink x t 5 0", "Remove x"}));
}

// The same chunk has two outcomes. As the first chunk it fails the restore with nothing created;
// after contents have created the file it is skipped. The first restore has used up its one chunk,
// so the second starts with the contents.
TEST_F(RestoreProcessor, UndefinedChunkFailsFirstAndIsIgnoredOnceCreated) {
  Reader.Add(3, {1, 2, 3});
  EXPECT_EQ(Restore().GetCode(), FileErrorNotSupported);
  EXPECT_TRUE(Directory.Calls.empty());

  Reader.Add(ChunkTypeContents, {'a'});
  Reader.Add(3, {1, 2, 3});
  EXPECT_TRUE(Restore().IsEmpty());
  EXPECT_EQ(Directory.Calls, (Calls{"Create x", "Flush", "Close"}));
}

TEST_F(RestoreProcessor, IgnoredChunkTypesAreNotRead) {
  // These types neither fail the restore nor create anything by themselves; the file comes from
  // the end of the stream.
  for (const uint8_t type : {0, 7, 8, 9, 11, 200}) {
    // A read of these would fail at once.
    Reader.Pending.push_back(FileTesting::ReplayChunk{type, {1, 2, 3, 4}, UINT64_MAX, 0});
  }
  EXPECT_TRUE(Restore().IsEmpty());
  EXPECT_EQ(Directory.Calls, (Calls{"Create x", "Close"}));
}

// The chunk is set to fail at byte 0, so success proves that the flag keeps it from being read,
// and the log has no "SFTM".
TEST_F(RestoreProcessor, NoTimesFlagSkipsTheTimesChunkUnread) {
  Reader.Pending.push_back(
      FileTesting::ReplayChunk{ChunkTypeTimes, TimesPayload(5000, 6000), UINT64_MAX, 0});
  EXPECT_TRUE(Restore(u"x", nullptr, RestoreFlagNoTimes).IsEmpty());
  EXPECT_EQ(Directory.Calls, (Calls{"Create x", "Close"}));
}

// PieceSize caps what one read returns, so the 4-byte word delivered in pieces of 1 needs repeated
// reads and must still succeed. A payload that ends early gives FileErrorEndOfFile, while an error
// of the reader itself is passed on as FileErrorRead.
TEST_F(RestoreProcessor, ChunkReadsAreExactAndTheirFailuresEndTheRestore) {
  struct Case {
    uint8_t Type;
    Bytes Payload;
    uint64_t PieceSize;
    std::optional<uint64_t> FailAt;
    uint32_t Code;
  };
  const Case cases[] = {
      {ChunkTypeAttributeWord, {0x20, 0, 0, 0}, 1, std::nullopt, 0},
      {ChunkTypeAttributeWord, {0x20, 0}, UINT64_MAX, std::nullopt, FileErrorEndOfFile},
      {ChunkTypeTimes, TimesPayload(1, 2), 3, 9, FileErrorRead},
      {ChunkTypeMfnValue, {1, 0, 0}, UINT64_MAX, std::nullopt, FileErrorEndOfFile},
      {ChunkTypeNode, NodeRecord(20, 0, 0, 0, 0), 20, 10, FileErrorRead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Type));
    Reader.Pending.push_back(FileTesting::ReplayChunk{c.Type, c.Payload, c.PieceSize, c.FailAt});
    // Follows the chunk under test, and must not be reached once that chunk has failed.
    Reader.Add(ChunkTypeMfnValue, U32Payload(1));
    Directory.Calls.clear();
    EXPECT_EQ(Restore().GetCode(), c.Code);
    // The log is empty exactly when the case fails: a broken first chunk must not leave a created
    // entry behind.
    EXPECT_EQ(Directory.Calls.empty(), c.Code != 0);
    Reader.Pending.clear();
  }
}

TEST_F(RestoreProcessor, CancellationIsAskedBetweenChunks) {
  RecordingCallback callback;
  // The first check lets chunk 'a' through and the second cancels. One chunk handed out shows that
  // the check comes before the next chunk is fetched.
  callback.CancelAtCheck = 2;
  Reader.Add(ChunkTypeContents, {'a'});
  Reader.Add(ChunkTypeContents, {'b'});
  EXPECT_EQ(Restore(u"x", &callback).GetCode(), FileErrorCanceled);
  EXPECT_EQ(Reader.Handed, 1);
  // The file made by the first chunk goes with the failed restore.
  EXPECT_EQ(Directory.Calls.back(), "Remove x");
}

// Since Create gave no file, there is nothing to remove, and a "Remove x" here would delete an
// entry that isn't this restore's.
TEST_F(RestoreProcessor, CreateFailuresAreReturnedAndNothingIsRemoved) {
  Directory.Fail("Create", FileErrorAccessDenied);
  Reader.Add(ChunkTypeContents, {'a'});
  EXPECT_EQ(Restore().GetCode(), FileErrorAccessDenied);
  EXPECT_EQ(Directory.Calls, (Calls{"Create x"}));

  // Nothing at all: the final create fails the same way.
  Directory.Calls.clear();
  EXPECT_EQ(Restore().GetCode(), FileErrorAccessDenied);
  EXPECT_EQ(Directory.Calls, (Calls{"Create x"}));
  EXPECT_TRUE(Assertions.Take().empty());
}

// A file together with an error breaks the rule that exactly one of them comes back, which is
// reported as an assertion. The error wins; the file is closed but not removed.
TEST_F(RestoreProcessor, ACreateThatFailsWithAFileIsReported) {
  Directory.Fail("Create", FileErrorAccessDenied);
  Directory.CreateGivesFileOnFailure = true;
  EXPECT_EQ(Restore().GetCode(), FileErrorAccessDenied);
  EXPECT_EQ(Assertions.Take(), std::vector<std::string>{"(FileTarget != 0) == result"});
  EXPECT_EQ(Directory.Calls, (Calls{"Create x", "Close"}));
}

// For a regular file even FileErrorNotSupported from the times request fails the restore, unlike
// for a directory. The second time stamp stays 0: the fallback fills a missing last-write time,
// not this one.
TEST_F(RestoreProcessor, TimesOfARegularFileAreNotTolerated) {
  Directory.Fail("SFTM", FileErrorNotSupported);
  Reader.Add(ChunkTypeTimes, TimesPayload(5000, 0));
  EXPECT_EQ(Restore().GetCode(), FileErrorNotSupported);
  EXPECT_EQ(Directory.Calls, (Calls{"Create x", "SFTM 5000 0 5000", "Close", "Remove x"}));
}

// Four settings are refused by setup and "SMFN" by the fake itself, and each is still attempted
// after the refusals before it. The attribute word and the node both ask for a directory, which is
// created once.
TEST_F(RestoreProcessor, UnsupportedSettingsOfADirectoryAreTolerated) {
  for (const char* operation : {"SetDOSAttributes", "STME", "SetUnixOwner", "SetUnixPermissions"}) {
    Directory.Fail(operation, FileErrorNotSupported);
  }
  Reader.Add(ChunkTypeAttributeWord, U32Payload(AttributeWordDirectory));
  Reader.Add(ChunkTypeTimes, TimesPayload(5000, 6000));
  Reader.Add(ChunkTypeNode, NodeRecord(20, EntryTypeDirectory, 1, 2, 040755));
  Reader.Add(ChunkTypeMfnValue, U32Payload(4));
  EXPECT_TRUE(Restore().IsEmpty());
  EXPECT_EQ(Directory.Calls,
            (Calls{"CreateDir x", "SetDOSAttributes x 16", "STME x 5000 6000 5000",
                   "SetUnixOwner x 1 2", "SetUnixPermissions x 40755", "SMFN x 4"}));
}

// Answer is what the callback returns when asked about the owner failure, and Assertions is the
// number of reports expected from it.
struct SecurityCase {
  const char* Label;
  bool WithCallback;
  uint32_t Answer;
  uint32_t Kind;  // the node record's type
  uint32_t Code;
  bool Removed;
  int Assertions;
};

TEST_F(RestoreProcessor, OwnerFailuresAreDecidedByTheEngine) {
  // Just the answer 2 lets the restore go on; 0, 1 and 7 fail it, and 1 is reported as well.
  // Without a callback the failure is dropped. A failed restore removes a file or fifo it made but
  // leaves a directory in place.
  const SecurityCase cases[] = {
      {"no callback", false, 0, EntryTypeRegular, 0, false, 0},
      {"accept", true, 2, EntryTypeRegular, 0, false, 0},
      {"fail", true, 0, EntryTypeRegular, FileErrorAccessDenied, true, 0},
      {"unexpected", true, 1, EntryTypeRegular, FileErrorAccessDenied, true, 1},
      {"other", true, 7, EntryTypeRegular, FileErrorAccessDenied, true, 0},
      {"fail on fifo", true, 0, EntryTypeFifo, FileErrorAccessDenied, true, 0},
      {"accept fifo", true, 2, EntryTypeFifo, 0, false, 0},
      {"fail on directory", true, 0, EntryTypeDirectory, FileErrorAccessDenied, false, 0},
      {"accept directory", true, 2, EntryTypeDirectory, 0, false, 0},
  };
  for (const SecurityCase& c : cases) {
    SCOPED_TRACE(c.Label);
    FakeRestoreDir directory;
    directory.Fail("SetUnixOwner", FileErrorAccessDenied);
    ReplayChunkReader reader;
    reader.Add(ChunkTypeNode, NodeRecord(20, c.Kind, 1, 2, 0644));
    reader.Add(ChunkTypeMfnValue, U32Payload(3));
    RecordingCallback callback;
    callback.Answer = c.Answer;
    const backup_stream_record stream = RestoreStream(reader, c.WithCallback ? &callback : nullptr);
    Common::Error result;
    {
      CommonRestoreChunkProcessor processor(directory, u"x");
      result = processor.DoRestore(stream);
    }
    EXPECT_EQ(result.GetCode(), c.Code);
    EXPECT_EQ(reader.DestroyedChunks, reader.Handed);
    // The owner failure stops the permissions.
    EXPECT_EQ(
        std::count(directory.Calls.begin(), directory.Calls.end(), "SetUnixPermissions x 644"), 0);
    EXPECT_EQ(std::count(directory.Calls.begin(), directory.Calls.end(), "Remove x"),
              c.Removed ? 1 : 0);
    EXPECT_EQ(Assertions.Take().size(), static_cast<size_t>(c.Assertions));
    if (c.WithCallback) {
      // Asserted rather than expected, because the lines below index the first question.
      ASSERT_EQ(callback.Questions.size(), 1u);
      // The question wraps the owner failure as its reason, and the path is the directory's text
      // with the name appended.
      EXPECT_EQ(callback.Questions[0].GetCode(), FileErrorSecurityOnWrite);
      EXPECT_EQ(callback.Questions[0].GetReason().GetCode(), FileErrorAccessDenied);
      EXPECT_EQ(callback.Paths[0], u"/restore/x");
    }
    // The engine learns the owner failure itself, not the question.
    if (c.Code != 0) {
      EXPECT_EQ(result.GetReason().GetCode(), 0u);
    }
  }
}

// The flag New in the creator's answer decides whether a failed restore may delete the file. With
// false the file was there before, so it is closed and kept.
TEST_F(RestoreProcessor, OnlyAFileThisRestoreMadeIsRemovedOnFailure) {
  for (const bool made : {true, false}) {
    SCOPED_TRACE(made);
    Directory.Calls.clear();
    Reader.Add(ChunkTypeContents, {'a'});
    // One byte instead of four ends the read early, after the contents chunk has already opened
    // the file.
    Reader.Add(ChunkTypeAttributeWord, {1});
    int creations = 0;
    auto creator = [&](o_dir& directory, const char16_t* name) {
      ++creations;
      // Both sides are compared as o_dir pointers, since a base part needn't have the address of
      // the whole object.
      EXPECT_EQ(&directory, static_cast<o_dir*>(&Directory));
      EXPECT_EQ(Narrow(name), "x");
      RestoreHelpers::restore_file_creation creation;
      // The creator takes the place of Directory.Create, which is why no "Create x" appears in the
      // expected calls.
      creation.File = std::make_unique<RecordingFile>(Directory);
      creation.New = made;
      return creation;
    };
    EXPECT_EQ(Restore(u"x", nullptr, 0, creator).GetCode(), FileErrorEndOfFile);
    EXPECT_EQ(creations, 1);
    const Calls removed{"Flush", "Close", "Remove x"};
    const Calls kept{"Flush", "Close"};
    EXPECT_EQ(Directory.Calls, made ? removed : kept);
  }
}

TEST_F(RestoreProcessor, ACreatorFailureIsTheRestoresFailure) {
  Reader.Add(ChunkTypeContents, {'a'});
  auto creator = [](o_dir&, const char16_t*) {
    RestoreHelpers::restore_file_creation creation;
    creation.Error = MakeFileError(FileErrorCreate, TALVERN_LOCATION);
    // New is set but no file is given, so there is still nothing to remove, and the restore
    // doesn't fall back to Directory.Create either.
    creation.New = true;
    return creation;
  };
  EXPECT_EQ(Restore(u"x", nullptr, 0, creator).GetCode(), FileErrorCreate);
  EXPECT_TRUE(Directory.Calls.empty());
}

// Calls the method directly instead of through DoRestore; an empty source is enough, because the
// refusal comes back as the return value.
TEST_F(RestoreProcessor, WindowsStreamsAreNotAppliedNatively) {
  CommonRestoreChunkProcessor processor(Directory, u"x");
  FileTesting::ByteChunkFile source(Bytes{});
  const windows_stream_header header{WindowsStreamData, 0, 0, 0};
  EXPECT_EQ(processor.ProcessWinntStream(source, header, nullptr).GetCode(), FileErrorNotSupported);
}

}  // namespace
