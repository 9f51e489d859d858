// The CAN handler's receive loop, driven over a local datagram socket pair standing in for the CAN
// socket: frames reach the shared state, and receiving them costs no heap allocation, with the
// periodic state checker sending on the same link meanwhile.
#include <gtest/gtest.h>
#include <linux/can.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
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
#include "src/can_handler.hpp"
#include "src/periodic_state_checker.hpp"
#include "tests/support/count_allocations.hpp"
#include "tests/unit/candump_frame.hpp"
#include "tests/unit/run_task.hpp"

// Every heap allocation of the runtime's threads is counted; the test's own threads (the chassis
// and the reader of the node's frames) mark themselves as not under test.
namespace {
std::atomic<unsigned long> g_allocations{0};
thread_local bool t_not_under_test = false;
}  // namespace
void dalvane::test::on_allocation() noexcept {
  if (!t_not_under_test) g_allocations.fetch_add(1, std::memory_order_relaxed);
}

namespace dalvane {
namespace {

using namespace std::chrono_literals;

// The handler and the checker on a two-thread io_context, as in the node, with the far end of
// the socket pair playing the chassis.
class Harness {
 public:
  Harness() {
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds_) != 0)
      throw std::system_error(errno, std::system_category(), "socketpair");
    auto link = can_utils::adopt_can_socket(io_.get_executor(), fds_[0]);
    if (!link) throw std::system_error(link.error(), "adopt_can_socket");
    link_ = *link;
  }

  ~Harness() {
    stop_.store(true);
    io_.stop();
    for (auto& t : threads_) t.join();
    if (drain_.joinable()) drain_.join();
    ::close(fds_[1]);
  }

  // A confirmed, bound chassis 0x5/0xC3 in the wanted state; then the two tasks start.
  void start() {
    test::run_task(io_, [this]() -> asio::awaitable<void> {
      auto guard = co_await state_.lock();
      guard->id = ChassisId{1, 0x05, 0xC3};
      guard->kinematic_model = TwoWheelDifferentialModelData{0.198};
      guard->last_can_read_frame_time = MonoClock::now();
      guard->heartbeat_flag = true;
      guard->chassis_status = ChassisStatus{false, ControlMode::CanBusControl, false, false, false};
    }());
    work_.emplace(io_.get_executor());
    spawn(receive_from_main_chassis(state_, link_, 0x05, 0xC3));
    spawn(periodic_state_checker(state_, link_));
    drain_ = std::thread([this] { drain(); });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void send(const std::string& candump) {
    const can_frame raw = can_utils::to_raw(test::frame(candump));
    ASSERT_EQ(::write(fds_[1], &raw, sizeof raw), static_cast<ssize_t>(sizeof raw));
  }

  SharedVehicleState snapshot() { return test::run_task(io_, state_.snapshot(), 0); }

  std::vector<std::string> sent_by_node() {
    std::lock_guard lock(sent_mutex_);
    return sent_;
  }

 private:
  void spawn(asio::awaitable<void> task) {
    asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }

  // Reads what the node sends, so its sends never block.
  void drain() {
    t_not_under_test = true;
    while (!stop_.load()) {
      pollfd p{fds_[1], POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      can_frame raw{};
      if (::read(fds_[1], &raw, sizeof raw) != static_cast<ssize_t>(sizeof raw)) continue;
      if (auto frame = can_utils::from_raw(raw)) {
        std::lock_guard lock(sent_mutex_);
        sent_.push_back(test::candump(*frame));
      }
    }
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  SharedState state_;
  int fds_[2] = {-1, -1};
  std::shared_ptr<can_utils::CanLink> link_;
  std::vector<std::thread> threads_;
  std::thread drain_;
  std::atomic<bool> stop_{false};
  std::mutex sent_mutex_;
  std::vector<std::string> sent_;
};

std::string wheel_frame_a(std::int32_t r) {
  char hex[9];
  std::string data;
  for (int side = 0; side < 2; ++side) {
    for (int i = 0; i < 4; ++i) {
      std::snprintf(hex, sizeof hex, "%02X", (static_cast<std::uint32_t>(r) >> (8 * i)) & 0xFF);
      data += hex;
    }
  }
  return "0105C3B3#" + data;
}

bool wait_for(const std::function<bool()>& predicate, std::chrono::seconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (predicate()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return predicate();
}

TEST(ReceiveLoop, FramesReachTheStateWithoutHeapAllocation) {
  t_not_under_test = true;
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
    }
    for (int i = 0; i < 5; ++i) {
      reading += 3;
      h.send("0105C3B1#0002F40100000000");
      h.send("0105C3B2#E8030000D0070000");
      h.send(wheel_frame_a(reading));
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

  // The checker drove the chassis meanwhile: speed commands only, the chassis being in the
  // wanted state.
  const auto node_frames = h.sent_by_node();
  ASSERT_FALSE(node_frames.empty());
  for (const auto& f : node_frames) EXPECT_EQ(f, "0105C312#0000000000000000");
}

// A silent chassis: the wait is cut every second with a warning, and reading goes on afterwards
// without losing the next frame.
TEST(ReceiveLoop, WarnsEverySecondOfSilenceAndKeepsReading) {
  t_not_under_test = true;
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

}  // namespace
}  // namespace dalvane
