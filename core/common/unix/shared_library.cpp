// Shared libraries through the dynamic loader, and the two error kinds that
// carry the loader's failures with their named parameters.
#include "common/shared_library.h"

#include <dlfcn.h>

#include <cstring>
#include <limits>
#include <string>

#include "common/catalog.h"
#include "common/error.h"
#include "common/utf_conversion.h"
#include "error_kinds.h"

namespace {

using Common::ErrorNode;

// One variable-length field of a node: its data and how many bytes of it to
// copy into the block (0 to reference the data where it lies).
struct FieldData {
  const void* Data = nullptr;
  size_t Bytes = 0;
};

// Catalog texts outlive every node, so they are referenced; anything else is
// copied with its terminator.
FieldData WideField(const char16_t* text) {
  if (!text || Common::Detail::IsInCurrentCatalog(text)) {
    return {text, 0};
  }
  return {text, (std::char_traits<char16_t>::length(text) + 1) * sizeof(char16_t)};
}

FieldData NarrowField(const char* text) {
  if (!text || Common::Detail::IsInCurrentCatalog(text)) {
    return {text, 0};
  }
  return {text, std::strlen(text) + 1};
}

// The named fields follow the head as pointer-or-position values: field i at
// sizeof(ErrorNode) + i * sizeof(uintptr_t).
uintptr_t ReadField(const ErrorNode* node, size_t index) {
  uintptr_t value;
  std::memcpy(&value,
              reinterpret_cast<const char*>(node) + sizeof(ErrorNode) + index * sizeof value,
              sizeof value);
  return value;
}

// A node of kind with the text and then fields, the copied data laid out
// after the fields in the given order (UTF-16 data first keeps it aligned).
// Falls back to the shared out-of-memory node.
template <size_t FieldCount>
ErrorNode* BuildNode(uint32_t code, const Common::ErrorNodeKind* kind,
                     const Common::ErrorLocation& location, FieldData text,
                     const FieldData (&fields)[FieldCount]) {
  constexpr size_t fixedSize = sizeof(ErrorNode) + FieldCount * sizeof(uintptr_t);
  uint64_t size = fixedSize + text.Bytes;
  for (const FieldData& field : fields) {
    size += field.Bytes;
  }
  ErrorNode* node = size <= std::numeric_limits<uint32_t>::max()
                        ? Common::AllocateNodeBlock(static_cast<uint32_t>(size))
                        : nullptr;
  if (!node) {
    return Common::Detail::SharedOutOfMemoryNode();
  }
  Common::Detail::FillNodeHead(node, code, kind, location, static_cast<uint32_t>(size));

  char* block = reinterpret_cast<char*>(node);
  size_t position = fixedSize;
  auto place = [&](const FieldData& field) -> uintptr_t {
    if (field.Bytes == 0) {
      return reinterpret_cast<uintptr_t>(field.Data);
    }
    std::memcpy(block + position, field.Data, field.Bytes);
    uintptr_t placed = position;
    position += field.Bytes;
    return placed;
  };
  node->Text = place(text);
  for (size_t i = 0; i < FieldCount; ++i) {
    uintptr_t value = place(fields[i]);
    std::memcpy(block + sizeof(ErrorNode) + i * sizeof value, &value, sizeof value);
  }
  return node;
}

bool Is(const char* name, const char* expected) { return name && std::strcmp(name, expected) == 0; }

// Load error: field 0 "token" (UTF-16 path), field 1 "dltoken" (narrow).
const char16_t* LoadGetWide(const ErrorNode* node, const char* name) {
  return Is(name, "token") ? static_cast<const char16_t*>(node->Resolve(ReadField(node, 0)))
                           : nullptr;
}

const char* LoadGetAnsi(const ErrorNode* node, const char* name) {
  if (Is(name, "dltoken")) {
    return static_cast<const char*>(node->Resolve(ReadField(node, 1)));
  }
  return Common::StockKind::GetAnsi(node, name);
}

std::string LoadParamNames(const ErrorNode*) { return "token,dltoken,$module"; }

// Symbol error: field 0 "token" (UTF-16 path), field 1 "subtoken" and
// field 2 "dltoken" (narrow).
const char* SymbolGetAnsi(const ErrorNode* node, const char* name) {
  if (Is(name, "subtoken")) {
    return static_cast<const char*>(node->Resolve(ReadField(node, 1)));
  }
  if (Is(name, "dltoken")) {
    return static_cast<const char*>(node->Resolve(ReadField(node, 2)));
  }
  return Common::StockKind::GetAnsi(node, name);
}

std::string SymbolParamNames(const ErrorNode*) { return "token,subtoken,dltoken,$module"; }

const Common::ErrorNodeKind LoadErrorKind = {
    Common::StockKind::Destroy,
    Common::StockKind::Clone,
    Common::StockKind::GetText,
    Common::StockKind::GetNumber,
    LoadGetAnsi,
    LoadGetWide,
    LoadParamNames,
};

const Common::ErrorNodeKind SymbolErrorKind = {
    Common::StockKind::Destroy,
    Common::StockKind::Clone,
    Common::StockKind::GetText,
    Common::StockKind::GetNumber,
    SymbolGetAnsi,
    LoadGetWide,
    SymbolParamNames,
};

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
    const FieldData fields[] = {WideField(path.c_str()),
                                NarrowField(hasMessage ? message.c_str() : nullptr)};
    throw Common::Error::Adopt(
        BuildNode(Common::ErrorCannotLoadLibrary, &LoadErrorKind, TALVERN_LOCATION,
                  WideField(GetMessage(Common::Msg::CannotLoadDynamicLibrary)), fields));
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
  const FieldData fields[] = {WideField(Path.c_str()), NarrowField(name),
                              NarrowField(hasMessage ? message.c_str() : nullptr)};
  throw Common::Error::Adopt(
      BuildNode(Common::ErrorSymbolNotFound, &SymbolErrorKind, TALVERN_LOCATION,
                WideField(GetMessage(Common::Msg::CannotFindSymbol)), fields));
}

String SharedLibraryUnix::GetPath() { return Path; }
