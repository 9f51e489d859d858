// Conversions between the wrapper's own records and the ROS 1 message types. Private to
// ros_interface: it pulls in ROS headers.
#pragma once

#include <geometry_msgs/Twist.h>
#include <nav_msgs/Odometry.h>
#include <ros/time.h>
#include <sensor_msgs/BatteryState.h>
#include <std_msgs/String.h>

#include <chrono>
#include <string>

#include "ros_interface/msg_conv/complex_type.hpp"

namespace ros1::msg {

// The ROS message type an own record travels as.
template <class Own>
struct RosType;
template <>
struct RosType<Odometry> {
  using type = nav_msgs::Odometry;
};
template <>
struct RosType<Twist> {
  using type = geometry_msgs::Twist;
};
template <>
struct RosType<std::string> {
  using type = std_msgs::String;
};
template <>
struct RosType<BatteryState> {
  using type = sensor_msgs::BatteryState;
};

// The stamp must be representable (see representable_as_ros_time).
ros::Time to_ros_time(std::chrono::system_clock::time_point stamp);

// Covariance lists must hold exactly 36 values.
nav_msgs::Odometry to_ros(const Odometry& odometry);
std_msgs::String to_ros(const std::string& text);
// The stamp must be representable.
sensor_msgs::BatteryState to_ros(const BatteryState& battery);
// The other direction serves test peers that publish commands and watch the node's odometry.
geometry_msgs::Twist to_ros(const Twist& twist);

Odometry from_ros(const nav_msgs::Odometry& odometry);

Twist from_ros(const geometry_msgs::Twist& twist);
std::string from_ros(const std_msgs::String& text);

}  // namespace ros1::msg
