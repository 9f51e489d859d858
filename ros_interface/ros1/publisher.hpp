// Blocking publication on one topic. Msg is ros1::msg::Odometry, std::string,
// ros1::msg::BatteryState or ros1::msg::Twist (the last for test peers).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "ros_interface/msg_conv/complex_type.hpp"
#include "ros_interface/ros1/ros1.hpp"

namespace ros1 {

template <class Msg>
class BlockingPublisher {
 public:
  // Advertises with queue size 5, not latched. Blocks on the master.
  static std::variant<BlockingPublisher, RosError> advertise(const std::string& topic);
  // Converts and sends one message. The caller has checked covariance lengths and the stamp.
  std::optional<RosError> publish(const Msg& message) const;

 private:
  struct Impl;
  explicit BlockingPublisher(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Whether a wall-clock time can be expressed in ROS time (1970 .. 32-bit seconds).
bool representable_as_ros_time(std::chrono::system_clock::time_point stamp);

}  // namespace ros1
