/*
 * Checks lookups of account records by uid through a cache that the whole process shares,
 * comparing them with getpwuid_r and with the direct query. The tests read a count of the queries
 * made through the cache before and after their calls, so an answer served from the cache shows as
 * an unchanged count. Uids that no account has make the expected result the same on any machine.
 * The last test performs a lookup while a child process is exiting and judges it by what the child
 * prints.
 */
#include "common/user_account.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/user_account_testing.h"

namespace {

using Common::Testing::CachedAccountQueryCount;

// Far above any uid a system hands out; each test uses its own, as the
// cache is shared by the whole process.
constexpr uint32_t MissingUid = 0x7ffffff0;
constexpr uint32_t MissingUidForThreads = 0x7ffffff1;
constexpr uint32_t MissingUidForRefresh = 0x7ffffff2;

// Each test starts with an empty cache, also when the tests run again in
// the same process.
class UserAccount : public ::testing::Test {
 protected:
  // The tests measure differences from a count they read themselves, so they do not depend on this
  // call setting the count back to zero.
  void SetUp() override { Common::Testing::ForgetCachedAccounts(); }
};

// The strings of entry point into buffer, so the caller must keep buffer alive and unchanged while
// it reads them. For a uid without an account getpwuid_r may return 0 and leave found null, which
// is why both are tested.
bool SystemKnows(uint32_t uid, passwd& entry, std::vector<char>& buffer) {
  passwd* found = nullptr;
  buffer.resize(65536);
  return getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found;
}

TEST_F(UserAccount, FindsTheCurrentUser) {
  passwd entry{};
  std::vector<char> buffer;
  if (!SystemKnows(getuid(), entry, buffer)) {
    GTEST_SKIP() << "the current uid has no account entry";
  }
  UserAccountInfo info;
  ASSERT_TRUE(GetUserInfoByUid(getuid(), info));
  EXPECT_EQ(info.Uid, getuid());
  EXPECT_EQ(info.Gid, entry.pw_gid);
  EXPECT_FALSE(info.Name.empty());
  EXPECT_EQ(info.Name, entry.pw_name);
  EXPECT_EQ(info.HomeDirectory, entry.pw_dir);
  EXPECT_EQ(info.Shell, entry.pw_shell);
  EXPECT_EQ(info.Gecos, entry.pw_gecos);
  EXPECT_TRUE(info.Password.empty());

  UserAccountInfo direct;
  ASSERT_TRUE(QueryPasswdByUid(getuid(), direct));
  EXPECT_EQ(direct.Name, info.Name);
  EXPECT_TRUE(direct.Password.empty());
}

TEST_F(UserAccount, MissingAccountIsCachedUntilRefreshed) {
  UserAccountInfo info;
  // The old name shows that a failed lookup clears the caller's record instead of leaving it as it
  // was.
  info.Name = "stale";
  uint64_t before = CachedAccountQueryCount();
  EXPECT_FALSE(GetUserInfoByUid(MissingUid, info));
  // A failed lookup gives all ones for both ids; zero would name root.
  EXPECT_EQ(info.Uid, 0xFFFFFFFFu);
  EXPECT_EQ(info.Gid, 0xFFFFFFFFu);
  EXPECT_TRUE(info.Name.empty());
  EXPECT_TRUE(info.HomeDirectory.empty());
  EXPECT_EQ(CachedAccountQueryCount(), before + 1);

  EXPECT_FALSE(GetUserInfoByUid(MissingUid, info));
  EXPECT_EQ(CachedAccountQueryCount(), before + 1) << "the second answer comes from the cache";

  EXPECT_FALSE(GetUserInfoByUid(MissingUid, info, true));
  EXPECT_EQ(CachedAccountQueryCount(), before + 2) << "refresh queries again";

  UserAccountInfo direct;
  EXPECT_FALSE(QueryPasswdByUid(MissingUid, direct));
  EXPECT_EQ(direct.Uid, 0xFFFFFFFFu);
}

TEST_F(UserAccount, RefreshReplacesTheCachedEntry) {
  UserAccountInfo info;
  EXPECT_FALSE(GetUserInfoByUid(MissingUidForRefresh, info, true));
  // Read after the forced query, so the plain lookup below must add nothing to it.
  uint64_t afterRefresh = CachedAccountQueryCount();
  EXPECT_FALSE(GetUserInfoByUid(MissingUidForRefresh, info));
  EXPECT_EQ(CachedAccountQueryCount(), afterRefresh) << "a refreshed entry is cached too";
}

TEST_F(UserAccount, ConcurrentLookupsQueryAUidOnce) {
  uint64_t before = CachedAccountQueryCount();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([] {
      UserAccountInfo info;
      EXPECT_FALSE(GetUserInfoByUid(MissingUidForThreads, info));
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // The count is read after all joins. It must rise by one whether the eight lookups overlap or
  // run one after another, so a lookup that meets an unfinished query for its uid may not start a
  // second one.
  EXPECT_EQ(CachedAccountQueryCount(), before + 1);
}

// Registered before the cache's own exit handler, so it runs after the cache
// was destroyed.
void LookUpDuringExit() {
  uint64_t before = CachedAccountQueryCount();
  UserAccountInfo info;
  bool found = GetUserInfoByUid(getuid(), info);
  // The result goes to stderr because the parent process matches that text.
  std::fprintf(stderr, "late lookup %s, cached queries %s\n", found ? "found" : "missing",
               CachedAccountQueryCount() == before ? "unchanged" : "changed");
}

TEST_F(UserAccount, LookupAfterTheCacheWasDestroyedAsksTheDatabase) {
  passwd entry{};
  std::vector<char> buffer;
  if (!SystemKnows(getuid(), entry, buffer)) {
    GTEST_SKIP() << "the current uid has no account entry";
  }
  // The block runs in a child process, so std::exit ends only the child, and it runs the
  // registered exit handlers. The parent then requires exit code 0 and exactly the one line on
  // stderr. The skip above matters: without an account entry the line could not say "found".
  EXPECT_EXIT(
      {
        std::atexit(LookUpDuringExit);
        UserAccountInfo info;
        GetUserInfoByUid(getuid(), info);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^late lookup found, cached queries unchanged\n$");
}

}  // namespace
