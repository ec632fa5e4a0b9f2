/*
 * Checks the message catalog on three levels: the bytes of the built-in blob, lookups while
 * translated blobs come and go, and the first lookup of a process. Test catalogs are built in
 * memory, written below a temporary resource root and loaded when a language change notifies the
 * catalog. The current catalog is shared by the whole process, so the tests of translated texts
 * put language and root back afterwards. Checks that need an unsubscribed catalog or its exit
 * handlers run in child processes and report through the exit code.
 */
#include "common/catalog.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "catalog_blob.h"
#include "current_catalog.h"
#include "resource_api.h"
#include "resource_api_testing.h"
#include "testing/catalog_text_bytes.h"
#include "testing/temp_dir.h"
#include "testing/thread_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Comes to 3256. The literal 812 stands here instead of MessageCount, so a changed message count
// shows up as failing tests.
constexpr size_t TableEnd = 8 + 4 * 812;

uint32_t ReadU32(const uint8_t* p) {
  // The casts precede the shifts because a uint8_t is promoted to int, and a top byte of 0x80 or
  // more shifted by 24 would not fit in it.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void WriteU32(Bytes& blob, size_t at, uint32_t value) {
  if (at + 4 > blob.size()) {
    ADD_FAILURE() << "write at " << at << " past " << blob.size();
    return;
  }
  for (int i = 0; i < 4; ++i) {
    // Lowest byte first: 817 is 0x331 and becomes 31 03 00 00.
    blob[at + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// Offset of the text of message id, from its entry.
size_t TextOffset(const uint8_t* blob, uint32_t id) {
  size_t entry = 8 + 4 * id;
  return entry + ReadU32(blob + entry);
}

// A well-formed catalog: the given texts, one empty text shared by every
// other id, each text stored once per id in id order.
Bytes BuildCatalog(const std::map<uint32_t, std::u16string>& texts) {
  // The zeroed table is laid out first, so the first appended text gets offset 3256 and each text
  // lies behind its entry, as the unsigned distances require.
  Bytes blob(TableEnd, 0);
  WriteU32(blob, 4, 817);
  using CatalogTesting::AppendCatalogText;
  size_t empty = AppendCatalogText(blob, u"");
  for (uint32_t id = 0; id < 812; ++id) {
    auto found = texts.find(id);
    size_t offset = found == texts.end() ? empty : AppendCatalogText(blob, found->second);
    // With a single text for id 33, the empty text fills bytes 3256 and 3257 and the other starts
    // at 3258; entry 33 at byte 140 then gets 3258 - 140 = 3118.
    WriteU32(blob, 8 + 4 * id, static_cast<uint32_t>(offset - (8 + 4 * id)));
  }
  WriteU32(blob, 0, static_cast<uint32_t>(blob.size()));
  return blob;
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(file.good()) << path;
}

std::u16string Text(uint32_t id) {
  const char16_t* text = GetMessage(id);
  // A null lookup becomes a visible marker, because a string must not be constructed from a null
  // pointer.
  return text ? std::u16string(text) : u"<null>";
}

bool IsBuiltinText(const char16_t* text) {
  const uint8_t* builtin = Common::Detail::BuiltinCatalog();
  auto address = reinterpret_cast<const uint8_t*>(text);
  return address >= builtin && address < builtin + ReadU32(builtin);
}

// ---------------------------------------------------------------------------
// The built-in blob, byte by byte.

TEST(BuiltinCatalog, HeaderHoldsSizeAndIdentity) {
  const uint8_t* blob = Common::Detail::BuiltinCatalog();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(blob) % 4, 0u);
  uint32_t size = ReadU32(blob);
  EXPECT_GT(size, TableEnd);
  EXPECT_EQ(size % 2, 0u);
  const uint8_t identity[] = {0x31, 0x03, 0x00, 0x00};  // 817
  EXPECT_EQ(std::memcmp(blob + 4, identity, 4), 0);
}

TEST(BuiltinCatalog, FirstTextFollowsTheTableAndEmptyTextIsShared) {
  const uint8_t* blob = Common::Detail::BuiltinCatalog();
  // Entry 0 at byte 8 points 3248 bytes on: byte 3256, right after the table.
  const uint8_t firstEntry[] = {0xB0, 0x0C, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(blob + 8, firstEntry, 4), 0);
  // Message 0 has no text: the first text is the empty one, shared by all
  // ids without a text.
  EXPECT_EQ(blob[3256], 0);
  EXPECT_EQ(blob[3257], 0);
  for (uint32_t id : {0u, 1u, 18u, 20u, 34u, 500u, 811u}) {
    EXPECT_EQ(TextOffset(blob, id), 3256u) << "id " << id;
  }
  // The last entry's value is its own distance to byte 3256.
  const uint8_t lastEntry[] = {0x04, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(blob + 8 + 4 * 811, lastEntry, 4), 0);
}

TEST(BuiltinCatalog, EntryLeadsToUtf16LeText) {
  const uint8_t* blob = Common::Detail::BuiltinCatalog();
  // clang-format off
  const uint8_t notEnoughMemory[] = {
      'N', 0, 'o', 0, 't', 0, ' ', 0, 'e', 0, 'n', 0, 'o', 0, 'u', 0, 'g', 0, 'h', 0,
      ' ', 0, 'm', 0, 'e', 0, 'm', 0, 'o', 0, 'r', 0, 'y', 0, '.', 0, 0,   0};
  // clang-format on
  size_t offset = TextOffset(blob, 33);
  ASSERT_LE(offset + sizeof notEnoughMemory, ReadU32(blob));
  EXPECT_EQ(std::memcmp(blob + offset, notEnoughMemory, sizeof notEnoughMemory), 0);
  EXPECT_EQ(offset % 2, 0u);
}

TEST(BuiltinCatalog, EqualTextsAreStoredOnce) {
  const uint8_t* blob = Common::Detail::BuiltinCatalog();
  EXPECT_EQ(TextOffset(blob, Common::Msg::ErrorLower),
            TextOffset(blob, Common::Msg::TraceLevelError));
}

TEST(BuiltinCatalog, EveryTextEndsInsideTheBlobAndTheLastEndsIt) {
  const uint8_t* blob = Common::Detail::BuiltinCatalog();
  uint32_t size = ReadU32(blob);
  size_t furthestEnd = 0;
  for (uint32_t id = 0; id < 812; ++id) {
    size_t unit = TextOffset(blob, id);
    // The bound is tested before the two bytes are read, so a missing terminator stops the scan at
    // the end of the blob and fails the assertion below.
    while (unit + 2 <= size && (blob[unit] | blob[unit + 1]) != 0) {
      unit += 2;
    }
    ASSERT_LE(unit + 2, size) << "id " << id;
    furthestEnd = std::max(furthestEnd, unit + 2);
  }
  // The furthest end counts, not that of the last id, since id 811 uses the shared empty text at
  // 3256. Equality means that nothing follows the last terminator.
  EXPECT_EQ(furthestEnd, size);
}

TEST(BuiltinCatalog, PassesTheCheckForLoadedCatalogs) {
  const uint8_t* blob = Common::Detail::BuiltinCatalog();
  EXPECT_TRUE(Common::Detail::IsAcceptableCatalog(blob, ReadU32(blob)));
  EXPECT_FALSE(Common::Detail::IsAcceptableCatalog(blob, ReadU32(blob) - 2));
}

TEST(BuiltinCatalog, HoldsTheRuntimeTexts) {
  const struct {
    uint32_t id;
    std::u16string text;
  } cases[] = {
      {19, u"{0} (build {1}){2, choice, 1#\n\n{3}}"},
      {26, u"Cannot load the dynamic library."},
      {27, u"function"},
      {28, u"Error"},
      {29, u"file"},
      {30, u"line"},
      {31, u"error"},
      {32, u"Success"},
      {33, u"Not enough memory."},
      {37, u"Cannot find the symbol in the dynamic library."},
      {42, u"critical error"},
      {43, u"debug"},
      {44, u"error"},
      {45, u"information"},
      {46, u"warning"},
  };
  // Goes through GetMessage, so the built-in catalog must be the current one when this runs.
  for (const auto& c : cases) {
    EXPECT_EQ(Text(c.id), c.text) << "id " << c.id;
    EXPECT_TRUE(IsBuiltinText(GetMessage(c.id))) << "id " << c.id;
  }
}

// ---------------------------------------------------------------------------
// Lookups.

TEST(GetMessage, IdsPastTheTableGiveNull) {
  // 812 is the first id without an entry: byte 8 + 4 * 812 = 3256 already belongs to the texts.
  EXPECT_EQ(GetMessage(812), nullptr);
  EXPECT_EQ(GetMessage(0xFFFFFFFF), nullptr);
}

TEST(GetMessage, KeepsErrno) {
  for (int value : {0, EDOM, ENOENT}) {
    errno = value;
    GetMessage(Common::Msg::Success);
    EXPECT_EQ(errno, value);
  }
}

TEST(IsInCurrentCatalog, CoversExactlyTheCurrentBlob) {
  const uint8_t* blob = Common::Detail::BuiltinCatalog();
  char16_t outside[] = u"Success";
  EXPECT_TRUE(Common::Detail::IsInCurrentCatalog(GetMessage(Common::Msg::Success)));
  EXPECT_TRUE(Common::Detail::IsInCurrentCatalog(blob));
  EXPECT_TRUE(Common::Detail::IsInCurrentCatalog(blob + ReadU32(blob) - 1));
  EXPECT_FALSE(Common::Detail::IsInCurrentCatalog(blob + ReadU32(blob)));
  EXPECT_FALSE(Common::Detail::IsInCurrentCatalog(outside));
  EXPECT_FALSE(Common::Detail::IsInCurrentCatalog(nullptr));
}

// ---------------------------------------------------------------------------
// Translated catalogs through the resource library.

constexpr std::u16string_view FrenchMemory = u"M\u00e9moire insuffisante.";
constexpr std::u16string_view GermanMemory = u"Nicht gen\u00fcgend Speicher.";

// Installs catalogs under a private resource root and returns the process to
// English and the default root afterwards, so later tests see the built-in
// catalog again.
class TranslatedCatalog : public testing::Test {
 protected:
  // Subscribing comes before any language change, so each SetLanguage in a test reloads the
  // catalog through its handler. The files written here take effect only with such a change.
  void SetUp() override {
    GetMessage(Common::Msg::Success);  // subscribes, if no test did yet
    ResourceApi::SetResourceRoot(Resources.Path().c_str());
    Install("fr", BuildCatalog({{33, std::u16string(FrenchMemory)}, {28, u"Erreur"}}));
    Install("de", BuildCatalog({{33, std::u16string(GermanMemory)}}));
  }
  void TearDown() override {
    // Resources is a member and is destroyed only after TearDown, so the root no longer names its
    // directory by then.
    ResourceApi::SetLanguage(nullptr);
    ResourceApi::SetResourceRoot(nullptr);
  }
  void Install(const std::string& language, const Bytes& blob) {
    WriteFile(Resources / (language + "/talvern.msg"), blob);
  }

  Testing::TempDir Resources;
};

TEST_F(TranslatedCatalog, AcceptedBlobReplacesTheTextsUntilTheLanguageGoes) {
  ResourceApi::SetLanguage("fr");
  EXPECT_EQ(Text(33), FrenchMemory);
  EXPECT_EQ(Text(28), u"Erreur");
  EXPECT_EQ(Text(32), u"");  // no text in this catalog: its own empty text
  EXPECT_FALSE(IsBuiltinText(GetMessage(33)));
  EXPECT_TRUE(Common::Detail::IsInCurrentCatalog(GetMessage(33)));
  EXPECT_FALSE(Common::Detail::IsInCurrentCatalog(Common::Detail::BuiltinCatalog()));

  ResourceApi::SetLanguage("de");
  EXPECT_EQ(Text(33), GermanMemory);

  ResourceApi::SetLanguage("");
  EXPECT_EQ(Text(33), u"Not enough memory.");
  EXPECT_TRUE(IsBuiltinText(GetMessage(33)));
}

TEST_F(TranslatedCatalog, MissingCatalogFallsBackToEnglish) {
  ResourceApi::SetLanguage("fr");
  ASSERT_EQ(Text(33), FrenchMemory);
  // No catalog is installed for this language. Starting from French shows that a failed load
  // replaces the previous translation instead of leaving it in place.
  ResourceApi::SetLanguage("it");
  EXPECT_EQ(Text(33), u"Not enough memory.");
  EXPECT_TRUE(IsBuiltinText(GetMessage(33)));
}

TEST_F(TranslatedCatalog, MalformedBlobsFallBackToEnglish) {
  // The cases below are cut from or alter copies of this blob. Its text of 33 starts at 3258 and
  // takes 8 bytes, so the blob has 3266.
  const Bytes good = BuildCatalog({{33, u"bad"}});
  const size_t entry33 = 8 + 4 * 33;
  const struct {
    const char* name;
    Bytes blob;
  } cases[] = {
      {"empty file", {}},
      {"header only", Bytes(good.begin(), good.begin() + 8)},
      {"size field too large",
       [&] {
         Bytes b = good;
         WriteU32(b, 0, static_cast<uint32_t>(b.size() + 2));
         return b;
       }()},
      {"size field too small",
       [&] {
         Bytes b = good;
         WriteU32(b, 0, static_cast<uint32_t>(b.size() - 2));
         return b;
       }()},
      {"identity 818",
       [&] {
         Bytes b = good;
         WriteU32(b, 4, 818);
         return b;
       }()},
      {"truncated entry table",
       [&] {
         Bytes b(good.begin(), good.begin() + 8 + 4 * 100);
         // The size field is made to match the 408 bytes, so that only the comparison with the
         // table end, 3256, can reject the blob.
         WriteU32(b, 0, static_cast<uint32_t>(b.size()));
         for (uint32_t id = 0; id < 100; ++id) {
           WriteU32(b, 8 + 4 * id, 0);  // each entry "points" at itself
         }
         return b;
       }()},
      {"entry past the end",
       [&] {
         Bytes b = good;
         WriteU32(b, entry33, static_cast<uint32_t>(b.size()));
         return b;
       }()},
      {"entry far past the end",
       [&] {
         Bytes b = good;
         // 140 + 0xFFFFFFF0 would wrap to 124 in 32 bits, which lies inside the blob; the check
         // adds in 64 bits and finds the entry out of range.
         WriteU32(b, entry33, 0xFFFFFFF0u);
         return b;
       }()},
      {"entry at the last byte",
       [&] {
         Bytes b = good;
         // Leads to byte 3265, where one byte is left, too few for a UTF-16 unit; the range check
         // rejects it before alignment is looked at.
         WriteU32(b, entry33, static_cast<uint32_t>(b.size() - 1 - entry33));
         return b;
       }()},
      {"entry at an odd byte",
       [&] {
         Bytes b = good;
         // 3119 instead of 3118 leads to byte 3259, which is in range but misaligned.
         WriteU32(b, entry33, ReadU32(b.data() + entry33) + 1);
         return b;
       }()},
      {"last text without terminator",
       [&] {
         Bytes b = good;  // the text of 33 is the last one
         // Drops the two zero bytes, and the size field follows. Only the scan for a terminator,
         // which runs from 3258 to the new end at 3264, can reject this blob.
         b.resize(b.size() - 2);
         WriteU32(b, 0, static_cast<uint32_t>(b.size()));
         return b;
       }()},
  };
  for (const auto& c : cases) {
    // Each case starts from a loaded French catalog, so English afterwards proves that the bad
    // blob led back to the built-in one.
    ResourceApi::SetLanguage("fr");
    ASSERT_EQ(Text(33), FrenchMemory) << c.name;
    Install("bad", c.blob);
    ResourceApi::SetLanguage("bad");
    EXPECT_EQ(Text(33), u"Not enough memory.") << c.name;
    EXPECT_TRUE(IsBuiltinText(GetMessage(33))) << c.name;
  }
  // The unaltered blob is accepted, so the cases above fail on their flaw.
  Install("bad", good);
  ResourceApi::SetLanguage("bad");
  EXPECT_EQ(Text(33), u"bad");
}

TEST_F(TranslatedCatalog, TextsSharedAndOverlappingAreAccepted) {
  // Ids 33 and 28 share one text, and 29 starts inside it: its tail "ared".
  Bytes blob = BuildCatalog({{33, u"shared"}});
  size_t shared = TextOffset(blob.data(), 33);
  WriteU32(blob, 8 + 4 * 28, static_cast<uint32_t>(shared - (8 + 4 * 28)));
  // With the shared text at 3258, entry 29 at byte 124 gets 3262 - 124 = 3138, two units past the
  // start. The check skips this start, as it lies before the terminator already found at 3270.
  WriteU32(blob, 8 + 4 * 29, static_cast<uint32_t>(shared + 4 - (8 + 4 * 29)));
  Install("xx", blob);
  ResourceApi::SetLanguage("xx");
  EXPECT_EQ(Text(33), u"shared");
  EXPECT_EQ(Text(28), u"shared");
  EXPECT_EQ(Text(29), u"ared");
}

TEST_F(TranslatedCatalog, TextFromBeforeALanguageChangeStaysInItsLanguage) {
  ResourceApi::SetLanguage("fr");
  const char16_t* french = GetMessage(33);
  ResourceApi::SetLanguage("de");
  EXPECT_EQ(Text(33), GermanMemory);
  ResourceApi::SetLanguage("");
  EXPECT_EQ(Text(33), u"Not enough memory.");
  // Still readable (the address sanitizer would see a freed blob) and still French.
  EXPECT_EQ(std::u16string(french), FrenchMemory);
}

TEST_F(TranslatedCatalog, ConcurrentLanguageChangesAndLookups) {
  constexpr int Changes = 60;
  std::atomic<bool> changing{true};
  std::atomic<int> unexpected{0};
  auto changer = [](const char* first, const char* second) {
    for (int i = 0; i < Changes; ++i) {
      ResourceApi::SetLanguage(i % 2 ? first : second);
    }
  };
  auto reader = [&] {
    while (changing.load()) {
      std::u16string text = Text(33);
      // A lookup during a reload reads either the old blob or the new one, both complete. English
      // belongs to the empty language.
      if (text != FrenchMemory && text != GermanMemory && text != u"Not enough memory.") {
        unexpected.fetch_add(1);
      }
      // The result depends on timing, as the catalog may change between the two calls; only the
      // concurrent access matters.
      Common::Detail::IsInCurrentCatalog(GetMessage(28));
    }
  };
  {
    // The readers are joined at the end of the outer block, when changing is already false; the
    // inner block joins the changers before that. Joining the readers while changing is still true
    // would never end.
    std::jthread readerA(reader);
    std::jthread readerB(reader);
    {
      std::jthread changerA(changer, "fr", "de");
      std::jthread changerB(changer, "de", "");
    }
    changing.store(false);
  }
  EXPECT_EQ(unexpected.load(), 0);
  // Each changer ends on its first language, French or German, and their timing decides which one
  // stays, so a known language is set for the last check.
  ResourceApi::SetLanguage("de");
  EXPECT_EQ(Text(33), GermanMemory);
}

// ---------------------------------------------------------------------------
// The first lookup of a process.

// Runs in a death-test child, a fresh process whose catalog has not yet
// subscribed; exits 0 when every check held, else prints the failure.
[[noreturn]] void ExitWithResult(const std::string& failure) {
  // Either std::exit below runs the exit handlers, the catalog's included, but does not destroy
  // the caller's locals.
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    std::exit(1);
  }
  std::exit(0);
}

// A resource root that holds a French catalog, with French the current
// language, for as long as it lives.
class FrenchResources {
 public:
  FrenchResources() {
    // File and root are in place before the language is set. In a process that has not subscribed
    // yet, the first GetMessage then does the loading.
    WriteFile(Dir / "fr/talvern.msg", BuildCatalog({{33, std::u16string(FrenchMemory)}}));
    ResourceApi::SetResourceRoot(Dir.Path().c_str());
    ResourceApi::SetLanguage("fr");
  }

 private:
  Testing::TempDir Dir;
};

TEST(FirstLookup, LoadsTheCatalogOfTheCurrentLanguage) {
  EXPECT_EXIT(
      {
        std::string failure;
        {
          FrenchResources resources;
          if (Text(33) != FrenchMemory) {
            failure = "the first lookup did not load the current language";
          }
          ResourceApi::SetLanguage(nullptr);
          if (failure.empty() && Text(33) != u"Not enough memory.") {
            failure = "a later language event did not reach the catalog";
          }
        }
        ExitWithResult(failure);
      },
      testing::ExitedWithCode(0), "");
}

// Texts are looked up from noexcept code (error constructors), so a stop
// that is pending on the looking-up thread must wait until the first lookup
// has loaded its catalog, or the unwinding would end the process.
TEST(FirstLookup, APendingStopWaitsUntilTheCatalogIsLoaded) {
  EXPECT_EXIT(
      {
        FrenchResources resources;
        std::binary_semaphore ready(0);
        std::binary_semaphore stopRequested(0);
        std::u16string seen;
        std::atomic<bool> left{false};
        auto lookUp = [&] {
          const ThreadTesting::LeavingMark leaving{left};
          // Keeps the stop from acting while the thread waits on the semaphore, so that it is
          // still pending when the lookup starts.
          pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
          ready.release();
          stopRequested.acquire();
          // Enabling does not itself carry out the pending stop: with deferred cancellation, the
          // default, it waits for a cancellation point such as a file read, and the lookup reads
          // files.
          pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
          seen = Text(33);
          // Gives the pending stop its place to act, after the text is stored; had the thread left
          // earlier, seen would still be empty.
          pthread_testcancel();
        };
        using LookUp = decltype(lookUp);
        pthread_t thread;
        if (pthread_create(
                &thread, nullptr,
                [](void* argument) -> void* {
                  (*static_cast<LookUp*>(argument))();
                  return nullptr;
                },
                &lookUp) != 0) {
          ExitWithResult("no thread");
        }
        ready.acquire();
        pthread_cancel(thread);
        stopRequested.release();
        void* result = nullptr;
        pthread_join(thread, &result);
        ExitWithResult(result != PTHREAD_CANCELED || !left ? "the thread was not stopped"
                       : seen != FrenchMemory              ? "the lookup did not finish"
                                                           : "");
      },
      testing::ExitedWithCode(0), "");
}

// errno is copied right after the lookup, before the comparisons and string building could alter
// it.
TEST(FirstLookup, KeepsErrnoThroughSubscriptionAndAFailedLoad) {
  EXPECT_EXIT(
      {
        std::string failure;
        {
          Testing::TempDir resources;  // holds no catalog: the load fails
          ResourceApi::SetResourceRoot(resources.Path().c_str());
          ResourceApi::SetLanguage("fr");
          errno = EDOM;
          const char16_t* text = GetMessage(33);
          int after = errno;
          if (after != EDOM) {
            failure = "errno changed to " + std::to_string(after);
          } else if (!text || std::u16string(text) != u"Not enough memory.") {
            failure = "no English text after a failed load";
          }
        }
        ExitWithResult(failure);
      },
      testing::ExitedWithCode(0), "");
}

// The failed attempt makes SubscribeOnce clear SubscriptionStarted, and that lookup returns the
// built-in text. The second lookup subscribes and loads French; the third finds Subscribed set, so
// exactly one handler must be registered.
TEST(FirstLookup, AFailedSubscriptionIsTriedAgainByTheNextLookup) {
  EXPECT_EXIT(
      {
        std::string failure;
        {
          FrenchResources resources;
          ResourceApi::Testing::FailSubscriptions(1);
          const std::u16string whileFailing = Text(33);
          const std::u16string afterwards = Text(33);
          Text(33);  // subscribed now: no lookup subscribes again
          const size_t subscriptions = ResourceApi::Testing::RegisteredHandlers().size();
          ResourceApi::SetLanguage(nullptr);
          if (whileFailing != u"Not enough memory.") {
            failure = "a failed subscription gave a translated text";
          } else if (afterwards != FrenchMemory) {
            failure = "the next lookup did not subscribe again";
          } else if (subscriptions != 1) {
            failure = std::to_string(subscriptions) + " subscriptions instead of one";
          } else if (Text(33) != u"Not enough memory.") {
            failure = "a language event after the retry did not reach the catalog";
          }
        }
        ExitWithResult(failure);
      },
      testing::ExitedWithCode(0), "");
}

// What a language change that began before exit unsubscribed the catalog
// still calls; handed on to the check that runs after the catalog's own exit
// handlers. Never destroyed, as it is read at exit.
std::vector<ResourceApi::LanguageHandler>& LateHandlers() {
  static auto* handlers = new std::vector<ResourceApi::LanguageHandler>;
  return *handlers;
}

// Registered before the first lookup, so it runs after the catalog's exit
// handlers: delivers the late event, then fails the process when it reopened
// the resource module or changed the catalog.
void DeliverLateLanguageEventAndCheck() {
  // Exit handlers run in reverse order of registration, so the catalog is unsubscribed and its
  // module closed by now. OnLanguageChanged finds ClosedAtExit set and leaves the catalog as it
  // is.
  for (ResourceApi::LanguageHandler handler : LateHandlers()) {
    handler();
  }
  // The French text must still be readable although its FrenchResources is gone: the accepted blob
  // is in memory and never freed.
  const char* failure = nullptr;
  if (ResourceApi::Testing::OpenModuleCount() != 0) {
    failure = "a resource module is open after exit";
  } else if (Text(33) != FrenchMemory) {
    failure = "a language event after exit changed the catalog";
  }
  if (failure) {
    std::fprintf(stderr, "%s\n", failure);
    // std::exit must not be called again from an exit handler; _exit ends the process at once,
    // with status 1 in place of the one already given.
    _exit(1);
  }
}

// The handlers are copied before exit, because the catalog unsubscribes there. One open module is
// required first; otherwise finding none at the end would prove nothing.
TEST(FirstLookup, ALanguageEventAfterExitOpensNothing) {
  EXPECT_EXIT(
      {
        std::string failure;
        std::atexit(&DeliverLateLanguageEventAndCheck);
        {
          FrenchResources resources;
          if (Text(33) != FrenchMemory) {
            failure = "the first lookup did not load the current language";
          } else if (ResourceApi::Testing::OpenModuleCount() != 1) {
            failure = "the catalog holds no resource module";
          }
          LateHandlers() = ResourceApi::Testing::RegisteredHandlers();
        }
        ExitWithResult(failure);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
