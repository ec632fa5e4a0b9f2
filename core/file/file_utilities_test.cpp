// Taking errors, exact reads and writes, and the control-code wrappers.
#include "file/file_utilities.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "file/control_code_records.h"
#include "file/memfile.h"
#include "testing/object_model_doubles.h"

namespace {

using FileTesting::DirWorld;
using FileTesting::PlainDir;
using FileTesting::PlainFile;

// Tests the free functions that make exact reads and writes and send control codes on top of the
// file and directory interfaces. Small doubles shape the answers: short reads, short writes, a
// refused open, or a control code answered from a field. A wrapper is checked twice, for the error
// it returns and for what stays recorded on the object, because the error is meant to be taken out
// and not left behind. The layout test pins the bytes that the doubles depend on when they cast a
// record by its code.
constexpr char Source[] = "core/file/file_utilities.cpp";

void ExpectFileError(const Common::Error& error, uint32_t code, const char* function) {
  ASSERT_EQ(error.GetCode(), code);
  // The expected text comes from a fresh error with the same code, so the wording itself is not
  // pinned here.
  EXPECT_EQ(error.GetText(), MakeFileError(code, TALVERN_LOCATION).GetText());
  EXPECT_STREQ(error.GetNode()->File, Source);
  EXPECT_STREQ(error.GetNode()->Function, function);
}

Common::Error SomeError() { return MakeFileError(FileErrorAccessDenied, TALVERN_LOCATION); }

TEST(TakeLastError, ReturnsTheErrorAndLeavesTheObjectClean) {
  PlainFile file(0);
  file.SetLastError(SomeError());
  EXPECT_EQ(TakeLastError(file).GetCode(), FileErrorAccessDenied);
  EXPECT_FALSE(file.HasError());
  // The second call finds nothing, since the first one moved the error out of the file.
  EXPECT_TRUE(TakeLastError(file).IsEmpty());
}

std::unique_ptr<Common::MemoryFile> FileHolding(const std::string& contents) {
  std::unique_ptr<Common::MemoryFile> file = Common::CreateMemoryFile();
  Write(*file, contents.data(), contents.size());
  // Writing left the position after the last byte; without the rewind a read would start at the
  // end and give nothing.
  file->Rewind();
  return file;
}

TEST(ExactRead, ReadsTheWholeCount) {
  std::unique_ptr<Common::MemoryFile> file = FileHolding("abc");
  char buffer[3] = {};
  Read(*file, buffer, 3);
  EXPECT_FALSE(file->HasError());
  EXPECT_EQ(std::string(buffer, 3), "abc");
}

TEST(ExactRead, FewerBytesRecordTheEndOfTheFile) {
  std::unique_ptr<Common::MemoryFile> file = FileHolding("abc");
  char buffer[4] = {};
  Read(*file, buffer, 4);
  ExpectFileError(file->GetLastError(), FileErrorEndOfFile, "Read");
}

TEST(ExactRead, ReadsOnThroughShortReadsUntilOneGivesNothing) {
  // Gives one byte a read of what it holds.
  class TricklingFile : public PlainFile {
   public:
    TricklingFile() : PlainFile(0) {}
    void Read(void* buffer, uint64_t size, uint64_t& done) override {
      done = 0;
      if (size > 0 && Position < Contents.size()) {
        // The byte goes to the start of the buffer passed in, so "abc" comes out only if the
        // caller moves its pointer on after a short read.
        static_cast<char*>(buffer)[0] = Contents[Position++];
        done = 1;
      }
      // Counted also when no byte is given, so an extra call after the end would show.
      ++Reads;
    }
    std::string Contents = "abc";
    size_t Position = 0;
    int Reads = 0;
  };
  TricklingFile file;
  char buffer[3] = {};
  Read(file, buffer, 3);
  EXPECT_FALSE(file.HasError());
  EXPECT_EQ(std::string(buffer, 3), "abc");
  // Three one-byte reads meet the count; a fourth would mean that the loop goes on after it has
  // everything.
  EXPECT_EQ(file.Reads, 3);
  file.Position = 0;
  char more[4] = {};
  Read(file, more, 4);
  ExpectFileError(file.GetLastError(), FileErrorEndOfFile, "Read");
}

TEST(ExactWrite, FewerBytesRecordADiskFull) {
  // Takes at most Room bytes of a write.
  class ShortFile : public PlainFile {
   public:
    ShortFile() : PlainFile(0) {}
    // Room does not shrink between calls. A caller that went on after a short write would get 3
    // bytes through as 2 and then 1, so the disk-full error expected below shows that the first
    // short write is final.
    void Write(const void*, uint64_t size, uint64_t& done) override { done = std::min(size, Room); }
    uint64_t Room = 2;
  };
  ShortFile file;
  Write(file, "ab", 2);
  EXPECT_FALSE(file.HasError());
  Write(file, "abc", 3);
  ExpectFileError(file.GetLastError(), FileErrorDiskFull, "Write");
}

TEST(ExactReadAndWrite, KeepTheErrorTheFileRecorded) {
  std::unique_ptr<Common::MemoryFile> file = FileHolding("abc");
  // With an error held, the memory file reports 0 bytes done. That count alone would look like the
  // end of the file or a full disk, so the earlier error has to win over both.
  file->SetLastError(SomeError());
  char buffer[3] = {};
  Read(*file, buffer, 3);
  EXPECT_EQ(file->GetLastError().GetCode(), FileErrorAccessDenied);
  Write(*file, "abc", 3);
  EXPECT_EQ(file->GetLastError().GetCode(), FileErrorAccessDenied);
}

// The records as the answering objects read them, byte for byte.
TEST(ControlCodeRecords, Layouts) {
  inode_flags_record flags;
  flags.Flags = 0x11223344;
  // The lowest byte comes first: 0x11223344 lies in memory as 44 33 22 11.
  const unsigned char flagsBytes[] = {'G', 'U', 'F', 'L', 0, 0, 0, 0, 0x44, 0x33, 0x22, 0x11};
  // The record takes 16 bytes, but the compare ends after the flags at byte 12; the last four are
  // left unchecked.
  EXPECT_EQ(sizeof(flags), 16u);
  EXPECT_EQ(std::memcmp(&flags, flagsBytes, sizeof(flagsBytes)), 0);

  const char16_t* const name = u"entry";
  entry_value_record entry{{ControlCodeGetEntryValue}, name, 0x01020304};
  unsigned char entryBytes[24] = {'G', 'M', 'F', 'N', 0, 0, 0, 0};
  // The name travels as a pointer in bytes 8 to 15. Its value differs between runs, so it is
  // copied into the expectation.
  std::memcpy(entryBytes + 8, &name, sizeof(name));
  entryBytes[16] = 0x04;
  entryBytes[17] = 0x03;
  entryBytes[18] = 0x02;
  entryBytes[19] = 0x01;
  EXPECT_EQ(sizeof(entry), 24u);
  EXPECT_EQ(std::memcmp(&entry, entryBytes, 20), 0);
  EXPECT_EQ(ControlCodeSetEntryValue, 0x4E464D53u);  // "SMFN"

  file_value_record value;
  value.Value = 0xA0B0C0D0;
  const unsigned char valueBytes[] = {'S', 'M', 'U', 'F', 0, 0, 0, 0, 0xD0, 0xC0, 0xB0, 0xA0};
  EXPECT_EQ(std::memcmp(&value, valueBytes, sizeof(valueBytes)), 0);
}

// A file that answers "GUFL" with Flags (or with Error, when set) and "SMUF"
// by keeping the value; Alive counts the files that exist.
class AnsweringFile : public PlainFile {
 public:
  explicit AnsweringFile(int& alive) : PlainFile(0), Alive(alive) { ++Alive; }
  ~AnsweringFile() override { --Alive; }
  void IOCTL(control_code_record* record) override {
    // With Error set, a flags query skips this branch and ends in the third one, while the
    // set-value code is still answered.
    if (record->Code == ControlCodeGetInodeFlags && Error.IsEmpty()) {
      reinterpret_cast<inode_flags_record*>(record)->Flags = Flags;
    } else if (record->Code == ControlCodeSetFileValue) {
      Value = reinterpret_cast<file_value_record*>(record)->Value;
    } else if (!Error.IsEmpty()) {
      SetLastError(Error);
    } else {
      PlainFile::IOCTL(record);
    }
  }
  // Refers to a counter owned elsewhere, which must outlive the file because the destructor writes
  // to it.
  int& Alive;
  uint32_t Flags = 0;
  uint32_t Value = 0;
  Common::Error Error;
};

// A directory whose files answer as above, and whose writing side keeps one
// value per entry name for "GMFN" and "SMFN".
class AnsweringDir : public PlainDir {
 public:
  explicit AnsweringDir(DirWorld& world) : PlainDir(world) {}
  ri_file* OpenFile(const char16_t* name, bool shared) override {
    // Name and sharing are kept before the error check, so they are known for a refused open too.
    OpenedName = name;
    OpenedShared = shared;
    if (!OpenError.IsEmpty()) {
      SetLastError(OpenError);
      return nullptr;
    }
    auto* file = new AnsweringFile(FilesAlive);
    // Copied at the time of the open: a test must set the directory's fields before it calls the
    // function.
    file->Flags = Flags;
    file->Error = FileError;
    return file;
  }
  using PlainDir::OpenFile;
  void IOCTL(control_code_record* record) override {
    auto* entry = reinterpret_cast<entry_value_record*>(record);
    if (record->Code == ControlCodeGetEntryValue) {
      // Kept before the answer overwrites the same field, so that a test can see what was sent in
      // it.
      SentValue = entry->Value;
      // A name that was never set is added to the map and answers 0.
      entry->Value = Values[entry->Name];
    } else if (record->Code == ControlCodeSetEntryValue) {
      Values[entry->Name] = entry->Value;
    } else {
      PlainDir::IOCTL(record);
    }
  }

  std::u16string OpenedName;
  bool OpenedShared = false;
  Common::Error OpenError;
  Common::Error FileError;
  uint32_t Flags = 0;
  int FilesAlive = 0;
  std::map<std::u16string, uint32_t> Values;
  // Starts at a value the test does not expect, so the 0 seen there must come from a query.
  uint32_t SentValue = 0xFFFFFFFF;
};

TEST(GetFileInodeFlags, OpensSharedForReadingAndAsksTheFile) {
  DirWorld world;
  AnsweringDir directory(world);
  directory.Flags = 0x80010;
  uint32_t flags = 0;
  EXPECT_TRUE(GetFileInodeFlags(directory, u"file.bin", flags).IsEmpty());
  EXPECT_EQ(flags, 0x80010u);
  EXPECT_EQ(directory.OpenedName, u"file.bin");
  EXPECT_TRUE(directory.OpenedShared);
  // The count is back at 0, so the file that was opened has been deleted.
  EXPECT_EQ(directory.FilesAlive, 0);
  EXPECT_FALSE(directory.HasError());
}

TEST(GetFileInodeFlags, FailuresAreReturnedAndLeaveNoError) {
  DirWorld world;
  AnsweringDir directory(world);
  directory.OpenError = MakeFileError(FileErrorDoesNotExist, TALVERN_LOCATION);
  uint32_t flags = 7;
  EXPECT_EQ(GetFileInodeFlags(directory, u"gone", flags).GetCode(), FileErrorDoesNotExist);
  EXPECT_FALSE(directory.HasError());

  // With the open error cleared, the second half gets as far as the file, whose control code then
  // fails.
  directory.OpenError = Common::Error();
  directory.FileError = SomeError();
  EXPECT_EQ(GetFileInodeFlags(directory, u"file", flags).GetCode(), FileErrorAccessDenied);
  EXPECT_EQ(directory.FilesAlive, 0);
  EXPECT_FALSE(directory.HasError());
}

TEST(EntryValueControlCodes, SendTheNameAndValue) {
  DirWorld world;
  AnsweringDir directory(world);
  EXPECT_TRUE(IoctlSmfn(directory, u"entry", 42).IsEmpty());
  uint32_t value = 0;
  EXPECT_TRUE(IoctlGmfn(directory, u"entry", value).IsEmpty());
  EXPECT_EQ(value, 42u);
  EXPECT_EQ(directory.SentValue, 0u);

  int alive = 0;
  AnsweringFile file(alive);
  EXPECT_TRUE(IoctlSmuf(file, 9).IsEmpty());
  EXPECT_EQ(file.Value, 9u);
}

TEST(EntryValueControlCodes, UnansweredCodesReturnNotSupportedAndLeaveNoError) {
  DirWorld world;
  PlainDir directory(world);
  // The 5 makes it visible that a refused query sets the output to 0.
  uint32_t value = 5;
  EXPECT_EQ(IoctlGmfn(directory, u"entry", value).GetCode(), FileErrorNotSupported);
  EXPECT_EQ(value, 0u);
  EXPECT_FALSE(directory.HasError());
  EXPECT_EQ(IoctlSmfn(directory, u"entry", 1).GetCode(), FileErrorNotSupported);
  EXPECT_FALSE(directory.HasError());
  PlainFile file(0);
  EXPECT_EQ(IoctlSmuf(file, 1).GetCode(), FileErrorNotSupported);
  EXPECT_FALSE(file.HasError());
}

}  // namespace
