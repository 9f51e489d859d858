// /diagnostics and battery_state: what the shared state says about the chassis, its control mode,
// battery and errors, and about the CAN link, in the forms rqt_robot_monitor, the diagnostic
// aggregator and battery monitors read.
#include "src/topics/status_topics.hpp"

#include <linux/can/error.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>

#include "can_utils/socketcan_utils.hpp"
#include "crash_report/crash_report.hpp"
#include "ros_interface/ros1/diagnostics.hpp"
#include "src/chassis/kinematics.hpp"
#include "src/console/formatting.hpp"
#include "src/console/operator_text.hpp"
#include "src/console/ros_log.hpp"
#include "src/link/can_handler.hpp"
#include "src/link/periodic_state_checker.hpp"
#include "src/link/send_report.hpp"

namespace dalvane {
namespace {

using namespace std::chrono_literals;
using Level = DiagnosticStatus::Level;
using ros1::RosError;
using BatteryState = ros1::msg::BatteryState;

// A bus error is reported as a warning for this long after its error frame.
constexpr auto kBusErrorShownFor = 2s;

// Rounds to the given number of decimals, so 2.04 with one decimal gives 2.0. The buffer size
// bounds the write; a longer text would be cut at 63 characters.
std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Keeps the fraction, unlike a cast to whole seconds: 1500 ms gives 1.5.
double seconds(MonoClock::duration d) { return std::chrono::duration<double>(d).count(); }

const char* yes_no(bool value) { return value ? "yes" : "no"; }

// Dropped sends are listed but do not change the level; only a recent bus error does.
DiagnosticStatus can_link_status(const LinkReport& link, MonoTime now) {
  DiagnosticStatus status{
      "CAN link", Level::ok, fixed(link.frames_per_second, 1) + " frames/s", {}};
  std::string last_error = "none";
  if (link.last_bus_error) {
    // An error without a time counts as happening now, so it is shown as a warning and not hidden.
    const auto age = link.last_bus_error_time ? now - *link.last_bus_error_time : 0s;
    last_error = *link.last_bus_error + " (" + fixed(seconds(age), 1) + " s ago)";
    // At an age of 1.9 s the level is a warning, at 2.0 s it is ok again; the error itself stays
    // in the values with its growing age.
    if (age < kBusErrorShownFor) {
      status.level = Level::warn;
      status.message = "Bus error: " + *link.last_bus_error;
    }
  }
  status.values = {{"Device", link.device},
                   {"Frames received per second", fixed(link.frames_per_second, 1)},
                   {"Dropped sends", std::to_string(link.dropped_sends)},
                   {"Last bus error", last_error}};
  return status;
}

// The status starts at level error and is set to ok only when frames are recent, so both the
// missing and the offline chassis keep the error level.
DiagnosticStatus chassis_status(const SharedVehicleState& snapshot, MonoTime now) {
  // Built on the first call and kept, as the table does not depend on the snapshot.
  static const RobotModelTable table = build_robot_model_table();
  DiagnosticStatus status{"Chassis", Level::error, "No chassis found yet", {}};
  // Both values are dereferenced below, so both must be present. The same four keys are filled in
  // here, so readers find them in either case.
  if (!snapshot.id || !snapshot.last_can_read_frame_time) {
    status.values = {{"Model", "none"},
                     {"Number", "none"},
                     {"Bound", "no"},
                     {"Seconds since last frame", "none"}};
    return status;
  }
  const auto& id = *snapshot.id;
  const auto* entry = lookup_model(table, id.model);
  // The code is shown even for a model that is not in the table; only the name in front is then
  // left out.
  const std::string model = (entry ? entry->display_name + " " : "") + format_code(id.model);
  const auto silent = now - *snapshot.last_can_read_frame_time;
  // No heartbeat flag yet counts as not bound.
  const bool bound = snapshot.heartbeat_flag.value_or(false);
  // The cast drops the fraction before the comparison: a silence of 2.9 s counts as 2 s. The
  // message shows the silence with one decimal.
  if (std::chrono::duration_cast<std::chrono::seconds>(silent) >= kOfflineAfter) {
    status.message = "Offline: no frame for " + fixed(seconds(silent), 1) + " s";
  } else {
    status.level = Level::ok;
    status.message = bound ? "Online, bound" : "Online, not bound yet";
  }
  status.values = {{"Model", model},
                   {"Number", format_code(id.number)},
                   {"Bound", yes_no(bound)},
                   {"Seconds since last frame", fixed(seconds(silent), 2)}};
  return status;
}

// Compares what was asked of the chassis with what it reports. The limits add values and a text
// but leave the level alone; without them (nullopt) the status has just the four wanted and
// reported values.
DiagnosticStatus control_status(
    const SharedVehicleState& snapshot,
    const std::optional<std::array<SpeedLimit, kSpeedAxisCount>>& limited) {
  const auto& wanted = snapshot.control_target;
  const auto& reported = snapshot.chassis_status;
  const auto on_off = [](bool brake) { return brake ? "on" : "off"; };
  DiagnosticStatus status{"Control", Level::ok, "No status reported yet", {}};
  std::string limited_message;
  // Reads limited_message by reference when called, so the text set further down is included. Each
  // return goes through here, which puts it behind whichever message was chosen, as in "As wanted;
  // ...".
  const auto with_limits = [&](DiagnosticStatus& done) {
    if (!limited_message.empty()) done.message += "; " + limited_message;
    return done;
  };
  status.values = {{"Wanted mode", std::string(to_string(wanted.mode))},
                   {"Reported mode", reported ? std::string(to_string(reported->mode)) : "unknown"},
                   {"Wanted brake", on_off(wanted.brake)},
                   {"Reported brake", reported ? on_off(reported->brake) : "unknown"}};
  if (limited) {
    // Which axis and which limit held the speed command back since the last status.
    const SpeedLimitStatusText text = speed_limit_status_text(*limited);
    status.values.insert(status.values.end(), text.values.begin(), text.values.end());
    if (!text.message.empty()) limited_message = text.message;
  }
  // Nothing can be compared yet, so the level stays ok with the initial message.
  if (!reported) return with_limits(status);
  // The mode is compared first: when mode and brake both differ, the message names only the mode,
  // and the brake shows in the values.
  if (reported->mode != wanted.mode) {
    status.level = Level::warn;
    status.message = "The chassis holds " + std::string(to_string(reported->mode)) + ", wanted " +
                     std::string(to_string(wanted.mode));
  } else if (reported->brake != wanted.brake) {
    status.level = Level::warn;
    status.message =
        std::string("The brake is ") + on_off(reported->brake) + ", wanted " + on_off(wanted.brake);
  } else {
    status.message = "As wanted";
  }
  return with_limits(status);
}

// Reports the voltage without judging it: the level is ok for a low voltage and for a missing one
// alike.
DiagnosticStatus battery_status(const SharedVehicleState& snapshot) {
  const auto& voltage = snapshot.battery_voltage;
  if (!voltage || !std::isfinite(*voltage)) {
    return {"Battery", Level::ok, "No voltage reported yet", {{"Voltage (V)", "unknown"}}};
  }
  const std::string volts = format_double(*voltage);
  return {"Battery", Level::ok, volts + " V", {{"Voltage (V)", volts}}};
}

// Any code other than zero raises the level to error; with no report at all the level stays ok and
// the values read unknown.
DiagnosticStatus chassis_errors_status(const SharedVehicleState& snapshot) {
  DiagnosticStatus status{"Chassis errors", Level::ok, "No error report yet", {}};
  const auto& errors = snapshot.vehicle_errors;
  // The order here is the order of both the values and the message. Motor error 3 with power error
  // 1 gives "Motor error 3, Power error 1".
  const std::pair<const char*, std::uint8_t VehicleErrors::*> codes[] = {
      {"Motor error", &VehicleErrors::motor_error},
      {"Driver error", &VehicleErrors::driver_error},
      {"Communication error", &VehicleErrors::communication_error},
      {"Other error", &VehicleErrors::other_error},
      {"Power error", &VehicleErrors::power_error}};
  std::string reported;
  for (const auto& [key, member] : codes) {
    // The zero used without a report only keeps the code out of the message; the value below still
    // says unknown.
    const std::uint8_t code = errors ? (*errors).*member : 0;
    status.values.emplace_back(key, errors ? std::to_string(code) : "unknown");
    if (code != 0)
      reported += (reported.empty() ? "" : ", ") + std::string(key) + " " + std::to_string(code);
  }
  if (!errors) return status;
  if (reported.empty()) {
    status.message = "No errors";
  } else {
    status.level = Level::error;
    status.message = reported;
  }
  return status;
}

}  // namespace

// These must stay equal to the names set in the status functions above, as the publisher is
// created with this list and later given those statuses. The order matches diagnostic_statuses.
const std::vector<std::string>& diagnostic_names() {
  static const std::vector<std::string> names{"CAN link", "Chassis", "Control", "Battery",
                                              "Chassis errors"};
  return names;
}

// Works only from its arguments, with the time passed in, so the ages in one report are all
// measured against the same moment.
std::vector<DiagnosticStatus> diagnostic_statuses(
    const SharedVehicleState& snapshot, const LinkReport& link, MonoTime now,
    const std::optional<std::array<SpeedLimit, kSpeedAxisCount>>& limited) {
  return {can_link_status(link, now), chassis_status(snapshot, now),
          control_status(snapshot, limited), battery_status(snapshot),
          chassis_errors_status(snapshot)};
}

// Opens only what is asked for; bus_errors_, diagnostics_ and battery_ stay empty otherwise, and
// the other methods go by that. A failure to open or advertise is fatal.
std::unique_ptr<StatusTopics> StatusTopics::create(SharedState& state, const std::string& device,
                                                   bool diagnostics, bool battery_state,
                                                   bool speed_limits) {
  std::unique_ptr<StatusTopics> topics(new StatusTopics(state, device));
  topics->speed_limits_ = speed_limits;
  if (diagnostics) {
    // A socket of its own that receives error frames only: the CAN handler's keeps them off, and
    // the operator's console is not flooded with them.
    auto opened = can_utils::open_raw_can_socket(device);
    // An empty filter list stops the data frames. Error frames are chosen by a separate mask in
    // SocketCAN, so they still arrive once it is set.
    std::error_code error = opened ? can_utils::set_filters(*opened, nullptr, 0) : opened.error();
    // CAN_ERR_MASK selects every class of error frame. This step is skipped after an earlier
    // failure, which keeps the first error as the reason reported.
    if (!error) error = can_utils::set_error_mask(*opened, CAN_ERR_MASK);
    if (error) {
      crash_report::fatal(
          message("failed-to-open-can-device", {{"device", device}, {"reason", error.message()}}));
    }
    topics->bus_errors_.emplace(std::move(*opened));
    auto created = ros1::BlockingDiagnostics::create(device, diagnostic_names());
    if (auto* failed = std::get_if<RosError>(&created)) fatal_ros_error(*failed);
    topics->diagnostics_.emplace(std::move(std::get<ros1::BlockingDiagnostics>(created)));
    // The first rate is measured from here, so frames received before this point do not inflate
    // it.
    topics->counted_ = frames_received();
    topics->counted_at_ = MonoClock::now();
  }
  if (battery_state) {
    // In the node's namespace, as battery monitors expect it.
    auto created = ros1::BlockingPublisher<BatteryState>::advertise("battery_state");
    if (auto* failed = std::get_if<RosError>(&created)) fatal_ros_error(*failed);
    topics->battery_.emplace(std::move(std::get<ros1::BlockingPublisher<BatteryState>>(created)));
  }
  return topics;
}

// The value -1 means there is nothing to wait for; poll ignores negative descriptors. The socket
// stays owned by this object, so the caller must not close the descriptor.
int StatusTopics::bus_error_fd() const { return bus_errors_ ? bus_errors_->fd() : -1; }

// Feeds the next publish: the error is only stored here and appears when the CAN link status is
// built.
void StatusTopics::take_bus_errors() {
  if (!bus_errors_) return;
  // Reads until no frame is left, so the descriptor does not stay readable. Of several waiting
  // errors only the last is kept.
  while (const auto raw = can_utils::read_error_frame(*bus_errors_)) {
    last_bus_error_ = can_utils::to_string(can_utils::decode_bus_error(*raw));
    // This is the time of reading, so an error left waiting in the socket looks newer than it is.
    last_bus_error_time_ = MonoClock::now();
  }
}

void StatusTopics::publish() {
  if (!diagnostics_ && !battery_) return;
  // The clock is read after the snapshot, so ages worked out from the times in it do not come out
  // negative.
  const SharedVehicleState snapshot = state_.snapshot();
  const MonoTime now = MonoClock::now();
  if (diagnostics_) {
    const std::uint64_t frames = frames_received();
    LinkReport report{device_, 0.0, last_bus_error_, last_bus_error_time_, send_frames_dropped()};
    // The guard avoids a division by zero when two calls see the same time; the rate is then 0.
    // Going from 1000 to 1500 frames in 2 s gives 250 frames/s.
    if (const double elapsed = seconds(now - counted_at_); elapsed > 0.0) {
      report.frames_per_second = static_cast<double>(frames - counted_) / elapsed;
    }
    // Count and time move on together, so the next rate covers exactly the span since this report.
    counted_ = frames;
    counted_at_ = now;
    std::optional<std::array<SpeedLimit, kSpeedAxisCount>> limited;
    // Left empty when the option is off, which keeps the limit values out of the control status.
    if (speed_limits_) limited = take_speed_limits();
    if (auto failed = diagnostics_->publish(diagnostic_statuses(snapshot, report, now, limited))) {
      fatal_ros_error(*failed);
    }
  }
  // Nothing is sent until a finite voltage is known, whereas the Battery diagnostic is published
  // in the meantime as unknown.
  if (battery_ && snapshot.battery_voltage && std::isfinite(*snapshot.battery_voltage)) {
    BatteryState message;
    // Message stamps are wall-clock time; the monotonic clock used for the ages above has no fixed
    // relation to the calendar.
    message.stamp = std::chrono::system_clock::now();
    message.voltage = static_cast<float>(*snapshot.battery_voltage);
    message.present = true;
    if (!ros1::representable_as_ros_time(message.stamp)) {
      crash_report::fatal("The stamp of a BatteryState message cannot be expressed in ROS time");
    }
    if (auto failed = battery_->publish(message)) fatal_ros_error(*failed);
  }
}

}  // namespace dalvane
