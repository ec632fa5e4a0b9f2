// The upper levels of a registry: roots, the fixed mapping levels and the
// directories of key files, through the public interface.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <vector>

#include "common/registry/registry.h"
#include "common/registry/registry_testing.h"
#include "common/utf_conversion.h"
#include "create_registry.h"
#include "testing/assertion_log.h"
#include "testing/handle_names.h"
#include "testing/temp_dir.h"

namespace Common {
namespace {

// lstat does not follow a final symbolic link, so a dangling link still counts as present. Any
// failure of the call reads as false, not only a missing file.
bool Exists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

using RegistryTesting::SubkeyNames;

// Both roots in a temporary directory; the machine root does not exist yet.
class RegistryMapping : public ::testing::Test {
 protected:
  // The roots are process-wide, so each test sets its own before it opens a key. The constructor
  // body runs after the members are built, so both paths are ready here.
  RegistryMapping() { Testing::SetRegistryRoots(Utf8ToUtf16(MachineRoot), Utf8ToUtf16(UserRoot)); }
  // Takes back the overrides while Temp still exists, so that the next test cannot open a registry
  // in this test's directory.
  ~RegistryMapping() override { Testing::SetRegistryRoots(std::nullopt, std::nullopt); }

  // A failed open is recorded but does not stop the test, and the result may then be null. A test
  // that must not go on asserts the pointer itself.
  std::unique_ptr<RegKey> Top(uint32_t root) {
    std::unique_ptr<RegKey> key;
    EXPECT_FALSE(Registry::CreateRegistry(root, key));
    return key;
  }

  std::unique_ptr<RegKey> Vendor() {
    std::unique_ptr<RegKey> key;
    EXPECT_FALSE(OpenRegistryKey(HKEY_LOCAL_MACHINE, u"Software\\Korvane", key));
    return key;
  }

  ::Testing::TempDir Temp;
  // Both paths are built from Temp, so they must stay declared after it: members are initialized
  // in the order of declaration.
  const std::string MachineRoot = Temp / "etc/Korvane";
  const std::string UserRoot = Temp / "home/.Korvane";
};

TEST_F(RegistryMapping, AnUnknownRootHandleOpensNothing) {
  for (uint32_t root : {0u, 0x7FFFFFFFu, 0x80000004u, 0xFFFFFFFFu}) {
    std::unique_ptr<RegKey> key;
    EXPECT_EQ(OpenRegistryKey(root, u"Software\\Korvane", key).GetCode(),
              RegistryErrorInvalidInitializer)
        << std::hex << root;
    // A failed open leaves the caller's pointer empty.
    EXPECT_FALSE(key);
  }
  // The handle is refused before any directory is made: not even the parent of the machine root
  // appears.
  EXPECT_FALSE(Exists(Temp / "etc"));
}

TEST_F(RegistryMapping, EachRootOpensItsTopLevelKey) {
  struct Case {
    uint32_t Root;
    String Name;
  };
  const Case cases[] = {{HKEY_CLASSES_ROOT, u"HKEY_CLASSES_ROOT"},
                        {HKEY_CURRENT_USER, u"HKEY_CURRENT_USER"},
                        {HKEY_LOCAL_MACHINE, u"HKEY_LOCAL_MACHINE"},
                        {HKEY_USERS, u"HKEY_USERS"}};
  for (const Case& c : cases) {
    std::unique_ptr<RegKey> top = Top(c.Root);
    ASSERT_TRUE(top);
    String name;
    EXPECT_FALSE(top->GetName(name));
    EXPECT_EQ(name, c.Name);
  }
  // Opening a directory-level key makes its directory, nothing else does.
  EXPECT_TRUE(Exists(MachineRoot + "/ClassesRoot"));
  // HKEY_USERS lies in a subdirectory of the machine root, while HKEY_CURRENT_USER has the user
  // root to itself.
  EXPECT_TRUE(Exists(MachineRoot + "/Users"));
  EXPECT_TRUE(Exists(UserRoot));
  // The Policies level lies two steps below HKEY_LOCAL_MACHINE. Opening only the top key must not
  // make its directory.
  EXPECT_FALSE(Exists(MachineRoot + "/Policies"));
}

TEST_F(RegistryMapping, TheMachineRootListsExactlySoftware) {
  std::unique_ptr<RegKey> machine = Top(HKEY_LOCAL_MACHINE);
  EXPECT_EQ(SubkeyNames(*machine), std::vector<String>{u"Software"});
  std::unique_ptr<RegKey> software;
  // The lower-case name finds the level "Software": lookup ignores case.
  ASSERT_FALSE(machine->OpenSubkey(u"software", software));
  // Both names come from the fixed tree, so they are listed although neither directory has been
  // opened.
  EXPECT_EQ(SubkeyNames(*software), (std::vector<String>{u"Korvane", u"Policies"}));
  // A fixed level has no values, yet it gives an iterator, one that is at its end from the start.
  // A key that was invalidated gives a null iterator instead.
  EXPECT_FALSE(software->CreateValueIterator()->IsValid());
}

TEST_F(RegistryMapping, TheVendorKeyOpensWithoutSettingsAndMakesTheRootDirectory) {
  std::unique_ptr<RegKey> key;
  // The path differs in case and ends in a separator. One trailing backslash is accepted, unlike
  // an empty part at the start or in the middle.
  ASSERT_FALSE(OpenRegistryKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\korvane\\", key));
  String name;
  key->GetName(name);
  // The name is the one the mapping holds, not the caller's spelling "korvane".
  EXPECT_EQ(name, u"Korvane");
  EXPECT_TRUE(Exists(MachineRoot));
  EXPECT_TRUE(SubkeyNames(*key).empty());
}

// Here a file stands where the machine root's parent should be.
TEST_F(RegistryMapping, ARootThatCannotBeMadeFailsEveryKeyAtOrBelowIt) {
  // The temporary stream closes at the end of this statement, so "etc" is a regular file before
  // the first open. The directory "etc/Korvane" can then not be created.
  std::ofstream(Temp / "etc") << "x";
  for (const String& path :
       {String(u"Software\\Korvane"), String(u"Software\\Korvane\\YOL\\Settings")}) {
    std::unique_ptr<RegKey> key;
    Error error = OpenRegistryKey(HKEY_LOCAL_MACHINE, path, key);
    // Only the upper word is compared, so the test does not tie itself to the lower half of the
    // code.
    EXPECT_EQ(HighWord(error.GetCode()), 4u) << std::hex << error.GetCode();
    EXPECT_FALSE(key);
  }
  std::unique_ptr<RegKey> software;
  // "Software" is a fixed level without a directory of its own, so it opens even now. The failure
  // shows only on the way through "Korvane".
  ASSERT_FALSE(OpenRegistryKey(HKEY_LOCAL_MACHINE, u"Software", software));
  // Deleting below the broken directory reports the same kind of failure as opening it, not a
  // missing subkey.
  EXPECT_EQ(HighWord(software->DeleteSubkey(u"Korvane\\YOL").GetCode()), 4u);
}

TEST_F(RegistryMapping, MissingKeysAndMalformedPathsFindNothing) {
  struct Case {
    String Path;
    bool Asserts;
  };
  // A well-formed name that is missing is an ordinary result. An empty part, as between the two
  // backslashes of the third path, also raises one assertion, though the caller gets the same
  // error code.
  const Case cases[] = {
      {u"Software\\Other", false},
      {u"Software\\Korvane\\YOL", false},
      {u"Software\\\\Korvane", true},
      {u"\\Software", true},
      {u"", true},
      {u"Hardware", false},
  };
  for (const Case& c : cases) {
    ::Testing::AssertionLog assertions;
    std::unique_ptr<RegKey> key;
    Error error = OpenRegistryKey(HKEY_LOCAL_MACHINE, c.Path, key);
    ASSERT_EQ(error.GetCode(), RegistryErrorSubkeyNotFound) << Utf16ToUtf8(c.Path);
    // The error names the whole path of the call.
    const char16_t* named = error.GetNode()->Kind->GetWide(error.GetNode(), "Key");
    // The fallback text keeps a missing parameter apart from an empty one: for the path "" the
    // error must really carry an empty "Key".
    EXPECT_EQ(String(named ? named : u"(none)"), c.Path);
    EXPECT_FALSE(key);
    EXPECT_EQ(assertions.Take().size(), c.Asserts ? 1u : 0u) << Utf16ToUtf8(c.Path);
  }
}

TEST_F(RegistryMapping, TheFixedLevelsCannotBeChanged) {
  std::unique_ptr<RegKey> machine = Top(HKEY_LOCAL_MACHINE);
  std::unique_ptr<RegKey> key;
  std::unique_ptr<RegValue> value;
  EXPECT_EQ(machine->CreateSubkey(u"Hardware", key).GetCode(), RegistryErrorNotSupported);
  EXPECT_EQ(machine->CreateValue(u"Port", value).GetCode(), RegistryErrorNotSupported);
  // A directory of key files holds no values either.
  std::unique_ptr<RegKey> vendor = Vendor();
  EXPECT_EQ(vendor->CreateValue(u"Port", value).GetCode(), RegistryErrorNotSupported);
  // None of the refused creations handed out a value.
  EXPECT_FALSE(value);
  // Opening and deleting report a missing value, while creating is not supported. Callers can thus
  // probe this level like a key that has no values.
  EXPECT_EQ(vendor->OpenValue(u"Port", value).GetCode(), RegistryErrorValueNotFound);
  EXPECT_EQ(vendor->DeleteValue(u"Port").GetCode(), RegistryErrorValueNotFound);
}

// The mapping levels stay, but what was opened below the one named goes.
TEST_F(RegistryMapping, DeletingSoftwareFailsAndStillInvalidatesTheKeysOpenBelow) {
  std::unique_ptr<RegKey> machine = Top(HKEY_LOCAL_MACHINE);
  EXPECT_EQ(machine->DeleteSubkeyTree(u"SOFTWARE").GetCode(), RegistryErrorNotSupported);
  std::unique_ptr<RegKey> vendor;
  // Only the vendor key is held. It keeps the "Software" level above it in use without a separate
  // handle.
  ASSERT_FALSE(machine->OpenSubkey(u"Software\\Korvane", vendor));
  EXPECT_EQ(machine->DeleteSubkey(u"Software").GetCode(), RegistryErrorNotSupported);
  // An invalidated key gives null iterators, so a caller must test the pointer before IsValid.
  EXPECT_FALSE(vendor->CreateKeyIterator());
  EXPECT_FALSE(vendor->CreateValueIterator());
  std::unique_ptr<RegKey> key;
  EXPECT_EQ(vendor->CreateSubkey(u"YOL", key).GetCode(), RegistryErrorDeletedItem);
  // Opening below an invalidated key looks like a missing subkey; only creating tells that the key
  // itself was deleted.
  EXPECT_EQ(vendor->OpenSubkey(u"YOL", key).GetCode(), RegistryErrorSubkeyNotFound);
  // While a handle keeps the invalidated level, it cannot be had again;
  // once released, the level opens afresh.
  EXPECT_EQ(machine->OpenSubkey(u"Software", key).GetCode(), RegistryErrorDeletedEntry);
  vendor.reset();
  EXPECT_EQ(SubkeyNames(*machine), std::vector<String>{u"Software"});
  // A name that is not there is reported as missing, not as unsupported, even on a level that
  // cannot be changed.
  EXPECT_EQ(machine->DeleteSubkey(u"Other").GetCode(), RegistryErrorSubkeyNotFound);
}

// Names that would reach outside the mapped directory never name a file.
TEST_F(RegistryMapping, FirstLevelKeyNamesThatLeaveTheDirectoryAreRefused) {
  // Opening the vendor key also makes the machine root, which the two streams below need in order
  // to create their files.
  std::unique_ptr<RegKey> vendor = Vendor();
  // "..config" is listed as the key ".", "...config" as "..".
  std::ofstream(MachineRoot + "/..config") << "x";
  std::ofstream(MachineRoot + "/...config") << "x";
  // Each name would be a path once ".config" is added: "../Escaped" in etc/Korvane would become
  // etc/Escaped.config, the file looked for at the end.
  for (const String name : {u".", u"..", u"../Escaped", u"a/b", u"/Escaped"}) {
    std::unique_ptr<RegKey> key;
    EXPECT_EQ(vendor->CreateSubkey(name, key).GetCode(), RegistryErrorNotSupported)
        << Utf16ToUtf8(name);
    EXPECT_EQ(vendor->OpenSubkey(name, key).GetCode(), RegistryErrorSubkeyNotFound)
        << Utf16ToUtf8(name);
    EXPECT_EQ(vendor->DeleteSubkey(name).GetCode(), RegistryErrorSubkeyNotFound);
    EXPECT_FALSE(key);
  }
  // The refused deletion of "." must leave alone the file that its name would map to.
  EXPECT_TRUE(Exists(MachineRoot + "/..config"));
  EXPECT_FALSE(Exists(Temp / "etc/Escaped.config"));
}

}  // namespace
}  // namespace Common
