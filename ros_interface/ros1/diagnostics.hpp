// /diagnostics through diagnostic_updater: one status per named task, published on demand.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ros_interface/msg_conv/complex_type.hpp"
#include "ros_interface/ros1/ros1.hpp"

namespace ros1 {

class BlockingDiagnostics {
 public:
  // Advertises /diagnostics with one updater task per name, in this order. The updater prefixes
  // every name with the node's name ("dalvane: CAN link"). Blocks on the master.
  static std::variant<BlockingDiagnostics, RosError> create(const std::string& hardware_id,
                                                            const std::vector<std::string>& names);
  // Publishes one /diagnostics message holding these statuses, which must come one per name given
  // at creation, in the same order (their own names are not used).
  std::optional<RosError> publish(const std::vector<msg::DiagnosticStatus>& statuses) const;

 private:
  struct Impl;
  explicit BlockingDiagnostics(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace ros1
