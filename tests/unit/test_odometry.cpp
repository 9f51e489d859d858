// Wheel odometry: priming, readiness, forward kinematics per kind, the plausibility check and
// integration into the pose, and the steps as the frame dispatch makes them for the beat.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "can_utils/socketcan_utils.hpp"
#include "src/chassis/odometry.hpp"
#include "src/chassis/protocol.hpp"
#include "src/console/formatting.hpp"
#include "src/link/can_handler.hpp"
#include "tests/unit/candump_frame.hpp"

namespace {

// Checks wheel odometry function by function, then through the dispatch that the beat uses. Wheel
// frames carry running counts in millimetres: the store functions put them in the latest slots of
// an OdometryWorking, and compute_step subtracts the previous slots and turns the differences into
// a step in metres and radians for the given chassis kind. check_delta drops tiny components and
// reports large ones, and integrate adds the step to the pose. The fixture near the end feeds
// frames to take and reads the record that apply fills, so use must come before either call.
constexpr double kPi = 3.141592653589793;

using namespace dalvane;
using test::frame;

// The two ends of the counter are neighbours: one millimetre past kMax reads as kMin, so the
// wrapped difference kMin - kMax is 1.
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
const double kSqrt3 = std::sqrt(3.0);

can_utils::ExtendedFrame wheel_a(std::int32_t r1, std::int32_t r2) {
  return protocol::encode_wheel_frame(0x05, 0xC3, protocol::frame_type::kWheelA, r1, r2);
}
can_utils::ExtendedFrame wheel_b(std::int32_t r3, std::int32_t r4) {
  return protocol::encode_wheel_frame(0x05, 0xC3, protocol::frame_type::kWheelB, r3, r4);
}

// The ASSERT guards the dereferences below, but it returns only from this helper: a caller goes on
// with its next statement after a missing step.
void expect_step(const std::optional<OdomStep>& step, double dx, double dy, double dtheta) {
  ASSERT_TRUE(step.has_value());
  EXPECT_DOUBLE_EQ(step->dx, dx);
  EXPECT_DOUBLE_EQ(step->dy, dy);
  EXPECT_DOUBLE_EQ(step->dtheta, dtheta);
}

TEST(StoreWheelFrames, OnlySetTheLatestReadings) {
  OdometryWorking w;
  store_wheel_frame_a(w, frame("0105C3B3#FFFFFFFF01000000"));
  // Just two of the eight payload bytes are present; the absent ones count as zero, giving the
  // readings 2 and 0.
  store_wheel_frame_b(w, frame("0105C3B4#0200"));
  EXPECT_EQ(w.latest_a, (WheelPair{-1, 1}));
  EXPECT_EQ(w.latest_b, (WheelPair{2, 0}));
  EXPECT_FALSE(w.previous_a);
  EXPECT_FALSE(w.previous_b);
  store_wheel_frame_a(w, frame("0105C3B3#05000000"));  // a newer frame replaces the older one
  EXPECT_EQ(w.latest_a, (WheelPair{5, 0}));
}

// Expected values follow from the differences between new and previous readings. In the two-wheel
// turn these are 0 and 366 mm: dx is 366 / 2000 = 0.183 m, the mean of both wheels, and dtheta is
// 0.366 m over the 0.366 m track, or 1 rad.
TEST(ComputeStep, ForwardKinematicsPerKind) {
  const double a4 = 0.52, b4 = 0.41;
  const double am = 0.468, bm = 0.412;
  // clang-format off
  const struct {
    const char* name;
    KinematicModel model;
    WheelPair prev_a, prev_b, new_a, new_b;
    // In the "sum wraps" case both differences are kMax; their 32-bit sum is -2, hence dx = -2 /
    // 2000 = -0.001. In the backward wrap only the first wheel changes, by -1, which gives half a
    // millimetre back and a small positive turn.
    double dx, dy, dtheta;
  } cases[] = {
      {"two-wheel straight", TwoWheelDifferentialModelData{0.366}, {1000, 1000}, {0, 0},
       {1100, 1100}, {0, 0}, 0.1, 0.0, 0.0},
      {"two-wheel turn", TwoWheelDifferentialModelData{0.366}, {1000, 1000}, {0, 0},
       {1000, 1366}, {0, 0}, 0.183, 0.0, 1.0},
      {"two-wheel backwards right", TwoWheelDifferentialModelData{0.5}, {0, 0}, {0, 0},
       {-100, -300}, {0, 0}, -0.2, 0.0, -0.4},
      {"ackerman uses the track only", AckermanModelData{0.547, 0.535}, {0, 0}, {0, 0},
       {-100, 100}, {0, 0}, 0.0, 0.0, 200 / 1000.0 / 0.547},
      {"four-wheel differential", FourWheelDifferentialModelData{a4, b4}, {10, 20}, {0, 0},
       {-40, 70}, {0, 0}, 0.0, 0.0, 100 / 1000.0 * a4 / (a4 * a4 + b4 * b4)},
      {"mecanum forward", FourWheelMecanumModelData{am, bm}, {0, 0}, {0, 0}, {100, 100},
       {100, 100}, 0.1, 0.0, 0.0},
      {"mecanum sideways (dy halves the sum)", FourWheelMecanumModelData{am, bm}, {0, 0}, {0, 0},
       {-50, 50}, {50, -50}, 0.0, 0.1, 0.0},
      {"mecanum turn", FourWheelMecanumModelData{am, bm}, {0, 0}, {0, 0}, {-50, 50}, {-50, 50},
       0.0, 0.0, 200 / 1000.0 * 0.5 / (am + bm)},
      {"mecanum mixed", FourWheelMecanumModelData{am, bm}, {5, 6}, {7, 8}, {15, 36}, {57, 108},
       (10 + 30 + 50 + 100) / 4000.0, (30 + 50 - 10 - 100) / 2000.0,
       (30 + 100 - 10 - 50) / 1000.0 * 0.5 / (am + bm)},
      {"delta omni (second B reading unused)", ThreeWheelOmniModelData{0.3}, {0, 0}, {0, 777},
       {30, 60}, {90, -12345}, kSqrt3 * 90 / 3000.0, (60 - 30 + 180) / 3000.0,
       (60 - 30 - 90) / (1000.0 * 0.3 * kSqrt3)},
      {"counter wraps forward", TwoWheelDifferentialModelData{0.366}, {kMax, kMax}, {0, 0},
       {kMin, kMin}, {0, 0}, 0.001, 0.0, 0.0},
      {"counter wraps backward", TwoWheelDifferentialModelData{0.366}, {kMin, kMax}, {0, 0},
       {kMax, kMax}, {0, 0}, -0.0005, 0.0, 1 / 1000.0 / 0.366},
      // Sums of differences wrap in 32 bits too.
      {"sum wraps", TwoWheelDifferentialModelData{0.366}, {0, 0}, {0, 0}, {kMax, kMax}, {0, 0},
       -0.001, 0.0, 0.0},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filling is positional, so it relies on the order in which OdometryWorking declares its
    // slots. With the previous slots set, no priming call is needed and the first compute_step
    // yields a step.
    OdometryWorking w{c.new_a, c.new_b, c.prev_a, c.prev_b};  // latest A and B, previous A and B
    expect_step(compute_step(w, c.model), c.dx, c.dy, c.dtheta);
    // The latest readings become the previous ones.
    EXPECT_EQ(w.previous_a, c.new_a);
    EXPECT_FALSE(w.latest_a);
  }
}

TEST(ComputeStep, FirstReadingsOnlyPrime) {
  OdometryWorking w;
  const KinematicModel model = TwoWheelDifferentialModelData{0.366};
  EXPECT_FALSE(compute_step(w, model));  // nothing yet
  store_wheel_frame_a(w, wheel_a(1000, 1000));
  EXPECT_FALSE(compute_step(w, model));  // priming moves nothing
  EXPECT_EQ(w.previous_a, (WheelPair{1000, 1000}));
  EXPECT_FALSE(w.latest_a);
  EXPECT_FALSE(compute_step(w, model));  // no new reading
  store_wheel_frame_a(w, wheel_a(1100, 1100));
  expect_step(compute_step(w, model), 0.1, 0.0, 0.0);
  EXPECT_FALSE(compute_step(w, model));
}

TEST(ComputeStep, TwoWheelKindsIgnoreFrameB) {
  for (const KinematicModel& model : {KinematicModel{TwoWheelDifferentialModelData{0.4}},
                                      KinematicModel{AckermanModelData{0.4, 1}},
                                      KinematicModel{FourWheelDifferentialModelData{0.4, 0.3}}}) {
    SCOPED_TRACE(kind_name(model));
    OdometryWorking w;
    w.previous_a = WheelPair{0, 0};
    store_wheel_frame_b(w, wheel_b(5, 5));
    EXPECT_FALSE(compute_step(w, model));  // B primes but never makes a step
    EXPECT_EQ(w.previous_b, (WheelPair{5, 5}));
    store_wheel_frame_b(w, wheel_b(500, 500));
    EXPECT_FALSE(compute_step(w, model));
    store_wheel_frame_a(w, wheel_a(10, 10));
    expect_step(compute_step(w, model), 0.01, 0.0, 0.0);
  }
}

// Counters are cumulative, so dropping an unconsumed A loses no distance: the newest reading is
// still compared with the last consumed one.
TEST(ComputeStep, MecanumWaitsForFrameBAndKeepsTheNewestA) {
  const KinematicModel model = FourWheelMecanumModelData{0.468, 0.412};
  OdometryWorking w;
  store_wheel_frame_a(w, wheel_a(0, 0));
  EXPECT_FALSE(compute_step(w, model));  // primes A
  store_wheel_frame_b(w, wheel_b(0, 0));
  EXPECT_FALSE(compute_step(w, model));  // primes B
  store_wheel_frame_a(w, wheel_a(999, 999));
  EXPECT_FALSE(compute_step(w, model));       // A alone is not enough
  store_wheel_frame_a(w, wheel_a(100, 100));  // replaces the unconsumed A
  EXPECT_FALSE(compute_step(w, model));
  EXPECT_EQ(w.latest_a, (WheelPair{100, 100}));
  // Each of the four wheels has moved 100 mm from its primed 0, so dx is 400 / 4000 = 0.1 m; a
  // leftover 999 pair would give 2198 / 4000 instead.
  store_wheel_frame_b(w, wheel_b(100, 100));
  expect_step(compute_step(w, model), 0.1, 0.0, 0.0);
  EXPECT_FALSE(w.latest_a);
  EXPECT_FALSE(w.latest_b);
  EXPECT_EQ(w.previous_b, (WheelPair{100, 100}));
}

TEST(ComputeStep, DeltaOmniNeedsBothFrames) {
  const KinematicModel model = ThreeWheelOmniModelData{0.3};
  OdometryWorking w;
  store_wheel_frame_a(w, wheel_a(0, 0));
  store_wheel_frame_b(w, wheel_b(0, 0));
  EXPECT_FALSE(compute_step(w, model));  // both primed in one pass
  store_wheel_frame_a(w, wheel_a(-30, 30));
  EXPECT_FALSE(compute_step(w, model));
  // The differences are -30, 30 and 60: the first two cancel in dx, dy is (30 + 30 + 120) / 3000 =
  // 0.06 m, and the turn 30 + 30 - 60 is zero.
  store_wheel_frame_b(w, wheel_b(60, 0));
  expect_step(compute_step(w, model), 0.0, 180 / 3000.0, 0.0);
}

TEST(ComputeStepDeathTest, FourWheelOmniIsNotImplemented) {
  OdometryWorking w;  // ends at once, before any reading arrived
  // EXPECT_DEATH runs the statement in a child process and matches the text against its stderr.
  // Without readings other kinds return no step, so this kind must be looked at before readiness.
  EXPECT_DEATH(compute_step(w, FourWheelOmniModelData{}), "Not implemented");
}

TEST(FormatPlainDecimal, ShortestWithoutExponent) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {-0.25, "-0.25"},    {1.0, "1"},
      {0.1, "0.1"},        {1e20, "100000000000000000000"},
      {1e-7, "0.0000001"}, {0.1 + 0.2, "0.30000000000000004"},
      {0.0, "0"},          {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_plain_decimal(c.value), c.text);
}

// A delta smaller in size than min becomes 0; one larger than max is reported but returned
// unchanged, so the limit warns without clamping.
TEST(CheckDelta, DeadBandAndWarning) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double value;
    const char* name;
    double max, min;
    double result;
    const char* warning;  // the whole stderr output
  } cases[] = {
      {0.1, "x", 0.2, 0.0005, 0.1, ""},
      {0.0004, "x", 0.2, 0.0005, 0.0, ""},
      {-0.0004, "y", 0.1, 0.0005, 0.0, ""},
      {0.0005, "x", 0.2, 0.0005, 0.0005, ""},  // the band is exclusive
      {0.2, "x", 0.2, 0.0005, 0.2, ""},        // so is the limit
      {0.25, "x", 0.2, 0.0005, 0.25,
       "Suspiciously large odometry delta x detected with value 0.25.\n"},
      {-0.25, "y", 0.1, 0.0005, -0.25,
       "Suspiciously large odometry delta y detected with value -0.25.\n"},
      {1.0, "th", 0.5, 0.001, 1.0, "Suspiciously large odometry delta th detected with value 1.\n"},
      {-0.0009, "th", 0.5, 0.001, 0.0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    testing::internal::CaptureStderr();
    const double result = check_delta(c.value, c.name, c.max, c.min);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
    EXPECT_EQ(result, c.result);
  }
  testing::internal::CaptureStderr();
  // The isnan call is needed because NaN is unequal even to itself, so EXPECT_EQ would fail on the
  // right result.
  EXPECT_TRUE(std::isnan(check_delta(nan, "x", 0.2, 0.0005)));  // NaN passes both tests
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The turn is added to the yaw before the step is rotated. From yaw 0, a step of 1 m ahead with a
// turn of pi/2 therefore lands at (0, 1); with the heading at its start it would land at (1, 0).
TEST(Integrate, RotatesTheStepByTheHeadingAtItsEnd) {
  const double pi = kPi;
  const struct {
    const char* name;
    double yaw;
    OdomStep step;
    double x, y, new_yaw;
  } cases[] = {
      {"straight", 0.0, {0.1, 0.0, 0.0}, 0.1, 0.0, 0.0},
      {"sideways", 0.0, {0.0, 0.1, 0.0}, 0.0, 0.1, 0.0},
      {"facing +y", pi / 2, {1.0, 0.0, 0.0}, 0.0, 1.0, pi / 2},
      {"turning step ends facing +y", 0.0, {1.0, 0.0, pi / 2}, 0.0, 1.0, pi / 2},
      {"heading and turn add up", pi / 4, {0.0, 2.0, pi / 4}, -2.0, 0.0, pi / 2},
      {"yaw is not wrapped", 3.0, {0.0, 0.0, 0.5}, 0.0, 0.0, 3.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OdomPose pose;
    pose.z = 7.0;
    pose.yaw = c.yaw;
    integrate(pose, c.step);
    EXPECT_NEAR(pose.x, c.x, 1e-12);
    EXPECT_NEAR(pose.y, c.y, 1e-12);
    EXPECT_EQ(pose.z, 0.0);
    EXPECT_DOUBLE_EQ(pose.yaw, c.new_yaw);
    EXPECT_EQ(pose.qx, 0.0);
    EXPECT_EQ(pose.qy, 0.0);
    EXPECT_NEAR(pose.qz, std::sin(c.new_yaw / 2), 1e-15);
    EXPECT_NEAR(pose.qw, std::cos(c.new_yaw / 2), 1e-15);
    EXPECT_NEAR(pose.qz * pose.qz + pose.qw * pose.qw, 1.0, 1e-15);
  }
}

// The steps as the beat makes them: frames taken by the dispatch, then applied to the state record
// with the beat's time.
class DispatchOdometryTest : public testing::Test {
 protected:
  void use(const KinematicModel& model) {
    dispatch.emplace(MainChassis{0x05, 0xC3}, model, OdomPose{});
  }
  void take(const can_utils::ExtendedFrame& f) {
    dispatch->take(can_utils::to_raw(f), MonoClock::now());
  }
  // The beat's write into the record at `now`.
  const SharedVehicleState& apply(MonoTime now = MonoClock::now()) {
    // The caller gets a reference to the fixture's own record, so a later call changes what an
    // earlier reference shows.
    dispatch->apply(record, now);
    return record;
  }

  std::optional<FrameDispatch> dispatch;
  SharedVehicleState record;
};

TEST_F(DispatchOdometryTest, SecondFrameAMakesTheFirstStep) {
  use(TwoWheelDifferentialModelData{0.366});
  take(wheel_a(1000, 1000));
  EXPECT_FALSE(apply().last_odom_time);
  EXPECT_EQ(record.pose, OdomPose{});

  take(wheel_a(1100, 1100));
  const auto beat = MonoClock::now();
  const auto& s = apply(beat);
  EXPECT_EQ(s.last_odom_time, beat);
  EXPECT_DOUBLE_EQ(s.pose.x, 0.1);
  EXPECT_EQ(s.pose.y, 0.0);
  EXPECT_EQ(s.pose.yaw, 0.0);
  EXPECT_EQ(s.pose.qw, 1.0);
}

TEST_F(DispatchOdometryTest, StepInsideTheDeadBandStillAdvancesTheTime) {
  use(FourWheelMecanumModelData{0.468, 0.412});
  take(wheel_a(0, 0));
  take(wheel_b(0, 0));  // primes
  take(wheel_a(0, 0));
  take(wheel_b(0, 0));  // a zero step is applied
  const auto first = MonoClock::now();
  EXPECT_EQ(apply(first).last_odom_time, first);
  EXPECT_EQ(record.pose, OdomPose{});

  // dx 0.25 mm and dtheta 0.57 mrad fall in the dead band; dy is exactly at its edge.
  take(wheel_a(1, 0));
  // With only the first wheel moved, by 1 mm, dy is -1 / 2000 = -0.0005 m; the band drops values
  // smaller than its edge, so this one is kept.
  take(wheel_b(0, 0));
  const auto second = first + std::chrono::milliseconds(10);
  const auto& s = apply(second);
  EXPECT_EQ(s.last_odom_time, second);
  EXPECT_EQ(s.pose.x, 0.0);
  EXPECT_DOUBLE_EQ(s.pose.y, -0.0005);
  EXPECT_EQ(s.pose.yaw, 0.0);
}

TEST_F(DispatchOdometryTest, NoStepLeavesTheTimeAlone) {
  use(FourWheelMecanumModelData{0.468, 0.412});
  take(wheel_a(0, 0));
  take(wheel_b(0, 0));
  take(wheel_a(100, 100));
  take(wheel_b(100, 100));
  const auto stepped = MonoClock::now();
  ASSERT_EQ(apply(stepped).last_odom_time, stepped);
  take(wheel_a(200, 200));  // frame A alone: a mecanum chassis waits for B
  const auto& s = apply(stepped + std::chrono::milliseconds(10));
  EXPECT_EQ(s.last_odom_time, stepped);
  EXPECT_DOUBLE_EQ(s.pose.x, 0.1);
}

TEST_F(DispatchOdometryTest, LargeTurnIsReportedAndStillApplied) {
  use(TwoWheelDifferentialModelData{0.366});
  take(wheel_a(1000, 1000));
  // Capturing starts after priming and ends before apply, so the warning is shown to come from
  // take.
  testing::internal::CaptureStderr();
  take(wheel_a(1000, 1366));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Suspiciously large odometry delta th detected with value 1.\n");
  apply();
  EXPECT_DOUBLE_EQ(record.pose.yaw, 1.0);
  EXPECT_DOUBLE_EQ(record.pose.x, 0.183 * std::cos(1.0));
}

TEST_F(DispatchOdometryTest, WrappingCounterMovesOneMillimetre) {
  use(AckermanModelData{0.547, 0.535});
  take(wheel_a(kMax, kMax));
  take(wheel_a(kMin, kMin));
  EXPECT_DOUBLE_EQ(apply().pose.x, 0.001);
}

TEST_F(DispatchOdometryTest, FullTurnOnTheSpotKeepsTheYawUnwrapped) {
  use(TwoWheelDifferentialModelData{0.2});
  std::int32_t left = 0, right = 0;
  take(wheel_a(left, right));
  // 1257 mm of wheel difference over a 0.2 m track: 6.285 rad, just past a full turn.
  for (int i = 0; i < 21; ++i) {
    const int half = (i < 20) ? 30 : 28;  // 0.3 rad per step keeps below the warning limit
    left -= half;
    // Twenty steps of 60 mm give 1200; the last adds 28 + 29 = 57 and reaches 1257. The extra
    // millimetre on the right makes the odd total possible.
    right += half + (i == 20 ? 1 : 0);
    take(wheel_a(left, right));
  }
  // One apply follows all the frames: the steps add up inside the dispatch, so none is lost
  // between beats.
  const auto pose = apply().pose;
  EXPECT_NEAR(pose.yaw, 2 * kPi, 0.005);
  EXPECT_GT(pose.yaw, 6.0);
  // Half of 6.285 rad is just past pi, so the sine is near 0 and the cosine near -1. A yaw wrapped
  // back to about 0.002 would describe the same direction but give qw near +1.
  EXPECT_NEAR(pose.qz, 0.0, 0.005);
  EXPECT_NEAR(pose.qw, -1.0, 0.005);
  EXPECT_EQ(pose.qx, 0.0);
  EXPECT_EQ(pose.qy, 0.0);
  EXPECT_NEAR(pose.x, 0.0, 0.002);  // the 1 mm odd step is all the drift there is
  EXPECT_NEAR(pose.y, 0.0, 0.002);
}

TEST_F(DispatchOdometryTest, DrivesASquare) {
  // Forward 0.1 m, then a quarter turn, four times: back at the start, one turn further.
  const double a = 0.5;
  use(TwoWheelDifferentialModelData{a});
  std::int32_t left = 0, right = 0;
  take(wheel_a(left, right));
  // For the 0.5 m track this is 196.35 rounded to 196 mm of wheel difference per step, or 0.392
  // rad.
  const auto quarter_mm = static_cast<std::int32_t>(std::lround(kPi / 2 * 1000 * a / 4));
  for (int side = 0; side < 4; ++side) {
    left += 100;
    right += 100;
    take(wheel_a(left, right));
    for (int i = 0; i < 4; ++i) {  // a quarter turn in four steps, under the warning limit
      left -= quarter_mm / 2;
      right += quarter_mm - quarter_mm / 2;
      take(wheel_a(left, right));
    }
  }
  const auto pose = apply().pose;
  EXPECT_NEAR(pose.x, 0.0, 0.005);
  EXPECT_NEAR(pose.y, 0.0, 0.005);
  // Sixteen steps of 0.392 rad make 6.272, about 0.011 short of a full turn, which the tolerance
  // covers.
  EXPECT_NEAR(pose.yaw, 2 * kPi, 0.02);  // whole millimetres per step
}

}  // namespace
