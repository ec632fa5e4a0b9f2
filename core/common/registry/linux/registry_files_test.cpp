// The registry end to end: keys and values through OpenRegistryKey over a
// temporary root, as they reach the key files and come back from them.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <vector>

#include "common/registry/registry.h"
#include "common/registry/registry_testing.h"
#include "common/utf_conversion.h"
#include "core/file/testing/child_process.h"
#include "create_registry.h"
#include "testing/handle_names.h"
#include "testing/temp_dir.h"
#include "whole_file_reading.h"

namespace Common {
namespace {

using RegistryTesting::NameOf;

// The component after the vendor key names a file, YOL.config in the machine directory. What
// follows, here "Settings", is a key element inside that file.
const String YolSettings = u"Software\\Korvane\\YOL\\Settings";

// lstat does not follow links, so a link counts as existing even if its target is gone. Any
// failure, not just a missing file, counts as absent.
bool Exists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

class RegistryFiles : public ::testing::Test {
 protected:
  // Points both roots into the temporary directory. The members are initialised before this body
  // runs, so the paths are ready here.
  RegistryFiles() { Testing::SetRegistryRoots(Utf8ToUtf16(MachineRoot), Utf8ToUtf16(UserRoot)); }
  // The roots are set outside the fixture object, so they are cleared again for whatever test runs
  // next.
  ~RegistryFiles() override { Testing::SetRegistryRoots(std::nullopt, std::nullopt); }

  std::unique_ptr<RegKey> Open(uint32_t root, const String& path) {
    std::unique_ptr<RegKey> key;
    Error error = OpenRegistryKey(root, path, key);
    EXPECT_FALSE(error) << std::hex << error.GetCode();
    return key;
  }

  // The parent handle closes on return and only the new key is handed out. A caller that ignores
  // the result closes that key at once, which writes the file before the next statement.
  std::unique_ptr<RegKey> Create(uint32_t root, const String& parent, const String& path) {
    std::unique_ptr<RegKey> key;
    std::unique_ptr<RegKey> from = Open(root, parent);
    if (from) {
      EXPECT_FALSE(from->CreateSubkey(path, key));
    }
    return key;
  }

  // Opens the path afresh instead of using a handle of the test, so it shows what reached the
  // file.
  RegistryValue Read(const String& path, const String& name) {
    RegistryValue value;
    Error error = RegistryReadValueFromPath(HKEY_LOCAL_MACHINE, path, name, value);
    EXPECT_FALSE(error) << std::hex << error.GetCode();
    return value;
  }

  ::Testing::TempDir Temp;
  // Neither directory is created by this fixture; only the paths are formed.
  const std::string MachineRoot = Temp / "etc";
  const std::string UserRoot = Temp / "home/.Korvane";
};

TEST_F(RegistryFiles, AWriteReachesTheKeyFileWhenTheLastHandleGoes) {
  std::unique_ptr<RegKey> settings =
      Create(HKEY_LOCAL_MACHINE, u"Software\\Korvane", u"YOL\\Settings");
  ASSERT_TRUE(settings);
  ASSERT_FALSE(RegistryWriteValueToKey(*settings, u"Port", uint32_t{8765}));
  ASSERT_FALSE(RegistryWriteValueToKey(*settings, u"Host", String(u"a\"b")));
  // Both values exist only in memory while the handle is open.
  EXPECT_FALSE(Exists(MachineRoot + "/YOL.config"));
  settings.reset();
  // "Host" was written second but stands first, so the file does not follow the order of writing.
  // The quote inside a"b is written as it is, between the enclosing quotes, and the number as
  // decimal text.
  EXPECT_EQ(Registry::ReadWholeFile(MachineRoot + "/YOL.config"),
            "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n"
            "<registry name=\"YOL\">\r\n"
            "\t<key name=\"Settings\">\r\n"
            "\t\t<value name=\"Host\" type=\"TString\">\"a\"b\"</value>\r\n"
            "\t\t<value name=\"Port\" type=\"Tdword\">\"8765\"</value>\r\n"
            "\t</key>\r\n"
            "</registry>\r\n");
  EXPECT_EQ(Read(YolSettings, u"port"), RegistryValue(uint32_t{8765}));
  EXPECT_EQ(Read(YolSettings, u"HOST"), RegistryValue(String(u"a\"b")));
}

TEST_F(RegistryFiles, OpeningAndClosingWithoutAChangeWritesNothing) {
  Create(HKEY_LOCAL_MACHINE, u"Software\\Korvane", u"YOL\\Settings");
  ASSERT_TRUE(Exists(MachineRoot + "/YOL.config"));
  const std::string before = Registry::ReadWholeFile(MachineRoot + "/YOL.config");
  // Without write permission on the directory no file can be created or replaced in it. Root is
  // not bound by the mode; there the checks on the contents and the temporary file remain.
  ASSERT_EQ(chmod(MachineRoot.c_str(), 0555), 0);
  std::unique_ptr<RegKey> settings = Open(HKEY_LOCAL_MACHINE, YolSettings);
  std::unique_ptr<RegValue> value;
  // A lookup that fails must not count as a change.
  EXPECT_FALSE(settings->OpenValue(u"Missing", value).IsEmpty());
  settings.reset();
  ASSERT_EQ(chmod(MachineRoot.c_str(), 0755), 0);
  EXPECT_EQ(Registry::ReadWholeFile(MachineRoot + "/YOL.config"), before);
  EXPECT_FALSE(Exists(MachineRoot + "/YOL.config.tmp"));
}

TEST_F(RegistryFiles, TwoOpensThroughOneKeyShareOneNode) {
  Create(HKEY_LOCAL_MACHINE, u"Software\\Korvane", u"YOL\\Settings");
  std::unique_ptr<RegKey> vendor = Open(HKEY_LOCAL_MACHINE, u"Software\\Korvane");
  std::unique_ptr<RegKey> first;
  std::unique_ptr<RegKey> second;
  ASSERT_FALSE(vendor->OpenSubkey(u"YOL\\Settings", first));
  ASSERT_FALSE(vendor->OpenSubkey(u"yol\\settings\\", second));
  // The value is not in the file yet, so the second handle can find it only through the node it
  // shares with the first.
  ASSERT_FALSE(RegistryWriteValueToKey(*first, u"ConnectionHandlerCount", uint32_t{3}));
  RegistryValue read;
  ASSERT_FALSE(RegistryReadValueFromKey(*second, u"connectionhandlercount", read));
  EXPECT_EQ(read, RegistryValue(uint32_t{3}));
  std::unique_ptr<RegValue> value;
  ASSERT_FALSE(second->OpenValue(u"CONNECTIONHANDLERCOUNT", value));
  String name;
  value->GetName(name);
  EXPECT_EQ(name, u"ConnectionHandlerCount");
  EXPECT_EQ(NameOf(*second), u"Settings");
}

// Nothing of a deleted key is written back, also while handles below it
// are still open, and its file goes at once.
TEST_F(RegistryFiles, DeletingAKeyWithOpenHandlesWritesNothingBack) {
  // The result is dropped, so YOL.config exists before the delete and there is a file to remove.
  Create(HKEY_LOCAL_MACHINE, u"Software\\Korvane", u"YOL\\Settings\\Deep");
  std::unique_ptr<RegKey> vendor = Open(HKEY_LOCAL_MACHINE, u"Software\\Korvane");
  std::unique_ptr<RegKey> deep;
  ASSERT_FALSE(vendor->OpenSubkey(u"YOL\\Settings\\Deep", deep));
  std::unique_ptr<RegValue> value;
  ASSERT_FALSE(deep->CreateValue(u"Unsaved", value));
  // The key is named in lower case, yet the file to go is YOL.config. The value "Unsaved" is still
  // pending at this moment.
  ASSERT_FALSE(vendor->DeleteSubkey(u"yol"));
  EXPECT_FALSE(Exists(MachineRoot + "/YOL.config"));
  RegistryValue read;
  EXPECT_EQ(value->GetValue(read).GetCode(), RegistryErrorReadValue);
  EXPECT_EQ(deep->CreateValue(u"Late", value).GetCode(), RegistryErrorDeletedItem);
  EXPECT_FALSE(deep->CreateKeyIterator());
  // Closing handles is what triggers a write-back, so each one is released before the file is
  // looked for again.
  value.reset();
  deep.reset();
  vendor.reset();
  EXPECT_FALSE(Exists(MachineRoot + "/YOL.config"));
}

// A key file that cannot be removed stays, and so does the open key's
// unsaved data, which its write-back then keeps. Run in a child without
// privileges, where a directory's mode keeps a file in it.
TEST_F(RegistryFiles, AFailedDeleteIsReportedAndKeepsTheUnsavedData) {
  // Made here rather than by the registry, so that its mode is known. The temporary directory
  // above it must be open to other users, or the unprivileged child could not reach it.
  ASSERT_EQ(mkdir(MachineRoot.c_str(), 0755), 0);
  ASSERT_EQ(chmod(Temp.Path().c_str(), 0755), 0);
  Create(HKEY_LOCAL_MACHINE, u"Software\\Korvane", u"YOL");
  // Once its privileges are gone, the child can change the directory's mode only as its owner, so
  // root hands over the directory and the file first.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(MachineRoot.c_str(), 4321, 4322), 0);
    ASSERT_EQ(chown((MachineRoot + "/YOL.config").c_str(), 4321, 4322), 0);
  }
  // The child reports by its return value: 0 for success, otherwise the number of the step that
  // failed.
  const int failedStep = FileTesting::RunInChild([&] {
    if (geteuid() == 0 && !FileTesting::DropPrivileges()) {
      return 1;
    }
    std::unique_ptr<RegKey> vendor;
    std::unique_ptr<RegKey> yol;
    if (OpenRegistryKey(HKEY_LOCAL_MACHINE, u"Software\\Korvane", vendor) ||
        vendor->OpenSubkey(u"YOL", yol) ||
        RegistryWriteValueToKey(*yol, u"Unsaved", String(u"kept"))) {
      return 2;
    }
    // Removing a file needs write permission on its directory, so this makes the delete fail. The
    // mode is restored right after it, because the write-back at the end needs to create files
    // there.
    chmod(MachineRoot.c_str(), 0555);
    Error error = vendor->DeleteSubkey(u"YOL");
    chmod(MachineRoot.c_str(), 0755);
    if (!error) {
      return 3;
    }
    RegistryValue value;
    // The failed delete must leave the open key usable, with the value that has not reached the
    // file.
    if (RegistryReadValueFromKey(*yol, u"Unsaved", value) ||
        value != RegistryValue(String(u"kept"))) {
      return 4;
    }
    // The handles are local to this function, so they close on return and write the file.
    return 0;
  });
  EXPECT_EQ(failedStep, 0);
  // Read by the parent from the file, so the value can only have come from the child's write-back.
  EXPECT_EQ(Read(u"Software\\Korvane\\YOL", u"Unsaved"), RegistryValue(String(u"kept")));
}

TEST_F(RegistryFiles, UserKeysAreHiddenFilesInTheUserDirectory) {
  std::unique_ptr<RegKey> user;
  // Opening does not create a missing key, so the test goes through the user's root key to create
  // it.
  EXPECT_EQ(OpenRegistryKey(HKEY_CURRENT_USER, u"Preferences", user).GetCode(),
            RegistryErrorSubkeyNotFound);
  ASSERT_FALSE(Registry::CreateRegistry(HKEY_CURRENT_USER, user));
  // The handle is both the object of the call and its output: the new key replaces the root handle
  // it was created through.
  ASSERT_FALSE(user->CreateSubkey(u"Preferences", user));
  ASSERT_FALSE(RegistryWriteValueToKey(*user, u"Language", String(u"en")));
  user.reset();
  // The file name is the key name between ".hkcu_" and ".config".
  EXPECT_TRUE(Exists(UserRoot + "/.hkcu_Preferences.config"));
  std::unique_ptr<RegKey> reopened = Open(HKEY_CURRENT_USER, u"preferences");
  ASSERT_TRUE(reopened);
  EXPECT_EQ(NameOf(*reopened), u"Preferences");
}

// Without a home, the user's files lie beside the machine's, and the
// machine's files and directories are listed under their whole names.
TEST_F(RegistryFiles, FilesOfOtherAffixesAreListedUnderTheirWholeNames) {
  // Replaces the roots set by the fixture with one directory for both.
  Testing::SetRegistryRoots(Utf8ToUtf16(MachineRoot), Utf8ToUtf16(MachineRoot));
  // Opened before the files are written: no other step of this test makes the directory they go
  // into.
  std::unique_ptr<RegKey> vendor = Open(HKEY_LOCAL_MACHINE, u"Software\\Korvane");
  // Only the exact ending ".config" is cut off. "YOL.CONFIG" differs in case and "YOL.config.tmp"
  // ends otherwise, so both keep their whole names, as does plain "YOL".
  for (const char* name : {"YOL", "YOL.CONFIG", "YOL.config.tmp"}) {
    std::ofstream(MachineRoot + "/" + name) << "<registry name=\"" << name << "\"/>";
  }
  ASSERT_EQ(mkdir((MachineRoot + "/Policies").c_str(), 0755), 0);
  std::ofstream(MachineRoot + "/.hkcu_Preferences.config") << "<registry name=\"Preferences\"/>";
  std::vector<String> names = RegistryTesting::SubkeyNames(*vendor);
  // Sorted because the order of the listing is not what is checked. The user's file loses
  // ".config" but keeps its prefix, since it is listed here from the machine's side.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<String>{u".hkcu_Preferences", u"Policies", u"YOL", u"YOL.CONFIG",
                                        u"YOL.config.tmp"}));
  std::unique_ptr<RegKey> user;
  // The same file answers to its bare key name when it is opened from the user's side.
  ASSERT_FALSE(OpenRegistryKey(HKEY_CURRENT_USER, u"Preferences", user));
  std::unique_ptr<RegKey> machineFile;
  // A file without the user prefix can be opened from the user's side as well, by its whole name
  // in any letter case, and answers with the name it has on disk.
  ASSERT_FALSE(OpenRegistryKey(HKEY_CURRENT_USER, u"yol.config.TMP", machineFile));
  EXPECT_EQ(NameOf(*machineFile), u"YOL.config.tmp");
}

// Threads of one registry share its nodes; threads of separate registries
// meet in the key file. Each writes its own values, over and over: at the
// end every value holds its last text.
TEST_F(RegistryFiles, ThreadsOfOneAndOfSeparateRegistriesLoseNoValue) {
  constexpr int Threads = 4;
  constexpr int Rounds = 20;
  Create(HKEY_LOCAL_MACHINE, u"Software\\Korvane", u"YOL\\Settings");
  // Stays open during all rounds, so its registry holds unsaved values while the others write the
  // same file.
  std::unique_ptr<RegKey> shared = Open(HKEY_LOCAL_MACHINE, YolSettings);
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t) {
    // The number is captured by value because the loop goes on changing it. Everything else is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      const String mine = u"Shared" + Utf8ToUtf16(std::to_string(t));
      const String own = u"Own" + Utf8ToUtf16(std::to_string(t));
      for (uint32_t round = 1; round <= Rounds; ++round) {
        // No other thread writes this name, so the read must return this very round although the
        // key is shared.
        EXPECT_FALSE(RegistryWriteValueToKey(*shared, mine, round));
        RegistryValue read;
        EXPECT_FALSE(RegistryReadValueFromKey(*shared, mine, read));
        EXPECT_EQ(read, RegistryValue(round));
        std::unique_ptr<RegKey> separate;
        // A registry of its own for each round, closed at the end of the round. With 4 threads and
        // 20 rounds that makes 80 write-backs that compete for one file.
        EXPECT_FALSE(OpenRegistryKey(HKEY_LOCAL_MACHINE, YolSettings, separate));
        if (separate) {
          EXPECT_FALSE(RegistryWriteValueToKey(*separate, own, round));
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  // The shared values must be in the file before the reads below open it. This write-back comes
  // last, so replacing the file with what was loaded at the start would lose the "Own" values.
  shared.reset();
  for (int t = 0; t < Threads; ++t) {
    // Each name was last written in round 20, so an older number means that a write was lost.
    EXPECT_EQ(Read(YolSettings, u"Shared" + Utf8ToUtf16(std::to_string(t))),
              RegistryValue(uint32_t{Rounds}));
    EXPECT_EQ(Read(YolSettings, u"Own" + Utf8ToUtf16(std::to_string(t))),
              RegistryValue(uint32_t{Rounds}));
  }
}

}  // namespace
}  // namespace Common
