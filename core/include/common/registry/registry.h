#pragma once

// The settings registry: keys and typed values under four predefined roots,
// addressed by paths whose components are separated by "\", kept in XML key
// files (one file per first-level key below a mapped directory).
//
// Every OpenRegistryKey builds a registry of its own; the keys, values and
// iterators derived from the key it returns share that registry, which lives
// until the last of them is released. A key file is read when a key in it is
// first opened and written back, merged with what other writers committed
// meanwhile, when the last handle into it is released. Independent registries
// (in this process or others) meet only in the files.
//
// Every operation returns a Common::Error (empty for success) and never
// throws; an out-parameter is replaced only on success. Handles of one
// registry may be used from several threads. Names match without regard to
// case.

#include <cstdint>
#include <memory>

#include "common/error.h"
#include "common/non_copyable.h"
#include "common/registry/registry_errors.h"
#include "common/registry/registry_value.h"
#include "common/text.h"

namespace Common {

inline constexpr uint32_t HKEY_CLASSES_ROOT = 0x80000000;
inline constexpr uint32_t HKEY_CURRENT_USER = 0x80000001;
inline constexpr uint32_t HKEY_LOCAL_MACHINE = 0x80000002;
inline constexpr uint32_t HKEY_USERS = 0x80000003;

class RegValue : private NonCopyable {
 public:
  virtual ~RegValue() = default;
  // The stored value converted by its type; 0xBE0062 for a value deleted
  // meanwhile or a text that does not convert, 0xBE0063 for an unknown type.
  virtual Error GetValue(RegistryValue& value) = 0;
  // Stores the value's type and text; reaches the file at write-back.
  virtual Error SetValue(const RegistryValue& value) = 0;
  // The name as the file spells it.
  virtual Error GetName(String& name) = 0;
};

class RegKey : private NonCopyable {
 public:
  class Iterator : private NonCopyable {
   public:
    virtual ~Iterator() = default;
    virtual void Next() = 0;
    // False at the end, and once the listed key was deleted.
    virtual bool IsValid() = 0;
  };
  class KeyIterator : public Iterator {
   public:
    // The current subkey opened, or null when it cannot be opened.
    virtual std::unique_ptr<RegKey> OpenCurrent() = 0;
  };
  class ValueIterator : public Iterator {
   public:
    virtual std::unique_ptr<RegValue> OpenCurrent() = 0;
  };

  virtual ~RegKey() = default;
  virtual Error GetName(String& name) = 0;
  // Positioned on the first value (subkey); null when the key was deleted or
  // cannot be listed.
  virtual std::unique_ptr<ValueIterator> CreateValueIterator() = 0;
  virtual std::unique_ptr<KeyIterator> CreateKeyIterator() = 0;
  // Opens the value, or creates it as an empty "TString". The name is one
  // component: a "\" in it is part of the name.
  virtual Error CreateValue(const String& name, std::unique_ptr<RegValue>& value) = 0;
  // 0xBE0082 (parameter "Value") when there is none.
  virtual Error OpenValue(const String& name, std::unique_ptr<RegValue>& value) = 0;
  virtual Error DeleteValue(const String& name) = 0;
  // Opens the key at the path, creating each missing component.
  virtual Error CreateSubkey(const String& path, std::unique_ptr<RegKey>& key) = 0;
  // 0xBE0081 (parameter "Key" = path) when a component is missing.
  virtual Error OpenSubkey(const String& path, std::unique_ptr<RegKey>& key) = 0;
  // Deletes the key with everything below it.
  virtual Error DeleteSubkey(const String& path) = 0;
  virtual Error DeleteSubkeyTree(const String& path) = 0;
};

// A new registry for the root handle (one of the four above, else 0xBE0061)
// and the key at path below the root. The flags have no effect.
Error OpenRegistryKey(uint32_t root, const String& path, std::unique_ptr<RegKey>& key,
                      uint8_t flags = 0);
// The value at path below the root, as OpenRegistryKey and
// RegistryReadValueFromKey would read it. Answered from a process-wide cache
// while the key file and directory it came from stat unchanged, so a read
// that nothing on disk has changed costs a few stats; a change by any
// process is seen by the next read. Values and "not found" are cached; a
// read of a file changed within the last two seconds reads it again.
Error RegistryReadValueFromPath(uint32_t root, const String& path, const String& valueName,
                                RegistryValue& value, uint8_t flags = 1);
Error RegistryReadValueFromKey(RegKey& key, const String& valueName, RegistryValue& value,
                               uint8_t flags = 0);
Error RegistryWriteValueToKey(RegKey& key, const String& valueName, const RegistryValue& value,
                              uint8_t flags = 0);

}  // namespace Common
