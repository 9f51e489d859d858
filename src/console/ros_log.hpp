// ROS log records that name the caller's source file and line, and the one fatal end for an error
// of the ROS client library.
#pragma once

#include <string>

#include "crash_report/crash_report.hpp"
#include "ros_interface/ros1/ros1.hpp"
#include "src/console/console_writer.hpp"

namespace dalvane {

inline void ros_log(ros1::LogLevel level, const std::string& text,
                    const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                    const char* function = __builtin_FUNCTION()) {
  if (!console::post_log(&ros1::log, level, text, file, line, function)) {
    ros1::log(level, text, file, line, function);
  }
}

[[noreturn]] inline void fatal_ros_error(
    const ros1::RosError& error,
    crash_report::SourceLocation where = crash_report::SourceLocation::current()) {
  crash_report::fatal("RosError: " + error.text, where);
}

}  // namespace dalvane
