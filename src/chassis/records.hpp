// The chassis' records as the node keeps them: control modes, velocities, pose, identity, errors
// and status, and the clock they are timed on.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace dalvane {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

// The underlying type is fixed to one byte, so casting any byte to ControlMode is well defined
// even without a matching enumerator; to_string then gives "Unknown".
enum class ControlMode : std::uint8_t {
  Standby = 0,
  RemoteControl = 1,
  CanBusControl = 2,
  FollowControl = 3,
};
std::string_view to_string(ControlMode mode);  // "Standby", ...

// Equality is exact, with no tolerance: 0.0 equals -0.0, but a record holding a NaN differs even
// from itself.
struct Velocity3 {
  double linear_x = 0.0;
  double linear_y = 0.0;
  double angular_z = 0.0;
  friend bool operator==(const Velocity3& a, const Velocity3& b) {
    return a.linear_x == b.linear_x && a.linear_y == b.linear_y && a.angular_z == b.angular_z;
  }
  friend bool operator!=(const Velocity3& a, const Velocity3& b) { return !(a == b); }
};

// The default is the origin with the identity rotation, hence qw = 1. Yaw and the quaternion are
// stored side by side, so code that changes the heading has to set both, and equality compares
// both.
struct OdomPose {
  double x = 0.0, y = 0.0, z = 0.0;
  double yaw = 0.0;
  double qx = 0.0, qy = 0.0, qz = 0.0, qw = 1.0;
  friend bool operator==(const OdomPose& a, const OdomPose& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z && a.yaw == b.yaw && a.qx == b.qx &&
           a.qy == b.qy && a.qz == b.qz && a.qw == b.qw;
  }
  friend bool operator!=(const OdomPose& a, const OdomPose& b) { return !(a == b); }
};

struct ChassisId {
  // The trailing underscore is needed because class is a C++ keyword. The default equals
  // protocol::kChassisClass.
  std::uint8_t class_ = 1;  // "class" on the bus and in JSON
  std::uint8_t model = 0;
  std::uint8_t number = 0;
  friend bool operator==(const ChassisId& a, const ChassisId& b) {
    return a.class_ == b.class_ && a.model == b.model && a.number == b.number;
  }
  friend bool operator!=(const ChassisId& a, const ChassisId& b) { return !(a == b); }
};

// One byte per error group, all zero by default. A change in any one byte makes two records
// unequal.
struct VehicleErrors {
  std::uint8_t motor_error = 0;
  std::uint8_t driver_error = 0;
  std::uint8_t communication_error = 0;
  std::uint8_t other_error = 0;
  std::uint8_t power_error = 0;
  friend bool operator==(const VehicleErrors& a, const VehicleErrors& b) {
    return a.motor_error == b.motor_error && a.driver_error == b.driver_error &&
           a.communication_error == b.communication_error && a.other_error == b.other_error &&
           a.power_error == b.power_error;
  }
  friend bool operator!=(const VehicleErrors& a, const VehicleErrors& b) { return !(a == b); }
};

// The battery voltage is not part of this record but sits beside it in protocol::StatusReport, so
// a changed voltage alone leaves two statuses equal.
struct ChassisStatus {
  bool alarm = false;
  ControlMode mode = ControlMode::Standby;
  bool aux_flag_1 = false;
  bool brake = false;
  bool aux_flag_2 = false;
  friend bool operator==(const ChassisStatus& a, const ChassisStatus& b) {
    return a.alarm == b.alarm && a.mode == b.mode && a.aux_flag_1 == b.aux_flag_1 &&
           a.brake == b.brake && a.aux_flag_2 == b.aux_flag_2;
  }
  friend bool operator!=(const ChassisStatus& a, const ChassisStatus& b) { return !(a == b); }
};

// Unlike ChassisStatus, which starts in Standby, a default target asks for CanBusControl. The
// field order differs too: brake comes before aux_flag_1 here and after it there, so a positional
// initialiser for one does not fit the other.
struct ControlTarget {
  ControlMode mode = ControlMode::CanBusControl;
  bool brake = false;
  bool aux_flag_1 = false;
  bool aux_flag_2 = false;
  friend bool operator==(const ControlTarget& a, const ControlTarget& b) {
    return a.mode == b.mode && a.brake == b.brake && a.aux_flag_1 == b.aux_flag_1 &&
           a.aux_flag_2 == b.aux_flag_2;
  }
  friend bool operator!=(const ControlTarget& a, const ControlTarget& b) { return !(a == b); }
};

}  // namespace dalvane
