// Wheel odometry: working values, the step, its plausibility check and its integration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "can_utils/types.hpp"
#include "src/chassis/kinematics.hpp"
#include "src/chassis/records.hpp"

namespace dalvane {

using WheelPair = std::pair<std::int32_t, std::int32_t>;

struct OdometryWorking {
  std::optional<WheelPair> latest_a{}, latest_b{}, previous_a{}, previous_b{};
};

struct OdomStep {
  double dx = 0.0, dy = 0.0, dtheta = 0.0;
};

void store_wheel_frame_a(OdometryWorking& working, const can_utils::ExtendedFrame& frame);
void store_wheel_frame_b(OdometryWorking& working, const can_utils::ExtendedFrame& frame);

// Priming, readiness, consuming and forward kinematics; nothing when the step ends early.
// Ends the process with "Not implemented" for FourWheelOmni.
std::optional<OdomStep> compute_step(OdometryWorking& working, const KinematicModel& model);

// The plausibility check: prints "odom-delta-too-large" when |value| > max; returns 0.0 when
// |value| < min, else the value.
double check_delta(double value, std::string_view name, double max, double min);

// Plausibility limits of one step's components: above `max` a warning, below `min` (the dead
// band) the component counts as zero.
struct DeltaLimits {
  double max, min;
};
inline constexpr DeltaLimits kDxLimits{0.2, 0.0005};
inline constexpr DeltaLimits kDyLimits{0.1, 0.0005};
inline constexpr DeltaLimits kDthetaLimits{0.5, 0.001};

// check_delta on the three components with the limits above.
OdomStep check_step(const OdomStep& step);

// Applies one step to the pose (the integration without the lock and the clock).
void integrate(OdomPose& pose, const OdomStep& step);

}  // namespace dalvane
