// Each platform stand-in exports its own interface and nothing else: a
// symbol of the C++ runtime that it exported as well would be bound by every
// library loaded after it, and a GNU-unique one would keep it from ever
// being unloaded.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "testing/elf_file.h"

namespace {

struct HandleCloser {
  void operator()(void* handle) const { dlclose(handle); }
};
using LibraryHandle = std::unique_ptr<void, HandleCloser>;

// A demangled name, or a prefix of names when it ends in '*'.
bool Matches(std::string_view pattern, std::string_view name) {
  if (pattern.ends_with('*')) {
    return name.starts_with(pattern.substr(0, pattern.size() - 1));
  }
  return name == pattern;
}

struct StandIn {
  const char* Path;
  std::vector<std::string_view> Interface;
  std::vector<const char*> Exports;  // symbols of the interface, which must still resolve
};

TEST(PlatformStandIns, ExportOnlyTheirInterfaceAndUnload) {
  const StandIn standIns[] = {
      {TALVERN_PLATFORM_ERROR_CLASS,
       {"Common::Error::DummyVirtualMethod()", "vtable for Common::Error",
        "typeinfo for Common::Error", "typeinfo name for Common::Error"},
       {"_ZTIN6Common5ErrorE"}},
      {TALVERN_PLATFORM_RESOURCE, {"ResourceApi::*"}, {"_ZN11ResourceApi10OpenModuleEPKDs"}},
      {TALVERN_PLATFORM_THREAD_POOL, {"ThreadPool*"}, {"ThreadPoolCreateThread"}},
      {TALVERN_PLATFORM_LINUX_SUPPORT,
       {"DodovAz::*", "DodovAzOpen", "DodovAzClose", "DodovAzRangeLock"},
       {"_ZN7DodovAz11NetDHCPInitEbb", "DodovAzOpen", "DodovAzClose", "DodovAzRangeLock"}},
  };
  for (const StandIn& standIn : standIns) {
    SCOPED_TRACE(standIn.Path);
    {
      LibraryHandle library(dlopen(standIn.Path, RTLD_NOW | RTLD_LOCAL));
      ASSERT_NE(library, nullptr) << dlerror();
      for (const char* name : standIn.Exports) {
        EXPECT_NE(dlsym(library.get(), name), nullptr) << name;
      }
    }
    std::string outside;
    std::string unique;
    for (const Testing::ElfSymbol& symbol : Testing::ElfFile(standIn.Path).DynamicSymbols()) {
      if (!symbol.Defined) {
        continue;
      }
      std::string name = symbol.Readable();
      bool inInterface = false;
      for (std::string_view pattern : standIn.Interface) {
        inInterface = inInterface || Matches(pattern, name);
      }
      if (!inInterface) {
        outside += " " + name;
      }
      if (symbol.Binding == STB_GNU_UNIQUE) {
        unique += " " + name;
      }
    }
    EXPECT_EQ(outside, "") << "exported outside the interface";
    EXPECT_EQ(unique, "") << "exported with GNU-unique binding";
    LibraryHandle stillLoaded(dlopen(standIn.Path, RTLD_NOW | RTLD_NOLOAD));
    EXPECT_EQ(stillLoaded, nullptr) << "still loaded after closing";
  }
}

}  // namespace
