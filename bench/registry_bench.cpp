// The cost of reading one setting through the registry, the way the
// certificate check reads "TrustedCertificates": RegistryReadValueFromPath
// answers from the process's read cache while the key file and its
// directory stat as they did, and otherwise builds a registry, loads the key
// file, finds the value and converts it. Cold reads follow a change of the
// file (a fresh inode through a rename, as a writer leaves it), so each
// checks the cache and then reads the file; warm reads find it as the last
// read left it and are answered from the cache. Beside them in the same run:
// the two stats a warm read makes, loading the same file with
// xml_load_document alone, and a plain open, read and close of it. And the
// write-back of a key file of 100 values: one value changed, the file
// locked, read again, merged, written to a temporary file, synced and
// renamed into place.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "common/registry/registry.h"
#include "common/registry/registry_testing.h"
#include "common/utf_conversion.h"
#include "file/posix_dir.h"
#include "xml/xml_reader.h"

namespace {

const String SettingsPath = u"Software\\Korvane\\YOL\\Settings";

// A temporary machine root holding YOL.config with its "Settings" key: the
// value read and 99 others beside it.
class RegistryFixture {
 public:
  RegistryFixture() {
    char pattern[] = "/tmp/registry_bench.XXXXXX";
    Root = mkdtemp(pattern);
    Common::Testing::SetRegistryRoots(Utf8ToUtf16(Root), Utf8ToUtf16(Root));
    std::unique_ptr<Common::RegKey> key;
    Check(Common::OpenRegistryKey(Common::HKEY_LOCAL_MACHINE, u"Software\\Korvane", key));
    std::unique_ptr<Common::RegKey> settings;
    Check(key->CreateSubkey(u"YOL\\Settings", settings));
    Check(Common::RegistryWriteValueToKey(*settings, u"TrustedCertificates",
                                          String(u"3F2A9C0B17D4E6F8A1B2C3D4E5F60718293A4B5C")));
    for (int i = 0; i < 99; ++i) {
      Check(Common::RegistryWriteValueToKey(*settings, u"Value" + Utf8ToUtf16(std::to_string(i)),
                                            static_cast<uint32_t>(i)));
    }
    settings.reset();
    key.reset();
    Age();
  }

  ~RegistryFixture() {
    Common::Testing::SetRegistryRoots(std::nullopt, std::nullopt);
    nftw(
        Root.c_str(), [](const char* path, const struct stat*, int, FTW*) { return remove(path); },
        16, FTW_DEPTH | FTW_PHYS);
  }

  std::string Directory() const { return Root; }
  std::string KeyFile() const { return Root + "/YOL.config"; }

  // Dates the key file and its directory an hour back: the cache does not
  // keep what it read from a file changed within the last seconds.
  void Age() const {
    const timespec past{time(nullptr) - 3600, 0};
    const timespec times[2] = {past, past};
    for (const std::string& path : {KeyFile(), Directory()}) {
      if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
        std::abort();
      }
    }
  }

  // Replaces the key file by a copy of itself, as a writer's rename does.
  void ReplaceKeyFile() const {
    const std::string copy = KeyFile() + ".copy";
    std::string bytes = ReadWhole(KeyFile());
    const int descriptor = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0 ||
        write(descriptor, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      std::abort();
    }
    close(descriptor);
    if (rename(copy.c_str(), KeyFile().c_str()) != 0) {
      std::abort();
    }
  }

  static std::string ReadWhole(const std::string& path) {
    std::string bytes;
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[4096];
    for (ssize_t done; descriptor >= 0 && (done = read(descriptor, buffer, sizeof buffer)) > 0;) {
      bytes.append(buffer, static_cast<size_t>(done));
    }
    if (descriptor >= 0) {
      close(descriptor);
    }
    return bytes;
  }

  static void Check(const Common::Error& error) {
    if (error) {
      std::fprintf(stderr, "registry error 0x%X\n", error.GetCode());
      std::abort();
    }
  }

 private:
  std::string Root;
};

void ReadSetting(benchmark::State& state, bool cold) {
  RegistryFixture fixture;
  const uint64_t uncachedBefore = Common::Testing::CountUncachedRegistryReads();
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      fixture.ReplaceKeyFile();
      state.ResumeTiming();
    }
    RegistryValue value;
    RegistryFixture::Check(Common::RegistryReadValueFromPath(
        Common::HKEY_LOCAL_MACHINE, SettingsPath, u"TrustedCertificates", value));
    benchmark::DoNotOptimize(value);
  }
  state.counters["uncached"] = benchmark::Counter(
      static_cast<double>(Common::Testing::CountUncachedRegistryReads() - uncachedBefore),
      benchmark::Counter::kAvgIterations);
}

void BM_ReadValueFromPathCold(benchmark::State& state) { ReadSetting(state, true); }
void BM_ReadValueFromPathWarm(benchmark::State& state) { ReadSetting(state, false); }

// Baseline: the stats of the directory and the key file that a warm read
// makes to see that nothing changed.
void BM_StatDirectoryAndKeyFile(benchmark::State& state) {
  RegistryFixture fixture;
  const std::string directory = fixture.Directory();
  const std::string keyFile = fixture.KeyFile();
  for (auto _ : state) {
    struct stat status {};
    benchmark::DoNotOptimize(stat(directory.c_str(), &status));
    benchmark::DoNotOptimize(stat(keyFile.c_str(), &status));
  }
}

// Baseline: the document load that every uncached read makes twice.
void BM_LoadKeyFileWithXmlLoadDocument(benchmark::State& state) {
  RegistryFixture fixture;
  std::unique_ptr<posix_dir> current = posix_dir::OpenCurrentDir();
  const String path = Utf8ToUtf16(fixture.KeyFile());
  for (auto _ : state) {
    std::unique_ptr<ri_file> file(current->OpenFile(path.c_str(), true));
    std::unique_ptr<xml_node> document;
    uint32_t line = 0;
    uint32_t column = 0;
    if (!file || !xml_load_document(document, *file, line, column)) {
      std::abort();
    }
    benchmark::DoNotOptimize(document);
  }
}

// Baseline: the system calls of reading the file once.
void BM_OpenReadCloseKeyFile(benchmark::State& state) {
  RegistryFixture fixture;
  const std::string path = fixture.KeyFile();
  for (auto _ : state) {
    benchmark::DoNotOptimize(RegistryFixture::ReadWhole(path));
  }
}

void BM_WriteBackKeyFileOf100Values(benchmark::State& state) {
  RegistryFixture fixture;
  uint32_t round = 0;
  for (auto _ : state) {
    std::unique_ptr<Common::RegKey> settings;
    RegistryFixture::Check(
        Common::OpenRegistryKey(Common::HKEY_LOCAL_MACHINE, SettingsPath, settings));
    RegistryFixture::Check(Common::RegistryWriteValueToKey(*settings, u"Value7", ++round));
    // Releasing the last handle writes the file back.
    settings.reset();
  }
  state.counters["bytes"] =
      static_cast<double>(RegistryFixture::ReadWhole(fixture.KeyFile()).size());
}

BENCHMARK(BM_ReadValueFromPathCold);
BENCHMARK(BM_ReadValueFromPathWarm);
BENCHMARK(BM_StatDirectoryAndKeyFile);
BENCHMARK(BM_LoadKeyFileWithXmlLoadDocument);
BENCHMARK(BM_OpenReadCloseKeyFile);
BENCHMARK(BM_WriteBackKeyFileOf100Values);

}  // namespace
