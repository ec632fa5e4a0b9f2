// Joining and normalising the paths of directory entries.
#include "unix/entry_path.h"

namespace {

void AppendComponents(std::string_view path, std::string& out) {
  size_t cursor = 0;
  while (cursor < path.size()) {
    const size_t slash = path.find('/', cursor);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view component = path.substr(cursor, end - cursor);
    cursor = end + 1;
    if (component.empty() || component == ".") {
      continue;
    }
    if (component == "..") {
      // Back to the slash before the last component; none left is the root.
      const size_t last = out.rfind('/');
      out.resize(last == std::string::npos ? 0 : last);
      continue;
    }
    out += '/';
    out += component;
  }
}

}  // namespace

std::string JoinEntryPath(std::string_view directory, std::string_view name) {
  std::string path;
  path.reserve(directory.size() + name.size() + 1);
  if (name.empty() || name.front() != '/') {
    AppendComponents(directory, path);
  }
  AppendComponents(name, path);
  if (path.empty()) {
    path.push_back('/');
  }
  return path;
}
