// The four topics: /odom and /vehicle_state published, /cmd_vel and /vehicle_control subscribed.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "can_utils/socketcan_utils.hpp"
#include "can_utils/types.hpp"
#include "ros_interface/msg_conv/complex_type.hpp"
#include "ros_interface/ros1/publisher.hpp"
#include "ros_interface/ros1/subscriber.hpp"
#include "ros_interface/ros1/transform_broadcaster.hpp"
#include "src/link/odom_samples.hpp"
#include "src/link/shared_state.hpp"
#include "src/topics/vehicle_control_json.hpp"

namespace dalvane {

using ros1::RosError;
using Odometry = ros1::msg::Odometry;
using Twist = ros1::msg::Twist;
using BatteryState = ros1::msg::BatteryState;

// Stores "break" and "mode" into the record and returns the clear-error frame to send, if any.
// A request carrying "clear_error" while no chassis is confirmed changes nothing.
std::optional<can_utils::ExtendedFrame> apply_vehicle_control(SharedVehicleState& state,
                                                              const VehicleControl& request);
// Compact JSON of the vehicle state report.
std::string vehicle_state_json(const SharedVehicleState& snapshot);

// How /odom is published; the defaults are the node's plain behaviour.
struct OdomSettings {
  std::string frame_id = "odom";
  std::string child_frame_id = "base_link";
  std::array<double, 6> pose_covariance_diagonal{};
  std::array<double, 6> twist_covariance_diagonal{};
  bool publish_tf = false;  // also broadcast frame_id -> child_frame_id on /tf
};

Odometry build_odometry(const OdomSample& sample, const OdomSettings& settings = {});

// /odom (and /tf when asked for). Creation and each publication are fatal on a ROS error.
class OdomPublisher {
 public:
  static OdomPublisher create(OdomSettings settings);
  void publish(const OdomSample& sample) const;

 private:
  OdomPublisher(OdomSettings settings, ros1::BlockingPublisher<Odometry> publisher,
                std::optional<ros1::BlockingTransformBroadcaster> broadcaster)
      : settings_(std::move(settings)),
        publisher_(std::move(publisher)),
        broadcaster_(std::move(broadcaster)) {}
  OdomSettings settings_;
  ros1::BlockingPublisher<Odometry> publisher_;
  std::optional<ros1::BlockingTransformBroadcaster> broadcaster_;
};

class VehicleStatePublisher {
 public:
  static VehicleStatePublisher create();
  void publish(const SharedVehicleState& snapshot) const;

 private:
  explicit VehicleStatePublisher(ros1::BlockingPublisher<std::string> publisher)
      : publisher_(std::move(publisher)) {}
  ros1::BlockingPublisher<std::string> publisher_;
};

// Subscribes to /cmd_vel; each command is stored in the record with its time, in roscpp's
// callback.
void subscribe_cmd_vel(SharedState& state);

// The clear-error frames of /vehicle_control requests, sent on a socket of their own (opened at
// construction; fatal when it cannot be). A bus that refuses a frame gets it again every 10 ms for
// 100 ms; then it is dropped, with "clear-error-frame-dropped" in the ROS log.
class ClearErrorSender {
 public:
  // Requests waiting beyond the one being sent; more are dropped, the newest first.
  static constexpr std::size_t kCapacity = 5;

  explicit ClearErrorSender(const std::string& device);
  // From roscpp's callback: queues the frame; false when the queue is full.
  bool request(const can_utils::ExtendedFrame& frame);
  // On the topic thread: sends what is due; returns when to be called again, if anything waits.
  std::optional<MonoTime> step(MonoTime now);

 private:
  std::optional<can_utils::CanSocket> socket_;
  std::mutex mutex_;
  std::deque<can_utils::ExtendedFrame> requested_;  // under mutex_
  std::optional<can_utils::ExtendedFrame> current_;
  MonoTime give_up_at_{};
  MonoTime next_try_{};
};

// Subscribes to /vehicle_control: roscpp's callback decodes each request and applies it to the
// record; a clear-error frame goes to `clear_errors`, and `wake` tells the topic thread.
void subscribe_vehicle_control(SharedState& state, ClearErrorSender& clear_errors,
                               std::function<void()> wake);

}  // namespace dalvane
