// Subscribing on roscpp; callbacks run on roscpp's spinner thread.
#include "ros_interface/ros1/subscriber.hpp"

#include <ros/init.h>
#include <ros/node_handle.h>
#include <ros/subscriber.h>
#include <ros/transport_hints.h>

#include "ros_interface/msg_conv/ros_conversions.hpp"

namespace ros1 {
namespace {
constexpr std::uint32_t kQueueSize = 5;
}

template <class Msg>
struct CallbackSubscriber<Msg>::Impl {
  ros::Subscriber subscriber;
};

template <class Msg>
std::variant<CallbackSubscriber<Msg>, RosError> CallbackSubscriber<Msg>::subscribe(
    const std::string& topic, std::function<void(Msg&&)> callback) {
  using RosMsg = typename msg::RosType<Msg>::type;
  if (!ros::isInitialized()) return RosError{"The ROS node is not initialized"};
  try {
    ros::NodeHandle node;
    boost::function<void(const typename RosMsg::ConstPtr&)> on_message =
        [callback = std::move(callback)](const typename RosMsg::ConstPtr& message) {
          callback(msg::from_ros(*message));
        };
    auto subscriber = node.subscribe<RosMsg>(topic, kQueueSize, on_message, ros::VoidConstPtr(),
                                             ros::TransportHints().tcpNoDelay());
    if (!subscriber) return RosError{"Failed to subscribe to topic [" + topic + "]"};
    return CallbackSubscriber(std::make_shared<Impl>(Impl{std::move(subscriber)}));
  } catch (const std::exception& error) {
    return RosError{error.what()};
  }
}

template class CallbackSubscriber<msg::Twist>;
template class CallbackSubscriber<std::string>;
template class CallbackSubscriber<msg::Odometry>;

}  // namespace ros1
