#include "trusted_folder_cache.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "common/clock.h"
#include "folder_tree_stamp.h"
#include "trusted_folder_cache_testing.h"

namespace Network {
namespace {

// File times are kept in coarse ticks; a parse is kept only once its newest
// file time lies this far back.
constexpr int64_t SettleMs = 2000;

std::atomic<uint64_t> Parses{0};
std::atomic<int64_t (*)()> TestClock{nullptr};

int64_t Now() {
  int64_t (*clock)() = TestClock.load(std::memory_order_acquire);
  return clock != nullptr ? clock() : Common::GetCurrentTimeMs();
}

struct KeptParse {
  String Name;
  FolderTreeStamp Stamp;
  std::shared_ptr<const TrustedFolder> Folder;
};

struct Cache {
  std::mutex Lock;
  std::optional<KeptParse> Kept;  // guarded by Lock
};

// Never freed: a handshake may still run while static objects are destroyed.
Cache& TheCache() {
  static Cache* const cache = new Cache;
  return *cache;
}

}  // namespace

std::shared_ptr<const TrustedFolder> GetTrustedFolder(const String& name, const Uri& location) {
  // Stamped before the parse: a change during the parse then shows as a
  // different stamp at the next call.
  FolderTreeStamp stamp = StampFolderTree(location.GetPath());
  Cache& cache = TheCache();
  {
    std::lock_guard guard(cache.Lock);
    if (cache.Kept && cache.Kept->Name == name && IsSameTree(cache.Kept->Stamp, stamp)) {
      return cache.Kept->Folder;
    }
  }
  Parses.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<const TrustedFolder> folder = ParseTrustedFolder(location);
  if (folder && stamp.Complete &&
      static_cast<int64_t>(stamp.Newest()) <= Now() - SettleMs) {
    std::optional<KeptParse> replaced = KeptParse{name, std::move(stamp), folder};
    {
      std::lock_guard guard(cache.Lock);
      std::swap(cache.Kept, replaced);
    }
    // The parse replaced is released here, outside the lock.
  }
  return folder;
}

namespace Testing {

uint64_t CountTrustedFolderParses() { return Parses.load(std::memory_order_relaxed); }

void SetTrustedFolderClock(int64_t (*now)()) { TestClock.store(now, std::memory_order_release); }

}  // namespace Testing
}  // namespace Network
