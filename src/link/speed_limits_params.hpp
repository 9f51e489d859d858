// The speed limits' parameters and cmd_vel_timeout as read from the parameter server, checked:
// the limits with their defaults, or the first value the node cannot use.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <variant>

#include "common/expected.hpp"
#include "src/link/speed_limiter.hpp"

namespace dalvane {

// A value of another kind than a number, as the server holds it (a text quoted: "\"fast\"",
// "true", "[1, 2]").
struct WrongKind {
  std::string shown;
};
// As read: absent, a number (an integer taken as its value), or a value of another kind.
using ParamNumber = std::variant<std::monostate, double, WrongKind>;
// By key relative to the node's namespace ("linear/x/max_velocity"); a key not held is absent.
using SpeedLimitParamValues = std::map<std::string, ParamNumber>;

// Every key the check reads, in its order: per axis (linear/x, linear/y, angular/z)
// max_velocity, min_velocity, max_acceleration, min_acceleration, max_jerk, min_jerk; then
// cmd_vel_timeout.
constexpr std::size_t kSpeedLimitParamCount = 19;
const std::array<std::string, kSpeedLimitParamCount>& speed_limit_param_keys();

struct SpeedLimitParams {
  SpeedLimits limits;
  MonoClock::duration cmd_vel_timeout = std::chrono::milliseconds(250);
};

// A value the node cannot use: the parameter's full name and why, as InvalidParam holds them.
struct SpeedLimitParamProblem {
  std::string param;  // "/dalvane/linear/x/max_acceleration"
  std::string why;    // "-1 (a maximum must not be negative)"
};

// A minimum left out while its maximum is set is minus the maximum. A maximum must be a finite
// number of at least 0, a minimum a finite number of at most 0 and at most its maximum (so a stop
// is always possible); cmd_vel_timeout a finite number of seconds above 0 (0.25 when left out).
Expected<SpeedLimitParams, SpeedLimitParamProblem> check_speed_limit_params(
    const std::string& node_name, const SpeedLimitParamValues& values);

}  // namespace dalvane
