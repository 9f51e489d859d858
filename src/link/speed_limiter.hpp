// Limits on the speed command the beat sends, per axis: velocity, then the change since the last
// sent command (acceleration), then the change of that change (jerk), with the beat's real
// interval; and how long a /cmd_vel counts as fresh.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/chassis/records.hpp"

namespace dalvane {

enum class SpeedAxis : std::uint8_t { linear_x, linear_y, angular_z };
constexpr std::size_t kSpeedAxisCount = 3;
constexpr std::array<SpeedAxis, kSpeedAxisCount> kSpeedAxes = {
    SpeedAxis::linear_x, SpeedAxis::linear_y, SpeedAxis::angular_z};
// "linear/x", "linear/y", "angular/z": the parameters' namespace and the name in /diagnostics.
const char* axis_name(SpeedAxis axis);

// Either side empty: no bound on that side.
struct LimitBounds {
  std::optional<double> min;
  std::optional<double> max;
};

// Units per second (m/s, m/s^2, m/s^3; rad for angular/z).
struct AxisLimits {
  LimitBounds velocity;
  LimitBounds acceleration;
  LimitBounds jerk;
};

// As check_speed_limit_params gives them: defaults applied, every bound finite, min <= 0 <= max.
// The limiter relies on that (zero is always reachable, so a stop is too).
struct SpeedLimits {
  std::array<AxisLimits, kSpeedAxisCount> axes{};  // indexed by SpeedAxis
};

bool has_any_limit(const AxisLimits& limits);
bool has_any_limit(const SpeedLimits& limits);

enum class SpeedLimit : std::uint8_t {
  none,
  min_velocity,
  max_velocity,
  min_acceleration,
  max_acceleration,
  min_jerk,
  max_jerk,
};
// The parameter's name ("max_acceleration"); "none" for none.
const char* limit_name(SpeedLimit limit);

struct SpeedLimitResult {
  // For encode_speed_command. Empty only when no limit is set and there is no fresh command, so
  // the frame is the one sent without limits.
  std::optional<Velocity3> command;
  // Per axis (indexed by SpeedAxis), the limit that set the sent value: of those that changed it,
  // the last in the order applied.
  std::array<SpeedLimit, kSpeedAxisCount> limited{};
};

// Owned by the beat thread; one call per speed command sent. Allocates nothing.
class SpeedLimiter {
 public:
  explicit SpeedLimiter(const SpeedLimits& limits);

  // `command`: the fresh /cmd_vel, or nothing when it is stale or none came yet (a zero target,
  // limited like any other). `now`: when this beat sends; the interval is the time since the
  // previous call, none on the first call after construction or reset. An axis without limits
  // sends its target exactly as given.
  SpeedLimitResult limit(const std::optional<Velocity3>& command, MonoTime now);

  // Forgets the commands sent: the next starts from zero, with no interval. For while the chassis
  // is offline or not bound, so a chassis that comes back never resumes a speed from before.
  void reset();

  const SpeedLimits& limits() const { return limits_; }

 private:
  struct AxisState {
    double velocity = 0.0;      // the last sent command
    double acceleration = 0.0;  // how it changed from the one before, per second of its interval
  };

  SpeedLimits limits_;
  bool any_limit_;
  std::array<AxisState, kSpeedAxisCount> state_{};
  std::optional<MonoTime> last_sent_;
};

// Whether a /cmd_vel received at `received` still counts at `now`: its age in whole milliseconds,
// truncated, below `timeout` (0.25 s: the fixed 250 ms before the timeout could be set).
bool command_is_fresh(const std::optional<MonoTime>& received, MonoTime now,
                      MonoClock::duration timeout);

// For the /diagnostics "Control" status: the pair "Limited" = "linear/x max_acceleration, ..."
// ("none" when no limit changed the command) and the message part ("Speed limited: linear/x
// max_acceleration"; empty when none did).
struct SpeedLimitStatusText {
  std::vector<std::pair<std::string, std::string>> values;
  std::string message;
};
SpeedLimitStatusText speed_limit_status_text(
    const std::array<SpeedLimit, kSpeedAxisCount>& limited);

// Which limits held a command back since the last look, for /diagnostics: the beat notes each
// beat's result, the diagnostics take what was noted once a second (per axis, the last limit that
// acted). Lock-free: the beat never waits for the diagnostics.
void note_speed_limits(const std::array<SpeedLimit, kSpeedAxisCount>& limited);
std::array<SpeedLimit, kSpeedAxisCount> take_speed_limits();

}  // namespace dalvane
