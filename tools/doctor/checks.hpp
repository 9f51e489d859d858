// The doctor's checks as pure functions of what it found: one record per line, in two languages,
// with the line, the verdict and the JSON document they print as.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/expected.hpp"
#include "ros_interface/ros1/ros1.hpp"
#include "src/chassis/kinematics.hpp"
#include "src/node/param.hpp"
#include "tools/doctor/kernel.hpp"
#include "tools/doctor/traffic.hpp"

namespace doctor {

enum class Status { ok, warn, fail };
std::string_view to_string(Status status);  // "OK", "WARN", "FAIL"

struct Check {
  std::string id;  // stable English name: "interface", "bit-rate", ...
  Status status = Status::ok;
  std::string saw;                                    // what was found, in the current language
  std::string fix;                                    // for WARN and FAIL: what to do, one sentence
  nlohmann::json details = nlohmann::json::object();  // the figures behind `saw`
};

// Interface: exists (else the CAN interfaces present), CAN at all, kind, up. `bitrate`: the
// controller's, when it has one set, for the fix of an interface that is down.
std::vector<Check> interface_checks(const std::string& device, const std::vector<Link>& links,
                                    std::optional<std::uint32_t> bitrate = std::nullopt);

// At most this many frames the node sends every 10 ms: bind, control and speed.
constexpr std::uint32_t kNodeFramesPerBeat = 3;
// A transmit queue shorter than this refuses some of the node's frames whenever the bus holds
// up one beat's frames until the next beat: two beats' worth.
constexpr std::uint32_t kShortestTransmitQueue = 2 * kNodeFramesPerBeat;
// A battery at or below this is no battery the chassis can run on: flat, disconnected, or not
// measured (0.0 V).
constexpr double kBatteryFloorVolts = 9.0;
// Only for real controllers (kind "can"): bit rate, state and counters, bus-off recovery, queue.
std::vector<Check> controller_checks(const Link& link, const Controller& controller);
// What was heard in `seconds` of listening; `listen_error` when the socket could not listen.
std::vector<Check> traffic_checks(const std::string& device, const Traffic& traffic, double seconds,
                                  const std::optional<std::string>& listen_error);

// What the node's functions return, whichever result type they use.
using ParamsResult = decltype(dalvane::read_node_params(std::string()));
using ModelResult = decltype(dalvane::read_kinematic_model_file(std::string()));

struct RosFacts {
  std::string master_uri{};
  std::optional<std::string> master_error{};  // the master does not answer: nothing below was read
  std::optional<ParamsResult> params{};
  // The model file named by the parameters, when it is set: its path and what the node reads of it.
  std::optional<std::pair<std::string, ModelResult>> model_file{};
  std::optional<ros1::NodeLookup> node{};
  // The registered node's answer to getPid (its process id), or why there was none: a node that
  // does not answer has ended and left its registration behind.
  std::optional<dalvane::Expected<int, std::string>> node_pid{};
  std::optional<std::string> device_option{};  // --device, when given
};
std::vector<Check> ros_checks(const RosFacts& facts);

// "FAIL interface: ... Fix: ..." with the status word coloured when colouring is on.
std::string line(const Check& check);
// The one-line verdict over all checks.
std::string verdict(const std::vector<Check>& checks);
bool any_failed(const std::vector<Check>& checks);
nlohmann::json document(const std::string& device, double listen_seconds,
                        const std::vector<Check>& checks);

}  // namespace doctor
