// What one tick of the periodic state checker sends and reports, driven by an injected clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "src/link/beat_clock.hpp"
#include "src/link/periodic_state_checker.hpp"
#include "tests/unit/candump_frame.hpp"

namespace dalvane {
namespace {

using namespace std::chrono_literals;
using test::candump;

const MonoTime kStart = MonoTime{} + 1000s;  // the checker's start, arbitrary but fixed

// A bound chassis 0x5/0xC3 in the wanted state, whose last frame arrived at `now`.
SharedVehicleState bound_chassis(MonoTime now) {
  SharedVehicleState s;
  s.id = ChassisId{1, 0x05, 0xC3};
  s.last_can_read_frame_time = now;
  s.kinematic_model = TwoWheelDifferentialModelData{0.198};
  s.heartbeat_flag = true;
  s.chassis_status = ChassisStatus{false, ControlMode::CanBusControl, false, false, false};
  return s;
}

std::vector<std::string> frames_of(const TickDecision& d) {
  std::vector<std::string> out;
  for (const auto& f : d.frames) out.push_back(candump(f));
  return out;
}

constexpr const char* kZeroSpeed = "0105C312#0000000000000000";
constexpr const char* kWantedControl = "0105C311#02000000";
constexpr const char* kRemoteWarning =
    "Mismatch in control mode. Expected CanBusControl, got RemoteControl. Did you turn on the "
    "remote controller while using ROS?";

struct TickCase {
  const char* name;
  std::function<void(SharedVehicleState&, MonoTime now)> setup;
  MonoClock::duration since_start;  // now - checker start (last_mode_warning starts there)
  bool offline;
  std::vector<std::string> frames;
  std::optional<std::string> warning;
};

TEST(DecideTick, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto command = [](Velocity3 v, MonoClock::duration age) {
    return [v, age](SharedVehicleState& s, MonoTime now) {
      s.cmd_velocity = v;
      s.last_cmd_vel_time = now - age;
    };
  };
  const auto status = [](ChassisStatus st) {
    return [st](SharedVehicleState& s, MonoTime) { s.chassis_status = st; };
  };
  const ChassisStatus remote{false, ControlMode::RemoteControl, false, false, false};

  // clang-format off: one case per row reads better than one field per line.
  const std::vector<TickCase> cases = {
      {"no cmd_vel ever: zero speed only", [](auto&, auto) {}, 5s, false, {kZeroSpeed}, {}},
      {"fresh command 100 ms old",
       command({0.5, 0.0, -0.2}, 100ms),
       5s,
       false,
       {"0105C312#F401000038FF0000"},
       {}},
      {"command 249.9 ms old is 249 whole ms: still fresh",
       command({0.5, 0.0, -0.2}, 249900us),
       5s,
       false,
       {"0105C312#F401000038FF0000"},
       {}},
      {"command exactly 250 ms old is stale",
       command({0.5, 0.0, -0.2}, 250ms),
       5s,
       false,
       {kZeroSpeed},
       {}},
      {"command 3 s old is stale", command({0.5, 0.0, -0.2}, 3s), 5s, false, {kZeroSpeed}, {}},
      {"positive saturation",
       command({40.0, 0.0, 0.0}, 10ms),
       5s,
       false,
       {"0105C312#FF7F000000000000"},
       {}},
      {"negative saturation",
       command({-40.0, 0.0, 0.0}, 10ms),
       5s,
       false,
       {"0105C312#0080000000000000"},
       {}},
      {"rounded toward zero, y carried",
       command({0.0019, -0.0019, 1.0}, 10ms),
       5s,
       false,
       {"0105C312#0100FFFFE8030000"},
       {}},
      {"NaN component sent as 0",
       command({nan, 0.1, nan}, 10ms),
       5s,
       false,
       {"0105C312#0000640000000000"},
       {}},
      {"heartbeat flag absent: only bind requests",
       [](SharedVehicleState& s, MonoTime) { s.heartbeat_flag.reset(); },
       5s,
       false,
       {"0105C303#0105C301"},
       {}},
      {"heartbeat flag 0 with a status mismatch and a command: still only bind requests",
       [&](SharedVehicleState& s, MonoTime now) {
         s.heartbeat_flag = false;
         s.chassis_status = remote;
         command({0.5, 0.0, -0.2}, 10ms)(s, now);
       },
       5s,
       false,
       {"0105C303#0105C301"},
       {}},
      {"status absent: control frame every tick, no warning",
       [](SharedVehicleState& s, MonoTime) { s.chassis_status.reset(); },
       5s,
       false,
       {kWantedControl, kZeroSpeed},
       {}},
      {"Standby chassis with default target gets 02000000, warning due",
       status({false, ControlMode::Standby, false, false, false}),
       5s,
       false,
       {kWantedControl, kZeroSpeed},
       "Mismatch in control mode. Expected CanBusControl, got Standby. Did you turn on the remote "
       "controller while using ROS?"},
      {"RemoteControl vs CanBusControl after 2 s: control frame and warning",
       status(remote),
       2s,
       false,
       {kWantedControl, kZeroSpeed},
       kRemoteWarning},
      {"RemoteControl vs CanBusControl before 2 s: control frame, no warning yet",
       status(remote),
       1999ms,
       false,
       {kWantedControl, kZeroSpeed},
       {}},
      {"brake-only difference: control frames, never a warning",
       status({false, ControlMode::CanBusControl, false, true, false}),
       10s,
       false,
       {kWantedControl, kZeroSpeed},
       {}},
      {"wanted brake reaches the control frame",
       [](SharedVehicleState& s, MonoTime) { s.control_target.brake = true; },
       5s,
       false,
       {"0105C311#02000100", kZeroSpeed},
       {}},
      {"auxiliary flag difference: control frame, no warning",
       status({false, ControlMode::CanBusControl, true, false, false}),
       5s,
       false,
       {kWantedControl, kZeroSpeed},
       {}},
      {"alarm is never compared",
       status({true, ControlMode::CanBusControl, false, false, false}),
       5s,
       false,
       {kZeroSpeed},
       {}},
      {"control frame and fresh command together",
       [&](SharedVehicleState& s, MonoTime now) {
         s.chassis_status = remote;
         command({0.5, 0.0, -0.2}, 100ms)(s, now);
       },
       1s,
       false,
       {kWantedControl, "0105C312#F401000038FF0000"},
       {}},
      {"silent for 1.999 s is still online",
       [](SharedVehicleState& s, MonoTime now) { s.last_can_read_frame_time = now - 1999ms; },
       5s,
       false,
       {kZeroSpeed},
       {}},
      {"silent for 2 s: offline, nothing sent",
       [](SharedVehicleState& s, MonoTime now) { s.last_can_read_frame_time = now - 2s; },
       5s,
       true,
       {},
       {}},
      {"offline wins over every other check",
       [&](SharedVehicleState& s, MonoTime now) {
         s.last_can_read_frame_time = now - 7s;
         s.heartbeat_flag.reset();
         s.chassis_status = remote;
         command({0.5, 0.0, -0.2}, 10ms)(s, now);
       },
       5s,
       true,
       {},
       {}},
      {"no id: nothing to address",
       [](SharedVehicleState& s, MonoTime) { s.id.reset(); },
       5s,
       false,
       {},
       {}},
      {"other chassis address",
       [](SharedVehicleState& s, MonoTime) {
         s.id = ChassisId{1, 0xE1, 0x01};
         s.heartbeat_flag.reset();
       },
       5s,
       false,
       {"01E10103#01E10101"},
       {}},
  };
  // clang-format on

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MonoTime now = kStart + c.since_start;
    SharedVehicleState s = bound_chassis(now);
    c.setup(s, now);
    MonoTime last_warning = kStart;
    const TickDecision d = decide_tick(s, now, last_warning);
    EXPECT_EQ(d.offline, c.offline);
    EXPECT_EQ(frames_of(d), c.frames);
    EXPECT_EQ(d.mode_warning, c.warning);
    EXPECT_EQ(last_warning, c.warning ? now : kStart);
  }
}

// Ten-millisecond ticks against a chassis that stays in RemoteControl: a control frame every tick,
// the warning first at 2 s and then every 2 s.
TEST(DecideTick, ModeWarningCadence) {
  MonoTime last_warning = kStart;
  std::vector<MonoClock::duration> warned_at;
  int control_frames = 0;
  int ticks = 0;
  for (auto t = 0ms; t <= 7s; t += 10ms, ++ticks) {
    const MonoTime now = kStart + t;
    SharedVehicleState s = bound_chassis(now);
    s.chassis_status->mode = ControlMode::RemoteControl;
    const TickDecision d = decide_tick(s, now, last_warning);
    ASSERT_EQ(d.frames.size(), 2u);
    if (candump(d.frames[0]) == kWantedControl) ++control_frames;
    if (d.mode_warning) {
      EXPECT_EQ(*d.mode_warning, kRemoteWarning);
      warned_at.push_back(t);
    }
  }
  EXPECT_EQ(control_frames, ticks);
  EXPECT_EQ(warned_at, (std::vector<MonoClock::duration>{2s, 4s, 6s}));
}

// A late tick is measured from the last warning, not from the tick grid.
TEST(DecideTick, ModeWarningCountsWholeSecondsSinceTheLastOne) {
  MonoTime last_warning = kStart;
  SharedVehicleState s = bound_chassis(kStart);
  s.chassis_status->mode = ControlMode::FollowControl;
  s.control_target.mode = ControlMode::Standby;

  const std::vector<std::pair<MonoClock::duration, bool>> ticks = {
      {2500ms, true}, {4400ms, false}, {4499ms, false}, {4500ms, true}, {6499ms, false}};
  for (const auto& [t, expected] : ticks) {
    SCOPED_TRACE(t.count());
    s.last_can_read_frame_time = kStart + t;
    const TickDecision d = decide_tick(s, kStart + t, last_warning);
    EXPECT_EQ(d.mode_warning.has_value(), expected);
    if (expected) {
      EXPECT_EQ(*d.mode_warning,
                "Mismatch in control mode. Expected Standby, got FollowControl. Did you turn on "
                "the remote controller while using ROS?");
      EXPECT_EQ(last_warning, kStart + t);
    }
    ASSERT_FALSE(d.frames.empty());
    EXPECT_EQ(candump(d.frames[0]), "0105C311#00000000");
  }
}

// The schedule run for `ticks` ticks, as the beat keeps it, each waking `wake_delay` after it was
// scheduled, except tick `stalled`, which wakes `stall` later still: when each tick ran, from the
// start.
std::vector<MonoClock::duration> run_schedule(int ticks, MonoClock::duration wake_delay,
                                              int stalled, MonoClock::duration stall) {
  std::vector<MonoClock::duration> ran;
  // The beat's own clock on a grid that starts at kStart; only its sleep is left out.
  BeatClock clock(kStart, kStart);
  for (int k = 0; k < ticks; ++k) {
    const MonoTime at = clock.scheduled() + wake_delay + (k == stalled ? stall : 0ns);
    ran.push_back(at - kStart);
    clock.ran(at);
  }
  return ran;
}

// A late tick is made up over the following ticks, each 9 ms after the previous one (8 ms while
// more than two periods behind): one long interval, no burst, no short interval, no tick skipped,
// and back on the 10 ms grid (plus the wake-up delay) once the lateness is made up, also when
// every tick wakes late, however late: that delay is neither made up nor allowed to use up the
// step.
TEST(NextTickTime, LateTicksAreMadeUpWithoutBurstsOrDrift) {
  struct Case {
    MonoClock::duration wake_delay;
    MonoClock::duration stall;
    std::size_t back_after;  // ticks after the stalled one until the first on the grid again
  };
  for (const Case c :
       {Case{0ns, 0ns, 0}, Case{0ns, 400us, 1}, Case{0ns, 1ms, 1}, Case{0ns, 3ms, 3},
        Case{0ns, 5ms, 5}, Case{0ns, 20ms, 20}, Case{0ns, 35ms, 27}, Case{0ns, 250ms, 135},
        Case{1500us, 0ns, 0}, Case{1500us, 50ms, 35}, Case{5ms, 0ns, 0}, Case{5ms, 50ms, 35}}) {
    SCOPED_TRACE(std::to_string(std::chrono::duration<double, std::milli>(c.wake_delay).count()) +
                 " ms wake-up delay, " +
                 std::to_string(std::chrono::duration<double, std::milli>(c.stall).count()) +
                 " ms stall");
    // Late enough for the usual lateness to have settled.
    constexpr std::size_t kStalled = 200;
    const std::vector<MonoClock::duration> ran = run_schedule(600, c.wake_delay, kStalled, c.stall);
    for (std::size_t k = kStalled; k < ran.size(); ++k) {
      SCOPED_TRACE(k);
      const MonoClock::duration interval = ran[k] - ran[k - 1];
      if (k == kStalled) {
        EXPECT_EQ(interval, 10ms + c.stall);
      } else {
        // 1 ms sooner than a period, 2 ms while more than two periods behind the grid.
        EXPECT_GE(interval, ran[k - 1] - (k - 1) * 10ms - c.wake_delay > 20ms ? 8ms : 9ms);
        EXPECT_LE(interval, 10ms);
      }
      const MonoClock::duration on_grid = k * 10ms + c.wake_delay;
      if (k < kStalled + c.back_after) {
        EXPECT_GT(ran[k], on_grid);
      } else {
        EXPECT_EQ(ran[k], on_grid);
      }
    }
  }
}

// A wake-up delay that comes on every tick is learnt slowly, so until then the ticks run a little
// behind the grid (each interval at most the delay less the 1 ms step longer than a period) and
// then come back to it, none shorter than 9 ms apart.
TEST(NextTickTime, ALastingWakeUpDelayIsLearntWithoutShortIntervals) {
  const std::vector<MonoClock::duration> ran = run_schedule(300, 3ms, 0, 0ns);
  for (std::size_t k = 1; k < ran.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_GE(ran[k] - ran[k - 1], 9ms);
    EXPECT_LE(ran[k] - ran[k - 1], 12ms);
  }
  EXPECT_EQ(ran.back(), 299 * 10ms + 3ms);
}

TEST(NextTickTime, Table) {
  const MonoTime due = kStart + 10ms;
  struct Case {
    MonoClock::duration scheduled, ran, usual, expected;
  };
  for (const Case c : {
           Case{0ms, 0ms, 0ms, 10ms},       // on time: on the grid
           Case{0ms, 400us, 0ms, 10ms},     // woke a little late: on the grid
           Case{0ms, 1ms, 0ms, 10ms},       // woke 1 ms late: still on the grid
           Case{0ms, 3ms, 0ms, 12ms},       // later: 9 ms after it ran
           Case{0ms, 20ms, 0ms, 29ms},      //   up to two periods late
           Case{0ms, 21ms, 0ms, 29ms},      // later still: 8 ms after it ran, no burst
           Case{0ms, 35ms, 0ms, 43ms},      //   several periods late
           Case{0ms, 4ms, 3ms, 10ms},       // 4 ms late where 3 ms is usual: on the grid
           Case{0ms, 6ms, 3ms, 12ms},       //   6 ms late there: 9 ms after the usual time
           Case{20ms, 20ms, 0ms, 29ms},     // scheduled behind the grid: a step sooner than a
           Case{20ms, 21ms, 1ms, 29ms},     //   period after its schedule, also when late as
           Case{10ms, 13ms, 0ms, 22ms},     //   usual; 9 ms after it ran if later than usual,
           Case{20ms, 23ms, 0ms, 31ms},     //   8 ms when that is more than two periods behind
           Case{300ms, 300ms, 0ms, 308ms},  // far behind: still a step at a time
       }) {
    SCOPED_TRACE(std::to_string(std::chrono::duration<double, std::milli>(c.ran).count()) + " ms");
    EXPECT_EQ(next_tick_time(due, kStart + c.scheduled, kStart + c.ran, c.usual) - kStart,
              c.expected);
  }
}

TEST(NextTickTime, UsualLatenessFollowsASmallerOneAtOnceAndALargerOneSlowly) {
  EXPECT_EQ(usual_lateness(2ms, 500us), 500us);
  EXPECT_EQ(usual_lateness(2ms, 2ms), 2ms);
  EXPECT_EQ(usual_lateness(2ms, 40ms), 2050us);
  EXPECT_EQ(usual_lateness(0ns, -1ms), 0ns);
}

}  // namespace
}  // namespace dalvane
