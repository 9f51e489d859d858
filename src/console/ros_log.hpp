// ROS log records that name the caller's source file and line.
#pragma once

#include <source_location>
#include <string>

#include "ros_interface/ros1/ros1.hpp"

namespace dalvane {

inline void ros_log(ros1::LogLevel level, const std::string& text,
                    std::source_location where = std::source_location::current()) {
  ros1::log(level, text, where.file_name(), static_cast<int>(where.line()), where.function_name());
}

}  // namespace dalvane
