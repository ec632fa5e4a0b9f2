#include "adopt_descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <new>

namespace {

bool IsOpen(int descriptor) { return fcntl(descriptor, F_GETFD) != -1; }

// The owner that cannot be made (memory ran out) must not take the
// descriptor with it into the void.
TEST(AdoptDescriptor, ClosesTheDescriptorWhenItsOwnerCannotBeMade) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[1]);
  EXPECT_THROW(Network::Detail::AdoptDescriptor(
                   ends[0], [](int) -> std::unique_ptr<int> { throw std::bad_alloc(); }),
               std::bad_alloc);
  EXPECT_FALSE(IsOpen(ends[0]));
}

TEST(AdoptDescriptor, LeavesTheDescriptorToTheOwnerItMade) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[1]);
  const std::unique_ptr<int> owner = Network::Detail::AdoptDescriptor(
      ends[0], [](int descriptor) { return std::make_unique<int>(descriptor); });
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(*owner, ends[0]);
  EXPECT_TRUE(IsOpen(ends[0]));
  close(ends[0]);
}

}  // namespace
