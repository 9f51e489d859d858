// The CAN link's read and send paths, driven over a local datagram socket pair in place of a CAN
// socket (this runs on machines without a CAN stack), and its open failures. The real kernel CAN
// stack is exercised by the VM suite.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "can_utils/socketcan_utils.hpp"
#include "tests/support/death_test_style.hpp"
#include "tests/support/kernel_timestamps.hpp"
#include "tests/unit/candump_frame.hpp"
#include "tests/unit/run_task.hpp"

// Counts this thread's heap allocations through the global operator new, which is where Asio's
// coroutine frames and operations go when its per-thread cache has no block for them.
namespace {
thread_local long t_allocations = 0;
}  // namespace
// GCC flags free() on memory from operator new, not knowing both are replaced here together.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  ++t_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using can_utils::CanLink;
using dalvane::test::frame;
using dalvane::test::run_task;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A link on one end of a SOCK_SEQPACKET pair (datagrams, like a CAN socket) and the bare peer.
struct LinkPair {
  std::shared_ptr<CanLink> link;
  Fd peer;
};

LinkPair make_pair(asio::io_context& io, int send_buffer = 0) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::system_error(errno, std::system_category(), "socketpair");
  }
  if (send_buffer > 0) {
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  }
  auto link = can_utils::adopt_can_socket(io.get_executor(), fds[0]);
  if (!link) throw std::system_error(link.error(), "adopt_can_socket");
  return {std::move(*link), Fd(fds[1])};
}

can_frame raw(canid_t id, std::vector<std::uint8_t> data) {
  can_frame f{};
  f.can_id = id;
  f.can_dlc = static_cast<std::uint8_t>(data.size());
  // An empty vector's data() may be null, which memcpy must not get even for 0 bytes.
  if (!data.empty()) std::memcpy(f.data, data.data(), data.size());
  return f;
}

void peer_write(const Fd& peer, const void* bytes, std::size_t size) {
  ASSERT_EQ(::write(peer.get(), bytes, size), static_cast<ssize_t>(size)) << std::strerror(errno);
}
void peer_write(const Fd& peer, const can_frame& f) { peer_write(peer, &f, sizeof f); }

// One datagram from the peer; its size tells whether exactly one whole frame was written.
ssize_t peer_read(const Fd& peer, can_frame& f) {
  std::uint8_t buffer[2 * sizeof(can_frame)];
  const ssize_t n = ::read(peer.get(), buffer, sizeof buffer);
  if (n > 0) std::memcpy(&f, buffer, std::min<std::size_t>(n, sizeof f));
  return n;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "unterminated line in: " << text;
  return out;
}

TEST(OpenCanLink, FailuresCarryTheOperatingSystemError) {
  struct Case {
    std::string device;
    int error;
    std::string text;
  };
  const Case cases[] = {
      {"dalvane-none0", ENODEV, "No such device"},
      {std::string("vcan0\0x", 7), EINVAL, "Invalid argument"},
      {std::string("\0", 1), EINVAL, "Invalid argument"},
      {"a-name-longer-than-ifnamsiz", ENODEV, "No such device"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    const auto link = can_utils::open_can_link(io.get_executor(), c.device);
    ASSERT_FALSE(link) << c.device;
    EXPECT_EQ(link.error(), std::error_code(c.error, std::system_category())) << c.device;
    EXPECT_EQ(link.error().message(), c.text);
  }
}

TEST(ReadNextDataFrame, ReturnsDataFramesSkipsRemoteAndReportsErrorFrames) {
  asio::io_context io;
  auto pair = make_pair(io);
  peer_write(pair.peer, raw(0x0105C3B0 | CAN_EFF_FLAG | CAN_RTR_FLAG, {}));
  peer_write(pair.peer, raw(CAN_ERR_FLAG | 0x4, {0x00, 0x10, 0, 0, 0, 0, 0, 0}));
  peer_write(pair.peer, raw(0x123, {0x11}));
  peer_write(pair.peer, raw(0x0105C3B1 | CAN_EFF_FLAG, {1, 2, 3}));
  peer_write(pair.peer, raw(0x123 | CAN_RTR_FLAG, {}));

  testing::internal::CaptureStderr();
  const auto [standard, extended] =
      run_task(io, [&]() -> asio::awaitable<std::pair<can_frame, can_frame>> {
        auto a = co_await can_utils::read_next_data_frame(*pair.link);
        auto b = co_await can_utils::read_next_data_frame(*pair.link);
        co_return std::pair{a, b};
      }());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Got err frame from can bus: CanErrorFrame { 20000004#00 10 00 00 00 00 00 00 }\n");

  EXPECT_EQ(standard.can_id, 0x123u);
  EXPECT_EQ(standard.can_dlc, 1);
  EXPECT_EQ(standard.data[0], 0x11);
  EXPECT_EQ(extended.can_id, 0x0105C3B1u | CAN_EFF_FLAG);
  EXPECT_EQ(extended.can_dlc, 3);
  EXPECT_EQ(dalvane::test::candump(*can_utils::from_raw(extended)), "0105C3B1#010203");
}

TEST(ReadNextDataFrame, WaitingYieldsTheOnlyWorkerThread) {
  // One thread: if the read held it, the timer that produces the frame could never run.
  asio::io_context io;
  auto pair = make_pair(io);
  const can_frame got = run_task(io, [&]() -> asio::awaitable<can_frame> {
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          co_await sleep_for(50ms);
          peer_write(pair.peer, raw(0x0105C3B3 | CAN_EFF_FLAG, {9}));
        },
        asio::detached);
    co_return co_await can_utils::read_next_data_frame(*pair.link);
  }());
  EXPECT_EQ(got.can_id, 0x0105C3B3u | CAN_EFF_FLAG);
}

// The plain socket's batch read takes everything queued in one call, each frame with the time it
// reached the socket rather than the time it was read; remote frames, error frames and short
// datagrams are handled as the link's reader handles them.
TEST(ReceiveBatch, TakesWhatIsQueuedWithTheTimeEachFrameArrived) {
  SKIP_WITHOUT_KERNEL_TIMESTAMPS();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  const Fd peer(fds[1]);
  auto socket = can_utils::adopt_plain_socket(fds[0]);
  ASSERT_TRUE(socket);
  can_utils::ReceiveBatch batch;

  using Clock = std::chrono::steady_clock;
  EXPECT_FALSE(batch.receive(*socket));
  EXPECT_TRUE(batch.frames().empty()) << "an empty socket yields nothing and does not wait";

  const auto first_at = Clock::now();
  peer_write(peer, raw(0x0105C3B1 | CAN_EFF_FLAG, {1}));
  peer_write(peer, raw(0x0105C3B0 | CAN_EFF_FLAG | CAN_RTR_FLAG, {}));
  std::this_thread::sleep_for(50ms);
  const auto second_at = Clock::now();
  peer_write(peer, raw(CAN_ERR_FLAG | 0x4, {0x00, 0x10, 0, 0, 0, 0, 0, 0}));
  const std::uint8_t stub[3] = {1, 2, 3};
  peer_write(peer, stub, sizeof stub);
  peer_write(peer, raw(0x123, {0x11}));
  std::this_thread::sleep_for(50ms);

  testing::internal::CaptureStderr();
  const auto read_at = Clock::now();
  EXPECT_FALSE(batch.receive(*socket));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Got err frame from can bus: CanErrorFrame { 20000004#00 10 00 00 00 00 00 00 }\n"
            "Err reading next from rx Input/output error\n");
  const auto frames = batch.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].frame.can_id, 0x0105C3B1u | CAN_EFF_FLAG);
  EXPECT_EQ(frames[1].frame.can_id, 0x123u);
  EXPECT_EQ(frames[1].frame.data[0], 0x11);
  // Generous bounds for a busy machine; the read came 50 ms after the last write.
  EXPECT_GE(frames[0].time, first_at - kWallClockCorrection);
  EXPECT_LT(frames[0].time, second_at + kWallClockCorrection);
  EXPECT_GE(frames[1].time, second_at - kWallClockCorrection);
  EXPECT_LT(frames[1].time, read_at - 25ms) << "the time of the read, not of the arrival";
}

// More than one call's worth: the first call says so, the next takes the rest; and reading
// allocates nothing after the first call.
TEST(ReceiveBatch, FullBatchSaysMoreMayWaitAndAllocatesNothing) {
  SKIP_WITHOUT_KERNEL_TIMESTAMPS();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
  const Fd peer(fds[1]);
  const int buffer = 1 << 20;
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  auto socket = can_utils::adopt_plain_socket(fds[0]);
  ASSERT_TRUE(socket);
  can_utils::ReceiveBatch batch;
  constexpr std::size_t kFrames = can_utils::ReceiveBatch::kCapacity + 10;
  for (std::size_t i = 0; i < kFrames; ++i) {
    peer_write(peer, raw((0x0105C300 + static_cast<canid_t>(i)) | CAN_EFF_FLAG, {}));
  }
  const long before = t_allocations;
  EXPECT_TRUE(batch.receive(*socket));
  ASSERT_EQ(batch.frames().size(), can_utils::ReceiveBatch::kCapacity);
  EXPECT_EQ(batch.frames().back().frame.can_id,
            (0x0105C300u + can_utils::ReceiveBatch::kCapacity - 1) | CAN_EFF_FLAG);
  EXPECT_FALSE(batch.receive(*socket));
  ASSERT_EQ(batch.frames().size(), 10u);
  EXPECT_EQ(batch.frames().back().frame.can_id, (0x0105C300u + kFrames - 1) | CAN_EFF_FLAG);
  EXPECT_EQ(t_allocations - before, 0);
}

TEST(ReadNextDataFrame, TimeLimitEndsTheWaitAndLosesNothing) {
  asio::io_context io;
  auto pair = make_pair(io);
  for (int threads : {1, 2}) {
    const auto first = run_task(
        io,
        [&]() -> asio::awaitable<std::size_t> {
          auto r = co_await (can_utils::read_next_data_frame(*pair.link) || sleep_for(50ms));
          co_return r.index();
        }(),
        threads);
    EXPECT_EQ(first, 1u) << "the time limit should win on an empty socket";

    peer_write(pair.peer, raw(0x0105C3B4 | CAN_EFF_FLAG, {static_cast<std::uint8_t>(threads)}));
    const auto second = run_task(
        io,
        [&]() -> asio::awaitable<can_frame> {
          auto r = co_await (can_utils::read_next_data_frame(*pair.link) || sleep_for(10s));
          if (r.index() != 0) throw std::runtime_error("frame not read");
          co_return std::get<0>(r);
        }(),
        threads);
    EXPECT_EQ(second.can_id, 0x0105C3B4u | CAN_EFF_FLAG);
    EXPECT_EQ(second.data[0], threads);
  }
}

TEST(ReadNextDataFrame, EndOfStreamIsReportedAndTheWaitGoesOn) {
  asio::io_context io;
  auto pair = make_pair(io);
  pair.peer.reset();
  testing::internal::CaptureStderr();
  const auto winner = run_task(io, [&]() -> asio::awaitable<std::size_t> {
    auto r = co_await (can_utils::read_next_data_frame(*pair.link) || sleep_for(100ms));
    co_return r.index();
  }());
  const auto output = lines(testing::internal::GetCapturedStderr());
  EXPECT_EQ(winner, 1u);
  ASSERT_FALSE(output.empty());
  for (const auto& line : output) EXPECT_EQ(line, "None from rx.next(), why?");
}

TEST(ReadNextDataFrame, ShortDatagramIsReportedAndSkipped) {
  asio::io_context io;
  auto pair = make_pair(io);
  const std::uint8_t stub[3] = {1, 2, 3};
  peer_write(pair.peer, stub, sizeof stub);
  peer_write(pair.peer, raw(0x0105C3B5 | CAN_EFF_FLAG, {}));
  testing::internal::CaptureStderr();
  const can_frame got = run_task(io, can_utils::read_next_data_frame(*pair.link));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Err reading next from rx Input/output error\n");
  EXPECT_EQ(got.can_id, 0x0105C3B5u | CAN_EFF_FLAG);
  EXPECT_EQ(got.can_dlc, 0);
}

// The CAN handler reads many frames a second; after the first, reading one must not touch the
// heap, whether the frame was already queued or the read had to wait for it.
TEST(ReadNextDataFrame, NoHeapAllocationPerFrame) {
  asio::io_context io;
  auto pair = make_pair(io);
  const can_frame f = raw(0x0105C3B1 | CAN_EFF_FLAG, {1, 2, 3});
  for (int i = 0; i < 30; ++i) peer_write(pair.peer, f);
  std::promise<void> start_writer;
  std::thread writer([&] {
    start_writer.get_future().wait();
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_for(2ms);
      peer_write(pair.peer, f);
    }
  });

  long cold = 0, queued = 0, waited = 0;
  run_task(io, [&]() -> asio::awaitable<void> {
    long before = t_allocations;
    co_await can_utils::read_next_data_frame(*pair.link);
    cold = t_allocations - before;
    for (int i = 0; i < 9; ++i) co_await can_utils::read_next_data_frame(*pair.link);
    before = t_allocations;
    for (int i = 0; i < 20; ++i) co_await can_utils::read_next_data_frame(*pair.link);
    queued = t_allocations - before;

    start_writer.set_value();
    for (int i = 0; i < 5; ++i) co_await can_utils::read_next_data_frame(*pair.link);
    before = t_allocations;
    for (int i = 0; i < 25; ++i) co_await can_utils::read_next_data_frame(*pair.link);
    waited = t_allocations - before;
  }());
  writer.join();
  EXPECT_GT(cold, 0) << "the counter does not see the runtime's allocations; this test is blind";
  EXPECT_EQ(queued, 0);
  EXPECT_EQ(waited, 0);
}

TEST(SendFrame, WritesOneWholeRawFrame) {
  asio::io_context io;
  auto pair = make_pair(io);
  run_task(io, can_utils::send_frame(*pair.link, frame("0105C3B1#0A0B0C")));
  can_frame got{};
  ASSERT_EQ(peer_read(pair.peer, got), static_cast<ssize_t>(sizeof got));
  EXPECT_EQ(got.can_id, 0x8105C3B1u);
  EXPECT_EQ(got.can_dlc, 3);
  const std::uint8_t expected[8] = {0x0A, 0x0B, 0x0C, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(got.data, expected, 8), 0);
}

// Several senders and one reader on two worker threads; the peer drains only after the senders
// have filled the socket, so every sender meets a full buffer and must wait without holding a
// thread, and every frame must still arrive whole, once, in each sender's order.
TEST(SendFrame, ConcurrentSendersWaitForRoomAndLoseNothing) {
  constexpr int kSenders = 6;
  constexpr int kFramesEach = 150;
  constexpr int kIncoming = 40;
  asio::io_context io;
  auto pair = make_pair(io, 4096);

  std::atomic<int> sent = 0;
  std::atomic<int> ticks = 0;
  std::atomic<bool> stop_ticking = false;
  std::promise<void> stalled;
  std::vector<can_frame> drained;
  std::thread drainer([&] {
    stalled.get_future().wait();
    const timeval limit{30, 0};  // a lost frame fails the test instead of hanging it
    ::setsockopt(pair.peer.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    for (int i = 0; i < kIncoming; ++i)
      peer_write(pair.peer, raw((0x0105C300 + i) | CAN_EFF_FLAG, {}));
    can_frame f;
    ssize_t n;
    while (static_cast<int>(drained.size()) < kSenders * kFramesEach &&
           (n = peer_read(pair.peer, f)) > 0) {
      EXPECT_EQ(n, static_cast<ssize_t>(sizeof f));
      drained.push_back(f);
    }
  });

  const auto received = run_task(
      io,
      [&]() -> asio::awaitable<std::vector<can_frame>> {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
              while (!stop_ticking) {
                co_await sleep_for(5ms);
                ++ticks;
              }
            },
            asio::detached);
        for (int s = 0; s < kSenders; ++s) {
          asio::co_spawn(
              ex,
              [&, s]() -> asio::awaitable<void> {
                for (int i = 0; i < kFramesEach; ++i) {
                  const std::uint8_t payload[3] = {static_cast<std::uint8_t>(s),
                                                   static_cast<std::uint8_t>(i >> 8),
                                                   static_cast<std::uint8_t>(i)};
                  co_await can_utils::send_frame(
                      *pair.link, can_utils::ExtendedFrame::make({1, 5, 0xC3, 0x12}, payload));
                  ++sent;
                }
              },
              asio::detached);
        }

        // Backpressure first: the senders stop short while the workers stay free for the timer.
        co_await sleep_for(300ms);
        const int sent_while_full = sent;
        const int ticks_while_full = ticks;
        EXPECT_LT(sent_while_full, kSenders * kFramesEach) << "the buffer never filled";
        EXPECT_GE(ticks_while_full, 10) << "waiting senders held the worker threads";
        stalled.set_value();

        std::vector<can_frame> frames;
        for (int i = 0; i < kIncoming; ++i) {
          frames.push_back(co_await can_utils::read_next_data_frame(*pair.link));
        }
        while (sent < kSenders * kFramesEach) co_await sleep_for(5ms);
        stop_ticking = true;
        co_return frames;
      }(),
      2);
  drainer.join();

  ASSERT_EQ(received.size(), static_cast<std::size_t>(kIncoming));
  for (int i = 0; i < kIncoming; ++i)
    EXPECT_EQ(received[i].can_id, (0x0105C300u + i) | CAN_EFF_FLAG);

  ASSERT_EQ(drained.size(), static_cast<std::size_t>(kSenders * kFramesEach));
  std::map<int, int> next_of_sender;
  for (const auto& f : drained) {
    ASSERT_EQ(f.can_id, 0x8105C312u);
    ASSERT_EQ(f.can_dlc, 3);
    const int s = f.data[0];
    const int i = f.data[1] << 8 | f.data[2];
    EXPECT_EQ(i, next_of_sender[s]) << "sender " << s << " out of order or duplicated";
    next_of_sender[s] = i + 1;
  }
  for (int s = 0; s < kSenders; ++s) EXPECT_EQ(next_of_sender[s], kFramesEach) << "sender " << s;
}

// What one write call comes to, by its result.
TEST(WriteOutcome, ByTheResultOfTheWrite) {
  using can_utils::SendOutcome;
  struct Case {
    ssize_t written;
    int error;
    SendOutcome outcome;
  };
  const Case cases[] = {
      {static_cast<ssize_t>(sizeof(can_frame)), 0, SendOutcome::sent},
      {-1, ENOBUFS, SendOutcome::refused},
      {-1, EAGAIN, SendOutcome::would_block},
      {-1, EWOULDBLOCK, SendOutcome::would_block},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(can_utils::write_outcome(c.written, c.error), c.outcome);
  }
}

TEST(WriteOutcomeDeathTest, AnyOtherFailureIsFatalWithItsText) {
  use_threadsafe_death_tests();
  struct Case {
    ssize_t written;
    int error;
    const char* text;
  };
  const Case cases[] = {
      {-1, ENETDOWN, "IO error happened trying to send can frame: Network is down"},
      {-1, EIO, "IO error happened trying to send can frame: Input/output error"},
      {-1, ENXIO, "IO error happened trying to send can frame: No such device or address"},
      {5, 0, "IO error happened trying to send can frame: Input/output error"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(can_utils::write_outcome(c.written, c.error), testing::ExitedWithCode(101), c.text);
  }
}

// The plain socket's send writes one whole frame and never waits: a full send buffer is "would
// block".
TEST(SendFrame, PlainSocketSendsOrSaysItWouldBlock) {
  SKIP_WITHOUT_KERNEL_TIMESTAMPS();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
  const Fd peer(fds[1]);
  auto socket = can_utils::adopt_plain_socket(fds[0]);
  ASSERT_TRUE(socket);
  EXPECT_EQ(can_utils::send_frame(*socket, frame("0105C3B1#0A0B0C")), can_utils::SendOutcome::sent);
  can_frame got{};
  ASSERT_EQ(peer_read(peer, got), static_cast<ssize_t>(sizeof got));
  EXPECT_EQ(got.can_id, 0x8105C3B1u);
  EXPECT_EQ(got.can_dlc, 3);

  can_utils::SendOutcome outcome = can_utils::SendOutcome::sent;
  for (int i = 0; i < 100000 && outcome == can_utils::SendOutcome::sent; ++i) {
    outcome = can_utils::send_frame(*socket, frame("0105C312#01"));
  }
  EXPECT_EQ(outcome, can_utils::SendOutcome::would_block);
}

TEST(SendFrameDeathTest, IoErrorIsFatal) {
  use_threadsafe_death_tests();
  EXPECT_EXIT(
      {
        std::signal(SIGPIPE, SIG_IGN);  // a CAN socket never raises it; the stand-in would
        asio::io_context io;
        auto pair = make_pair(io);
        pair.peer.reset();
        run_task(io, can_utils::send_frame(*pair.link, frame("0105C3B1#01")));
      },
      testing::ExitedWithCode(101), "IO error happened trying to send can frame: Broken pipe");
}

}  // namespace

namespace {

// The lines an episode record reports, in the order it reported them.
std::mutex g_lines_mutex;
std::vector<std::string> g_lines;
void record_start() {
  std::lock_guard lock(g_lines_mutex);
  g_lines.push_back("start");
}
void record_end(std::uint64_t dropped) {
  std::lock_guard lock(g_lines_mutex);
  g_lines.push_back("end " + std::to_string(dropped));
}
std::vector<std::string> take_lines() {
  std::lock_guard lock(g_lines_mutex);
  return std::exchange(g_lines, {});
}

// Refusal episodes: a sequence of send outcomes and what it reports.
TEST(RefusalEpisodes, StartOnceEndOnceWithTheDropsInBetween) {
  enum Step { refused_and_dropped, refused_then_retried, accepted };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"accepted only", {accepted, accepted}, {}},
      {"one episode",
       {accepted, refused_and_dropped, refused_and_dropped, refused_and_dropped, accepted,
        accepted},
       {"start", "end 3"}},
      {"a retried frame that went through dropped nothing",
       {refused_then_retried, accepted},
       {"start", "end 0"}},
      {"two episodes count apart",
       {refused_and_dropped, accepted, refused_and_dropped, refused_and_dropped, accepted},
       {"start", "end 1", "start", "end 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    take_lines();
    can_utils::RefusalEpisodes episodes(record_start, record_end);
    std::uint64_t drops = 0;
    for (const Step step : c.steps) {
      if (step == accepted) {
        episodes.accepted();
      } else {
        episodes.refused(step == refused_and_dropped);
        drops += step == refused_and_dropped;
      }
    }
    EXPECT_EQ(take_lines(), c.lines);
    EXPECT_EQ(episodes.total_dropped(), drops);
  }
}

// Senders on several threads, some refused and some accepted at the same moments, as on a bus
// that takes frames now and then: the lines alternate, start first, and every drop is counted in
// an episode that some later accept reports.
TEST(RefusalEpisodes, AcceptsRacingRefusalsKeepTheLinesInOrderAndCountEveryDrop) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  take_lines();
  can_utils::RefusalEpisodes episodes(record_start, record_end);
  std::atomic<std::uint64_t> refusals = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if ((i + t) % 3 == 0) {
          episodes.accepted();
        } else {
          episodes.refused(true);
          ++refusals;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  episodes.accepted();  // ends the last episode, if one is open
  const auto lines = take_lines();
  ASSERT_FALSE(lines.empty());
  std::uint64_t reported = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i % 2 == 0) {
      ASSERT_EQ(lines[i], "start") << i;
    } else {
      ASSERT_TRUE(lines[i].starts_with("end ")) << i;
      reported += std::stoull(lines[i].substr(4));
    }
  }
  EXPECT_EQ(lines.size() % 2, 0u);
  EXPECT_EQ(reported, episodes.total_dropped());
  EXPECT_EQ(episodes.total_dropped(), refusals.load());
}

}  // namespace
