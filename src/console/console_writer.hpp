// The console writer: once started, every console line and ROS log record of the node goes through
// a bounded queue to a thread of its own, so that no other thread ever blocks on standard output
// or standard error (a stalled journald, a pipe nobody reads). Lines that find the queue full are
// dropped and counted; the writer says how many once the console takes output again.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "ros_interface/ros1/ros1.hpp"

namespace dalvane::console {

// Lines waiting beyond this many are dropped.
inline constexpr std::size_t kQueueCapacity = 512;

// Starts the writer thread "dv-console"; later lines are queued. Fatal when it cannot start.
void start_writer();

// Queue a whole line (with its line break) for the descriptor, or a ROS log record. False when
// the writer is not running: the caller writes it itself.
bool post_line(int fd, std::string_view line);
// `sink` writes the record when its turn comes (ros1::log): the writer itself needs no ROS.
using LogSink = void (*)(ros1::LogLevel level, const std::string& text, const char* file, int line,
                         const char* function);
bool post_log(LogSink sink, ros1::LogLevel level, std::string_view text, const char* file, int line,
              const char* function);

// Waits at most `limit` until everything queued so far is written. For the paths that end the
// process, before their last words.
void flush(std::chrono::milliseconds limit) noexcept;

// Lines dropped since the process started.
std::size_t dropped();

}  // namespace dalvane::console
