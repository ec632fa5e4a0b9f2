// Shared libraries through the dynamic loader, and the two error kinds that
// carry the loader's failures with their named parameters.
#include "common/shared_library.h"

#include <dlfcn.h>

#include <string>

#include "common/catalog.h"
#include "common/error.h"
#include "common/error_node_builder.h"
#include "common/utf_conversion.h"

namespace {

// The two kinds that carry the loader's failures: the path given ("token"),
// the symbol asked for ("subtoken") and the loader's own message ("dltoken").
constexpr Common::ErrorParam LoadErrorParams[] = {
    {"token", Common::ErrorParamType::Wide},
    {"dltoken", Common::ErrorParamType::Narrow},
};
using LoadError = Common::NamedParamKind<LoadErrorParams>;

constexpr Common::ErrorParam SymbolErrorParams[] = {
    {"token", Common::ErrorParamType::Wide},
    {"subtoken", Common::ErrorParamType::Narrow},
    {"dltoken", Common::ErrorParamType::Narrow},
};
using SymbolError = Common::NamedParamKind<SymbolErrorParams>;

// The loader's message of the failure just seen, copied at once: the loader
// keeps it in a per-thread buffer that the next loader call (possibly inside
// GetMessage) would reuse. False when the loader gives none.
bool TakeLoaderMessage(std::string& message) {
  const char* text = dlerror();
  if (!text) {
    return false;
  }
  message = text;
  return true;
}

}  // namespace

void SharedLibraryUnix::HandleCloser::operator()(void* handle) const { dlclose(handle); }

SharedLibraryUnix::SharedLibraryUnix(Handle handle, String path)
    : LoaderHandle(std::move(handle)), Path(std::move(path)) {}

SharedLibraryUnix::~SharedLibraryUnix() = default;

std::unique_ptr<Common::SharedLibrary> SharedLibraryUnix::Load(const String& path, uint32_t flags) {
  std::string nativePath = Utf16ToUtf8(path);
  int mode = RTLD_LAZY | ((flags & LoadGlobal) ? RTLD_GLOBAL : RTLD_LOCAL) |
             ((flags & LoadDeepBind) ? RTLD_DEEPBIND : 0);
  dlerror();
  Handle handle(dlopen(nativePath.c_str(), mode));
  if (!handle) {
    std::string message;
    bool hasMessage = TakeLoaderMessage(message);
    throw LoadError::Build(Common::ErrorCannotLoadLibrary, TALVERN_LOCATION,
                           GetMessage(Common::Msg::CannotLoadDynamicLibrary), path.c_str(),
                           hasMessage ? message.c_str() : nullptr);
  }
  return std::unique_ptr<Common::SharedLibrary>(new SharedLibraryUnix(std::move(handle), path));
}

void* SharedLibraryUnix::GetSymbol(const char* name) {
  return name ? dlsym(LoaderHandle.get(), name) : nullptr;
}

void* SharedLibraryUnix::CheckedSymbolAddress(const char* name) {
  dlerror();
  if (void* address = GetSymbol(name)) {
    return address;
  }
  std::string message;
  bool hasMessage = TakeLoaderMessage(message);
  throw SymbolError::Build(Common::ErrorSymbolNotFound, TALVERN_LOCATION,
                           GetMessage(Common::Msg::CannotFindSymbol), Path.c_str(), name,
                           hasMessage ? message.c_str() : nullptr);
}

String SharedLibraryUnix::GetPath() { return Path; }
