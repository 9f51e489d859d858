// The process-wide vehicle record: one instance, its initial values, and control mode names.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "src/link/shared_state.hpp"

namespace {

using namespace dalvane;

// The numbers are pinned explicitly, so reordering or inserting an enumerator fails here even if
// the names still match.
TEST(ControlMode, NamesAndBusNumbers) {
  const struct {
    ControlMode mode;
    int number;
    const char* name;
  } cases[] = {
      {ControlMode::Standby, 0, "Standby"},
      {ControlMode::RemoteControl, 1, "RemoteControl"},
      {ControlMode::CanBusControl, 2, "CanBusControl"},
      {ControlMode::FollowControl, 3, "FollowControl"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.mode), c.number);
    EXPECT_EQ(to_string(c.mode), c.name);
  }
}

// Runs first in this binary (gtest keeps file order): nothing has touched the record yet.
TEST(SharedVehicleState, StartsWithTheInitialValues) {
  // The record lives as long as the process, so this must precede the test below, which leaves
  // linear_x at 1.0; a shuffled run would fail.
  const auto s = shared_vehicle_state().snapshot();
  EXPECT_FALSE(s.battery_voltage);
  EXPECT_FALSE(s.last_can_read_frame_time);
  EXPECT_FALSE(s.last_odom_time);
  EXPECT_FALSE(s.last_cmd_vel_time);
  EXPECT_FALSE(s.kinematic_model);
  EXPECT_FALSE(s.id);
  EXPECT_FALSE(s.vehicle_errors);
  // Checks that the optional is empty, not that the flag is false: a stored false would fail here
  // too.
  EXPECT_FALSE(s.heartbeat_flag);
  EXPECT_FALSE(s.chassis_status);
  EXPECT_EQ(s.cmd_velocity, (Velocity3{0.0, 0.0, 0.0}));
  EXPECT_EQ(s.measured_velocity, (Velocity3{0.0, 0.0, 0.0}));
  EXPECT_EQ(s.control_target.mode, ControlMode::CanBusControl);
  EXPECT_FALSE(s.control_target.brake);
  EXPECT_FALSE(s.control_target.aux_flag_1);
  EXPECT_FALSE(s.control_target.aux_flag_2);
  const OdomPose origin{0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(s.pose, origin);
  // The record holds no id yet, so the default class is checked on a fresh ChassisId.
  EXPECT_EQ(ChassisId{}.class_, 1);
}

TEST(SharedVehicleState, OneRecordForEveryThread) {
  // Sized before the threads start, so each writes its own element without a lock or reallocation.
  std::vector<SharedState*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&seen, i] { seen[i] = &shared_vehicle_state(); });
  }
  // Joining first makes the threads' writes to seen visible to the comparisons.
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, &shared_vehicle_state());

  // A write through one access is seen by the next; a snapshot does not follow later writes.
  shared_vehicle_state().with([](SharedVehicleState& s) {
    s.cmd_velocity = {0.5, 0.0, -0.2};
    s.last_cmd_vel_time = MonoClock::now();
  });
  auto before = shared_vehicle_state().snapshot();
  EXPECT_EQ(before.cmd_velocity, (Velocity3{0.5, 0.0, -0.2}));
  EXPECT_TRUE(before.last_cmd_vel_time);
  shared_vehicle_state().with([](SharedVehicleState& s) { s.cmd_velocity.linear_x = 1.0; });
  EXPECT_EQ(before.cmd_velocity.linear_x, 0.5);
  EXPECT_EQ(shared_vehicle_state().snapshot().cmd_velocity.linear_x, 1.0);
}

}  // namespace
