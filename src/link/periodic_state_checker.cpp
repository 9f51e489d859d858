// What the chassis link's beat sends every 10 ms, from a snapshot of the shared state: bind request
// until the chassis reports the node bound, control frame while its control settings differ from
// the wanted ones, then the speed command.
#include "src/link/periodic_state_checker.hpp"

#include <algorithm>
#include <chrono>

#include "src/chassis/protocol.hpp"
#include "src/console/operator_text.hpp"
#include "src/link/beat_clock.hpp"

namespace dalvane {

namespace {

using namespace std::chrono_literals;

constexpr auto kPeriod = kBeat;
// How much sooner than a period a late schedule moves on: 1 ms, so that the intervals that make up
// a short stall stay within 1 ms of the period; 2 ms while the schedule is more than two periods
// behind (a long stall, or a lasting wake-up delay not yet learnt), so that it catches up in time.
// And how fast the usual lateness follows a larger one.
constexpr auto kCatchUpStep = 1ms;
constexpr auto kFarBehindStep = 2ms;
constexpr auto kFarBehind = 2 * kPeriod;
constexpr auto kUsualLatenessRise = 50us;
constexpr auto kModeWarningEvery = 2s;
constexpr auto kCommandFreshFor = 250ms;

// Elapsed times are compared in whole units, truncated, as the operator-facing limits are stated.
std::chrono::seconds whole_seconds(MonoClock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d);
}

bool differs(const ChassisStatus& status, const ControlTarget& target) {
  return status.mode != target.mode || status.aux_flag_1 != target.aux_flag_1 ||
         status.brake != target.brake || status.aux_flag_2 != target.aux_flag_2;
}

}  // namespace

TickDecision decide_tick(const SharedVehicleState& snapshot, MonoTime now,
                         MonoTime& last_mode_warning, SpeedShaping* speed) {
  TickDecision decision;
  if (!snapshot.id) return decision;
  const std::uint8_t model = snapshot.id->model;
  const std::uint8_t number = snapshot.id->number;

  if (!snapshot.last_can_read_frame_time ||
      whole_seconds(now - *snapshot.last_can_read_frame_time) >= kOfflineAfter) {
    decision.offline = true;
    if (speed) speed->limiter.reset();
    return decision;
  }

  if (!snapshot.heartbeat_flag.value_or(false)) {
    decision.frames.push_back(protocol::encode_bind_request(model, number));
    if (speed) speed->limiter.reset();
    return decision;
  }

  const ControlTarget& target = snapshot.control_target;
  if (!snapshot.chassis_status || differs(*snapshot.chassis_status, target)) {
    decision.frames.push_back(protocol::encode_control(model, number, target));
    const auto& status = snapshot.chassis_status;
    if (status && status->mode != target.mode &&
        whole_seconds(now - last_mode_warning) >= kModeWarningEvery) {
      last_mode_warning = now;
      decision.mode_warning =
          message("control-mode-warning",
                  {{"expected", to_string(target.mode)}, {"actual", to_string(status->mode)}});
    }
  }

  std::optional<Velocity3> command;
  if (command_is_fresh(snapshot.last_cmd_vel_time, now,
                       speed ? speed->cmd_vel_timeout : kCommandFreshFor)) {
    command = snapshot.cmd_velocity;
  }
  if (speed) {
    const SpeedLimitResult shaped = speed->limiter.limit(command, now);
    command = shaped.command;
    decision.limited = shaped.limited;
  }
  decision.frames.push_back(protocol::encode_speed_command(model, number, command));
  return decision;
}

MonoTime next_tick_time(MonoTime due, MonoTime scheduled, MonoTime ran, MonoClock::duration usual) {
  const auto beyond_usual = std::max(ran - scheduled - usual, MonoClock::duration::zero());
  const MonoTime a_period_on = scheduled + beyond_usual + kPeriod;
  const auto step = a_period_on - due > kFarBehind ? kFarBehindStep : kCatchUpStep;
  return std::max(due, a_period_on - step);
}

MonoClock::duration usual_lateness(MonoClock::duration previous, MonoClock::duration late) {
  return std::max(std::min(late, previous + kUsualLatenessRise), MonoClock::duration::zero());
}

}  // namespace dalvane
