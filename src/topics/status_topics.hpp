// The optional status topics for robot builders: /diagnostics (through diagnostic_updater) and
// battery_state, each once a second from a snapshot of the shared state.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ros_interface/msg_conv/complex_type.hpp"
#include "src/link/shared_state.hpp"

namespace dalvane {

using DiagnosticStatus = ros1::msg::DiagnosticStatus;

// What the diagnostics task knows about the CAN link besides the shared state.
struct LinkReport {
  std::string device;
  double frames_per_second = 0.0;
  std::optional<std::string> last_bus_error;  // text of the last error frame, if any came
  std::optional<MonoTime> last_bus_error_time;
  std::uint64_t dropped_sends = 0;  // frames the bus refused (ENOBUFS) since start
};

// The status names, in publishing order; diagnostic_statuses returns one status for each.
const std::vector<std::string>& diagnostic_names();
std::vector<DiagnosticStatus> diagnostic_statuses(const SharedVehicleState& snapshot,
                                                  const LinkReport& link, MonoTime now);

// `device` is the CAN interface: the task reads its error frames on a link of its own.
asio::awaitable<void> diagnostics_publisher(SharedState& state, std::string device);
asio::awaitable<void> battery_state_publisher(SharedState& state);

}  // namespace dalvane
