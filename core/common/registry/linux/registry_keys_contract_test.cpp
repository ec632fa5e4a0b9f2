// Keys through the public interface: paths and their spelling, the mapped
// upper levels and directories of key files, iterators, deletes with handles
// still open, and the errors with the names they carry.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/registry/registry.h"
#include "testing/assertion_log.h"
#include "testing/contract_registry.h"

namespace Common {
namespace {

using RegistryTesting::ContractRegistry;
using RegistryTesting::ErrorParameter;
using RegistryTesting::ErrorParameterNames;
using RegistryTesting::KeyFileHead;
using RegistryTesting::NameOf;
using RegistryTesting::SubkeyNames;
using RegistryTesting::ValueNames;

// The names are taken by value, so sorting works on a copy. It serves the listings of directory
// entries, where no order is promised; listings from a key file are compared unsorted because
// there the order matters.
std::vector<String> Sorted(std::vector<String> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// A key file YOL with Settings\Deep holding one value, written by hand.
class RegistryKeys : public ContractRegistry {
 protected:
  // GoogleTest builds a new fixture for each test, so the file is in place before the test body
  // starts. Top stands after the key Settings here, so a rewrite shows by moving it to the front.
  RegistryKeys() {
    WriteFile(MachineFile("YOL"),
              "<registry name=\"YOL\"><key name=\"Settings\"><key name=\"Deep\">"
              "<value name=\"ConnectionHandlerCount\" type=\"Tdword\">\"4\"</value>"
              "</key></key><value name=\"Top\" type=\"TString\">\"t\"</value></registry>");
  }
};

// Each path is opened from the root, and a found key reports the spelling kept in the file or in
// the mapped level, not the one used in the path.
TEST_F(RegistryKeys, PathsMatchWithoutCaseAndNamesComeAsStored) {
  struct Case {
    const char16_t* Path;
    const char16_t* Name;  // null: the path finds nothing
    bool Asserts;          // an empty component is reported
  };
  // One backslash at the end is accepted, but a doubled one, a leading one and an empty path each
  // contain an empty component, which finds nothing and is also reported as an assertion. A path
  // that ends in the name of a value finds nothing either, since only keys are opened this way.
  const Case cases[] = {
      {u"Software", u"Software", false},
      {u"SOFTWARE\\korvane", u"Korvane", false},
      {u"Software\\Policies", u"Policies", false},
      {u"Software\\Policies\\Korvane", u"Korvane", false},
      {u"software\\korvane\\yol", u"YOL", false},
      {u"Software\\Korvane\\YOL\\Settings\\Deep", u"Deep", false},
      {u"software\\KORVANE\\yol\\settings\\dEEP", u"Deep", false},
      {u"Software\\Korvane\\YOL\\Settings\\Deep\\", u"Deep", false},
      {u"Software\\Korvane\\YOL\\Settings\\Deep\\ConnectionHandlerCount", nullptr, false},
      {u"Software\\Korvane\\YOL\\Top", nullptr, false},
      {u"Software\\Korvane\\YOL\\Missing", nullptr, false},
      {u"Software\\Other", nullptr, false},
      {u"Software\\Korvane\\YOL\\\\Settings", nullptr, true},
      {u"\\Software", nullptr, true},
      {u"", nullptr, true},
  };
  for (const Case& c : cases) {
    ::Testing::AssertionLog assertions;
    std::unique_ptr<RegKey> key;
    const Error error = OpenRegistryKey(HKEY_LOCAL_MACHINE, c.Path, key);
    const std::string path = Utf16ToUtf8(c.Path);
    if (c.Name) {
      EXPECT_FALSE(error) << path << " " << std::hex << error.GetCode();
      ASSERT_TRUE(key) << path;
      EXPECT_EQ(NameOf(*key), c.Name) << path;
    } else {
      EXPECT_EQ(error.GetCode(), RegistryErrorSubkeyNotFound) << path;
      // The error carries the complete path as the caller gave it, not just the component at which
      // the search stopped.
      EXPECT_EQ(ErrorParameter(error, "Key"), String(c.Path)) << path;
      EXPECT_FALSE(key) << path;
    }
    // Taking the reports once per path keeps those of one case from counting in another.
    const std::vector<std::string> reported = assertions.Take();
    // Only the presence of this one condition is compared. How often it was reported, and whether
    // other assertions came with it, does not matter.
    EXPECT_EQ(std::count(reported.begin(), reported.end(), "!name.empty()") > 0, c.Asserts) << path;
  }
}

TEST_F(RegistryKeys, ValueNamesAreOneComponentMatchedWithoutCase) {
  std::unique_ptr<RegKey> settings = Open(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\YOL\\Settings");
  ASSERT_TRUE(settings);
  std::unique_ptr<RegKey> deep;
  // Opening relative to a key follows the same rules as from the root: case is ignored and a
  // backslash at the end adds no level.
  ASSERT_FALSE(settings->OpenSubkey(u"DEEP\\", deep));
  std::unique_ptr<RegValue> value;
  ASSERT_FALSE(deep->OpenValue(u"connectionhandlercount", value));
  EXPECT_EQ(NameOf(*value), u"ConnectionHandlerCount");

  std::unique_ptr<RegValue> nested;
  // The text would be a valid way to the value if it were split, because Deep holds
  // ConnectionHandlerCount. Value names are not split, so Settings is searched for one value with
  // a backslash in its name.
  Error error = settings->OpenValue(u"Deep\\ConnectionHandlerCount", nested);
  EXPECT_EQ(error.GetCode(), RegistryErrorValueNotFound);
  EXPECT_EQ(ErrorParameter(error, "Value"), u"Deep\\ConnectionHandlerCount");
  EXPECT_FALSE(nested);
  // Creating takes the whole text as one name.
  ASSERT_FALSE(settings->CreateValue(u"Deep\\ConnectionHandlerCount", nested));
  EXPECT_EQ(NameOf(*nested), u"Deep\\ConnectionHandlerCount");
  // The new value belongs to Settings itself. The value of nearly the same path inside Deep is
  // another one and still reads 4 below.
  EXPECT_EQ(ValueNames(*settings), (std::vector<String>{u"Deep\\ConnectionHandlerCount"}));
  RegistryValue count;
  ASSERT_FALSE(value->GetValue(count));
  EXPECT_EQ(count, RegistryValue(uint32_t{4}));
}

// The calls are kept as functions in a table so that each failure passes through the same checks
// of code, message, named parameter and untouched result pointers.
TEST_F(RegistryKeys, EveryFailureCarriesItsCodeTextAndName) {
  std::unique_ptr<RegKey> vendor = Vendor();
  std::unique_ptr<RegKey> software = Open(HKEY_LOCAL_MACHINE, u"Software");
  std::unique_ptr<RegKey> yol = Open(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\YOL");
  ASSERT_TRUE(vendor && software && yol);
  // The functions in the table capture these by reference and run only in the loop below, so they
  // must outlive it, and each call sees what the loop has left in them.
  std::unique_ptr<RegKey> key;
  std::unique_ptr<RegValue> value;
  RegistryValue read;
  struct Case {
    const char* Call;
    std::function<Error()> Run;
    uint32_t Code;
    const char16_t* Text;
    // Besides this parameter an error that names something carries only $module, and the loop
    // checks the joined list of names exactly.
    const char* Parameter;  // null: the error names nothing
    const char16_t* Named;
  };
  const char16_t* const missingKey = u"The subkey cannot be found.";
  const char16_t* const missingValue = u"The value cannot be found.";
  const char16_t* const unsupported = u"This operation on Linux registry is not supported.";
  // Creating and opening answer differently for the same odd names. A first-level key becomes a
  // file, so creating "a/b", ".." or "." is refused as not supported, while opening ".." or "."
  // simply finds no such key. The upper levels are fixed, so neither a new key in Software nor the
  // deletion of the vendor key is supported.
  const Case cases[] = {
      {"OpenRegistryKey root", [&] { return OpenRegistryKey(0x80000004, u"Software", key); },
       RegistryErrorInvalidInitializer, u"The registry directory initializer is invalid.", nullptr,
       nullptr},
      {"OpenRegistryKey", [&] { return OpenRegistryKey(HKEY_USERS, u"Nobody\\Here", key); },
       RegistryErrorSubkeyNotFound, missingKey, "Key", u"Nobody\\Here"},
      {"OpenSubkey", [&] { return vendor->OpenSubkey(u"YOL\\Missing", key); },
       RegistryErrorSubkeyNotFound, missingKey, "Key", u"YOL\\Missing"},
      {"DeleteSubkey", [&] { return yol->DeleteSubkey(u"Settings\\Missing"); },
       RegistryErrorSubkeyNotFound, missingKey, "Key", u"Settings\\Missing"},
      {"DeleteSubkeyTree", [&] { return yol->DeleteSubkeyTree(u"Missing"); },
       RegistryErrorSubkeyNotFound, missingKey, "Key", u"Missing"},
      {"OpenValue", [&] { return yol->OpenValue(u"Missing", value); }, RegistryErrorValueNotFound,
       missingValue, "Value", u"Missing"},
      {"DeleteValue", [&] { return yol->DeleteValue(u"Missing"); }, RegistryErrorValueNotFound,
       missingValue, "Value", u"Missing"},
      {"RegistryReadValueFromKey", [&] { return RegistryReadValueFromKey(*yol, u"Missing", read); },
       RegistryErrorValueNotFound, missingValue, "Value", u"Missing"},
      {"RegistryReadValueFromPath value",
       [&] {
         // Reading by path can fail at two steps, and the error names the one that failed: the
         // value here, since its key exists, and the whole key path in the next case.
         return RegistryReadValueFromPath(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\YOL", u"Missing",
                                          read);
       },
       RegistryErrorValueNotFound, missingValue, "Value", u"Missing"},
      {"RegistryReadValueFromPath key",
       [&] {
         return RegistryReadValueFromPath(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\Nope", u"Top",
                                          read);
       },
       RegistryErrorSubkeyNotFound, missingKey, "Key", u"Software\\Korvane\\Nope"},
      {"CreateValue in the vendor key", [&] { return vendor->CreateValue(u"x", value); },
       RegistryErrorNotSupported, unsupported, nullptr, nullptr},
      {"CreateSubkey in Software", [&] { return software->CreateSubkey(u"New", key); },
       RegistryErrorNotSupported, unsupported, nullptr, nullptr},
      {"CreateValue in Software", [&] { return software->CreateValue(u"x", value); },
       RegistryErrorNotSupported, unsupported, nullptr, nullptr},
      {"DeleteSubkey of the vendor key", [&] { return software->DeleteSubkey(u"Korvane"); },
       RegistryErrorNotSupported, unsupported, nullptr, nullptr},
      {"CreateSubkey a/b", [&] { return vendor->CreateSubkey(u"a/b", key); },
       RegistryErrorNotSupported, unsupported, nullptr, nullptr},
      {"CreateSubkey ..", [&] { return vendor->CreateSubkey(u"..", key); },
       RegistryErrorNotSupported, unsupported, nullptr, nullptr},
      {"CreateSubkey .", [&] { return vendor->CreateSubkey(u".", key); }, RegistryErrorNotSupported,
       unsupported, nullptr, nullptr},
      {"OpenSubkey ..", [&] { return vendor->OpenSubkey(u"..", key); }, RegistryErrorSubkeyNotFound,
       missingKey, "Key", u".."},
      {"OpenSubkey .", [&] { return vendor->OpenSubkey(u".", key); }, RegistryErrorSubkeyNotFound,
       missingKey, "Key", u"."},
  };
  for (const Case& c : cases) {
    // Both pointers are emptied first, so that the checks at the end of the round speak of this
    // call alone.
    key.reset();
    value.reset();
    const Error error = c.Run();
    EXPECT_EQ(error.GetCode(), c.Code) << c.Call;
    EXPECT_EQ(error.GetText(), c.Text) << c.Call;
    if (c.Parameter) {
      // The helper gives "(none)" for a parameter the error does not have, which is what the other
      // branch relies on.
      EXPECT_EQ(ErrorParameter(error, c.Parameter), c.Named) << c.Call;
      EXPECT_EQ(ErrorParameterNames(error), std::string(c.Parameter) + ",$module") << c.Call;
    } else {
      EXPECT_EQ(ErrorParameter(error, "Key"), u"(none)") << c.Call;
      EXPECT_EQ(ErrorParameter(error, "Value"), u"(none)") << c.Call;
    }
    EXPECT_FALSE(key) << c.Call;
    EXPECT_FALSE(value) << c.Call;
  }
  // The handles go before the directory is examined, so that anything they would still write is on
  // disk by then.
  vendor.reset();
  software.reset();
  yol.reset();
  // Nothing was made outside the directory of key files, nor in it beyond
  // the directory that opening a key under HKEY_USERS made.
  EXPECT_EQ(Sorted(SubkeyNames(*Vendor())), (std::vector<String>{u"Users", u"YOL"}));
  // These are the names the refused calls would have led to: "." with the suffix .config gives
  // "..config", ".." gives "...config", and "a/b" would need a directory a.
  EXPECT_FALSE(Exists(MachineRoot + "/..config"));
  EXPECT_FALSE(Exists(MachineRoot + "/...config"));
  EXPECT_FALSE(Exists(MachineRoot + "/a"));
}

TEST_F(RegistryKeys, TheMappedLevelsListTheirFixedEntries) {
  std::unique_ptr<RegKey> software = Open(HKEY_LOCAL_MACHINE, u"Software");
  ASSERT_TRUE(software);
  // This listing is compared without sorting, so the order of the two entries is part of what is
  // promised.
  EXPECT_EQ(SubkeyNames(*software), (std::vector<String>{u"Korvane", u"Policies"}));
  EXPECT_EQ(ValueNames(*software), std::vector<String>{});
  std::unique_ptr<RegKey> policies = Open(HKEY_LOCAL_MACHINE, u"Software\\Policies");
  ASSERT_TRUE(policies);
  EXPECT_EQ(SubkeyNames(*policies), (std::vector<String>{u"Korvane"}));
}

// A key's name is its file name without the expected affixes, but they are removed only when they
// match exactly, including their case. An entry that does not match is still listed, under its
// full file name.
TEST_F(RegistryKeys, DirectoriesListEveryEntryByItsExactAffixesElseItsWholeName) {
  for (const char* name : {"A.config", "A.CONFIG", "A.config.tmp", "B.conf", ".config"}) {
    WriteFile(MachineRoot + "/" + name, "");
  }
  std::filesystem::create_directories(MachineRoot + "/Sub");
  // A.config becomes A and .config becomes an empty name, while A.CONFIG, A.config.tmp and B.conf
  // stay whole. YOL comes from the fixture's file, and the directory Sub is listed like the files.
  EXPECT_EQ(Sorted(SubkeyNames(*Vendor())),
            Sorted({u"YOL", u"A", u"A.CONFIG", u"A.config.tmp", u"B.conf", u"", u"Sub"}));

  // Files of the current user need both the prefix .hkcu_ and the suffix .config. Plain.config
  // lacks the first and .hkcu_ lacks the second, so both keep their whole names.
  for (const char* name : {".hkcu_Prefs.config", ".hkcu_.config", ".hkcu_X.CONFIG",
                           ".hkcu_Y.config.tmp", "Plain.config", ".hkcu_"}) {
    WriteFile(UserRoot + "/" + name, "");
  }
  std::unique_ptr<RegKey> prefs = Open(HKEY_CURRENT_USER, u"prefs");
  // The file has no content at all, yet it opens as a key, and its name comes from the file name.
  ASSERT_TRUE(prefs);
  EXPECT_EQ(NameOf(*prefs), u"Prefs");
  prefs.reset();
  // The user's top-level key itself cannot be opened, so its listing is
  // seen through the names by which its entries open.
  std::vector<String> userKeys;
  // X and Plain are tried on purpose although they must fail: they would open if the suffix were
  // compared without case or if the prefix were optional.
  for (const char16_t* name :
       {u".hkcu_X.CONFIG", u".hkcu_Y.config.tmp", u"Plain.config", u".hkcu_", u"X", u"Plain"}) {
    std::unique_ptr<RegKey> key;
    // A name that does not open is skipped without a failure here; the comparison below decides
    // whether the right ones opened.
    if (!OpenRegistryKey(HKEY_CURRENT_USER, name, key)) {
      userKeys.push_back(NameOf(*key));
    }
  }
  EXPECT_EQ(Sorted(userKeys),
            Sorted({u".hkcu_X.CONFIG", u".hkcu_Y.config.tmp", u"Plain.config", u".hkcu_"}));
  // Only reading wrote none of them.
  EXPECT_EQ(ReadFile(UserRoot + "/.hkcu_Prefs.config"), "");
  EXPECT_EQ(ReadFile(MachineRoot + "/A.config"), "");
}

TEST_F(RegistryKeys, IteratorsListTheirOwnSortInDocumentOrder) {
  // Values and keys alternate, and neither sort is in alphabetical order, so an iterator that
  // sorted its items or stopped at the first foreign element would be noticed.
  WriteFile(MachineFile("Mixed"),
            "<registry name=\"Mixed\"><value name=\"b\" type=\"TString\">\"1\"</value>"
            "<key name=\"K2\"/><value name=\"a\" type=\"TString\">\"2\"</value>"
            "<key name=\"K1\"/><other name=\"K3\"/></registry>");
  std::unique_ptr<RegKey> mixed = Open(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\Mixed");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(ValueNames(*mixed), (std::vector<String>{u"b", u"a"}));
  // K3 comes from an element called other, which counts as a key like any child that is not a
  // value.
  EXPECT_EQ(SubkeyNames(*mixed), (std::vector<String>{u"K2", u"K1", u"K3"}));

  std::unique_ptr<RegKey::ValueIterator> values = mixed->CreateValueIterator();
  ASSERT_TRUE(values);
  // OpenCurrent does not move the iterator. It still stands on b afterwards, so two steps are
  // needed to pass both values.
  std::unique_ptr<RegValue> b = values->OpenCurrent();
  ASSERT_TRUE(b);
  RegistryValue text;
  ASSERT_FALSE(b->GetValue(text));
  EXPECT_EQ(text, RegistryValue(String(u"1")));
  values->Next();
  values->Next();
  EXPECT_FALSE(values->IsValid());
  // Past the end there is nothing to open, and the result is a null pointer rather than the last
  // item again.
  EXPECT_FALSE(values->OpenCurrent());

  std::unique_ptr<RegKey> empty = Create(*mixed, u"K1");
  ASSERT_TRUE(empty);
  // An existing key without subkeys gives an iterator that is merely not valid. A null iterator is
  // the answer of a deleted key.
  std::unique_ptr<RegKey::KeyIterator> none = empty->CreateKeyIterator();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->IsValid());
}

// Handles opened below Settings before it is deleted, in every form.
struct OpenBelow {
  std::unique_ptr<RegKey> Settings;
  std::unique_ptr<RegKey> Deep;
  std::unique_ptr<RegValue> Count;
  // The iterators are kept beside the key handles because they too must notice that the items they
  // stand on are gone.
  std::unique_ptr<RegKey::KeyIterator> SettingsKeys;
  std::unique_ptr<RegKey::ValueIterator> DeepValues;
};

// Deleting is not held up by open handles. They remain usable as objects, but each call on them
// must fail in a defined way, and nothing they hold may return to the file.
TEST_F(RegistryKeys, ADeletedKeyFailsEveryHandleBelowItAndIsNotWrittenBack) {
  using Deleter = Error (RegKey::*)(const String&);
  // Both ways of deleting run through the same body, and both remove Settings although it still
  // contains Deep.
  const std::pair<const char*, Deleter> deleters[] = {
      {"DeleteSubkey", &RegKey::DeleteSubkey}, {"DeleteSubkeyTree", &RegKey::DeleteSubkeyTree}};
  for (const auto& [call, deleter] : deleters) {
    // The file is written anew for each round, since the round before leaves one without Settings.
    WriteFile(MachineFile("YOL"),
              "<registry name=\"YOL\"><key name=\"Settings\"><key name=\"Deep\">"
              "<value name=\"Count\" type=\"Tdword\">\"4\"</value>"
              "</key></key></registry>");
    // This is declared outside the block so that the handles outlive yol, the key through which
    // they were opened.
    OpenBelow open;
    {
      std::unique_ptr<RegKey> yol = Open(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\YOL");
      ASSERT_TRUE(yol);
      ASSERT_FALSE(yol->OpenSubkey(u"Settings", open.Settings));
      ASSERT_FALSE(open.Settings->OpenSubkey(u"Deep", open.Deep));
      ASSERT_FALSE(open.Deep->OpenValue(u"Count", open.Count));
      // This change is not on disk yet when its key is deleted, so it must vanish with the key and
      // not be written later.
      ASSERT_FALSE(RegistryWriteValueToKey(*open.Deep, u"Unsaved", String(u"u")));
      open.SettingsKeys = open.Settings->CreateKeyIterator();
      open.DeepValues = open.Deep->CreateValueIterator();
      ASSERT_TRUE(open.SettingsKeys && open.SettingsKeys->IsValid());
      ASSERT_TRUE(open.DeepValues && open.DeepValues->IsValid());

      // A smart pointer has no operator for member pointers, so the raw pointer is taken for the
      // call.
      ASSERT_FALSE((yol.get()->*deleter)(u"settings")) << call;
      // A change outside the deleted key proves later that the file really was written: After must
      // be in it and Settings must not.
      ASSERT_FALSE(RegistryWriteValueToKey(*yol, u"After", String(u"a"))) << call;
      EXPECT_EQ(SubkeyNames(*yol), std::vector<String>{}) << call;
    }
    RegistryValue value = String(u"kept");
    // A handle to a deleted value answers both reading and writing with the read error, and a
    // failed read leaves the caller's variable alone.
    EXPECT_EQ(open.Count->GetValue(value).GetCode(), RegistryErrorReadValue) << call;
    EXPECT_EQ(value, RegistryValue(String(u"kept"))) << call;
    EXPECT_EQ(open.Count->SetValue(uint32_t{5}).GetCode(), RegistryErrorReadValue) << call;
    // The names can still be asked for after the deletion, so a message about a lost key can say
    // which one it was.
    EXPECT_EQ(NameOf(*open.Count), u"Count") << call;
    EXPECT_EQ(NameOf(*open.Deep), u"Deep") << call;

    std::unique_ptr<RegKey> key;
    std::unique_ptr<RegValue> created;
    // Creating below a deleted key has an error of its own. Opening and deleting treat the key as
    // empty and report that the item was not found, even for Count and Deep, which were there
    // before.
    EXPECT_EQ(open.Deep->CreateValue(u"New", created).GetCode(), RegistryErrorDeletedItem) << call;
    EXPECT_EQ(open.Deep->CreateSubkey(u"New", key).GetCode(), RegistryErrorDeletedItem) << call;
    EXPECT_EQ(open.Deep->OpenValue(u"Count", created).GetCode(), RegistryErrorValueNotFound)
        << call;
    EXPECT_EQ(open.Deep->DeleteValue(u"Count").GetCode(), RegistryErrorValueNotFound) << call;
    EXPECT_EQ(open.Settings->OpenSubkey(u"Deep", key).GetCode(), RegistryErrorSubkeyNotFound)
        << call;
    EXPECT_EQ(open.Settings->DeleteSubkey(u"Deep").GetCode(), RegistryErrorSubkeyNotFound) << call;
    EXPECT_FALSE(key) << call;
    EXPECT_FALSE(created) << call;
    // A deleted key gives no new iterators at all, while those made before the deletion stay as
    // objects but are no longer valid.
    EXPECT_FALSE(open.Deep->CreateKeyIterator()) << call;
    EXPECT_FALSE(open.Deep->CreateValueIterator()) << call;
    EXPECT_FALSE(open.SettingsKeys->IsValid()) << call;
    EXPECT_FALSE(open.SettingsKeys->OpenCurrent()) << call;
    EXPECT_FALSE(open.DeepValues->IsValid()) << call;
    EXPECT_FALSE(open.DeepValues->OpenCurrent()) << call;

    // The open handles hold the file; it is written when they go, without
    // anything of the deleted subtree.
    EXPECT_EQ(ReadFile(MachineFile("YOL")).find("Settings") != std::string::npos, true) << call;
    // Assigning an empty struct releases all five handles at once, and with the last of them the
    // file is written.
    open = OpenBelow();
    EXPECT_EQ(ReadFile(MachineFile("YOL")),
              KeyFileHead +
                  "<registry name=\"YOL\">\r\n"
                  "\t<value name=\"After\" type=\"TString\">\"a\"</value>\r\n"
                  "</registry>\r\n")
        << call;
  }
}

// A key directly below the vendor key is a file of its own, so deleting it removes the file at
// once, whereas the deletion of a deeper key waits until its file is written.
TEST_F(RegistryKeys, DeletingAFirstLevelKeyRemovesItsFileForGood) {
  OpenBelow open;
  {
    std::unique_ptr<RegKey> vendor = Vendor();
    ASSERT_TRUE(vendor);
    ASSERT_FALSE(vendor->OpenSubkey(u"YOL\\Settings", open.Settings));
    // The unsaved value would give the open handle a reason to write its file when it is released.
    ASSERT_FALSE(RegistryWriteValueToKey(*open.Settings, u"Unsaved", String(u"u")));
    ASSERT_FALSE(vendor->DeleteSubkey(u"yol"));
    EXPECT_FALSE(Exists(MachineFile("YOL")));
    EXPECT_EQ(SubkeyNames(*vendor), std::vector<String>{});
  }
  RegistryValue value;
  // Settings was only inside the deleted key and not named in the call, but its handle is cut off
  // as well and no longer finds its own unsaved value.
  EXPECT_EQ(RegistryReadValueFromKey(*open.Settings, u"Unsaved", value).GetCode(),
            RegistryErrorValueNotFound);
  std::unique_ptr<RegKey> key;
  EXPECT_EQ(open.Settings->CreateSubkey(u"New", key).GetCode(), RegistryErrorDeletedItem);
  // This is the moment at which the file could come back, since the last handle goes with a change
  // that was not written.
  open = OpenBelow();
  EXPECT_FALSE(Exists(MachineFile("YOL")));
}

TEST_F(RegistryKeys, ADeletedValueFailsItsOpenHandlesAndComesBackEmpty) {
  {
    std::unique_ptr<RegKey> deep =
        Open(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\YOL\\Settings\\Deep");
    // Opening the same file a second time gives a separate copy in memory, so the deletion made
    // through deep is not seen through otherYol.
    std::unique_ptr<RegKey> otherYol = Open(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\YOL");
    ASSERT_TRUE(deep && otherYol);
    std::unique_ptr<RegKey> otherDeep;
    ASSERT_FALSE(otherYol->OpenSubkey(u"settings\\deep", otherDeep));
    std::unique_ptr<RegValue> count;
    ASSERT_FALSE(deep->OpenValue(u"ConnectionHandlerCount", count));
    ASSERT_FALSE(deep->DeleteValue(u"connectionhandlercount"));
    // The number 99 occurs nowhere in the file, so finding it after the failed read shows that the
    // variable was not touched.
    RegistryValue value = uint32_t{99};
    EXPECT_EQ(count->GetValue(value).GetCode(), RegistryErrorReadValue);
    EXPECT_EQ(value, RegistryValue(uint32_t{99}));
    EXPECT_EQ(count->SetValue(uint32_t{5}).GetCode(), RegistryErrorReadValue);
    EXPECT_EQ(deep->DeleteValue(u"ConnectionHandlerCount").GetCode(), RegistryErrorValueNotFound);
    EXPECT_EQ(ValueNames(*deep), std::vector<String>{});
    std::unique_ptr<RegValue> again;
    // The new value has the old name but nothing of its content: it reads as an empty string
    // instead of the number 4. The handle count still belongs to the deleted value.
    ASSERT_FALSE(deep->CreateValue(u"ConnectionHandlerCount", again));
    ASSERT_FALSE(again->GetValue(value));
    EXPECT_EQ(value, RegistryValue(String()));
    // The other registry still has its own copy.
    std::unique_ptr<RegValue> other;
    ASSERT_FALSE(otherDeep->OpenValue(u"ConnectionHandlerCount", other));
    ASSERT_FALSE(other->GetValue(value));
    EXPECT_EQ(value, RegistryValue(uint32_t{4}));
  }
  // Locals are released in reverse order, so otherYol goes before deep. It changed nothing, and
  // the file holds the state made through deep: the value as an empty TString, with Top and both
  // keys kept.
  EXPECT_EQ(ReadFile(MachineFile("YOL")),
            KeyFileHead +
                "<registry name=\"YOL\">\r\n"
                "\t<value name=\"Top\" type=\"TString\">\"t\"</value>\r\n"
                "\t<key name=\"Settings\">\r\n"
                "\t\t<key name=\"Deep\">\r\n"
                "\t\t\t<value name=\"ConnectionHandlerCount\" type=\"TString\" />\r\n"
                "\t\t</key>\r\n"
                "\t</key>\r\n"
                "</registry>\r\n");
}

TEST_F(RegistryKeys, CreatingTakesAnEmptyComponentAsAKeyName) {
  {
    std::unique_ptr<RegKey> yol = Open(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\YOL");
    ASSERT_TRUE(yol);
    // The path splits into A, an empty name and B, which makes three levels, while the backslash
    // at the end adds none. OpenRegistryKey finds nothing when given such a doubled backslash.
    std::unique_ptr<RegKey> b = Create(*yol, u"A\\\\B\\");
    ASSERT_TRUE(b);
    EXPECT_EQ(NameOf(*b), u"B");
    ASSERT_FALSE(RegistryWriteValueToKey(*b, u"V", uint64_t{1}));
    std::unique_ptr<RegKey> a;
    ASSERT_FALSE(yol->OpenSubkey(u"a", a));
    // The level between is a real key with an empty name, so B is not directly below A.
    EXPECT_EQ(SubkeyNames(*a), std::vector<String>{u""});
  }
  // The key with the empty name is written with an empty name attribute. A is sorted before
  // Settings, whose content from the fixture is carried over unchanged.
  EXPECT_EQ(ReadFile(MachineFile("YOL")),
            KeyFileHead +
                "<registry name=\"YOL\">\r\n"
                "\t<value name=\"Top\" type=\"TString\">\"t\"</value>\r\n"
                "\t<key name=\"A\">\r\n"
                "\t\t<key name=\"\">\r\n"
                "\t\t\t<key name=\"B\">\r\n"
                "\t\t\t\t<value name=\"V\" type=\"Tqword\">\"1\"</value>\r\n"
                "\t\t\t</key>\r\n"
                "\t\t</key>\r\n"
                "\t</key>\r\n"
                "\t<key name=\"Settings\">\r\n"
                "\t\t<key name=\"Deep\">\r\n"
                "\t\t\t<value name=\"ConnectionHandlerCount\" type=\"Tdword\">\"4\"</value>\r\n"
                "\t\t</key>\r\n"
                "\t</key>\r\n"
                "</registry>\r\n");
}

}  // namespace
}  // namespace Common
