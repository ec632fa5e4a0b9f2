// Reads by path answered from the process's read cache: served again while
// the key files and their directory are unchanged, read anew as soon as any
// of them changed, whoever changed it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/registry/registry.h"
#include "common/registry/registry_errors.h"
#include "common/registry/registry_testing.h"
#include "common/utf_conversion.h"
#include "core/file/testing/child_process.h"
#include "read_cache.h"
#include "testing/temp_dir.h"

namespace Common {
namespace {

const String SettingsPath = u"Software\\Korvane\\YOL\\Settings";
const String Certificates = u"TrustedCertificates";

// A key file of one key with one text value; values of the same length give
// files of the same size.
std::string KeyFileText(const std::string& certificates) {
  return "<registry name=\"YOL\"><key name=\"Settings\">"
         "<value name=\"TrustedCertificates\" type=\"TString\">\"" +
         certificates +
         "\"</value>"
         "<value name=\"Broken\" type=\"Tdword\">\"4x\"</value>"
         "</key></registry>";
}

struct ReadOutcome {
  uint32_t Code = 0;
  RegistryValue Value;
};

// Public: the tables' change functions use it.
class ReadCache : public ::testing::Test {
 public:
  ReadCache() {
    Testing::SetRegistryRoots(Utf8ToUtf16(Temp.Path()), Utf8ToUtf16(Temp.Path()));
    WriteInPlace(KeyFileText("AAAA"));
    Age(0);
  }
  ~ReadCache() override { Testing::SetRegistryRoots(std::nullopt, std::nullopt); }

  std::string KeyFile() const { return Temp / "YOL.config"; }

  // Gives the key file and its directory modification times an hour and
  // offset seconds in the past, so that the cache may keep what they hold;
  // a different offset is a change of time alone.
  void Age(int offset) const {
    for (const std::string& path : {KeyFile(), Temp.Path()}) {
      SetModified(path, offset);
    }
  }

  static void SetModified(const std::string& path, int offset) {
    const timespec past{time(nullptr) - 3600 + offset, 0};
    const timespec times[2] = {past, past};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }

  // Rewrites the key file's bytes in the same inode.
  void WriteInPlace(const std::string& text) const {
    const int descriptor = open(KeyFile().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(ftruncate(descriptor, 0), 0);
    ASSERT_EQ(write(descriptor, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(descriptor);
  }

  static ReadOutcome Read(const String& path, const String& name) {
    ReadOutcome outcome;
    outcome.Code =
        RegistryReadValueFromPath(HKEY_LOCAL_MACHINE, path, name, outcome.Value).GetCode();
    return outcome;
  }

  static String ReadCertificates() {
    ReadOutcome outcome = Read(SettingsPath, Certificates);
    EXPECT_EQ(outcome.Code, 0U);
    const String* text = std::get_if<String>(&outcome.Value);
    return text ? *text : u"(not a text)";
  }

  // Through a registry of its own, released before returning, so the file
  // has been written back.
  static void WriteThroughRegistry(const String& name, const RegistryValue& value) {
    std::unique_ptr<RegKey> settings;
    ASSERT_FALSE(OpenRegistryKey(HKEY_LOCAL_MACHINE, SettingsPath, settings));
    ASSERT_FALSE(RegistryWriteValueToKey(*settings, name, value));
  }

  // The reads since the last call that were not answered from the cache.
  uint64_t SlowReads() {
    const uint64_t now = Testing::CountUncachedRegistryReads();
    const uint64_t since = now - CountedBefore;
    CountedBefore = now;
    return since;
  }

  ::Testing::TempDir Temp;
  uint64_t CountedBefore = Testing::CountUncachedRegistryReads();
};

TEST_F(ReadCache, KeepsValuesAndNotFoundButNoOtherFailure) {
  struct Case {
    const char* Label;
    String Path;
    String Name;
    uint32_t Code;
    bool Kept;
  };
  const Case cases[] = {
      {"value", SettingsPath, Certificates, 0, true},
      {"missing value", SettingsPath, u"Missing", RegistryErrorValueNotFound, true},
      {"missing key file", u"Software\\Korvane\\Other\\Settings", Certificates,
       RegistryErrorSubkeyNotFound, true},
      {"missing key in file", u"Software\\Korvane\\YOL\\Other", Certificates,
       RegistryErrorSubkeyNotFound, true},
      {"unmapped key", u"Software\\Elsewhere", Certificates, RegistryErrorSubkeyNotFound, true},
      {"value that does not parse", SettingsPath, u"Broken", RegistryErrorReadValue, false},
  };
  for (const Case& c : cases) {
    const ReadOutcome first = Read(c.Path, c.Name);
    EXPECT_EQ(first.Code, c.Code) << c.Label;
    EXPECT_EQ(SlowReads(), 1U) << c.Label;
    const ReadOutcome second = Read(c.Path, c.Name);
    EXPECT_EQ(second.Code, c.Code) << c.Label;
    EXPECT_EQ(second.Value, first.Value) << c.Label;
    EXPECT_EQ(SlowReads(), c.Kept ? 0U : 1U) << c.Label;
  }
  // Another spelling of the same names finds the same entry.
  const ReadOutcome otherCase = Read(u"SOFTWARE\\korvane\\yol\\SETTINGS", u"trustedcertificates");
  EXPECT_EQ(otherCase.Code, 0U);
  EXPECT_EQ(otherCase.Value, RegistryValue(String(u"AAAA")));
  EXPECT_EQ(SlowReads(), 0U);
}

TEST_F(ReadCache, ChangesOnDiskAreSeenAtOnce) {
  struct Case {
    const char* Label;
    void (*Change)(ReadCache& test);
    String Expected;
  };
  const Case cases[] = {
      {"written through another registry",
       [](ReadCache&) { WriteThroughRegistry(Certificates, String(u"BBBB")); }, u"BBBB"},
      // Same size and the old times: only the inode tells.
      {"replaced by a rename",
       [](ReadCache& test) {
         const std::string copy = test.Temp / "replacement";
         std::ofstream(copy) << KeyFileText("CCCC");
         SetModified(copy, 0);
         ASSERT_EQ(rename(copy.c_str(), test.KeyFile().c_str()), 0);
         test.Age(0);
       },
       u"CCCC"},
      // Same inode and size, another modification time.
      {"rewritten in place",
       [](ReadCache& test) {
         test.WriteInPlace(KeyFileText("DDDD"));
         test.Age(7);
       },
       u"DDDD"},
  };
  for (const Case& c : cases) {
    WriteInPlace(KeyFileText("AAAA"));
    Age(0);
    SlowReads();
    EXPECT_EQ(ReadCertificates(), u"AAAA") << c.Label;
    EXPECT_EQ(ReadCertificates(), u"AAAA") << c.Label;
    EXPECT_EQ(SlowReads(), 1U) << c.Label;
    c.Change(*this);
    EXPECT_EQ(ReadCertificates(), c.Expected) << c.Label;
  }
}

TEST_F(ReadCache, AKeyFileThatAppearsIsSeen) {
  const String newPath = u"Software\\Korvane\\New\\Settings";
  EXPECT_EQ(Read(newPath, Certificates).Code, RegistryErrorSubkeyNotFound);
  EXPECT_EQ(Read(newPath, Certificates).Code, RegistryErrorSubkeyNotFound);
  EXPECT_EQ(SlowReads(), 1U);

  std::ofstream(Temp / "New.config")
      << "<registry name=\"New\"><key name=\"Settings\">"
         "<value name=\"TrustedCertificates\" type=\"TString\">\"EEEE\"</value>"
         "</key></registry>";
  const ReadOutcome outcome = Read(newPath, Certificates);
  EXPECT_EQ(outcome.Code, 0U);
  EXPECT_EQ(outcome.Value, RegistryValue(String(u"EEEE")));
}

// Where the current user's keys lie follows the process's user and "HOME",
// so a read of them is kept for that user and that home only.
TEST_F(ReadCache, TheCurrentUsersKeysAreKeptPerHome) {
  const char* saved = std::getenv("HOME");
  const std::string savedHome = saved ? saved : "";
  auto read = [] {
    RegistryValue value;
    return RegistryReadValueFromPath(HKEY_CURRENT_USER, u"Missing", Certificates, value).GetCode();
  };
  setenv("HOME", "/first", 1);
  EXPECT_EQ(read(), RegistryErrorSubkeyNotFound);
  EXPECT_EQ(read(), RegistryErrorSubkeyNotFound);
  EXPECT_EQ(SlowReads(), 1U);
  setenv("HOME", "/second", 1);
  EXPECT_EQ(read(), RegistryErrorSubkeyNotFound);
  EXPECT_EQ(SlowReads(), 1U);
  if (saved) {
    setenv("HOME", savedHome.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

// A listing that failed part of the way, or could not begin (out of
// descriptors, say), may have missed the key: its "not found" is read again
// next time.
TEST_F(ReadCache, ANotFoundFromAFailedListingIsNotKept) {
  struct Case {
    const char* Label;
    int Call;
    int Failure;
  };
  const Case cases[] = {
      {"reading the entries failed", SYS_getdents64, EIO},
      {"opening the directory failed", SYS_openat, EMFILE},
  };
  for (const Case& c : cases) {
    const int failed = FileTesting::RunInChild([this, &c] {
      if (!FileTesting::FailCalls({c.Call}, c.Failure)) {
        return 1;
      }
      const String missing = u"Software\\Korvane\\Missing\\Settings";
      for (int i = 0; i < 2; ++i) {
        if (Read(missing, Certificates).Code != RegistryErrorSubkeyNotFound) {
          return 2;
        }
      }
      return SlowReads() == 2 ? 0 : 3;
    });
    EXPECT_EQ(failed, 0) << c.Label;
  }
}

TEST_F(ReadCache, ADeletedValueIsSeen) {
  EXPECT_EQ(ReadCertificates(), u"AAAA");
  EXPECT_EQ(ReadCertificates(), u"AAAA");
  EXPECT_EQ(SlowReads(), 1U);
  {
    std::unique_ptr<RegKey> settings;
    ASSERT_FALSE(OpenRegistryKey(HKEY_LOCAL_MACHINE, SettingsPath, settings));
    ASSERT_FALSE(settings->DeleteValue(Certificates));
  }
  EXPECT_EQ(Read(SettingsPath, Certificates).Code, RegistryErrorValueNotFound);
}

// A file changed within the file system's clock tick of a later change
// would keep its times; what was read from it is not kept.
TEST_F(ReadCache, AFileChangedJustNowIsReadAgain) {
  WriteInPlace(KeyFileText("FFFF"));
  EXPECT_EQ(ReadCertificates(), u"FFFF");
  EXPECT_EQ(ReadCertificates(), u"FFFF");
  EXPECT_EQ(SlowReads(), 2U);
  WriteInPlace(KeyFileText("GGGG"));
  EXPECT_EQ(ReadCertificates(), u"GGGG");
}

TEST_F(ReadCache, HoldsAtMost256EntriesDroppingTheOldest) {
  auto missing = [](int index) { return u"Missing" + Utf8ToUtf16(std::to_string(index)); };
  for (int index = 0; index < 300; ++index) {
    EXPECT_EQ(Read(SettingsPath, missing(index)).Code, RegistryErrorValueNotFound);
  }
  EXPECT_EQ(Testing::CountCachedRegistryReads(), 256U);
  SlowReads();
  EXPECT_EQ(Read(SettingsPath, missing(299)).Code, RegistryErrorValueNotFound);
  EXPECT_EQ(Read(SettingsPath, missing(44)).Code, RegistryErrorValueNotFound);
  EXPECT_EQ(SlowReads(), 0U);
  EXPECT_EQ(Read(SettingsPath, missing(43)).Code, RegistryErrorValueNotFound);
  EXPECT_EQ(SlowReads(), 1U);
  EXPECT_EQ(Testing::CountCachedRegistryReads(), 256U);
}

// A writer publishes each value once it is on disk (and aged, so that
// readers may keep it); a reader never sees one older than what was
// published before its read began.
TEST_F(ReadCache, ReadersNeverSeeAValueOlderThanTheLastWrite) {
  constexpr uint32_t Writes = 60;
  constexpr int Readers = 3;
  const String counter = u"Counter";
  WriteThroughRegistry(counter, uint32_t{0});
  Age(0);
  std::atomic<uint32_t> published{0};
  std::atomic<bool> stale{false};

  std::vector<std::thread> readers;
  for (int reader = 0; reader < Readers; ++reader) {
    readers.emplace_back([&] {
      while (published.load() < Writes && !stale.load()) {
        const uint32_t before = published.load();
        RegistryValue value;
        if (RegistryReadValueFromPath(HKEY_LOCAL_MACHINE, SettingsPath, counter, value) ||
            !std::holds_alternative<uint32_t>(value) || std::get<uint32_t>(value) < before) {
          stale = true;
        }
      }
    });
  }
  for (uint32_t round = 1; round <= Writes && !stale.load(); ++round) {
    WriteThroughRegistry(counter, round);
    Age(static_cast<int>(round));
    published = round;
  }
  published = Writes;
  for (std::thread& reader : readers) {
    reader.join();
  }
  EXPECT_FALSE(stale.load());
  SlowReads();
  RegistryValue last;
  ASSERT_FALSE(RegistryReadValueFromPath(HKEY_LOCAL_MACHINE, SettingsPath, counter, last));
  ASSERT_FALSE(RegistryReadValueFromPath(HKEY_LOCAL_MACHINE, SettingsPath, counter, last));
  EXPECT_EQ(last, RegistryValue(Writes));
  EXPECT_LE(SlowReads(), 1U);
}

// A read that was under way when the roots changed may have found the keys
// where they lay before; what it found is not kept past the clear.
TEST(ReadThroughCache, AReadOverlappingAClearIsNotKept) {
  const String path = u"Software\\Korvane\\ReadOverlappingAClear";
  const auto readAcrossAClear = [](uint32_t, const String&, const String&,
                                   RegistryValue& value) -> Error {
    Registry::ClearReadCache();
    value = String(u"before");
    return Error();
  };
  const auto readAfterIt = [](uint32_t, const String&, const String&,
                              RegistryValue& value) -> Error {
    value = String(u"after");
    return Error();
  };
  RegistryValue value;
  ASSERT_FALSE(Registry::ReadThroughCache(HKEY_LOCAL_MACHINE, path, Certificates, value,
                                          readAcrossAClear));
  EXPECT_EQ(value, RegistryValue(String(u"before")));
  ASSERT_FALSE(
      Registry::ReadThroughCache(HKEY_LOCAL_MACHINE, path, Certificates, value, readAfterIt));
  EXPECT_EQ(value, RegistryValue(String(u"after")));
  Registry::ClearReadCache();
}

}  // namespace
}  // namespace Common
