// Log lines for frames the CAN bus refused: one when an episode of refusals starts, one when the
// bus accepts frames again.
#pragma once

#include "can_utils/socketcan_utils.hpp"

namespace dalvane {

void report_send(const can_utils::SendResult& result);

}  // namespace dalvane
