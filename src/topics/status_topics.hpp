// The optional status topics for robot builders: /diagnostics (through diagnostic_updater) and
// battery_state, each once a second from a snapshot of the shared state.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "can_utils/socketcan_utils.hpp"
#include "ros_interface/msg_conv/complex_type.hpp"
#include "ros_interface/ros1/diagnostics.hpp"
#include "ros_interface/ros1/publisher.hpp"
#include "src/link/shared_state.hpp"
#include "src/link/speed_limiter.hpp"

namespace dalvane {

using DiagnosticStatus = ros1::msg::DiagnosticStatus;

// What the diagnostics know about the CAN link besides the shared state.
struct LinkReport {
  std::string device;
  double frames_per_second = 0.0;
  std::optional<std::string> last_bus_error;  // text of the last error frame, if any came
  std::optional<MonoTime> last_bus_error_time;
  std::uint64_t dropped_sends = 0;  // frames the bus refused (ENOBUFS) since start
};

// The status names, in publishing order; diagnostic_statuses returns one status for each.
const std::vector<std::string>& diagnostic_names();
// `limited`, when speed limits are set: which limit held each axis' command back since the last
// status, shown in the "Control" status.
std::vector<DiagnosticStatus> diagnostic_statuses(
    const SharedVehicleState& snapshot, const LinkReport& link, MonoTime now,
    const std::optional<std::array<SpeedLimit, kSpeedAxisCount>>& limited = std::nullopt);

// The optional status topics, each published once a second by the topic thread.
class StatusTopics {
 public:
  static constexpr std::chrono::seconds kPeriod{1};
  // Creates what is asked for: /diagnostics with a socket of its own that reads the bus' error
  // frames on `device`, and battery_state. Fatal when either cannot be created.
  // `speed_limits`: limits are set, so the "Control" status says which held a command back.
  static std::unique_ptr<StatusTopics> create(SharedState& state, const std::string& device,
                                              bool diagnostics, bool battery_state,
                                              bool speed_limits = false);
  // The error-frame socket for the topic thread to watch, or -1.
  int bus_error_fd() const;
  // Takes the error frames queued on that socket.
  void take_bus_errors();
  void publish();

 private:
  StatusTopics(SharedState& state, std::string device)
      : state_(state), device_(std::move(device)) {}
  SharedState& state_;
  std::string device_;
  std::optional<can_utils::CanSocket> bus_errors_;
  std::optional<ros1::BlockingDiagnostics> diagnostics_;
  std::optional<ros1::BlockingPublisher<ros1::msg::BatteryState>> battery_;
  std::optional<std::string> last_bus_error_;
  std::optional<MonoTime> last_bus_error_time_;
  bool speed_limits_ = false;
  std::uint64_t counted_ = 0;
  MonoTime counted_at_{};
};

}  // namespace dalvane
