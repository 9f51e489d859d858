// The CAN handler: discovers the main chassis, and then runs the chassis link's beat: every 10 ms,
// in this order, the frames queued on the socket, the shared state, the odometry, the tick's frames
// to the chassis and the /odom sample.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "can_utils/socketcan_utils.hpp"
#include "src/chassis/odometry.hpp"
#include "src/chassis/protocol.hpp"
#include "src/link/chassis_sender.hpp"
#include "src/link/odom_samples.hpp"
#include "src/link/shared_state.hpp"

namespace dalvane {

struct MainChassis {
  std::uint8_t model = 0;
  std::uint8_t number = 0;
};

// The per-frame work of the running phase, without I/O: each data frame is checked against the
// main chassis and stored, then an odometry step runs, as if each frame had been read alone. What
// the frames change is kept here (the pose too: nothing else writes it) until apply() writes it
// into the record in one critical section.
class FrameDispatch {
 public:
  FrameDispatch(MainChassis main, KinematicModel model, OdomPose pose);

  // One data frame, received at `time` (standard and extended identifiers alike).
  void take(const can_frame& raw, MonoTime time);
  // An odometry step on the readings stored so far.
  void step();
  // Writes what changed since the last call into the record; a step made meanwhile is stamped
  // `now`.
  void apply(SharedVehicleState& state, MonoTime now);

 private:
  MainChassis main_;
  KinematicModel model_;
  bool ackerman_;
  OdometryWorking odometry_;
  OdomPose pose_;
  bool stepped_ = false;
  std::optional<MonoTime> frame_time_;
  std::optional<bool> heartbeat_;
  std::optional<protocol::StatusReport> status_;
  std::optional<Velocity3> measured_;
  std::optional<VehicleErrors> errors_;
};

// `kinematic_model_file`, when given, names a file whose model replaces the chassis' default.
// `odom`, when given, receives a sample at every beat once odometry has started.
asio::awaitable<void> can_handler(SharedState& state, std::string device, bool calc_odom_from_speed,
                                  std::optional<std::string> kinematic_model_file = std::nullopt,
                                  OdomSamples* odom = nullptr);

// The running phase alone, on a socket of the caller's: the confirmed main chassis, with the
// kinematic model already stored in the state. can_handler ends in it; tests drive it over a
// socket pair.
asio::awaitable<void> run_chassis_beat(SharedState& state, std::shared_ptr<ChassisSender> sender,
                                       MainChassis main, OdomSamples* odom = nullptr);

// Data frames the handler has taken from its socket since the process started. The diagnostics
// and the benchmarks read it.
std::uint64_t frames_received();

}  // namespace dalvane
