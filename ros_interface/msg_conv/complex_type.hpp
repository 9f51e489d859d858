// The wrapper's own message records mirroring nav_msgs/Odometry and geometry_msgs/Twist.
// std_msgs/String travels as std::string.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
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

}  // namespace ros1::msg
