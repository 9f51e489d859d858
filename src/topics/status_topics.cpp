// /diagnostics and battery_state: what the shared state says about the chassis, its control mode,
// battery and errors, and about the CAN link, in the forms rqt_robot_monitor, the diagnostic
// aggregator and battery monitors read.
#include "src/topics/status_topics.hpp"

#include <linux/can/error.h>

#include <asio/this_coro.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

#include "can_utils/socketcan_utils.hpp"
#include "crash_report/crash_report.hpp"
#include "ros_interface/ros1/diagnostics.hpp"
#include "src/link/can_handler.hpp"
#include "src/chassis/kinematics.hpp"
#include "src/console/operator_text.hpp"
#include "src/topics/periodic_ticker.hpp"
#include "src/topics/ros_async.hpp"
#include "src/link/runtime.hpp"
#include "src/link/send_report.hpp"

namespace dalvane {
namespace {

using namespace std::chrono_literals;
using Level = DiagnosticStatus::Level;

constexpr auto kPeriod = 1s;
// As the periodic state checker counts it: whole seconds without a frame.
constexpr auto kOfflineAfter = 2s;
// A bus error is reported as a warning for this long after its error frame.
constexpr auto kBusErrorShownFor = 2s;

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

double seconds(MonoClock::duration d) { return std::chrono::duration<double>(d).count(); }

const char* yes_no(bool value) { return value ? "yes" : "no"; }

DiagnosticStatus can_link_status(const LinkReport& link, MonoTime now) {
  DiagnosticStatus status{
      "CAN link", Level::ok, fixed(link.frames_per_second, 1) + " frames/s", {}};
  std::string last_error = "none";
  if (link.last_bus_error) {
    const auto age = link.last_bus_error_time ? now - *link.last_bus_error_time : 0s;
    last_error = *link.last_bus_error + " (" + fixed(seconds(age), 1) + " s ago)";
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

DiagnosticStatus chassis_status(const SharedVehicleState& snapshot, MonoTime now) {
  static const RobotModelTable table = build_robot_model_table();
  DiagnosticStatus status{"Chassis", Level::error, "No chassis found yet", {}};
  if (!snapshot.id || !snapshot.last_can_read_frame_time) {
    status.values = {{"Model", "none"},
                     {"Number", "none"},
                     {"Bound", "no"},
                     {"Seconds since last frame", "none"}};
    return status;
  }
  const auto& id = *snapshot.id;
  const auto* entry = lookup_model(table, id.model);
  const std::string model = (entry ? entry->display_name + " " : "") + format_code(id.model);
  const auto silent = now - *snapshot.last_can_read_frame_time;
  const bool bound = snapshot.heartbeat_flag.value_or(false);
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

DiagnosticStatus control_status(const SharedVehicleState& snapshot) {
  const auto& wanted = snapshot.control_target;
  const auto& reported = snapshot.chassis_status;
  const auto on_off = [](bool brake) { return brake ? "on" : "off"; };
  DiagnosticStatus status{"Control", Level::ok, "No status reported yet", {}};
  status.values = {{"Wanted mode", std::string(to_string(wanted.mode))},
                   {"Reported mode", reported ? std::string(to_string(reported->mode)) : "unknown"},
                   {"Wanted brake", on_off(wanted.brake)},
                   {"Reported brake", reported ? on_off(reported->brake) : "unknown"}};
  if (!reported) return status;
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
  return status;
}

DiagnosticStatus battery_status(const SharedVehicleState& snapshot) {
  const auto& voltage = snapshot.battery_voltage;
  if (!voltage || !std::isfinite(*voltage)) {
    return {"Battery", Level::ok, "No voltage reported yet", {{"Voltage (V)", "unknown"}}};
  }
  const std::string volts = format_double(*voltage);
  return {"Battery", Level::ok, volts + " V", {{"Voltage (V)", volts}}};
}

DiagnosticStatus chassis_errors_status(const SharedVehicleState& snapshot) {
  DiagnosticStatus status{"Chassis errors", Level::ok, "No error report yet", {}};
  const auto& errors = snapshot.vehicle_errors;
  const std::pair<const char*, std::uint8_t VehicleErrors::*> codes[] = {
      {"Motor error", &VehicleErrors::motor_error},
      {"Driver error", &VehicleErrors::driver_error},
      {"Communication error", &VehicleErrors::communication_error},
      {"Other error", &VehicleErrors::other_error},
      {"Power error", &VehicleErrors::power_error}};
  std::string reported;
  for (const auto& [key, member] : codes) {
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

// The last error frame seen on the diagnostics task's link.
struct BusErrorLog {
  std::mutex mutex;
  std::optional<std::string> text;
  std::optional<MonoTime> when;
};

asio::awaitable<void> watch_bus_errors(std::shared_ptr<can_utils::CanLink> link,
                                       std::shared_ptr<BusErrorLog> log) {
  for (;;) {
    const can_frame raw = co_await can_utils::read_next_error_frame(*link);
    std::string text = can_utils::to_string(can_utils::decode_bus_error(raw));
    const std::lock_guard lock(log->mutex);
    log->text = std::move(text);
    log->when = MonoClock::now();
  }
}

[[noreturn]] void fatal_ros_error(const RosError& error,
                                  std::source_location where = std::source_location::current()) {
  crash_report::fatal("RosError: " + error.text, where);
}

}  // namespace

const std::vector<std::string>& diagnostic_names() {
  static const std::vector<std::string> names{"CAN link", "Chassis", "Control", "Battery",
                                              "Chassis errors"};
  return names;
}

std::vector<DiagnosticStatus> diagnostic_statuses(const SharedVehicleState& snapshot,
                                                  const LinkReport& link, MonoTime now) {
  return {can_link_status(link, now), chassis_status(snapshot, now), control_status(snapshot),
          battery_status(snapshot), chassis_errors_status(snapshot)};
}

asio::awaitable<void> diagnostics_publisher(SharedState& state, std::string device) {
  const auto executor = co_await asio::this_coro::executor;
  // A link of its own that receives error frames only: the CAN handler's link keeps them off, and
  // the operator's console is not flooded with them.
  auto link = can_utils::open_can_link(executor, device);
  std::error_code error = link ? can_utils::set_filters(**link, {}) : link.error();
  if (!error) error = can_utils::set_error_mask(**link, CAN_ERR_MASK);
  if (error) {
    crash_report::fatal(
        message("failed-to-open-can-device", {{"device", device}, {"reason", error.message()}}));
  }
  auto bus_errors = std::make_shared<BusErrorLog>();
  runtime::spawn(executor, watch_bus_errors(std::move(*link), bus_errors));

  auto job = [device] { return ros1::BlockingDiagnostics::create(device, diagnostic_names()); };
  auto created = co_await runtime::run_blocking(std::move(job));
  if (auto* failed = std::get_if<RosError>(&created)) fatal_ros_error(*failed);
  const auto diagnostics = std::move(std::get<ros1::BlockingDiagnostics>(created));

  PeriodicTicker ticker(executor, kPeriod);
  std::uint64_t counted = frames_received();
  MonoTime counted_at = MonoClock::now();
  LinkReport report{device, 0.0, std::nullopt, std::nullopt};
  for (;;) {
    co_await ticker.tick();
    const SharedVehicleState snapshot = co_await state.snapshot();
    const MonoTime now = MonoClock::now();
    const std::uint64_t frames = frames_received();
    if (const double elapsed = seconds(now - counted_at); elapsed > 0.0) {
      report.frames_per_second = static_cast<double>(frames - counted) / elapsed;
    }
    counted = frames;
    counted_at = now;
    report.dropped_sends = send_frames_dropped();
    {
      const std::lock_guard lock(bus_errors->mutex);
      report.last_bus_error = bus_errors->text;
      report.last_bus_error_time = bus_errors->when;
    }
    const auto statuses = diagnostic_statuses(snapshot, report, now);
    auto failed = runtime::blocking_section([&] { return diagnostics.publish(statuses); });
    if (failed) fatal_ros_error(*failed);
  }
}

asio::awaitable<void> battery_state_publisher(SharedState& state) {
  const auto executor = co_await asio::this_coro::executor;
  PeriodicTicker ticker(executor, kPeriod);
  // In the node's namespace, as battery monitors expect it.
  auto creating = Publisher<BatteryState>::create("battery_state");
  auto created = co_await std::move(creating);
  if (!created) fatal_ros_error(created.error());
  auto publisher = std::move(*created);
  for (;;) {
    co_await ticker.tick();
    const SharedVehicleState snapshot = co_await state.snapshot();
    if (!snapshot.battery_voltage || !std::isfinite(*snapshot.battery_voltage)) continue;
    BatteryState message;
    message.stamp = std::chrono::system_clock::now();
    message.voltage = static_cast<float>(*snapshot.battery_voltage);
    message.present = true;
    if (auto sent = co_await publisher.publish(message); !sent) fatal_ros_error(sent.error());
  }
}

}  // namespace dalvane
