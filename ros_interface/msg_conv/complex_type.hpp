// The wrapper's own message records mirroring nav_msgs/Odometry, geometry_msgs/Twist,
// sensor_msgs/BatteryState and diagnostic_msgs/DiagnosticStatus. std_msgs/String travels as
// std::string.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace ros1::msg {

struct Vector3 {
  double x = 0.0, y = 0.0, z = 0.0;
};
struct Quaternion {
  double x = 0.0, y = 0.0, z = 0.0, w = 1.0;
};

struct Odometry {
  struct Header {
    std::uint32_t seq = 0;
    std::chrono::system_clock::time_point stamp{};
    std::string frame_id;
  } header;
  std::string child_frame_id;
  struct {
    Vector3 position;
    Quaternion orientation;
    std::vector<double> covariance;  // 36 values, row-major 6x6
  } pose;
  struct {
    Vector3 linear;
    Vector3 angular;
    std::vector<double> covariance;  // 36 values, row-major 6x6
  } twist;
};

struct Twist {
  Vector3 linear;
  Vector3 angular;
};

// What the node knows of its battery; every other field of the message is unknown (NaN).
struct BatteryState {
  std::chrono::system_clock::time_point stamp{};
  float voltage = std::numeric_limits<float>::quiet_NaN();  // volts
  bool present = true;
};

struct DiagnosticStatus {
  enum class Level : std::uint8_t { ok = 0, warn = 1, error = 2, stale = 3 };
  std::string name;
  Level level = Level::ok;
  std::string message;
  std::vector<std::pair<std::string, std::string>> values;  // key, value; in display order
};

}  // namespace ros1::msg
