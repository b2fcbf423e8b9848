// The heap-arena cap: set by the service unless its environment sets one.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "Platform/current_process.h"

namespace vantorix::platform {
namespace {

TEST(HeapArenas, TheEnvironmentsChoiceWinsAndABadCountIsRefused) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer's allocator replaces the C library's, which has no arenas to cap.
  GTEST_SKIP() << "the C library's allocator is replaced in a sanitizer build";
#endif
  ASSERT_EQ(::unsetenv("MALLOC_ARENA_MAX"), 0);
  EXPECT_FALSE(LimitHeapArenas(0));
  EXPECT_FALSE(LimitHeapArenas(-1));
  EXPECT_TRUE(LimitHeapArenas(2));
  ASSERT_EQ(::setenv("MALLOC_ARENA_MAX", "4", 1), 0);
  EXPECT_FALSE(LimitHeapArenas(2));
  ::unsetenv("MALLOC_ARENA_MAX");
}

}  // namespace
}  // namespace vantorix::platform
