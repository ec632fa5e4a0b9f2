// The process-wide set of source names read from serialized errors.
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "common/error.h"
#include "common/mutex.h"

namespace {

// Names come from outside (a peer's serialized error), so the set is bounded:
// past these limits the location text is dropped and the error kept.
constexpr size_t MaxInternedNameLength = 1024;
constexpr size_t MaxInternedNames = 4096;

struct InternedNames {
  Common::Mutex Lock;
  std::set<std::string, std::less<>> Names;  // node-based: c_str() pointers stay put
};

// Never destroyed: errors that live until exit may still point at the names.
InternedNames& Interned() {
  static InternedNames* names = new InternedNames;
  return *names;
}

}  // namespace

const char* Common::InternSourceName(const char* name) {
  if (!name) {
    return nullptr;
  }
  size_t length = strnlen(name, MaxInternedNameLength + 1);
  if (length > MaxInternedNameLength) {
    return nullptr;
  }
  InternedNames& interned = Interned();
  std::lock_guard lock(interned.Lock);
  std::string_view key(name, length);
  auto found = interned.Names.find(key);
  if (found != interned.Names.end()) {
    return found->c_str();
  }
  if (interned.Names.size() >= MaxInternedNames) {
    return nullptr;
  }
  return interned.Names.emplace(key).first->c_str();
}
