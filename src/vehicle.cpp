// The process-wide chassis record and the printable names of control modes.
#include "src/vehicle.hpp"

namespace dalvane {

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

SharedState& shared_vehicle_state() {
  // Initialised once, thread-safely, by whichever task asks first; the initial values are the
  // record's member defaults.
  static SharedState state;
  return state;
}

}  // namespace dalvane
