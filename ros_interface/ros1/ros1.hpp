// Node initialisation, parameters and logging on the ROS 1 client library. C++17; no ROS types.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace ros1 {

// The wrapper library's error: the client library's display text.
struct RosError {
  std::string text;
};

using ParamValue = std::variant<bool, std::string>;
using ParamTable = std::unordered_map<std::string, ParamValue>;

// ros::init without ROS's own SIGINT handling (the command line's __name/__master/__log remappings
// keep working), then starts the node and roscpp's threads. Returns the error text on
// failure; fails fast when the master cannot be reached.
std::optional<std::string> init(const std::string& node_name);

// For tools beside the node: initialises the client library under `name` made unique, without
// registering anything with the master (no ros::start); master calls, parameter reads included,
// work afterwards. A master that stops answering is given up after a few seconds.
std::optional<std::string> init_client(const std::string& name);
// The master URI the client library uses (after init or init_client).
std::string master_uri();
// Whether the master answers, asked once with a time limit: the error text when it does not.
std::optional<std::string> check_master_answers();

// A node's registration with the master.
struct NodeLookup {
  bool registered = false;
  std::string uri;                   // the node's XML-RPC URI when registered
  std::optional<std::string> error;  // the master could not be asked
};
NodeLookup lookup_node(const std::string& node_name);

// Reads "/" + node_name + "/" + key for every entry through the master's getParam call.
// Returns the first error's text.
std::optional<std::string> read_parameters(const std::string& node_name, ParamTable& table);

// Reads an optional text parameter "/" + node_name + "/" + key: `value` stays empty when the
// parameter is not set. Returns the error's text when it cannot be read or is not a text.
std::optional<std::string> read_optional_parameter(const std::string& node_name,
                                                   const std::string& key,
                                                   std::optional<std::string>& value);
// The same for a boolean, and for a list of numbers (integers are taken as their value).
std::optional<std::string> read_optional_parameter(const std::string& node_name,
                                                   const std::string& key,
                                                   std::optional<bool>& value);
std::optional<std::string> read_optional_parameter(const std::string& node_name,
                                                   const std::string& key,
                                                   std::optional<std::vector<double>>& value);

// A parameter meant to hold a number: `number` when it does (an integer taken as its value),
// otherwise `shown`, the value as written ("\"fast\"", "true", "[1, 2]") for the operator.
struct NumberParam {
  std::optional<double> number;
  std::string shown;
};
// `value` stays empty when the parameter is not set. Returns the error's text when it cannot be
// read.
std::optional<std::string> read_optional_parameter(const std::string& node_name,
                                                   const std::string& key,
                                                   std::optional<NumberParam>& value);

enum class LogLevel { debug, info, warn, error, fatal };
// One record on the console and /rosout naming the caller's file, line and function (the
// defaults name the caller).
void log(LogLevel level, const std::string& text, const char* file = __builtin_FILE(),
         int line = __builtin_LINE(), const char* function = __builtin_FUNCTION());

}  // namespace ros1
