// The node's parameters and the start-up call that initialises the ROS node and reads them.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>

#include "ros_interface/ros1/ros1.hpp"

namespace dalvane {

struct NodeParams {
  std::string can_device;
  bool calc_odom_from_speed = false;
  // Optional, read apart from the table: a file whose kinematic model replaces the default one.
  std::optional<std::string> kinematic_model_file;
  // Optional: on a termination signal, send the main chassis a zero speed command first.
  bool stop_on_shutdown = false;
};

ros1::ParamTable table_from_record();                         // placeholders announce the kinds
NodeParams record_from_table(const ros1::ParamTable& table);  // fatal on missing/mismatched entry

// Runs on the blocking pool: initialises the ROS node (fatal "Failed to initialize ROS node" on
// failure) and reads the parameters.
asio::awaitable<std::expected<NodeParams, ros1::RosError>> init_node(std::string node_name);

}  // namespace dalvane
