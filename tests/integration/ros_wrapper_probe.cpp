// Drives the node's topic objects and the ROS wrappers under them from a process test: one command
// per line on standard input, answers on standard output, each command run on the main thread.
// Subscription callbacks run on roscpp's thread and print "seen ..." there as each message
// arrives. Topics the node names itself (/cmd_vel, /odom, /vehicle_state) are moved by remapping
// arguments on the probe's command line, which ros::init reads.
//
//   init NAME                 initialise the ROS node NAME                 -> ok | error TEXT
//   sub_twist TOPIC           wrapper subscriber: "seen X Y Z AX AY AZ"   -> ok | error TEXT
//   sub_string TOPIC          wrapper subscriber: "seen TEXT"             -> ok | error TEXT
//   pub_odom TOPIC            wrapper publisher of Odometry               -> ok | error TEXT
//   pub_string TOPIC          wrapper publisher of strings                -> ok | error TEXT
//   string TEXT               publish TEXT on pub_string's topic          -> sent | error TEXT
//   cmd_vel                   the node's /cmd_vel subscription into the probe's state, then an
//                             observer on /cmd_vel: "seen X Y Z AX AY AZ stored X Y AZ" with what
//                             the state held when roscpp called it        -> ok
//   state                     the state's command: "cmd_vel X Y AZ", or "cmd_vel none" before
//                             the first
//   odom_publisher            the node's /odom publisher                  -> ok
//   odom I SECS               publish odometry sample number I, stamped SECS seconds + 0.25 s
//                                                                          -> sent I
//   vehicle_state_publisher   the node's /vehicle_state publisher         -> ok
//   chassis                   store a confirmed chassis with status, battery and errors in the
//                             probe's state                               -> ok
//   vehicle_state             publish the probe's state on /vehicle_state -> sent
//   log LEVEL TEXT            one ROS log record (debug..fatal)      -> logged LINE FILE FUNCTION
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "crash_report/crash_report.hpp"
#include "ros_interface/ros1/publisher.hpp"
#include "ros_interface/ros1/subscriber.hpp"
#include "src/console/ros_log.hpp"
#include "src/link/odom_samples.hpp"
#include "src/link/shared_state.hpp"
#include "src/topics/ros_handler.hpp"
#include "tests/support/probe_output.hpp"

namespace {

using namespace dalvane;

using dalvane::test::number;
using dalvane::test::say;

std::string show(const Twist& t) {
  return number(t.linear.x) + " " + number(t.linear.y) + " " + number(t.linear.z) + " " +
         number(t.angular.x) + " " + number(t.angular.y) + " " + number(t.angular.z);
}
std::string show(const Velocity3& v) {
  return number(v.linear_x) + " " + number(v.linear_y) + " " + number(v.angular_z);
}
std::string show(const std::string& text) { return text; }

// The covariance diagonals of the probe's /odom: values a test can tell apart.
constexpr std::array<double, 6> kPoseDiagonal{0.25, 1.25, 2.25, 3.25, 4.25, 5.25};
constexpr std::array<double, 6> kTwistDiagonal{-0.5, -1.5, -2.5, -3.5, -4.5, -5.5};

struct Probe {
  SharedState state;
  std::vector<std::variant<ros1::CallbackSubscriber<Twist>, ros1::CallbackSubscriber<std::string>>>
      subscribers;
  std::optional<ros1::BlockingPublisher<Odometry>> odom_wrapper;
  std::optional<ros1::BlockingPublisher<std::string>> string_publisher;
  std::optional<OdomPublisher> odom_publisher;
  std::optional<VehicleStatePublisher> vehicle_state_publisher;
};

template <class Msg>
void subscribe(Probe& probe, const std::string& topic) {
  auto subscribed = ros1::CallbackSubscriber<Msg>::subscribe(
      topic, [](Msg&& message) { say("seen " + show(message)); });
  if (auto* error = std::get_if<ros1::RosError>(&subscribed)) {
    say("error " + error->text);
    return;
  }
  probe.subscribers.emplace_back(std::move(std::get<0>(subscribed)));
  say("ok");
}

template <class Msg>
void advertise(std::optional<ros1::BlockingPublisher<Msg>>& slot, const std::string& topic) {
  auto created = ros1::BlockingPublisher<Msg>::advertise(topic);
  if (auto* error = std::get_if<ros1::RosError>(&created)) {
    say("error " + error->text);
    return;
  }
  slot.emplace(std::move(std::get<0>(created)));
  say("ok");
}

// The node's subscription first, the observer after it: roscpp calls a topic's callbacks for one
// message in subscription order on the thread that received it, so the observer sees what the
// node's callback stored.
void subscribe_node_cmd_vel(Probe& probe) {
  subscribe_cmd_vel(probe.state);
  auto observer = ros1::CallbackSubscriber<Twist>::subscribe("/cmd_vel", [&probe](Twist&& message) {
    const SharedVehicleState s = probe.state.snapshot();
    say("seen " + show(message) + " stored " + show(s.cmd_velocity));
  });
  if (auto* error = std::get_if<ros1::RosError>(&observer)) {
    say("error observer: " + error->text);
    return;
  }
  probe.subscribers.emplace_back(std::move(std::get<0>(observer)));
  say("ok");
}

OdomSample numbered_sample(int i, long long stamp_seconds) {
  OdomSample sample;
  sample.pose.x = static_cast<double>(i);
  sample.pose.y = 0.5;
  sample.pose.z = -1.0;
  sample.pose.qx = 0.0;
  sample.pose.qy = 0.0;
  sample.pose.qz = 0.6;
  sample.pose.qw = 0.8;
  sample.velocity = {1.5, -2.0, 0.125};
  sample.stamp = std::chrono::system_clock::time_point(std::chrono::seconds(stamp_seconds) +
                                                       std::chrono::milliseconds(250));
  return sample;
}

void store_chassis(SharedState& state) {
  state.with([](SharedVehicleState& s) {
    s.id = ChassisId{1, 0x05, 0xC3};
    s.chassis_status = ChassisStatus{true, ControlMode::CanBusControl, false, true, false};
    s.battery_voltage = 24.5;
    s.vehicle_errors = VehicleErrors{1, 2, 3, 4, 5};
  });
}

std::optional<ros1::LogLevel> level_named(const std::string& name) {
  if (name == "debug") return ros1::LogLevel::debug;
  if (name == "info") return ros1::LogLevel::info;
  if (name == "warn") return ros1::LogLevel::warn;
  if (name == "error") return ros1::LogLevel::error;
  if (name == "fatal") return ros1::LogLevel::fatal;
  return std::nullopt;
}

void run_command(Probe& probe, const std::string& line) {
  std::istringstream words(line);
  std::string command;
  words >> command;
  std::string rest;
  std::getline(words >> std::ws, rest);

  if (command == "init") {
    const auto error = ros1::init(rest);
    say(error ? "error " + *error : "ok");
  } else if (command == "sub_twist") {
    subscribe<Twist>(probe, rest);
  } else if (command == "sub_string") {
    subscribe<std::string>(probe, rest);
  } else if (command == "pub_odom") {
    advertise(probe.odom_wrapper, rest);
  } else if (command == "pub_string") {
    advertise(probe.string_publisher, rest);
  } else if (command == "string") {
    if (!probe.string_publisher) return say("error no publisher");
    const auto error = probe.string_publisher->publish(rest);
    say(error ? "error " + error->text : std::string("sent"));
  } else if (command == "cmd_vel") {
    subscribe_node_cmd_vel(probe);
  } else if (command == "state") {
    const SharedVehicleState s = probe.state.snapshot();
    say(s.last_cmd_vel_time ? "cmd_vel " + show(s.cmd_velocity) : std::string("cmd_vel none"));
  } else if (command == "odom_publisher") {
    OdomSettings settings;
    settings.pose_covariance_diagonal = kPoseDiagonal;
    settings.twist_covariance_diagonal = kTwistDiagonal;
    probe.odom_publisher.emplace(OdomPublisher::create(settings));
    say("ok");
  } else if (command == "odom") {
    if (!probe.odom_publisher) return say("error no publisher");
    std::istringstream args(rest);
    int i = 0;
    long long seconds = 0;
    args >> i >> seconds;
    probe.odom_publisher->publish(numbered_sample(i, seconds));  // fatal when it cannot be
    say("sent " + std::to_string(i));
  } else if (command == "vehicle_state_publisher") {
    probe.vehicle_state_publisher.emplace(VehicleStatePublisher::create());
    say("ok");
  } else if (command == "chassis") {
    store_chassis(probe.state);
    say("ok");
  } else if (command == "vehicle_state") {
    if (!probe.vehicle_state_publisher) return say("error no publisher");
    probe.vehicle_state_publisher->publish(probe.state.snapshot());
    say("sent");
  } else if (command == "log") {
    std::istringstream args(rest);
    std::string level_name, text;
    args >> level_name;
    std::getline(args >> std::ws, text);
    const auto level = level_named(level_name);
    if (!level) return say("error unknown level " + level_name);
    ros_log(*level, text);
    const int at = __LINE__ - 1;  // the record names the line of the call above
    say("logged " + std::to_string(at) + " " + __FILE__ + " " + __PRETTY_FUNCTION__);
  } else {
    say("error unknown command " + command);
  }
}

}  // namespace

int main() {
  crash_report::install({"ros_wrapper_probe", "0.1.0", "en"});
  // Lives until the process ends: roscpp's thread calls the subscriptions' callbacks on it.
  static Probe probe;
  say("ready");
  for (std::string line; std::getline(std::cin, line);) {
    if (!line.empty()) run_command(probe, line);
  }
  // roscpp's static teardown is not safe with its threads still running.
  std::fflush(stdout);
  ::_exit(0);
}
