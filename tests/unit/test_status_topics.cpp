// The /diagnostics statuses built from a snapshot of the shared state and the CAN link's figures.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "common/text.hpp"
#include "src/topics/status_topics.hpp"

namespace dalvane {
namespace {

using namespace std::chrono_literals;
using Level = DiagnosticStatus::Level;

// The fixed time at which all statuses are built. Ages in the tests are subtracted from it, so the
// results do not depend on the real clock.
const MonoTime kNow = MonoTime{} + 1000s;

// A chassis of model 5, number 0xC3, bound, in CanBusControl with the brake off, at 24.3 V, no
// errors, its last frame 10 ms ago: everything as wanted.
SharedVehicleState healthy() {
  // control_target keeps its defaults, CanBusControl with the brake off. The status set below has
  // to agree with them, or the Control status would warn in the healthy cases.
  SharedVehicleState s;
  s.id = ChassisId{1, 5, 0xC3};
  s.last_can_read_frame_time = kNow - 10ms;
  s.heartbeat_flag = true;
  s.chassis_status = ChassisStatus{false, ControlMode::CanBusControl, false, false, false};
  s.battery_voltage = 24.3;
  // A report that has arrived with all codes at 0. Without it the status would read "No error
  // report yet" instead of "No errors".
  s.vehicle_errors = VehicleErrors{};
  return s;
}

// The two parts of a status that the level tests compare, with equality so that one check covers
// both.
struct Summary {
  Level level;
  std::string message;
  bool operator==(const Summary& other) const {
    return level == other.level && message == other.message;
  }
};

// Lets gtest print a readable level and message on failure. It sits in the namespace of Summary
// because that is where gtest's lookup finds it.
std::ostream& operator<<(std::ostream& out, const Summary& s) {
  return out << static_cast<int>(s.level) << " \"" << s.message << '"';
}

// Looks statuses up by name, so the level tests do not depend on their order. Two statuses of one
// name would merge here, which OneStatusPerNameInOrder would notice.
std::map<std::string, Summary> summaries(const SharedVehicleState& s, const LinkReport& link) {
  const auto statuses = diagnostic_statuses(s, link, kNow);
  std::map<std::string, Summary> out;
  for (const auto& status : statuses) out[status.name] = {status.level, status.message};
  return out;
}

// Drops the order of the pairs. Comparing the whole map still fails on a missing or an extra key.
std::map<std::string, std::string> values(const DiagnosticStatus& status) {
  return {status.values.begin(), status.values.end()};
}

// A link with no bus error so far, neither text nor time, and 12 dropped sends.
const LinkReport kQuietLink{"can0", 310.0, std::nullopt, std::nullopt, 12};

// Even a state in which nothing is known yet must give every status. The fixed order matters
// below, where the key-value tests pick statuses by index.
TEST(DiagnosticStatuses, OneStatusPerNameInOrder) {
  const auto statuses = diagnostic_statuses(SharedVehicleState{}, kQuietLink, kNow);
  // Stops on a different size, since the loop indexes both lists with the same counter.
  ASSERT_EQ(statuses.size(), diagnostic_names().size());
  for (std::size_t i = 0; i < statuses.size(); ++i)
    EXPECT_EQ(statuses[i].name, diagnostic_names()[i]);
  EXPECT_EQ(diagnostic_names(), (std::vector<std::string>{"CAN link", "Chassis", "Control",
                                                          "Battery", "Chassis errors"}));
}

// Each row changes at most one aspect of a healthy or an empty state and checks the one status it
// concerns. Silence is cut to whole seconds: 1.99 s counts as 1 and is still online, 2 s is
// offline.
TEST(DiagnosticStatuses, LevelsFollowTheState) {
  // Changes a fresh healthy state each time, so rows cannot affect each other. The changes may
  // write through the optional status and errors because healthy() fills both.
  const auto with = [](auto change) {
    SharedVehicleState s = healthy();
    change(s);
    return s;
  };
  const struct {
    const char* what;
    SharedVehicleState state;
    const char* name;
    Summary expected;
  } cases[] = {
      {"healthy chassis", healthy(), "Chassis", {Level::ok, "Online, bound"}},
      {"healthy control", healthy(), "Control", {Level::ok, "As wanted"}},
      {"healthy battery", healthy(), "Battery", {Level::ok, "24.3 V"}},
      {"no errors", healthy(), "Chassis errors", {Level::ok, "No errors"}},
      {"nothing found", SharedVehicleState{}, "Chassis", {Level::error, "No chassis found yet"}},
      {"nothing reported", SharedVehicleState{}, "Control", {Level::ok, "No status reported yet"}},
      {"no voltage", SharedVehicleState{}, "Battery", {Level::ok, "No voltage reported yet"}},
      {"no error report",
       SharedVehicleState{},
       "Chassis errors",
       {Level::ok, "No error report yet"}},
      {"not bound",
       with([](auto& s) { s.heartbeat_flag = false; }),
       "Chassis",
       {Level::ok, "Online, not bound yet"}},
      // Offline counts whole seconds, as the periodic state checker does.
      {"silent 1.99 s",
       with([](auto& s) { s.last_can_read_frame_time = kNow - 1990ms; }),
       "Chassis",
       {Level::ok, "Online, bound"}},
      {"silent 2 s",
       with([](auto& s) { s.last_can_read_frame_time = kNow - 2s; }),
       "Chassis",
       {Level::error, "Offline: no frame for 2.0 s"}},
      {"remote control",
       with([](auto& s) { s.chassis_status->mode = ControlMode::RemoteControl; }),
       "Control",
       {Level::warn, "The chassis holds RemoteControl, wanted CanBusControl"}},
      {"brake differs",
       with([](auto& s) { s.control_target.brake = true; }),
       "Control",
       {Level::warn, "The brake is off, wanted on"}},
      // The aux flags are the checker's business; the status shows mode and brake only.
      {"aux flag differs",
       with([](auto& s) { s.chassis_status->aux_flag_1 = true; }),
       "Control",
       {Level::ok, "As wanted"}},
      {"motor error",
       with([](auto& s) { s.vehicle_errors->motor_error = 200; }),
       "Chassis errors",
       {Level::error, "Motor error 200"}},
      {"two errors",
       with([](auto& s) {
         // Two codes at once show that all nonzero errors are listed, joined by a comma, not just
         // the first.
         s.vehicle_errors->driver_error = 1;
         s.vehicle_errors->power_error = 3;
       }),
       "Chassis errors",
       {Level::error, "Driver error 1, Power error 3"}},
  };
  for (const auto& c : cases) {
    // at() throws when the status is missing, so a lost name fails the test instead of comparing
    // with an empty summary.
    EXPECT_EQ(summaries(c.state, kQuietLink).at(c.name), c.expected) << c.what;
  }
}

// Compares whole maps where the texts are fixed, so a key added to one of those statuses has to be
// added here too.
TEST(DiagnosticStatuses, KeyValuesReadable) {
  SharedVehicleState s = healthy();
  s.vehicle_errors->communication_error = 7;
  // Makes the wanted mode differ from the reported one, so swapping the two would show.
  s.control_target.mode = ControlMode::Standby;
  const auto statuses = diagnostic_statuses(s, kQuietLink, kNow);
  EXPECT_EQ(values(statuses[0]),
            (std::map<std::string, std::string>{{"Device", "can0"},
                                                {"Frames received per second", "310.0"},
                                                {"Dropped sends", "12"},
                                                {"Last bus error", "none"}}));
  const auto chassis = values(statuses[1]);
  EXPECT_EQ(chassis.at("Number"), "0xC3");
  EXPECT_EQ(chassis.at("Bound"), "yes");
  // The last frame of healthy() is 10 ms old.
  EXPECT_EQ(chassis.at("Seconds since last frame"), "0.01");
  // The model's name is left open: the text must end in the number, and since " 0x5" is 4
  // characters long, the size check demands something before it.
  EXPECT_TRUE(ends_with(chassis.at("Model"), " 0x5")) << chassis.at("Model");
  EXPECT_GT(chassis.at("Model").size(), 4u) << "the model's name is missing";
  EXPECT_EQ(values(statuses[2]),
            (std::map<std::string, std::string>{{"Wanted mode", "Standby"},
                                                {"Reported mode", "CanBusControl"},
                                                {"Wanted brake", "off"},
                                                {"Reported brake", "off"}}));
  EXPECT_EQ(values(statuses[3]), (std::map<std::string, std::string>{{"Voltage (V)", "24.3"}}));
  EXPECT_EQ(values(statuses[4]), (std::map<std::string, std::string>{{"Motor error", "0"},
                                                                     {"Driver error", "0"},
                                                                     {"Communication error", "7"},
                                                                     {"Other error", "0"},
                                                                     {"Power error", "0"}}));
}

// A bus error raises the level only while it is younger than 2 s. After that the status goes back
// to the frame rate, but the value keeps naming the error with its age.
TEST(DiagnosticStatuses, BusErrorWarnsForTwoSecondsAndStaysListed) {
  const struct {
    // At exactly 2 s the warning is already over, so the limit itself belongs to the quiet side.
    MonoClock::duration age;
    Summary expected;
    const char* listed;
  } cases[] = {
      {0s,
       {Level::warn, "Bus error: ControllerProblem(ReceiveErrorPassive)"},
       "ControllerProblem(ReceiveErrorPassive) (0.0 s ago)"},
      {1900ms,
       {Level::warn, "Bus error: ControllerProblem(ReceiveErrorPassive)"},
       "ControllerProblem(ReceiveErrorPassive) (1.9 s ago)"},
      {2s, {Level::ok, "310.0 frames/s"}, "ControllerProblem(ReceiveErrorPassive) (2.0 s ago)"},
  };
  for (const auto& c : cases) {
    const LinkReport link{"can0", 310.0, "ControllerProblem(ReceiveErrorPassive)", kNow - c.age};
    const auto statuses = diagnostic_statuses(healthy(), link, kNow);
    // The extra brackets keep the macro from splitting its argument at the comma inside the
    // braces.
    EXPECT_EQ((Summary{statuses[0].level, statuses[0].message}), c.expected);
    EXPECT_EQ(values(statuses[0]).at("Last bus error"), c.listed);
  }
}

}  // namespace
}  // namespace dalvane
