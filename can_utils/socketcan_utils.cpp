// SocketCAN links: a raw CAN socket made non-blocking and driven by the Asio reactor, so a task
// waiting for a frame or for room to send yields instead of holding a worker thread; and a plain
// non-blocking socket read in batches, with the kernel's receive time of each frame.
#include "can_utils/socketcan_utils.hpp"

#include <fcntl.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/async_result.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "crash_report/crash_report.hpp"

namespace can_utils {

class CanLink {
 public:
  CanLink(asio::posix::stream_descriptor rx, asio::posix::stream_descriptor tx)
      : rx_(std::move(rx)), tx_(std::move(tx)) {}
  CanLink(const CanLink&) = delete;
  CanLink& operator=(const CanLink&) = delete;

  // An Asio descriptor object must not be used from two threads at once. The reader and the
  // senders therefore each get their own descriptor of the same socket (a dup), and the senders
  // serialize the few calls they make on theirs.
  asio::posix::stream_descriptor rx_;
  asio::posix::stream_descriptor tx_;
  std::mutex tx_mutex_;
};

namespace {

std::error_code errno_code(int err) { return {err, std::system_category()}; }

// The whole line in one write, so lines from different threads never interleave.
void write_line(std::string line) {
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report to
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

[[noreturn]] void throw_aborted() { throw asio::system_error(asio::error::operation_aborted); }

// Senders on several threads share one descriptor object; only the start of a wait touches it.
asio::awaitable<std::error_code> wait_writable(CanLink& link, asio::cancellation_state state) {
  if (cancelled(state)) throw_aborted();
  auto token = asio::experimental::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(asio::error_code)>(
      [&link](auto handler) {
        const std::lock_guard lock(link.tx_mutex_);
        link.tx_.async_wait(asio::posix::descriptor_base::wait_write, std::move(handler));
      },
      token);
  if (ec == asio::error::operation_aborted) throw_aborted();
  co_return ec;
}

}  // namespace

namespace {

// A raw CAN socket bound to the interface.
std::expected<int, std::error_code> open_bound_socket(std::string_view device) {
  if (device.find('\0') != std::string_view::npos) return std::unexpected(errno_code(EINVAL));
  const std::string name(device);

  errno = 0;
  const unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) return std::unexpected(errno_code(errno != 0 ? errno : ENODEV));

  const int fd = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
  if (fd < 0) return std::unexpected(errno_code(errno));

  sockaddr_can address{};
  address.can_family = AF_CAN;
  address.can_ifindex = static_cast<int>(index);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(errno_code(err));
  }
  return fd;
}

}  // namespace

std::expected<std::shared_ptr<CanLink>, std::error_code> open_can_link(
    const asio::any_io_executor& executor, std::string_view device) {
  const auto fd = open_bound_socket(device);
  if (!fd) return std::unexpected(fd.error());
  return adopt_can_socket(executor, *fd);
}

std::expected<std::shared_ptr<CanLink>, std::error_code> adopt_can_socket(
    const asio::any_io_executor& executor, int fd) {
  const auto fail = [](int err, int fd1, int fd2 = -1) {
    ::close(fd1);
    if (fd2 >= 0) ::close(fd2);
    return std::unexpected(errno_code(err));
  };

  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return fail(errno, fd);
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(errno, fd);

  // The duplicate shares the open socket (and its non-blocking flag) but is a separate entry in
  // the reactor, so readiness for reading and for writing is tracked apart.
  const int tx_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (tx_fd < 0) return fail(errno, fd);

  asio::posix::stream_descriptor rx(executor);
  asio::posix::stream_descriptor tx(executor);
  asio::error_code ec;
  rx.assign(fd, ec);
  if (ec) {
    ::close(fd);
    ::close(tx_fd);
    return std::unexpected(ec);
  }
  tx.assign(tx_fd, ec);
  if (ec) {
    ::close(tx_fd);
    return std::unexpected(ec);  // rx closes fd
  }
  return std::make_shared<CanLink>(std::move(rx), std::move(tx));
}

std::error_code set_filters(CanLink& link, std::span<const can_filter> filters) {
  if (::setsockopt(link.rx_.native_handle(), SOL_CAN_RAW, CAN_RAW_FILTER, filters.data(),
                   static_cast<socklen_t>(filters.size_bytes())) != 0) {
    return errno_code(errno);
  }
  return {};
}

std::error_code set_error_mask(CanLink& link, can_err_mask_t mask) {
  if (::setsockopt(link.rx_.native_handle(), SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &mask, sizeof mask) !=
      0) {
    return errno_code(errno);
  }
  return {};
}

namespace {

enum class Wanted { data, errors };

// The read loop of both public readers; they return its awaitable directly, so a read costs no
// extra coroutine frame.
asio::awaitable<can_frame> read_next(CanLink& link, Wanted wanted) {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  for (;;) {
    // Try first and wait only when the socket is empty: a busy bus costs one read per frame.
    can_frame raw;
    const ssize_t n = ::read(link.rx_.native_handle(), &raw, sizeof raw);
    if (n == static_cast<ssize_t>(sizeof raw)) {
      if ((raw.can_id & CAN_ERR_FLAG) != 0) {
        if (wanted == Wanted::errors) co_return raw;
        write_line("Got err frame from can bus: " + error_frame_text(raw));
        continue;
      }
      if ((raw.can_id & CAN_RTR_FLAG) != 0 || wanted == Wanted::errors) continue;
      co_return raw;
    }
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      // Errors (the interface going down, for one) are reported once per attempt; the wait
      // below keeps a lasting error from spinning.
      if (err != EAGAIN && err != EWOULDBLOCK) {
        write_line("Err reading next from rx " + errno_code(err).message());
      }
    } else if (n == 0) {
      write_line("None from rx.next(), why?");
    } else {
      // A raw CAN socket without CAN FD hands out whole 16-byte frames; anything shorter is broken.
      write_line("Err reading next from rx " + errno_code(EIO).message());
    }
    // A caller's time limit cancels the read through the coroutine's cancellation state. One
    // that arrives between two waits reaches no operation, hence the check before each wait;
    // the check after it keeps a frame from being taken for a caller that has given up.
    // (The wait stays inline: one more coroutine frame per wait would overflow Asio's
    // per-thread frame cache and cost a heap allocation per frame.)
    if (cancelled(state)) throw_aborted();
    auto [ec] = co_await link.rx_.async_wait(asio::posix::descriptor_base::wait_read,
                                             asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || cancelled(state)) throw_aborted();
    if (ec) {
      // The reactor no longer watches the socket: the stream of frames has ended.
      write_line("None from rx.next(), why?");
    }
  }
}

}  // namespace

asio::awaitable<can_frame> read_next_data_frame(CanLink& link) {
  return read_next(link, Wanted::data);
}

asio::awaitable<can_frame> read_next_error_frame(CanLink& link) {
  return read_next(link, Wanted::errors);
}

namespace {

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

asio::awaitable<SendOutcome> send_frame(CanLink& link, const ExtendedFrame& frame) {
  const can_frame raw = to_raw(frame);
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  for (;;) {
    const SendOutcome outcome = write_frame(link.tx_.native_handle(), raw);
    if (outcome != SendOutcome::would_block) co_return outcome;
    // The send buffer is full: wait until the kernel has room, then write again.
    if (const std::error_code ec = co_await wait_writable(link, state)) {
      fatal_send_error(ec.message());
    }
  }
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

std::expected<CanSocket, std::error_code> open_can_socket(std::string_view device) {
  const auto fd = open_bound_socket(device);
  if (!fd) return std::unexpected(fd.error());
  // Room for the frames of several beats on a busy bus: the kernel caps the request at twice its
  // rmem_max. Best effort; the default buffer still holds a beat of a real bus' frames.
  const int wanted = 1 << 20;
  ::setsockopt(*fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
  return adopt_plain_socket(*fd);
}

std::expected<CanSocket, std::error_code> adopt_plain_socket(int fd) {
  CanSocket socket(fd);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(errno_code(errno));
  }
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
    return std::unexpected(errno_code(errno));
  }
  return socket;
}

std::error_code set_filters(const CanSocket& socket, std::span<const can_filter> filters) {
  if (::setsockopt(socket.fd(), SOL_CAN_RAW, CAN_RAW_FILTER, filters.data(),
                   static_cast<socklen_t>(filters.size_bytes())) != 0) {
    return errno_code(errno);
  }
  return {};
}

SendOutcome send_frame(const CanSocket& socket, const ExtendedFrame& frame) {
  return write_frame(socket.fd(), to_raw(frame));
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
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      write_line("Err reading next from rx " + errno_code(errno).message());
    }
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

SendErrorAction send_error_action(const BusError& error) {
  using Kind = SendErrorAction::Kind;
  return std::visit(
      [&error](const auto& kind) -> SendErrorAction {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, bus_error::TransmitTimeout> ||
                      std::is_same_v<K, bus_error::LostArbitration> ||
                      std::is_same_v<K, bus_error::NoAck>) {
          return {Kind::Complete, {}};
        } else if constexpr (std::is_same_v<K, bus_error::ControllerProblem>) {
          return {Kind::Report, "A controller problem occurred trying to send can message: " +
                                    to_string(kind.problem)};
        } else if constexpr (std::is_same_v<K, bus_error::BusOff> ||
                             std::is_same_v<K, bus_error::BusError>) {
          return {Kind::Fatal, "Fatal can bus error trying to send can frame: " + to_string(error)};
        } else if constexpr (std::is_same_v<K, bus_error::Unknown>) {
          return {Kind::Report,
                  "Unknown error happened trying to send can frame: " + to_string(error)};
        } else {
          static_assert(std::is_same_v<K, bus_error::ProtocolViolation> ||
                        std::is_same_v<K, bus_error::TransceiverError> ||
                        std::is_same_v<K, bus_error::Restarted> ||
                        std::is_same_v<K, bus_error::DecodingFailure>);
          return {Kind::Report, "Error happened trying to send can frame: " + to_string(error)};
        }
      },
      error);
}

void apply(const SendErrorAction& action) {
  switch (action.kind) {
    case SendErrorAction::Kind::Complete:
      return;
    case SendErrorAction::Kind::Report:
      write_line(action.text);
      return;
    case SendErrorAction::Kind::Fatal:
      crash_report::fatal(action.text);
  }
}

}  // namespace can_utils
