// The process-wide chassis record.
#include "src/link/shared_state.hpp"

namespace dalvane {

SharedState& shared_vehicle_state() {
  // Initialised once, thread-safely, by whichever thread asks first; the initial values are the
  // record's member defaults.
  static SharedState state;
  return state;
}

}  // namespace dalvane
