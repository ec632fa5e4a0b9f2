/*
 * Exercises the buffer through its public methods: growth, bounds of patching, and who holds the
 * array after Clear and Release.
 */
#include "byte_buffer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(DynamicBuffer, AppendsGrowsAndKeepsWhatWasWritten) {
  Common::DynamicBuffer buffer;
  EXPECT_EQ(buffer.GetSize(), 0u);
  EXPECT_TRUE(buffer.Append("ab", 2));
  EXPECT_TRUE(buffer.Append(nullptr, 3));  // zeros
  for (int i = 0; i < 1000; ++i) {
    uint8_t byte = static_cast<uint8_t>(i);
    buffer.Append(&byte, 1);
  }
  // 2 letters, 3 zeros and 1000 single bytes.
  ASSERT_EQ(buffer.GetSize(), 1005u);
  const uint8_t* data = buffer.GetData();
  EXPECT_EQ(std::memcmp(data, "ab\0\0\0", 5), 0);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(data[5 + i], static_cast<uint8_t>(i)) << i;
  }
}

TEST(DynamicBuffer, OverwriteOnlyWithinWhatWasWritten) {
  Common::DynamicBuffer buffer;
  buffer.Append("abcdef", 6);
  EXPECT_TRUE(buffer.Overwrite(2, "XY", 2));
  // An empty range may start right at the end, but not beyond it, as position 7 shows below.
  EXPECT_TRUE(buffer.Overwrite(6, "", 0));
  EXPECT_FALSE(buffer.Overwrite(5, "XY", 2));
  EXPECT_FALSE(buffer.Overwrite(7, "", 0));
  // Added to position 1, this size would wrap to 0 and seem to fit.
  EXPECT_FALSE(buffer.Overwrite(1, "X", static_cast<size_t>(-1)));
  EXPECT_EQ(std::memcmp(buffer.GetData(), "abXYef", 6), 0);
}

TEST(DynamicBuffer, ReleaseHandsOverTheArrayAndClearKeepsCapacity) {
  Common::DynamicBuffer buffer;
  buffer.Append("data", 4);
  const uint8_t* before = buffer.GetData();
  buffer.Clear();
  buffer.Append("next", 4);
  // The same address proves that the second 4 bytes reused the kept capacity.
  EXPECT_EQ(buffer.GetData(), before);
  std::unique_ptr<uint8_t[]> array = buffer.Release();
  EXPECT_EQ(array.get(), before);
  EXPECT_EQ(std::memcmp(array.get(), "next", 4), 0);
  EXPECT_EQ(buffer.GetSize(), 0u);
  EXPECT_EQ(buffer.GetData(), nullptr);
}

}  // namespace
