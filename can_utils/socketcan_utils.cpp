// SocketCAN sockets: raw, non-blocking, read in batches with the kernel's receive time of each
// frame, written one frame at a time.
#include "can_utils/socketcan_utils.hpp"

#include <fcntl.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>

#include "crash_report/crash_report.hpp"
#include "crash_report/write_all.hpp"

namespace can_utils {

namespace {

std::error_code errno_code(int err) { return {err, std::system_category()}; }

// The whole line in one write, so lines from different threads never interleave.
void write_line(std::string line) {
  line += '\n';
  crash_report::write_all(STDERR_FILENO, line);
}

// A raw CAN socket bound to the interface.
dalvane::Expected<int, std::error_code> open_bound_socket(std::string_view device) {
  if (device.find('\0') != std::string_view::npos) return dalvane::unexpected(errno_code(EINVAL));
  const std::string name(device);

  errno = 0;
  const unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) return dalvane::unexpected(errno_code(errno != 0 ? errno : ENODEV));

  const int fd = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
  if (fd < 0) return dalvane::unexpected(errno_code(errno));

  sockaddr_can address{};
  address.can_family = AF_CAN;
  address.can_ifindex = static_cast<int>(index);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int err = errno;
    ::close(fd);
    return dalvane::unexpected(errno_code(err));
  }
  return fd;
}

[[noreturn]] void fatal_send_error(const std::string& reason) {
  crash_report::fatal("IO error happened trying to send can frame: " + reason);
}

// One write call per frame: the kernel takes it whole or not at all, so concurrent senders never
// split each other's frames.
SendOutcome write_frame(int fd, const can_frame& raw) {
  for (;;) {
    const ssize_t n = ::write(fd, &raw, sizeof raw);
    const int err = n < 0 ? errno : 0;
    if (err == EINTR) continue;
    return write_outcome(n, err);
  }
}

}  // namespace

SendOutcome write_outcome(ssize_t written, int error) {
  if (written == static_cast<ssize_t>(sizeof(can_frame))) return SendOutcome::sent;
  if (written >= 0) error = EIO;  // a part of a frame: the socket is not what it should be
  if (error == ENOBUFS) return SendOutcome::refused;
  if (error == EAGAIN || error == EWOULDBLOCK) return SendOutcome::would_block;
  fatal_send_error(errno_code(error).message());
}

void RefusalEpisodes::refused(bool dropped) {
  const std::lock_guard lock(mutex_);
  if (!refusing_.load()) {
    dropped_at_start_ = total_dropped_.load();
    refusing_.store(true);
    on_start_();
  }
  if (dropped) total_dropped_.fetch_add(1);
}

void RefusalEpisodes::accepted() {
  // The common case, every frame while the bus takes them, costs one load.
  if (!refusing_.load()) return;
  const std::lock_guard lock(mutex_);
  if (!refusing_.load()) return;
  refusing_.store(false);
  on_end_(total_dropped_.load() - dropped_at_start_);
}

CanSocket& CanSocket::operator=(CanSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

CanSocket::~CanSocket() {
  if (fd_ >= 0) ::close(fd_);
}

dalvane::Expected<CanSocket, std::error_code> open_can_socket(std::string_view device) {
  const auto fd = open_bound_socket(device);
  if (!fd) return dalvane::unexpected(fd.error());
  // Room for the frames of several beats on a busy bus: the kernel caps the request at twice its
  // rmem_max. Best effort; the default buffer still holds a beat of a real bus' frames.
  const int wanted = 1 << 20;
  ::setsockopt(*fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
  return adopt_plain_socket(*fd);
}

dalvane::Expected<CanSocket, std::error_code> adopt_plain_socket(int fd) {
  CanSocket socket(fd);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return dalvane::unexpected(errno_code(errno));
  }
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
    return dalvane::unexpected(errno_code(errno));
  }
  return socket;
}

dalvane::Expected<CanSocket, std::error_code> open_raw_can_socket(std::string_view device) {
  const auto fd = open_bound_socket(device);
  if (!fd) return dalvane::unexpected(fd.error());
  CanSocket socket(*fd);
  const int flags = ::fcntl(*fd, F_GETFL);
  if (flags < 0 || ::fcntl(*fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return dalvane::unexpected(errno_code(errno));
  }
  return socket;
}

std::error_code set_filters(const CanSocket& socket, const can_filter* filters, std::size_t count) {
  if (::setsockopt(socket.fd(), SOL_CAN_RAW, CAN_RAW_FILTER, filters,
                   static_cast<socklen_t>(count * sizeof(can_filter))) != 0) {
    return errno_code(errno);
  }
  return {};
}

std::error_code set_error_mask(const CanSocket& socket, can_err_mask_t mask) {
  if (::setsockopt(socket.fd(), SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &mask, sizeof mask) != 0) {
    return errno_code(errno);
  }
  return {};
}

SendOutcome send_frame(const CanSocket& socket, const ExtendedFrame& frame) {
  return write_frame(socket.fd(), to_raw(frame));
}

namespace {

bool wait_for(const CanSocket& socket, short events, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fd{socket.fd(), events, 0};
    const int n = ::poll(&fd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

}  // namespace

bool wait_writable(const CanSocket& socket, std::chrono::milliseconds limit) {
  return wait_for(socket, POLLOUT, limit);
}

bool wait_readable(const CanSocket& socket, std::chrono::milliseconds limit) {
  return wait_for(socket, POLLIN, limit);
}

std::optional<can_frame> read_error_frame(const CanSocket& socket) {
  for (;;) {
    can_frame raw;
    const ssize_t n = ::read(socket.fd(), &raw, sizeof raw);
    if (n == static_cast<ssize_t>(sizeof raw)) {
      if ((raw.can_id & CAN_ERR_FLAG) != 0) return raw;
      continue;
    }
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) {
        write_line("Err reading next from rx " + errno_code(err).message());
      }
    } else if (n == 0) {
      write_line("None from rx.next(), why?");
    } else {
      // A raw CAN socket without CAN FD hands out whole 16-byte frames; anything shorter is broken.
      write_line("Err reading next from rx " + errno_code(EIO).message());
    }
    return std::nullopt;
  }
}

namespace {

// The monotonic clock and the wall clock (as time since the epoch) at one moment: the wall clock
// is read on both sides of the monotonic one, and again when a preemption came between them.
// `least` is the smallest spread seen so far, what the three reads cost on this machine: where the
// clock is not read in user space (an emulated machine's clock source), each read is a system call
// of tens of microseconds, and a fixed bound would retry every time. Until one is known, all three
// attempts are made.
std::pair<std::chrono::steady_clock::time_point, std::chrono::nanoseconds> clock_pair(
    std::chrono::nanoseconds& least) {
  const auto real = [] {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return std::chrono::nanoseconds(std::chrono::seconds(t.tv_sec)) +
           std::chrono::nanoseconds(t.tv_nsec);
  };
  const bool known = least != std::chrono::nanoseconds::max();
  std::pair<std::chrono::steady_clock::time_point, std::chrono::nanoseconds> best;
  auto best_spread = std::chrono::nanoseconds::max();
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto before = real();
    const auto mono = std::chrono::steady_clock::now();
    const auto after = real();
    const auto spread = after - before;
    if (spread < best_spread) {
      best_spread = spread;
      best = {mono, before + spread / 2};
    }
    if (known && spread <= 2 * least + std::chrono::microseconds(50)) break;
  }
  // A wall clock stepped back between the reads gives a negative spread: not a cost.
  if (best_spread >= std::chrono::nanoseconds::zero()) least = std::min(least, best_spread);
  return best;
}

}  // namespace

struct ReceiveBatch::Buffers {
  std::array<can_frame, kCapacity> raw{};
  std::array<iovec, kCapacity> iov{};
  std::array<mmsghdr, kCapacity> headers{};
  // One timestamp message per frame.
  std::array<std::array<char, CMSG_SPACE(sizeof(timespec))>, kCapacity> control{};
};

ReceiveBatch::ReceiveBatch() : buffers_(std::make_unique<Buffers>()) {}
ReceiveBatch::~ReceiveBatch() = default;

bool ReceiveBatch::receive(const CanSocket& socket) {
  Buffers& b = *buffers_;
  for (std::size_t i = 0; i < kCapacity; ++i) {
    b.iov[i] = {&b.raw[i], sizeof(can_frame)};
    msghdr& h = b.headers[i].msg_hdr;
    h = msghdr{};
    h.msg_iov = &b.iov[i];
    h.msg_iovlen = 1;
    h.msg_control = b.control[i].data();
    h.msg_controllen = b.control[i].size();
  }
  count_ = 0;
  int n;
  do {
    n = ::recvmmsg(socket.fd(), b.headers.data(), kCapacity, MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int err = errno;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      write_line("Err reading next from rx " + errno_code(err).message());
    }
    if (err == ENODEV) device_gone_ = true;
    return false;
  }
  // The kernel stamps frames with the wall clock; their age against it now places them on the
  // monotonic clock. A wall clock set back or far forward meanwhile counts as no age or at most
  // a second.
  const auto clocks = clock_pair(least_clock_spread_);
  const auto mono_now = clocks.first;
  const auto real_now = clocks.second;
  const auto at = [&](const msghdr& h) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec stamp;
      std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
      const auto age =
          real_now - (std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec));
      return mono_now -
             std::clamp<std::chrono::steady_clock::duration>(
                 age, std::chrono::steady_clock::duration::zero(), std::chrono::seconds(1));
    }
    return mono_now;
  };
  for (int i = 0; i < n; ++i) {
    const can_frame& raw = b.raw[i];
    const unsigned length = b.headers[i].msg_len;
    if (length == 0) {
      write_line("None from rx.next(), why?");
      return false;  // an ended stream reads empty for ever
    }
    if (length != sizeof(can_frame)) {
      // A raw CAN socket without CAN FD hands out whole 16-byte frames; anything else is broken.
      write_line("Err reading next from rx " + errno_code(EIO).message());
      continue;
    }
    if ((raw.can_id & CAN_ERR_FLAG) != 0) {
      write_line("Got err frame from can bus: " + error_frame_text(raw));
      continue;
    }
    if ((raw.can_id & CAN_RTR_FLAG) != 0) continue;
    frames_[count_++] = ReceivedFrame{raw, at(b.headers[i].msg_hdr)};
  }
  return static_cast<std::size_t>(n) == kCapacity;
}

}  // namespace can_utils
