// The chassis socket asks the kernel for each frame's receive time (SO_TIMESTAMPNS). qemu's user
// mode, which runs the arm64 unit tests, refuses that option; there the tests of the socket layer
// and the beat skip, and the arm64 test VM runs them against a real kernel instead.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

// The kernel stamps with the wall clock; the socket layer places a frame on the monotonic clock by
// its age. A wall clock being corrected meanwhile (NTP, or a virtual machine's time sync, seen
// stepping it forward 0.5 ms every 100 ms) moves the result by as much: bounds on a frame's time
// allow this much either way.
inline constexpr std::chrono::milliseconds kWallClockCorrection{2};

inline bool kernel_timestamps_available() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  const int on = 1;
  const bool taken = ::setsockopt(fds[0], SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
  ::close(fds[0]);
  ::close(fds[1]);
  return taken;
}

#define SKIP_WITHOUT_KERNEL_TIMESTAMPS() \
  if (!kernel_timestamps_available()) GTEST_SKIP() << "SO_TIMESTAMPNS is not available here"
