/*
 * Drives key and value handles over an in-memory tree, so a test can compare what a handle answers
 * with what the fake entries hold. The fixture fills the tree and wraps its root in a node; tests
 * reach everything else through handles opened from that root. An error converts to true, so
 * ASSERT_FALSE around a call means that it succeeded. Several tests spell names in another letter
 * case than the stored one, which checks the lookup along with the operation. The tests on
 * deletion open their handles first, because the behaviour of handles that outlive their key is
 * what they check.
 */
#include "reg_key_impl.h"

#include <gtest/gtest.h>

#include "common/registry/registry_errors.h"
#include "testing/assertion_log.h"
#include "testing/fake_items.h"
#include "testing/handle_names.h"

namespace Common {
namespace {

using Registry::KEY;
using Registry::VALUE;
using RegistryTesting::FakeEntry;
using RegistryTesting::FakeItem;
using RegistryTesting::FakeStorage;

using RegistryTesting::NameOf;

// Handles over a fake tree: the root holds the key "Settings" with the
// values "ConnectionHandlerCount" and "Host" and the key "Deep".
class KeyHandles : public ::testing::Test {
 protected:
  // The order of the Add calls matters: tests reach the entries by index, with the count value at
  // 0, "Host" at 1 and "Deep" at 2. The text of a string value is stored with its quotes, so "4"
  // here has three characters.
  KeyHandles() {
    FakeEntry& settings = Storage.Root.Add(KEY, u"Settings");
    FakeEntry& count = settings.Add(VALUE, u"ConnectionHandlerCount");
    count.Attributes[u"type"] = u"TString";
    count.Text = u"\"4\"";
    settings.Add(VALUE, u"Host").Attributes[u"type"] = u"TString";
    settings.Add(KEY, u"Deep").Add(VALUE, u"Level");
    Root = Registry::CreateRegKey(std::make_shared<Registry::Node>(
        u"root", nullptr, std::make_unique<FakeItem>(&Storage.Root, &Storage)));
  }

  // A failed open is recorded without ending the test, so the result can be null and a caller that
  // depends on it asserts it first.
  std::unique_ptr<RegKey> Subkey(RegKey& from, const String& path) {
    std::unique_ptr<RegKey> key;
    EXPECT_FALSE(from.OpenSubkey(path, key)) << "opening a key";
    return key;
  }

  // Looks the entry up anew on each call. It needs "Settings" to be the first child of the root,
  // so it must not be called once that key is deleted.
  FakeEntry& SettingsEntry() { return *Storage.Root.Children[0]; }

  // Declared before Root and so destroyed after it: the root's item holds pointers into this
  // storage.
  FakeStorage Storage;
  std::unique_ptr<RegKey> Root;
};

TEST_F(KeyHandles, NamesMatchWithoutRegardToCaseAndAnswerAsStored) {
  std::unique_ptr<RegKey> settings = Subkey(*Root, u"SETTINGS");
  ASSERT_TRUE(settings);
  EXPECT_EQ(NameOf(*settings), u"Settings");
  std::unique_ptr<RegValue> value;
  ASSERT_FALSE(settings->OpenValue(u"connectionhandlercount", value));
  EXPECT_EQ(NameOf(*value), u"ConnectionHandlerCount");
  RegistryValue read;
  ASSERT_FALSE(value->GetValue(read));
  // The stored text is "4" with quotes; the value read is the bare character.
  EXPECT_EQ(read, RegistryValue(String(u"4")));
}

TEST_F(KeyHandles, TwoOpensOfOneKeyShareItsValues) {
  std::unique_ptr<RegKey> first = Subkey(*Root, u"Settings");
  // One trailing backslash adds no empty component: this opens "Settings" itself, not a key with
  // an empty name below it.
  std::unique_ptr<RegKey> second = Subkey(*Root, u"settings\\");
  std::unique_ptr<RegValue> written;
  ASSERT_FALSE(first->CreateValue(u"Fresh", written));
  ASSERT_FALSE(written->SetValue(String(u"shared")));
  RegistryValue read;
  // The value was created through the other handle after both were open, so it is found here only
  // if both handles see the same values.
  ASSERT_FALSE(RegistryReadValueFromKey(*second, u"FRESH", read));
  EXPECT_EQ(read, RegistryValue(String(u"shared")));
}

TEST_F(KeyHandles, CreateValueKeepsAnExistingValueAndMakesANewOneAnEmptyString) {
  std::unique_ptr<RegKey> settings = Subkey(*Root, u"Settings");
  std::unique_ptr<RegValue> value;
  ASSERT_FALSE(settings->CreateValue(u"CONNECTIONHANDLERCOUNT", value));
  EXPECT_EQ(NameOf(*value), u"ConnectionHandlerCount");
  EXPECT_EQ(SettingsEntry().Children[0]->Text, u"\"4\"");
  // Two values and the key "Deep": the create call added no entry.
  EXPECT_EQ(SettingsEntry().Children.size(), 3u);

  ASSERT_FALSE(settings->CreateValue(u"New\\Name", value));
  EXPECT_EQ(NameOf(*value), u"New\\Name");
  FakeEntry& created = *SettingsEntry().Children.back();
  EXPECT_EQ(created.Attributes[u"type"], u"TString");
  EXPECT_EQ(created.Text, u"");
  // Starting from a number shows that the read below really stores an empty string.
  RegistryValue read = 7u;
  ASSERT_FALSE(value->GetValue(read));
  EXPECT_EQ(read, RegistryValue(String()));
  // A value name is one component: the "\" is part of it, so no lookup
  // ever finds it.
  EXPECT_EQ(settings->OpenValue(u"New\\Name", value).GetCode(), RegistryErrorValueNotFound);
  EXPECT_EQ(settings->DeleteValue(u"New\\Name").GetCode(), RegistryErrorValueNotFound);
  // A path is not followed either: "Host" exists below "Settings", but a value lookup takes the
  // whole text as one name.
  EXPECT_EQ(Root->OpenValue(u"Settings\\Host", value).GetCode(), RegistryErrorValueNotFound);
}

// "Settings" holds two values and one key in a single child list, so each iterator has to skip the
// entries of the other sort.
TEST_F(KeyHandles, IteratorsListTheirSortOnlyAndOpenEachEntry) {
  std::unique_ptr<RegKey> settings = Subkey(*Root, u"Settings");
  std::vector<String> values;
  for (auto it = settings->CreateValueIterator(); it->IsValid(); it->Next()) {
    std::unique_ptr<RegValue> value = it->OpenCurrent();
    ASSERT_TRUE(value);
    values.push_back(NameOf(*value));
  }
  EXPECT_EQ(values, (std::vector<String>{u"ConnectionHandlerCount", u"Host"}));
  std::vector<String> keys;
  for (auto it = settings->CreateKeyIterator(); it->IsValid(); it->Next()) {
    std::unique_ptr<RegKey> key = it->OpenCurrent();
    ASSERT_TRUE(key);
    keys.push_back(NameOf(*key));
  }
  EXPECT_EQ(keys, std::vector<String>{u"Deep"});
}

TEST_F(KeyHandles, CreateSubkeyOpensOrCreatesEachComponent) {
  std::unique_ptr<RegKey> key;
  ASSERT_FALSE(Root->CreateSubkey(u"settings\\deep\\New\\", key));
  EXPECT_EQ(NameOf(*key), u"New");
  // "Deep" held the value "Level" and now has "New" beside it. A count of 2 on the original entry
  // shows that the first two components were opened, not created a second time.
  EXPECT_EQ(SettingsEntry().Children[2]->Children.size(), 2u);
  EXPECT_FALSE(Root->OpenSubkey(u"Settings\\Deep\\NEW", key));
  // An empty component names a key with an empty name.
  ASSERT_FALSE(Root->CreateSubkey(u"Settings\\\\Empty", key));
  // The path splits into "Settings", an empty name and "Empty". The new child of "Settings" is
  // therefore the key without a name, and "Empty" lies below it.
  EXPECT_EQ(SettingsEntry().Children.back()->Name, u"");
}

// Deleting a key drops what is open below it: its handles stay objects, but
// nothing through them reaches the storage any more.
TEST_F(KeyHandles, DeletingAKeyWithHandlesOpenBelowIt) {
  std::unique_ptr<RegKey> settings = Subkey(*Root, u"Settings");
  std::unique_ptr<RegKey> deep = Subkey(*settings, u"Deep");
  std::unique_ptr<RegValue> host;
  ASSERT_FALSE(settings->OpenValue(u"Host", host));
  // Made before the delete, so that an iterator in mid-walk is covered too.
  std::unique_ptr<RegKey::ValueIterator> values = settings->CreateValueIterator();
  ASSERT_TRUE(values->IsValid());

  ASSERT_FALSE(Root->DeleteSubkeyTree(u"Settings"));

  EXPECT_TRUE(Storage.Root.Children.empty());
  // A failed read must leave the caller's variable alone, which the 5 makes visible.
  RegistryValue read = 5u;
  EXPECT_EQ(host->GetValue(read).GetCode(), RegistryErrorReadValue);
  EXPECT_EQ(read, RegistryValue(5u));
  EXPECT_EQ(host->SetValue(String(u"late")).GetCode(), RegistryErrorReadValue);
  // The name still comes back although the entry is gone from the storage.
  EXPECT_EQ(NameOf(*host), u"Host");
  std::unique_ptr<RegValue> value;
  std::unique_ptr<RegKey> key;
  // Creating below a deleted key reports the deletion, while the lookups and deletes that follow
  // report an ordinary "not found", as if the key were empty.
  EXPECT_EQ(settings->CreateValue(u"Host", value).GetCode(), RegistryErrorDeletedItem);
  EXPECT_EQ(deep->CreateSubkey(u"Below", key).GetCode(), RegistryErrorDeletedItem);
  EXPECT_EQ(settings->OpenValue(u"Host", value).GetCode(), RegistryErrorValueNotFound);
  EXPECT_EQ(settings->OpenSubkey(u"Deep", key).GetCode(), RegistryErrorSubkeyNotFound);
  EXPECT_EQ(settings->DeleteSubkey(u"Deep").GetCode(), RegistryErrorSubkeyNotFound);
  EXPECT_EQ(settings->DeleteValue(u"Host").GetCode(), RegistryErrorValueNotFound);
  // A new iterator on a deleted key is null, whereas one that already exists stays an object and
  // turns invalid. Callers must therefore check the pointer before they call IsValid.
  EXPECT_FALSE(settings->CreateKeyIterator());
  EXPECT_FALSE(deep->CreateValueIterator());
  EXPECT_FALSE(values->IsValid());
  EXPECT_FALSE(values->OpenCurrent());
  EXPECT_EQ(Root->DeleteSubkey(u"Settings").GetCode(), RegistryErrorSubkeyNotFound);
}

TEST_F(KeyHandles, AKeyCreatedAgainAfterItsDeleteIsANewKey) {
  ::Testing::AssertionLog assertions;
  // Stays bound to the deleted key, even after a key of the same name takes its place in the tree.
  std::unique_ptr<RegKey> old = Subkey(*Root, u"Settings");
  ASSERT_FALSE(Root->DeleteSubkey(u"Settings"));
  std::unique_ptr<RegKey> created;
  ASSERT_FALSE(Root->CreateSubkey(u"Settings", created));
  std::unique_ptr<RegValue> value;
  EXPECT_FALSE(created->CreateValue(u"Port", value));
  EXPECT_EQ(old->CreateValue(u"Port", value).GetCode(), RegistryErrorDeletedItem);
  // A lookup by name has to reach the new key, recognised by its "Port", and not the deleted one
  // that a handle still holds.
  std::unique_ptr<RegKey> reopened = Subkey(*Root, u"SETTINGS");
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(reopened->OpenValue(u"Port", value));
  // Using the outdated handle is reported by an error code and raises no assertion.
  EXPECT_TRUE(assertions.Take().empty());
}

TEST_F(KeyHandles, DeleteValueRemovesOnlyThatValue) {
  std::unique_ptr<RegKey> settings = Subkey(*Root, u"Settings");
  std::unique_ptr<RegValue> host;
  ASSERT_FALSE(settings->OpenValue(u"Host", host));
  ASSERT_FALSE(settings->DeleteValue(u"HOST"));
  // The other value and the key "Deep" remain.
  EXPECT_EQ(SettingsEntry().Children.size(), 2u);
  RegistryValue read;
  EXPECT_EQ(host->GetValue(read).GetCode(), RegistryErrorReadValue);
  EXPECT_EQ(settings->DeleteValue(u"Host").GetCode(), RegistryErrorValueNotFound);
  // A key of the name is no value.
  EXPECT_EQ(settings->DeleteValue(u"Deep").GetCode(), RegistryErrorValueNotFound);
  EXPECT_TRUE(Subkey(*settings, u"Deep"));
}

// The write creates the missing value, gives it the string type and puts quotes around its text;
// the read takes them off again.
TEST_F(KeyHandles, WriteAndReadThroughTheEntryPoints) {
  std::unique_ptr<RegKey> settings = Subkey(*Root, u"Settings");
  ASSERT_FALSE(RegistryWriteValueToKey(*settings, u"Written", String(u"text")));
  FakeEntry& written = *SettingsEntry().Children.back();
  EXPECT_EQ(written.Attributes[u"type"], u"TString");
  EXPECT_EQ(written.Text, u"\"text\"");
  RegistryValue read;
  ASSERT_FALSE(RegistryReadValueFromKey(*settings, u"written", read));
  EXPECT_EQ(read, RegistryValue(String(u"text")));
  EXPECT_EQ(RegistryReadValueFromKey(*settings, u"Missing", read).GetCode(),
            RegistryErrorValueNotFound);
}

}  // namespace
}  // namespace Common
