// /diagnostics on diagnostic_updater.
#include "ros_interface/ros1/diagnostics.hpp"

#include <diagnostic_updater/diagnostic_updater.h>
#include <ros/init.h>

#include <cstddef>
#include <mutex>

namespace ros1 {

struct BlockingDiagnostics::Impl {
  diagnostic_updater::Updater updater;
  std::mutex mutex;  // publish holds it while the updater's tasks read `current`
  std::vector<msg::DiagnosticStatus> current;
};

std::variant<BlockingDiagnostics, RosError> BlockingDiagnostics::create(
    const std::string& hardware_id, const std::vector<std::string>& names) {
  if (!ros::isInitialized()) return RosError{"The ROS node is not initialized"};
  try {
    auto impl = std::make_shared<Impl>();
    impl->updater.setHardwareID(hardware_id);
    for (std::size_t i = 0; i < names.size(); ++i) {
      // The tasks run inside publish's force_update, on its thread; a raw pointer cannot
      // outlive the updater that holds the task.
      impl->updater.add(
          names[i], [state = impl.get(), i](diagnostic_updater::DiagnosticStatusWrapper& status) {
            if (i >= state->current.size()) return;  // "No message was set", from the updater
            const auto& from = state->current[i];
            status.summary(static_cast<unsigned char>(from.level), from.message);
            for (const auto& [key, value] : from.values) status.add(key, value);
          });
    }
    return BlockingDiagnostics(std::move(impl));
  } catch (const std::exception& error) {
    return RosError{error.what()};
  }
}

std::optional<RosError> BlockingDiagnostics::publish(
    const std::vector<msg::DiagnosticStatus>& statuses) const {
  if (!ros::ok()) {
    return RosError{"Cannot publish on [/diagnostics]: the ROS node has been shut down"};
  }
  try {
    const std::lock_guard lock(impl_->mutex);
    impl_->current = statuses;
    impl_->updater.force_update();
  } catch (const std::exception& error) {
    return RosError{error.what()};
  }
  return std::nullopt;
}

}  // namespace ros1
