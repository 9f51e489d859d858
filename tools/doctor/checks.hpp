// The doctor's checks as pure functions of what it found: one record per line, in two languages,
// with the line, the verdict and the JSON document they print as.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// Interface: exists (else the CAN interfaces present), CAN at all, kind, up.
std::vector<Check> interface_checks(const std::string& device, const std::vector<Link>& links);
// Only for real controllers (kind "can"): bit rate, state and counters, bus-off recovery, queue.
std::vector<Check> controller_checks(const Link& link, const Controller& controller);
// What was heard in `seconds` of listening; `listen_error` when the socket could not listen.
std::vector<Check> traffic_checks(const std::string& device, const Traffic& traffic, double seconds,
                                  const std::optional<std::string>& listen_error);

struct RosFacts {
  std::string master_uri{};
  std::optional<std::string> master_error{};  // the master does not answer: nothing below was read
  std::optional<dalvane::Expected<dalvane::NodeParams, dalvane::ParamReadError>> params{};
  // The model file named by the parameters, when it is set: its path and what the node reads of it.
  std::optional<std::pair<std::string, dalvane::Expected<dalvane::KinematicModel, std::string>>>
      model_file{};
  std::optional<ros1::NodeLookup> node{};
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
