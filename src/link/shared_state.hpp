// The process-wide chassis record shared by all tasks, behind one mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "src/chassis/kinematics.hpp"
#include "src/chassis/records.hpp"
#include "src/link/async_mutex.hpp"

namespace dalvane {

struct SharedVehicleState {
  std::optional<double> battery_voltage;
  std::optional<MonoTime> last_can_read_frame_time;
  std::optional<MonoTime> last_odom_time;
  std::optional<MonoTime> last_cmd_vel_time;
  std::optional<KinematicModel> kinematic_model;
  Velocity3 cmd_velocity;
  Velocity3 measured_velocity;
  OdomPose pose;
  std::optional<ChassisId> id;
  std::optional<VehicleErrors> vehicle_errors;
  ControlTarget control_target;
  std::optional<bool> heartbeat_flag;
  std::optional<ChassisStatus> chassis_status;
};

using SharedState = AsyncLocked<SharedVehicleState>;

// The one record of the process, created on first use.
SharedState& shared_vehicle_state();

}  // namespace dalvane
