// Advertising and publishing on roscpp.
#include "ros_interface/ros1/publisher.hpp"

#include <ros/init.h>
#include <ros/node_handle.h>
#include <ros/publisher.h>

#include "ros_interface/msg_conv/ros_conversions.hpp"

namespace ros1 {
namespace {
constexpr std::uint32_t kQueueSize = 5;
}

template <class Msg>
struct BlockingPublisher<Msg>::Impl {
  ros::Publisher publisher;
};

template <class Msg>
std::variant<BlockingPublisher<Msg>, RosError> BlockingPublisher<Msg>::advertise(
    const std::string& topic) {
  using RosMsg = typename msg::RosType<Msg>::type;
  // Without this roscpp itself aborts the process on the first NodeHandle.
  if (!ros::isInitialized()) return RosError{"The ROS node is not initialized"};
  try {
    ros::NodeHandle node;
    auto publisher = node.advertise<RosMsg>(topic, kQueueSize, /*latch=*/false);
    if (!publisher) return RosError{"Failed to advertise topic [" + topic + "]"};
    return BlockingPublisher(std::make_shared<Impl>(Impl{std::move(publisher)}));
  } catch (const std::exception& error) {
    return RosError{error.what()};
  }
}

template <class Msg>
std::optional<RosError> BlockingPublisher<Msg>::publish(const Msg& message) const {
  // roscpp drops messages silently once the node has been shut down (for instance when another
  // node registered under the same name); that is a failed send.
  if (!ros::ok()) {
    return RosError{"Cannot publish on [" + impl_->publisher.getTopic() +
                    "]: the ROS node has been shut down"};
  }
  try {
    impl_->publisher.publish(msg::to_ros(message));
  } catch (const std::exception& error) {
    return RosError{error.what()};
  }
  return std::nullopt;
}

template class BlockingPublisher<msg::Odometry>;
template class BlockingPublisher<std::string>;
template class BlockingPublisher<msg::Twist>;
template class BlockingPublisher<msg::BatteryState>;

}  // namespace ros1
