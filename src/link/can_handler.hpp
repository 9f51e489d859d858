// The CAN handler: discovers the main chassis, and then runs the chassis link's beat on a thread of
// its own: every 10 ms, in this order, the frames queued on the socket, the shared state, the
// odometry, the beat's frames to the chassis and the /odom sample.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "can_utils/socketcan_utils.hpp"
#include "src/chassis/odometry.hpp"
#include "src/chassis/protocol.hpp"
#include "src/link/chassis_sender.hpp"
#include "src/link/odom_samples.hpp"
#include "src/link/shared_state.hpp"
#include "src/link/speed_limits_params.hpp"

namespace dalvane {

struct MainChassis {
  std::uint8_t model = 0;
  std::uint8_t number = 0;
};

// The per-frame work of the running phase, without I/O: each data frame is checked against the
// main chassis and stored, then an odometry step runs, as if each frame had been read alone. The
// pose and the measured velocity are the beat's own; what the frames change is written into the
// record by apply(), in one critical section.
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

  const OdomPose& pose() const { return pose_; }
  const Velocity3& velocity() const { return velocity_; }
  // Whether an odometry step has been made: /odom starts with the first.
  bool odometry_started() const { return started_; }

 private:
  MainChassis main_;
  KinematicModel model_;
  bool ackerman_;
  OdometryWorking odometry_;
  OdomPose pose_;
  Velocity3 velocity_;
  bool started_ = false;
  bool stepped_ = false;
  std::optional<MonoTime> frame_time_;
  std::optional<bool> heartbeat_;
  std::optional<protocol::StatusReport> status_;
  bool measured_ = false;
  std::optional<VehicleErrors> errors_;
};

// Opens the chassis socket (fatal when it cannot), prints "wait-for-heartbeat" and starts the beat
// thread, which runs discovery and then the running phase until the process ends.
// `kinematic_model_file`, when given, names a file whose model replaces the chassis' default.
// `odom`, when given, receives a sample at every beat once odometry has started.
// `speed`: limits on the speed commands and the command timeout; the defaults change nothing.
void start_can_handler(SharedState& state, const std::string& device,
                       std::optional<std::string> kinematic_model_file, OdomSamples* odom,
                       const SpeedLimitParams& speed = {});

// The running phase on a socket of the caller's, on the calling thread: the confirmed main
// chassis, with the kinematic model already stored in the state. Returns only once `stop` is set
// (tests drive it over a socket pair); the node's beat never stops.
void run_chassis_link(SharedState& state, std::shared_ptr<ChassisSender> sender, MainChassis main,
                      OdomSamples* odom, const std::atomic<bool>& stop,
                      const SpeedLimitParams& speed = {});

// Data frames the handler has taken from its socket since the process started. The diagnostics
// and the benchmarks read it.
std::uint64_t frames_received();

}  // namespace dalvane
