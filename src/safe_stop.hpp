// Opt-in safe stop: on a termination signal, one zero speed command to the main chassis before the
// process ends, so the chassis does not drive on with the last command until its own timeout.
#pragma once

#include <memory>

#include "can_utils/types.hpp"

namespace dalvane {

class ChassisSender;

// Start-up, when the option is on: the termination handler will send the frame armed below.
void enable_safe_stop();

// Once the main chassis is known: the frame to send and the sender to send it, as its last frame.
// Does nothing unless enabled; only the first call counts.
void arm_safe_stop(std::shared_ptr<ChassisSender> sender, const can_utils::ExtendedFrame& frame);

}  // namespace dalvane
