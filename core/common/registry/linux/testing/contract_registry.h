#pragma once

// A registry over a temporary directory for tests that use only the public
// interface: both roots point into it, key files are written and read by
// hand beside the registry.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/registry/registry.h"
#include "common/registry/registry_testing.h"
#include "common/utf_conversion.h"
#include "core/file/testing/file_text.h"
#include "testing/handle_names.h"
#include "testing/temp_dir.h"

namespace RegistryTesting {

// What every key file that the registry writes begins with.
inline const std::string KeyFileHead =
    "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n";

// The value of a named text parameter of the error's top node, or "(none)".
inline String ErrorParameter(const Common::Error& error, const char* name) {
  const Common::ErrorNode* node = error.GetNode();
  const char16_t* text = node ? node->Kind->GetWide(node, name) : nullptr;
  return text ? String(text) : String(u"(none)");
}

inline std::string ErrorParameterNames(const Common::Error& error) {
  const Common::ErrorNode* node = error.GetNode();
  return node ? node->Kind->GetParamNames(node) : std::string();
}

class ContractRegistry : public ::testing::Test {
 protected:
  ContractRegistry() {
    Common::Testing::SetRegistryRoots(::Utf8ToUtf16(MachineRoot), ::Utf8ToUtf16(UserRoot));
  }
  ~ContractRegistry() override { Common::Testing::SetRegistryRoots(std::nullopt, std::nullopt); }

  // The key at path of a new registry; null (and a failure) when it does
  // not open.
  std::unique_ptr<Common::RegKey> Open(uint32_t root, const String& path) {
    std::unique_ptr<Common::RegKey> key;
    const Common::Error error = Common::OpenRegistryKey(root, path, key);
    EXPECT_FALSE(error) << std::hex << error.GetCode();
    return key;
  }
  std::unique_ptr<Common::RegKey> Vendor() {
    return Open(Common::HKEY_LOCAL_MACHINE, u"Software\\Korvane");
  }

  // The subkey at path below key, created where missing.
  static std::unique_ptr<Common::RegKey> Create(Common::RegKey& key, const String& path) {
    std::unique_ptr<Common::RegKey> subkey;
    const Common::Error error = key.CreateSubkey(path, subkey);
    EXPECT_FALSE(error) << std::hex << error.GetCode();
    return subkey;
  }

  std::string MachineFile(const std::string& keyName) const {
    return MachineRoot + "/" + keyName + ".config";
  }

  // Writes contents as the whole file at path, making its directory.
  static void WriteFile(const std::string& path, const std::string& contents) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FileTesting::WriteWhole(path, contents);
  }
  static std::string ReadFile(const std::string& path) { return FileTesting::ReadWhole(path); }
  static bool Exists(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
  }

  ::Testing::TempDir Temp;
  const std::string MachineRoot = Temp / "etc/Korvane";
  const std::string UserRoot = Temp / "home/.Korvane";
};

}  // namespace RegistryTesting
