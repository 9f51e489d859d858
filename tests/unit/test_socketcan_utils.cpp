// The socket layer's read and send paths, driven over a local socket pair in place of a CAN socket
// (this runs on machines without a CAN stack), and its open failures. The real kernel CAN stack
// is exercised by the VM suite.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "can_utils/socketcan_utils.hpp"
#include "tests/support/count_allocations.hpp"
#include "tests/support/death_test_style.hpp"
#include "tests/support/kernel_timestamps.hpp"
#include "tests/support/socket_pair.hpp"
#include "tests/unit/candump_frame.hpp"

// This thread's heap allocations: the threads of a test that only write must not count.
namespace {
thread_local long t_allocations = 0;
}  // namespace
void dalvane::test::on_allocation() noexcept { ++t_allocations; }

namespace {

using namespace std::chrono_literals;
using can_utils::ReceiveBatch;
using can_utils::SendOutcome;
using dalvane::test::frame;
using dalvane::test::SocketPair;
using Clock = std::chrono::steady_clock;

can_frame raw(canid_t id, std::vector<std::uint8_t> data) {
  can_frame f{};
  f.can_id = id;
  f.can_dlc = static_cast<std::uint8_t>(data.size());
  // An empty vector's data() may be null, which memcpy must not get even for 0 bytes.
  if (!data.empty()) std::memcpy(f.data, data.data(), data.size());
  return f;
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

// The next data frame, waiting at most `limit`, as a reader on its own schedule takes them: wait
// until readable, then a batch. Frames of a batch beyond the first stay in `pending`.
struct Reader {
  ReceiveBatch batch;
  std::vector<can_frame> pending;

  std::optional<can_frame> next(const can_utils::CanSocket& socket,
                                std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (pending.empty()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() < 0 || !can_utils::wait_readable(socket, left)) return std::nullopt;
      for (bool more = true; more;) {
        more = batch.receive(socket);
        for (const auto& f : batch.frames()) pending.push_back(f.frame);
      }
    }
    const can_frame f = pending.front();
    pending.erase(pending.begin());
    return f;
  }
};

TEST(OpenCanSocket, FailuresCarryTheOperatingSystemError) {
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    const auto with_times = can_utils::open_can_socket(c.device);
    ASSERT_FALSE(with_times);
    EXPECT_EQ(with_times.error(), std::error_code(c.error, std::system_category()));
    EXPECT_EQ(with_times.error().message(), c.text);
    const auto plain = can_utils::open_raw_can_socket(c.device);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), std::error_code(c.error, std::system_category()));
    EXPECT_EQ(plain.error().message(), c.text);
  }
}

TEST(ReceiveBatch, KeepsDataFramesSkipsRemoteAndReportsErrorFrames) {
  SKIP_WITHOUT_KERNEL_TIMESTAMPS();
  auto pair = SocketPair::open_or_throw();
  ASSERT_TRUE(pair.peer_send(raw(0x0105C3B0 | CAN_EFF_FLAG | CAN_RTR_FLAG, {})));
  ASSERT_TRUE(pair.peer_send(raw(CAN_ERR_FLAG | 0x4, {0x00, 0x10, 0, 0, 0, 0, 0, 0})));
  ASSERT_TRUE(pair.peer_send(raw(0x123, {0x11})));
  ASSERT_TRUE(pair.peer_send(raw(0x0105C3B1 | CAN_EFF_FLAG, {1, 2, 3})));
  ASSERT_TRUE(pair.peer_send(raw(0x123 | CAN_RTR_FLAG, {})));

  testing::internal::CaptureStderr();
  ReceiveBatch batch;
  EXPECT_FALSE(batch.receive(pair.socket()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Got err frame from can bus: CanErrorFrame { 20000004#00 10 00 00 00 00 00 00 }\n");

  const auto frames = batch.frames();
  ASSERT_EQ(frames.size(), 2u);
  const can_frame& standard = frames[0].frame;
  const can_frame& extended = frames[1].frame;
  EXPECT_EQ(standard.can_id, 0x123u);
  EXPECT_EQ(standard.can_dlc, 1);
  EXPECT_EQ(standard.data[0], 0x11);
  EXPECT_EQ(extended.can_id, 0x0105C3B1u | CAN_EFF_FLAG);
  EXPECT_EQ(extended.can_dlc, 3);
  EXPECT_EQ(dalvane::test::candump(*can_utils::from_raw(extended)), "0105C3B1#010203");
  EXPECT_FALSE(batch.device_gone());
}

// Each frame with the time it reached the socket rather than the time it was read; remote frames,
// error frames and short datagrams handled as above.
TEST(ReceiveBatch, TakesWhatIsQueuedWithTheTimeEachFrameArrived) {
  SKIP_WITHOUT_KERNEL_TIMESTAMPS();
  auto pair = SocketPair::open_or_throw();
  ReceiveBatch batch;

  EXPECT_FALSE(batch.receive(pair.socket()));
  EXPECT_TRUE(batch.frames().empty()) << "an empty socket yields nothing and does not wait";

  const auto first_at = Clock::now();
  ASSERT_TRUE(pair.peer_send(raw(0x0105C3B1 | CAN_EFF_FLAG, {1})));
  ASSERT_TRUE(pair.peer_send(raw(0x0105C3B0 | CAN_EFF_FLAG | CAN_RTR_FLAG, {})));
  std::this_thread::sleep_for(50ms);
  const auto second_at = Clock::now();
  ASSERT_TRUE(pair.peer_send(raw(CAN_ERR_FLAG | 0x4, {0x00, 0x10, 0, 0, 0, 0, 0, 0})));
  const std::uint8_t stub[3] = {1, 2, 3};
  ASSERT_TRUE(pair.peer_send(stub, sizeof stub));
  ASSERT_TRUE(pair.peer_send(raw(0x123, {0x11})));
  std::this_thread::sleep_for(50ms);

  testing::internal::CaptureStderr();
  const auto read_at = Clock::now();
  EXPECT_FALSE(batch.receive(pair.socket()));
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
  auto pair = SocketPair::open_or_throw(SOCK_DGRAM);
  ASSERT_FALSE(pair.set_receive_buffer(1 << 20));
  const long before_construction = t_allocations;
  ReceiveBatch batch;
  EXPECT_GT(t_allocations - before_construction, 0)
      << "the counter does not see the batch's buffers being allocated; this test is blind";
  constexpr std::size_t kFrames = ReceiveBatch::kCapacity + 10;
  for (std::size_t i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(pair.peer_send(raw((0x0105C300 + static_cast<canid_t>(i)) | CAN_EFF_FLAG, {})));
  }
  const long before = t_allocations;
  EXPECT_TRUE(batch.receive(pair.socket()));
  ASSERT_EQ(batch.frames().size(), ReceiveBatch::kCapacity);
  EXPECT_EQ(batch.frames()[ReceiveBatch::kCapacity - 1].frame.can_id,
            (0x0105C300u + ReceiveBatch::kCapacity - 1) | CAN_EFF_FLAG);
  EXPECT_FALSE(batch.receive(pair.socket()));
  ASSERT_EQ(batch.frames().size(), 10u);
  EXPECT_EQ(batch.frames()[9].frame.can_id, (0x0105C300u + kFrames - 1) | CAN_EFF_FLAG);
  EXPECT_EQ(t_allocations - before, 0);
}

// A reader takes many frames a second; reading one must not touch the heap, whether the frame
// was already queued or the reader had to wait for it.
TEST(ReceiveBatch, NoHeapAllocationPerFrame) {
  SKIP_WITHOUT_KERNEL_TIMESTAMPS();
  auto pair = SocketPair::open_or_throw();
  const can_frame f = raw(0x0105C3B1 | CAN_EFF_FLAG, {1, 2, 3});
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(pair.peer_send(f));
  std::promise<void> start_writer;
  std::thread writer([&] {
    start_writer.get_future().wait();
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_for(2ms);
      pair.peer_send(f);
    }
  });

  long cold = t_allocations;
  ReceiveBatch batch;
  cold = t_allocations - cold;
  std::size_t queued_frames = 0, waited_frames = 0;
  long before = t_allocations;
  while (queued_frames < 30) {
    batch.receive(pair.socket());
    queued_frames += batch.frames().size();
    if (batch.frames().empty()) break;
  }
  const long queued = t_allocations - before;

  start_writer.set_value();
  before = t_allocations;
  while (waited_frames < 30 && can_utils::wait_readable(pair.socket(), 10s)) {
    batch.receive(pair.socket());
    waited_frames += batch.frames().size();
  }
  const long waited = t_allocations - before;
  writer.join();
  EXPECT_GT(cold, 0) << "the counter does not see the batch's buffers being allocated; this test "
                        "is blind";
  EXPECT_EQ(queued_frames, 30u);
  EXPECT_EQ(waited_frames, 30u);
  EXPECT_EQ(queued, 0);
  EXPECT_EQ(waited, 0);
}

// The reader's wait: at most its limit on an empty socket, and nothing written meanwhile is lost.
TEST(WaitReadable, TimeLimitEndsTheWaitAndLosesNothing) {
  SKIP_WITHOUT_KERNEL_TIMESTAMPS();
  auto pair = SocketPair::open_or_throw();
  const auto start = Clock::now();
  EXPECT_FALSE(can_utils::wait_readable(pair.socket(), 50ms)) << "nothing was written";
  EXPECT_GE(Clock::now() - start, 45ms) << "the wait ended long before its limit";

  ASSERT_TRUE(pair.peer_send(raw(0x0105C3B4 | CAN_EFF_FLAG, {7})));
  Reader reader;
  const auto got = reader.next(pair.socket(), 10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->can_id, 0x0105C3B4u | CAN_EFF_FLAG);
  EXPECT_EQ(got->data[0], 7);
}

// A frame written by another thread while the reader waits ends its wait.
TEST(WaitReadable, AFrameArrivingEndsTheWait) {
  SKIP_WITHOUT_KERNEL_TIMESTAMPS();
  auto pair = SocketPair::open_or_throw();
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    pair.peer_send(raw(0x0105C3B3 | CAN_EFF_FLAG, {9}));
  });
  const auto start = Clock::now();
  const bool readable = can_utils::wait_readable(pair.socket(), 30s);
  const auto waited = Clock::now() - start;
  writer.join();
  ASSERT_TRUE(readable);
  EXPECT_LT(waited, 20s) << "the wait went on to its limit";
  ReceiveBatch batch;
  batch.receive(pair.socket());
  ASSERT_EQ(batch.frames().size(), 1u);
  EXPECT_EQ(batch.frames()[0].frame.can_id, 0x0105C3B3u | CAN_EFF_FLAG);
}

// An ended stream reads empty for ever: each call reports it once and takes nothing.
TEST(ReceiveBatch, EndOfStreamIsReportedAtEveryCall) {
  SKIP_WITHOUT_KERNEL_TIMESTAMPS();
  auto pair = SocketPair::open_or_throw();
  pair.close_peer();
  ReceiveBatch batch;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(batch.receive(pair.socket()));
  EXPECT_TRUE(batch.frames().empty());
  EXPECT_FALSE(batch.receive(pair.socket()));
  EXPECT_TRUE(batch.frames().empty());
  const auto output = lines(testing::internal::GetCapturedStderr());
  EXPECT_EQ(output, std::vector<std::string>(2, "None from rx.next(), why?"));
  EXPECT_FALSE(batch.device_gone()) << "an ended stream is not a deleted interface";
}

TEST(ReceiveBatch, ShortDatagramIsReportedAndSkipped) {
  SKIP_WITHOUT_KERNEL_TIMESTAMPS();
  auto pair = SocketPair::open_or_throw();
  const std::uint8_t stub[3] = {1, 2, 3};
  ASSERT_TRUE(pair.peer_send(stub, sizeof stub));
  ASSERT_TRUE(pair.peer_send(raw(0x0105C3B5 | CAN_EFF_FLAG, {})));
  testing::internal::CaptureStderr();
  ReceiveBatch batch;
  EXPECT_FALSE(batch.receive(pair.socket()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Err reading next from rx Input/output error\n");
  ASSERT_EQ(batch.frames().size(), 1u);
  EXPECT_EQ(batch.frames()[0].frame.can_id, 0x0105C3B5u | CAN_EFF_FLAG);
  EXPECT_EQ(batch.frames()[0].frame.can_dlc, 0);
}

// Only ENODEV, the interface deleted, counts as the device gone: not an empty socket, not another
// read error. A local socket cannot fail with ENODEV; the VM suite deletes a vcan interface.
TEST(ReceiveBatch, DeviceGoneOnlyForADeletedInterface) {
  SKIP_WITHOUT_KERNEL_TIMESTAMPS();
  ReceiveBatch batch;
  {
    auto pair = SocketPair::open_or_throw();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(batch.receive(pair.socket()));  // EAGAIN
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "an empty socket is no error";
    EXPECT_FALSE(batch.device_gone());
  }
  {
    // A peer that closes with a frame of ours unread resets the connection: the next read fails
    // once with ECONNRESET.
    auto pair = SocketPair::open_or_throw();
    ASSERT_EQ(can_utils::send_frame(pair.socket(), frame("0105C312#01")), SendOutcome::sent);
    pair.close_peer();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(batch.receive(pair.socket()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Err reading next from rx Connection reset by peer\n");
    EXPECT_FALSE(batch.device_gone());
  }
  {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    const can_utils::CanSocket not_a_socket(fds[0]);
    const can_utils::CanSocket write_end(fds[1]);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(batch.receive(not_a_socket));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Err reading next from rx Socket operation on non-socket\n");
    EXPECT_FALSE(batch.device_gone());
  }
}

// Error frames for a reader of the bus' errors: data and remote frames are skipped, nothing queued
// is no frame and no report.
TEST(ReadErrorFrame, TakesErrorFramesOnly) {
  SKIP_WITHOUT_KERNEL_TIMESTAMPS();
  auto pair = SocketPair::open_or_throw();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(can_utils::read_error_frame(pair.socket()));
  ASSERT_TRUE(pair.peer_send(raw(0x0105C3B1 | CAN_EFF_FLAG, {1})));
  ASSERT_TRUE(pair.peer_send(raw(0x123 | CAN_RTR_FLAG, {})));
  ASSERT_TRUE(pair.peer_send(raw(CAN_ERR_FLAG | 0x4, {0x00, 0x10, 0, 0, 0, 0, 0, 0})));
  ASSERT_TRUE(pair.peer_send(raw(0x0105C3B2 | CAN_EFF_FLAG, {2})));
  ASSERT_TRUE(pair.peer_send(raw(CAN_ERR_FLAG | 0x20, {})));
  const auto first = can_utils::read_error_frame(pair.socket());
  const auto second = can_utils::read_error_frame(pair.socket());
  const auto none = can_utils::read_error_frame(pair.socket());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->can_id, CAN_ERR_FLAG | 0x4u);
  EXPECT_EQ(first->data[1], 0x10);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->can_id, CAN_ERR_FLAG | 0x20u);
  EXPECT_FALSE(none);
}

// A short datagram or an ended stream is reported and ends the call without a frame; a frame
// queued behind the short datagram is taken by the next call.
TEST(ReadErrorFrame, ShortDatagramAndEndOfStreamAreReported) {
  SKIP_WITHOUT_KERNEL_TIMESTAMPS();
  auto pair = SocketPair::open_or_throw();
  const std::uint8_t stub[3] = {1, 2, 3};
  ASSERT_TRUE(pair.peer_send(stub, sizeof stub));
  ASSERT_TRUE(pair.peer_send(raw(CAN_ERR_FLAG | 0x4, {0x00, 0x10, 0, 0, 0, 0, 0, 0})));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(can_utils::read_error_frame(pair.socket()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Err reading next from rx Input/output error\n");
  const auto behind = can_utils::read_error_frame(pair.socket());
  ASSERT_TRUE(behind);
  EXPECT_EQ(behind->can_id, CAN_ERR_FLAG | 0x4u);

  pair.close_peer();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(can_utils::read_error_frame(pair.socket()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "None from rx.next(), why?\n");
}

TEST(SendFrame, WritesOneWholeRawFrame) {
  SKIP_WITHOUT_KERNEL_TIMESTAMPS();
  auto pair = SocketPair::open_or_throw();
  EXPECT_EQ(can_utils::send_frame(pair.socket(), frame("0105C3B1#0A0B0C")), SendOutcome::sent);
  can_frame got{};
  ASSERT_EQ(pair.peer_receive(got), static_cast<ssize_t>(sizeof got));
  EXPECT_EQ(got.can_id, 0x8105C3B1u);
  EXPECT_EQ(got.can_dlc, 3);
  const std::uint8_t expected[8] = {0x0A, 0x0B, 0x0C, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(got.data, expected, 8), 0);
}

// The send never waits: a full send buffer is "would block".
TEST(SendFrame, PlainSocketSendsOrSaysItWouldBlock) {
  SKIP_WITHOUT_KERNEL_TIMESTAMPS();
  auto pair = SocketPair::open_or_throw(SOCK_DGRAM);
  EXPECT_EQ(can_utils::send_frame(pair.socket(), frame("0105C3B1#0A0B0C")), SendOutcome::sent);
  can_frame got{};
  ASSERT_EQ(pair.peer_receive(got), static_cast<ssize_t>(sizeof got));
  EXPECT_EQ(got.can_id, 0x8105C3B1u);
  EXPECT_EQ(got.can_dlc, 3);

  SendOutcome outcome = SendOutcome::sent;
  for (int i = 0; i < 100000 && outcome == SendOutcome::sent; ++i) {
    outcome = can_utils::send_frame(pair.socket(), frame("0105C312#01"));
  }
  EXPECT_EQ(outcome, SendOutcome::would_block);
}

// The sender's wait for room: at most its limit while the peer reads nothing, over as soon as it
// reads one frame.
TEST(WaitWritable, EndsAtItsLimitOnAFullSocketAndWhenRoomIsMade) {
  SKIP_WITHOUT_KERNEL_TIMESTAMPS();
  auto pair = SocketPair::open_or_throw();
  ASSERT_FALSE(pair.set_send_buffer(4096));
  EXPECT_TRUE(can_utils::wait_writable(pair.socket(), 0ms)) << "an empty socket has room";
  int sent = 0;
  while (can_utils::send_frame(pair.socket(), frame("0105C312#01")) == SendOutcome::sent) {
    ASSERT_LT(++sent, 100000) << "the send buffer never filled";
  }
  const auto start = Clock::now();
  EXPECT_FALSE(can_utils::wait_writable(pair.socket(), 50ms));
  EXPECT_GE(Clock::now() - start, 45ms) << "the wait ended long before its limit";

  std::thread drainer([&] {
    std::this_thread::sleep_for(50ms);
    can_frame f;
    for (int i = 0; i < sent; ++i) pair.peer_receive(f);
  });
  const bool room = can_utils::wait_writable(pair.socket(), 30s);
  drainer.join();
  ASSERT_TRUE(room);
  EXPECT_EQ(can_utils::send_frame(pair.socket(), frame("0105C312#02")), SendOutcome::sent);
}

// Several threads sending on one socket and one reader on another: the peer drains only after
// the senders have filled the socket, so every sender meets a full buffer and waits for room, and
// every frame must still arrive whole, once, in each sender's order.
TEST(SendFrame, SendersOnSeveralThreadsWaitForRoomAndLoseNothing) {
  SKIP_WITHOUT_KERNEL_TIMESTAMPS();
  constexpr int kSenders = 6;
  constexpr int kFramesEach = 150;
  constexpr int kIncoming = 40;
  auto pair = SocketPair::open_or_throw();
  ASSERT_FALSE(pair.set_send_buffer(4096));

  std::atomic<int> sent{0};
  std::atomic<int> waits{0};
  std::promise<void> stalled;
  std::vector<can_frame> drained;
  std::thread drainer([&] {
    stalled.get_future().wait();
    const timeval limit{30, 0};  // a lost frame fails the test instead of hanging it
    ::setsockopt(pair.peer(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    for (int i = 0; i < kIncoming; ++i) {
      pair.peer_send(raw((0x0105C300 + static_cast<canid_t>(i)) | CAN_EFF_FLAG, {}));
    }
    can_frame f;
    ssize_t n;
    while (static_cast<int>(drained.size()) < kSenders * kFramesEach &&
           (n = pair.peer_receive(f)) > 0) {
      EXPECT_EQ(n, static_cast<ssize_t>(sizeof f));
      drained.push_back(f);
    }
  });

  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kFramesEach; ++i) {
        char text[32];
        std::snprintf(text, sizeof text, "0105C312#%02X%02X%02X", s, i >> 8, i & 0xFF);
        const auto f = frame(text);
        for (;;) {
          const SendOutcome outcome = can_utils::send_frame(pair.socket(), f);
          if (outcome == SendOutcome::sent) break;
          ASSERT_EQ(outcome, SendOutcome::would_block);
          ++waits;
          can_utils::wait_writable(pair.socket(), 100ms);
        }
        ++sent;
      }
    });
  }

  // Backpressure first: the senders stop short of the end while nobody reads.
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(sent.load(), kSenders * kFramesEach) << "the buffer never filled";
  stalled.set_value();

  Reader reader;
  std::vector<can_frame> received;
  for (int i = 0; i < kIncoming; ++i) {
    const auto f = reader.next(pair.socket(), 30s);
    if (!f) break;
    received.push_back(*f);
  }
  for (auto& t : senders) t.join();
  drainer.join();

  EXPECT_GT(waits.load(), 0);
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kIncoming));
  for (int i = 0; i < kIncoming; ++i) {
    EXPECT_EQ(received[i].can_id, (0x0105C300u + i) | CAN_EFF_FLAG);
  }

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

TEST(SendFrameDeathTest, IoErrorIsFatal) {
  SKIP_WITHOUT_KERNEL_TIMESTAMPS();
  use_threadsafe_death_tests();
  EXPECT_EXIT(
      {
        std::signal(SIGPIPE, SIG_IGN);  // a CAN socket never raises it; the stand-in would
        auto pair = SocketPair::open_or_throw();
        pair.close_peer();
        can_utils::send_frame(pair.socket(), frame("0105C3B1#01"));
      },
      testing::ExitedWithCode(101), "IO error happened trying to send can frame: Broken pipe");
}

}  // namespace

namespace {

// The lines an episode record reports, in the order it reported them.
std::mutex g_lines_mutex;
std::vector<std::string> g_lines;
void record_start() {
  const std::lock_guard<std::mutex> lock(g_lines_mutex);
  g_lines.push_back("start");
}
void record_end(std::uint64_t dropped) {
  const std::lock_guard<std::mutex> lock(g_lines_mutex);
  g_lines.push_back("end " + std::to_string(dropped));
}
std::vector<std::string> take_lines() {
  const std::lock_guard<std::mutex> lock(g_lines_mutex);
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
  std::atomic<std::uint64_t> refusals{0};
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
      ASSERT_EQ(lines[i].compare(0, 4, "end "), 0) << i << ": " << lines[i];
      reported += std::stoull(lines[i].substr(4));
    }
  }
  EXPECT_EQ(lines.size() % 2, 0u);
  EXPECT_EQ(reported, episodes.total_dropped());
  EXPECT_EQ(episodes.total_dropped(), refusals.load());
}

}  // namespace
