// The 10 ms task that turns the wanted state into bind requests, control frames and speed commands.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "can_utils/socketcan_utils.hpp"
#include "src/vehicle.hpp"

namespace dalvane {

// What one tick decides, computed purely from a snapshot and the clock.
struct TickDecision {
  bool offline = false;                      // print "device-offline", send nothing
  std::vector<can_utils::ExtendedFrame> frames;  // in sending order
  std::optional<std::string> mode_warning;   // filled "control-mode-warning" text to log
};

// Updates last_mode_warning when a warning is due.
TickDecision decide_tick(const SharedVehicleState& snapshot, MonoTime now,
                         MonoTime& last_mode_warning);

asio::awaitable<void> periodic_state_checker(SharedState& state,
                                             std::shared_ptr<can_utils::CanLink> link);

}  // namespace dalvane
