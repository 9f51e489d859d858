// The check of the speed limits' parameters: kinds, signs and order of each axis' bounds, the
// defaults of the minimums, and cmd_vel_timeout.
#include "src/link/speed_limits_params.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <sstream>
#include <utility>

namespace dalvane {
namespace {

// Longer timeouts are taken as this one, which the clock can still add to a time point: a
// command older than 31 years is stale either way.
constexpr double kLongestTimeout = 1e9;  // seconds

// Numbers as param.cpp writes them in its texts.
std::string number_text(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Ties the word in a parameter's name to the AxisLimits member it fills, so the key list and the
// check work from the same pairs.
struct Quantity {
  const char* name;  // "velocity"
  LimitBounds AxisLimits::*bounds;
};
// The order here is the order of the keys and of the checks. Another entry adds a max and a min on
// three axes, six keys, so kSpeedLimitParamCount must grow with it: 3 axes * 3 quantities * 2 + 1
// timeout = 19.
constexpr Quantity kQuantities[] = {{"velocity", &AxisLimits::velocity},
                                    {"acceleration", &AxisLimits::acceleration},
                                    {"jerk", &AxisLimits::jerk}};

std::string key_of(SpeedAxis axis, const std::string& bound_name) {
  return std::string(axis_name(axis)) + "/" + bound_name;
}

using Problem = std::optional<SpeedLimitParamProblem>;

// Holds references only: the name and the values must outlive it. A Problem without a value means
// the check passed.
class Checker {
 public:
  Checker(const std::string& node_name, const SpeedLimitParamValues& values)
      : node_name_(node_name), values_(values) {}

  Problem invalid(const std::string& key, std::string why) const {
    return SpeedLimitParamProblem{"/" + node_name_ + "/" + key, std::move(why)};
  }

  // The number held under `key`, if any; a value of another kind or not finite is a problem.
  Problem number(const std::string& key, std::optional<double>& out,
                 const char* expected = "a finite number") const {
    // Cleared first, so an absent key or a refused value leaves no bound behind. An entry holding
    // monostate matches neither branch below and counts as absent too.
    out.reset();
    const auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    if (const auto* wrong = std::get_if<WrongKind>(&found->second)) {
      return invalid(key, wrong->shown + " (expected a number)");
    }
    if (const auto* value = std::get_if<double>(&found->second)) {
      // NaN has to stop here: it compares false with everything, so the sign and order checks in
      // bounds() would let it through.
      if (!std::isfinite(*value)) {
        return invalid(key, number_text(*value) + " (expected " + expected + ")");
      }
      out = *value;
    }
    return std::nullopt;
  }

  // The maximum is read first because the minimum's default and its order check depend on it. A
  // maximum of 1.5 alone gives -1.5 to 1.5; a minimum of -0.5 alone leaves the upper side
  // unbounded.
  Problem bounds(SpeedAxis axis, const char* quantity, LimitBounds& out) const {
    const std::string max_name = std::string("max_") + quantity;
    const std::string max_key = key_of(axis, max_name);
    const std::string min_key = key_of(axis, std::string("min_") + quantity);
    if (auto problem = number(max_key, out.max)) return problem;
    if (out.max && *out.max < 0.0) {
      return invalid(max_key, number_text(*out.max) + " (a maximum must not be negative)");
    }
    if (auto problem = number(min_key, out.min)) return problem;
    if (!out.min) {
      if (out.max) out.min = -*out.max;
      return std::nullopt;
    }
    // Tested before the sign, so a minimum of 2 with a maximum of 1 is reported as above the
    // maximum. The sign check below sees positive minimums that have no maximum or lie within it.
    if (out.max && *out.min > *out.max) {
      return invalid(min_key, number_text(*out.min) + " (above " + max_name + " " +
                                  number_text(*out.max) + ")");
    }
    if (*out.min > 0.0) {
      return invalid(min_key, number_text(*out.min) +
                                  " (a minimum must not be above 0, or the axis could not stop)");
    }
    return std::nullopt;
  }

  // Leaves `out` alone when the key is absent, so the caller's default stays.
  Problem timeout(MonoClock::duration& out) const {
    const char* key = "cmd_vel_timeout";
    std::optional<double> seconds;
    if (auto problem = number(key, seconds, "a finite number of seconds above 0")) return problem;
    if (!seconds) return std::nullopt;
    if (*seconds <= 0.0) {
      return invalid(key, number_text(*seconds) + " (expected a number of seconds above 0)");
    }
    // Capped while still a double: converting a huge number of seconds, such as 1e300, to an
    // integer tick count would overflow.
    out = std::chrono::round<MonoClock::duration>(
        std::chrono::duration<double>(std::min(*seconds, kLongestTimeout)));
    return std::nullopt;
  }

 private:
  const std::string& node_name_;
  const SpeedLimitParamValues& values_;
};

}  // namespace

const std::array<std::string, kSpeedLimitParamCount>& speed_limit_param_keys() {
  // Built once, on the first call; the returned reference stays valid until static destruction.
  static const std::array<std::string, kSpeedLimitParamCount> keys = [] {
    std::array<std::string, kSpeedLimitParamCount> out;
    std::size_t i = 0;
    for (const SpeedAxis axis : kSpeedAxes) {
      for (const Quantity& quantity : kQuantities) {
        out[i++] = key_of(axis, std::string("max_") + quantity.name);
        out[i++] = key_of(axis, std::string("min_") + quantity.name);
      }
    }
    // The loops have filled slots 0 to 17, so i is 18, the last slot.
    out[i] = "cmd_vel_timeout";
    return out;
  }();
  return keys;
}

// Stops at the first problem and returns only that; the partly filled params are dropped.
Expected<SpeedLimitParams, SpeedLimitParamProblem> check_speed_limit_params(
    const std::string& node_name, const SpeedLimitParamValues& values) {
  const Checker check(node_name, values);
  SpeedLimitParams params;
  for (const SpeedAxis axis : kSpeedAxes) {
    AxisLimits& limits = params.limits.axes[static_cast<std::size_t>(axis)];
    for (const Quantity& quantity : kQuantities) {
      if (auto problem = check.bounds(axis, quantity.name, limits.*quantity.bounds)) {
        return unexpected(std::move(*problem));
      }
    }
  }
  if (auto problem = check.timeout(params.cmd_vel_timeout)) return unexpected(std::move(*problem));
  return params;
}

}  // namespace dalvane
