// The restore of one entry through "RSTR" of a POSIX directory, from chunks
// that an engine replays: what each chunk creates or sets, the records it
// refuses, the names and existing entries it refuses, what a failure
// leaves behind, and the engine's answers to an owner that cannot be set.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "file/backup_stream.h"
#include "file/error_codes.h"
#include "file/posix_dir.h"
#include "testing/assertion_log.h"
#include "testing/backup_engine.h"
#include "testing/backup_requests.h"
#include "testing/child_process.h"
#include "testing/posix_dir_at.h"
#include "testing/restore_chunks.h"
#include "testing/temp_dir.h"
#include "unix/posix_backup.h"

namespace {

using FileTesting::Bytes;
using FileTesting::ChainHas;
using FileTesting::EntryExists;
using FileTesting::FileBytes;
using FileTesting::LinkRecord;
using FileTesting::LinkStatus;
using FileTesting::NodeRecord;
using FileTesting::PosixDirAt;
using FileTesting::PutText;
using FileTesting::PutU16;
using FileTesting::PutU32;
using FileTesting::PutU64;
using FileTesting::PutUnits;
using FileTesting::RecordingCallback;
using FileTesting::ReplayChunk;
using FileTesting::ReplayChunkReader;
using FileTesting::SendRestore;
using FileTesting::TimesPayload;
using FileTesting::U32Payload;
using FileTesting::WriteWhole;

// The odd 123 milliseconds matter: a restore that kept whole seconds would give 1600000000000 and
// fail the comparisons.
constexpr uint64_t KnownTime = 1600000000123;
// All ones in a node record's owner, group or mode field. The cases that pass it as the mode
// expect the entry to keep its private 0600.
constexpr uint32_t Unknown = 0xFFFFFFFF;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// An extended-attribute record with the lengths as given.
Bytes XattrRecord(uint16_t nameLength, uint64_t valueLength, const std::string& name,
                  const std::string& value) {
  // The record is a 2-byte name length, an 8-byte value length, then name and value without
  // padding. The lengths are not checked against the texts, so a case can make them disagree.
  Bytes bytes;
  PutU16(bytes, nameLength);
  PutU64(bytes, valueLength);
  PutText(bytes, name);
  PutText(bytes, value);
  return bytes;
}
// The stored name length counts the terminating zero, so "user.a" is written with length 7, while
// the value has no terminator.
Bytes XattrRecord(const std::string& name, const std::string& value) {
  return XattrRecord(static_cast<uint16_t>(name.size() + 1), value.size(), name + '\0', value);
}

// The bytes without their last count (all of them when count is larger).
Bytes CutShort(const Bytes& bytes, size_t count) {
  // The min keeps the end iterator from moving before the beginning, which would be undefined
  // behavior.
  return Bytes(bytes.begin(), bytes.end() - static_cast<ptrdiff_t>(std::min(count, bytes.size())));
}

// A chunk whose payload must not be read: any read fails.
ReplayChunk Unread(uint8_t type, Bytes payload = {1, 2, 3, 4}) {
  // The final 0 makes the very first read fail, so a restore that succeeds with such a chunk
  // proves that it was skipped.
  return ReplayChunk{type, std::move(payload), UINT64_MAX, 0};
}

uint64_t Milliseconds(const timespec& time) { return FileTesting::Milliseconds(time); }

// Each test gets its own temporary directory with a POSIX directory object on it. Most tests send
// their chunks through Restore and then look at the result with plain system calls, so that the
// code under test does not vouch for itself.
class RestoreChunksContract : public ::testing::Test {
 protected:
  std::string At(const std::string& name) const { return Temp / name; }

  // Replays the chunks in the given order through a new reader and returns the error of the
  // restore. It can be called several times in a test, since nothing but the entries on disk
  // carries over.
  Common::Error Restore(const char16_t* name, std::vector<ReplayChunk> chunks,
                        BackupCallback* callback = nullptr, uint32_t flags = 0) {
    ReplayChunkReader reader;
    reader.Pending.assign(chunks.begin(), chunks.end());
    const Common::Error error = SendRestore(*Directory, name, reader, callback, flags);
    // Counted after the send has returned, when the processor must have let go of any chunk it
    // took over. An EXPECT is needed because the fatal ASSERT macros cannot be used in a function
    // that returns a value.
    EXPECT_EQ(reader.DestroyedChunks, reader.Handed) << "every chunk handed is destroyed";
    return error;
  }

  // The restore failed with the code as its reason, the way every failure
  // reaches the engine.
  static void ExpectRecoveryFailure(const Common::Error& error, uint32_t reason) {
    // The reason is looked up exactly one level down, so a failure wrapped twice does not pass.
    // Tests that do not pin the level use ChainHas.
    EXPECT_EQ(error.GetCode(), FileErrorRecovery);
    EXPECT_EQ(error.GetReason().GetCode(), reason);
  }

  // Not every file system takes user attributes, so this tries one on a file of its own. The probe
  // should lie in the test's directory, to ask the same file system that the restore will use, and
  // is removed again.
  static bool UserXattrsWork(const std::string& probe) {
    WriteWhole(probe, "");
    const bool works = FileTesting::SetUserXattr(probe, "user.probe", "1");
    unlink(probe.c_str());
    return works;
  }

  // Must stay declared before Directory, whose initializer uses the path; members are also
  // destroyed in reverse, so the directory object goes before its temporary directory.
  Testing::TempDir Temp;
  std::unique_ptr<posix_dir> Directory = PosixDirAt(Temp.Path());
};

TEST_F(RestoreChunksContract, RegularFileFromTheChunksOfItsBackup) {
  const bool withXattr = UserXattrsWork(At("probe"));
  // The node names the process's own effective user and group, so setting the owner needs no
  // privileges. Its mode 0100640 is the regular-file type bits plus the permissions 0640 checked
  // below.
  std::vector<ReplayChunk> chunks = {
      {1, U32Payload(0)},
      {4, Text("hello, world")},
      {5, TimesPayload(KnownTime, 0)},
      {6, NodeRecord(20, EntryTypeRegular, geteuid(), getegid(), 0100640)},
  };
  if (withXattr) {
    chunks.push_back({7, XattrRecord("user.a", "xyz")});
  }
  EXPECT_TRUE(Restore(u"f", chunks).IsEmpty());

  // Before the contents are read, which may move the access time.
  const struct stat status = LinkStatus(At("f"));
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_EQ(Milliseconds(status.st_mtim), KnownTime);
  // KnownTime is handed over once, yet both times must show it: a last-access time of 0 takes the
  // last-write time.
  EXPECT_EQ(Milliseconds(status.st_atim), KnownTime);
  EXPECT_EQ(FileBytes(At("f")), Text("hello, world"));
  if (withXattr) {
    EXPECT_EQ(FileTesting::XattrOf(At("f"), "user.a"), "xyz");
  }
}

// The engine's route: "RSTR" to the directory, the outcome in its last
// error, also over an error it held before.
TEST_F(RestoreChunksContract, DirectoryAnswersTheControlCode) {
  struct Case {
    const char16_t* Name;
    ReplayChunk Chunk;
    uint32_t Code;
  };
  const Case cases[] = {{u"made", {4, Text("data")}, 0}, {u"refused", {3, {}}, FileErrorRecovery}};
  for (const Case& c : cases) {
    SCOPED_TRACE(FileTesting::Narrow(c.Name));
    ReplayChunkReader reader;
    reader.Pending.push_back(c.Chunk);
    // Without an error already in place, the successful case could not show that the restore
    // replaces a stale one with success.
    FileTesting::Soil(*Directory);
    EXPECT_EQ(FileTesting::SendRestoreCode(*Directory, c.Name, FileTesting::RestoreStream(reader))
                  .GetCode(),
              c.Code);
    // The code and the entry must agree: success leaves the entry, and the refused chunk leaves
    // nothing at the name.
    EXPECT_EQ(EntryExists(At(FileTesting::Narrow(c.Name))), c.Code == 0);
  }
  EXPECT_EQ(FileBytes(At("made")), Text("data"));
}

TEST_F(RestoreChunksContract, DirectResultComesWrappedOnce) {
  ReplayChunkReader reader{{3, {}}};
  // Calls the restore function itself, without the control code. The not-supported error must be
  // the direct reason of the recovery error; a second wrapping would put another recovery error
  // there.
  const Common::Error error = PosixRestoreFile(*Directory, Directory->GetPathText(), u"x",
                                               FileTesting::RestoreStream(reader));
  ExpectRecoveryFailure(error, FileErrorNotSupported);
  EXPECT_EQ(error.GetText(), FileErrorText(FileErrorRecovery));
}

TEST_F(RestoreChunksContract, NoChunksGiveAnEmptyRegularFile) {
  // No chunk creates anything here, so the file can only come from the finishing step of the
  // restore.
  EXPECT_TRUE(Restore(u"f", {}).IsEmpty());
  const struct stat status = LinkStatus(At("f"));
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_size, 0);
}

// The regular file is private while its contents arrive, and gets the
// archive's mode at the end.
TEST_F(RestoreChunksContract, NewFileIsPrivateUntilItsFinalMode) {
  // Samples the file's mode from inside the progress report, which arrives while the restore is
  // still running; after the restore the private mode could no longer be seen.
  struct ModeWatcher : RecordingCallback {
    void ReportProgress(uint64_t count) override {
      RecordingCallback::ReportProgress(count);
      struct stat status {};
      // A report that came before the file exists would add no sample instead of a meaningless
      // one.
      if (lstat(Path.c_str(), &status) == 0) {
        Modes.push_back(status.st_mode & 07777);
      }
    }
    std::string Path;
    std::vector<uint32_t> Modes;
  } watcher;
  watcher.Path = At("f");
  EXPECT_TRUE(
      Restore(u"f",
              {{4, Text("data")}, {6, NodeRecord(20, EntryTypeRegular, Unknown, Unknown, 0100644)}},
              &watcher)
          .IsEmpty());
  // Comparing the whole list also pins the number of reports: one for the four bytes, made while
  // the mode was 0600.
  EXPECT_EQ(watcher.Modes, (std::vector<uint32_t>{0600}));
  EXPECT_EQ(LinkStatus(At("f")).st_mode & 07777, 0644u);
}

TEST_F(RestoreChunksContract, DirectoryThatANodeCallsRegularFailsAndStays) {
  // The attribute word 0x10 creates a directory, and the node then asks for another kind, which
  // the target refuses. The directory stays although this restore made it, because a failed
  // restore does not remove directories.
  const Common::Error error = Restore(
      u"d",
      {{1, U32Payload(0x10)}, {6, NodeRecord(20, EntryTypeRegular, Unknown, Unknown, 0100644)}});
  ExpectRecoveryFailure(error, FileErrorCorrupted);
  EXPECT_TRUE(S_ISDIR(LinkStatus(At("d")).st_mode));
}

TEST_F(RestoreChunksContract, IncompleteOrOversizedNodeRecordsAreCorrupt) {
  // The largest link record is 20 header bytes, 2 length bytes, 65535 units and a zero unit, which
  // is 24 + 2 * 65535. This one is a single unit longer.
  Bytes longLink = NodeRecord(24 + 2 * 65535 + 2, EntryTypeSymbolicLink, Unknown, Unknown, 0120777);
  PutU16(longLink, 65535);
  // 65536 units and a zero unit: a text no bound let through.
  longLink.resize(24 + 2 * 65535 + 2, 'a');
  // With the last unit zero the text is properly ended, so the size is the one thing left to
  // refuse.
  longLink[longLink.size() - 2] = 0;
  longLink[longLink.size() - 1] = 0;
  struct Case {
    const char* What;
    Bytes Record;
  };
  // A device needs 28 bytes, the 20 of the header and two 4-byte numbers, so 20, 21, 24 and 27 all
  // fall short. The link of 24 bytes holds its length and the unit "a" but has no room for the
  // zero unit.
  const Case cases[] = {
      {"character device without numbers",
       NodeRecord(20, EntryTypeCharacterDevice, Unknown, Unknown, 020600)},
      {"block device without numbers",
       NodeRecord(20, EntryTypeBlockDevice, Unknown, Unknown, 060600)},
      {"device of 21 bytes",
       NodeRecord(21, EntryTypeCharacterDevice, Unknown, Unknown, 020600, {1})},
      {"device of 24 bytes",
       NodeRecord(24, EntryTypeCharacterDevice, Unknown, Unknown, 020600, U32Payload(1))},
      {"device of 27 bytes",
       NodeRecord(27, EntryTypeBlockDevice, Unknown, Unknown, 060600, {1, 0, 0, 0, 3, 0, 0})},
      {"link without text", NodeRecord(20, EntryTypeSymbolicLink, Unknown, Unknown, 0120777)},
      {"link text without its zero unit",
       NodeRecord(24, EntryTypeSymbolicLink, Unknown, Unknown, 0120777, {1, 0, 'a', 0})},
      {"record above the largest link", longLink},
      {"record size of all ones",
       NodeRecord(0xFFFFFFFF, EntryTypeSymbolicLink, Unknown, Unknown, 0120777)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    ExpectRecoveryFailure(Restore(u"n", {{6, c.Record}}), FileErrorCorrupted);
    // Every case uses the same name, so this also makes sure that the next one starts without an
    // entry.
    EXPECT_FALSE(EntryExists(At("n")));
  }
}

TEST_F(RestoreChunksContract, LinkNodeMakesTheLinkAndLaterContentsAreIgnored) {
  // The contents chunk comes when the entry is already a link. It must neither fail the restore
  // nor be written through the link.
  EXPECT_TRUE(
      Restore(u"l", {{6, LinkRecord(u"some/where")}, {4, Text("not for a link")}}).IsEmpty());
  char target[64] = {};
  // readlink adds no terminator; the zeroed buffer and the byte held back supply it. The 10 is the
  // length of "some/where".
  ASSERT_EQ(readlink(At("l").c_str(), target, sizeof target - 1), 10);
  EXPECT_EQ(std::string(target), "some/where");
  EXPECT_FALSE(EntryExists(At("some")));

  // The text ends at its zero unit; the length field is not what counts.
  Bytes tail;
  // The length field claims 7 units where the text has 2. The record size is still right: 20 + 2 +
  // 4 + 2 = 28.
  PutU16(tail, 7);
  PutUnits(tail, u"ab");
  PutU16(tail, 0);
  EXPECT_TRUE(
      Restore(u"m", {{6, NodeRecord(28, EntryTypeSymbolicLink, Unknown, Unknown, 0120777, tail)}})
          .IsEmpty());
  char shortTarget[16] = {};
  EXPECT_EQ(readlink(At("m").c_str(), shortTarget, sizeof shortTarget - 1), 2);
}

TEST_F(RestoreChunksContract, UndefinedChunkFailsOnlyBeforeTheEntryExists) {
  // The first failure stops the restore, so the valid contents chunk behind it must not create the
  // file.
  ExpectRecoveryFailure(Restore(u"x", {{3, {}}, {4, Text("data")}}), FileErrorNotSupported);
  EXPECT_FALSE(EntryExists(At("x")));

  EXPECT_TRUE(Restore(u"y", {{4, Text("data")}, {3, {}}}).IsEmpty());
  EXPECT_EQ(FileBytes(At("y")), Text("data"));
}

TEST_F(RestoreChunksContract, ChunksWithoutMeaningHereAreNotRead) {
  // Each of these chunks would fail the restore if it were read, so success shows that they were
  // passed over.
  EXPECT_TRUE(
      Restore(u"f", {{4, Text("data")}, Unread(0), Unread(8), Unread(9), Unread(11), Unread(255)})
          .IsEmpty());
  EXPECT_EQ(FileBytes(At("f")), Text("data"));

  // Extended attributes are restored on regular files only.
  EXPECT_TRUE(Restore(u"d", {{1, U32Payload(0x10)}, Unread(7)}).IsEmpty());
  EXPECT_TRUE(S_ISDIR(LinkStatus(At("d")).st_mode));

  // Restore flag 2: the times are neither read nor applied.
  EXPECT_TRUE(Restore(u"t", {{4, Text("data")}, Unread(5, TimesPayload(KnownTime, 0))}, nullptr,
                      RestoreFlagNoTimes)
                  .IsEmpty());
  EXPECT_NE(Milliseconds(LinkStatus(At("t")).st_mtim), KnownTime);
}

TEST_F(RestoreChunksContract, ExtendedAttributesTheSystemRefuses) {
  struct Case {
    const char* Name;
    bool Restored;
  };
  // A label on a system without labels is dropped; a namespace that no
  // system knows fails the restore.
  const Case cases[] = {{"security.selinux", true}, {"bogus.a", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Both cases carry the same value, so the difference in outcome comes from the attribute's
    // namespace.
    const Common::Error error =
        Restore(u"f", {{4, Text("data")}, {7, XattrRecord(c.Name, "system_u:object_r:tmp_t:s0")}});
    if (c.Restored) {
      EXPECT_TRUE(error.IsEmpty());
      EXPECT_TRUE(EntryExists(At("f")));
    } else {
      EXPECT_EQ(error.GetCode(), FileErrorRecovery);
      EXPECT_TRUE(ChainHas(error, FileErrorNotSupported));
      EXPECT_FALSE(EntryExists(At("f")));
    }
    // The accepted case leaves its file behind. If it stayed, the next restore would find an
    // existing file, which a failure does not remove, and the check for its absence would fail.
    unlink(At("f").c_str());
  }
}

TEST_F(RestoreChunksContract, MalformedAttributeRecordsFailAndRemoveTheFile) {
  struct Case {
    const char* What;
    Bytes Record;
    uint32_t Reason;
  };
  // The name of length 257 is "user." (5), 251 letters and the zero. The cases with excessive
  // lengths expect corruption and not end of file although their payloads are short, so lengths
  // must be checked before the texts are read. The last three have valid lengths or a cut header
  // and simply run out of bytes.
  const Case cases[] = {
      {"name length 0", XattrRecord(0, 3, "", "xyz"), FileErrorCorrupted},
      {"name length 257", XattrRecord(257, 3, "user." + std::string(251, 'n') + '\0', "xyz"),
       FileErrorCorrupted},
      {"value length 65537", XattrRecord(7, 65537, std::string("user.a") + '\0', "xyz"),
       FileErrorCorrupted},
      {"value length 2^63", XattrRecord(7, uint64_t{1} << 63, std::string("user.a") + '\0', "xyz"),
       FileErrorCorrupted},
      {"header of 5 bytes", {7, 0, 3, 0, 0}, FileErrorEndOfFile},
      {"name cut short", XattrRecord(7, 3, "use", ""), FileErrorEndOfFile},
      {"value cut short", XattrRecord(7, 3, std::string("user.a") + '\0', "x"), FileErrorEndOfFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    // The contents chunk goes first so that the file exists when the bad record arrives, and its
    // removal is really put to the test.
    ExpectRecoveryFailure(Restore(u"f", {{4, Text("data")}, {7, c.Record}}), c.Reason);
    EXPECT_FALSE(EntryExists(At("f")));
  }
}

TEST_F(RestoreChunksContract, ShortOrFailedChunkReadsFailAndRemoveTheFile) {
  struct Case {
    const char* What;
    ReplayChunk Chunk;
    uint32_t Reason;
  };
  // In the cut link the record size still states the full length: "abc" makes 20 + 2 + 6 + 2 = 30
  // bytes, of which 27 are there. The last case fails inside the read itself, and that error must
  // arrive as the reason instead of end of file.
  const Case cases[] = {
      {"attribute word of 2 bytes", {1, {0, 0}}, FileErrorEndOfFile},
      {"times of 10 bytes", {5, Bytes(10, 1)}, FileErrorEndOfFile},
      {"node of 12 bytes", {6, Bytes(12, 0)}, FileErrorEndOfFile},
      {"link node cut in its text", {6, CutShort(LinkRecord(u"abc"), 3)}, FileErrorEndOfFile},
      {"value of 1 byte", {10, {1}}, FileErrorEndOfFile},
      {"contents that fail", {4, Text("contents"), UINT64_MAX, 3}, FileErrorRead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    ExpectRecoveryFailure(Restore(u"f", {{4, Text("data")}, c.Chunk}), c.Reason);
    EXPECT_FALSE(EntryExists(At("f")));
  }
}

TEST_F(RestoreChunksContract, CancellationBetweenChunksRemovesTheFile) {
  RecordingCallback before;
  // The first check comes before any chunk is processed, so no file is ever made.
  before.CancelAtCheck = 1;
  ExpectRecoveryFailure(Restore(u"f", {{4, Text("data")}}, &before), FileErrorCanceled);
  EXPECT_FALSE(EntryExists(At("f")));

  // The first chunk created the file.
  RecordingCallback after;
  after.CancelAtCheck = 2;
  ExpectRecoveryFailure(Restore(u"f", {{4, Text("data")}, {5, TimesPayload(KnownTime, 0)}}, &after),
                        FileErrorCanceled);
  EXPECT_FALSE(EntryExists(At("f")));
}

TEST_F(RestoreChunksContract, NamesThatLeaveTheDirectoryAreRefused) {
  ASSERT_EQ(mkdir(At("inner").c_str(), 0700), 0);
  std::unique_ptr<posix_dir> inner = PosixDirAt(At("inner"));
  // The slash is refused wherever it stands, also at the end as in "x/", and a null name must be
  // handled before it is read.
  const char16_t* const names[] = {nullptr, u"", u".", u"..", u"a/b", u"/abs", u"../up", u"x/"};
  for (const char16_t* name : names) {
    SCOPED_TRACE(FileTesting::Narrow(name));
    // A usable contents chunk is waiting, so a name that slipped through would leave an entry to
    // be found.
    ReplayChunkReader reader{{4, Text("data")}};
    ExpectRecoveryFailure(SendRestore(*inner, name, reader), FileErrorCorrupted);
    EXPECT_EQ(FileTesting::ListNames(At("inner")), std::vector<std::string>{});
    // The parent is listed too, because a name such as "../up" would land there and not in inner.
    EXPECT_EQ(FileTesting::ListNames(Temp.Path()), std::vector<std::string>{"inner"});
  }
}

TEST_F(RestoreChunksContract, ExistingEntriesAtTheName) {
  // "outside" is a sibling of "in", the directory restored into, so the relative links below lead
  // out of it.
  ASSERT_EQ(mkdir(At("outside").c_str(), 0700), 0);
  WriteWhole(At("outside/victim"), "untouched");
  ASSERT_EQ(mkdir(At("in").c_str(), 0700), 0);
  std::unique_ptr<posix_dir> in = PosixDirAt(At("in"));
  auto restoreIn = [&](const char16_t* name, std::vector<ReplayChunk> chunks) {
    ReplayChunkReader reader;
    reader.Pending.assign(chunks.begin(), chunks.end());
    return SendRestore(*in, name, reader);
  };

  // A regular file is emptied and rewritten.
  WriteWhole(At("in/file"), "an older and longer content");
  // The new contents are shorter than the old, so bytes left over from the older file would show.
  EXPECT_TRUE(restoreIn(u"file", {{4, Text("new")}}).IsEmpty());
  EXPECT_EQ(FileBytes(At("in/file")), Text("new"));

  // A failed restore leaves the file it found in place.
  WriteWhole(At("in/kept"), "older");
  // The contents chunk succeeds and the incomplete device record then fails the restore. The file
  // was not made by this restore, so the target must not remove it.
  ExpectRecoveryFailure(
      restoreIn(u"kept", {{4, Text("new")},
                          {6, NodeRecord(20, EntryTypeCharacterDevice, Unknown, Unknown, 020600)}}),
      FileErrorCorrupted);
  // Asks for the entry alone: the older contents were already given up when the file was opened
  // for the new ones.
  EXPECT_TRUE(EntryExists(At("in/kept")));

  // A link restored earlier is not written through, nor replaced.
  EXPECT_TRUE(restoreIn(u"link", {{6, LinkRecord(u"../outside/victim")}}).IsEmpty());
  const Common::Error throughLink = restoreIn(u"link", {{4, Text("overwritten")}});
  EXPECT_EQ(throughLink.GetCode(), FileErrorRecovery);
  EXPECT_TRUE(ChainHas(throughLink, FileErrorCreate));
  EXPECT_EQ(FileBytes(At("outside/victim")), Text("untouched"));
  EXPECT_TRUE(S_ISLNK(LinkStatus(At("in/link")).st_mode));

  // An existing directory is restored over; a link to one is not, so the
  // entries restored into it later cannot land outside.
  ASSERT_EQ(mkdir(At("in/existing").c_str(), 0700), 0);
  EXPECT_TRUE(
      restoreIn(u"existing", {{1, U32Payload(0x10)},
                              {6, NodeRecord(20, EntryTypeDirectory, Unknown, Unknown, 040750)}})
          .IsEmpty());
  EXPECT_EQ(LinkStatus(At("in/existing")).st_mode & 07777, 0750u);
  EXPECT_TRUE(restoreIn(u"dirlink", {{6, LinkRecord(u"../outside")}}).IsEmpty());
  // Following the link would find a directory and give it mode 0777. The two checks below show
  // that the link is still there and that its target kept 0700.
  EXPECT_EQ(
      restoreIn(u"dirlink", {{1, U32Payload(0x10)},
                             {6, NodeRecord(20, EntryTypeDirectory, Unknown, Unknown, 040777)}})
          .GetCode(),
      FileErrorRecovery);
  EXPECT_TRUE(S_ISLNK(LinkStatus(At("in/dirlink")).st_mode));
  EXPECT_EQ(LinkStatus(At("outside")).st_mode & 07777, 0700u);

  // A directory is no file to write into; it stays.
  ASSERT_EQ(mkdir(At("in/dir").c_str(), 0700), 0);
  const Common::Error overDir = restoreIn(u"dir", {{4, Text("data")}});
  EXPECT_EQ(overDir.GetCode(), FileErrorRecovery);
  EXPECT_TRUE(ChainHas(overDir, FileErrorCreate));
  EXPECT_TRUE(S_ISDIR(LinkStatus(At("in/dir")).st_mode));

  // A FIFO is refused without waiting for a writer.
  ASSERT_EQ(mkfifo(At("in/fifo").c_str(), 0600), 0);
  // Opening a FIFO can block until its other end is opened. In a child, the alarm ends just that
  // process if this happens, and the outcome comes back as the exit code, since a failed EXPECT
  // there would not reach this process.
  const int failed = FileTesting::RunInChild([&] {
    alarm(5);
    const Common::Error overFifo = restoreIn(u"fifo", {{4, Text("data")}});
    return overFifo.GetCode() == FileErrorRecovery && ChainHas(overFifo, FileErrorCreate) ? 0 : 1;
  });
  EXPECT_EQ(failed, 0) << "200 + SIGALRM means the restore waited on the FIFO";
  EXPECT_TRUE(S_ISFIFO(LinkStatus(At("in/fifo")).st_mode));
}

TEST_F(RestoreChunksContract, NodesGetTheArchiveModeAndNeverAnUnknownOne) {
  struct Case {
    const char* Name;
    Bytes Record;
    mode_t Type;
    uint32_t Permissions;
  };
  // The modes carry file type bits above the permissions. An unknown mode is all ones; cut to its
  // permission bits it would give 07777, set-user-ID included, so the entry must stay at 0600
  // instead.
  const Case cases[] = {
      {"fifo", NodeRecord(20, EntryTypeFifo, Unknown, Unknown, 010644), S_IFIFO, 0644},
      {"sock", NodeRecord(20, EntryTypeSocket, Unknown, Unknown, 0140755), S_IFSOCK, 0755},
      {"fifo-unknown", NodeRecord(20, EntryTypeFifo, Unknown, Unknown, Unknown), S_IFIFO, 0600},
      {"file-unknown", NodeRecord(20, EntryTypeRegular, Unknown, Unknown, Unknown), S_IFREG, 0600},
      {"dir", NodeRecord(20, EntryTypeDirectory, Unknown, Unknown, 040710), S_IFDIR, 0710},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Kept in a variable because the restore borrows the name and does not own it.
    const std::u16string name = FileTesting::Wide(c.Name);
    EXPECT_TRUE(Restore(name.c_str(), {{6, c.Record}}).IsEmpty());
    const struct stat status = LinkStatus(At(c.Name));
    EXPECT_EQ(status.st_mode & S_IFMT, c.Type);
    EXPECT_EQ(status.st_mode & 07777, c.Permissions);
  }
}

TEST_F(RestoreChunksContract, DeviceNodeCarriesItsNumbers) {
  // Root alone is not enough, as a container or a mount can still forbid device nodes, so the same
  // kind of node is tried first.
  if (geteuid() != 0 || mknod(At("probe").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "making a device node needs root and a system that allows it";
  }
  // Major number first, then minor. The two add 8 bytes to the 20 of the header, hence the record
  // size 28.
  Bytes numbers = U32Payload(1);
  PutU32(numbers, 3);
  EXPECT_TRUE(Restore(u"chr", {{6, NodeRecord(28, EntryTypeCharacterDevice, Unknown, Unknown,
                                              020640, numbers)}})
                  .IsEmpty());
  const struct stat status = LinkStatus(At("chr"));
  EXPECT_TRUE(S_ISCHR(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_EQ(major(status.st_rdev), 1u);
  EXPECT_EQ(minor(status.st_rdev), 3u);
}

TEST_F(RestoreChunksContract, WindowsStreamLeavesHolesThatReadAsZero) {
  Bytes stream;
  // Each block is an 8-byte offset followed by its data. The last one has no data and just sets
  // the end of the file to 200.
  for (const auto& [offset, data] :
       std::vector<std::pair<uint64_t, std::string>>{{0, "abcd"}, {100, "efgh"}, {200, ""}}) {
    Bytes block;
    PutU64(block, offset);
    PutText(block, data);
    const Bytes record =
        FileTesting::WindowsStreamRecord(9, static_cast<int64_t>(block.size()), {}, block);
    // The records are joined into one chunk, so the restore must find each record's end by itself.
    stream.insert(stream.end(), record.begin(), record.end());
  }
  EXPECT_TRUE(Restore(u"sparse", {{2, stream}}).IsEmpty());
  // The expected 200 bytes are "abcd", 96 zeros, "efgh" at 100 and 96 more zeros up to the end set
  // by the empty block.
  Bytes expected(200, 0);
  std::copy_n("abcd", 4, expected.begin());
  std::copy_n("efgh", 4, expected.begin() + 100);
  EXPECT_EQ(FileBytes(At("sparse")), expected);
}

// The owner of the archive cannot be set by an unprivileged restore: the
// engine's answer decides.
TEST_F(RestoreChunksContract, AnswersToAnOwnerThatCannotBeSet) {
  // After the privileges are dropped, the other account must still be able to pass through the
  // temporary directory.
  ASSERT_EQ(chmod(Temp.Path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir(At("open").c_str(), 0777), 0);
  // The mode given to mkdir is reduced by the umask, so it is set once more.
  ASSERT_EQ(chmod(At("open").c_str(), 0777), 0);
  const std::string open = At("open");
  // Dropping privileges would affect the tests that follow, so it happens in a child. The child
  // reports by exit code: ten times the case number plus the failed check. Case 3 with a wrong
  // entry state gives 33; seven cases with six checks stay below the 100 used for skipping.
  const int failed = FileTesting::RunInChild([&] {
    // Root could set the archive's owner, and the question to the engine would never come up.
    if (geteuid() == 0 && !FileTesting::DropPrivileges()) {
      return 100;
    }
    std::unique_ptr<posix_dir> directory = PosixDirAt(open);
    struct Case {
      const char16_t* Name;
      bool Directory;
      std::optional<uint32_t> Answer;  // none: no callback
      bool Succeeds;
      bool Stays;
    };
    // Without a callback the restore behaves as if the answer were 2 and accepts the entry.
    // Answers 0, 1 and 7 all refuse, and a refused file is removed while a refused directory
    // stays.
    const Case cases[] = {
        {u"none", false, std::nullopt, true, true}, {u"accept", false, 2, true, true},
        {u"refuse", false, 0, false, false},        {u"unknown", false, 1, false, false},
        {u"other", false, 7, false, false},         {u"dir-refuse", true, 0, false, true},
        {u"dir-accept", true, 2, true, true},
    };
    int step = 0;
    for (const Case& c : cases) {
      // Raised before the first check so that the first case counts as 10 and 0 is left to mean
      // success.
      step += 10;
      Testing::AssertionLog assertions;
      RecordingCallback callback;
      if (c.Answer) {
        callback.Answer = *c.Answer;
      }
      ReplayChunkReader reader;
      if (c.Directory) {
        // User and group 0 belong to root, which an unprivileged process may not give to its
        // entry.
        reader.Add(6, NodeRecord(20, EntryTypeDirectory, 0, 0, 040700));
      } else {
        reader.Add(4, Text("data"));
        reader.Add(6, NodeRecord(20, EntryTypeRegular, 0, 0, 0100600));
      }
      const Common::Error error =
          SendRestore(*directory, c.Name, reader, c.Answer ? &callback : nullptr);
      const std::string path = open + "/" + FileTesting::Narrow(c.Name);
      if (error.IsEmpty() != c.Succeeds) {
        return step + 1;
      }
      if (!c.Succeeds && (error.GetCode() != FileErrorRecovery ||
                          error.GetReason().GetCode() != FileErrorAccessDenied)) {
        return step + 2;
      }
      if (EntryExists(path) != c.Stays) {
        return step + 3;
      }
      if (c.Answer) {
        // One question for the whole entry, whose reason is the system's refusal to change the
        // owner.
        if (callback.Questions.size() != 1 ||
            callback.Questions[0].GetCode() != FileErrorSecurityOnWrite ||
            callback.Questions[0].GetReason().GetCode() != FileErrorAccessDenied) {
          return step + 4;
        }
        // The engine is told the full path, not just the entry's name.
        if (callback.Paths[0] != FileTesting::Wide(path)) {
          return step + 5;
        }
      }
      const std::vector<std::string> expressions = assertions.Take();
      // Answer 1 must also raise exactly one assertion, and the other answers none. With no answer
      // the optional is empty and compares unequal to 1, so that case expects no assertion either.
      if (c.Answer == 1u ? expressions != std::vector<std::string>{"false"}
                         : !expressions.empty()) {
        return step + 6;
      }
    }
    return 0;
  });
  if (failed == 100) {
    GTEST_SKIP() << "cannot drop to another account";
  }
  EXPECT_EQ(failed, 0) << "case " << failed / 10 << ", check " << failed % 10;
}

}  // namespace
