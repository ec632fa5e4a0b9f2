// This library's own file path, as the dynamic loader names it.
#include "common/module_path.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>

#include "module_path_internal.h"

namespace {

std::string QueryLoadedName() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&QueryLoadedName), &info) == 0 || !info.dli_fname) {
    return {};
  }
  return info.dli_fname;
}

// The loader's name for the file that holds this code; empty when it cannot
// tell. Kept as the loader gave it: the working directory it is relative to
// is read when the path is asked for. Never destroyed, so that reports made
// by exit handlers and static destructors can still name this library.
const std::string& LoadedName() {
  static const std::string* const name = new std::string(QueryLoadedName());
  return *name;
}

// Taken at load, before the host can change anything the loader reports.
__attribute__((constructor)) void CacheLoadedName() { LoadedName(); }

// Appends the components of path to out[0, length), normalising as it goes.
bool AppendComponents(const char* path, char* out, size_t size, size_t& length) {
  const char* cursor = path;
  while (*cursor) {
    while (*cursor == '/') {
      ++cursor;
    }
    const char* end = cursor;
    while (*end && *end != '/') {
      ++end;
    }
    size_t componentLength = static_cast<size_t>(end - cursor);
    if (componentLength == 0 || (componentLength == 1 && cursor[0] == '.')) {
      // Nothing to add.
    } else if (componentLength == 2 && cursor[0] == '.' && cursor[1] == '.') {
      while (length > 0 && out[length - 1] != '/') {
        --length;
      }
      if (length > 0) {
        --length;  // the slash before the removed component
      }
    } else {
      if (length + 1 + componentLength + 1 > size) {
        return false;
      }
      out[length++] = '/';
      std::memcpy(out + length, cursor, componentLength);
      length += componentLength;
    }
    cursor = end;
  }
  return true;
}

}  // namespace

namespace Common::Detail {

bool NormaliseModulePath(const char* cwd, const char* name, char* out, size_t size) noexcept {
  if (size < 2) {
    if (size == 1) {
      out[0] = '\0';
    }
    return false;
  }
  size_t length = 0;
  bool relative = name[0] != '/';
  bool fits = (!relative || (cwd && cwd[0] == '/' && AppendComponents(cwd, out, size, length))) &&
              AppendComponents(name, out, size, length);
  if (!fits) {
    out[0] = '\0';
    return false;
  }
  if (length == 0) {
    out[length++] = '/';
  }
  out[length] = '\0';
  return true;
}

bool ResolveModulePath(const char* loadedName, char* out, size_t size) noexcept {
  if (size == 0) {
    return false;
  }
  out[0] = '\0';
  const char* name = loadedName ? loadedName : "";
  if (!std::strchr(name, '/')) {
    // A bare name is what the loader reports for the main program when it
    // was started through the search path; an empty one, when the program was
    // started without a name or the loader cannot tell.
    ssize_t length = readlink("/proc/self/exe", out, size - 1);
    if (length < 0 || static_cast<size_t>(length) >= size - 1) {
      out[0] = '\0';
      return false;
    }
    out[length] = '\0';
    return true;
  }
  if (name[0] == '/') {
    return NormaliseModulePath(nullptr, name, out, size);
  }
  char cwd[ModulePathBufferSize];
  if (!getcwd(cwd, sizeof(cwd))) {
    return false;
  }
  return NormaliseModulePath(cwd, name, out, size);
}

bool GetModuleFilePathInto(char* out, size_t size) noexcept {
  return ResolveModulePath(LoadedName().c_str(), out, size);
}

String WidenModulePath(std::string_view path) {
  String wide;
  wide.reserve(path.size());
  for (char byte : path) {
    auto value = static_cast<unsigned char>(byte);
    wide.push_back(static_cast<char16_t>(value < 0x80 ? value : 0xF800 + value));
  }
  return wide;
}

}  // namespace Common::Detail

std::string GetModuleFilePath() {
  char path[Common::Detail::ModulePathBufferSize];
  Common::Detail::GetModuleFilePathInto(path, sizeof(path));
  return path;
}

String GetModuleFilePathW() { return Common::Detail::WidenModulePath(GetModuleFilePath()); }

std::string GetModuleFileName() {
  std::string path = GetModuleFilePath();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
