// SIGINT, SIGTERM and SIGHUP end the process at once, silently, with exit status 255.
#pragma once

#include <system_error>

#include "common/expected.hpp"

namespace dalvane {

// Blocks the three signals in the calling thread, and so in every thread started from it. Called
// first thing in main: no thread of the process, the ROS client library's included, ever has a
// system call interrupted by them; they wait for the watcher.
void block_termination_signals() noexcept;

// Starts the watcher thread, which takes the signals with sigwaitinfo. Fails when already
// installed or when the thread cannot be started; the signals then keep their default action.
Expected<void, std::error_code> install_termination_handler();

// Runs on the watcher thread after a signal, right before the process ends; it must be bounded.
// None by default.
void set_termination_hook(void (*hook)() noexcept);

}  // namespace dalvane
