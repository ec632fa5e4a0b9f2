// The file utilities as their header promises them: taking the last error,
// the exact read and write, EnsureDirectoryExists over directory doubles
// that stand for a small tree, and the control-code wrappers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "file/control_code_records.h"
#include "file/error_codes.h"
#include "file/file_utilities.h"
#include "file/memfile.h"
#include "testing/object_model_doubles.h"

namespace {

using FileTesting::DirWorld;
using FileTesting::PlainDir;
using FileTesting::PlainFile;
using FileTesting::PlainIterator;

// Runs the file utilities against doubles that record the calls they get and fail on demand, so a
// test can check the returned error and also the calls that led to it. The directory doubles of
// one test share a Tree by reference, so a directory created through one object exists for the
// others. Functions that return an error must also clear it from the object it came from, while
// the exact read and write leave theirs in the file. Counters of live objects show whether
// whatever a utility opened was destroyed.
Common::Error FileError(uint32_t code) { return MakeFileError(code, TALVERN_LOCATION); }

// Looks for name anywhere in the recorded function, so the exact form in which the location spells
// it does not matter. An empty error has no node and gives false.
bool FunctionNames(const Common::Error& error, const char* name) {
  const char* function = error.GetNode() ? error.GetNode()->Function : nullptr;
  return function != nullptr && std::strstr(function, name) != nullptr;
}

TEST(TakeLastErrorContract, ReturnsTheErrorAndLeavesSuccess) {
  PlainFile file(0);
  const Common::Error error = FileError(FileErrorSeek);
  file.SetLastError(error);
  const Common::Error taken = TakeLastError(file);
  // The same node, not merely the same code: the error is handed over as it is.
  EXPECT_EQ(taken.GetNode(), error.GetNode());
  EXPECT_FALSE(file.HasError());
  EXPECT_TRUE(TakeLastError(file).IsEmpty());
}

// A file that hands out its contents at most Chunk bytes per Read, and
// takes at most Room bytes in all.
class ChunkedFile : public PlainFile {
 public:
  // The base is initialised before the members, so contents.size() is read before contents is
  // moved from. The default room is in effect no limit.
  ChunkedFile(std::string contents, uint64_t chunk, uint64_t room = UINT64_MAX)
      : PlainFile(contents.size()), Contents(std::move(contents)), Chunk(chunk), Room(room) {}

  void Read(void* buffer, uint64_t size, uint64_t& done) override {
    // Counted before the error check, so a call that the file refuses counts too.
    ++Reads;
    done = 0;
    if (HasError()) {
      return;
    }
    // At the end of the contents this gives 0 and records no error, which is how a reader
    // recognises the end. Offset grows by no more than what is left, so the subtraction cannot
    // wrap.
    done = std::min({size, Chunk, Contents.size() - Offset});
    std::memcpy(buffer, Contents.data() + Offset, done);
    Offset += done;
  }
  void Write(const void* buffer, uint64_t size, uint64_t& done) override {
    done = 0;
    if (HasError()) {
      return;
    }
    // Written never outgrows Room, so the subtraction cannot wrap. A write cut short records no
    // error here; noticing it is left to the caller.
    done = std::min(size, Room - Written.size());
    Written.append(static_cast<const char*>(buffer), done);
  }

  std::string Contents;
  uint64_t Chunk;
  uint64_t Room;
  uint64_t Offset = 0;
  int Reads = 0;
  std::string Written;
};

TEST(ExactReadContract, ReadsOnThroughShortReadsUntilOneGivesNothing) {
  struct Case {
    std::string Contents;
    uint64_t Chunk;
    uint64_t Size;
    bool EndOfFile;
    int Reads;  // calls of the file's Read, at most
  };
  // "abcdef" in chunks of 4 with size 8 takes three calls: 4 bytes, 2 bytes, then none, which is
  // the end of the file. With size 6 in chunks of 2 the third call completes the read, so no
  // further call may be made to look for the end.
  const Case cases[] = {
      {"abcdef", 100, 6, false, 1}, {"abcdef", 2, 6, false, 3}, {"abcdef", 1, 4, false, 4},
      {"abcdef", 4, 8, true, 3},    {"abc", 100, 4, true, 2},   {"", 3, 1, true, 1},
      {"abc", 1, 0, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Contents << " in chunks of " << c.Chunk << ", size "
                                    << c.Size);
    ChunkedFile file(c.Contents, c.Chunk);
    std::string buffer(c.Size, '?');
    Read(file, buffer.data(), c.Size);
    // Clipped to the contents when they are shorter: "abc" read with size 4 must still deliver its
    // three bytes, although the read ends in an error.
    const std::string expected = c.Contents.substr(0, c.Size);
    EXPECT_EQ(buffer.substr(0, expected.size()), expected);
    // An upper bound, so a read of size 0 may leave the file alone altogether.
    EXPECT_LE(file.Reads, c.Reads);
    if (c.EndOfFile) {
      ASSERT_EQ(file.GetLastError().GetCode(), FileErrorEndOfFile);
      EXPECT_EQ(file.GetLastError().GetText(), u"The end of the file has been reached.");
      EXPECT_TRUE(FunctionNames(file.GetLastError(), "Read"));
    } else {
      EXPECT_FALSE(file.HasError());
    }
  }
}

TEST(ExactWriteContract, AShortWriteRecordsADiskFull) {
  // Room for 3 of the 5 bytes: the file reports done as 3 without an error, and the utility has to
  // turn the difference into one.
  ChunkedFile file("", 1, 3);
  Write(file, "abcde", 5);
  EXPECT_EQ(file.Written.substr(0, 3), "abc");
  ASSERT_EQ(file.GetLastError().GetCode(), FileErrorDiskFull);
  EXPECT_EQ(file.GetLastError().GetText(), u"The disk is full.");
  EXPECT_TRUE(FunctionNames(file.GetLastError(), "Write"));

  ChunkedFile roomy("", 1);
  Write(roomy, "abcde", 5);
  EXPECT_EQ(roomy.Written, "abcde");
  EXPECT_FALSE(roomy.HasError());

  // The memory file's cap cuts a write short without an error of its own.
  std::unique_ptr<Common::MemoryFile> memory = Common::CreateMemoryFile();
  memory->SeekSet(static_cast<int64_t>(Common::MemoryFileCap));
  Write(*memory, "x", 1);
  EXPECT_EQ(memory->GetLastError().GetCode(), FileErrorDiskFull);
}

// With an error already recorded the file transfers nothing, so done stays 0 and differs from the
// size of 3. The utilities must not take that for the end of the file or a full disk and replace
// the earlier error.
TEST(ExactReadAndWriteContract, AnErrorOfTheFileStays) {
  ChunkedFile file("abc", 100);
  const Common::Error earlier = FileError(FileErrorCanceled);
  file.SetLastError(earlier);
  char buffer[3];
  Read(file, buffer, 3);
  EXPECT_EQ(file.GetLastError().GetNode(), earlier.GetNode());
  Write(file, "abc", 3);
  EXPECT_EQ(file.GetLastError().GetNode(), earlier.GetNode());
  EXPECT_EQ(file.Written, "");
}

// The tree that the directory doubles of one test stand for, and how each
// path answers CreateDir.
struct Tree {
  DirWorld World;
  std::set<std::u16string> Existing;
  // Creation fails with 0x40014 under these, which exist.
  std::set<std::u16string> Unwritable;
  // Answers scripted for the next creations of a path, before the tree's
  // own rules: an error code, or 0 for success.
  std::map<std::u16string, std::deque<uint32_t>> Script;
  // OpenSubDir("..") of these gives null; GetPathText of these is empty.
  std::set<std::u16string> WithoutParent;
  std::set<std::u16string> WithoutPathText;
  // The already-exists error is the reason of a reason (a wrapped open).
  bool DeepAlreadyExists = false;

  std::vector<std::u16string> Created;  // every CreateDir, in order
  // Kept as pointers, so the test can tell that the caller's own object, or its null, was passed
  // on.
  std::vector<const access_rights*> Rights;
  int IteratorsAlive = 0;
};

// "/a/b" gives "/a", and "/a" gives "/". The root gives itself, so a climb through parents has to
// notice that it no longer moves.
std::u16string ParentOf(const std::u16string& path) {
  const size_t slash = path.rfind(u'/');
  return slash == 0 || slash == std::u16string::npos ? std::u16string(u"/")
                                                     : path.substr(0, slash);
}

// Cuts each unit to one char, which is enough for the ASCII paths used here and gives readable
// failure messages.
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// Counts itself for as long as it lives, so an iterator that is obtained as a probe and not
// deleted leaves IteratorsAlive above zero.
class CountedIterator : public PlainIterator {
 public:
  explicit CountedIterator(Tree& tree) : Files(tree) { ++Files.IteratorsAlive; }
  ~CountedIterator() override { --Files.IteratorsAlive; }
  Tree& Files;
};

// One handle on a path of the shared Tree, which must outlive it. A handle may name a directory
// that does not exist; existence is a matter of Tree::Existing alone.
class TreeDir : public PlainDir {
 public:
  TreeDir(Tree& tree, std::u16string path)
      : PlainDir(tree.World), Files(tree), Path(std::move(path)) {}

  // Answers whether the path exists: an iterator, which the caller must delete, or null with a
  // does-not-exist error recorded.
  iterator* GetSelfIterator() override {
    if (Files.Existing.count(Path) != 0) {
      return new CountedIterator(Files);
    }
    SetLastError(FileError(FileErrorDoesNotExist));
    return nullptr;
  }
  rio_dir* OpenSubDir(const char16_t* name) override {
    const std::u16string child(name);
    if (child == u"..") {
      // Null comes without a recorded error here, so a caller that wants to report something must
      // have kept an earlier error.
      return Files.WithoutParent.count(Path) != 0 ? nullptr : new TreeDir(Files, ParentOf(Path));
    }
    // Opens without looking at Existing, so a missing child still gets a handle. The root
    // contributes an empty prefix, so "a" below it becomes "/a" and not "//a".
    return new TreeDir(Files, child == u"." ? Path : (Path == u"/" ? u"" : Path) + u"/" + child);
  }
  using PlainDir::OpenSubDir;
  const char16_t* GetPathText() override {
    return Files.WithoutPathText.count(Path) != 0 ? u"" : Path.c_str();
  }
  // Gives 0 for the same path, 1 when this directory is an ancestor of other, and 2 when they are
  // unrelated or other is not a TreeDir.
  int32_t IsSameOrParent(i_dir* other) override {
    const auto* dir = dynamic_cast<TreeDir*>(other);
    if (dir == nullptr) {
      return 2;
    }
    if (dir->Path == Path) {
      return 0;
    }
    // The closing slash keeps "/a" from counting as the parent of "/ab".
    const std::u16string prefix = Path == u"/" ? Path : Path + u"/";
    return dir->Path.compare(0, prefix.size(), prefix) == 0 ? 1 : 2;
  }
  // Creates the directory that the handle itself names. A scripted answer comes first and is used
  // up; after that the tree decides in the order already exists, parent missing, parent not
  // writable.
  void CreateDir(const char16_t* name, const access_rights* rights) override {
    EXPECT_EQ(std::u16string(name), u".");
    Files.Created.push_back(Path);
    Files.Rights.push_back(rights);
    uint32_t answer = 0;
    std::deque<uint32_t>& script = Files.Script[Path];
    if (!script.empty()) {
      answer = script.front();
      script.pop_front();
    } else if (Files.Existing.count(Path) != 0) {
      // The root is exempt because ParentOf gives the root itself: while missing, it would
      // otherwise wait for itself to exist.
      answer = FileErrorAlreadyExists;
    } else if (Path != u"/" && Files.Existing.count(ParentOf(Path)) == 0) {
      answer = FileErrorDoesNotExist;
    } else if (Path != u"/" && Files.Unwritable.count(ParentOf(Path)) != 0) {
      answer = FileErrorAccessDenied;
    }
    // A scripted already-exists answer also enters the path, since it stands for a directory that
    // somebody else has just made. Later calls then find it.
    if (answer == 0 || answer == FileErrorAlreadyExists) {
      Files.Existing.insert(Path);
    }
    // Neither the outer code nor its direct reason is already-exists, so only a search through the
    // whole chain of reasons finds it.
    if (answer == FileErrorAlreadyExists && Files.DeepAlreadyExists) {
      // As an open would wrap it: the code sits two reasons down.
      Common::Error inner = FileError(FileErrorAccessDenied);
      inner.SetReason(FileError(FileErrorAlreadyExists));
      Common::Error outer = FileError(FileErrorCreate);
      outer.SetReason(inner);
      SetLastError(outer);
      return;
    }
    // Success stores the empty error and so clears whatever an earlier call left in this handle.
    SetLastError(answer == 0 ? Common::Error() : FileError(answer));
  }

  Tree& Files;
  std::u16string Path;
};

// One row: the state of the tree before the call, then what must come of it. Created lists the
// attempts, failed ones included, and Result is 0 for success.
struct EnsureCase {
  const char* Name;
  std::u16string Directory;
  std::set<std::u16string> Existing;
  std::set<std::u16string> Unwritable;
  std::map<std::u16string, std::deque<uint32_t>> Script;
  std::set<std::u16string> WithoutParent;
  std::set<std::u16string> WithoutPathText;
  bool DeepAlreadyExists;
  std::vector<std::u16string> Created;
  uint32_t Result;
};

TEST(EnsureDirectoryExistsContract, Cases) {
  // With only "/" and "/a" there, creating /a/b/c fails for want of /a/b; /a/b is then created and
  // /a/b/c tried again, which makes three attempts. If /a is not writable, /a/b is refused, the
  // attempt on /a finds that it exists and ends the climb, and the second refusal of /a/b is the
  // result.
  const EnsureCase cases[] = {
      {"an existing directory is not created", u"/a/b/c", {u"/", u"/a", u"/a/b", u"/a/b/c"},
       {}, {}, {}, {}, false, {}, 0},
      {"only /a exists: /a/b, then /a/b/c", u"/a/b/c", {u"/", u"/a"}, {}, {}, {}, {}, false,
       {u"/a/b/c", u"/a/b", u"/a/b/c"}, 0},
      {"/a may not be written: /a/b is tried again and its error returned", u"/a/b/c",
       {u"/", u"/a"}, {u"/a"}, {}, {}, {}, false, {u"/a/b/c", u"/a/b", u"/a", u"/a/b"},
       FileErrorAccessDenied},
      {"another process made it meanwhile", u"/a/b", {u"/", u"/a"}, {},
       {{u"/a/b", {FileErrorAlreadyExists}}}, {}, {}, false, {u"/a/b"}, 0},
      {"already exists deep in the chain", u"/a/b", {u"/", u"/a"}, {},
       {{u"/a/b", {FileErrorAlreadyExists}}}, {}, {}, true, {u"/a/b"}, 0},
      {"an ancestor made meanwhile ends the climb", u"/a/b/c", {u"/"}, {},
       {{u"/a/b", {FileErrorAlreadyExists}}}, {}, {}, true, {u"/a/b/c", u"/a/b", u"/a/b/c"}, 0},
      {"already exists on the way down goes on", u"/a/b/c", {u"/", u"/a"}, {},
       {{u"/a/b", {FileErrorAccessDenied, FileErrorAlreadyExists}}}, {}, {}, true,
       {u"/a/b/c", u"/a/b", u"/a", u"/a/b", u"/a/b/c"}, 0},
      {"the first failure on the way down is returned", u"/a/b/c", {u"/"}, {},
       {{u"/a/b/c", {FileErrorDoesNotExist, FileErrorReadOnly}}}, {}, {}, false,
       {u"/a/b/c", u"/a/b", u"/a", u"/a/b", u"/a/b/c"}, FileErrorReadOnly},
      {"no parent: the directory's own error", u"/a/b", {u"/"}, {}, {}, {u"/a/b"}, {}, false,
       {u"/a/b"}, FileErrorDoesNotExist},
      {"no parent while climbing: the outermost error", u"/a/b/c", {u"/"}, {},
       {{u"/a/b", {FileErrorDriveNotReady}}}, {u"/a/b"}, {}, false, {u"/a/b/c", u"/a/b"},
       FileErrorDriveNotReady},
      {"a parent without a path ends the climb", u"/a/b", {u"/"}, {}, {}, {}, {u"/a"}, false,
       {u"/a/b"}, FileErrorDoesNotExist},
      {"the root is its own parent and ends the climb", u"/x", {}, {},
       {{u"/", {FileErrorAccessDenied}}}, {}, {}, false, {u"/x", u"/"},
       FileErrorAccessDenied},
  };
  for (const EnsureCase& c : cases) {
    SCOPED_TRACE(c.Name);
    for (const bool withRights : {true, false}) {
      // Built afresh for each run, because the scripts are used up and Existing grows.
      Tree tree;
      tree.Existing = c.Existing;
      tree.Unwritable = c.Unwritable;
      tree.Script = c.Script;
      tree.WithoutParent = c.WithoutParent;
      tree.WithoutPathText = c.WithoutPathText;
      tree.DeepAlreadyExists = c.DeepAlreadyExists;
      const access_rights rights{0, 0700};
      const access_rights* passed = withRights ? &rights : nullptr;
      {
        TreeDir directory(tree, c.Directory);
        // An old error is planted in the directory: it must neither be returned as the outcome nor
        // survive the call.
        directory.SetLastError(FileError(FileErrorCanceled));
        const Common::Error result = EnsureDirectoryExists(directory, passed);
        EXPECT_EQ(result.GetCode(), c.Result);
        EXPECT_FALSE(directory.HasError()) << "the caller's directory is left clean";
        // The one still alive is the local directory itself, so this has to be checked before the
        // block ends.
        EXPECT_EQ(tree.World.Alive, 1) << "every directory it opened is destroyed";
        EXPECT_EQ(tree.IteratorsAlive, 0);
      }
      std::vector<std::string> created;
      for (const std::u16string& path : tree.Created) {
        created.push_back(Narrow(path));
      }
      std::vector<std::string> expected;
      for (const std::u16string& path : c.Created) {
        expected.push_back(Narrow(path));
      }
      EXPECT_EQ(created, expected);
      // The count matches the number of attempts only if each one got this very pointer; in the
      // second run that pointer is null.
      EXPECT_EQ(std::count(tree.Rights.begin(), tree.Rights.end(), passed),
                static_cast<std::ptrdiff_t>(tree.Rights.size()))
          << "every creation gets the caller's rights";
      if (c.Result == 0) {
        EXPECT_EQ(tree.Existing.count(c.Directory), 1u);
      }
    }
  }
}

// A readable file that answers "GUFL" with Flags, or records Failure.
class FlaggedFile : public PlainFile {
 public:
  FlaggedFile(int& alive, uint32_t flags, uint32_t failure)
      : PlainFile(0), Alive(alive), Flags(flags), Failure(failure) {
    ++Alive;
  }
  ~FlaggedFile() override { --Alive; }
  void IOCTL(control_code_record* record) override {
    if (record->Code != ControlCodeGetInodeFlags) {
      PlainFile::IOCTL(record);
    } else if (Failure != 0) {
      SetLastError(FileError(Failure));
    } else {
      // The caller passes the address of the Control member inside its record. The code checked
      // above tells which record type encloses it, and the cast relies on Control standing at its
      // start.
      reinterpret_cast<inode_flags_record*>(record)->Flags = Flags;
    }
  }
  int& Alive;
  uint32_t Flags;
  uint32_t Failure;
};

// Notes the name and sharing mode before it decides on failure, so a refused open is recorded too.
// The caller owns the file it gets, and FilesAlive shows whether that file was deleted.
class FlagDir : public PlainDir {
 public:
  explicit FlagDir(DirWorld& world) : PlainDir(world) {}
  ri_file* OpenFile(const char16_t* name, bool shared) override {
    Names.push_back(name);
    Shared.push_back(shared);
    if (OpenFailure != 0) {
      SetLastError(FileError(OpenFailure));
      return nullptr;
    }
    return new FlaggedFile(FilesAlive, 0x80010, FileFailure);
  }
  using PlainDir::OpenFile;

  uint32_t OpenFailure = 0;
  uint32_t FileFailure = 0;
  int FilesAlive = 0;
  std::vector<std::u16string> Names;
  std::vector<bool> Shared;
};

// The rows place the failure nowhere, in the directory's open, and in the opened file. In each
// case the error must come back as the result, with the directory left without one and the file
// destroyed.
TEST(GetFileInodeFlagsContract, OpensSharedAsksTheFileAndLeavesNoError) {
  struct Case {
    uint32_t OpenFailure;
    uint32_t FileFailure;
    uint32_t Result;
  };
  const Case cases[] = {{0, 0, 0},
                        {FileErrorDoesNotExist, 0, FileErrorDoesNotExist},
                        {0, FileErrorWrite, FileErrorWrite}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.OpenFailure << " " << c.FileFailure);
    DirWorld world;
    FlagDir directory(world);
    directory.OpenFailure = c.OpenFailure;
    directory.FileFailure = c.FileFailure;
    // Differs from the flags the file reports, so an output that was never written is noticed.
    uint32_t flags = 7;
    const Common::Error error = GetFileInodeFlags(directory, u"target", flags);
    EXPECT_EQ(error.GetCode(), c.Result);
    if (c.Result == 0) {
      EXPECT_EQ(flags, 0x80010u);
    }
    EXPECT_FALSE(directory.HasError());
    EXPECT_EQ(directory.FilesAlive, 0);
    ASSERT_EQ(directory.Names.size(), 1u);
    EXPECT_EQ(directory.Names[0], u"target");
    EXPECT_TRUE(directory.Shared[0]) << "no whole-file lock may be taken";
  }
}

// A directory whose writing side answers "GMFN" and "SMFN".
class EntryValueDir : public PlainDir {
 public:
  explicit EntryValueDir(DirWorld& world) : PlainDir(world) {}
  void IOCTL(control_code_record* record) override {
    auto* entry = reinterpret_cast<entry_value_record*>(record);
    // The request is recorded before the answer overwrites Value, so Values shows what the wrapper
    // sent: 0 for the query, 17 for the change.
    Codes.push_back(record->Code);
    Names.push_back(entry->Name);
    Values.push_back(entry->Value);
    if (record->Code == ControlCodeGetEntryValue) {
      entry->Value = 0x5A5A;
    }
  }
  std::vector<uint64_t> Codes;
  std::vector<std::u16string> Names;
  std::vector<uint32_t> Values;
};

TEST(EntryValueControlCodesContract, SendTheRecordAndReturnTheOutcome) {
  DirWorld world;
  EntryValueDir directory(world);
  uint32_t value = 99;
  EXPECT_TRUE(IoctlGmfn(directory, u"entry", value).IsEmpty());
  EXPECT_EQ(value, 0x5A5Au);
  EXPECT_TRUE(IoctlSmfn(directory, u"other", 17).IsEmpty());
  // The expected codes are made from their spelled-out names, so the constants the wrappers send
  // are checked as well.
  EXPECT_EQ(directory.Codes, (std::vector<uint64_t>{MakeControlCode("GMFN"), MakeControlCode("SMFN")}));
  EXPECT_EQ(directory.Names, (std::vector<std::u16string>{u"entry", u"other"}));
  EXPECT_EQ(directory.Values, (std::vector<uint32_t>{0, 17}));

  // The defaults answer none of them; the wrappers hand the error back.
  PlainDir plain(world);
  PlainFile file(0);
  EXPECT_EQ(IoctlGmfn(plain, u"entry", value).GetCode(), FileErrorNotSupported);
  EXPECT_EQ(IoctlSmfn(plain, u"entry", 1).GetCode(), FileErrorNotSupported);
  EXPECT_EQ(IoctlSmuf(file, 1).GetCode(), FileErrorNotSupported);
  // The not-supported errors were recorded in these objects first; the wrappers must have moved
  // them out, not copied them.
  EXPECT_FALSE(plain.HasError());
  EXPECT_FALSE(file.HasError());
}

}  // namespace
