// The odometry transform on tf2_ros.
#include "ros_interface/ros1/transform_broadcaster.hpp"

#include <geometry_msgs/TransformStamped.h>
#include <ros/init.h>
#include <tf2_ros/transform_broadcaster.h>

#include "ros_interface/msg_conv/ros_conversions.hpp"

namespace ros1 {

// Turns an odometry record into a stamped transform and hands it to tf2_ros. Constructing Impl
// constructs the broadcaster, so create checks initialisation first; send then builds a fresh
// message per call. Standard exceptions from either come back as RosError, and copies share one
// broadcaster through impl_.
struct BlockingTransformBroadcaster::Impl {
  tf2_ros::TransformBroadcaster broadcaster;
};

std::variant<BlockingTransformBroadcaster, RosError> BlockingTransformBroadcaster::create() {
  // Without this roscpp itself aborts the process on the broadcaster's NodeHandle.
  if (!ros::isInitialized()) return RosError{"The ROS node is not initialized"};
  try {
    return BlockingTransformBroadcaster(std::make_shared<Impl>());
  } catch (const std::exception& error) {
    return RosError{error.what()};
  }
}

std::optional<RosError> BlockingTransformBroadcaster::send(const msg::Odometry& odometry) const {
  // sendTransform returns no status, so a shut-down node must be detected here to count as a
  // failed send.
  if (!ros::ok()) return RosError{"Cannot publish on [/tf]: the ROS node has been shut down"};
  geometry_msgs::TransformStamped transform;
  transform.header.stamp = msg::to_ros_time(odometry.header.stamp);
  transform.header.frame_id = odometry.header.frame_id;
  transform.child_frame_id = odometry.child_frame_id;
  const auto& pose = odometry.pose;
  // A pose in the parent frame is also the child-to-parent transform: with position (2, 0, 0), the
  // child's origin lands at x = 2 in frame_id.
  transform.transform.translation.x = pose.position.x;
  transform.transform.translation.y = pose.position.y;
  transform.transform.translation.z = pose.position.z;
  transform.transform.rotation.x = pose.orientation.x;
  transform.transform.rotation.y = pose.orientation.y;
  transform.transform.rotation.z = pose.orientation.z;
  transform.transform.rotation.w = pose.orientation.w;
  try {
    impl_->broadcaster.sendTransform(transform);
  } catch (const std::exception& error) {
    return RosError{error.what()};
  }
  // Success means handed to roscpp, not received by a subscriber.
  return std::nullopt;
}

}  // namespace ros1
