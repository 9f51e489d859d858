// The simulated chassis' motion: what a commanded body velocity can become on each wheel
// arrangement, the wheel travel that motion produces (the inverse of the node's wheel odometry),
// cumulative wheel counters, the ground-truth pose, and the scripted "remote controller" paths.
// Header-only so that unit tests can drive it without a CAN bus.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "src/chassis/kinematics.hpp"
#include "src/chassis/records.hpp"

namespace dalvane::sim {

// Body-frame displacement of one simulation step: metres and radians.
struct BodyStep {
  double dx = 0.0, dy = 0.0, dtheta = 0.0;
};

struct TruthPose {
  double x = 0.0, y = 0.0, yaw = 0.0;
};

// The same integration the node applies to each odometry step: the body displacement is rotated
// by the heading at the end of the step; yaw is never wrapped.
inline void integrate_truth(TruthPose& pose, const BodyStep& step) {
  const double heading = pose.yaw + step.dtheta;
  const double c = std::cos(heading), s = std::sin(heading);
  pose.x += step.dx * c - step.dy * s;
  pose.y += step.dx * s + step.dy * c;
  pose.yaw = heading;
}

struct MotionLimits {
  // Largest front-wheel steering angle of an Ackerman chassis, radians.
  double max_steering_angle = 0.6;
};

// What the chassis actually does with a commanded velocity.
struct FeasibleMotion {
  Velocity3 velocity;
  double steering_angle = 0.0;  // Ackerman only: angle of the virtual centre front wheel, rad
};

// Differential chassis cannot move sideways; an Ackerman chassis cannot move sideways nor turn
// without rolling, and turns no tighter than its steering allows. Mecanum and omni chassis do
// everything. Non-finite components count as zero.
inline FeasibleMotion feasible_motion(const KinematicModel& model, Velocity3 command,
                                      const MotionLimits& limits = {}) {
  for (double* v : {&command.linear_x, &command.linear_y, &command.angular_z}) {
    if (!std::isfinite(*v)) *v = 0.0;
  }
  return std::visit(
      [&](const auto& geometry) -> FeasibleMotion {
        using T = std::decay_t<decltype(geometry)>;
        if constexpr (std::is_same_v<T, TwoWheelDifferentialModelData> ||
                      std::is_same_v<T, FourWheelDifferentialModelData>) {
          return {{command.linear_x, 0.0, command.angular_z}, 0.0};
        } else if constexpr (std::is_same_v<T, AckermanModelData>) {
          const double wheelbase = geometry.wheel_spacing_front_back;
          const double vx = command.linear_x;
          if (std::abs(vx) < 1e-9 || wheelbase <= 0.0) return {{vx, 0.0, 0.0}, 0.0};
          const double steering = std::clamp(std::atan(command.angular_z * wheelbase / vx),
                                             -limits.max_steering_angle, limits.max_steering_angle);
          return {{vx, 0.0, vx * std::tan(steering) / wheelbase}, steering};
        } else {
          return {command, 0.0};
        }
      },
      model);
}

// Travel of wheels 1 to 4 in millimetres for one body step: the exact inverse of the node's
// forward kinematics for each kind, so that the node's odometry reproduces the step.
// Two-wheel differential: r1 left, r2 right. Four-wheel differential: r1/r3 left front/rear,
// r2/r4 right front/rear. Ackerman: r1/r2 rear left/right (the ones the node reads), r3/r4 the
// steered front wheels. Mecanum: r1 front left, r2 front right, r3 rear left, r4 rear right.
inline std::array<double, 4> wheel_travel_mm(const KinematicModel& model, const BodyStep& s) {
  return std::visit(
      [&](const auto& g) -> std::array<double, 4> {
        using T = std::decay_t<decltype(g)>;
        if constexpr (std::is_same_v<T, TwoWheelDifferentialModelData>) {
          const double half = 0.5 * g.wheel_spacing_left_right * s.dtheta;
          return {1000.0 * (s.dx - half), 1000.0 * (s.dx + half), 0.0, 0.0};
        } else if constexpr (std::is_same_v<T, AckermanModelData>) {
          const double a = g.wheel_spacing_left_right, l = g.wheel_spacing_front_back;
          const double half = 0.5 * a * s.dtheta;
          // A front wheel rolls along its own heading: the body motion at the wheel's position.
          auto front = [&](double lateral) {
            const double along = s.dx - s.dtheta * lateral;
            const double across = s.dtheta * l;
            return 1000.0 * std::copysign(std::hypot(along, across), along);
          };
          return {1000.0 * (s.dx - half), 1000.0 * (s.dx + half), front(0.5 * a), front(-0.5 * a)};
        } else if constexpr (std::is_same_v<T, FourWheelDifferentialModelData>) {
          const double a = g.wheel_spacing_left_right, b = g.wheel_spacing_front_back;
          // Skid steering: the node scales the side difference by a / (a^2 + b^2).
          const double half = 0.5 * s.dtheta * (a * a + b * b) / a;
          const double left = 1000.0 * (s.dx - half), right = 1000.0 * (s.dx + half);
          return {left, right, left, right};
        } else if constexpr (std::is_same_v<T, FourWheelMecanumModelData>) {
          // The node reads dy as half the lateral sum (divided by 2000), so each wheel carries
          // half of dy; the yaw term is (a + b) / 2 * dtheta per wheel.
          const double x = 1000.0 * s.dx;
          const double y = 500.0 * s.dy;
          const double w =
              500.0 * (g.wheel_spacing_left_right + g.wheel_spacing_front_back) * s.dtheta;
          return {x - y - w, x + y + w, x + y - w, x - y + w};
        } else if constexpr (std::is_same_v<T, ThreeWheelOmniModelData>) {
          const double root3 = std::sqrt(3.0);
          const double sum12 = 1000.0 * root3 * s.dx;                     // d1 + d2
          const double turn = 1000.0 * g.track_width * root3 * s.dtheta;  // d2 - d1 - d3
          const double d3 = 1000.0 * s.dy - turn / 3.0;
          const double diff21 = turn + d3;  // d2 - d1
          return {0.5 * (sum12 - diff21), 0.5 * (sum12 + diff21), d3, 0.0};
        } else {
          // Four-wheel omni has no wheel odometry in the node; its counters stand still.
          return {0.0, 0.0, 0.0, 0.0};
        }
      },
      model);
}

// How many wheel frames the chassis sends per period: 1 (frame A only) or 2 (A and B).
inline int wheel_frame_count(const KinematicModel& model) {
  return std::holds_alternative<TwoWheelDifferentialModelData>(model) ? 1 : 2;
}

// A cumulative wheel counter in whole millimetres that wraps like a signed 32-bit register;
// the fraction not yet counted is carried to the next step so that rounding never drifts.
struct WheelCounter {
  std::int32_t count = 0;
  double remainder = 0.0;  // always within [-0.5, 0.5]

  void advance(double millimetres) {
    if (!std::isfinite(millimetres)) return;
    const double total = remainder + std::clamp(millimetres, -1e15, 1e15);
    const double whole = std::round(total);
    remainder = total - whole;
    const auto delta = static_cast<std::uint32_t>(static_cast<std::int64_t>(whole));
    count = static_cast<std::int32_t>(static_cast<std::uint32_t>(count) + delta);
  }
};

// What a chassis that follows its commanded velocity with a first-order lag of time constant
// `tau` seconds moves at after `dt` more seconds: it closes 1 - e^(-dt/tau) of the gap. With tau 0
// it follows at once. Non-finite components of the command count as zero.
inline Velocity3 lagged_velocity(const Velocity3& current, Velocity3 wanted, double dt,
                                 double tau) {
  for (double* v : {&wanted.linear_x, &wanted.linear_y, &wanted.angular_z}) {
    if (!std::isfinite(*v)) *v = 0.0;
  }
  if (!(tau > 0.0)) return wanted;
  if (!(dt > 0.0) || !std::isfinite(dt)) return current;
  const double k = 1.0 - std::exp(-dt / tau);
  return {current.linear_x + (wanted.linear_x - current.linear_x) * k,
          current.linear_y + (wanted.linear_y - current.linear_y) * k,
          current.angular_z + (wanted.angular_z - current.angular_z) * k};
}

// One chassis' body and wheels, advanced in steps; each step is what one wheel-frame period shows.
class ChassisMotion {
 public:
  explicit ChassisMotion(KinematicModel model, MotionLimits limits = {},
                         std::int32_t counter_start = 0)
      : model_(std::move(model)), limits_(limits) {
    for (auto& w : wheels_) w.count = counter_start;
  }

  // Moves for dt seconds at what the chassis makes of the commanded velocity.
  void advance(const Velocity3& command, double dt) {
    const FeasibleMotion motion = feasible_motion(model_, command, limits_);
    velocity_ = motion.velocity;
    steering_angle_ = motion.steering_angle;
    if (!(dt > 0.0) || !std::isfinite(dt)) return;
    const BodyStep step{velocity_.linear_x * dt, velocity_.linear_y * dt, velocity_.angular_z * dt};
    const auto travel = wheel_travel_mm(model_, step);
    for (std::size_t i = 0; i < wheels_.size(); ++i) wheels_[i].advance(travel[i]);
    integrate_truth(pose_, step);
  }

  const KinematicModel& model() const { return model_; }
  const TruthPose& pose() const { return pose_; }
  const Velocity3& velocity() const { return velocity_; }
  double steering_angle() const { return steering_angle_; }
  std::int32_t wheel(std::size_t index) const { return wheels_.at(index).count; }

 private:
  KinematicModel model_;
  MotionLimits limits_;
  std::array<WheelCounter, 4> wheels_{};
  TruthPose pose_;
  Velocity3 velocity_;
  double steering_angle_ = 0.0;
};

// A leg of a scripted drive: a constant velocity held for a while.
struct PathSegment {
  std::string_view name;
  double seconds;
  Velocity3 velocity;
};

// The drive a person with the remote controller might do: straight, turning and (for mecanum)
// sideways legs, ending at rest. Speeds keep every per-step displacement at 100 Hz outside the
// node's dead band (0.5 mm, 0.001 rad).
inline std::vector<PathSegment> scripted_path(const KinematicModel& model) {
  if (std::holds_alternative<FourWheelMecanumModelData>(model)) {
    return {{"forward", 3.0, {0.3, 0.0, 0.0}},   {"left", 3.0, {0.0, 0.2, 0.0}},
            {"turn left", 3.0, {0.0, 0.0, 0.5}}, {"diagonal", 3.0, {0.2, -0.2, 0.0}},
            {"curve", 3.0, {0.25, 0.0, 0.3}},    {"back", 2.0, {-0.2, 0.0, 0.0}},
            {"stop", 2.0, {0.0, 0.0, 0.0}}};
  }
  if (std::holds_alternative<AckermanModelData>(model)) {
    return {{"forward", 3.0, {0.4, 0.0, 0.0}}, {"curve left", 5.0, {0.4, 0.0, 0.3}},
            {"forward", 2.0, {0.4, 0.0, 0.0}}, {"curve right", 4.0, {0.3, 0.0, -0.25}},
            {"back", 2.0, {-0.2, 0.0, 0.0}},   {"stop", 2.0, {0.0, 0.0, 0.0}}};
  }
  return {{"forward", 3.0, {0.3, 0.0, 0.0}},   {"pause", 1.0, {0.0, 0.0, 0.0}},
          {"turn left", 3.0, {0.0, 0.0, 0.5}}, {"curve right", 4.0, {0.25, 0.0, -0.4}},
          {"back", 2.0, {-0.2, 0.0, 0.0}},     {"stop", 2.0, {0.0, 0.0, 0.0}}};
}

inline double path_seconds(const std::vector<PathSegment>& path) {
  double total = 0.0;
  for (const auto& s : path) total += s.seconds;
  return total;
}

// The segment in force t seconds after the drive started; the drive repeats.
inline const PathSegment& path_segment_at(const std::vector<PathSegment>& path, double t) {
  const double total = path_seconds(path);
  double at = total > 0.0 ? std::fmod(std::max(t, 0.0), total) : 0.0;
  for (const auto& s : path) {
    if (at < s.seconds) return s;
    at -= s.seconds;
  }
  return path.back();
}

}  // namespace dalvane::sim
