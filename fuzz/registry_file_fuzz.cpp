// A registry key file as another process or an editor may leave it: the
// bytes are put where the registry keeps the file of a key and the key is
// opened, so they reach the loader as every key file does. The key is then
// walked as callers walk it: every subkey opened, every value listed, read
// and looked up by its name (the first few also by their path), every
// refusal's text rendered. A key that
// only was read is never written back; then a value is set, so that the
// release merges the change with the file as it is on disk and replaces
// it, and what the registry wrote must load again. Each input leaves the
// directory as it found it, empty, and no descriptor open. Any assertion
// but the documented report of a root named otherwise than its key is a
// finding.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common/error_text.h"
#include "common/registry/registry.h"
#include "common/registry/registry_testing.h"
#include "common/utf_conversion.h"
#include "fuzz/assertion_finding.h"
#include "fuzz/process_resources.h"
#include "fuzz/xml_document_fuzzing.h"
#include "whole_file_reading.h"
#include "xml/xml_node.h"

namespace {

using Common::Error;
using Common::RegKey;
using Common::RegValue;

// The key of the file: a first-level key of the current user, kept in the
// user directory as ".hkcu_" + name + ".config".
const String KeyName = u"Fuzz";
const char* const KeyFile = "/.hkcu_Fuzz.config";

using FuzzSeeds::Require;

// Made once per process and removed at its exit; both registry roots point
// there, so the registry never touches the machine's own directories.
std::string& RootDirectory() {
  static std::string root;
  return root;
}

std::string KeyFilePath() { return RootDirectory() + KeyFile; }

void RemoveRootDirectory() { rmdir(RootDirectory().c_str()); }

struct Descriptor {
  explicit Descriptor(int value) : Value(value) {}
  ~Descriptor() {
    if (Value >= 0) {
      close(Value);
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Value;
};

void WriteKeyFile(const uint8_t* data, size_t size) {
  const Descriptor file(
      open(KeyFilePath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  Require(file.Value >= 0, "the key file is written");
  for (size_t written = 0; written < size;) {
    const ssize_t done = write(file.Value, data + written, size - written);
    Require(done > 0, "the key file is written");
    written += static_cast<size_t>(done);
  }
}

// The only entry of the root directory is the key file: nothing was written
// back, no temporary file stayed.
void RequireOnlyTheKeyFile() {
  const std::unique_ptr<DIR, int (*)(DIR*)> directory(opendir(RootDirectory().c_str()), closedir);
  Require(directory != nullptr, "the root directory lists");
  while (const dirent* entry = readdir(directory.get())) {
    const std::string name = entry->d_name;
    Require(name == "." || name == ".." || "/" + name == KeyFile,
            "reading a key leaves no file behind");
  }
}

// A name that a lookup takes as one component: a "\" would make it a path,
// and an empty component is a caller's fault.
bool IsOneComponent(const String& name) {
  return !name.empty() && name.find(u'\\') == String::npos;
}

// A key name that a path may hold: a key file may list others, such as
// "..", which no lookup takes.
bool IsKeyPathComponent(const String& name) {
  return IsOneComponent(name) && name != u"." && name != u".." && name.find(u'/') == String::npos;
}

void RenderRefusal(const Error& error) {
  if (error) {
    (void)Utf16ToUtf8(Common::GetErrorText(error));
  }
}

// Reads by path that an input may still make; see RequirePathReadAgrees.
int PathReadsLeft = 0;
constexpr int PathReadsPerInput = 8;

// A setting read by its path, as one is read on every connection: through
// a registry of its own and the process's read cache. It gives what a read
// from the key opened by that path gives. Each builds a registry and parses
// the file anew, so only the first few values of an input are read so.
void RequirePathReadAgrees(const String& path, const String& valueName) {
  if (path.empty() || PathReadsLeft == 0) {
    return;
  }
  --PathReadsLeft;
  RegistryValue byPath;
  const Error read =
      Common::RegistryReadValueFromPath(Common::HKEY_CURRENT_USER, path, valueName, byPath);
  std::unique_ptr<RegKey> key;
  Require(!Common::OpenRegistryKey(Common::HKEY_CURRENT_USER, path, key) && key != nullptr,
          "a listed key opens by its path");
  RegistryValue byKey;
  const Error direct = Common::RegistryReadValueFromKey(*key, valueName, byKey);
  Require(read.GetCode() == direct.GetCode() && (read || byPath == byKey),
          "a read by path gives what the key gives");
  RenderRefusal(read);
}

// path: the key's path below the root, empty when a name on the way is no
// single component.
void WalkValues(RegKey& key, const String& path) {
  const std::unique_ptr<RegKey::ValueIterator> values = key.CreateValueIterator();
  if (!values) {
    return;
  }
  for (; values->IsValid(); values->Next()) {
    const std::unique_ptr<RegValue> value = values->OpenCurrent();
    if (!value) {
      continue;
    }
    String name;
    RenderRefusal(value->GetName(name));
    RegistryValue content;
    RenderRefusal(value->GetValue(content));
    if (IsOneComponent(name)) {
      // Lookups ignore case and take the first match, which may be another
      // element of the same name; but a listed value is always found.
      RegistryValue byName;
      const Error found = Common::RegistryReadValueFromKey(key, name, byName);
      Require(found.GetCode() != Common::RegistryErrorValueNotFound, "a listed value is found");
      RenderRefusal(found);
      RequirePathReadAgrees(path, name);
    }
  }
}

// Key elements nest at most as deep as the loader accepts elements.
void WalkKey(RegKey& key, const String& path, size_t depth) {
  Require(depth <= XmlMaxDepth, "keys nest no deeper than elements");
  String name;
  RenderRefusal(key.GetName(name));
  WalkValues(key, path);
  const std::unique_ptr<RegKey::KeyIterator> subkeys = key.CreateKeyIterator();
  if (!subkeys) {
    return;
  }
  for (; subkeys->IsValid(); subkeys->Next()) {
    if (const std::unique_ptr<RegKey> subkey = subkeys->OpenCurrent()) {
      String subkeyName;
      const bool named = !subkey->GetName(subkeyName) && IsKeyPathComponent(subkeyName);
      WalkKey(*subkey, named && !path.empty() ? path + u'\\' + subkeyName : String(), depth + 1);
    }
  }
}

std::unique_ptr<RegKey> OpenKey() {
  std::unique_ptr<RegKey> key;
  const Error opened = Common::OpenRegistryKey(Common::HKEY_CURRENT_USER, KeyName, key);
  // Loading never fails: a file that does not load is an empty key.
  Require(!opened && key != nullptr, "the key of any file opens");
  return key;
}

std::string ReadKeyFile() { return Common::Registry::ReadWholeFile(KeyFilePath()); }

// The key file as the file system knows it. A write-back replaces the file
// by a rename, so it shows here even when it wrote the very bytes that were
// there.
struct FileIdentity {
  ino_t Inode = 0;
  off_t Size = 0;
  int64_t ModifiedNs = 0;
  int64_t ChangedNs = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

FileIdentity KeyFileIdentity() {
  struct stat status {};
  Require(stat(KeyFilePath().c_str(), &status) == 0, "the key file is there");
  return {status.st_ino, status.st_size,
          int64_t{status.st_mtim.tv_sec} * 1'000'000'000 + status.st_mtim.tv_nsec,
          int64_t{status.st_ctim.tv_sec} * 1'000'000'000 + status.st_ctim.tv_nsec};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzSeeds::AbortOnAssertions({"CurrentXmlData->getString(ATTR_NAME, String()) == name"});
  char pattern[] = "/tmp/fuzz_registry_file_XXXXXX";
  Require(mkdtemp(pattern) != nullptr, "a temporary directory is made");
  RootDirectory() = pattern;
  std::atexit(RemoveRootDirectory);
  const String root = Utf8ToUtf16(RootDirectory());
  Common::Testing::SetRegistryRoots(root, root);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t descriptorsBefore = FuzzSeeds::OpenDescriptorCount();
  WriteKeyFile(data, size);
  const FileIdentity asWritten = KeyFileIdentity();
  PathReadsLeft = PathReadsPerInput;
  WalkKey(*OpenKey(), KeyName, 1);
  RequireOnlyTheKeyFile();
  Require(KeyFileIdentity() == asWritten &&
              ReadKeyFile() == std::string_view(reinterpret_cast<const char*>(data), size),
          "a key that only was read is not written back");

  // A value of that name may be there already, more than once and under
  // other cases, so only its presence is certain after the write-back.
  const String valueName = u"Written";
  Require(!Common::RegistryWriteValueToKey(*OpenKey(), valueName, String(u"by the fuzzer")),
          "a value is set");
  RequireOnlyTheKeyFile();
  Require(FuzzSeeds::LoadFromMemory(ReadKeyFile()).Loaded, "a written key file loads");
  RegistryValue value;
  Require(Common::RegistryReadValueFromKey(*OpenKey(), valueName, value).GetCode() !=
              Common::RegistryErrorValueNotFound,
          "the value set is in the written file");
  // A run that is stopped leaves at most the empty directory.
  unlink(KeyFilePath().c_str());
  Require(FuzzSeeds::OpenDescriptorCount() == descriptorsBefore,
          "every descriptor of the key is closed");
  return 0;
}
