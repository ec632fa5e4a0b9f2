/*
 * Checks, almost wholly at compile time, that a class derived from NonCopyable can be created but
 * neither copied nor moved, so a broken rule stops the build instead of failing a run.
 */
#include "common/non_copyable.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "common/impersonation_remover.h"
#include "common/thread.h"

namespace {

struct Derived : Common::NonCopyable {
  int Value = 0;
};

TEST(NonCopyable, DerivedClassesCanBeMadeButNotCopied) {
  static_assert(std::is_default_constructible_v<Derived>);
  static_assert(!std::is_copy_constructible_v<Derived>);
  static_assert(!std::is_copy_assignable_v<Derived>);
  // This trait also accepts a copy constructor that can take a temporary, so it is false only when
  // neither way works.
  static_assert(!std::is_move_constructible_v<Derived>);
  static_assert(std::is_empty_v<Common::NonCopyable>);
  static_assert(!std::is_copy_constructible_v<Common::Thread>);
  static_assert(!std::is_copy_constructible_v<Common::ImpersonationRemover>);
  static_assert(std::has_virtual_destructor_v<Common::ImpersonationRemover>);
  static_assert(std::has_virtual_destructor_v<Common::ThreadToken>);
  Derived derived;
  EXPECT_EQ(derived.Value, 0);
  Common::ImpersonationRemover scope;  // does nothing on this platform
}

}  // namespace
