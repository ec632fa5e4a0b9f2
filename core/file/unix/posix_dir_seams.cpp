// The test seams of the POSIX directory.
#include "unix/posix_dir_seams.h"

#include <atomic>
#include <mutex>

#include "file/posix_dir_testing.h"

namespace {

std::mutex RootMutex;
// Never destroyed, so a directory opened by a late thread or an exit
// handler still finds it.
std::string& Root() {
  static std::string* const root = new std::string();
  return *root;
}

std::atomic<FileTesting::EntryCheckedHook> Hook{nullptr};

}  // namespace

std::string SpecialDirRoot() {
  const std::lock_guard<std::mutex> lock(RootMutex);
  return Root();
}

void EntryChecked(const char* path) {
  const FileTesting::EntryCheckedHook hook = Hook.load(std::memory_order_acquire);
  if (hook != nullptr) {
    hook(path);
  }
}

namespace FileTesting {

void SetSpecialDirRoot(const char* root) {
  const std::lock_guard<std::mutex> lock(RootMutex);
  Root() = root == nullptr ? "" : root;
}

void SetEntryCheckedHook(EntryCheckedHook hook) { Hook.store(hook, std::memory_order_release); }

}  // namespace FileTesting
