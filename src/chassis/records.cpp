// The printable names of control modes.
#include "src/chassis/records.hpp"

namespace dalvane {

// Returns views of string literals, so the result never dangles; a value outside the four
// enumerators leaves the switch and gives "Unknown".
std::string_view to_string(ControlMode mode) {
  switch (mode) {
    case ControlMode::Standby:
      return "Standby";
    case ControlMode::RemoteControl:
      return "RemoteControl";
    case ControlMode::CanBusControl:
      return "CanBusControl";
    case ControlMode::FollowControl:
      return "FollowControl";
  }
  return "Unknown";
}

}  // namespace dalvane
