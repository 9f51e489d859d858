// Async adapters over the ROS wrapper: creation on the blocking pool, publishing in a blocking
// section on the caller's worker, and subscription callbacks handed to tasks through a bounded
// channel of 5 that drops the newest.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <source_location>
#include <string>

#include "ros_interface/msg_conv/complex_type.hpp"
#include "ros_interface/ros1/publisher.hpp"
#include "ros_interface/ros1/subscriber.hpp"

namespace dalvane {

using ros1::RosError;
using Odometry = ros1::msg::Odometry;
using Twist = ros1::msg::Twist;
using BatteryState = ros1::msg::BatteryState;

template <class Msg>
class Publisher {
 public:
  static asio::awaitable<std::expected<Publisher, RosError>> create(std::string topic);
  // Fatal for a covariance list that is not 36 long or a stamp ROS time cannot express.
  // The send runs in a blocking section on the caller's worker, so `message` only needs to live
  // until the await completes.
  asio::awaitable<std::expected<void, RosError>> publish(
      const Msg& message, std::source_location where = std::source_location::current());
  // The same checks and send, on the calling thread, for callers outside the runtime's tasks.
  std::expected<void, RosError> publish_now(
      const Msg& message, std::source_location where = std::source_location::current()) const;

 private:
  explicit Publisher(ros1::BlockingPublisher<Msg> inner) : inner_(std::move(inner)) {}
  ros1::BlockingPublisher<Msg> inner_;
};

template <class Msg>
class Subscriber {
 public:
  static constexpr std::size_t kChannelCapacity = 5;
  static asio::awaitable<std::expected<Subscriber, RosError>> create(std::string topic);
  // The oldest waiting message; fatal when the channel is closed and empty.
  asio::awaitable<Msg> receive(std::source_location where = std::source_location::current());

  struct State;  // channel and subscription handle

 private:
  explicit Subscriber(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

extern template class Publisher<Odometry>;
extern template class Publisher<std::string>;
extern template class Publisher<BatteryState>;
extern template class Subscriber<Twist>;
extern template class Subscriber<std::string>;

}  // namespace dalvane
