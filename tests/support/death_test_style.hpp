// Death tests run their statement in a fresh copy of the test program ("threadsafe"): other tests
// of the program may have left threads behind, which a plain fork would copy mid-work. A program
// that cannot start itself again (an arm64 build under qemu's user mode without binfmt_misc, where
// exec of an arm64 program fails) is given "fast", a plain fork, through GTEST_DEATH_TEST_STYLE.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

inline void use_threadsafe_death_tests() {
  if (std::getenv("GTEST_DEATH_TEST_STYLE") != nullptr) return;
#ifdef GTEST_FLAG_SET
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#else
  // GoogleTest 1.10 (Debian 11) has only the older macro.
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
#endif
}
