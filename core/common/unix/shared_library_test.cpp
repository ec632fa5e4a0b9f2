/*
 * Loads two fixture libraries and several unloadable paths through SharedLibraryUnix, then checks
 * the symbols found or the errors thrown. Thrown catches an error, and Ansi and Wide read its
 * named parameters, which must match what the loader reported and survive cloning and
 * serialization. The symbol scope tests compare the strings returned by the fixtures' functions to
 * see which library a call was bound to. Lookups that would leave a library in the global scope
 * run in a child process.
 */
#include "common/shared_library.h"

#include <dlfcn.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/alloc_failure_testing.h"
#include "common/catalog.h"
#include "common/error.h"
#include "common/error_text.h"
#include "common/serialized_error.h"
#include "common/utf_conversion.h"
#include "testing/temp_dir.h"

namespace {

using Common::Error;
using Common::ErrorNode;

// Both fixtures export talvern_fixture_name and talvern_fixture_bound_name. The string returned,
// "first" or "second", tells whose definition was reached.
constexpr char FirstPath[] = TALVERN_FIXTURE_FIRST;
constexpr char SecondPath[] = TALVERN_FIXTURE_SECOND;

using NameFunction = const char* (*)();

// Resolves through CheckedSymbolAddress, so a missing symbol throws instead of leading to a call
// through null. The symbol must be a function of type NameFunction, as the cast checks nothing.
const char* CallName(Common::SharedLibrary& library, const char* symbol) {
  return reinterpret_cast<NameFunction>(library.CheckedSymbolAddress(symbol))();
}

// The error that a call throws; the empty error when it throws none.
template <typename Call>
Error Thrown(Call call) {
  try {
    call();
  } catch (const Error& error) {
    return error;
  }
  return Error();
}

// A null value becomes "(none)", so an absent parameter, or one of the other character type, can
// be compared like any string. The error must not be empty, because its node is dereferenced.
std::string Ansi(const Error& error, const char* name) {
  const char* value = error.GetNode()->Kind->GetAnsi(error.GetNode(), name);
  return value ? value : "(none)";
}

String Wide(const Error& error, const char* name) {
  const char16_t* value = error.GetNode()->Kind->GetWide(error.GetNode(), name);
  return value ? value : u"(none)";
}

// Makes the test's injected allocation failures end with the test.
class SharedLibraryWithFailingAllocations : public ::testing::Test {
 protected:
  // Also runs when a failed ASSERT has left the test body early.
  void TearDown() override { Common::Testing::StopFailingAllocations(); }
};

TEST(SharedLibrary, LoadsAndResolvesSymbols) {
  auto library = SharedLibraryUnix::Load(Utf8ToUtf16(FirstPath), 0);
  ASSERT_NE(library, nullptr);
  void* address = library->GetSymbol("talvern_fixture_name");
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(library->CheckedSymbolAddress("talvern_fixture_name"), address);
  EXPECT_STREQ(CallName(*library, "talvern_fixture_name"), "first");
  EXPECT_EQ(library->GetSymbol("talvern_no_such_symbol"), nullptr);
  EXPECT_EQ(library->GetSymbol(nullptr), nullptr);
}

TEST(SharedLibrary, KeepsThePathAsGiven) {
  std::filesystem::path file(FirstPath);
  // Builds a detour to the same file: /a/lib/x.so becomes /a/lib/./../lib//x.so. It still loads,
  // but a path that had been normalised on the way would no longer compare equal.
  String unresolved =
      Utf8ToUtf16(file.parent_path().string() + "/./../" + file.parent_path().filename().string() +
                  "//" + file.filename().string());
  auto library = SharedLibraryUnix::Load(unresolved, 0);
  EXPECT_EQ(library->GetPath(), unresolved);
}

TEST(SharedLibrary, ConvertsThePathToUtf8) {
  Testing::TempDir dir;
  // The name holds a two-byte and a three-byte UTF-8 sequence, so a conversion that only handles
  // ASCII would not find the file.
  std::string copy = dir / "biblioth\xC3\xA8que-\xE2\x82\xAC.so";
  std::filesystem::copy_file(FirstPath, copy);
  String path = Utf8ToUtf16(copy);
  ASSERT_NE(path.find(u"th\u00e8que-\u20ac"), String::npos);
  auto library = SharedLibraryUnix::Load(path, 0);
  EXPECT_STREQ(CallName(*library, "talvern_fixture_name"), "first");
  EXPECT_EQ(library->GetPath(), path);
}

TEST(SharedLibrary, LoadFailuresCarryThePathAndTheLoadersMessage) {
  Testing::TempDir dir;
  {
    // The inner scope closes the stream, so the text is written out before the loader opens the
    // file.
    std::ofstream notElf(dir / "not_a_library.so");
    notElf << "this is a text file, not a shared object, but long enough to have a header\n";
  }
  struct Case {
    std::string Path;
    std::string MessagePart;  // what the loader's message must contain
  };
  // The first path has a slash and is opened directly, while the second has none and goes through
  // the loader's search path. The last two exist but are no shared objects.
  const Case cases[] = {
      {"/nonexistent-talvern-dir/libmissing.so", "libmissing.so"},
      {"libtalvern_no_such_library.so", "libtalvern_no_such_library.so"},
      {dir / "not_a_library.so", "not_a_library.so"},
      {dir.Path(), dir.Path()},  // a directory
  };
  for (const Case& c : cases) {
    String path = Utf8ToUtf16(c.Path);
    Error error = Thrown([&] { SharedLibraryUnix::Load(path, 0); });
    ASSERT_FALSE(error.IsEmpty()) << c.Path;
    const ErrorNode* node = error.GetNode();
    EXPECT_EQ(error.GetCode(), Common::ErrorCannotLoadLibrary) << c.Path;
    EXPECT_EQ(error.GetText(), u"Cannot load the dynamic library.") << c.Path;
    // The catalog text is referenced, not copied.
    EXPECT_EQ(node->Text,
              reinterpret_cast<uintptr_t>(GetMessage(Common::Msg::CannotLoadDynamicLibrary)));
    // The kind declares only token and dltoken for a load failure; $module is listed after them
    // without being declared there.
    EXPECT_EQ(node->Kind->GetParamNames(node), "token,dltoken,$module");
    EXPECT_EQ(Wide(error, "token"), path) << c.Path;
    EXPECT_NE(Ansi(error, "dltoken").find(c.MessagePart), std::string::npos)
        << c.Path << ": " << Ansi(error, "dltoken");
    EXPECT_EQ(Ansi(error, "$module"), Common::StockKind::ModuleIdentity());
    EXPECT_EQ(Ansi(error, "token"), "(none)");  // "token" is a UTF-16 parameter
    EXPECT_EQ(Wide(error, "dltoken"), u"(none)");
    EXPECT_EQ(Ansi(error, nullptr), "(none)");
    EXPECT_EQ(node->Kind->GetNumber(node, "token"), 0u);
    EXPECT_STREQ(node->Function, "Load");
    // The loader's message travels as a parameter, so no reason is chained as there would be for
    // an errno.
    EXPECT_EQ(node->Reason, nullptr);
  }
}

TEST(SharedLibrary, MissingSymbolThrowsWithItsNameAndGetSymbolDoesNot) {
  String path = Utf8ToUtf16(FirstPath);
  auto library = SharedLibraryUnix::Load(path, 0);
  // This miss may leave a loader message pending. CheckedSymbolAddress clears it first, so the
  // message it reports comes from its own lookup.
  EXPECT_EQ(library->GetSymbol("talvern_no_such_symbol"), nullptr);

  Error error = Thrown([&] { library->CheckedSymbolAddress("talvern_no_such_symbol"); });
  ASSERT_FALSE(error.IsEmpty());
  const ErrorNode* node = error.GetNode();
  EXPECT_EQ(error.GetCode(), Common::ErrorSymbolNotFound);
  EXPECT_EQ(error.GetText(), u"Cannot find the symbol in the dynamic library.");
  EXPECT_EQ(node->Kind->GetParamNames(node), "token,subtoken,dltoken,$module");
  EXPECT_EQ(Wide(error, "token"), path);
  EXPECT_EQ(Ansi(error, "subtoken"), "talvern_no_such_symbol");
  EXPECT_NE(Ansi(error, "dltoken").find("talvern_no_such_symbol"), std::string::npos)
      << Ansi(error, "dltoken");
  EXPECT_EQ(Ansi(error, "$module"), Common::StockKind::ModuleIdentity());
  EXPECT_STREQ(node->Function, "CheckedSymbolAddress");

  // A failed lookup leaves the library usable.
  EXPECT_STREQ(CallName(*library, "talvern_fixture_name"), "first");
}

TEST(SharedLibrary, ParametersSurviveCloningAndSerialization) {
  String path = u"/nonexistent-talvern-dir/libmissing.so";
  Error error = Thrown([&] { SharedLibraryUnix::Load(path, 0); });
  ASSERT_FALSE(error.IsEmpty());
  // Copied into a string of its own, because the block it is read from is freed before the
  // comparisons.
  std::string message = Ansi(error, "dltoken");

  // A clone is a byte copy: every field must be a position or an outside
  // address, never a pointer into the original block.
  ErrorNode* clone = error.GetNode()->Kind->Clone(error.GetNode());
  ASSERT_NE(clone, nullptr);
  Error cloned = Error::Adopt(clone);
  error = Error();  // frees the original block
  EXPECT_EQ(Wide(cloned, "token"), path);
  EXPECT_EQ(Ansi(cloned, "dltoken"), message);
  EXPECT_EQ(cloned.GetText(), u"Cannot load the dynamic library.");

  uint32_t size = 0;
  auto bytes = Common::SerializeError(cloned, size);
  Error received = Common::DeserializeError(bytes.get(), size);
  ASSERT_EQ(received.GetCode(), Common::ErrorCannotLoadLibrary);
  EXPECT_EQ(Wide(received, "token"), path);
  EXPECT_EQ(Ansi(received, "dltoken"), message);
  EXPECT_NE(Common::GetErrorText(cloned).find(Utf8ToUtf16(message)), String::npos);
}

TEST_F(SharedLibraryWithFailingAllocations, AnUnbuildableErrorIsTheOutOfMemoryError) {
  // Loaded before the failures begin, since a successful Load allocates too.
  auto library = SharedLibraryUnix::Load(Utf8ToUtf16(FirstPath), 0);
  Common::Testing::FailAllocations(0, 2);
  Error loadError = Thrown([] { SharedLibraryUnix::Load(u"/nonexistent-talvern-dir/x.so", 0); });
  Error symbolError = Thrown([&] { library->CheckedSymbolAddress("talvern_no_such_symbol"); });
  Common::Testing::StopFailingAllocations();
  // Compared by address: both errors must refer to the shared out-of-memory node, not to a node
  // built for the occasion.
  EXPECT_EQ(loadError.GetNode(), ErrorNode::GetOutOfMemoryNode());
  EXPECT_EQ(symbolError.GetNode(), ErrorNode::GetOutOfMemoryNode());
}

// The order matters. The local loads come first and each is closed at the end of its scope,
// because once the library is loaded globally the lookups that expect null would find its symbol.
void CheckGlobalLookups() {
  {
    auto local = SharedLibraryUnix::Load(Utf8ToUtf16(FirstPath), 0);
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "talvern_fixture_name"), nullptr);
  }
  {
    // Bits other than the two flags are ignored.
    auto local = SharedLibraryUnix::Load(Utf8ToUtf16(FirstPath), ~uint32_t{3});
    // The flags were ~3, which is 0xFFFFFFFC: the lowest two bits are clear and all others set,
    // yet the load stays local.
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "talvern_fixture_name"), nullptr);
  }
  auto global = SharedLibraryUnix::Load(Utf8ToUtf16(FirstPath), SharedLibraryUnix::LoadGlobal);
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "talvern_fixture_name"), global->GetSymbol("talvern_fixture_name"));

  // A library loaded later binds its calls to the global definition first.
  auto second = SharedLibraryUnix::Load(Utf8ToUtf16(SecondPath), 0);
  // A lookup through the library's own handle finds its own definition first. The function called
  // next makes its call through the ordinary symbol scope, where the global library comes earlier.
  EXPECT_STREQ(CallName(*second, "talvern_fixture_name"), "second");
  EXPECT_STREQ(CallName(*second, "talvern_fixture_bound_name"), "first");
}

// Runs checks in a death-test child, whose own failures its parent never
// sees: each is written to standard error, which the parent shows, and the
// exit code tells whether all held.
[[noreturn]] void ExitWithTheFailuresOf(void (*checks)()) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(&results);
    // The reporter collects the failures of these checks into results. Leaving its scope puts the
    // real reporter back before they are read.
    checks();
  }
  bool failed = false;
  for (int i = 0; i < results.size(); ++i) {
    const ::testing::TestPartResult& result = results.GetTestPartResult(i);
    if (result.failed()) {
      failed = true;
      std::fprintf(stderr, "%s:%d: %s\n", result.file_name() ? result.file_name() : "?",
                   result.line_number(), result.message());
    }
  }
  std::exit(failed ? 1 : 0);
}

// A global lookup from the program that finds a symbol in a loaded library
// keeps that library, and its symbols in the global scope, until the process
// ends. So the lookups run in a child, which starts without the library.
TEST(SharedLibrary, GlobalFlagMakesSymbolsVisibleToLaterLookups) {
  EXPECT_EXIT(ExitWithTheFailuresOf(&CheckGlobalLookups), ::testing::ExitedWithCode(0), "");
}

TEST(SharedLibrary, DeepBindingPrefersTheLibrarysOwnSymbols) {
#if defined(TALVERN_SANITIZED)
  GTEST_SKIP() << "the sanitizer runtimes refuse libraries loaded with deep binding";
#else
  // The global library supplies a competing definition. Without it the second library would bind
  // to itself even with no deep binding, and the test would show nothing.
  auto global = SharedLibraryUnix::Load(Utf8ToUtf16(FirstPath), SharedLibraryUnix::LoadGlobal);
  auto deep = SharedLibraryUnix::Load(Utf8ToUtf16(SecondPath), SharedLibraryUnix::LoadDeepBind);
  // Without the flag the same call gives "first", as CheckGlobalLookups expects; deep binding puts
  // the library's own scope ahead of the global one.
  EXPECT_STREQ(CallName(*deep, "talvern_fixture_bound_name"), "second");
  EXPECT_STREQ(CallName(*global, "talvern_fixture_bound_name"), "first");
#endif
}

}  // namespace
