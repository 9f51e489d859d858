// SocketCAN sockets: a raw CAN socket, non-blocking, that its owner reads in batches on its own
// schedule and writes one frame at a time.
#pragma once

#include <linux/can.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "can_utils/types.hpp"
#include "common/expected.hpp"

namespace can_utils {

// What one write of a frame came to. A write refused with ENOBUFS means the bus is not taking
// frames now, not an I/O failure: on a real controller, frames nobody acknowledges (chassis
// unplugged or off) are retransmitted until the interface's transmit queue is full.
enum class SendOutcome { sent, refused, would_block };

// The result of one write call of a whole frame: `written` is its return value, `error` the errno
// it left. Any failure other than ENOBUFS and EAGAIN is fatal: "IO error happened trying to send
// can frame: " and the error's text. EINTR must be retried by the caller before asking.
SendOutcome write_outcome(ssize_t written, int error);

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
dalvane::Expected<CanSocket, std::error_code> open_can_socket(std::string_view device);
// A socket bound to the interface, non-blocking and nothing more: for a sender, or a reader of
// error frames (set_filters, set_error_mask).
dalvane::Expected<CanSocket, std::error_code> open_raw_can_socket(std::string_view device);
// The same last steps on a descriptor of the caller's (closed on failure too): non-blocking,
// receive times on. Lets a test use a local datagram socket.
dalvane::Expected<CanSocket, std::error_code> adopt_plain_socket(int fd);
// No filter at all (count 0) lets no data frame through.
std::error_code set_filters(const CanSocket& socket, const can_filter* filters, std::size_t count);
// Error frames are off by default (mask 0); a mask of CAN_ERR_MASK delivers every error class.
std::error_code set_error_mask(const CanSocket& socket, can_err_mask_t mask);

// One write, never waiting.
SendOutcome send_frame(const CanSocket& socket, const ExtendedFrame& frame);
// Waits at most `limit` until the socket can take a frame; false when it still cannot.
bool wait_writable(const CanSocket& socket, std::chrono::milliseconds limit);
// Waits at most `limit` until a frame can be read; false when none came.
bool wait_readable(const CanSocket& socket, std::chrono::milliseconds limit);

// The next queued error frame, without waiting; data and remote frames are skipped, read errors
// reported on standard error. None when nothing is queued.
std::optional<can_frame> read_error_frame(const CanSocket& socket);

// A data frame and when it reached the socket (the kernel's receive time, on the monotonic clock).
struct ReceivedFrame {
  can_frame frame;
  std::chrono::steady_clock::time_point time;
};

// Takes what is queued on a socket with one system call per kCapacity frames, into buffers set
// up once. Keeps the data frames; remote frames are dropped silently; error frames ("Got err frame
// from can bus: ..."), read errors ("Err reading next from rx ...") and end of stream are reported
// on standard error.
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
  // What the last call took, oldest first.
  struct Frames {
    const ReceivedFrame* first;
    std::size_t count;
    const ReceivedFrame* begin() const { return first; }
    const ReceivedFrame* end() const { return first + count; }
    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    const ReceivedFrame& operator[](std::size_t i) const { return first[i]; }
    Frames from(std::size_t i) const { return {first + i, count - i}; }
  };
  Frames frames() const { return {frames_.data(), count_}; }
  // The interface was deleted (ENODEV): the kernel has unbound the socket, nothing arrives on it
  // any more. Set by receive.
  bool device_gone() const { return device_gone_; }

 private:
  struct Buffers;
  std::unique_ptr<Buffers> buffers_;
  std::array<ReceivedFrame, kCapacity> frames_{};
  std::size_t count_ = 0;
  bool device_gone_ = false;
  // The least time seen for reading the clocks that place the frames' times (see receive).
  std::chrono::nanoseconds least_clock_spread_ = std::chrono::nanoseconds::max();
};

}  // namespace can_utils
