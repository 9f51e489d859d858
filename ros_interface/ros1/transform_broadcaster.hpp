// Broadcasting the odometry's pose as a transform on /tf, through tf2_ros.
#pragma once

#include <memory>
#include <optional>
#include <variant>

#include "ros_interface/msg_conv/complex_type.hpp"
#include "ros_interface/ros1/ros1.hpp"

namespace ros1 {

class BlockingTransformBroadcaster {
 public:
  // Advertises /tf. Blocks on the master.
  static std::variant<BlockingTransformBroadcaster, RosError> create();
  // Broadcasts header.frame_id -> child_frame_id with the odometry's stamp and pose. The caller
  // has checked the stamp.
  std::optional<RosError> send(const msg::Odometry& odometry) const;

 private:
  struct Impl;
  explicit BlockingTransformBroadcaster(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace ros1
