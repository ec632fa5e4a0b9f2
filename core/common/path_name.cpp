// The file name of a path.

#include "common/path_name.h"

String GetPathFileName(const String& path) {
  const size_t slash = path.rfind(u'/');
  return slash == String::npos ? path : path.substr(slash + 1);
}
