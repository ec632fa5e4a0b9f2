// The account cache and the reentrant user-database query behind it.
#include "common/user_account.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include "common/mutex.h"
#include "common/user_account_testing.h"

namespace {

constexpr size_t FallbackBufferSize = 16384;
constexpr size_t LargestSuggestedSize = 1048576;

// Entries written by a lookup never expire.
constexpr int64_t ValidWithoutExpiry = -1;

struct CacheEntry {
  UserAccountInfo Account;
  int64_t Validity;
};

bool DescribesAccount(const UserAccountInfo& account) {
  return account.Uid != 0xFFFFFFFF || !account.Name.empty();
}

void CopyField(std::string& to, const char* from) { to = from ? from : ""; }

// The cache lives from its first use to the exit handler, which empties it
// under the lock and sets the destroyed flag; later lookups (from other exit
// handlers) go to the database. The lock itself is never taken after that.
Common::Mutex CacheLock;
std::optional<std::map<uint32_t, CacheEntry>> CacheEntries;  // guarded by CacheLock
std::atomic<bool> CacheDestroyed{false};
std::once_flag CacheCreated;
std::atomic<uint64_t> CachedQueries{0};

void DestroyCache() {
  std::lock_guard<Common::Mutex> guard(CacheLock);
  CacheDestroyed.store(true, std::memory_order_release);
  CacheEntries.reset();
}

void CreateCache() {
  std::lock_guard<Common::Mutex> guard(CacheLock);
  CacheEntries.emplace();
  std::atexit(DestroyCache);
}

}  // namespace

bool QueryPasswdByUid(uint32_t uid, UserAccountInfo& out) {
  out = UserAccountInfo{};
  try {
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    size_t size = (suggested <= 0 || static_cast<unsigned long>(suggested) > LargestSuggestedSize)
                      ? FallbackBufferSize
                      : static_cast<size_t>(suggested);
    for (;;) {
      std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]);
      if (!buffer) {
        return false;
      }
      passwd entry{};
      passwd* found = nullptr;
      int rc = getpwuid_r(uid, &entry, buffer.get(), size, &found);
      if (rc == ERANGE && size <= LargestSuggestedSize) {
        size *= 2;
        continue;
      }
      if (rc != 0 || !found) {
        return false;
      }
      out.Uid = found->pw_uid;
      out.Gid = found->pw_gid;
      CopyField(out.Name, found->pw_name);
      CopyField(out.Gecos, found->pw_gecos);
      CopyField(out.HomeDirectory, found->pw_dir);
      CopyField(out.Shell, found->pw_shell);
      return true;
    }
  } catch (const std::bad_alloc&) {
    out = UserAccountInfo{};
    return false;
  }
}

bool GetUserInfoByUid(uint32_t uid, UserAccountInfo& out, bool refresh) {
  if (CacheDestroyed.load(std::memory_order_acquire)) {
    return QueryPasswdByUid(uid, out);
  }
  std::call_once(CacheCreated, CreateCache);
  std::unique_lock<Common::Mutex> guard(CacheLock);
  if (!CacheEntries) {
    // The exit handler ran between the check above and the lock.
    guard.unlock();
    return QueryPasswdByUid(uid, out);
  }
  auto entry = CacheEntries->find(uid);
  if (entry != CacheEntries->end() && !refresh && entry->second.Validity == ValidWithoutExpiry) {
    try {
      out = entry->second.Account;
      return DescribesAccount(out);
    } catch (const std::bad_alloc&) {
      // Fall through to a query, which reports "not found" when memory is short.
    }
  }
  QueryPasswdByUid(uid, out);
  CachedQueries.fetch_add(1, std::memory_order_relaxed);
  try {
    CacheEntries->insert_or_assign(uid, CacheEntry{out, ValidWithoutExpiry});
  } catch (const std::bad_alloc&) {
    // Not cached; the next lookup queries again.
  }
  return DescribesAccount(out);
}

namespace Common::Testing {

uint64_t CachedAccountQueryCount() { return CachedQueries.load(std::memory_order_relaxed); }

void ForgetCachedAccounts() {
  if (CacheDestroyed.load(std::memory_order_acquire)) {
    return;
  }
  std::lock_guard<Common::Mutex> guard(CacheLock);
  if (CacheEntries) {
    CacheEntries->clear();
  }
}

}  // namespace Common::Testing
