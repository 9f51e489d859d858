// SIGINT, SIGTERM and SIGHUP end the process at once, silently, with exit status 255.
#pragma once

#include <system_error>

#include "common/expected.hpp"

namespace dalvane {

// Blocks the three signals in the calling thread, and so in every thread started from it. Called
// first thing in main: no thread of the process, the ROS client library's included, ever has a
// system call interrupted by them; they wait for the watcher.
void block_termination_signals() noexcept;

// Starts the watcher thread, which takes the signals with sigwaitinfo while start-up blocks the
// main thread. Fails when already installed or when the thread cannot be started; the signals
// then keep their default action.
Expected<void, std::error_code> install_termination_handler();

// Hands the signals from the watcher to a thread that already waits in poll: returns a
// non-blocking signalfd for them and ends the watcher, so a running node keeps no thread that
// only waits for them. A signal that comes meanwhile is taken by one of the two, the same way.
// When the descriptor cannot be made the watcher stays, and so does the error.
Expected<int, std::error_code> hand_over_termination_signals();

// For the thread that polls that descriptor, when it turns readable: a signal taken from it ends
// the process as the watcher would.
void take_termination_signal(int fd) noexcept;

// Runs on the thread that took the signal, right before the process ends; it must be bounded.
// None by default.
void set_termination_hook(void (*hook)() noexcept);

}  // namespace dalvane
