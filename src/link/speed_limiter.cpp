// The speed limiter: per axis, clamp the target velocity, then its change since the last sent
// command, then the change of that change, each to its configured bounds.
#include "src/link/speed_limiter.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>

namespace dalvane {
namespace {

using namespace std::chrono_literals;

// A beat later than this (a stall, a suspended machine) counts as this late, so one frame never
// carries more than 100 ms worth of acceleration. Ten periods: a late beat of some tens of ms
// still gets its real interval.
constexpr MonoClock::duration kLongestInterval = 100ms;

// What the speed frame can carry (protocol::scale_speed saturates there). The state keeps what the
// chassis was told, so a stop after a target beyond the frame's range starts from the sent speed.
constexpr double kFrameMin = -32.768;
constexpr double kFrameMax = 32.767;

std::size_t index(SpeedAxis axis) { return static_cast<std::size_t>(axis); }

bool has_bound(const LimitBounds& bounds) { return bounds.min || bounds.max; }

// An absent bound. Only ever compared, never scaled (0 * inf is not a number).
constexpr double kInf = std::numeric_limits<double>::infinity();

// The bound on the sent velocity that a bound on its change gives, or none.
double bound_or(const std::optional<double>& bound, double v0, double per_second, double dt,
                double none) {
  return bound ? v0 + dt * (per_second + dt * *bound) : none;
}

// Clamps `value` to [lo, hi], noting which side held it.
double clamp_noting(double value, double lo, double hi, SpeedLimit lo_limit, SpeedLimit hi_limit,
                    SpeedLimit& limited) {
  if (value < lo) {
    limited = lo_limit;
    return lo;
  }
  if (value > hi) {
    limited = hi_limit;
    return hi;
  }
  return value;
}

struct AxisOutcome {
  double velocity;
  SpeedLimit limited;
};

// v0, a0: the last sent command and its acceleration; dt: the interval in seconds, 0 <= dt.
// A value no limit holds is passed on as it is, never recomputed as v0 plus its change.
AxisOutcome limit_axis(const AxisLimits& limits, double target, double v0, double a0, double dt) {
  SpeedLimit limited = SpeedLimit::none;
  const auto& vel = limits.velocity;
  double v = clamp_noting(target, vel.min ? *vel.min : -kInf, vel.max ? *vel.max : kInf,
                          SpeedLimit::min_velocity, SpeedLimit::max_velocity, limited);
  const auto& acc = limits.acceleration;
  v = clamp_noting(v, acc.min ? v0 + dt * *acc.min : -kInf, acc.max ? v0 + dt * *acc.max : kInf,
                   SpeedLimit::min_acceleration, SpeedLimit::max_acceleration, limited);
  if (limits.jerk.min || limits.jerk.max) {
    const double wanted = v;
    const SpeedLimit before_jerk = limited;
    // The acceleration may move from the last one by jerk * dt.
    v = clamp_noting(v, bound_or(limits.jerk.min, v0, a0, dt, -kInf),
                     bound_or(limits.jerk.max, v0, a0, dt, kInf), SpeedLimit::min_jerk,
                     SpeedLimit::max_jerk, limited);
    // The jerk limit may hold a change back, never carry the command past what the limits before
    // it allow, nor away from it: an acceleration that cannot fall fast enough would otherwise
    // overshoot the target and, after a stop, drive the other way. Velocity and acceleration
    // limits therefore always hold; the jerk limit gives way to them and to the target.
    v = std::clamp(v, std::min(v0, wanted), std::max(v0, wanted));
    if (v == wanted) limited = before_jerk;
  }
  return {v, limited};
}

// The state an axis keeps of what was sent: a number, within the frame's range.
double sent_value(double v) {
  if (std::isnan(v)) return 0.0;
  return std::clamp(v, kFrameMin, kFrameMax);
}

}  // namespace

const char* axis_name(SpeedAxis axis) {
  switch (axis) {
    case SpeedAxis::linear_x:
      return "linear/x";
    case SpeedAxis::linear_y:
      return "linear/y";
    case SpeedAxis::angular_z:
      return "angular/z";
  }
  return "?";
}

const char* limit_name(SpeedLimit limit) {
  switch (limit) {
    case SpeedLimit::none:
      return "none";
    case SpeedLimit::min_velocity:
      return "min_velocity";
    case SpeedLimit::max_velocity:
      return "max_velocity";
    case SpeedLimit::min_acceleration:
      return "min_acceleration";
    case SpeedLimit::max_acceleration:
      return "max_acceleration";
    case SpeedLimit::min_jerk:
      return "min_jerk";
    case SpeedLimit::max_jerk:
      return "max_jerk";
  }
  return "?";
}

bool has_any_limit(const AxisLimits& limits) {
  return has_bound(limits.velocity) || has_bound(limits.acceleration) || has_bound(limits.jerk);
}

bool has_any_limit(const SpeedLimits& limits) {
  return std::any_of(limits.axes.begin(), limits.axes.end(),
                     [](const AxisLimits& axis) { return has_any_limit(axis); });
}

SpeedLimiter::SpeedLimiter(const SpeedLimits& limits)
    : limits_(limits), any_limit_(has_any_limit(limits)) {}

void SpeedLimiter::reset() {
  state_ = {};
  last_sent_.reset();
}

SpeedLimitResult SpeedLimiter::limit(const std::optional<Velocity3>& command, MonoTime now) {
  SpeedLimitResult result;
  // Without limits the command is passed on untouched: the frames stay those sent without them.
  if (!any_limit_) {
    result.command = command;
    return result;
  }
  MonoClock::duration interval = MonoClock::duration::zero();
  if (last_sent_) {
    interval = std::clamp(now - *last_sent_, MonoClock::duration::zero(), kLongestInterval);
  }
  last_sent_ = now;
  const double dt = std::chrono::duration<double>(interval).count();

  const Velocity3 target = command.value_or(Velocity3{});
  const std::array<double, kSpeedAxisCount> targets = {target.linear_x, target.linear_y,
                                                       target.angular_z};
  std::array<double, kSpeedAxisCount> sent{};
  for (const SpeedAxis axis : kSpeedAxes) {
    const std::size_t i = index(axis);
    const AxisLimits& limits = limits_.axes[i];
    AxisState& state = state_[i];
    double v = targets[i];
    if (has_any_limit(limits)) {
      // A target that is not a number is a stop: the frame would carry it as 0 without limits
      // (protocol::scale_speed), and only a number can be limited and kept.
      const AxisOutcome outcome =
          limit_axis(limits, std::isnan(v) ? 0.0 : v, state.velocity, state.acceleration, dt);
      v = outcome.velocity;
      result.limited[i] = outcome.limited;
    }
    sent[i] = v;
    const double kept = sent_value(v);
    if (dt > 0.0) state.acceleration = (kept - state.velocity) / dt;
    state.velocity = kept;
  }
  result.command = Velocity3{sent[0], sent[1], sent[2]};
  return result;
}

bool command_is_fresh(const std::optional<MonoTime>& received, MonoTime now,
                      MonoClock::duration timeout) {
  return received &&
         std::chrono::duration_cast<std::chrono::milliseconds>(now - *received) < timeout;
}

SpeedLimitStatusText speed_limit_status_text(
    const std::array<SpeedLimit, kSpeedAxisCount>& limited) {
  std::string list;
  for (const SpeedAxis axis : kSpeedAxes) {
    const SpeedLimit limit = limited[index(axis)];
    if (limit == SpeedLimit::none) continue;
    if (!list.empty()) list += ", ";
    list += std::string(axis_name(axis)) + " " + limit_name(limit);
  }
  SpeedLimitStatusText text;
  text.values.emplace_back("Limited", list.empty() ? "none" : list);
  if (!list.empty()) text.message = "Speed limited: " + list;
  return text;
}

namespace {
std::array<std::atomic<std::uint8_t>, kSpeedAxisCount> g_noted{};
}  // namespace

void note_speed_limits(const std::array<SpeedLimit, kSpeedAxisCount>& limited) {
  for (std::size_t i = 0; i < kSpeedAxisCount; ++i) {
    if (limited[i] != SpeedLimit::none) {
      g_noted[i].store(static_cast<std::uint8_t>(limited[i]), std::memory_order_relaxed);
    }
  }
}

std::array<SpeedLimit, kSpeedAxisCount> take_speed_limits() {
  std::array<SpeedLimit, kSpeedAxisCount> taken{};
  for (std::size_t i = 0; i < kSpeedAxisCount; ++i) {
    taken[i] = static_cast<SpeedLimit>(g_noted[i].exchange(0, std::memory_order_relaxed));
  }
  return taken;
}

}  // namespace dalvane
