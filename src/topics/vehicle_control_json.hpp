// The /vehicle_control request and its JSON grammar.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "src/chassis/records.hpp"

namespace dalvane {

struct VehicleControl {
  std::optional<ControlMode> mode;
  std::optional<bool> clear_error;
  std::optional<bool> brake;  // "break" in JSON
  friend bool operator==(const VehicleControl& a, const VehicleControl& b) {
    return a.mode == b.mode && a.clear_error == b.clear_error && a.brake == b.brake;
  }
};

// The error is the JSON reader's description, or what the request's grammar rejects.
Expected<VehicleControl, std::string> decode_vehicle_control(std::string_view text);

}  // namespace dalvane
