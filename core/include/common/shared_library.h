#pragma once

// Shared objects loaded at run time, and their symbols.
//
// Loader failures become Common::Error values whose named parameters carry
// the path ("token"), the symbol ("subtoken") and the loader's own message
// ("dltoken"), so that the message shows in the error text and travels in the
// serialized error. The loader serialises itself: different objects may be
// used on different threads.

#include <cstdint>
#include <memory>

#include "common/text.h"

namespace Common {

// An opened shared library; destroying it closes the library, after which no
// address it gave out may be used.
class SharedLibrary {
 public:
  // The symbol's address, or null when the library has none of that name.
  virtual void* GetSymbol(const char* name) = 0;
  // The symbol's address. A missing symbol throws code 0x17 (facility 0)
  // with the catalog text "Cannot find the symbol in the dynamic library."
  // and the parameters "token" (GetPath), "subtoken" (name) and "dltoken"
  // (the loader's message); the out-of-memory error when that cannot be
  // built.
  virtual void* CheckedSymbolAddress(const char* name) = 0;
  // The path exactly as it was given to Load.
  virtual String GetPath() = 0;
  virtual ~SharedLibrary() = default;
};

}  // namespace Common

class SharedLibraryUnix final : public Common::SharedLibrary {
 public:
  // Load flags; other bits are ignored. Binding is always lazy.
  static constexpr uint32_t LoadGlobal = 0x1;    // symbols visible to later loads
  static constexpr uint32_t LoadDeepBind = 0x2;  // the library's own symbols first

  // Opens the library at path (converted to UTF-8). Failure throws code 1
  // (facility 0) with the catalog text "Cannot load the dynamic library." and
  // the parameters "token" (path as passed) and "dltoken" (the loader's
  // message, absent when it gives none); the out-of-memory error when that
  // cannot be built.
  static std::unique_ptr<Common::SharedLibrary> Load(const String& path, uint32_t flags);

  void* GetSymbol(const char* name) override;
  void* CheckedSymbolAddress(const char* name) override;
  String GetPath() override;
  ~SharedLibraryUnix() override;

  SharedLibraryUnix(const SharedLibraryUnix&) = delete;
  SharedLibraryUnix& operator=(const SharedLibraryUnix&) = delete;

 private:
  struct HandleCloser {
    void operator()(void* handle) const;
  };
  using Handle = std::unique_ptr<void, HandleCloser>;

  SharedLibraryUnix(Handle handle, String path);

  Handle LoaderHandle;
  String Path;
};
