// The chassis' records as the node keeps them: control modes, velocities, pose, identity, errors
// and status, and the clock they are timed on.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace dalvane {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

enum class ControlMode : std::uint8_t {
  Standby = 0,
  RemoteControl = 1,
  CanBusControl = 2,
  FollowControl = 3,
};
std::string_view to_string(ControlMode mode);  // "Standby", ...

struct Velocity3 {
  double linear_x = 0.0;
  double linear_y = 0.0;
  double angular_z = 0.0;
  bool operator==(const Velocity3&) const = default;
};

struct OdomPose {
  double x = 0.0, y = 0.0, z = 0.0;
  double yaw = 0.0;
  double qx = 0.0, qy = 0.0, qz = 0.0, qw = 1.0;
  bool operator==(const OdomPose&) const = default;
};

struct ChassisId {
  std::uint8_t class_ = 1;  // "class" on the bus and in JSON
  std::uint8_t model = 0;
  std::uint8_t number = 0;
  bool operator==(const ChassisId&) const = default;
};

struct VehicleErrors {
  std::uint8_t motor_error = 0;
  std::uint8_t driver_error = 0;
  std::uint8_t communication_error = 0;
  std::uint8_t other_error = 0;
  std::uint8_t power_error = 0;
  bool operator==(const VehicleErrors&) const = default;
};

struct ChassisStatus {
  bool alarm = false;
  ControlMode mode = ControlMode::Standby;
  bool aux_flag_1 = false;
  bool brake = false;
  bool aux_flag_2 = false;
  bool operator==(const ChassisStatus&) const = default;
};

struct ControlTarget {
  ControlMode mode = ControlMode::CanBusControl;
  bool brake = false;
  bool aux_flag_1 = false;
  bool aux_flag_2 = false;
  bool operator==(const ControlTarget&) const = default;
};

}  // namespace dalvane
