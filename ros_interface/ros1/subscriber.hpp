// Subscription on one topic whose callback runs on roscpp's own threads. Msg is
// ros1::msg::Twist, std::string or ros1::msg::Odometry (the last for test peers).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "ros_interface/msg_conv/complex_type.hpp"
#include "ros_interface/ros1/ros1.hpp"

namespace ros1 {

template <class Msg>
class CallbackSubscriber {
 public:
  // Subscribes with queue size 5 and TCP_NODELAY. The callback must not block.
  static std::variant<CallbackSubscriber, RosError> subscribe(const std::string& topic,
                                                              std::function<void(Msg&&)> callback);

 private:
  struct Impl;
  explicit CallbackSubscriber(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace ros1
