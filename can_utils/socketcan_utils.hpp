// The async SocketCAN link: a raw CAN socket driven by the Asio reactor.
#pragma once

#include <linux/can.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>

#include "can_utils/types.hpp"

namespace can_utils {

// One open raw CAN socket bound to one interface. Move-only; share it through std::shared_ptr.
// Safe for one reader and any number of concurrent senders on different threads.
class CanLink;

std::expected<std::shared_ptr<CanLink>, std::error_code> open_can_link(
    const asio::any_io_executor& executor, std::string_view device);

std::error_code set_filters(CanLink& link, std::span<const can_filter> filters);

// Next data frame (standard or extended); remote frames are swallowed, error frames, read errors
// and end of stream are reported on standard error and skipped. Never fails.
asio::awaitable<can_frame> read_next_data_frame(CanLink& link);

// Completes when the kernel took the frame; fatal on an I/O error.
asio::awaitable<void> send_frame(CanLink& link, const ExtendedFrame& frame);

}  // namespace can_utils
