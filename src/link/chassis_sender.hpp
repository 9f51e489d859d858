// The one sender on the chassis socket, and the opt-in safe stop: on a termination signal, one
// zero speed command to the main chassis before the process ends, so the chassis does not drive
// on with the last command until its own timeout.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "can_utils/socketcan_utils.hpp"
#include "can_utils/types.hpp"

namespace dalvane {

// The one sender on the chassis socket. After send_last nothing else is ever written on it: the
// frame it sends is the last of the process.
class ChassisSender {
 public:
  explicit ChassisSender(can_utils::CanSocket socket, std::string device = {})
      : socket_(std::move(socket)), device_(std::move(device)) {}
  const can_utils::CanSocket& socket() const { return socket_; }
  // The CAN interface the socket is bound to, for the texts that name it.
  const std::string& device() const { return device_; }
  // The interface was deleted (a USB adapter re-enumerating, a driver reload): the kernel has
  // unbound the socket and nothing will ever arrive on it or leave it again. Ending lets whatever
  // started the node start it again once the interface is back.
  [[noreturn]] void device_lost() const;

  can_utils::SendOutcome send(const can_utils::ExtendedFrame& frame);
  // Waits at most `limit` for a send in progress and for room on the socket; false when the frame
  // did not go. Sends started later block until the process ends.
  bool send_last(const can_utils::ExtendedFrame& frame, std::chrono::milliseconds limit) noexcept;

 private:
  can_utils::CanSocket socket_;
  std::string device_;
  std::timed_mutex gate_;  // uncontended but for send_last, which keeps it
};

// Start-up, when the option is on: send_safe_stop will send the frame armed below.
void enable_safe_stop();

// Once the main chassis is known: the frame to send and the sender to send it, as its last frame.
// Does nothing unless enabled; only the first call counts.
void arm_safe_stop(std::shared_ptr<ChassisSender> sender, const can_utils::ExtendedFrame& frame);

// Sends the armed frame, bounded in time; nothing when none is armed. For the paths that end the
// process: a termination signal, and a crash (whenever the link can still send).
void send_safe_stop() noexcept;

}  // namespace dalvane
