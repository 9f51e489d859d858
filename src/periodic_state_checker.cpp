// Drives the main chassis every 10 ms from a snapshot of the shared state: bind request until the
// chassis reports the node bound, control frame while its control settings differ from the wanted
// ones, then the speed command.
#include "src/periodic_state_checker.hpp"

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "crash_report/crash_report.hpp"
#include "src/messages.hpp"
#include "src/protocol.hpp"
#include "src/ros_log.hpp"
#include "src/safe_stop.hpp"
#include "src/send_report.hpp"

namespace dalvane {

namespace {

using namespace std::chrono_literals;

constexpr auto kPeriod = 10ms;
constexpr auto kCatchUpStep = 1ms;  // how much sooner than a period a late schedule may tick
constexpr auto kOfflineAfter = 2s;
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
                         MonoTime& last_mode_warning) {
  TickDecision decision;
  if (!snapshot.id) return decision;
  const std::uint8_t model = snapshot.id->model;
  const std::uint8_t number = snapshot.id->number;

  if (!snapshot.last_can_read_frame_time ||
      whole_seconds(now - *snapshot.last_can_read_frame_time) >= kOfflineAfter) {
    decision.offline = true;
    return decision;
  }

  if (!snapshot.heartbeat_flag.value_or(false)) {
    decision.frames.push_back(protocol::encode_bind_request(model, number));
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
  if (snapshot.last_cmd_vel_time && std::chrono::duration_cast<std::chrono::milliseconds>(
                                        now - *snapshot.last_cmd_vel_time) < kCommandFreshFor) {
    command = snapshot.cmd_velocity;
  }
  decision.frames.push_back(protocol::encode_speed_command(model, number, command));
  return decision;
}

MonoTime next_tick_time(MonoTime due, MonoTime ran) {
  return std::max(due, ran + kPeriod - kCatchUpStep);
}

asio::awaitable<void> periodic_state_checker(SharedState& state,
                                             std::shared_ptr<can_utils::CanLink> link) {
  MonoTime last_mode_warning = MonoClock::now();
  {
    const SharedVehicleState start = co_await state.snapshot();
    if (!start.id) crash_report::fatal("periodic_state_checker runs without an id");
    if (!start.last_can_read_frame_time) crash_report::fatal("last_can_read_frame_time is none");
    arm_safe_stop(link,
                  protocol::encode_speed_command(start.id->model, start.id->number, std::nullopt));
  }
  // The locale is fixed before any task runs, so the text can be looked up once.
  const std::string offline_text = translate("device-offline");

  asio::steady_timer timer(co_await asio::this_coro::executor);
  MonoTime due = MonoClock::now();
  MonoTime run_at = due;
  for (;;) {
    timer.expires_at(run_at);
    co_await timer.async_wait(asio::use_awaitable);
    // One clock reading per tick, for the schedule and the decision alike: a frame or command
    // stored while the lock below is awaited is newer than it, which counts as fresh.
    const MonoTime now = MonoClock::now();
    due += kPeriod;
    run_at = next_tick_time(due, now);

    // Copied here rather than through a snapshot coroutine, whose frame, holding a whole record,
    // is too large for the runtime to recycle: this path runs 100 times a second.
    SharedVehicleState snapshot;
    {
      auto guard = co_await state.lock();
      snapshot = *guard;
    }
    const TickDecision decision = decide_tick(snapshot, now, last_mode_warning);
    if (decision.offline) {
      print_line(offline_text, Colour::yellow, Stream::err);
      continue;
    }
    for (std::size_t i = 0; i < decision.frames.size(); ++i) {
      // A frame the bus refuses is dropped: the next tick sends a fresh one.
      const can_utils::SendResult sent = co_await can_utils::send_frame(*link, decision.frames[i]);
      report_send(sent);
      // The mismatch is reported right after the control frame that tries to correct it.
      if (i == 0 && decision.mode_warning) ros_log(ros1::LogLevel::warn, *decision.mode_warning);
    }
  }
}

}  // namespace dalvane
