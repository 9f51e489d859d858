// The node's parameters and the start-up call that initialises the ROS node and reads them.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/expected.hpp"
#include "ros_interface/ros1/ros1.hpp"
#include "src/link/speed_limits_params.hpp"

namespace dalvane {

struct NodeParams {
  std::string can_device;
  bool calc_odom_from_speed = false;
  // Optional, read apart from the table: a file whose kinematic model replaces the default one.
  std::optional<std::string> kinematic_model_file;
  // Optional: on a termination signal, send the main chassis a zero speed command first.
  bool stop_on_shutdown = false;
  // Optional, for navigation stacks; their defaults leave the node as it is without them.
  bool publish_odom_tf = false;
  std::string odom_frame_id = "odom";
  std::string base_frame_id = "base_link";
  std::array<double, 6> pose_covariance_diagonal{};
  std::array<double, 6> twist_covariance_diagonal{};
  bool publish_diagnostics = false;
  bool publish_battery_state = false;
  // Optional: limits on the speed commands sent, and how long a /cmd_vel stays in force.
  SpeedLimitParams speed;
};

ros1::ParamTable table_from_record();                         // placeholders announce the kinds
NodeParams record_from_table(const ros1::ParamTable& table);  // fatal on missing/mismatched entry

// Why a covariance diagonal or a frame id read from the server cannot be used, if it cannot.
std::optional<std::string> covariance_diagonal_problem(const std::vector<double>& values);
std::optional<std::string> frame_id_problem(const std::string& frame_id);

// A value read from the server that the node cannot use: the parameter's full name and why.
struct InvalidParam {
  std::string param;
  std::string why;
};
using ParamReadError = std::variant<ros1::RosError, InvalidParam>;

// Reads and checks the required parameters, then the optional ones, in the node's order; the first
// problem ends the reading. Needs an initialised ROS client (the node's, or a tool's).
Expected<NodeParams, ParamReadError> read_node_params(const std::string& node_name);

// Initialises the ROS node and reads the parameters; fatal on any failure: "Failed to initialize
// ROS node", "invalid-param", or the client library's error.
NodeParams init_node(const std::string& node_name);

}  // namespace dalvane
