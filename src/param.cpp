// NodeParams, its parameter table and the start-up call that reads it from the ROS master.
#include "src/param.hpp"

#include <tuple>
#include <utility>

#include "crash_report/crash_report.hpp"
#include "src/runtime.hpp"

namespace dalvane {
namespace {

// Builds the node's start-up parameters from the ROS parameter server. One field list drives both
// directions: it yields a table of typed placeholders, which the ROS read takes, and then copies
// the table's entries back into the record. Optional parameters bypass that table and are read one
// by one afterwards. All of it runs as a single job on the blocking pool, while the awaiting
// coroutine stays suspended.
template <class T>
struct Field {
  const char* key;
  T NodeParams::*member;
};

// The one list both directions are derived from: key = field name, kind = field type.
constexpr auto kFields =
    std::make_tuple(Field<std::string>{"can_device", &NodeParams::can_device},
                    Field<bool>{"calc_odom_from_speed", &NodeParams::calc_odom_from_speed});

}  // namespace

// Each placeholder is a value-initialised variant alternative, so can_device enters as a string
// and calc_odom_from_speed as a bool.
ros1::ParamTable table_from_record() {
  ros1::ParamTable table;
  std::apply(
      [&](const auto&... field) {
        (table.emplace(
             field.key,
             ros1::ParamValue(
                 std::in_place_type<std::remove_cvref_t<decltype(NodeParams{}.*field.member)>>)),
         ...);
      },
      kFields);
  return table;
}

// Fields outside kFields keep their default initialisers here; init_node fills them later.
NodeParams record_from_table(const ros1::ParamTable& table) {
  NodeParams params;
  std::apply(
      [&](const auto&... field) {
        auto copy = [&](const auto& one) {
          using T = std::remove_cvref_t<decltype(params.*one.member)>;
          const auto entry = table.find(one.key);
          if (entry == table.end()) crash_report::fatal("Missing members");
          // The held alternative must match the field's type exactly: a bool stored under
          // can_device gives null, with no conversion.
          const T* value = std::get_if<T>(&entry->second);
          if (value == nullptr) crash_report::fatal("Type mismatch");
          params.*one.member = *value;
        };
        (copy(field), ...);
      },
      kFields);
  return params;
}

// The name is taken by value so that the coroutine frame owns it across suspension.
asio::awaitable<std::expected<NodeParams, ros1::RosError>> init_node(std::string node_name) {
  // Named, not a temporary inside co_await (GCC 12, see src/README.md).
  auto job = [name = std::move(node_name)]() -> std::expected<NodeParams, ros1::RosError> {
    if (auto error = ros1::init(name)) {
      crash_report::fatal("Failed to initialize ROS node: " + *error);
    }
    auto table = table_from_record();
    if (auto error = ros1::read_parameters(name, table)) {
      return std::unexpected(ros1::RosError{std::move(*error)});
    }
    NodeParams params = record_from_table(table);
    if (auto error = ros1::read_optional_parameter(name, "kinematic_model_file",
                                                   params.kinematic_model_file)) {
      return std::unexpected(ros1::RosError{std::move(*error)});
    }
    // Read through a local optional because the member is a plain bool; left empty, it becomes
    // false.
    std::optional<bool> stop_on_shutdown;
    if (auto error = ros1::read_optional_parameter(name, "stop_on_shutdown", stop_on_shutdown)) {
      return std::unexpected(ros1::RosError{std::move(*error)});
    }
    params.stop_on_shutdown = stop_on_shutdown.value_or(false);
    return params;
  };
  auto result = co_await runtime::run_blocking(std::move(job));
  co_return result;
}

}  // namespace dalvane
