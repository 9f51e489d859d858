// The speed limiter beat by beat with an injected clock, the frames it leads to, the command
// timeout, the check of the limits' parameters and the /diagnostics text.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "src/chassis/protocol.hpp"
#include "src/link/speed_limiter.hpp"
#include "src/link/speed_limits_params.hpp"
#include "tests/support/count_allocations.hpp"
#include "tests/unit/candump_frame.hpp"

namespace {
// Counts the allocations that on_allocation sees while g_counting is true. LimitsAllocateNothing
// compares two readings of it and does not set it back to zero.
std::atomic<unsigned long> g_allocations{0};
// The gate that keeps allocations outside the measured stretch, such as the test tables' strings
// and vectors, out of the count.
std::atomic<bool> g_counting{false};
}  // namespace
// Must not allocate itself, or it would disturb the very count it keeps. Relaxed order is enough
// because the two atomics guard no other data.
void dalvane::test::on_allocation() noexcept {
  if (g_counting.load(std::memory_order_relaxed)) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
  }
}

namespace dalvane {
namespace {

using namespace std::chrono_literals;
using test::candump;

// A start well above the clock's zero lets the freshness test subtract ages of up to 900 ms and
// still have a positive time.
const MonoTime kStart = MonoTime{} + 1000s;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr SpeedLimit kNone = SpeedLimit::none;
constexpr SpeedLimit kMinVel = SpeedLimit::min_velocity;
constexpr SpeedLimit kMaxVel = SpeedLimit::max_velocity;
constexpr SpeedLimit kMinAcc = SpeedLimit::min_acceleration;
constexpr SpeedLimit kMaxAcc = SpeedLimit::max_acceleration;
constexpr SpeedLimit kMinJerk = SpeedLimit::min_jerk;
constexpr SpeedLimit kMaxJerk = SpeedLimit::max_jerk;
// What comes out depends on the limits: with none at all it stays an empty optional, while in the
// rows with a limit it becomes a number, either 0 or a step on the ramp towards it.
const std::optional<Velocity3> kStale;  // no fresh command: a zero target

LimitBounds between(double min, double max) { return {min, max}; }
// The same bound in both directions, so up_to(1.0) is [-1, 1]. The parameter check is expected to
// build this pair too when only a maximum is given.
LimitBounds up_to(double max) { return {-max, max}; }
// Both sides are empty optionals, which is different from a bound of 0: an empty side holds
// nothing back, a 0 locks the axis.
const LimitBounds kNoBound{};

// Limits linear x only. The other two axes keep their default of no limits, so their zero targets
// must come out as zeros.
SpeedLimits on_x(const AxisLimits& x) {
  SpeedLimits limits;
  limits.axes[0] = x;
  return limits;
}
// 1 m/s^2 both ways: 0.01 m/s per 10 ms beat.
const SpeedLimits kAccelOne = on_x({kNoBound, up_to(1.0), kNoBound});

// Gives y and z an explicit 0 rather than leaving them out, so each beat written with it also
// checks that the other two axes stay at rest.
std::optional<Velocity3> x(double v) { return Velocity3{v, 0.0, 0.0}; }
// The overload for the expected reports: only x may name a limit, y and z must report none.
// on_x(kNone) therefore says that no axis was held.
std::array<SpeedLimit, 3> on_x(SpeedLimit limit) { return {limit, kNone, kNone}; }

// One call of limit() and what must come out of it. The beats of a row depend on each other,
// because the limiter carries its last speed and acceleration from one to the next.
struct Beat {
  MonoClock::duration after;  // since the previous beat (the first beat of a row has no interval)
  std::optional<Velocity3> command;
  // Empty only where no value at all may come out, as for a stale command without limits. A stop
  // under a limit is expected as a real 0.
  std::optional<Velocity3> sent;
  // In the order x, y, z. It names the limit that set the value sent, so a beat that reaches its
  // target within the bounds expects none.
  std::array<SpeedLimit, 3> limited;
  // Left null on most beats, which skips the frame check. It holds the CAN id and the eight data
  // bytes in hex.
  const char* frame = nullptr;  // encode_speed_command of what was sent, when given
  // The reset comes after the clock has moved on and before the command is limited, so it acts on
  // this very beat.
  bool reset_first = false;
};

// One row of the table. It gets a limiter of its own, so no speed or time leaks from one row into
// the next.
struct LimiterCase {
  const char* name;
  SpeedLimits limits;
  std::vector<Beat> beats;
  bool bit_for_bit = false;  // sent values compared exactly, not within 1e-12
};

// Compares the representation because == would accept -0.0 for 0.0. The rows that use it demand
// that the limiter hands a value through without any arithmetic on it.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// NaN is handled first, since it is equal or near to nothing, itself included. Its bits are not
// compared even in a bit_for_bit row; any NaN will do.
void expect_axis(double sent, double expected, bool bit_for_bit, const char* axis) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(sent)) << axis << " = " << sent;
  } else if (bit_for_bit) {
    EXPECT_TRUE(same_bits(sent, expected)) << axis << " = " << sent << ", wanted " << expected;
  } else {
    // The ramps are sums of steps such as 0.01, which has no exact binary form, so the limiter's
    // sum and the literal in the table may differ in the last digits.
    EXPECT_NEAR(sent, expected, 1e-12) << axis;
  }
}

// Plays each row through a fresh limiter. A first beat has no interval, so an acceleration limit
// allows no change from 0; a velocity limit alone passes 0.5 at once. With max_jerk 10 and 10 ms
// beats the acceleration grows by 0.1 per beat: 0.1, 0.2, 0.3 and 0.4 m/s^2 give 0.001, 0.003,
// 0.006 and 0.010 m/s. The 30 ms beat then adds 0.3, and 0.7 m/s^2 over 0.03 s adds 0.021, which
// makes 0.031.
TEST(SpeedLimiter, Table) {
  // clang-format off: one beat per line reads like the sequence of frames.
  const std::vector<LimiterCase> cases = {
      {"no limits: every command passed on bit for bit, a stale one as nothing",
       SpeedLimits{},
       {{0ms, Velocity3{0.1 + 0.2, -1e-300, 40.0}, Velocity3{0.1 + 0.2, -1e-300, 40.0}, on_x(kNone),
         "0105C312#2C010000FF7F0000"},
        {10ms, Velocity3{kNaN, 0.5, kNaN}, Velocity3{kNaN, 0.5, kNaN}, on_x(kNone),
         "0105C312#0000F40100000000"},
        {10ms, kStale, std::nullopt, on_x(kNone), "0105C312#0000000000000000"}},
       true},
      {"an axis without limits passes its target exactly; one whose target no limit holds too",
       [] { SpeedLimits l = kAccelOne; l.axes[2].velocity = up_to(0.5); return l; }(),
       {{0ms, Velocity3{0.0, 0.1, 0.3}, Velocity3{0.0, 0.1, 0.3}, on_x(kNone)},
        {10ms, Velocity3{0.007, 0.1 + 0.2, 0.7}, Velocity3{0.007, 0.1 + 0.2, 0.5},
         {kNone, kNone, kMaxVel}},
        {10ms, Velocity3{0.007 + 0.0049, kNaN, -0.3}, Velocity3{0.007 + 0.0049, kNaN, -0.3},
         on_x(kNone), "0105C312#0B000000D4FE0000"}},
       true},
      {"step up: 0.01 m/s per beat on every beat until the target",
       kAccelOne,
       {{0ms, x(0.035), x(0.0), on_x(kMaxAcc), "0105C312#0000000000000000"},
        {10ms, x(0.035), x(0.01), on_x(kMaxAcc), "0105C312#0A00000000000000"},
        {10ms, x(0.035), x(0.02), on_x(kMaxAcc)},
        {10ms, x(0.035), x(0.03), on_x(kMaxAcc)},
        {10ms, x(0.035), x(0.035), on_x(kNone), "0105C312#2300000000000000"},
        {10ms, x(0.035), x(0.035), on_x(kNone)}}},
      {"step down with a harder braking limit: up 0.01, down 0.03 per beat",
       on_x({kNoBound, between(-3.0, 1.0), kNoBound}),
       {{0ms, x(0.04), x(0.0), on_x(kMaxAcc)},
        {10ms, x(0.04), x(0.01), on_x(kMaxAcc)},
        {10ms, x(0.04), x(0.02), on_x(kMaxAcc)},
        {10ms, x(0.04), x(0.03), on_x(kMaxAcc)},
        {10ms, x(0.04), x(0.04), on_x(kNone)},
        {10ms, x(0.005), x(0.01), on_x(kMinAcc)},
        {10ms, x(0.005), x(0.005), on_x(kNone)}}},
      {"reversal through zero: the bounds are signed, so reversing is held by min, braking "
       "backwards by max",
       on_x({kNoBound, between(-2.0, 1.0), kNoBound}),
       {{0ms, x(0.025), x(0.0), on_x(kMaxAcc)},
        {10ms, x(0.025), x(0.01), on_x(kMaxAcc)},
        {10ms, x(0.025), x(0.02), on_x(kMaxAcc)},
        {10ms, x(0.025), x(0.025), on_x(kNone)},
        {10ms, x(-0.05), x(0.005), on_x(kMinAcc)},
        {10ms, x(-0.05), x(-0.015), on_x(kMinAcc), "0105C312#F1FF000000000000"},
        {10ms, x(-0.05), x(-0.035), on_x(kMinAcc)},
        {10ms, x(-0.05), x(-0.05), on_x(kNone)},
        {10ms, x(0.0), x(-0.04), on_x(kMaxAcc)},
        {10ms, x(0.0), x(-0.03), on_x(kMaxAcc)}}},
      {"a late beat (30 ms) may change by 30 ms of acceleration",
       kAccelOne,
       {{0ms, x(1.0), x(0.0), on_x(kMaxAcc)},
        {10ms, x(1.0), x(0.01), on_x(kMaxAcc)},
        {30ms, x(1.0), x(0.04), on_x(kMaxAcc), "0105C312#2800000000000000"},
        {10ms, x(1.0), x(0.05), on_x(kMaxAcc)}}},
      {"a stall counts as 100 ms; two beats at one instant change nothing",
       kAccelOne,
       {{0ms, x(1.0), x(0.0), on_x(kMaxAcc)},
        {10ms, x(1.0), x(0.01), on_x(kMaxAcc)},
        {2s, x(1.0), x(0.11), on_x(kMaxAcc)},
        {0ms, x(1.0), x(0.11), on_x(kMaxAcc)},
        {10ms, x(1.0), x(0.12), on_x(kMaxAcc)}}},
      {"only min_acceleration: speeding up is not held even without an interval, braking is",
       on_x({kNoBound, LimitBounds{-1.0, std::nullopt}, kNoBound}),
       {{0ms, x(0.5), x(0.5), on_x(kNone)},
        {10ms, kStale, x(0.49), on_x(kMinAcc), "0105C312#EA01000000000000"},
        {10ms, kStale, x(0.48), on_x(kMinAcc)}}},
      {"stale command with a braking limit: decelerates at it, stops at zero and stays there",
       kAccelOne,
       {{0ms, x(0.025), x(0.0), on_x(kMaxAcc)},
        {10ms, x(0.025), x(0.01), on_x(kMaxAcc)},
        {10ms, x(0.025), x(0.02), on_x(kMaxAcc)},
        {10ms, x(0.025), x(0.025), on_x(kNone)},
        {10ms, kStale, x(0.015), on_x(kMinAcc), "0105C312#0F00000000000000"},
        {10ms, kStale, x(0.005), on_x(kMinAcc)},
        {10ms, kStale, x(0.0), on_x(kNone), "0105C312#0000000000000000"},
        {10ms, kStale, x(0.0), on_x(kNone)}}},
      {"stale command without a braking limit (a velocity limit only): stops at once",
       on_x({up_to(1.0), kNoBound, kNoBound}),
       {{0ms, x(0.5), x(0.5), on_x(kNone), "0105C312#F401000000000000"},
        {10ms, kStale, x(0.0), on_x(kNone), "0105C312#0000000000000000"}}},
      {"velocity limits are not swapped: min_velocity holds backwards, max_velocity forwards",
       on_x({between(-0.5, 1.0), kNoBound, kNoBound}),
       {{0ms, x(2.0), x(1.0), on_x(kMaxVel)},
        {10ms, x(-2.0), x(-0.5), on_x(kMinVel)},
        {10ms, x(0.7), x(0.7), on_x(kNone)},
        {10ms, x(-kInf), x(-0.5), on_x(kMinVel)}}},
      {"velocity, then acceleration: the one that set the value is reported",
       on_x({up_to(0.015), up_to(1.0), kNoBound}),
       {{0ms, x(1.0), x(0.0), on_x(kMaxAcc)},
        {10ms, x(1.0), x(0.01), on_x(kMaxAcc)},
        {10ms, x(1.0), x(0.015), on_x(kMaxVel)},
        {10ms, x(1.0), x(0.015), on_x(kMaxVel)}}},
      {"jerk off: the same acceleration limit ramps straight",
       kAccelOne,
       {{0ms, x(0.1), x(0.0), on_x(kMaxAcc)},
        {10ms, x(0.1), x(0.01), on_x(kMaxAcc)},
        {10ms, x(0.1), x(0.02), on_x(kMaxAcc)},
        {10ms, x(0.1), x(0.03), on_x(kMaxAcc)}}},
      {"jerk on: the acceleration rises by max_jerk * dt per beat (0.1 m/s^2)",
       on_x({kNoBound, up_to(1.0), up_to(10.0)}),
       {{0ms, x(0.1), x(0.0), on_x(kMaxAcc)},
        {10ms, x(0.1), x(0.001), on_x(kMaxJerk), "0105C312#0100000000000000"},
        {10ms, x(0.1), x(0.003), on_x(kMaxJerk)},
        {10ms, x(0.1), x(0.006), on_x(kMaxJerk)},
        {10ms, x(0.1), x(0.010), on_x(kMaxJerk)},
        {30ms, x(0.1), x(0.031), on_x(kMaxJerk)}}},
      {"jerk and a stop: no further speeding up, a held ramp down, never backwards",
       on_x({kNoBound, up_to(1.0), up_to(40.0)}),
       {{0ms, x(0.02), x(0.0), on_x(kMaxAcc)},
        {10ms, x(0.02), x(0.004), on_x(kMaxJerk)},
        {10ms, x(0.02), x(0.012), on_x(kMaxJerk)},
        {10ms, x(0.02), x(0.02), on_x(kNone)},
        {10ms, kStale, x(0.02), on_x(kMinJerk)},
        {10ms, kStale, x(0.016), on_x(kMinJerk)},
        {10ms, kStale, x(0.008), on_x(kMinJerk)},
        {10ms, kStale, x(0.0), on_x(kNone)},
        {10ms, kStale, x(0.0), on_x(kNone), "0105C312#0000000000000000"},
        {10ms, kStale, x(0.0), on_x(kNone)}}},
      {"a NaN target is a stop, limited like one, and the state stays a number",
       kAccelOne,
       {{0ms, x(1.0), x(0.0), on_x(kMaxAcc)},
        {10ms, x(1.0), x(0.01), on_x(kMaxAcc)},
        {10ms, x(1.0), x(0.02), on_x(kMaxAcc)},
        {10ms, x(kNaN), x(0.01), on_x(kMinAcc), "0105C312#0A00000000000000"},
        {10ms, x(1.0), x(0.02), on_x(kMaxAcc)},
        {10ms, x(kInf), x(0.03), on_x(kMaxAcc)}}},
      {"reset: the next command starts from zero, without an interval",
       kAccelOne,
       {{0ms, x(1.0), x(0.0), on_x(kMaxAcc)},
        {10ms, x(1.0), x(0.01), on_x(kMaxAcc)},
        {10ms, x(1.0), x(0.02), on_x(kMaxAcc)},
        {500ms, x(1.0), x(0.0), on_x(kMaxAcc), "0105C312#0000000000000000", true},
        {10ms, x(1.0), x(0.01), on_x(kMaxAcc)}}},
      {"a velocity limit beyond the frame's range: the frame saturates after the limit",
       on_x({up_to(40.0), kNoBound, kNoBound}),
       {{0ms, x(50.0), x(40.0), on_x(kMaxVel), "0105C312#FF7F000000000000"},
        {10ms, x(-50.0), x(-40.0), on_x(kMinVel), "0105C312#0080000000000000"},
        {10ms, x(30.0), x(30.0), on_x(kNone), "0105C312#3075000000000000"}}},
      {"a ramp beyond the frame's range: a stop ramps down from the speed the frame carried",
       on_x({kNoBound, up_to(1000.0), kNoBound}),
       {{0ms, x(100.0), x(0.0), on_x(kMaxAcc)},
        {10ms, x(100.0), x(10.0), on_x(kMaxAcc)},
        {10ms, x(100.0), x(20.0), on_x(kMaxAcc)},
        {10ms, x(100.0), x(30.0), on_x(kMaxAcc)},
        {10ms, x(100.0), x(40.0), on_x(kMaxAcc), "0105C312#FF7F000000000000"},
        {10ms, kStale, x(22.767), on_x(kMinAcc)},
        {10ms, kStale, x(12.767), on_x(kMinAcc)}}},
      {"each axis its own limits, reported per axis",
       [] {
         // Axis 0 keeps the 1 m/s^2 of kAccelOne. Three different sets of limits in one row would
         // show an axis that uses its neighbour's.
         SpeedLimits l = kAccelOne;
         // Twice the limit of x, so over the same 10 ms beat y moves by 0.02 while x moves by
         // 0.01.
         l.axes[1].acceleration = up_to(2.0);
         // A velocity limit needs no interval, so z is already at 0.5 on the first beat, where x
         // and y are still held at 0, and jumps to -0.5 on the next.
         l.axes[2].velocity = between(-0.5, 0.5);
         return l;
       }(),
       {{0ms, Velocity3{1.0, -1.0, 2.0}, Velocity3{0.0, 0.0, 0.5}, {kMaxAcc, kMinAcc, kMaxVel}},
        {10ms, Velocity3{1.0, -1.0, -2.0}, Velocity3{0.01, -0.02, -0.5},
         {kMaxAcc, kMinAcc, kMinVel}, "0105C312#0A00ECFF0CFE0000"},
        {10ms, Velocity3{0.015, -0.03, 0.25}, Velocity3{0.015, -0.03, 0.25},
         {kNone, kNone, kNone}}}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built once per row and kept for all its beats, since the ramps exist only in the state it
    // carries along.
    SpeedLimiter limiter(c.limits);
    MonoTime now = kStart;
    for (std::size_t i = 0; i < c.beats.size(); ++i) {
      const Beat& beat = c.beats[i];
      SCOPED_TRACE("beat " + std::to_string(i));
      // The injected clock moves only here. A beat of 0 ms repeats the same instant and must leave
      // 0.11 at 0.11; one of 2 s counts as 100 ms, so 0.01 becomes 0.11 and not 2.01.
      now += beat.after;
      // In the reset row the speed was 0.02. Without the reset the 500 ms gap would count as 100
      // ms and give 0.12; with it the limiter starts again at 0 with no interval.
      if (beat.reset_first) limiter.reset();
      // In the row with a 40 m/s^3 jerk limit the stop begins while the acceleration is 0.8 m/s^2.
      // One beat could lower that only to 0.4, which would still speed up, so 0.02 is held and
      // min_jerk reported. The next beats brake with 0.4 and 0.8 m/s^2, giving 0.016 and 0.008,
      // and the last one ends at 0 instead of crossing it.
      const SpeedLimitResult result = limiter.limit(beat.command, now);
      // Stops the test on a mismatch, because the lines below dereference both optionals.
      ASSERT_EQ(result.command.has_value(), beat.sent.has_value());
      if (beat.sent) {
        expect_axis(result.command->linear_x, beat.sent->linear_x, c.bit_for_bit, "linear x");
        expect_axis(result.command->linear_y, beat.sent->linear_y, c.bit_for_bit, "linear y");
        expect_axis(result.command->angular_z, beat.sent->angular_z, c.bit_for_bit, "angular z");
      }
      // The report is checked even when nothing was sent, so a stale command without limits must
      // also name no limit.
      for (std::size_t axis = 0; axis < kSpeedAxisCount; ++axis) {
        // Compared as names rather than enum values, so a failure prints which limit was reported
        // and which was wanted.
        EXPECT_EQ(limit_name(result.limited[axis]), std::string(limit_name(beat.limited[axis])))
            << axis_name(kSpeedAxes[axis]);
      }
      if (beat.frame) {
        // The frame carries thousandths as signed 16-bit numbers, low byte first: -0.015 is -15,
        // written F1FF. 0.0119 becomes 11, not 12, and NaN becomes 0. At 40 m/s the number
        // saturates at 32767, which is 32.767 m/s. The ramp row shows that the limiter follows
        // this: its stop goes on from 32.767 to 22.767, not from 40 to 30.
        EXPECT_EQ(candump(protocol::encode_speed_command(0x05, 0xC3, result.command)), beat.frame);
      }
    }
  }
}

// Runs the limiter for 30 s of injected time and demands that neither limit() nor reset()
// allocates.
TEST(SpeedLimiter, LimitsAllocateNothing) {
  SpeedLimits limits;
  // All three quantities are bounded on each axis, so the count covers the velocity, acceleration
  // and jerk limits together.
  for (auto& axis : limits.axes) axis = {up_to(1.0), between(-2.0, 1.0), up_to(20.0)};
  SpeedLimiter limiter(limits);
  // A normal command, a stale one and one with NaN and infinity, so the unusual targets are
  // counted along with the plain one.
  const std::optional<Velocity3> commands[] = {Velocity3{1.0, -0.5, 0.3}, kStale,
                                               Velocity3{kNaN, 2.0, -kInf}};
  // The counter is shown to count first, so a count of zero below means something.
  g_counting = true;
  // If the hook were not linked in, or the compiler dropped this allocation, the counter would
  // stay at 0 and the assertion below would end the test.
  auto* probe = new int(1);
  g_counting = false;
  // Freed before the assertion, which returns from the test when it fails and would otherwise leak
  // it.
  delete probe;
  ASSERT_GE(g_allocations.load(), 1u);

  // The probe is already in the counter, so the loop is judged by the difference from here and not
  // by the total.
  const unsigned long before = g_allocations.load();
  MonoTime now = kStart;
  double moved = 0.0;
  g_counting = true;
  // No gtest checks inside the loop: they could allocate while counting is on and be taken for the
  // limiter's own work.
  for (int i = 0; i < 3000; ++i) {
    now += 10ms;
    // Each command stays for 100 beats, or 1 s, before the next takes over, which leaves the ramps
    // time to move. The three commands come round ten times.
    const SpeedLimitResult result = limiter.limit(commands[(i / 100) % 3], now);
    // Reading the value needs one on each beat, stale ones included, which holds because these
    // limits turn a stale command into a number. The absolute value keeps forward and backward
    // speeds from cancelling out.
    moved += std::fabs(result.command->linear_y);
    // Runs on beats 0, 500, 1000 and so on up to 2500, six times in all, inside the counted
    // stretch.
    if (i % 500 == 0) limiter.reset();
  }
  g_counting = false;
  EXPECT_EQ(g_allocations.load() - before, 0u);
  EXPECT_GT(moved, 0.0);  // the loop did limit something
}

// A command is fresh while its age is below the timeout. Equality already counts as stale: 250 ms
// fails against 250 ms, while 99.9 ms passes against 100 ms.
TEST(SpeedLimitFreshness, Table) {
  struct Case {
    const char* name;
    std::optional<MonoClock::duration> age;  // nothing: no command ever
    // Varied from row to row to show that the argument decides and not a fixed 250 ms: 900 ms is
    // fresh at 1 s, 100 ms is stale at 100 ms.
    MonoClock::duration timeout;
    bool fresh;
  };
  const std::vector<Case> cases = {
      {"no command ever", std::nullopt, 250ms, false},
      {"249.9 ms is 249 whole ms: fresh at 0.25 s", 249900us, 250ms, true},
      {"exactly 250 ms: stale at 0.25 s", 250ms, 250ms, false},
      {"just received", 0ms, 250ms, true},
      {"a longer timeout keeps 900 ms fresh", 900ms, 1s, true},
      {"a shorter timeout makes 100 ms stale", 100ms, 100ms, false},
      {"a shorter timeout keeps 99.9 ms fresh", 99900us, 100ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty in the row without an age, which stands for a command that has not come yet and
    // must count as not fresh.
    std::optional<MonoTime> received;
    if (c.age) received = kStart - *c.age;
    EXPECT_EQ(command_is_fresh(received, kStart, c.timeout), c.fresh);
  }
}

// One set of parameters and its outcome. When problem is set, bounds and timeout are not looked
// at.
struct ParamCase {
  const char* name;
  SpeedLimitParamValues values;
  // Either the problem or the limits read.
  std::optional<SpeedLimitParamProblem> problem;
  std::vector<std::pair<std::string, LimitBounds>> bounds;  // by "linear/x/velocity"; others none
  // The timeout expected when cmd_vel_timeout is not among the values.
  MonoClock::duration timeout = 250ms;
};

// Turns bounds into text so that an empty side and a number can be compared and printed alike. It
// also tells -0 from 0, so a maximum of 0 must give exactly [-0, 0].
std::string bounds_text(const LimitBounds& b) {
  const auto side = [](const std::optional<double>& v) {
    if (!v) return std::string("none");
    // Room for the longest result of the format, 24 characters with sign, point and exponent, and
    // the terminator.
    char text[32];
    // 17 significant digits tell any two different doubles apart, so comparing the texts is as
    // strict as comparing the values. 0.8, for example, prints as 0.80000000000000004.
    std::snprintf(text, sizeof text, "%.17g", *v);
    return std::string(text);
  };
  return "[" + side(b.min) + ", " + side(b.max) + "]";
}

// Only the first problem is reported, and the order is that of the check, not of the values given:
// x, y, z, each maximum before its minimum, then the timeout. With a bad angular/z/max_velocity,
// linear/y/max_jerk and cmd_vel_timeout together, the one on linear/y is named.
TEST(SpeedLimitParams, Table) {
  // Builds the expected problem: the full parameter name, then a reason that starts with the
  // offending value and explains it in brackets.
  const auto invalid = [](const char* key, const char* why) {
    return SpeedLimitParamProblem{std::string("/dalvane/") + key, why};
  };
  const std::vector<ParamCase> cases = {
      {"nothing set: no limit, the 0.25 s timeout", {}, std::nullopt, {}},
      {"a maximum alone: its minimum is minus it",
       {{"linear/x/max_velocity", 1.5},
        {"linear/x/max_acceleration", 2.0},
        {"linear/x/max_jerk", 30.0}},
       std::nullopt,
       {{"linear/x/velocity", {-1.5, 1.5}},
        {"linear/x/acceleration", {-2.0, 2.0}},
        {"linear/x/jerk", {-30.0, 30.0}}}},
      {"both given: each where it was given",
       {{"linear/x/max_acceleration", 1.0}, {"linear/x/min_acceleration", -3.0}},
       std::nullopt,
       {{"linear/x/acceleration", {-3.0, 1.0}}}},
      {"a minimum alone: no maximum",
       {{"angular/z/min_acceleration", -2.0}},
       std::nullopt,
       {{"angular/z/acceleration", {-2.0, std::nullopt}}}},
      {"each axis under its own name; 0 locks an axis",
       {{"linear/y/max_velocity", 0.0}, {"angular/z/max_velocity", 0.8}},
       std::nullopt,
       {{"linear/y/velocity", {-0.0, 0.0}}, {"angular/z/velocity", {-0.8, 0.8}}}},
      {"cmd_vel_timeout in seconds", {{"cmd_vel_timeout", 0.5}}, std::nullopt, {}, 500ms},
      {"cmd_vel_timeout rounded to the clock", {{"cmd_vel_timeout", 0.3}}, std::nullopt, {}, 300ms},
      {"an absurd cmd_vel_timeout is taken as 1e9 s",
       {{"cmd_vel_timeout", 1e300}},
       std::nullopt,
       {},
       std::chrono::duration_cast<MonoClock::duration>(std::chrono::seconds(1000000000))},
      {"a value of another kind",
       {{"linear/x/max_acceleration", WrongKind{"\"fast\""}}},
       invalid("linear/x/max_acceleration", "\"fast\" (expected a number)"),
       {}},
      {"a negative maximum",
       {{"linear/y/max_velocity", -1.0}},
       invalid("linear/y/max_velocity", "-1 (a maximum must not be negative)"),
       {}},
      {"a minimum above its maximum",
       {{"linear/x/max_velocity", 1.0}, {"linear/x/min_velocity", 2.0}},
       invalid("linear/x/min_velocity", "2 (above max_velocity 1)"),
       {}},
      {"a minimum above 0 (the axis could never stop)",
       {{"angular/z/max_jerk", 1.0}, {"angular/z/min_jerk", 0.5}},
       invalid("angular/z/min_jerk",
               "0.5 (a minimum must not be above 0, or the axis could not stop)"),
       {}},
      {"a minimum alone above 0",
       {{"linear/x/min_acceleration", 0.25}},
       invalid("linear/x/min_acceleration",
               "0.25 (a minimum must not be above 0, or the axis could not stop)"),
       {}},
      {"not a number",
       {{"linear/x/max_velocity", kNaN}},
       invalid("linear/x/max_velocity", "nan (expected a finite number)"),
       {}},
      {"an infinite minimum",
       {{"angular/z/min_acceleration", -kInf}},
       invalid("angular/z/min_acceleration", "-inf (expected a finite number)"),
       {}},
      {"cmd_vel_timeout 0",
       {{"cmd_vel_timeout", 0.0}},
       invalid("cmd_vel_timeout", "0 (expected a number of seconds above 0)"),
       {}},
      {"cmd_vel_timeout negative",
       {{"cmd_vel_timeout", -0.25}},
       invalid("cmd_vel_timeout", "-0.25 (expected a number of seconds above 0)"),
       {}},
      {"cmd_vel_timeout infinite",
       {{"cmd_vel_timeout", kInf}},
       invalid("cmd_vel_timeout", "inf (expected a finite number of seconds above 0)"),
       {}},
      {"cmd_vel_timeout of another kind",
       {{"cmd_vel_timeout", WrongKind{"true"}}},
       invalid("cmd_vel_timeout", "true (expected a number)"),
       {}},
      {"the first problem in order: axes in order, then the timeout",
       {{"angular/z/max_velocity", -1.0},
        {"linear/y/max_jerk", WrongKind{"[1, 2]"}},
        {"cmd_vel_timeout", 0.0}},
       invalid("linear/y/max_jerk", "[1, 2] (expected a number)"),
       {}},
      {"a maximum is checked before its minimum",
       {{"linear/x/min_velocity", WrongKind{"\"slow\""}}, {"linear/x/max_velocity", -2.0}},
       invalid("linear/x/max_velocity", "-2 (a maximum must not be negative)"),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The node name has to match the prefix that the helper puts before its keys.
    const auto read = check_speed_limit_params("dalvane", c.values);
    if (c.problem) {
      // Has to stop here when the read succeeded, since error() may be asked only of a failed one.
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().param, c.problem->param);
      EXPECT_EQ(read.error().why, c.problem->why);
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error().param << ": " << read.error().why;
    // Compared in whole ticks of the clock with no tolerance, so 0.3 s must come out as exactly
    // 300 ms.
    EXPECT_EQ(read->cmd_vel_timeout.count(), c.timeout.count());
    for (const SpeedAxis axis : kSpeedAxes) {
      // The enum's value is the index into the axes, so this also checks that each axis was stored
      // in its own place.
      const AxisLimits& got = read->limits.axes[static_cast<std::size_t>(axis)];
      // Points into read, which outlives the loop, and pairs each member with the last part of its
      // name in the table.
      const std::pair<const char*, const LimitBounds*> quantities[] = {
          {"velocity", &got.velocity}, {"acceleration", &got.acceleration}, {"jerk", &got.jerk}};
      for (const auto& quantity : quantities) {
        const std::string name = std::string(axis_name(axis)) + "/" + quantity.first;
        // Starts with no bounds, so a limit that turns up on a quantity the row does not list
        // makes the test fail. A misspelt name in the table matches nothing and leaves the wanted
        // bounds empty.
        LimitBounds wanted;
        for (const auto& row : c.bounds) {
          if (row.first == name) wanted = row.second;
        }
        EXPECT_EQ(bounds_text(*quantity.second), bounds_text(wanted)) << name;
      }
    }
  }
}

// Feeds in one key at a time with a value of the wrong kind. A key that the check ignored would
// give a successful read and fail the test.
TEST(SpeedLimitParams, EveryKeyIsReadUnderItsFullName) {
  const auto& keys = speed_limit_param_keys();
  EXPECT_EQ(keys.front(), "linear/x/max_velocity");
  EXPECT_EQ(keys[1], "linear/x/min_velocity");
  // Three axes with three quantities and two sides each make 18 names, so index 17 is the last of
  // the limits, just before the timeout.
  EXPECT_EQ(keys[17], "angular/z/min_jerk");
  EXPECT_EQ(keys.back(), "cmd_vel_timeout");
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    // A node name other than the one in the table above shows that the prefix comes from the
    // argument.
    const auto read = check_speed_limit_params("robot_base", {{key, WrongKind{"\"x\""}}});
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().param, "/robot_base/" + key);
  }
}

// One value sums up all axes: the held ones are joined by commas in the order x, y, z, and free
// axes are left out. The message repeats that text behind a prefix, but is empty when nothing is
// held, although the value then reads "none".
TEST(SpeedLimitStatusText, Table) {
  struct Case {
    std::array<SpeedLimit, 3> limited;
    std::string value;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{kNone, kNone, kNone}, "none", ""},
      {{kMaxAcc, kNone, kNone},
       "linear/x max_acceleration",
       "Speed limited: linear/x max_acceleration"},
      {{kNone, kMinVel, kNone}, "linear/y min_velocity", "Speed limited: linear/y min_velocity"},
      {{kMinJerk, kNone, kMaxVel},
       "linear/x min_jerk, angular/z max_velocity",
       "Speed limited: linear/x min_jerk, angular/z max_velocity"},
      {{kMinAcc, kMaxJerk, kNone},
       "linear/x min_acceleration, linear/y max_jerk",
       "Speed limited: linear/x min_acceleration, linear/y max_jerk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const SpeedLimitStatusText text = speed_limit_status_text(c.limited);
    // Stops before the first element is read from what might be an empty list.
    ASSERT_EQ(text.values.size(), 1u);
    EXPECT_EQ(text.values[0].first, "Limited");
    EXPECT_EQ(text.values[0].second, c.value);
    EXPECT_EQ(text.message, c.message);
  }
}

}  // namespace
}  // namespace dalvane
