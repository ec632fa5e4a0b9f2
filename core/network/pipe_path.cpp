// The socket file of a pipe name.
#include "pipe_path.h"

namespace Network {

std::string PipePath(const std::string& name) {
  if (!name.empty() && name.front() == '/') {
    return name;
  }
  return std::string(PipeDirectory) + "/" + name;
}

}  // namespace Network
