// The process-wide chassis record shared by the node's threads, behind one mutex.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "src/chassis/kinematics.hpp"
#include "src/chassis/records.hpp"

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

// The record behind its one mutex, held for an assignment or a copy: never across I/O or a wait.
class SharedState {
 public:
  // Runs f on the record with the lock held and returns what f returns.
  template <class F>
  decltype(auto) with(F&& f) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  SharedVehicleState snapshot() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  SharedVehicleState value_;
};

// The one record of the process, created on first use.
SharedState& shared_vehicle_state();

}  // namespace dalvane
