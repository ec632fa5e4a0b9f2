#pragma once

// Where the socket file of a pipe name lies.

#include <cstddef>
#include <string>

namespace Network {

// The directory of pipe names that are not absolute.
inline constexpr const char* PipeDirectory = "/var/run";
// The longest path a unix-domain address holds, without its terminating zero.
inline constexpr size_t MaxPipePathLength = 107;

// The path of the socket file of name: an absolute name as it is, any other
// under PipeDirectory. Throws std::bad_alloc.
std::string PipePath(const std::string& name);

}  // namespace Network
