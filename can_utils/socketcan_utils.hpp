// The async SocketCAN link: a raw CAN socket driven by the Asio reactor.
#pragma once

#include <linux/can.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "can_utils/types.hpp"

namespace can_utils {

// One open raw CAN socket bound to one interface. Not copyable; share it through std::shared_ptr.
// The socket closes when the last holder lets go.
// Safe for one reader and any number of concurrent senders on different threads.
class CanLink;

std::expected<std::shared_ptr<CanLink>, std::error_code> open_can_link(
    const asio::any_io_executor& executor, std::string_view device);

// The last step of opening: takes ownership of an open socket descriptor (closed on failure too),
// makes it non-blocking and registers it with the executor's reactor. Also lets a test drive a
// link over a local datagram socket.
std::expected<std::shared_ptr<CanLink>, std::error_code> adopt_can_socket(
    const asio::any_io_executor& executor, int fd);

std::error_code set_filters(CanLink& link, std::span<const can_filter> filters);

// Error frames are off by default (mask 0); a mask of CAN_ERR_MASK delivers every error class.
std::error_code set_error_mask(CanLink& link, can_err_mask_t mask);

// Next data frame (standard or extended); remote frames are swallowed, error frames, read errors
// and end of stream are reported on standard error and skipped. Never fails.
asio::awaitable<can_frame> read_next_data_frame(CanLink& link);
// Next error frame (see set_error_mask); data and remote frames are skipped, read errors and end
// of stream reported as above. Never fails.
asio::awaitable<can_frame> read_next_error_frame(CanLink& link);

// Completes when the kernel took the frame; fatal on an I/O error.
asio::awaitable<void> send_frame(CanLink& link, const ExtendedFrame& frame);

// What a send does when the bus reports an error for it. A plain raw-socket write reports only
// operating-system errors, so send_frame never meets one today; a transport that does report bus
// errors for writes goes through this table.
struct SendErrorAction {
  enum class Kind { Complete, Report, Fatal };
  Kind kind = Kind::Complete;
  std::string text;  // the standard-error line (Report) or the fatal message (Fatal)
  friend bool operator==(const SendErrorAction&, const SendErrorAction&) = default;
};
SendErrorAction send_error_action(const BusError& error);
// Carries the action out: nothing, one line on standard error, or the fatal-error entry point.
void apply(const SendErrorAction& action);

}  // namespace can_utils
