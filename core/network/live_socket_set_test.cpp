/*
 * Checks when a live-socket set counts as empty and how the unload wait ends, each test on a set
 * of its own. The sockets are bare addresses that the set stores and compares but does not read
 * through. The unload tests create an AssertionLog before they wait, so its contents tell whether
 * a socket was still registered at the end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "live_socket_set_internal.h"
#include "testing/assertion_log.h"
#include "testing/socket_test_support.h"

namespace {

using Network::LiveSocketSet;

// Sockets are only identified by their addresses here.
const Network::StreamSocket* FakeSocket(int i) {
  static const char sockets[4] = {};
  return reinterpret_cast<const Network::StreamSocket*>(&sockets[i]);
}

TEST(LiveSocketSet, ASetThatNeverHeldASocketIsEmptyAtOnce) {
  LiveSocketSet set;
  EXPECT_TRUE(set.WaitUntilEmpty(0));
}

TEST(LiveSocketSet, IsEmptyOnlyOnceTheLastSocketGoes) {
  LiveSocketSet set;
  set.Register(FakeSocket(0));
  set.Register(FakeSocket(1));
  // Sockets is a std::set, so the repeated address is stored once and a single Unregister removes
  // it.
  set.Register(FakeSocket(1));
  EXPECT_EQ(set.Count(), 2u);
  EXPECT_FALSE(set.WaitUntilEmpty(0));
  set.Unregister(FakeSocket(2));  // never registered: ignored
  set.Unregister(FakeSocket(1));
  EXPECT_FALSE(set.WaitUntilEmpty(0));
  set.Unregister(FakeSocket(0));
  EXPECT_TRUE(set.WaitUntilEmpty(0));
}

TEST(LiveSocketSet, UnloadWaitEndsWhenTheLastSocketIsDestroyed) {
  Testing::AssertionLog log;
  LiveSocketSet set;
  set.Register(FakeSocket(0));
  std::thread destroyer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    set.Unregister(FakeSocket(0));
  });
  Network::WaitForLiveSocketsAtUnload(set, 10000);
  destroyer.join();
  EXPECT_TRUE(log.Take().empty());
}

TEST(LiveSocketSet, UnloadWaitGivesUpOnALeakedSocketAndAsserts) {
  Testing::AssertionLog log;
  LiveSocketSet set;
  set.Register(FakeSocket(0));
  const auto start = std::chrono::steady_clock::now();
  Network::WaitForLiveSocketsAtUnload(set, 50);
  EXPECT_LT(std::chrono::steady_clock::now() - start, NetworkTesting::Bound);
  // The logged text is the asserted expression, so renaming that variable in
  // WaitForLiveSocketsAtUnload breaks this check.
  EXPECT_EQ(log.Take(), std::vector<std::string>{"everySocketDestroyed"});
}

}  // namespace
