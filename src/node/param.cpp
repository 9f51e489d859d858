// NodeParams, its parameter table and the start-up call that reads it from the ROS master.
#include "src/node/param.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <sstream>
#include <tuple>
#include <utility>

#include "crash_report/crash_report.hpp"
#include "src/console/operator_text.hpp"

namespace dalvane {
namespace {

// Links a parameter's key to the member that holds it. T also selects the ParamValue alternative
// used for that key, so it must be one of that variant's types.
template <class T>
struct Field {
  const char* key;
  T NodeParams::*member;
};

// The one list both directions are derived from: key = field name, kind = field type.
constexpr auto kFields =
    std::make_tuple(Field<std::string>{"can_device", &NodeParams::can_device},
                    Field<bool>{"calc_odom_from_speed", &NodeParams::calc_odom_from_speed});

// Text for a refused list: 0.1 and 2 give "[0.1, 2]", an empty list "[]".
std::string list_text(const std::vector<double>& values) {
  std::ostringstream out;
  out << '[';
  for (std::size_t i = 0; i < values.size(); ++i) out << (i ? ", " : "") << values[i];
  out << ']';
  return out.str();
}

using Problem = std::optional<ParamReadError>;

// The ros1 calls return an error text, or nothing on success; this turns that into a Problem with
// the same sense.
Problem ros_error(std::optional<std::string> error) {
  if (!error) return std::nullopt;
  return ros1::RosError{std::move(*error)};
}

// The optional parameters, each read only when it is set on the server.
Problem read_optional_parameters(const std::string& name, NodeParams& params) {
  const auto invalid = [&](const std::string& key, std::string why) -> Problem {
    return InvalidParam{"/" + name + "/" + key, std::move(why)};
  };
  if (auto error = ros_error(ros1::read_optional_parameter(name, "kinematic_model_file",
                                                           params.kinematic_model_file))) {
    return error;
  }
  // Reads into a local optional first, so a parameter that is not set leaves the default already
  // in `out`. The two helpers below work the same way and also check the value before storing it.
  const auto flag = [&](const char* key, bool& out) -> Problem {
    std::optional<bool> value;
    if (auto error = ros_error(ros1::read_optional_parameter(name, key, value))) return error;
    if (value) out = *value;
    return std::nullopt;
  };
  const auto frame = [&](const char* key, std::string& out) -> Problem {
    std::optional<std::string> value;
    if (auto error = ros_error(ros1::read_optional_parameter(name, key, value))) return error;
    if (!value) return std::nullopt;
    if (auto problem = frame_id_problem(*value)) return invalid(key, *problem);
    out = *value;
    return std::nullopt;
  };
  const auto diagonal = [&](const char* key, std::array<double, 6>& out) -> Problem {
    std::optional<std::vector<double>> value;
    if (auto error = ros_error(ros1::read_optional_parameter(name, key, value))) return error;
    if (!value) return std::nullopt;
    if (auto problem = covariance_diagonal_problem(*value)) return invalid(key, *problem);
    // The check above has made sure of exactly six values; a longer list would be written past the
    // end of the array.
    std::copy(value->begin(), value->end(), out.begin());
    return std::nullopt;
  };
  // In this order; the first problem ends the reading.
  const std::function<Problem()> steps[] = {
      [&] { return flag("publish_odom_tf", params.publish_odom_tf); },
      [&] { return frame("odom_frame_id", params.odom_frame_id); },
      [&] { return frame("base_frame_id", params.base_frame_id); },
      [&] { return diagonal("pose_covariance_diagonal", params.pose_covariance_diagonal); },
      [&] { return diagonal("twist_covariance_diagonal", params.twist_covariance_diagonal); },
      [&] { return flag("publish_diagnostics", params.publish_diagnostics); },
      [&] { return flag("publish_battery_state", params.publish_battery_state); },
  };
  // The steps are callables, so a parameter is not read until its turn comes, and nothing after a
  // failed one is read.
  for (const auto& step : steps) {
    if (auto problem = step()) return problem;
  }
  // Compared only after both frames are settled, since either may still be its default: setting
  // base_frame_id alone to the default odom_frame_id is caught here. The problem names
  // base_frame_id whichever of the two was set.
  if (params.odom_frame_id == params.base_frame_id) {
    return invalid("base_frame_id", params.base_frame_id + " (the same as odom_frame_id)");
  }
  return std::nullopt;
}

}  // namespace

// Returns the reason for refusal, or nothing when the list is usable. Zeros pass; NaN, infinities
// and negative numbers do not, nor does a list of any other length than six.
std::optional<std::string> covariance_diagonal_problem(const std::vector<double>& values) {
  const bool usable = values.size() == 6 && std::all_of(values.begin(), values.end(), [](double v) {
                        return std::isfinite(v) && v >= 0.0;
                      });
  if (usable) return std::nullopt;
  return list_text(values) + " (expected 6 finite, non-negative numbers)";
}

std::optional<std::string> frame_id_problem(const std::string& frame_id) {
  // tf2 refuses empty frame ids and, in lookups, ids with a leading slash.
  if (frame_id.empty()) return "empty (a tf2 frame id must not be empty)";
  // front() needs a non-empty string, which the test above ensures.
  if (frame_id.front() == '/') return frame_id + " (a tf2 frame id must not begin with a slash)";
  return std::nullopt;
}

// Gives each key in kFields a value-initialised entry of its member's type: can_device starts as
// an empty string, calc_odom_from_speed as false. record_from_table later expects the same kinds
// under the same keys.
ros1::ParamTable table_from_record() {
  ros1::ParamTable table;
  std::apply(
      [&](const auto&... field) {
        (table.emplace(field.key,
                       ros1::ParamValue(
                           std::in_place_type<std::decay_t<decltype(NodeParams{}.*field.member)>>)),
         ...);
      },
      kFields);
  return table;
}

// The way back from table_from_record: starts from a default NodeParams and overwrites just the
// members listed in kFields, so the others keep their defaults.
NodeParams record_from_table(const ros1::ParamTable& table) {
  NodeParams params;
  std::apply(
      [&](const auto&... field) {
        auto copy = [&](const auto& one) {
          using T = std::decay_t<decltype(params.*one.member)>;
          const auto entry = table.find(one.key);
          if (entry == table.end()) crash_report::fatal("Missing members");
          // get_if matches the exact alternative and converts nothing, so an entry whose kind
          // changed while the table was being filled ends in the fatal below.
          const T* value = std::get_if<T>(&entry->second);
          if (value == nullptr) crash_report::fatal("Type mismatch");
          params.*one.member = *value;
        };
        (copy(field), ...);
      },
      kFields);
  return params;
}

// The first failure ends the reading, whether the ROS call failed or the value was refused. The
// table comes first because record_from_table makes a new NodeParams, which the later steps then
// fill in; run after them, it would lose what they read.
Expected<NodeParams, ParamReadError> read_node_params(const std::string& name) {
  auto table = table_from_record();
  if (auto error = ros1::read_parameters(name, table)) {
    return unexpected(ros1::RosError{std::move(*error)});
  }
  NodeParams params = record_from_table(table);
  if (auto problem = read_optional_parameters(name, params)) {
    return unexpected(std::move(*problem));
  }
  std::optional<bool> stop_on_shutdown;
  if (auto error = ros1::read_optional_parameter(name, "stop_on_shutdown", stop_on_shutdown)) {
    return unexpected(ros1::RosError{std::move(*error)});
  }
  params.stop_on_shutdown = stop_on_shutdown.value_or(false);
  // The speed limits and the command timeout, last.
  SpeedLimitParamValues limits;
  // Takes the keys from the checker's own list, so what is read and what is checked cannot differ.
  for (const auto& key : speed_limit_param_keys()) {
    std::optional<ros1::NumberParam> read;
    if (auto error = ros1::read_optional_parameter(name, key, read)) {
      return unexpected(ros1::RosError{std::move(*error)});
    }
    // A key that is not set gets no map entry, which the check takes as absent.
    if (!read) continue;
    // A value that is not a number is passed on with its text instead of failing here, so the
    // check can report it under the parameter's full name, in its own order.
    limits[key] = read->number ? ParamNumber(*read->number) : ParamNumber(WrongKind{read->shown});
  }
  auto speed = check_speed_limit_params(name, limits);
  // Repacked as InvalidParam, so init_node handles a bad limit like any other refused value.
  if (!speed) return unexpected(InvalidParam{speed.error().param, speed.error().why});
  params.speed = *speed;
  return params;
}

// ROS must be initialised before the parameters are read. A failure in either goes to
// crash_report::fatal, so the caller gets a complete record and has no error to handle.
NodeParams init_node(const std::string& node_name) {
  if (auto error = ros1::init(node_name)) {
    crash_report::fatal("Failed to initialize ROS node: " + *error);
  }
  auto params = read_node_params(node_name);
  if (params) return *std::move(params);
  if (auto* invalid = std::get_if<InvalidParam>(&params.error())) {
    // A value the node cannot use ends start-up, naming the parameter.
    crash_report::fatal(
        message("invalid-param", {{"param", invalid->param}, {"value", invalid->why}}));
  }
  // What is left after InvalidParam is taken as a RosError. A further kind of ParamReadError would
  // need its own branch above, as std::get throws when the variant holds something else.
  crash_report::fatal("RosError: " + std::get<ros1::RosError>(params.error()).text);
}

}  // namespace dalvane
