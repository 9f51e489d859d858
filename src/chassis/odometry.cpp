// Wheel odometry: cumulative wheel travel to body displacement per kinematic model, the
// plausibility check and integration into the pose.
#include "src/chassis/odometry.hpp"

#include <array>
#include <cmath>

#include "crash_report/crash_report.hpp"
#include "src/chassis/protocol.hpp"
#include "src/console/formatting.hpp"
#include "src/console/operator_text.hpp"

namespace dalvane {
namespace {

// Wheel counters wrap around; differences and their sums wrap with them, computed on unsigned
// values so the arithmetic is defined.
std::int32_t wrap_sub(std::int32_t a, std::int32_t b) {
  // For a counter that steps from 2147483647 to -2147483648 this gives 1, the true travel.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
std::int32_t wrap_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

struct Differences {
  // d1 and d2 come from frame A, d3 and d4 from frame B; the latter two stay zero for models that
  // don't use B.
  std::int32_t d1 = 0, d2 = 0, d3 = 0, d4 = 0;
};

// Takes the latest readings as the new previous ones and returns the differences.
Differences consume(OdometryWorking& w, bool with_b) {
  // The caller must have made sure that the latest and previous readings of A, and with with_b
  // those of B, are present; they are dereferenced unchecked.
  Differences d;
  d.d1 = wrap_sub(w.latest_a->first, w.previous_a->first);
  d.d2 = wrap_sub(w.latest_a->second, w.previous_a->second);
  // Emptying the latest reading means it is counted once, and the next step has to wait for a new
  // frame.
  w.previous_a = std::exchange(w.latest_a, std::nullopt);
  if (with_b) {
    d.d3 = wrap_sub(w.latest_b->first, w.previous_b->first);
    d.d4 = wrap_sub(w.latest_b->second, w.previous_b->second);
    w.previous_b = std::exchange(w.latest_b, std::nullopt);
  }
  return d;
}

// Travel is the mean of both wheels and the turn is their difference over the spacing, with 1000
// counts to one unit of length. With d1 = 90, d2 = 110 and a = 0.5, dx is 200 / 2000 = 0.1 and
// dtheta is 20 / 1000 / 0.5 = 0.04. A positive turn means the second wheel went further.
OdomStep two_wheel(const Differences& d, double a) {
  return OdomStep{
      static_cast<double>(wrap_add(d.d1, d.d2)) / 2000.0,
      0.0,
      static_cast<double>(wrap_sub(d.d2, d.d1)) / 1000.0 / a,
  };
}

}  // namespace

void store_wheel_frame_a(OdometryWorking& working, const can_utils::ExtendedFrame& frame) {
  // Overwrites a reading not yet consumed. No travel is lost by that, since the counters are
  // cumulative and the next difference spans both frames.
  working.latest_a = protocol::decode_wheel_readings(frame);
}

void store_wheel_frame_b(OdometryWorking& working, const can_utils::ExtendedFrame& frame) {
  working.latest_b = protocol::decode_wheel_readings(frame);
}

std::optional<OdomStep> compute_step(OdometryWorking& w, const KinematicModel& model) {
  if (std::holds_alternative<FourWheelOmniModelData>(model)) crash_report::fatal("Not implemented");

  // Priming: a first reading only becomes the reference.
  if (!w.previous_a) w.previous_a = std::exchange(w.latest_a, std::nullopt);
  // If the first A frame reads 1000, it becomes the reference and no step results; a second one
  // reading 1010 then gives d1 = 10.
  if (!w.previous_b) w.previous_b = std::exchange(w.latest_b, std::nullopt);

  // Priming leaves a latest reading only where a previous one exists.
  const bool needs_b = std::holds_alternative<FourWheelMecanumModelData>(model) ||
                       std::holds_alternative<ThreeWheelOmniModelData>(model);
  // When a model needs both frames and one is still missing, the other stays stored, so the pair
  // is consumed together.
  if (!w.latest_a || (needs_b && !w.latest_b)) return std::nullopt;
  const Differences d = consume(w, needs_b);

  if (const auto* m = std::get_if<TwoWheelDifferentialModelData>(&model)) {
    return two_wheel(d, m->wheel_spacing_left_right);
  }
  if (const auto* m = std::get_if<AckermanModelData>(&model)) {
    // The front-back spacing plays no part for this kind.
    return two_wheel(d, m->wheel_spacing_left_right);
  }
  if (const auto* m = std::get_if<FourWheelDifferentialModelData>(&model)) {
    const double a = m->wheel_spacing_left_right;
    const double b = m->wheel_spacing_front_back;
    // The turn differs from the two-wheel case by the factor a / (a * a + b * b), which would
    // become 1 / a if b were zero.
    return OdomStep{
        static_cast<double>(wrap_add(d.d1, d.d2)) / 2000.0,
        0.0,
        static_cast<double>(wrap_sub(d.d2, d.d1)) / 1000.0 * a / (a * a + b * b),
    };
  }
  if (const auto* m = std::get_if<FourWheelMecanumModelData>(&model)) {
    const double a = m->wheel_spacing_left_right;
    const double b = m->wheel_spacing_front_back;
    // Equal travel on all four wheels, say 100 each, gives sum 400 and dx 0.1, while side and turn
    // cancel to zero.
    const std::int32_t sum = wrap_add(wrap_add(wrap_add(d.d1, d.d2), d.d3), d.d4);
    const std::int32_t side = wrap_sub(wrap_sub(wrap_add(d.d2, d.d3), d.d1), d.d4);
    const std::int32_t turn = wrap_sub(wrap_sub(wrap_add(d.d2, d.d4), d.d1), d.d3);
    return OdomStep{
        static_cast<double>(sum) / 4000.0,
        static_cast<double>(side) / 2000.0,
        static_cast<double>(turn) / 1000.0 * 0.5 / (a + b),
    };
  }
  // The other kinds have returned or ended the process by now. A kind added to the variant without
  // a branch above would make this get throw.
  const auto& omni = std::get<ThreeWheelOmniModelData>(model);
  // Frame B's second reading has no wheel in this arrangement.
  const double sqrt3 = std::sqrt(3.0);
  const std::int32_t sum = wrap_add(d.d1, d.d2);
  // The third wheel counts double. A pure sideways move with d1 = -50, d2 = 50 and d3 = 100 gives
  // side 100 + 200 = 300, so dy is 0.1, while sum and turn are both 0.
  const std::int32_t side = wrap_add(wrap_sub(d.d2, d.d1), wrap_add(d.d3, d.d3));
  const std::int32_t turn = wrap_sub(wrap_sub(d.d2, d.d1), d.d3);
  return OdomStep{
      sqrt3 * static_cast<double>(sum) / 3000.0,
      static_cast<double>(side) / 3000.0,
      static_cast<double>(turn) / (1000.0 * omni.track_width * sqrt3),
  };
}

double check_delta(double value, std::string_view name, double max, double min) {
  const double m = std::fabs(value);
  // This only warns: the oversized value is still returned and used. A value exactly at the limit
  // prints nothing.
  if (m > max) {
    print_plain_line(
        message("odom-delta-too-large", {{"name", name}, {"value", format_plain_decimal(value)}}),
        Stream::err);
  }
  if (m < min) return 0.0;
  return value;
}

OdomStep check_step(const OdomStep& step) {
  // Braced initialisers are evaluated left to right, so warnings appear in the order x, y, th.
  return {check_delta(step.dx, "x", kDxLimits.max, kDxLimits.min),
          check_delta(step.dy, "y", kDyLimits.max, kDyLimits.min),
          check_delta(step.dtheta, "th", kDthetaLimits.max, kDthetaLimits.min)};
}

void integrate(OdomPose& pose, const OdomStep& step) {
  const double theta = pose.yaw;
  // Rotate the step by dtheta, then by theta: the displacement at the heading where it ends.
  const double c1 = std::cos(step.dtheta), s1 = std::sin(step.dtheta);
  // From a zero pose, a step of dx = 0.1 and dtheta = 0.1 moves x by about 0.0995 and y by about
  // 0.00998.
  const double x1 = step.dx * c1 - step.dy * s1;
  const double y1 = step.dx * s1 + step.dy * c1;
  const double c0 = std::cos(theta), s0 = std::sin(theta);
  pose.x += x1 * c0 - y1 * s0;
  pose.y += x1 * s0 + y1 * c0;
  pose.z = 0.0;
  // The yaw is not wrapped into one turn, so it keeps growing while the vehicle circles; the
  // quaternion below still describes the same heading.
  pose.yaw = theta + step.dtheta;
  double qz = std::sin(pose.yaw / 2.0);
  double qw = std::cos(pose.yaw / 2.0);
  // The norm is 1 apart from rounding, which the division removes.
  const double norm = std::sqrt(qz * qz + qw * qw);
  if (norm != 0.0) {
    qz /= norm;
    qw /= norm;
  }
  pose.qx = 0.0;
  pose.qy = 0.0;
  pose.qz = qz;
  pose.qw = qw;
}

}  // namespace dalvane
