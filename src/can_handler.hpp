// The CAN handler task: discovers the main chassis, binds the checker to it, and keeps the shared
// state and the odometry current from its frames.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "can_utils/socketcan_utils.hpp"
#include "src/vehicle.hpp"

namespace dalvane {

// `kinematic_model_file`, when given, names a file whose model replaces the chassis' default.
asio::awaitable<void> can_handler(SharedState& state, std::string device, bool calc_odom_from_speed,
                                  std::optional<std::string> kinematic_model_file = std::nullopt);

// The running phase alone: decodes the frames of the confirmed main chassis (model, number) from
// an open link for ever, with the kinematic model already stored in the state. can_handler ends in
// it; benchmarks and tests drive it over a link of their own.
asio::awaitable<void> receive_from_main_chassis(SharedState& state,
                                                std::shared_ptr<can_utils::CanLink> link,
                                                std::uint8_t model, std::uint8_t number);

// Data frames the receive loop has taken from its socket since the process started. Benchmarks
// read it to see that a flooded handler lost nothing; the node itself never looks at it.
std::uint64_t frames_received();

}  // namespace dalvane
