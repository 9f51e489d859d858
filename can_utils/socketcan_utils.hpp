// SocketCAN links: a raw CAN socket driven by the Asio reactor (CanLink), and a plain one read in
// batches on the reader's own schedule (CanSocket).
#pragma once

#include <linux/can.h>
#include <sys/types.h>

#include <array>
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
#include <utility>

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

// What one write of a frame came to. A write refused with ENOBUFS means the bus is not taking
// frames now, not an I/O failure: on a real controller, frames nobody acknowledges (chassis
// unplugged or off) are retransmitted until the interface's transmit queue is full.
enum class SendOutcome { sent, refused, would_block };

// The result of one write call of a whole frame: `written` is its return value, `error` the errno
// it left. Any failure other than ENOBUFS and EAGAIN is fatal: "IO error happened trying to send
// can frame: " and the error's text. EINTR must be retried by the caller before asking.
SendOutcome write_outcome(ssize_t written, int error);

// Completes when the kernel took the frame (waiting for room when the send buffer is full), or at
// once with `refused` when the bus refuses it; the frame is then dropped. Fatal on any other
// I/O error.
asio::awaitable<SendOutcome> send_frame(CanLink& link, const ExtendedFrame& frame);

// Refusals come in episodes: the first refusal after an accepted frame starts one, the next
// accepted frame ends it. One lock covers the count and both reports, so an episode's lines come
// out in order whatever the threads, and a drop is counted in the episode it happened in.
class RefusalEpisodes {
 public:
  using StartReport = void (*)();
  using EndReport = void (*)(std::uint64_t dropped);
  RefusalEpisodes(StartReport on_start, EndReport on_end) : on_start_(on_start), on_end_(on_end) {}

  // A frame was refused; `dropped`: and given up (it will not be tried again).
  void refused(bool dropped);
  void accepted();
  std::uint64_t total_dropped() const noexcept { return total_dropped_.load(); }

 private:
  StartReport on_start_;
  EndReport on_end_;
  std::mutex mutex_;
  std::atomic<bool> refusing_{false};  // read without the lock on the path of every sent frame
  std::atomic<std::uint64_t> total_dropped_{0};
  std::uint64_t dropped_at_start_ = 0;
};

// A plain raw CAN socket, non-blocking, for a reader that drains it on its own schedule: no
// reactor watches it, so a frame arriving wakes nobody. Move-only; closes its descriptor.
class CanSocket {
 public:
  explicit CanSocket(int fd) noexcept : fd_(fd) {}
  CanSocket(CanSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  CanSocket& operator=(CanSocket&& other) noexcept;
  CanSocket(const CanSocket&) = delete;
  CanSocket& operator=(const CanSocket&) = delete;
  ~CanSocket();
  int fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

// Opens the socket with the kernel's receive time on every frame and room for a busy bus'
// frames between two reads.
std::expected<CanSocket, std::error_code> open_can_socket(std::string_view device);
// The same last steps on a descriptor of the caller's (closed on failure too): non-blocking,
// receive times on. Lets a test use a local datagram socket.
std::expected<CanSocket, std::error_code> adopt_plain_socket(int fd);
std::error_code set_filters(const CanSocket& socket, std::span<const can_filter> filters);

// One write, never waiting.
SendOutcome send_frame(const CanSocket& socket, const ExtendedFrame& frame);

// A data frame and when it reached the socket (the kernel's receive time, on the monotonic clock).
struct ReceivedFrame {
  can_frame frame;
  std::chrono::steady_clock::time_point time;
};

// Takes what is queued on a socket with one system call per kCapacity frames, into buffers set
// up once. Keeps the data frames; remote frames are dropped silently; error frames, read errors
// and end of stream are reported on standard error as read_next_data_frame does.
class ReceiveBatch {
 public:
  static constexpr std::size_t kCapacity = 64;
  ReceiveBatch();
  ~ReceiveBatch();
  ReceiveBatch(const ReceiveBatch&) = delete;
  ReceiveBatch& operator=(const ReceiveBatch&) = delete;

  // Replaces frames() with what one call took. True when the call filled the buffers, so more
  // may be queued.
  bool receive(const CanSocket& socket);
  std::span<const ReceivedFrame> frames() const { return {frames_.data(), count_}; }

 private:
  struct Buffers;
  std::unique_ptr<Buffers> buffers_;
  std::array<ReceivedFrame, kCapacity> frames_{};
  std::size_t count_ = 0;
  // The least time seen for reading the clocks that place the frames' times (see receive).
  std::chrono::nanoseconds least_clock_spread_ = std::chrono::nanoseconds::max();
};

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
