// The chassis simulator's motion model: its wheel readings, fed through the node's own odometry,
// must reproduce the simulator's ground-truth pose for every kind of chassis in the model table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "src/chassis/kinematics.hpp"
#include "src/chassis/odometry.hpp"
#include "src/chassis/protocol.hpp"
#include "tools/chassis_sim_model.hpp"

namespace {

constexpr double kPi = 3.141592653589793;

using dalvane::Velocity3;
using dalvane::sim::ChassisMotion;
using dalvane::sim::PathSegment;

dalvane::KinematicModel table_model(std::uint8_t code) {
  const auto table = dalvane::build_robot_model_table();
  const auto* entry = dalvane::lookup_model(table, code);
  if (entry == nullptr) throw std::runtime_error("model code not in the table");
  return entry->model;
}

struct Deviation {
  double position = 0.0;  // largest distance between odometry and truth along the drive, m
  double yaw = 0.0;       // largest yaw difference, rad
  dalvane::OdomPose odom;
  dalvane::sim::TruthPose truth;
};

// Drives the simulated chassis along the path, sending its wheel frames through the protocol
// encoder into the node's odometry exactly as the CAN handler would: one odometry pass after
// every received frame, the plausibility checks (with their dead band), then the integration.
Deviation drive(std::uint8_t code, const std::vector<PathSegment>& path, double wheel_hz,
                std::int32_t counter_start) {
  const auto model = table_model(code);
  ChassisMotion chassis(model, {}, counter_start);
  dalvane::OdometryWorking working;
  Deviation d;
  auto pass = [&] {
    if (const auto step = dalvane::compute_step(working, model)) {
      dalvane::integrate(d.odom, dalvane::check_step(*step));
    }
  };
  auto send_wheels = [&] {
    dalvane::store_wheel_frame_a(
        working, dalvane::protocol::encode_wheel_frame(code, 0xC3, 0xB3, chassis.wheel(0),
                                                       chassis.wheel(1)));
    pass();
    if (dalvane::sim::wheel_frame_count(model) > 1) {
      dalvane::store_wheel_frame_b(
          working, dalvane::protocol::encode_wheel_frame(code, 0xC3, 0xB4, chassis.wheel(2),
                                                         chassis.wheel(3)));
      pass();
    }
  };
  const double dt = 1.0 / wheel_hz;
  send_wheels();  // primes the node's previous readings before anything moves
  for (const auto& segment : path) {
    const int steps = static_cast<int>(std::lround(segment.seconds * wheel_hz));
    for (int i = 0; i < steps; ++i) {
      chassis.advance(segment.velocity, dt);
      send_wheels();
      const auto& t = chassis.pose();
      d.position = std::max(d.position, std::hypot(d.odom.x - t.x, d.odom.y - t.y));
      d.yaw = std::max(d.yaw, std::abs(d.odom.yaw - t.yaw));
    }
  }
  d.truth = chassis.pose();
  return d;
}

double path_length(const std::vector<PathSegment>& path) {
  double length = 0.0;
  for (const auto& s : path) {
    length += std::hypot(s.velocity.linear_x, s.velocity.linear_y) * s.seconds;
  }
  return length;
}

struct OdometryCase {
  std::string name;
  std::uint8_t code;
  std::vector<PathSegment> path;  // empty: the simulator's own scripted path
  double wheel_hz;
  std::int32_t counter_start;
};

TEST(ChassisSimKinematics, NodeOdometryReproducesTheGroundTruth) {
  // Straight, turning on the spot, arcs and reversing; sideways and diagonal for mecanum. The
  // speeds keep every per-step delta outside the node's dead band (the `min` of its limits).
  const std::vector<PathSegment> diff_path{{"forward", 2.0, {0.4, 0.0, 0.0}},
                                           {"spin left", 2.0, {0.0, 0.0, 0.8}},
                                           {"arc right", 3.0, {0.3, 0.0, -0.5}},
                                           {"back", 1.5, {-0.25, 0.0, 0.0}},
                                           {"arc back left", 2.0, {-0.2, 0.0, 0.4}}};
  const std::vector<PathSegment> mecanum_path{{"forward", 2.0, {0.4, 0.0, 0.0}},
                                              {"left", 2.0, {0.0, 0.3, 0.0}},
                                              {"spin right", 2.0, {0.0, 0.0, -0.6}},
                                              {"diagonal", 2.0, {0.3, 0.2, 0.0}},
                                              {"right while turning", 2.5, {0.0, -0.3, 0.4}},
                                              {"everything", 2.5, {0.25, 0.15, -0.35}}};
  const std::vector<PathSegment> ackerman_path{{"forward", 2.0, {0.5, 0.0, 0.0}},
                                               {"curve left", 3.0, {0.5, 0.0, 0.4}},
                                               {"curve right", 3.0, {0.4, 0.0, -0.5}},
                                               {"reverse curve", 2.0, {-0.3, 0.0, 0.3}}};
  const std::int32_t near_wrap = std::numeric_limits<std::int32_t>::max() - 1500;
  const std::vector<OdometryCase> cases{
      {"2WD code 5", 5, diff_path, 100.0, 0},
      {"2WD code 5, counters wrapping", 5, diff_path, 100.0, near_wrap},
      {"2WD code 5, scripted path", 5, {}, 100.0, 0},
      {"4WD differential code 6", 6, diff_path, 100.0, -77},
      {"4WD differential code 6, scripted path", 6, {}, 100.0, 0},
      {"mecanum code 7", 7, mecanum_path, 100.0, 0},
      {"mecanum code 7, counters wrapping", 7, mecanum_path, 100.0, near_wrap},
      {"mecanum code 7, scripted path", 7, {}, 100.0, 0},
      {"mecanum code 9 at 50 Hz", 9, mecanum_path, 50.0, 12345},
      {"Ackerman code 11", 11, ackerman_path, 100.0, 0},
      {"Ackerman code 11, scripted path", 11, {}, 100.0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = c.path.empty() ? dalvane::sim::scripted_path(table_model(c.code)) : c.path;
    const auto d = drive(c.code, path, c.wheel_hz, c.counter_start);
    // The drive really went somewhere and turned, so agreement means something.
    EXPECT_GT(path_length(path), 2.0);
    EXPECT_GT(std::hypot(d.truth.x, d.truth.y), 0.5);
    // Wheel counts are whole millimetres: the odometry may differ from the truth by about one
    // millimetre of wheel travel (for yaw: 1 mm over the track, 0.005 rad for code 5), all
    // along the drive; nothing accumulates beyond that.
    EXPECT_LT(d.position, 0.003) << "odom " << d.odom.x << ", " << d.odom.y << " truth "
                                 << d.truth.x << ", " << d.truth.y;
    EXPECT_LT(d.yaw, 0.006) << "odom yaw " << d.odom.yaw << " truth yaw " << d.truth.yaw;
    EXPECT_NEAR(d.odom.x, d.truth.x, 0.003);
    EXPECT_NEAR(d.odom.y, d.truth.y, 0.003);
    EXPECT_NEAR(d.odom.yaw, d.truth.yaw, 0.006);
  }
}

TEST(ChassisSimKinematics, SlowMecanumMotionNeedsALowerWheelRate) {
  // What the simulator's help says: at 100 Hz a slow mixed mecanum motion makes per-step deltas
  // inside the node's dead band whenever one wheel's millimetre step differs from the others',
  // so /odom misses part of the turn; at 20 Hz the steps are large enough and it follows.
  const std::vector<PathSegment> slow{{"slow mixed", 5.0, {0.13, 0.07, 0.1}}};
  const auto fast = drive(7, slow, 100.0, 0);
  EXPECT_NEAR(fast.truth.yaw, 0.5, 1e-9);
  EXPECT_LT(fast.odom.yaw, 0.45);
  const auto coarse = drive(7, slow, 20.0, 0);
  EXPECT_NEAR(coarse.odom.yaw, coarse.truth.yaw, 0.005);
  EXPECT_NEAR(coarse.odom.x, coarse.truth.x, 0.003);
  EXPECT_NEAR(coarse.odom.y, coarse.truth.y, 0.003);
}

TEST(ChassisSimKinematics, ScriptedPathsExerciseStraightTurningAndLateralMotion) {
  for (const std::uint8_t code : {5, 6, 7, 11}) {
    SCOPED_TRACE(static_cast<int>(code));
    const auto model = table_model(code);
    const auto path = dalvane::sim::scripted_path(model);
    bool straight = false, turning = false, lateral = false;
    for (const auto& s : path) {
      const auto v = dalvane::sim::feasible_motion(model, s.velocity).velocity;
      straight |= v.linear_x != 0.0 && v.angular_z == 0.0;
      turning |= v.angular_z != 0.0;
      lateral |= v.linear_y != 0.0;
    }
    EXPECT_TRUE(straight);
    EXPECT_TRUE(turning);
    EXPECT_EQ(lateral, std::holds_alternative<dalvane::FourWheelMecanumModelData>(model));
    // Ends at rest, so a repeated drive starts from standstill.
    EXPECT_EQ(path.back().velocity, Velocity3{});
    // Segment lookup by time, repeating after the last segment.
    double total = 0.0;
    for (const auto& s : path) total += s.seconds;
    EXPECT_EQ(&dalvane::sim::path_segment_at(path, 0.0), &path.front());
    EXPECT_EQ(&dalvane::sim::path_segment_at(path, path.front().seconds + 1e-6), &path[1]);
    EXPECT_EQ(&dalvane::sim::path_segment_at(path, total + 1e-6), &path.front());
    EXPECT_EQ(&dalvane::sim::path_segment_at(path, total - 1e-6), &path.back());
  }
}

TEST(ChassisSimKinematics, FeasibleMotionPerKind) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    std::uint8_t code;
    Velocity3 command;
    Velocity3 expected;
    double steering;
  };
  // Ackerman code 11: wheelbase 0.535, steering limit 0.6 rad (tan 0.6 = 0.684137).
  const double tight = 0.5 * std::tan(0.6) / 0.535;
  const std::vector<Case> cases{
      {"2WD drops sideways motion", 5, {0.3, 0.2, 0.5}, {0.3, 0.0, 0.5}, 0.0},
      {"4WD turns on the spot", 6, {0.0, 0.0, -0.7}, {0.0, 0.0, -0.7}, 0.0},
      {"mecanum does everything", 7, {0.1, -0.2, 0.3}, {0.1, -0.2, 0.3}, 0.0},
      {"NaN counts as zero", 7, {nan, 0.2, nan}, {0.0, 0.2, 0.0}, 0.0},
      {"Ackerman cannot turn standing", 11, {0.0, 0.1, 0.5}, {0.0, 0.0, 0.0}, 0.0},
      {"Ackerman within its steering",
       11,
       {0.5, 0.0, 0.3},
       {0.5, 0.0, 0.3},
       std::atan(0.3 * 0.535 / 0.5)},
      {"Ackerman steering limit", 11, {0.5, 0.0, 2.0}, {0.5, 0.0, tight}, 0.6},
      {"Ackerman reversing", 11, {-0.5, 0.0, -2.0}, {-0.5, 0.0, -tight}, 0.6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = dalvane::sim::feasible_motion(table_model(c.code), c.command);
    EXPECT_NEAR(m.velocity.linear_x, c.expected.linear_x, 1e-12);
    EXPECT_NEAR(m.velocity.linear_y, c.expected.linear_y, 1e-12);
    EXPECT_NEAR(m.velocity.angular_z, c.expected.angular_z, 1e-12);
    EXPECT_NEAR(m.steering_angle, c.steering, 1e-12);
  }
}

TEST(ChassisSimKinematics, WheelTravelInvertsTheForwardKinematics) {
  // One step each, compared with the node's forward kinematics without the integer rounding.
  struct Case {
    std::uint8_t code;
    dalvane::sim::BodyStep step;
    std::array<double, 4> wheels_mm;
  };
  // code 5: a = 0.198; code 6: a = 0.52, b = 0.41; code 7: a + b = 0.88; code 11: a = 0.547.
  const std::vector<Case> cases{
      {5, {0.01, 0.0, 0.0}, {10.0, 10.0, 0.0, 0.0}},
      {5, {0.0, 0.0, 0.1}, {-9.9, 9.9, 0.0, 0.0}},
      {6, {0.0, 0.0, 0.052}, {-21.925, 21.925, -21.925, 21.925}},
      {7, {0.0, 0.004, 0.0}, {-2.0, 2.0, 2.0, -2.0}},
      {7, {0.0, 0.0, 0.01}, {-4.4, 4.4, -4.4, 4.4}},
      {7, {0.01, 0.0, 0.0}, {10.0, 10.0, 10.0, 10.0}},
      {11,
       {0.02, 0.0, 0.02},
       {20.0 - 5.47, 20.0 + 5.47, std::copysign(std::hypot(20.0 - 5.47, 10.7), 1.0),
        std::hypot(20.0 + 5.47, 10.7)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    const auto travel = dalvane::sim::wheel_travel_mm(table_model(c.code), c.step);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(travel[i], c.wheels_mm[i], 1e-9) << i;
  }
}

TEST(ChassisSimKinematics, ThreeWheelOmniTravelInvertsTheNodeOdometry) {
  // No table entry uses it, but a user-supplied model can: one large step through the node's
  // own step computation.
  const dalvane::KinematicModel model = dalvane::ThreeWheelOmniModelData{0.3};
  const dalvane::sim::BodyStep step{0.12, -0.05, 0.2};
  const auto travel = dalvane::sim::wheel_travel_mm(model, step);
  dalvane::OdometryWorking working;
  working.previous_a = dalvane::WheelPair{0, 0};
  working.previous_b = dalvane::WheelPair{0, 0};
  working.latest_a = dalvane::WheelPair{static_cast<std::int32_t>(std::lround(travel[0])),
                                        static_cast<std::int32_t>(std::lround(travel[1]))};
  working.latest_b = dalvane::WheelPair{static_cast<std::int32_t>(std::lround(travel[2])), 0};
  const auto node = dalvane::compute_step(working, model);
  ASSERT_TRUE(node.has_value());
  EXPECT_NEAR(node->dx, step.dx, 0.001);
  EXPECT_NEAR(node->dy, step.dy, 0.001);
  EXPECT_NEAR(node->dtheta, step.dtheta, 0.005);
}

TEST(ChassisSimKinematics, WheelCounterCarriesFractionsAndWraps) {
  dalvane::sim::WheelCounter counter;
  for (int i = 0; i < 1000; ++i) counter.advance(0.3);
  EXPECT_EQ(counter.count, 300);
  for (int i = 0; i < 1000; ++i) counter.advance(-0.7);
  EXPECT_EQ(counter.count, -400);
  EXPECT_LE(std::abs(counter.remainder), 0.5);

  dalvane::sim::WheelCounter high{std::numeric_limits<std::int32_t>::max(), 0.0};
  high.advance(1.0);
  EXPECT_EQ(high.count, std::numeric_limits<std::int32_t>::min());
  high.advance(-2.0);
  EXPECT_EQ(high.count, std::numeric_limits<std::int32_t>::max() - 1);
  high.advance(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(high.count, std::numeric_limits<std::int32_t>::max() - 1);
}

TEST(ChassisSimKinematics, TruthIntegratesWithTheHeadingAtTheEndOfTheStep) {
  dalvane::sim::TruthPose pose;
  dalvane::sim::integrate_truth(pose, {1.0, 0.0, kPi / 2});
  EXPECT_NEAR(pose.x, 0.0, 1e-12);
  EXPECT_NEAR(pose.y, 1.0, 1e-12);
  dalvane::sim::integrate_truth(pose, {0.0, 1.0, kPi / 2});
  EXPECT_NEAR(pose.x, 0.0, 1e-12);
  EXPECT_NEAR(pose.y, 0.0, 1e-12);
  EXPECT_NEAR(pose.yaw, kPi, 1e-12);
  // Yaw is not wrapped, like the node's.
  for (int i = 0; i < 4; ++i) dalvane::sim::integrate_truth(pose, {0.0, 0.0, kPi / 2});
  EXPECT_NEAR(pose.yaw, 3 * kPi, 1e-12);

  // Against the node's own integration for an arbitrary sequence.
  dalvane::OdomPose node;
  dalvane::sim::TruthPose sim;
  for (int i = 0; i < 50; ++i) {
    const dalvane::sim::BodyStep s{0.01 * (i % 7), -0.004 * (i % 3), 0.03 * ((i % 5) - 2)};
    dalvane::integrate(node, {s.dx, s.dy, s.dtheta});
    dalvane::sim::integrate_truth(sim, s);
  }
  EXPECT_NEAR(node.x, sim.x, 1e-12);
  EXPECT_NEAR(node.y, sim.y, 1e-12);
  EXPECT_NEAR(node.yaw, sim.yaw, 1e-12);
}

TEST(ChassisSimKinematics, LaggedVelocityIsAFirstOrderLag) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double gap = 1.0 - std::exp(-0.01 / 0.3);  // what one 10 ms step closes with tau 0.3 s
  const struct {
    const char* name;
    Velocity3 current, wanted;
    double dt, tau;
    Velocity3 expected;
  } cases[] = {
      {"no lag follows at once", {0.1, 0.2, 0.3}, {0.5, -0.2, 1.0}, 0.01, 0.0, {0.5, -0.2, 1.0}},
      {"a negative lag counts as none", {}, {0.5, 0.0, 0.0}, 0.01, -1.0, {0.5, 0.0, 0.0}},
      {"one step of a start", {}, {0.5, 0.2, -1.0}, 0.01, 0.3, {0.5 * gap, 0.2 * gap, -gap}},
      {"one step of a stop", {0.5, 0.0, 0.0}, {}, 0.01, 0.3, {0.5 - 0.5 * gap, 0.0, 0.0}},
      {"no time, no change", {0.2, 0.0, 0.1}, {1.0, 1.0, 1.0}, 0.0, 0.3, {0.2, 0.0, 0.1}},
      {"a long step arrives", {}, {0.5, 0.0, 0.0}, 100.0, 0.3, {0.5, 0.0, 0.0}},
      {"non-finite commands count as zero", {0.5, 0.0, 0.0}, {nan, 0.0, 0.0}, 0.01, 0.0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Velocity3 v = dalvane::sim::lagged_velocity(c.current, c.wanted, c.dt, c.tau);
    EXPECT_NEAR(v.linear_x, c.expected.linear_x, 1e-12);
    EXPECT_NEAR(v.linear_y, c.expected.linear_y, 1e-12);
    EXPECT_NEAR(v.angular_z, c.expected.angular_z, 1e-12);
  }

  // After one time constant of 10 ms steps, 1 - 1/e of the way; after five, within 1 %.
  Velocity3 v;
  for (int i = 0; i < 30; ++i) v = dalvane::sim::lagged_velocity(v, {1.0, 0.0, 0.0}, 0.01, 0.3);
  EXPECT_NEAR(v.linear_x, 1.0 - std::exp(-1.0), 1e-9);
  for (int i = 0; i < 120; ++i) v = dalvane::sim::lagged_velocity(v, {1.0, 0.0, 0.0}, 0.01, 0.3);
  EXPECT_GT(v.linear_x, 0.99);
  EXPECT_LT(v.linear_x, 1.0);
}

}  // namespace
