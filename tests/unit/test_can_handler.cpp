// The CAN handler's running phase: the frame dispatch on every kind of datagram a socket can hand
// it, and the beat itself over a local datagram socket pair standing in for the CAN socket: frames
// reach the state and /odom at the beat without heap allocation, silence is warned about, the
// decision waits for the lock before reading the clock, and nothing follows the last frame.
#include <gtest/gtest.h>
#include <linux/can.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "can_utils/socketcan_utils.hpp"
#include "src/link/can_handler.hpp"
#include "tests/support/count_allocations.hpp"
#include "tests/support/death_test_style.hpp"
#include "tests/support/kernel_timestamps.hpp"
#include "tests/support/socket_pair.hpp"
#include "tests/unit/candump_frame.hpp"

// Every heap allocation of the beat's thread is counted; the other threads mark themselves as not
// under test.
namespace {
std::atomic<unsigned long> g_allocations{0};
thread_local bool t_not_under_test = true;
}  // namespace
void dalvane::test::on_allocation() noexcept {
  if (!t_not_under_test) g_allocations.fetch_add(1, std::memory_order_relaxed);
}

namespace dalvane {
namespace {

using namespace std::chrono_literals;

constexpr MainChassis kMain{0x05, 0xC3};

// A datagram as written to the socket: a candump frame, "R:<id>" for a remote frame, or
// "short" for a 3-byte datagram.
void write_datagram(int fd, const std::string& text) {
  if (text == "short") {
    const std::uint8_t stub[3] = {1, 2, 3};
    ASSERT_EQ(::write(fd, stub, sizeof stub), 3);
    return;
  }
  can_frame raw{};
  if (text.rfind("R:", 0) == 0) {
    raw.can_id =
        static_cast<canid_t>(std::stoul(text.substr(2), nullptr, 16)) | CAN_EFF_FLAG | CAN_RTR_FLAG;
  } else if (text.find('#') == 3) {
    raw.can_id = static_cast<canid_t>(std::stoul(text.substr(0, 3), nullptr, 16));
    raw.can_dlc = static_cast<std::uint8_t>((text.size() - 4) / 2);
    for (std::size_t i = 0; i < raw.can_dlc; ++i) {
      raw.data[i] = static_cast<std::uint8_t>(std::stoul(text.substr(4 + 2 * i, 2), nullptr, 16));
    }
  } else {
    raw = can_utils::to_raw(test::frame(text));
  }
  ASSERT_EQ(::write(fd, &raw, sizeof raw), static_cast<ssize_t>(sizeof raw));
}

std::string wheel(std::uint8_t type, std::int32_t left, std::int32_t right) {
  char text[40];
  const auto le = [](std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    return (u & 0xFF) << 24 | (u >> 8 & 0xFF) << 16 | (u >> 16 & 0xFF) << 8 | (u >> 24 & 0xFF);
  };
  std::snprintf(text, sizeof text, "0105C3%02X#%08X%08X", type, le(left), le(right));
  return text;
}

// A counting wake-up, as the beat's pushes give the /odom consumer.
class Wakes {
 public:
  void release() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ++count_;
    }
    ready_.notify_one();
  }
  void acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return count_ > 0; });
    --count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  unsigned count_ = 0;
};

struct DispatchCase {
  const char* name;
  KinematicModel model;
  std::vector<std::string> datagrams;
  std::function<void(SharedVehicleState&)> expect;  // applied to the initial record
  bool frame_time;                                  // last_can_read_frame_time set
  bool stepped;                                     // last_odom_time set
};

void expect_same(const SharedVehicleState& got, const SharedVehicleState& want) {
  EXPECT_EQ(got.heartbeat_flag, want.heartbeat_flag);
  EXPECT_EQ(got.chassis_status, want.chassis_status);
  EXPECT_EQ(got.battery_voltage, want.battery_voltage);
  EXPECT_EQ(got.measured_velocity, want.measured_velocity);
  EXPECT_EQ(got.vehicle_errors, want.vehicle_errors);
  EXPECT_NEAR(got.pose.x, want.pose.x, 1e-12);
  EXPECT_NEAR(got.pose.y, want.pose.y, 1e-12);
  EXPECT_NEAR(got.pose.yaw, want.pose.yaw, 1e-12);
}

// Through the socket and the batch reader, as the beat takes them.
TEST(FrameDispatch, EveryKindOfDatagramReachesTheStateAtTheBeat) {
  SKIP_WITHOUT_KERNEL_TIMESTAMPS();
  const KinematicModel two_wheel = TwoWheelDifferentialModelData{0.2};
  const KinematicModel mecanum = FourWheelMecanumModelData{0.4, 0.4};
  const KinematicModel ackerman = AckermanModelData{0.5, 0.5};
  // clang-format off: one case per row reads better than one field per line.
  const std::vector<DispatchCase> cases = {
      {"first wheel frame A only primes",
       two_wheel,
       {wheel(0xB3, 1000, 1000)},
       [](auto&) {},
       true,
       false},
      {"second wheel frame A moves the pose",
       two_wheel,
       {wheel(0xB3, 1000, 1000), wheel(0xB3, 1100, 1100)},
       [](auto& s) { s.pose.x = 0.1; },
       true,
       true},
      {"every frame A steps: a turn, then straight on at the new heading",
       two_wheel,
       {wheel(0xB3, 0, 0), wheel(0xB3, 0, 20), wheel(0xB3, 10, 30)},
       [](auto& s) {
         s.pose.yaw = 0.1;
         s.pose.x = 0.02 * std::cos(0.1);
         s.pose.y = 0.02 * std::sin(0.1);
       },
       true,
       true},
      {"mecanum: A alone never steps",
       mecanum,
       {wheel(0xB3, 0, 0), wheel(0xB4, 0, 0), wheel(0xB3, 100, 100)},
       [](auto&) {},
       true,
       false},
      {"mecanum: A and B step",
       mecanum,
       {wheel(0xB3, 0, 0), wheel(0xB4, 0, 0), wheel(0xB3, 100, 100), wheel(0xB4, 100, 100)},
       [](auto& s) { s.pose.x = 0.1; },
       true,
       true},
      {"heartbeat 01 sets the flag",
       two_wheel,
       {"0105C3B0#01"},
       [](auto& s) { s.heartbeat_flag = true; },
       true,
       false},
      {"empty heartbeat clears it",
       two_wheel,
       {"0105C3B0#01", "0105C3B0#"},
       [](auto& s) { s.heartbeat_flag = false; },
       true,
       false},
      {"heartbeat 02 changes nothing but the time",
       two_wheel,
       {"0105C3B0#02"},
       [](auto&) {},
       true,
       false},
      {"status frame",
       two_wheel,
       {"0105C3B1#0002F40100000100"},
       [](auto& s) {
         s.chassis_status = ChassisStatus{false, ControlMode::CanBusControl, false, true, false};
         s.battery_voltage = 50.0;
       },
       true,
       false},
      {"invalid status frame is ignored",
       two_wheel,
       {"0105C3B1#0205F40100000100"},
       [](auto&) {},
       true,
       false},
      {"motion feedback, angular from bytes 4-5",
       two_wheel,
       {"0105C3B2#E8030000D007A00F"},
       [](auto& s) {
         s.measured_velocity = {1.0, 0.0, 2.0};
       },
       true,
       false},
      {"motion feedback, Ackerman: angular from bytes 6-7",
       ackerman,
       {"0105C3B2#E8030000D007A00F"},
       [](auto& s) {
         s.measured_velocity = {1.0, 0.0, 4.0};
       },
       true,
       false},
      {"error report",
       two_wheel,
       {"0105C3BA#0102030405"},
       [](auto& s) {
         s.vehicle_errors = VehicleErrors{1, 2, 3, 4, 5};
       },
       true,
       false},
      {"unhandled type still refreshes the time",
       two_wheel,
       {"0105C3B7#01"},
       [](auto&) {},
       true,
       false},
      {"another chassis is not looked at",
       two_wheel,
       {"0105C4B0#01", "0104C3BA#01", wheel(0xB3, 0, 0)},
       [](auto&) {},
       true,
       false},
      {"another chassis only: no frame time",
       two_wheel,
       {"0105C4B0#01", "0205C3BA#01"},
       [](auto&) {},
       false,
       false},
      {"standard identifier", two_wheel, {"123#01"}, [](auto&) {}, false, false},
      {"remote frame of the main chassis is swallowed",
       two_wheel,
       {"R:0105C3B0"},
       [](auto&) {},
       false,
       false},
      {"short datagram is skipped, the next frame taken",
       two_wheel,
       {"short", "0105C3B0#01"},
       [](auto& s) { s.heartbeat_flag = true; },
       true,
       false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = test::SocketPair::open();
    ASSERT_TRUE(pair) << pair.error().message();
    const MonoTime written_from = MonoClock::now();
    for (const auto& d : c.datagrams) write_datagram(pair->peer(), d);
    const MonoTime written_until = MonoClock::now();
    std::this_thread::sleep_for(20ms);

    testing::internal::CaptureStderr();
    can_utils::ReceiveBatch batch;
    FrameDispatch dispatch(kMain, c.model, OdomPose{});
    SharedVehicleState state;
    EXPECT_FALSE(batch.receive(pair->socket()));
    for (const auto& f : batch.frames()) dispatch.take(f.frame, f.time);
    const MonoTime beat = MonoClock::now();
    dispatch.apply(state, beat);
    const std::string err = testing::internal::GetCapturedStderr();

    SharedVehicleState want;
    c.expect(want);
    expect_same(state, want);
    ASSERT_EQ(state.last_can_read_frame_time.has_value(), c.frame_time);
    if (c.frame_time) {
      // When it arrived, not when it was read 20 ms later.
      EXPECT_GE(*state.last_can_read_frame_time, written_from - kWallClockCorrection);
      EXPECT_LE(*state.last_can_read_frame_time, written_until + 10ms);
    }
    EXPECT_EQ(state.last_odom_time, c.stepped ? std::optional(beat) : std::nullopt);
    EXPECT_EQ(
        err, c.datagrams.front() == "short" ? "Err reading next from rx Input/output error\n" : "");
  }
}

// The beat on a thread of its own, as in the node, with the far end of the socket pair playing
// the chassis; the test's tasks and the /odom consumer on another.
class Harness {
 public:
  Harness()
      : pair_(test::SocketPair::open_or_throw(SOCK_DGRAM)),
        sender_(std::make_shared<ChassisSender>(std::move(pair_.socket()))) {}

  ~Harness() {
    stop_.store(true);
    if (beat_.joinable()) beat_.join();
    if (drain_.joinable()) drain_.join();
    wakes_.release();
    if (consumer_.joinable()) consumer_.join();
  }

  // A confirmed, bound chassis 0x5/0xC3 in the wanted state; `setup` may change that.
  void start(const std::function<void(SharedVehicleState&)>& setup = {}) {
    state_.with([&](SharedVehicleState& s) {
      s.id = ChassisId{1, 0x05, 0xC3};
      s.kinematic_model = TwoWheelDifferentialModelData{0.198};
      s.last_can_read_frame_time = MonoClock::now();
      s.heartbeat_flag = true;
      s.chassis_status = ChassisStatus{false, ControlMode::CanBusControl, false, false, false};
      if (setup) setup(s);
    });
    samples_.set_waker([this] { wakes_.release(); });
    consumer_ = std::thread([this] { consume(); });
    drain_ = std::thread([this] { drain(); });
    beat_ = std::thread([this] {
      t_not_under_test = false;
      run_chassis_link(state_, sender_, kMain, &samples_, stop_);
    });
  }

  void send(const std::string& candump) { write_datagram(pair_.peer(), candump); }

  SharedVehicleState snapshot() { return state_.snapshot(); }
  SharedState& state() { return state_; }

  std::vector<std::string> sent_by_node() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::vector<OdomSample> published() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_seen_;
  }

 private:
  // The /odom consumer: a thread of its own that the beat's pushes wake, as roscpp's network
  // thread is in the node.
  void consume() {
    for (;;) {
      wakes_.acquire();
      if (stop_.load()) return;
      while (const auto s = samples_.try_pop()) {
        std::lock_guard<std::mutex> lock(mutex_);
        samples_seen_.push_back(*s);
      }
    }
  }

  // Reads what the node sends, so its sends never block.
  void drain() {
    while (!stop_.load()) {
      pollfd p{pair_.peer(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      can_frame raw{};
      if (::read(pair_.peer(), &raw, sizeof raw) != static_cast<ssize_t>(sizeof raw)) continue;
      if (auto frame = can_utils::from_raw(raw)) {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.push_back(test::candump(*frame));
      }
    }
  }

  SharedState state_;
  OdomSamples samples_;
  test::SocketPair pair_;
  std::shared_ptr<ChassisSender> sender_;
  std::thread beat_;
  std::thread drain_;
  std::thread consumer_;
  Wakes wakes_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> sent_;
  std::vector<OdomSample> samples_seen_;
};

bool wait_for(const std::function<bool()>& predicate, std::chrono::seconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (predicate()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return predicate();
}

TEST(ChassisBeat, FramesReachTheStateAndOdomWithoutHeapAllocation) {
  SKIP_WITHOUT_KERNEL_TIMESTAMPS();
  Harness h;
  h.start();

  // Prime every path once (odometry, status, motion feedback, errors, heartbeat), so what the
  // runtime recycles is in place before counting.
  constexpr int kWarmUp = 200;
  constexpr int kMeasured = 4000;
  std::int32_t reading = 1000;
  int sent = 0;
  unsigned long before = 0;
  for (int batch = 0; sent < kWarmUp + kMeasured; ++batch) {
    if (sent == kWarmUp) {
      // Let the warm-up drain, so it is not counted.
      ASSERT_TRUE(wait_for([&] { return h.snapshot().vehicle_errors->power_error == 1; }));
      before = g_allocations.load();
      // The counter does count the beat's thread: its start-up allocated (its batch's buffers,
      // its texts), so a hook that counted nothing could not pass the check below.
      ASSERT_GT(before, 0u) << "the counter saw no allocation on the beat's thread";
    }
    for (int i = 0; i < 5; ++i) {
      reading += 3;
      h.send("0105C3B1#0002F40100000000");
      h.send("0105C3B2#E8030000D0070000");
      h.send(wheel(0xB3, reading, reading));
      h.send(sent + 25 == kWarmUp ? "0105C3BA#0000000001" : "0105C3BA#0200000000");
      h.send("0105C3B0#01");
    }
    sent += 25;
    std::this_thread::sleep_for(1ms);
  }
  // The last frame is marked; once it is stored, every frame before it was handled.
  h.send("0105C3BA#0300000000");
  ASSERT_TRUE(wait_for([&] { return h.snapshot().vehicle_errors->motor_error == 3; }));
  const unsigned long allocations = g_allocations.load() - before;
  EXPECT_LT(static_cast<double>(allocations) / kMeasured, 0.01)
      << allocations << " allocations for " << kMeasured << " frames";

  const SharedVehicleState s = h.snapshot();
  // The first wheel frame only primed the readings; every later one moved the pose.
  EXPECT_NEAR(s.pose.x, (reading - 1003) / 1000.0, 1e-9);
  EXPECT_EQ(s.pose.y, 0.0);
  EXPECT_TRUE(s.last_odom_time.has_value());
  EXPECT_EQ(s.measured_velocity, (Velocity3{1.0, 0.0, 2.0}));
  EXPECT_EQ(s.chassis_status->mode, ControlMode::CanBusControl);
  EXPECT_EQ(s.battery_voltage, 50.0);
  EXPECT_EQ(s.heartbeat_flag, true);

  // /odom got the state of each beat, in order, the last one the final pose.
  ASSERT_TRUE(wait_for([&] {
    const auto p = h.published();
    return !p.empty() && std::fabs(p.back().pose.x - s.pose.x) < 1e-9;
  }));
  const auto published = h.published();
  for (std::size_t i = 1; i < published.size(); ++i) {
    EXPECT_GE(published[i].pose.x, published[i - 1].pose.x) << i;
    EXPECT_GT(published[i].stamp, published[i - 1].stamp) << i;
  }
  EXPECT_EQ(published.back().velocity, (Velocity3{1.0, 0.0, 2.0}));

  // The beat drove the chassis meanwhile: speed commands only, the chassis being in the wanted
  // state.
  const auto node_frames = h.sent_by_node();
  ASSERT_FALSE(node_frames.empty());
  for (const auto& f : node_frames) EXPECT_EQ(f, "0105C312#0000000000000000");
}

// A silent chassis: a warning every second, and reading goes on afterwards without losing the
// next frame.
TEST(ChassisBeat, WarnsEverySecondOfSilenceAndKeepsReading) {
  SKIP_WITHOUT_KERNEL_TIMESTAMPS();
  Harness h;
  h.start();
  h.send("0105C3BA#01");
  ASSERT_TRUE(wait_for([&] { return h.snapshot().vehicle_errors.has_value(); }));

  testing::internal::CaptureStderr();
  const auto silent_from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2500ms);
  h.send("0105C3BA#02");
  const bool stored = wait_for([&] { return h.snapshot().vehicle_errors->motor_error == 2; });
  const auto silence = std::chrono::steady_clock::now() - silent_from;
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(stored) << err;

  const std::string warning =
      "No CAN message received for a long time. Please check the CAN connection.";
  std::size_t warnings = 0;
  for (auto at = err.find(warning); at != std::string::npos; at = err.find(warning, at + 1)) {
    ++warnings;
  }
  EXPECT_GE(warnings, 2u) << err;
  EXPECT_LE(warnings, static_cast<std::size_t>(silence / 1s) + 1) << err;
  EXPECT_EQ(err.find("Err reading next from rx"), std::string::npos) << err;
}

// The decision reads the clock after its copy of the state: a command stored by a task that then
// holds the lock for longer than a command stays fresh is never sent, however long the beat
// waited for the lock.
TEST(ChassisBeat, DecidesOnTheClockAfterWaitingForTheLock) {
  SKIP_WITHOUT_KERNEL_TIMESTAMPS();
  Harness h;
  h.start();
  ASSERT_TRUE(wait_for([&] { return !h.sent_by_node().empty(); }));
  h.state().with([&](SharedVehicleState& s) {
    s.cmd_velocity = {0.5, 0.0, 0.0};
    s.last_cmd_vel_time = MonoClock::now();
    std::this_thread::sleep_for(300ms);
  });
  const std::size_t after_hold = h.sent_by_node().size();
  ASSERT_TRUE(wait_for([&] { return h.sent_by_node().size() > after_hold + 5; }));
  for (const auto& f : h.sent_by_node()) EXPECT_EQ(f, "0105C312#0000000000000000");
}

// A frame that comes in after the beat's read, while it waits for the lock, is in that beat's
// /odom sample, not the next one's.
TEST(ChassisBeat, OdomCarriesTheFramesThatCameInDuringTheBeat) {
  SKIP_WITHOUT_KERNEL_TIMESTAMPS();
  Harness h;
  h.start();
  h.send(wheel(0xB3, 1000, 1000));  // primes the readings
  h.send(wheel(0xB3, 1100, 1100));
  ASSERT_TRUE(wait_for([&] {
    const auto p = h.published();
    return !p.empty() && std::fabs(p.back().pose.x - 0.1) < 1e-9;
  }));
  std::size_t before = 0;
  h.state().with([&](SharedVehicleState&) {
    // Long enough for the beat to have read and to be waiting for the lock.
    std::this_thread::sleep_for(100ms);
    before = h.published().size();
    h.send(wheel(0xB3, 1300, 1300));
    std::this_thread::sleep_for(20ms);
  });
  ASSERT_TRUE(wait_for([&] { return h.published().size() > before; }));
  EXPECT_NEAR(h.published()[before].pose.x, 0.3, 1e-9);
}

// A publication that overruns holds up only the publisher: the beat's pushes never wait, and the
// samples queued meanwhile come out in order, back to back, none skipped; beyond the queue's room
// the oldest go.
TEST(OdomSamples, ASlowPublisherCatchesUpInOrderWithoutHoldingUpTheBeat) {
  OdomSamples samples;
  Wakes wakes;
  samples.set_waker([&] { wakes.release(); });
  std::vector<double> got;
  std::atomic<bool> stalled{false};
  std::thread publisher([&] {
    while (got.size() < 20) {
      wakes.acquire();
      while (const auto s = samples.try_pop()) {
        got.push_back(s->pose.x);
        if (got.size() == 1) {  // the first publication blocks its thread for 150 ms
          stalled = true;
          std::this_thread::sleep_for(150ms);
        }
      }
    }
  });

  auto longest_push = MonoClock::duration::zero();
  for (int i = 0; i < 20; ++i) {
    OdomSample s;
    s.pose.x = i;
    const auto before = MonoClock::now();
    samples.push(s);
    longest_push = std::max(longest_push, MonoClock::now() - before);
    if (i == 0) {
      while (!stalled) std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(5ms);
  }
  publisher.join();
  ASSERT_EQ(got.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], i);
  // A push held up by the publisher would wait out most of its 150 ms; a busy machine can pause a
  // thread for some tens of ms without that.
  EXPECT_LT(longest_push, 100ms) << "a push waited for the publisher";
  EXPECT_EQ(samples.overwritten(), 0u);

  // Without a waker the samples wait; beyond the room the oldest go.
  OdomSamples full;
  for (int i = 0; i < 70; ++i) {
    OdomSample s;
    s.pose.x = i;
    full.push(s);
  }
  EXPECT_EQ(full.overwritten(), 6u);
  const auto oldest = full.try_pop();
  ASSERT_TRUE(oldest.has_value());
  EXPECT_EQ(oldest->pose.x, 6.0);
}

// After the last frame nothing else is written: a send started later never reaches the socket.
TEST(ChassisSenderDeathTest, NothingFollowsTheLastFrame) {
  SKIP_WITHOUT_KERNEL_TIMESTAMPS();
  use_threadsafe_death_tests();
  EXPECT_EXIT(
      {
        auto pair = test::SocketPair::open();
        if (!pair) std::_Exit(2);
        ChassisSender sender(std::move(pair->socket()));
        const bool sent = sender.send_last(test::frame("0105C312#0000000000000000"), 20ms);
        std::thread later([&] { sender.send(test::frame("0105C312#01")); });
        later.detach();
        std::this_thread::sleep_for(300ms);
        can_frame got{};
        const ssize_t first = ::read(pair->peer(), &got, sizeof got);
        can_frame more{};
        const ssize_t second = ::recv(pair->peer(), &more, sizeof more, MSG_DONTWAIT);
        const bool ok = sent && first == static_cast<ssize_t>(sizeof got) &&
                        got.can_id == 0x8105C312u && got.can_dlc == 8 && second < 0;
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace dalvane
