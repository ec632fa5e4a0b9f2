// The defaults of the file and directory interfaces, on objects that
// implement only the pure operations.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "file/dir.h"
#include "file/file.h"
#include "testing/object_model_doubles.h"

namespace {

using FileTesting::DirWorld;
using FileTesting::PlainDir;
using FileTesting::PlainFile;
using FileTesting::PlainIdentifier;
using FileTesting::PlainIterator;
using FileTesting::PlainReadDir;

// Checks what a file, a directory and a directory iterator do when an operation is not overridden
// and the interface's default runs. Most of the work sits in one table: each row makes a call,
// checks its result and names the effect expected on the object's last error. Two tests run the
// whole table, first with no error held and then with one set beforehand, which is what tells a
// default that keeps an error from one that replaces it. The remaining tests cover shared base
// objects, reopening a directory, opening through the writing interface, resolving links and the
// reference count of a change callback.
constexpr char FileHeader[] = "core/include/file/file.h";
constexpr char DirHeader[] = "core/include/file/dir.h";
constexpr char DirSource[] = "core/file/dir.cpp";
constexpr char FileObjectSource[] = "core/file/file_object.cpp";

// What a default does to the last error.
enum class Effect {
  None,                   // leaves it as it was, empty or not
  NotSupportedKeeping,    // records 0x4000E unless an error is held already
  NotSupportedReplacing,  // records 0x4000E whatever was held
};

// One set of objects for one row of the table. World stands before Dir because members are built
// in this order and destroyed in reverse, so Dir is built from a live World and is gone before it.
struct Objects {
  // The 10 is the size that the GetSize row expects back.
  PlainFile File{10};
  DirWorld World;
  PlainDir Dir{World};
  PlainReadDir ReadDir;
  PlainIterator Iterator;
  control_code_record Record{MakeControlCode("ABCD")};
};

// One row of the table. For Effect::None nothing compares Operation with a location, so it can be
// a free label such as "iterator getters"; for the other effects it must match the recorded
// function name exactly.
struct Case {
  const char* Operation;  // also the function the location names
  const char* Source;     // the source the location names; null for Effect::None
  Effect Outcome;
  // Makes the call, checks its result, and returns the object whose last
  // error the call may change.
  std::function<file_object&(Objects&)> Call;
};

// The calls return a reference, so they check with EXPECT macros only: a failing ASSERT does a
// plain return, which needs a void function. A row must return the object that the call acted on,
// since both table tests look at that object's last error alone.
const Case Cases[] = {
    // Files.
    {"IOCTL", FileObjectSource, Effect::NotSupportedKeeping,
     [](Objects& o) -> file_object& {
       o.File.IOCTL(&o.Record);
       return o.File;
     }},
    {"Unlock", FileHeader, Effect::NotSupportedKeeping,
     [](Objects& o) -> file_object& {
       o.File.Unlock(0, 1);
       return o.File;
     }},
    {"LockShared", FileHeader, Effect::NotSupportedKeeping,
     [](Objects& o) -> file_object& {
       o.File.LockShared(0, 1, true);
       return o.File;
     }},
    {"LockExclusive", FileHeader, Effect::NotSupportedKeeping,
     [](Objects& o) -> file_object& {
       o.File.LockExclusive(0, 1, false);
       return o.File;
     }},
    {"Flush", nullptr, Effect::None,
     [](Objects& o) -> file_object& {
       o.File.Flush();
       return o.File;
     }},
    {"Rewind", nullptr, Effect::None,
     [](Objects& o) -> file_object& {
       // Starts away from 0 so that the Rewind has something to change.
       o.File.Position = 4;
       EXPECT_EQ(o.File.Rewind(), 0u);
       EXPECT_EQ(o.File.Position, 0u);
       return o.File;
     }},
    {"GetSize", nullptr, Effect::None,
     [](Objects& o) -> file_object& {
       // Start, middle and end of the 10 bytes: the size must come out as 10 from each, and the
       // position must be back where it was, so asking for the size in the middle of a read is
       // harmless.
       for (uint64_t position : {0u, 3u, 10u}) {
         o.File.Position = position;
         EXPECT_EQ(o.File.GetSize(), 10u);
         EXPECT_EQ(o.File.Position, position);
       }
       return o.File;
     }},
    // The reading side of a directory.
    {"OpenSelf", nullptr, Effect::None,
     [](Objects& o) -> file_object& {
       // Null comes back here with no error recorded, so a null result alone does not imply that
       // the last error was set.
       EXPECT_EQ(o.ReadDir.OpenSelf(), nullptr);
       return o.ReadDir;
     }},
    {"OpenSpecialDir", DirHeader, Effect::NotSupportedReplacing,
     [](Objects& o) -> file_object& {
       EXPECT_EQ(o.ReadDir.OpenSpecialDir(149), nullptr);
       return o.ReadDir;
     }},
    {"OpenSpecialDir", DirHeader, Effect::NotSupportedReplacing,
     [](Objects& o) -> file_object& {
       EXPECT_EQ(o.Dir.OpenSpecialDir(143), nullptr);
       return o.Dir;
     }},
    {"OpenSpecialDir", DirHeader, Effect::NotSupportedReplacing,
     [](Objects& o) -> file_object& {
       // The same default reached through a reference to the si_dir base. Together with the two
       // rows above, it shows that the result does not depend on the number passed: 149, 143 and 0
       // all give null and the same error.
       si_dir& plain = o.ReadDir;
       EXPECT_EQ(plain.OpenSpecialDir(0), nullptr);
       return o.ReadDir;
     }},
    {"GetPathText", nullptr, Effect::None,
     [](Objects& o) -> file_object& {
       EXPECT_EQ(o.Dir.GetPathText(), nullptr);
       return o.Dir;
     }},
    {"GetCapabilities", nullptr, Effect::None,
     [](Objects& o) -> file_object& {
       EXPECT_EQ(o.Dir.GetCapabilities(), 0x89u);
       return o.Dir;
     }},
    {"GetDriveSize", DirSource, Effect::NotSupportedReplacing,
     [](Objects& o) -> file_object& {
       // Three values other than 0, so that the zeros checked below can only come from the call.
       // The outputs are cleared even though the operation reports an error.
       uint64_t total = 1, free = 2, available = 3;
       o.Dir.GetDriveSize(total, free, available);
       EXPECT_EQ(total, 0u);
       EXPECT_EQ(free, 0u);
       EXPECT_EQ(available, 0u);
       return o.Dir;
     }},
    {"GetVolumeLabel", DirSource, Effect::NotSupportedReplacing,
     [](Objects& o) -> file_object& {
       // Only the first unit is overwritten: the label becomes an empty string and the u'b' after
       // it stays.
       char16_t label[3] = {u'a', u'b', u'c'};
       o.Dir.GetVolumeLabel(label, 3);
       EXPECT_EQ(label[0], u'\0');
       EXPECT_EQ(label[1], u'b');
       return o.Dir;
     }},
    {"GetVolumeLabel", DirSource, Effect::NotSupportedReplacing,
     [](Objects& o) -> file_object& {
       // With a length of 0 there is no room even for the terminator, so the buffer must stay
       // untouched, while the error is recorded all the same.
       char16_t label[1] = {u'a'};
       o.Dir.GetVolumeLabel(label, 0);
       EXPECT_EQ(label[0], u'a');
       return o.Dir;
     }},
    {"IsSeparator", nullptr, Effect::None,
     [](Objects& o) -> file_object& {
       // Both slashes are accepted as separators, but GetSeparator gives the backslash as the one
       // to use. The terminator must not count as a separator.
       EXPECT_TRUE(o.Dir.IsSeparator(u'/'));
       EXPECT_TRUE(o.Dir.IsSeparator(u'\\'));
       EXPECT_FALSE(o.Dir.IsSeparator(u':'));
       EXPECT_FALSE(o.Dir.IsSeparator(u'\0'));
       EXPECT_EQ(o.Dir.GetSeparator(), u'\\');
       return o.Dir;
     }},
    {"Reserved", nullptr, Effect::None,
     [](Objects& o) -> file_object& {
       EXPECT_EQ(o.Dir.ReservedFlag(), 0u);
       EXPECT_EQ(o.Dir.ReservedZeroA(), 0u);
       EXPECT_EQ(o.Dir.ReservedZeroB(), 0u);
       EXPECT_EQ(o.Dir.ReservedZeroPair(), (std::pair<uint64_t, uint64_t>{0, 0}));
       return o.Dir;
     }},
    {"IOCTL", DirHeader, Effect::NotSupportedReplacing,
     [](Objects& o) -> file_object& {
       o.ReadDir.IOCTL(&o.Record);
       return o.ReadDir;
     }},
    {"IOCTL", DirHeader, Effect::NotSupportedReplacing,
     [](Objects& o) -> file_object& {
       // This row and the next two make the same call through i_dir, o_dir and file_object. Each
       // must end in the directory's own default, which replaces a held error and names dir.h, and
       // not in the file_object one, which keeps it.
       i_dir& reading = o.Dir;
       reading.IOCTL(&o.Record);
       return o.Dir;
     }},
    {"IOCTL", DirHeader, Effect::NotSupportedReplacing,
     [](Objects& o) -> file_object& {
       o_dir& writing = o.Dir;
       writing.IOCTL(&o.Record);
       return o.Dir;
     }},
    {"IOCTL", DirHeader, Effect::NotSupportedReplacing,
     [](Objects& o) -> file_object& {
       file_object& root = o.Dir;
       root.IOCTL(&o.Record);
       return o.Dir;
     }},
    {"EnableNotification", DirHeader, Effect::NotSupportedReplacing,
     [](Objects& o) -> file_object& {
       o.Dir.EnableNotification(nullptr);
       return o.Dir;
     }},
    {"RearmNotification", nullptr, Effect::None,
     [](Objects& o) -> file_object& {
       // Unlike EnableNotification above, this default does nothing to the last error.
       o.Dir.RearmNotification();
       return o.Dir;
     }},
    // The writing side of a directory.
    {"CreateHardLink", DirHeader, Effect::NotSupportedReplacing,
     [](Objects& o) -> file_object& {
       o.Dir.CreateHardLink(u"new", u"old");
       return o.Dir;
     }},
    {"CreateSymLink", DirHeader, Effect::NotSupportedReplacing,
     [](Objects& o) -> file_object& {
       o.Dir.CreateSymLink(u"link", u"target", EntryTypeSymbolicLink, 0);
       return o.Dir;
     }},
    {"SetAccessRights", DirHeader, Effect::NotSupportedReplacing,
     [](Objects& o) -> file_object& {
       const access_rights rights{0, 0644};
       o.Dir.SetAccessRights(u"name", &rights);
       return o.Dir;
     }},
    {"SetDOSAttributes", DirHeader, Effect::NotSupportedReplacing,
     [](Objects& o) -> file_object& {
       o.Dir.SetDOSAttributes(u"name", 1);
       return o.Dir;
     }},
    {"SetUnixPermissions", DirHeader, Effect::NotSupportedReplacing,
     [](Objects& o) -> file_object& {
       o.Dir.SetUnixPermissions(u"name", 0600);
       return o.Dir;
     }},
    {"SetUnixOwner", DirHeader, Effect::NotSupportedReplacing,
     [](Objects& o) -> file_object& {
       o.Dir.SetUnixOwner(u"name", 1, 2);
       return o.Dir;
     }},
    {"CreateDeviceNode", DirHeader, Effect::NotSupportedReplacing,
     [](Objects& o) -> file_object& {
       o.Dir.CreateDeviceNode(u"name", EntryTypeFifo, 0600, 0, 0);
       return o.Dir;
     }},
    // Iterators.
    {"IOCTL", FileObjectSource, Effect::NotSupportedKeeping,
     [](Objects& o) -> file_object& {
       // Iterators have the file_object default, as files do, so an error already held survives
       // the call; directories replace it.
       o.Iterator.IOCTL(&o.Record);
       return o.Iterator;
     }},
    {"iterator getters", nullptr, Effect::None,
     [](Objects& o) -> file_object& {
       // The defaults have no common value for "not known": times, inode and device numbers give
       // 0, the attribute word, mode, uid and gid give 0xFFFFFFFF, and the link count gives 1. A
       // caller has to test each getter against its own value.
       i_dir::iterator& entry = o.Iterator;
       EXPECT_EQ(entry.ReservedText(), nullptr);
       EXPECT_EQ(std::u16string(entry.ReservedName()), u"entry");
       EXPECT_EQ(entry.ReservedZeroA(), 0u);
       EXPECT_EQ(entry.GetAllocatedSize(), 77u);
       EXPECT_EQ(entry.GetModificationTime(), 0u);
       EXPECT_EQ(entry.GetChangeTime(), 0u);
       EXPECT_EQ(entry.GetSecondTimeStamp(), 0u);
       EXPECT_EQ(entry.GetAccessTime(), 0u);
       EXPECT_EQ(entry.GetAttributeWord(), 0xFFFFFFFFu);
       EXPECT_EQ(entry.GetMode(), 0xFFFFFFFFu);
       EXPECT_FALSE(entry.IsHidden());
       EXPECT_EQ(entry.GetUid(), 0xFFFFFFFFu);
       EXPECT_EQ(entry.GetGid(), 0xFFFFFFFFu);
       EXPECT_EQ(entry.ReservedZeroC(), 0u);
       EXPECT_EQ(entry.GetLinkCount(), 1u);
       EXPECT_EQ(entry.GetDeviceMajor(), 0u);
       EXPECT_EQ(entry.GetDeviceMinor(), 0u);
       EXPECT_EQ(entry.ReservedOne(), 1u);
       EXPECT_EQ(entry.GetInode(), 0u);
       EXPECT_EQ(entry.GetSymLinkTarget(), nullptr);
       return o.Iterator;
     }},
};

// Checks every part of the recorded error, including the function and source file of its location.
// A failing ASSERT leaves only this function, so the loop of the calling test still goes on to the
// next row.
void ExpectNotSupported(const Common::Error& error, const Case& c) {
  // Comes first because the checks below dereference the error's node.
  ASSERT_FALSE(error.IsEmpty());
  EXPECT_EQ(error.GetCode(), 0x4000Eu);
  EXPECT_EQ(error.GetText(), u"The operation is not supported.");
  EXPECT_TRUE(error.GetReason().IsEmpty());
  ASSERT_NE(error.GetNode()->Function, nullptr);
  // Compares the characters and not the pointers, since the table's strings and those in the
  // location are separate literals.
  EXPECT_STREQ(error.GetNode()->Function, c.Operation);
  ASSERT_NE(error.GetNode()->File, nullptr);
  EXPECT_STREQ(error.GetNode()->File, c.Source);
}

TEST(ObjectModelDefaults, WithoutAnEarlierError) {
  for (const Case& c : Cases) {
    SCOPED_TRACE(c.Operation);
    // New objects for each row, so that no error or position is carried over from the row before.
    Objects objects;
    file_object& target = c.Call(objects);
    if (c.Outcome == Effect::None) {
      EXPECT_TRUE(target.GetLastError().IsEmpty());
    } else {
      // With no error held, the keeping and the replacing defaults must act alike, so both are
      // checked here.
      ExpectNotSupported(target.GetLastError(), c);
    }
  }
}

TEST(ObjectModelDefaults, WithAnEarlierError) {
  for (const Case& c : Cases) {
    SCOPED_TRACE(c.Operation);
    Objects objects;
    const Common::Error earlier(0x40001, u"earlier", TALVERN_LOCATION);
    // Every object gets the error, because which one a row returns is known only after its call.
    for (file_object* object : std::array<file_object*, 4>{&objects.File, &objects.Dir,
                                                          &objects.ReadDir, &objects.Iterator}) {
      object->SetLastError(earlier);
    }
    file_object& target = c.Call(objects);
    if (c.Outcome == Effect::NotSupportedReplacing) {
      ExpectNotSupported(target.GetLastError(), c);
    } else {
      // Comparing nodes and not codes proves that the very same error is still held, and not an
      // equal one recorded anew. This covers both Effect::None and Effect::NotSupportedKeeping.
      EXPECT_EQ(target.GetLastError().GetNode(), earlier.GetNode());
    }
  }
}

TEST(ObjectModelDefaults, OneFileObjectPerObject) {
  PlainFile file(0);
  ri_file& reading = file;
  ro_file& writing = file;
  // The two casts go up from different interfaces. Equal addresses mean that both sides share one
  // base object; with a base each, an error set through one side would be missed by the other.
  EXPECT_EQ(static_cast<file_object*>(&reading), static_cast<file_object*>(&writing));
  EXPECT_EQ(static_cast<sized_file*>(&reading), static_cast<sized_file*>(&writing));
  // The same rule seen in use: an error set through the writing side is read back through the
  // reading side.
  writing.SetLastError(Common::Error(0x40003, TALVERN_LOCATION));
  EXPECT_EQ(reading.GetLastError().GetCode(), 0x40003u);

  DirWorld world;
  PlainDir dir(world);
  i_dir& readingDir = dir;
  o_dir& writingDir = dir;
  EXPECT_EQ(static_cast<file_object*>(&readingDir), static_cast<file_object*>(&writingDir));
}

TEST(RioDirDefaults, OpenSelfIsANewObjectForTheSameDirectory) {
  DirWorld world;
  PlainDir dir(world);
  std::unique_ptr<i_dir> self(dir.OpenSelf());
  ASSERT_NE(self, nullptr);
  // The cast brings both pointers to the same base type, so the comparison is about the objects
  // themselves.
  EXPECT_NE(self.get(), static_cast<i_dir*>(&dir));
  EXPECT_EQ(world.LastOpenedName, u".");
  // The original and the new object are both alive at this point.
  EXPECT_EQ(world.Alive, 2);
}

TEST(RioDirDefaults, TheWritingSideHandsBackTheWritingSideOfWhatItOpens) {
  DirWorld world;
  PlainDir dir(world);
  o_dir& writing = dir;
  const char16_t* path = u"a/b";

  // Succeed is not yet set, so both opens fail, and the writing side must pass the failure on as
  // null.
  EXPECT_EQ(writing.Create(u"f", false, nullptr), nullptr);
  EXPECT_EQ(writing.OpenDirOfFile(&path), nullptr);

  dir.Succeed = true;
  std::unique_ptr<ro_file> created(writing.Create(u"f", false, nullptr));
  ASSERT_NE(created, nullptr);
  // The result is typed as the writing interface only; the dynamic_cast shows that it belongs to a
  // complete PlainFile. The directories below are checked the same way.
  EXPECT_NE(dynamic_cast<PlainFile*>(created.get()), nullptr);
  std::unique_ptr<ro_dir> sub(writing.OpenSubDir(u"s"));
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(world.LastOpenedName, u"s");
  EXPECT_NE(dynamic_cast<PlainDir*>(sub.get()), nullptr);
  std::unique_ptr<ro_dir> parent(writing.OpenDirOfFile(&path));
  ASSERT_NE(parent, nullptr);
  EXPECT_NE(dynamic_cast<PlainDir*>(parent.get()), nullptr);
}

// Takes ownership of the two raw pointers in a resolved_link, so that a test frees them even when
// a check fails.
struct ResolvedLinkHolder {
  explicit ResolvedLinkHolder(resolved_link link)
      : Directory(link.Directory), Identifier(link.Identifier) {}
  std::unique_ptr<i_dir> Directory;
  std::unique_ptr<file_identifier> Identifier;
};

TEST(ResolveSymLinksDefault, OpensTheDirectoryAgainAndClonesTheIdentifier) {
  DirWorld world;
  PlainDir dir(world);
  // An error left from earlier, so that the last check shows a successful call clearing it.
  dir.SetLastError(Common::Error(0x40001, TALVERN_LOCATION));
  const PlainIdentifier identifier;
  ResolvedLinkHolder link(dir.ResolveSymLinks(&identifier));
  EXPECT_NE(link.Directory, nullptr);
  EXPECT_NE(link.Identifier, nullptr);
  // The caller gets an identifier of its own and not the one passed in, which here is a local that
  // the holder must not delete.
  EXPECT_NE(link.Identifier.get(), &identifier);
  EXPECT_EQ(world.LastOpenedName, u".");
  EXPECT_TRUE(dir.GetLastError().IsEmpty());
}

TEST(ResolveSymLinksDefault, NoIdentifierGivesTheDirectoryAlone) {
  DirWorld world;
  PlainDir dir(world);
  ResolvedLinkHolder link(dir.ResolveSymLinks(nullptr));
  EXPECT_NE(link.Directory, nullptr);
  EXPECT_EQ(link.Identifier, nullptr);
  EXPECT_TRUE(dir.GetLastError().IsEmpty());
}

TEST(ResolveSymLinksDefault, AFailedOpenKeepsItsErrorAndCloneNothing) {
  DirWorld world;
  PlainDir dir(world);
  // Makes the reopening report an error while still giving a directory. The error then decides:
  // the directory is returned, the identifier is not cloned, and code 0x40007 stays for the caller
  // to find.
  world.NextOpenError = Common::Error(0x40007, TALVERN_LOCATION);
  const PlainIdentifier identifier;
  ResolvedLinkHolder link(dir.ResolveSymLinks(&identifier));
  EXPECT_NE(link.Directory, nullptr);
  EXPECT_EQ(link.Identifier, nullptr);
  EXPECT_EQ(dir.GetLastError().GetCode(), 0x40007u);
}

TEST(ResolveSymLinksDefault, AFailedCloneDestroysTheDirectoryAndRecordsOutOfMemory) {
  DirWorld world;
  PlainDir dir(world);
  const PlainIdentifier identifier(/*cloneFails=*/true);
  // Kept as the plain record, without the holder, because both pointers are expected to be null.
  const resolved_link link = dir.ResolveSymLinks(&identifier);
  EXPECT_EQ(link.Directory, nullptr);
  EXPECT_EQ(link.Identifier, nullptr);
  // Only dir itself is left: the directory opened before the clone failed has been destroyed, not
  // leaked.
  EXPECT_EQ(world.Alive, 1);
  const Common::Error& error = dir.GetLastError();
  EXPECT_EQ(error.GetCode(), 0x40006u);
  EXPECT_EQ(error.GetText(), u"Not enough memory to complete the operation.");
  EXPECT_STREQ(error.GetNode()->Function, "ResolveSymLinks");
  EXPECT_STREQ(error.GetNode()->File, DirSource);
}

// Reports its own destruction through a flag that belongs to the test, so the flag must outlive
// the object.
class CountedCallback : public dir_change_callback {
 public:
  explicit CountedCallback(bool& destroyed) : Destroyed(destroyed) {}
  ~CountedCallback() override { Destroyed = true; }
  void OnDirChanged(i_dir*) override {}
  bool& Destroyed;
};

TEST(DirChangeCallback, TheReleaseThatEndsTheLastReferenceDeletesIt) {
  bool destroyed = false;
  // The object starts with one reference held by its creator. AddRef makes it 2, the first Release
  // brings it to 1 and leaves it alive, and the second brings it to 0 and deletes it. After that
  // only the local flag may be read, not the pointer.
  auto* callback = new CountedCallback(destroyed);
  callback->AddRef();
  callback->Release();
  EXPECT_FALSE(destroyed);
  callback->Release();
  EXPECT_TRUE(destroyed);
}

}  // namespace
