// The async SocketCAN link: a raw CAN socket made non-blocking and driven by the Asio reactor, or
// paced by a timer, so a task waiting for a frame or for room to send yields instead of holding a
// worker thread.
#include "can_utils/socketcan_utils.hpp"

#include <fcntl.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/async_result.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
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
  // Set for a paced link, whose descriptors belong to a reactor that nobody runs.
  std::optional<Pacing> pacing_;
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

// The next beat strictly after now.
std::chrono::steady_clock::time_point next_beat(const Pacing& pacing) {
  const auto now = std::chrono::steady_clock::now();
  if (now < pacing.origin) return pacing.origin;
  return pacing.origin + ((now - pacing.origin) / pacing.period + 1) * pacing.period;
}

// The reactor of paced links: their descriptors need one to exist, and as no thread ever waits on
// it, readiness of their sockets wakes nobody. Never destroyed: links may outlive static
// destruction.
asio::io_context& dormant_reactor() {
  static auto* context = new asio::io_context(1);
  return *context;
}

// Senders on several threads share one descriptor object; only the start of a wait touches it.
asio::awaitable<std::error_code> wait_writable(CanLink& link, asio::cancellation_state state) {
  if (cancelled(state)) throw_aborted();
  if (link.pacing_) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer beat(executor, next_beat(*link.pacing_));
    auto [ec] = co_await beat.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || cancelled(state)) throw_aborted();
    co_return std::error_code{};
  }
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

std::expected<std::shared_ptr<CanLink>, std::error_code> open_paced_can_link(std::string_view device,
                                                                             Pacing pacing) {
  const auto fd = open_bound_socket(device);
  if (!fd) return std::unexpected(fd.error());
  // Room for the frames of a whole beat on a busy bus: the kernel caps the request at twice its
  // rmem_max. Best effort; the default buffer still holds a beat of a real bus' frames.
  const int wanted = 1 << 20;
  ::setsockopt(*fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
  return adopt_can_socket(*fd, pacing);
}

std::expected<std::shared_ptr<CanLink>, std::error_code> adopt_can_socket(int fd, Pacing pacing) {
  auto link = adopt_can_socket(dormant_reactor().get_executor(), fd);
  if (link) (*link)->pacing_ = pacing;
  return link;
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
    asio::error_code ec;
    if (link.pacing_) {
      const auto executor = co_await asio::this_coro::executor;
      asio::steady_timer beat(executor, next_beat(*link.pacing_));
      std::tie(ec) = co_await beat.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    } else {
      std::tie(ec) = co_await link.rx_.async_wait(
          asio::posix::descriptor_base::wait_read,
          asio::experimental::as_tuple(asio::use_awaitable));
    }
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

RefusalEpisodes g_episodes;

// Every send passes this gate with a shared hold for the length of its write; send_last_frame
// takes it whole and never gives it back.
std::shared_timed_mutex g_send_gate;

enum class WriteOutcome { sent, refused, would_block };

[[noreturn]] void fatal_send_error(const std::string& reason) {
  crash_report::fatal("IO error happened trying to send can frame: " + reason);
}

// One write call per frame: the kernel takes it whole or not at all, so concurrent senders never
// split each other's frames.
WriteOutcome write_once(CanLink& link, const can_frame& raw) {
  const std::shared_lock pass(g_send_gate);
  for (;;) {
    const ssize_t n = ::write(link.tx_.native_handle(), &raw, sizeof raw);
    if (n == static_cast<ssize_t>(sizeof raw)) return WriteOutcome::sent;
    const int err = n < 0 ? errno : EIO;
    if (err == EINTR) continue;
    if (err == ENOBUFS) return WriteOutcome::refused;
    if (err == EAGAIN || err == EWOULDBLOCK) return WriteOutcome::would_block;
    fatal_send_error(errno_code(err).message());
  }
}

}  // namespace

bool RefusalEpisodes::refused() {
  if (refusing_.load()) return false;
  const std::lock_guard lock(mutex_);
  if (refusing_.load()) return false;
  dropped_at_start_ = total_dropped_.load();
  refusing_.store(true);
  return true;
}

void RefusalEpisodes::dropped() noexcept { total_dropped_.fetch_add(1); }

std::optional<std::uint64_t> RefusalEpisodes::accepted() {
  // The common case, every frame while the bus takes them, costs one load.
  if (!refusing_.load()) return std::nullopt;
  const std::lock_guard lock(mutex_);
  if (!refusing_.load()) return std::nullopt;
  refusing_.store(false);
  return total_dropped_.load() - dropped_at_start_;
}

std::uint64_t send_frames_dropped() noexcept { return g_episodes.total_dropped(); }

asio::awaitable<SendResult> send_frame(CanLink& link, const ExtendedFrame& frame) {
  const can_frame raw = to_raw(frame);
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  for (;;) {
    switch (write_once(link, raw)) {
      case WriteOutcome::sent:
        co_return SendResult{true, false, g_episodes.accepted()};
      case WriteOutcome::refused: {
        const bool started = g_episodes.refused();
        g_episodes.dropped();
        co_return SendResult{false, started, std::nullopt};
      }
      case WriteOutcome::would_block:
        break;
    }
    // The send buffer is full: wait until the kernel has room, then write again.
    if (const std::error_code ec = co_await wait_writable(link, state)) {
      fatal_send_error(ec.message());
    }
  }
}

asio::awaitable<SendResult> send_frame(CanLink& link, const ExtendedFrame& frame,
                                       std::chrono::milliseconds retry_for,
                                       std::chrono::milliseconds retry_every) {
  const can_frame raw = to_raw(frame);
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  const auto give_up_at = std::chrono::steady_clock::now() + retry_for;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  SendResult result;
  for (;;) {
    switch (write_once(link, raw)) {
      case WriteOutcome::sent:
        result.sent = true;
        result.episode_ended = g_episodes.accepted();
        co_return result;
      case WriteOutcome::refused:
        if (g_episodes.refused()) result.episode_started = true;
        if (std::chrono::steady_clock::now() >= give_up_at) {
          g_episodes.dropped();
          co_return result;
        }
        timer.expires_after(retry_every);
        co_await timer.async_wait(asio::use_awaitable);
        continue;
      case WriteOutcome::would_block:
        break;
    }
    if (const std::error_code ec = co_await wait_writable(link, state)) {
      fatal_send_error(ec.message());
    }
  }
}

bool send_last_frame(CanLink& link, const ExtendedFrame& frame,
                     std::chrono::milliseconds limit) noexcept {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Held until the process ends, whether or not it was had in time: a send still in its write
  // after the limit is one the caller cannot wait for.
  [[maybe_unused]] const bool closed = g_send_gate.try_lock_until(deadline);
  const can_frame raw = to_raw(frame);
  for (;;) {
    const ssize_t n = ::write(link.tx_.native_handle(), &raw, sizeof raw);
    if (n == static_cast<ssize_t>(sizeof raw)) return true;
    if (n >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd fd{link.tx_.native_handle(), POLLOUT, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
    }
  }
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
