// Seeds of the registry file target: key files as the registry itself
// writes them (values of all six types, nested keys), the same tree in
// binary form, and one by hand with what others may leave in a file
// (an element of another name, a value without a type or quotes).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/registry/registry.h"
#include "common/registry/registry_testing.h"
#include "common/utf_conversion.h"
#include "fuzz/seed_writer.h"
#include "fuzz/xml_document_fuzzing.h"
#include "testing/exact_tree.h"
#include "whole_file_reading.h"
#include "xml/xml_writer.h"

namespace {

using Common::Error;
using Common::RegKey;

// The file the registry writes when the key Fuzz is released after values
// were set through write (run on the opened key). The key's file starts
// empty, which opens as an empty key.
template <typename Fill>
std::string WrittenKeyFile(const std::string& root, Fill write) {
  const std::string path = root + "/.hkcu_Fuzz.config";
  std::ofstream(path, std::ios::binary).close();
  {
    std::unique_ptr<RegKey> key;
    if (Common::OpenRegistryKey(Common::HKEY_CURRENT_USER, u"Fuzz", key) || !key) {
      return {};
    }
    write(*key);
  }
  std::string bytes = Common::Registry::ReadWholeFile(path);
  unlink(path.c_str());
  return bytes;
}

// Writes value under name into key, or into its subkey path, which is
// created.
bool Set(RegKey& key, const String& path, const String& name, const RegistryValue& value) {
  if (path.empty()) {
    return !Common::RegistryWriteValueToKey(key, name, value);
  }
  std::unique_ptr<RegKey> target;
  if (Error error = key.CreateSubkey(path, target); error || !target) {
    return false;
  }
  return !Common::RegistryWriteValueToKey(*target, name, value);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    return 2;
  }
  char pattern[] = "/tmp/seeds_registry_file_XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    return 1;
  }
  const std::string root = pattern;
  Common::Testing::SetRegistryRoots(Utf8ToUtf16(root), Utf8ToUtf16(root));

  std::vector<std::string> files;
  // A key that a change left empty.
  files.push_back(WrittenKeyFile(root, [](RegKey& key) {
    Set(key, u"", u"Gone", String());
    key.DeleteValue(u"Gone");
  }));
  files.push_back(WrittenKeyFile(root, [](RegKey& key) {
    Set(key, u"", u"Name", String(u"a \"quoted\" text"));
    Set(key, u"", u"Port", uint32_t{8765});
    Set(key, u"", u"Size", uint64_t{0x123456789ABCDEF0});
  }));
  files.push_back(WrittenKeyFile(root, [](RegKey& key) {
    Set(key, u"Lists", u"Empty", std::vector<String>{});
    Set(key, u"Lists", u"Lines", std::vector<String>{u"a", u"", u"b"});
    Set(key, u"Bytes\\Deeper", u"Blob", std::vector<uint8_t>{0, 1, 2, 0xFF});
    Set(key, u"Bytes\\Deeper", u"None", std::vector<uint8_t>{});
    Set(key, u"Bytes", u"Typed", Common::TypedBinaryValue{0x1F, {7, 8, 9}});
    Set(key, u"Bytes", u"TypedEmpty", Common::TypedBinaryValue{0xABCDEF01, {}});
  }));
  rmdir(root.c_str());

  FuzzSeeds::SeedWriter seeds(argv[1]);
  bool written = true;
  for (const std::string& file : files) {
    if (file.empty()) {
      return 1;
    }
    written &= seeds.Write(file);
  }
  // The richest file again in binary form, which the loader reads as well.
  const FuzzSeeds::MemoryLoad loaded = FuzzSeeds::LoadFromMemory(files.back());
  if (!loaded.Loaded) {
    return 1;
  }
  written &= seeds.Write(XmlTesting::SaveToMemory(loaded.Document.get(), XmlSaveBinary).Bytes);
  written &= seeds.Write(
      "<registry name=\"Fuzz\"><setting name=\"Other\"><value name=\"In\" "
      "type=\"TString\">plain</value></setting><value name=\"NoType\">\"x\"</value>"
      "<value name=\"Half\" type=\"TString\">a\"b</value><key><value name=\"port\" "
      "type=\"Tdword\"> 12</value></key><key name=\"PORT\"/></registry>");
  return written ? 0 : 1;
}
