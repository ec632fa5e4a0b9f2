/*
 * Exercises the resource library through its public functions and test seams. The file tests write
 * a small tree in a temporary directory, open a handle by path, choose a language and compare the
 * loaded text; the module file itself is never created, since only its folder matters. Root,
 * language and handlers are shared by the whole process. The fixture resets the first two after
 * each test, but a test that subscribes must remove its handlers itself.
 */
#include "resource_api.h"
#include "resource_api_testing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace {

// unique_ptr skips its deleter for null, so a Module made from a failed open closes nothing.
struct ModuleCloser {
  void operator()(ResourceApi::ModuleHandle* module) const { ResourceApi::CloseModule(module); }
};
using Module = std::unique_ptr<ResourceApi::ModuleHandle, ModuleCloser>;

void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream is closed at the end of this statement, so the content is on file before
  // a test loads it.
  std::ofstream(path, std::ios::binary) << content;
}

// Makes one unit from each char, which is right for ASCII only; the high-byte test therefore
// spells its special units out.
std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// The loaded file as text, or "<null>".
std::string Load(ResourceApi::ModuleHandle* module, const char* name) {
  uint32_t size = 0;
  // The unique_ptr for arrays releases the result with delete[], as LoadFile requires.
  std::unique_ptr<uint8_t[]> data(ResourceApi::LoadFile(module, name, nullptr, &size));
  return data ? std::string(reinterpret_cast<const char*>(data.get()), size) : "<null>";
}

class Resources : public testing::Test {
 protected:
  void TearDown() override {
    ResourceApi::SetLanguage(nullptr);
    ResourceApi::SetResourceRoot(nullptr);
  }
  Testing::TempDir Dir;
};

TEST_F(Resources, FilesComeFromTheFolderBesideTheModule) {
  WriteFile(Dir / "lib/resources/fr/talvern.msg", "bonjour");
  Module module(ResourceApi::OpenModule(Widen(Dir / "lib/libtalvern.so").c_str()));
  ASSERT_TRUE(module);
  EXPECT_EQ(Load(module.get(), "talvern.msg"), "<null>");  // no language yet
  ResourceApi::SetLanguage("fr");
  EXPECT_EQ(Load(module.get(), "talvern.msg"), "bonjour");
  EXPECT_EQ(Load(module.get(), "missing.msg"), "<null>");
  EXPECT_EQ(Load(nullptr, "talvern.msg"), "<null>");
  ResourceApi::SetLanguage("");
  EXPECT_EQ(Load(module.get(), "talvern.msg"), "<null>");
}

TEST_F(Resources, EmptyFileLoadsAsEmpty) {
  WriteFile(Dir / "lib/resources/fr/empty", "");
  Module module(ResourceApi::OpenModule(Widen(Dir / "lib/x.so").c_str()));
  ResourceApi::SetLanguage("fr");
  // Starts at 7 so that the check for 0 proves LoadFile wrote the size.
  uint32_t size = 7;
  std::unique_ptr<uint8_t[]> data(ResourceApi::LoadFile(module.get(), "empty", nullptr, &size));
  EXPECT_TRUE(data);
  EXPECT_EQ(size, 0u);
}

TEST_F(Resources, HighBytesOfThePathAreRestored) {
  // 0xF8E9 stands for the byte 0xE9 of the native path.
  std::string native = Dir / "d\xE9j\xE0";
  WriteFile(native + "/resources/fr/f", "x");
  // The units 0xF8E9 and 0xF8E0 must become the bytes 0xE9 and 0xE0, or the folder written above
  // is not found.
  std::u16string path = Widen(Dir.Path()) + u"/d\uF8E9j\uF8E0/lib.so";
  Module module(ResourceApi::OpenModule(path.c_str()));
  ResourceApi::SetLanguage("fr");
  EXPECT_EQ(Load(module.get(), "f"), "x");
}

TEST_F(Resources, RootOverrideServesOpenModules) {
  WriteFile(Dir / "other/fr/f", "override");
  Module module(ResourceApi::OpenModule(Widen(Dir / "lib/x.so").c_str()));
  ResourceApi::SetLanguage("fr");
  ResourceApi::SetResourceRoot((Dir / "other").c_str());
  EXPECT_EQ(Load(module.get(), "f"), "override");
  ResourceApi::SetResourceRoot(nullptr);
  // Back at the default root, the lookup goes to lib/resources/fr/f, which this test never wrote.
  EXPECT_EQ(Load(module.get(), "f"), "<null>");
}

TEST(ResourcesOpen, NullOrEmptyPathOpensNothing) {
  EXPECT_EQ(ResourceApi::OpenModule(nullptr), nullptr);
  EXPECT_EQ(ResourceApi::OpenModule(u""), nullptr);
  ResourceApi::CloseModule(nullptr);
}

// Handlers take no arguments, so they count in a global; each test that uses it sets it to 0
// first.
int Calls = 0;
void CountCall() { ++Calls; }

// Calls back into the library from inside a notification.
void Reentrant() {
  ++Calls;
  // Works during the first call because the handler is registered before it is called. Were the
  // library's lock still held, this call would block on it.
  ResourceApi::UnsubscribeLanguageEvents(&Reentrant);
  ResourceApi::SubscribeLanguageEvents(&CountCall);
}

TEST_F(Resources, SubscribersHearTheCurrentLanguageAtOnceAndEveryChange) {
  Calls = 0;
  ResourceApi::SubscribeLanguageEvents(&CountCall);
  EXPECT_EQ(Calls, 1);
  ResourceApi::SetLanguage("fr");
  ResourceApi::SetLanguage("fr");
  // One call on subscribing plus one for each SetLanguage, the repeated "fr" included: 1 + 2 = 3.
  EXPECT_EQ(Calls, 3);
  ResourceApi::UnsubscribeLanguageEvents(&CountCall);
  ResourceApi::SetLanguage("de");
  EXPECT_EQ(Calls, 3);
  ResourceApi::UnsubscribeLanguageEvents(&CountCall);  // unknown now: ignored
}

TEST_F(Resources, HandlersMayCallBackIntoTheLibrary) {
  Calls = 0;
  ResourceApi::SubscribeLanguageEvents(&Reentrant);  // 1 call; CountCall subscribes: 1 call
  EXPECT_EQ(Calls, 2);
  ResourceApi::SetLanguage("fr");  // Reentrant is gone; CountCall hears it
  EXPECT_EQ(Calls, 3);
  ResourceApi::UnsubscribeLanguageEvents(&CountCall);
}

TEST_F(Resources, AFailedSubscriptionNeitherRegistersNorCalls) {
  Calls = 0;
  ResourceApi::Testing::FailSubscriptions(1);
  ResourceApi::SubscribeLanguageEvents(&CountCall);
  EXPECT_EQ(Calls, 0);
  ResourceApi::SetLanguage("fr");
  EXPECT_EQ(Calls, 0);
  // Also relies on earlier tests having removed their handlers.
  EXPECT_TRUE(ResourceApi::Testing::RegisteredHandlers().empty());
  ResourceApi::SubscribeLanguageEvents(&CountCall);  // only one call was to fail
  EXPECT_EQ(Calls, 1);
  EXPECT_EQ(ResourceApi::Testing::RegisteredHandlers(),
            std::vector<ResourceApi::LanguageHandler>{&CountCall});
  ResourceApi::UnsubscribeLanguageEvents(&CountCall);
}

TEST(ResourcesOpen, OpenModulesAreCountedUntilClosed) {
  // Compared with a starting count, so handles open elsewhere in the process do not matter.
  const size_t before = ResourceApi::Testing::OpenModuleCount();
  Module first(ResourceApi::OpenModule(u"/lib/a.so"));
  Module second(ResourceApi::OpenModule(u"/lib/b.so"));
  Module none(ResourceApi::OpenModule(u""));
  // The empty path returned null and was not counted, so three opens add only 2.
  EXPECT_EQ(ResourceApi::Testing::OpenModuleCount(), before + 2);
  first.reset();
  ResourceApi::CloseModule(nullptr);
  EXPECT_EQ(ResourceApi::Testing::OpenModuleCount(), before + 1);
}

}  // namespace
