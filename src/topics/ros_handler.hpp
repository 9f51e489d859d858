// The four topic tasks: /odom, /vehicle_state, /cmd_vel and /vehicle_control.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "can_utils/types.hpp"
#include "src/link/odom_samples.hpp"
#include "src/topics/ros_async.hpp"
#include "src/link/shared_state.hpp"

namespace dalvane {

struct VehicleControl {
  std::optional<ControlMode> mode;
  std::optional<bool> clear_error;
  std::optional<bool> brake;  // "break" in JSON
  bool operator==(const VehicleControl&) const = default;
};

// The error is the JSON reader's description, or what the request's grammar rejects.
std::expected<VehicleControl, std::string> decode_vehicle_control(std::string_view text);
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
Odometry build_odometry(const SharedVehicleState& snapshot,
                        std::chrono::system_clock::time_point stamp,
                        const OdomSettings& settings = {});

// Publishes the samples of the chassis link's beat, in order, on roscpp's network thread: the task
// creates the publisher (and the tf broadcaster when asked), has each of the beat's pushes wake
// that thread to publish what is queued, and ends.
asio::awaitable<void> odom_publisher(OdomSamples& samples, OdomSettings settings = {});
asio::awaitable<void> vehicle_state_publisher(SharedState& state);
asio::awaitable<void> cmd_vel_subscriber(SharedState& state);
asio::awaitable<void> vehicle_control_subscriber(SharedState& state, std::string device);

}  // namespace dalvane
