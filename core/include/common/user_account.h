#pragma once

// Who the user with a given uid is, from a process-wide cache in front of the
// system's user database. Lookups never throw; a failing database reads as
// "no such account". Safe from any thread.

#include <cstdint>
#include <string>

struct UserAccountInfo {
  uint32_t Uid = 0xFFFFFFFF;  // all ones when there is no such account
  uint32_t Gid = 0xFFFFFFFF;  // all ones when there is no such account
  std::string Name;
  std::string Password;  // always empty: the password field is never copied
  std::string Gecos;     // the user's full name field
  std::string HomeDirectory;
  std::string Shell;
};

// The account of uid from the cache. A uid not in the cache, or any uid when
// refresh is set, is queried and the answer (found or not) is cached. The
// cache's lock is held for the whole lookup, so concurrent lookups are served
// one at a time and a uid is queried once. After the cache was destroyed at
// exit, the database is queried directly. True when the account exists.
bool GetUserInfoByUid(uint32_t uid, UserAccountInfo& out, bool refresh = false);

// The uncached query. True when found; otherwise out holds no account.
bool QueryPasswdByUid(uint32_t uid, UserAccountInfo& out);
