// The async SocketCAN link: a raw CAN socket driven by the Asio reactor.
#pragma once

#include <linux/can.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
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

// A paced link is watched by no reactor, so a frame arriving wakes no thread. A reader that finds
// the socket empty sleeps until the next beat (origin + k * period) on its own executor and reads
// what has come meanwhile; a sender that finds the send buffer full tries again at the next beat.
// For a reader that works on a period anyway: it wakes once per beat, not once per frame.
struct Pacing {
  std::chrono::steady_clock::time_point origin;
  std::chrono::steady_clock::duration period;
};
std::expected<std::shared_ptr<CanLink>, std::error_code> open_paced_can_link(std::string_view device,
                                                                             Pacing pacing);

// The last step of opening: takes ownership of an open socket descriptor (closed on failure too),
// makes it non-blocking and registers it with the executor's reactor. Also lets a test drive a
// link over a local datagram socket.
std::expected<std::shared_ptr<CanLink>, std::error_code> adopt_can_socket(
    const asio::any_io_executor& executor, int fd);
// The same for a paced link.
std::expected<std::shared_ptr<CanLink>, std::error_code> adopt_can_socket(int fd, Pacing pacing);

std::error_code set_filters(CanLink& link, std::span<const can_filter> filters);

// Error frames are off by default (mask 0); a mask of CAN_ERR_MASK delivers every error class.
std::error_code set_error_mask(CanLink& link, can_err_mask_t mask);

// Next data frame (standard or extended); remote frames are swallowed, error frames, read errors
// and end of stream are reported on standard error and skipped. Never fails.
asio::awaitable<can_frame> read_next_data_frame(CanLink& link);
// Next error frame (see set_error_mask); data and remote frames are skipped, read errors and end
// of stream reported as above. Never fails.
asio::awaitable<can_frame> read_next_error_frame(CanLink& link);

// A write refused with ENOBUFS means the bus is not taking frames now, not an I/O failure: on a
// real controller, frames nobody acknowledges (chassis unplugged or off) are retransmitted until
// the interface's transmit queue is full. Refusals come in episodes: the first refusal after an
// accepted frame starts one, the next accepted frame ends it. The record is process-wide, as all
// links of the process feed the same controller.
struct SendResult {
  bool sent = false;             // false: the bus refused the frame and it was dropped
  bool episode_started = false;  // this send met the refusal that started an episode
  // This send was the first accepted after an episode: how many frames were dropped during it.
  std::optional<std::uint64_t> episode_ended;
};

// Completes when the kernel took the frame, or dropped it at once when the bus refuses it
// (ENOBUFS); fatal on any other I/O error.
asio::awaitable<SendResult> send_frame(CanLink& link, const ExtendedFrame& frame);

// Like send_frame, but a refused frame is tried again every `retry_every` until `retry_for` has
// passed since the first attempt, and dropped only then.
asio::awaitable<SendResult> send_frame(CanLink& link, const ExtendedFrame& frame,
                                       std::chrono::milliseconds retry_for,
                                       std::chrono::milliseconds retry_every);

// Frames dropped because the bus refused them, since the process started.
std::uint64_t send_frames_dropped() noexcept;

// The episode bookkeeping behind send_frame, one instance per process; thread-safe.
class RefusalEpisodes {
 public:
  bool refused();                           // true when this refusal starts an episode
  void dropped() noexcept;                  // a refused frame is given up
  std::optional<std::uint64_t> accepted();  // set when this ends an episode: frames dropped in it
  std::uint64_t total_dropped() const noexcept { return total_dropped_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> refusing_{false};
  std::atomic<std::uint64_t> total_dropped_{0};
  std::uint64_t dropped_at_start_ = 0;
};

// Last words on termination: writes `frame` on the link's socket as the last frame this process
// ever sends. It first closes the gate every send_frame passes through (waiting at most `limit`
// for a write in progress), so no other frame can follow it, and keeps it closed: the caller is
// about to end the process. Never waits for room on the bus; false when the frame did not go.
bool send_last_frame(CanLink& link, const ExtendedFrame& frame,
                     std::chrono::milliseconds limit) noexcept;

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
