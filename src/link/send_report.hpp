// Log lines for frames the CAN bus refused: one when an episode of refusals starts, one when the
// bus accepts frames again. All of the node's senders feed one record, as they feed one
// controller.
#pragma once

#include <cstdint>

#include "can_utils/socketcan_utils.hpp"

namespace dalvane {

can_utils::RefusalEpisodes& refusal_episodes();

// Feeds the outcome of a send that is not tried again into the record.
void report_send(can_utils::SendOutcome outcome);

// Frames dropped because the bus refused them, since the process started.
std::uint64_t send_frames_dropped();

}  // namespace dalvane
