#pragma once

// The pieces of the library path lookup that reports use without allocating,
// and that tests check on their own.

#include <cstddef>
#include <string_view>

#include "common/text.h"

namespace Common::Detail {

inline constexpr size_t ModulePathBufferSize = 4096;

// Writes cwd joined with name (name alone when it starts with '/') into out,
// normalised: empty and "." components dropped, ".." removing the last
// component but never the leading "/", single slashes. A relative name needs
// an absolute cwd. False, with out empty, when the result does not fit.
bool NormaliseModulePath(const char* cwd, const char* name, char* out, size_t size) noexcept;

// The absolute, normalised path for the name that the loader reports: a name
// with a '/' is resolved against the working directory, any other name (an
// empty one too) stands for the running program, read from "/proc/self/exe".
// False, with out empty, on failure.
bool ResolveModulePath(const char* loadedName, char* out, size_t size) noexcept;

// This library's absolute, normalised path into out (ModulePathBufferSize
// bytes are enough for any path). False, with out empty, on failure.
bool GetModuleFilePathInto(char* out, size_t size) noexcept;

// Bytes below 0x80 unchanged, 0x80-0xFF to the units 0xF880-0xF8FF.
String WidenModulePath(std::string_view path);

}  // namespace Common::Detail
