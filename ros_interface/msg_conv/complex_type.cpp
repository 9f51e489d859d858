// Field-by-field conversion of the own message records to and from ROS 1 messages.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "ros_interface/msg_conv/ros_conversions.hpp"
#include "ros_interface/ros1/publisher.hpp"

namespace ros1 {

// Copies messages field by field between the program's own records and their ROS 1 counterparts,
// with small helpers for vectors, covariances and time stamps shared by the larger conversions.
// Time is the part with a limited range: ROS keeps seconds as an unsigned 32-bit number, and
// to_ros_time relies on its argument lying within it. This function tells whether a stamp does:
// times before the epoch are refused, and whole seconds up to 4294967295 are accepted, whatever
// the fraction.
bool representable_as_ros_time(std::chrono::system_clock::time_point stamp) {
  using namespace std::chrono;
  const auto since_epoch = stamp.time_since_epoch();
  if (since_epoch < system_clock::duration::zero()) return false;
  return duration_cast<seconds>(since_epoch).count() <= std::numeric_limits<std::uint32_t>::max();
}

namespace msg {
namespace {

geometry_msgs::Vector3 to_ros(const Vector3& v) {
  geometry_msgs::Vector3 out;
  out.x = v.x;
  out.y = v.y;
  out.z = v.z;
  return out;
}

// Copies as many values as both sides have. An empty or short vector leaves the rest of the
// fixed-size array as the message constructor set it, and surplus values are dropped.
template <class Array>
void copy_covariance(const std::vector<double>& from, Array& to) {
  std::copy_n(from.begin(), std::min(from.size(), to.size()), to.begin());
}

}  // namespace

// Splits the stamp into whole seconds and the remainder: 1.5 s after the epoch gives 1 and
// 500000000. Both parts are cast to unsigned, so the stamp must not lie before the epoch, where
// the division truncates towards zero and the remainder would be negative.
ros::Time to_ros_time(std::chrono::system_clock::time_point stamp) {
  using namespace std::chrono;
  const auto since_epoch = stamp.time_since_epoch();
  const auto secs = duration_cast<seconds>(since_epoch);
  const auto nanos = duration_cast<nanoseconds>(since_epoch - secs);
  return ros::Time(static_cast<std::uint32_t>(secs.count()),
                   static_cast<std::uint32_t>(nanos.count()));
}

nav_msgs::Odometry to_ros(const Odometry& odometry) {
  nav_msgs::Odometry out;
  out.header.seq = odometry.header.seq;
  out.header.stamp = to_ros_time(odometry.header.stamp);
  out.header.frame_id = odometry.header.frame_id;
  out.child_frame_id = odometry.child_frame_id;

  auto& pose = out.pose.pose;
  pose.position.x = odometry.pose.position.x;
  pose.position.y = odometry.pose.position.y;
  pose.position.z = odometry.pose.position.z;
  pose.orientation.x = odometry.pose.orientation.x;
  pose.orientation.y = odometry.pose.orientation.y;
  pose.orientation.z = odometry.pose.orientation.z;
  pose.orientation.w = odometry.pose.orientation.w;
  copy_covariance(odometry.pose.covariance, out.pose.covariance);

  out.twist.twist.linear = to_ros(odometry.twist.linear);
  out.twist.twist.angular = to_ros(odometry.twist.angular);
  copy_covariance(odometry.twist.covariance, out.twist.covariance);
  return out;
}

std_msgs::String to_ros(const std::string& text) {
  std_msgs::String out;
  out.data = text;
  return out;
}

sensor_msgs::BatteryState to_ros(const BatteryState& battery) {
  // NaN marks a measurement as not available, where a zero would read as a real value such as an
  // empty battery. The status, health and technology fields are integers and cannot hold NaN, so
  // they use the UNKNOWN constants of the message.
  constexpr float kUnknown = std::numeric_limits<float>::quiet_NaN();
  sensor_msgs::BatteryState out;
  out.header.stamp = to_ros_time(battery.stamp);
  // Passed on unchanged, so a voltage that was never set arrives as NaN like the fields below.
  out.voltage = battery.voltage;
  out.temperature = kUnknown;
  out.current = kUnknown;
  out.charge = kUnknown;
  out.capacity = kUnknown;
  out.design_capacity = kUnknown;
  out.percentage = kUnknown;
  out.power_supply_status = sensor_msgs::BatteryState::POWER_SUPPLY_STATUS_UNKNOWN;
  out.power_supply_health = sensor_msgs::BatteryState::POWER_SUPPLY_HEALTH_UNKNOWN;
  out.power_supply_technology = sensor_msgs::BatteryState::POWER_SUPPLY_TECHNOLOGY_UNKNOWN;
  out.present = battery.present;
  return out;
}

geometry_msgs::Twist to_ros(const Twist& twist) {
  geometry_msgs::Twist out;
  out.linear = to_ros(twist.linear);
  out.angular = to_ros(twist.angular);
  return out;
}

Odometry from_ros(const nav_msgs::Odometry& odometry) {
  Odometry out;
  out.header.seq = odometry.header.seq;
  // The explicit cast is needed where the system clock ticks more coarsely than nanoseconds, since
  // chrono has no implicit conversion that loses precision. The largest ROS stamp, about 4.29e18
  // ns, still fits the signed 64-bit count.
  out.header.stamp = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(odometry.header.stamp.toNSec())));
  out.header.frame_id = odometry.header.frame_id;
  out.child_frame_id = odometry.child_frame_id;
  const auto& pose = odometry.pose.pose;
  out.pose.position = {pose.position.x, pose.position.y, pose.position.z};
  // These braces fill the members by position, so the order must match the declaration in
  // Quaternion, with w last.
  out.pose.orientation = {pose.orientation.x, pose.orientation.y, pose.orientation.z,
                          pose.orientation.w};
  // Replaces the whole vector, so its length afterwards is that of the message array, unlike the
  // other direction, where a vector of a different length is tolerated.
  out.pose.covariance.assign(odometry.pose.covariance.begin(), odometry.pose.covariance.end());
  const auto& twist = odometry.twist.twist;
  out.twist.linear = {twist.linear.x, twist.linear.y, twist.linear.z};
  out.twist.angular = {twist.angular.x, twist.angular.y, twist.angular.z};
  out.twist.covariance.assign(odometry.twist.covariance.begin(), odometry.twist.covariance.end());
  return out;
}

Twist from_ros(const geometry_msgs::Twist& twist) {
  Twist out;
  out.linear = {twist.linear.x, twist.linear.y, twist.linear.z};
  out.angular = {twist.angular.x, twist.angular.y, twist.angular.z};
  return out;
}

std::string from_ros(const std_msgs::String& text) { return text.data; }

}  // namespace msg
}  // namespace ros1
