#pragma once

// Test seams of the account cache.

#include <cstdint>

namespace Common::Testing {

// How many times GetUserInfoByUid has queried the database through its cache
// in this process.
uint64_t CachedAccountQueryCount();

// Empties the cache, so that a test which counts queries finds it as a fresh
// process would, also when it runs again in the same process. Does nothing
// once the cache was destroyed at exit. Safe from any thread.
void ForgetCachedAccounts();

}  // namespace Common::Testing
