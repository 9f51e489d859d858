// The CAN handler task: discovers the main chassis, binds the checker to it, and keeps the shared
// state and the odometry current from its frames.
#pragma once

#include <asio/awaitable.hpp>
#include <string>

#include "src/vehicle.hpp"

namespace dalvane {

asio::awaitable<void> can_handler(SharedState& state, std::string device,
                                  bool calc_odom_from_speed);

}  // namespace dalvane
