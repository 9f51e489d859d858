// Subscribing on roscpp; callbacks run on roscpp's network thread as each message arrives.
#include "ros_interface/ros1/subscriber.hpp"

#include <ros/callback_queue_interface.h>
#include <ros/init.h>
#include <ros/node_handle.h>
#include <ros/subscriber.h>
#include <ros/transport_hints.h>

#include <thread>

#include "ros_interface/msg_conv/ros_conversions.hpp"

namespace ros1 {
namespace {
constexpr std::uint32_t kQueueSize = 5;

// Calls each callback at once on the thread that hands it over: roscpp's network thread, right
// after it read the message, in subscription order. The callbacks never block, so a spinner
// thread in between would only cost two more thread wake-ups per message.
class InlineCallbackQueue final : public ros::CallbackQueueInterface {
 public:
  void addCallback(const ros::CallbackInterfacePtr& callback, uint64_t) override {
    // TryAgain only comes from a second thread in the same subscription's callback; messages
    // arrive on one thread.
    while (callback->call() == ros::CallbackInterface::TryAgain) std::this_thread::yield();
  }
  void removeByID(uint64_t) override {}
};

InlineCallbackQueue& inline_queue() {
  static InlineCallbackQueue queue;
  return queue;
}
}  // namespace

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
    ros::SubscribeOptions options;
    options.template init<RosMsg>(topic, kQueueSize, on_message);
    options.transport_hints = ros::TransportHints().tcpNoDelay();
    options.callback_queue = &inline_queue();
    auto subscriber = node.subscribe(options);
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
