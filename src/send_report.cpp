// Turns the episode marks of a send into warning lines from the catalogue.
#include "src/send_report.hpp"

#include <string>

#include "src/messages.hpp"
#include "src/ros_log.hpp"

namespace dalvane {

void report_send(const can_utils::SendResult& result) {
  if (result.episode_started) {
    ros_log(ros1::LogLevel::warn, translate("can-bus-not-accepting-frames"));
  }
  if (result.episode_ended) {
    const std::string count = std::to_string(*result.episode_ended);
    ros_log(ros1::LogLevel::warn, message("can-bus-accepting-frames-again", {{"count", count}}));
  }
}

}  // namespace dalvane
