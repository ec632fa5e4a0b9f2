#pragma once

// The full native path of a directory entry.

#include <string>
#include <string_view>

// name joined to the directory's path: a name that begins with "/" stands
// alone; empty components and "." are dropped; ".." removes the component
// before it but never goes above "/"; components are joined with single
// slashes after a leading "/". The result is "/" when no component is left.
std::string JoinEntryPath(std::string_view directory, std::string_view name);
