#pragma once

// Runs a call on a thread whose stack is far too small for one frame per
// link of a long chain or level of a deep tree, as the threads of a host may
// be: code that recursed once per link overflows it.

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>

namespace Testing {

inline void RunOnASmallStack(std::function<void()> call) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 64 * 1024), 0);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        (*static_cast<std::function<void()>*>(argument))();
        return nullptr;
      },
      &call);
  pthread_attr_destroy(&attributes);
  ASSERT_EQ(started, 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

}  // namespace Testing
