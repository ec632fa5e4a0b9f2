#include "read_cache.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <compare>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "common/registry/registry.h"
#include "common/registry/registry_errors.h"
#include "common/registry/registry_testing.h"
#include "common/text_case.h"

namespace Common::Registry {
namespace {

// Enough for every setting a process reads by path; a process that reads
// more loses the oldest first.
constexpr size_t MaxEntries = 256;

// File times come from a clock that advances in ticks, on some file systems
// of a second or two, so a change made within the tick of an earlier one
// leaves the same times. A read that found an object changed this recently
// cannot tell its times from those of a change still to come, and is not
// kept.
constexpr int64_t RecentChangeNs = 2'000'000'000;

int64_t Nanoseconds(const timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

int64_t RealTimeNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return Nanoseconds(now);
}

enum class StampKind : uint8_t { Missing, File, Directory };

// One object a read depended on, as the read found it. A directory's size
// says nothing about its entries and is left out.
struct Stamp {
  std::string Path;
  StampKind Kind = StampKind::Missing;
  dev_t Device = 0;
  ino_t Inode = 0;
  off_t Size = 0;
  int64_t ModifiedNs = 0;
  int64_t ChangedNs = 0;

  bool SameObject(const Stamp& other) const {
    return Kind == other.Kind && Device == other.Device && Inode == other.Inode &&
           Size == other.Size && ModifiedNs == other.ModifiedNs && ChangedNs == other.ChangedNs;
  }
};

Stamp MakeStamp(std::string path, StampKind kind, const struct stat& status) {
  Stamp stamp;
  stamp.Path = std::move(path);
  stamp.Kind = kind;
  if (kind == StampKind::Missing) {
    return stamp;
  }
  stamp.Device = status.st_dev;
  stamp.Inode = status.st_ino;
  stamp.Size = kind == StampKind::File ? status.st_size : 0;
  stamp.ModifiedNs = Nanoseconds(status.st_mtim);
  stamp.ChangedNs = Nanoseconds(status.st_ctim);
  return stamp;
}

// Whether the object at the stamp's path is still the one recorded.
bool StillTheSame(const Stamp& kept) {
  struct stat status {};
  if (stat(kept.Path.c_str(), &status) != 0) {
    return kept.Kind == StampKind::Missing && errno == ENOENT;
  }
  if (kept.Kind == StampKind::Missing) {
    return false;
  }
  return kept.SameObject(MakeStamp(std::string(), kept.Kind, status));
}

// What one slow read depended on, collected while it runs on this thread.
class StampRecorder {
 public:
  StampRecorder() : Previous(Current), StartNs(RealTimeNs()) { Current = this; }
  ~StampRecorder() { Current = Previous; }
  StampRecorder(const StampRecorder&) = delete;
  StampRecorder& operator=(const StampRecorder&) = delete;

  static StampRecorder* Installed() { return Current; }

  void Add(std::string path, StampKind kind, const struct stat& status) {
    try {
      Stamps.push_back(MakeStamp(std::move(path), kind, status));
    } catch (const std::bad_alloc&) {
      Complete = false;
    }
  }
  void MarkIncomplete() { Complete = false; }

  // Whether the read may be kept: every dependency recorded, none changed
  // too recently to be told from a change still to come.
  bool Keepable() const {
    if (!Complete) {
      return false;
    }
    for (const Stamp& stamp : Stamps) {
      if (stamp.Kind != StampKind::Missing && stamp.ModifiedNs > StartNs - RecentChangeNs) {
        return false;
      }
    }
    return true;
  }

  std::vector<Stamp> TakeStamps() { return std::move(Stamps); }

 private:
  static thread_local StampRecorder* Current;

  StampRecorder* const Previous;
  const int64_t StartNs;
  std::vector<Stamp> Stamps;
  bool Complete = true;
};

thread_local StampRecorder* StampRecorder::Current = nullptr;

struct CacheKey {
  uint32_t Root = 0;
  String Path;       // upper-cased
  String ValueName;  // upper-cased
  // The current user's keys lie where the real user id, or "HOME" when the
  // account cannot be looked up, says; both are part of what was read.
  uint32_t UserId = 0;
  std::string Home;
  friend auto operator<=>(const CacheKey&, const CacheKey&) = default;
};

// A kept outcome; immutable once kept, so that a reader checks it unlocked.
struct Entry {
  std::vector<Stamp> Stamps;
  Error Failure;
  RegistryValue Value;
};

struct Slot {
  std::shared_ptr<const Entry> Kept;
  uint64_t Insertion = 0;
};

class ReadCache {
 public:
  std::shared_ptr<const Entry> Find(const CacheKey& key) {
    std::lock_guard guard(Lock);
    auto found = Slots.find(key);
    return found == Slots.end() ? nullptr : found->second.Kept;
  }

  // What Clear has forgotten since: a read that began before the last
  // clear may have seen what the roots mapped onto before it.
  uint64_t Generation() {
    std::lock_guard guard(Lock);
    return Clears;
  }

  // Keeps entry unless the cache was cleared after generation was taken.
  void Store(CacheKey key, std::shared_ptr<const Entry> entry, uint64_t generation) {
    std::lock_guard guard(Lock);
    if (generation != Clears) {
      return;
    }
    if (Slots.size() >= MaxEntries && Slots.find(key) == Slots.end()) {
      auto oldest = Slots.begin();
      for (auto slot = Slots.begin(); slot != Slots.end(); ++slot) {
        if (slot->second.Insertion < oldest->second.Insertion) {
          oldest = slot;
        }
      }
      Slots.erase(oldest);
    }
    Slots.insert_or_assign(std::move(key), Slot{std::move(entry), ++Insertions});
  }

  // Drops the key's entry if it is still the stale one; another thread may
  // have kept a newer one meanwhile.
  void Forget(const CacheKey& key, const std::shared_ptr<const Entry>& stale) {
    std::lock_guard guard(Lock);
    auto found = Slots.find(key);
    if (found != Slots.end() && found->second.Kept == stale) {
      Slots.erase(found);
    }
  }

  void Clear() {
    std::lock_guard guard(Lock);
    Slots.clear();
    ++Clears;
  }

  size_t Size() {
    std::lock_guard guard(Lock);
    return Slots.size();
  }

  void CountSlowRead() { SlowReads.fetch_add(1, std::memory_order_relaxed); }
  uint64_t CountedSlowReads() const { return SlowReads.load(std::memory_order_relaxed); }

 private:
  std::mutex Lock;
  std::map<CacheKey, Slot> Slots;  // guarded by Lock
  uint64_t Insertions = 0;         // guarded by Lock
  uint64_t Clears = 0;             // guarded by Lock
  std::atomic<uint64_t> SlowReads{0};
};

// Never freed: a setting may be read late in the process's exit.
ReadCache& TheReadCache() {
  static ReadCache* cache = new ReadCache;
  return *cache;
}

bool StillCurrent(const Entry& entry) {
  for (const Stamp& stamp : entry.Stamps) {
    if (!StillTheSame(stamp)) {
      return false;
    }
  }
  return true;
}

// The failures that a read meets in the normal course, such as a setting
// that was never written; every other one may pass and is not kept.
bool IsKeptOutcome(const Error& error) {
  return !error || error.GetCode() == RegistryErrorValueNotFound ||
         error.GetCode() == RegistryErrorSubkeyNotFound;
}

}  // namespace

Error ReadThroughCache(uint32_t root, const String& path, const String& valueName,
                       RegistryValue& value, SlowRead slowRead) {
  ReadCache& cache = TheReadCache();
  CacheKey key{root, path, valueName, 0, {}};
  if (root == HKEY_CURRENT_USER) {
    key.UserId = getuid();
    const char* home = std::getenv("HOME");
    key.Home = home ? home : "";
  }
  if (!ToUpper(key.Path) || !ToUpper(key.ValueName)) {
    cache.CountSlowRead();
    return slowRead(root, path, valueName, value);
  }
  const std::shared_ptr<const Entry> kept = cache.Find(key);
  if (kept && StillCurrent(*kept)) {
    if (!kept->Failure) {
      value = kept->Value;
    }
    return kept->Failure;
  }

  cache.CountSlowRead();
  const uint64_t generation = cache.Generation();
  Error error;
  bool keepable = false;
  std::vector<Stamp> stamps;
  {
    StampRecorder recorder;
    error = slowRead(root, path, valueName, value);
    keepable = recorder.Keepable() && IsKeptOutcome(error);
    stamps = recorder.TakeStamps();
  }
  try {
    if (keepable) {
      auto entry = std::make_shared<Entry>();
      entry->Stamps = std::move(stamps);
      entry->Failure = error;
      if (!error) {
        entry->Value = value;
      }
      cache.Store(std::move(key), std::move(entry), generation);
    } else if (kept) {
      cache.Forget(key, kept);
    }
  } catch (const std::bad_alloc&) {
    // The read stands; it is only not kept.
  }
  return error;
}

void ClearReadCache() { TheReadCache().Clear(); }

bool IsRecordingStamps() { return StampRecorder::Installed() != nullptr; }

void RecordDirectory(const std::string& path) {
  StampRecorder* recorder = StampRecorder::Installed();
  if (!recorder) {
    return;
  }
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    recorder->MarkIncomplete();
    return;
  }
  recorder->Add(path, StampKind::Directory, status);
}

void RecordOpenedFile(const std::string& path, int descriptor) {
  StampRecorder* recorder = StampRecorder::Installed();
  if (!recorder) {
    return;
  }
  struct stat status {};
  if (fstat(descriptor, &status) != 0) {
    recorder->MarkIncomplete();
    return;
  }
  recorder->Add(path, StampKind::File, status);
}

void RecordMissingFile(const std::string& path) {
  if (StampRecorder* recorder = StampRecorder::Installed()) {
    recorder->Add(path, StampKind::Missing, {});
  }
}

void RecordUnstampedRead() {
  if (StampRecorder* recorder = StampRecorder::Installed()) {
    recorder->MarkIncomplete();
  }
}

}  // namespace Common::Registry

uint64_t Common::Testing::CountUncachedRegistryReads() {
  return Registry::TheReadCache().CountedSlowReads();
}

size_t Common::Testing::CountCachedRegistryReads() { return Registry::TheReadCache().Size(); }
