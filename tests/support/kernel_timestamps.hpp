// The chassis socket asks the kernel for each frame's receive time (SO_TIMESTAMPNS). qemu's user
// mode, which runs the arm64 unit tests, refuses that option; there the tests of the socket layer
// and the beat skip, and the arm64 test VM runs them against a real kernel instead
// (tests/vm/test_unit_binaries.py, where none may skip).
#pragma once

#include <sys/socket.h>

#include <chrono>

#include "tests/support/socket_pair.hpp"

// The kernel stamps with the wall clock; the socket layer places a frame on the monotonic clock by
// its age. A wall clock being corrected meanwhile (NTP, or a virtual machine's time sync, seen
// stepping it forward 0.5 ms every 100 ms) moves the result by as much: bounds on a frame's time
// allow this much either way.
inline constexpr std::chrono::milliseconds kWallClockCorrection{2};

// Whether a socket pair's near end takes the option, as the chassis socket's does.
inline bool kernel_timestamps_available() {
  return dalvane::test::SocketPair::open(SOCK_DGRAM).has_value();
}

#define SKIP_WITHOUT_KERNEL_TIMESTAMPS() \
  if (!kernel_timestamps_available()) GTEST_SKIP() << "SO_TIMESTAMPNS is not available here"
