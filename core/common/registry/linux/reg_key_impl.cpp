/*
 * Implements keys, values and their iterators as handles over registry nodes, and the functions
 * that open, read and write by path. A handle keeps its node, while type and text are reached
 * through a hold from LockProps, whose absence is reported as an error. Lookups use FindPath,
 * which gives an iterator standing at the entry; the entry is then opened or deleted through it. A
 * read by path goes to the read cache first, which calls ReadValueThroughNewRegistry when it has
 * no outcome to give; a read from an open key goes straight to the node.
 */
#include "reg_key_impl.h"

#include <utility>

#include "common/assert.h"
#include "common/registry/registry_errors.h"
#include "create_registry.h"
#include "read_cache.h"
#include "registry_error.h"
#include "value_text.h"

namespace Common {

namespace {

using Registry::NodePtr;

const String TypeAttribute = u"type";

// A value is its node: the "type" attribute says how the node's text is to be parsed. The two make
// sense only as a pair, so each method that touches them does so under a single hold.
class RegValueImpl : public RegValue {
 public:
  explicit RegValueImpl(NodePtr node) : ValueNode(std::move(node)) { TALVERN_ASSERT(ValueNode); }

  Error GetValue(RegistryValue& value) override {
    std::unique_ptr<Registry::NodeHold> hold = Registry::LockProps(ValueNode);
    if (!hold) {
      return Registry::MakeRegistryError(RegistryErrorReadValue, TALVERN_LOCATION);
    }
    return Registry::ParseRegistryValue(hold->Props().GetAttribute(TypeAttribute),
                                        hold->Props().GetText(), value);
  }

  // Replaces the type together with the text, so a value takes the type of what was last written:
  // one created as "TString" and then given a uint32_t reads back as a uint32_t. Setting the text
  // alone would leave it to be parsed by the old type.
  Error SetValue(const RegistryValue& value) override {
    std::unique_ptr<Registry::NodeHold> hold = Registry::LockProps(ValueNode);
    if (!hold) {
      return Registry::MakeRegistryError(RegistryErrorReadValue, TALVERN_LOCATION);
    }
    String typeName;
    String quotedText;
    Registry::FormatRegistryValue(value, typeName, quotedText);
    hold->Props().SetAttribute(TypeAttribute, typeName);
    hold->Props().SetText(quotedText);
    return NoError;
  }

  Error GetName(String& name) override {
    name = ValueNode->GetName();
    return NoError;
  }

 private:
  const NodePtr ValueNode;
};

// Steps past the entries of the other sort, after creation and every Next.
template <typename Interface, Registry::Sort IteratorSort>
class SortedIterator : public Interface {
 public:
  explicit SortedIterator(std::unique_ptr<Registry::NodeIterator> entries)
      : Entries(std::move(entries)) {
    SkipOtherSort();
  }

  void Next() override {
    Entries->Next();
    SkipOtherSort();
  }

  bool IsValid() override { return Entries->IsValid(); }

 protected:
  // OpenCurrent can return only a handle, so an error from GetNode is dropped here and shows as
  // null.
  NodePtr OpenCurrentNode() {
    NodePtr node;
    return Entries->GetNode(node) ? nullptr : node;
  }

 private:
  void SkipOtherSort() {
    // Validity is tested first, since past the end there is no entry to ask for its sort. With the
    // entries value, value, key, a key iterator starts at the third, and its Next runs off the
    // end.
    while (Entries->IsValid() && Entries->GetSort() != IteratorSort) {
      Entries->Next();
    }
  }

  const std::unique_ptr<Registry::NodeIterator> Entries;
};

class KeyIteratorImpl : public SortedIterator<RegKey::KeyIterator, Registry::KEY> {
 public:
  using SortedIterator::SortedIterator;
  std::unique_ptr<RegKey> OpenCurrent() override {
    NodePtr node = OpenCurrentNode();
    // Goes through CreateRegKey because RegKeyImpl is defined only further down.
    return node ? Registry::CreateRegKey(std::move(node)) : nullptr;
  }
};

class ValueIteratorImpl : public SortedIterator<RegKey::ValueIterator, Registry::VALUE> {
 public:
  using SortedIterator::SortedIterator;
  std::unique_ptr<RegValue> OpenCurrent() override {
    NodePtr node = OpenCurrentNode();
    return node ? std::make_unique<RegValueImpl>(std::move(node)) : nullptr;
  }
};

// The components of a key path: split at every "\"; a trailing "\" adds
// none, so "" and "a\" give one component each.
std::vector<String> SplitKeyPath(const String& path) {
  std::vector<String> components;
  size_t start = 0;
  for (;;) {
    size_t separator = path.find(u'\\', start);
    if (separator == String::npos) {
      components.push_back(path.substr(start));
      return components;
    }
    components.push_back(path.substr(start, separator - start));
    start = separator + 1;
    // For "a\" the separator is at 1, so start becomes 2, the size, and the result is "a" alone.
    // Only the last separator is treated so: a leading one, or two in a row, still gives an empty
    // component.
    if (start == path.size()) {
      return components;
    }
  }
}

class RegKeyImpl : public RegKey {
 public:
  explicit RegKeyImpl(NodePtr node) : KeyNode(std::move(node)) { TALVERN_ASSERT(KeyNode); }

  Error GetName(String& name) override {
    name = KeyNode->GetName();
    return NoError;
  }

  std::unique_ptr<ValueIterator> CreateValueIterator() override {
    std::unique_ptr<Registry::NodeIterator> entries = Registry::CreateNodeIterator(KeyNode);
    return entries ? std::make_unique<ValueIteratorImpl>(std::move(entries)) : nullptr;
  }

  std::unique_ptr<KeyIterator> CreateKeyIterator() override {
    std::unique_ptr<Registry::NodeIterator> entries = Registry::CreateNodeIterator(KeyNode);
    return entries ? std::make_unique<KeyIteratorImpl>(std::move(entries)) : nullptr;
  }

  // Opens the value if it is there and creates it if not. Only a new one is given the type
  // "TString"; an existing one keeps its type and text.
  Error CreateValue(const String& name, std::unique_ptr<RegValue>& value) override {
    NodePtr node;
    bool existed = false;
    if (Error error = Registry::TryHoldChild(KeyNode, Registry::VALUE, name, node, existed)) {
      return error;
    }
    {
      // Taken for an existing value too, so one that cannot be held fails here and not at the
      // caller's first use of the handle.
      std::unique_ptr<Registry::NodeHold> hold = Registry::LockProps(node);
      if (!hold) {
        return Registry::MakeRegistryError(RegistryErrorReadValue, TALVERN_LOCATION);
      }
      if (!existed) {
        hold->Props().SetAttribute(TypeAttribute, u"TString");
      }
    }
    value = std::make_unique<RegValueImpl>(std::move(node));
    return NoError;
  }

  Error OpenValue(const String& name, std::unique_ptr<RegValue>& value) override {
    NodePtr node;
    if (Error error = FindValueNode(name, node)) {
      return error;
    }
    value = std::make_unique<RegValueImpl>(std::move(node));
    return NoError;
  }

  Error DeleteValue(const String& name) override {
    std::unique_ptr<Registry::NodeIterator> entry = FindValue(name);
    if (!entry) {
      return Registry::MakeRegistryError(RegistryErrorValueNotFound, name, TALVERN_LOCATION);
    }
    NodePtr node;
    if (Error error = entry->GetNode(node)) {
      return error;
    }
    // Used as a check only: the hold is a temporary that ends with this condition, so Delete runs
    // without it. A value that cannot be held stays in place.
    if (!Registry::LockProps(node)) {
      return Registry::MakeRegistryError(RegistryErrorReadValue, name, TALVERN_LOCATION);
    }
    return entry->Delete();
  }

  // Goes down one component at a time, each child becoming the parent of the next. Existing keys
  // are opened and the others made: for "A\B\C" where only A exists, B and C are created. If a
  // later component fails, nothing here removes the keys made before it, and key is left unset.
  Error CreateSubkey(const String& path, std::unique_ptr<RegKey>& key) override {
    NodePtr node = KeyNode;
    for (const String& component : SplitKeyPath(path)) {
      NodePtr child;
      bool existed = false;
      if (Error error = Registry::TryHoldChild(node, Registry::KEY, component, child, existed)) {
        return error;
      }
      node = std::move(child);
    }
    key = Registry::CreateRegKey(std::move(node));
    return NoError;
  }

  Error OpenSubkey(const String& path, std::unique_ptr<RegKey>& key) override {
    std::unique_ptr<Registry::NodeIterator> entry;
    if (Error error = FindKey(path, entry)) {
      return error;
    }
    NodePtr node;
    if (Error error = entry->GetNode(node)) {
      return error;
    }
    key = Registry::CreateRegKey(std::move(node));
    return NoError;
  }

  // Deletes through the entry without opening the key's node first, unlike DeleteValue.
  Error DeleteSubkey(const String& path) override {
    std::unique_ptr<Registry::NodeIterator> entry;
    if (Error error = FindKey(path, entry)) {
      return error;
    }
    return entry->Delete();
  }

  // Deleting a key removes everything inside it already.
  Error DeleteSubkeyTree(const String& path) override { return DeleteSubkey(path); }

 private:
  // The entry of the key at path; 0xBE0081 when there is none, or the error
  // of a key on the way that was found but could not be opened.
  Error FindKey(const String& path, std::unique_ptr<Registry::NodeIterator>& entry) {
    Error openError;
    entry = Registry::FindPath(KeyNode, Registry::KEY, path, openError);
    if (entry) {
      return NoError;
    }
    // openError counts only when no entry came back; it tells a key that could not be opened from
    // one that is not there.
    return openError ? openError
                     : Registry::MakeRegistryKeyError(RegistryErrorSubkeyNotFound, path,
                                                      TALVERN_LOCATION);
  }

  // A value name is one component: one that holds "\" is never found.
  std::unique_ptr<Registry::NodeIterator> FindValue(const String& name) {
    // FindPath takes a path, so without this check "a\b" could be looked for as b inside a.
    if (name.find(u'\\') != String::npos) {
      return nullptr;
    }
    // Callers report null as "value not found" whatever the cause, and a single component has no
    // key on the way that could fail to open.
    Error unused;
    return Registry::FindPath(KeyNode, Registry::VALUE, name, unused);
  }

  // Keeps two failures apart: no entry gives "value not found", an outcome the read cache may
  // keep, while an entry that cannot be opened gives the error of GetNode.
  Error FindValueNode(const String& name, NodePtr& node) {
    std::unique_ptr<Registry::NodeIterator> entry = FindValue(name);
    if (!entry) {
      return Registry::MakeRegistryError(RegistryErrorValueNotFound, name, TALVERN_LOCATION);
    }
    return entry->GetNode(node);
  }

  const NodePtr KeyNode;
};

}  // namespace

// The node must not be null: the constructor asserts it.
std::unique_ptr<RegKey> Registry::CreateRegKey(NodePtr node) {
  return std::make_unique<RegKeyImpl>(std::move(node));
}

Error OpenRegistryKey(uint32_t root, const String& path, std::unique_ptr<RegKey>& key,
                      uint8_t flags) {
  (void)flags;
  std::unique_ptr<RegKey> rootKey;
  if (Error error = Registry::CreateRegistry(root, rootKey)) {
    return error;
  }
  // rootKey is released on return; the opened key is used on its own from then on, through the
  // node it holds.
  return rootKey->OpenSubkey(path, key);
}

namespace {

// A read by path that builds a registry of its own.
Error ReadValueThroughNewRegistry(uint32_t root, const String& path, const String& valueName,
                                  RegistryValue& value) {
  // This must not call RegistryReadValueFromPath, which would lead back into the cache and from
  // there to here again. The work stays on the calling thread, as the recording hooks see only
  // reads made on the thread that has the recorder.
  std::unique_ptr<RegKey> key;
  if (Error error = OpenRegistryKey(root, path, key)) {
    return error;
  }
  return RegistryReadValueFromKey(*key, valueName, value);
}

}  // namespace

// The flags have no effect on either read.
Error RegistryReadValueFromPath(uint32_t root, const String& path, const String& valueName,
                                RegistryValue& value, uint8_t flags) {
  (void)flags;
  return Registry::ReadThroughCache(root, path, valueName, value, ReadValueThroughNewRegistry);
}

// Reads the given key's node and passes the cache by. If the value cannot be opened, the caller's
// variant is not touched.
Error RegistryReadValueFromKey(RegKey& key, const String& valueName, RegistryValue& value,
                               uint8_t flags) {
  (void)flags;
  std::unique_ptr<RegValue> handle;
  if (Error error = key.OpenValue(valueName, handle)) {
    return error;
  }
  return handle->GetValue(value);
}

// Works in two steps: a new value is first created as "TString", then SetValue gives it its real
// type and text. A missing value is therefore no error here.
Error RegistryWriteValueToKey(RegKey& key, const String& valueName, const RegistryValue& value,
                              uint8_t flags) {
  (void)flags;
  std::unique_ptr<RegValue> handle;
  if (Error error = key.CreateValue(valueName, handle)) {
    return error;
  }
  return handle->SetValue(value);
}

}  // namespace Common
