// Turns the episode marks of the node's sends into warning lines from the catalogue.
#include "src/link/send_report.hpp"

#include <string>

#include "src/console/operator_text.hpp"
#include "src/console/ros_log.hpp"

namespace dalvane {

namespace {

void not_accepting() { ros_log(ros1::LogLevel::warn, translate("can-bus-not-accepting-frames")); }

void accepting_again(std::uint64_t dropped) {
  const std::string count = std::to_string(dropped);
  ros_log(ros1::LogLevel::warn, message("can-bus-accepting-frames-again", {{"count", count}}));
}

}  // namespace

// Built on the first call, once even when threads race for it, and then shared by every caller.
// The two functions above are handed over here, so report_send writes no log line itself.
can_utils::RefusalEpisodes& refusal_episodes() {
  static can_utils::RefusalEpisodes episodes(not_accepting, accepting_again);
  return episodes;
}

void report_send(can_utils::SendOutcome outcome) {
  switch (outcome) {
    case can_utils::SendOutcome::sent:
      refusal_episodes().accepted();
      break;
    case can_utils::SendOutcome::refused:
      refusal_episodes().refused(true);
      break;
    // Leaves the record untouched: it neither counts as a refusal nor ends an episode in progress.
    case can_utils::SendOutcome::would_block:
      break;
  }
}

// Reads the record report_send feeds; a call before any send just creates it.
std::uint64_t send_frames_dropped() { return refusal_episodes().total_dropped(); }

}  // namespace dalvane
