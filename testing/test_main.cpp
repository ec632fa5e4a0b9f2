#include <gtest/gtest.h>

int main(int argc, char** argv) {
  // Death tests re-execute the test binary, so a child reads its environment
  // (assertion and close modes are read once per process) afresh and no
  // thread of the parent is forked.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
