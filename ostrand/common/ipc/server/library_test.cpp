// The built libtalvern.so as a host sees it: loaded with the dynamic loader,
// its exports read from its own file.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "testing/elf_file.h"

namespace {

constexpr char LibraryPath[] = TALVERN_LIBRARY;

struct HandleCloser {
  void operator()(void* handle) const { dlclose(handle); }
};
using LibraryHandle = std::unique_ptr<void, HandleCloser>;

// The library's process-wide state is never freed (errors may point into
// it), so unloading the library would strand it: once loaded, it stays.
LibraryHandle LoadLibrary() {
  return LibraryHandle(dlopen(LibraryPath, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
}

// Where the loader placed the library: its addresses are the file's own plus this.
uintptr_t LoadBias(void* handle) {
  link_map* map = nullptr;
  return dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map ? map->l_addr : 0;
}

TEST(Library, ExportsOnlyTheTalvernFunctions) {
  LibraryHandle library = LoadLibrary();
  ASSERT_NE(library, nullptr) << dlerror();
  uintptr_t bias = LoadBias(library.get());

  std::string others;
  for (const Testing::ElfSymbol& symbol : Testing::ElfFile(LibraryPath).DynamicSymbols()) {
    if (!symbol.Defined) {
      continue;  // what the library imports
    }
    bool talvernFunction = symbol.Name.starts_with("Talvern_") && symbol.Type == STT_FUNC &&
                           symbol.Binding == STB_GLOBAL;
    if (!talvernFunction) {
      others += " " + symbol.Readable();
      continue;
    }
    EXPECT_EQ(reinterpret_cast<uintptr_t>(dlsym(library.get(), symbol.Name.c_str())),
              bias + symbol.Value)
        << symbol.Name;
  }
  EXPECT_EQ(others, "") << "exported besides the Talvern_* functions";
}

// The runtime fixes some things when the library is loaded, whatever the
// host calls first: each of these functions must be one that the loader runs.
TEST(Library, RunsTheRuntimeSetUpWhenLoaded) {
  LibraryHandle library = LoadLibrary();
  ASSERT_NE(library, nullptr) << dlerror();
  uintptr_t bias = LoadBias(library.get());
  Testing::ElfFile file(LibraryPath);
  std::vector<Testing::ElfSymbol> symbols = file.Symbols();
  ASSERT_FALSE(symbols.empty()) << "the library was stripped";

  std::optional<Testing::ElfSection> initArray = file.Section(".init_array");
  ASSERT_TRUE(initArray.has_value());
  // Read from the loaded image, where the loader has relocated the entries.
  const auto* first = reinterpret_cast<const uintptr_t*>(bias + initArray->Address);
  const uintptr_t* last = first + initArray->Size / sizeof(uintptr_t);

  auto address = [&](std::string_view readableName) -> uintptr_t {
    for (const Testing::ElfSymbol& symbol : symbols) {
      if (symbol.Defined && symbol.Type == STT_FUNC && symbol.Readable() == readableName) {
        return bias + symbol.Value;
      }
    }
    return 0;
  };
  struct SetUp {
    const char* What;
    const char* Function;
  };
  const SetUp setUps[] = {
      {"the capture of the library's own file name", "(anonymous namespace)::CacheLoadedName()"},
      {"the close-check mode", "(anonymous namespace)::FixModeAtLoad()"},
  };
  for (const SetUp& setUp : setUps) {
    uintptr_t function = address(setUp.Function);
    if (function == 0) {
      ADD_FAILURE() << setUp.What << ": " << setUp.Function << " is not in the library";
      continue;
    }
    EXPECT_NE(std::find(first, last, function), last)
        << setUp.What << ": " << setUp.Function << " is not run at load";
  }

  // What the capture found is this very file, not the program that loaded it.
  uintptr_t pathLookup = address("Common::Detail::GetModuleFilePathInto(char*, unsigned long)");
  ASSERT_NE(pathLookup, 0u);
  char path[4096];
  ASSERT_TRUE(reinterpret_cast<bool (*)(char*, size_t)>(pathLookup)(path, sizeof(path)));
  EXPECT_EQ(std::filesystem::path(path), std::filesystem::path(LibraryPath).lexically_normal());
}

}  // namespace
