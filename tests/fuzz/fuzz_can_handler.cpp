// Fuzzes the CAN handler's running phase with any sequence of datagrams on its socket: the real
// receive loop (receive_from_main_chassis) reads them over a local datagram socket pair standing in
// for the CAN socket, as in the unit tests, and its effect on the shared state is compared with the
// dispatch rules applied to the same frames, so a frame decoded into the wrong field, a dropped or
// a wrongly accepted frame is caught, not only a crash. The loops run for the whole fuzzing
// session, one per kinematic model kind with odometry, on one io_context driven from here.
//
// Input: byte 0 chooses the model kind; then 16-byte raw SocketCAN frames (can_id little-endian,
// data length code, three padding bytes, eight data bytes), one datagram each; a shorter tail
// goes out as a short datagram.
#include <fcntl.h>
#include <linux/can.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "can_utils/socketcan_utils.hpp"
#include "src/can_handler.hpp"
#include "src/vehicle.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using namespace dalvane;

constexpr std::uint8_t kModel = 0x05;
constexpr std::uint8_t kNumber = 0xC3;

// Every kind with odometry (FourWheelOmni has none and ends the handler by design).
const KinematicModel kModels[] = {
    AckermanModelData{0.547, 0.535}, FourWheelMecanumModelData{0.468, 0.412},
    TwoWheelDifferentialModelData{0.198}, FourWheelDifferentialModelData{0.52, 0.41},
    ThreeWheelOmniModelData{0.3}};
constexpr std::size_t kKinds = std::size(kModels);

void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

class Handlers {
 public:
  Handlers() {
    for (std::size_t i = 0; i < kKinds; ++i) {
      Loop& loop = loops_[i];
      int fds[2];
      FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
      FUZZ_CHECK(::fcntl(fds[1], F_SETFL, O_NONBLOCK) == 0, "non-blocking");
      loop.chassis_fd = fds[1];
      loop.node_fd = fds[0];
      auto link = can_utils::adopt_can_socket(io_.get_executor(), fds[0]);
      FUZZ_CHECK(link.has_value(), "adopt_can_socket");
      // The state right after confirmation, as the handler leaves it before its receive loop.
      run([&]() -> asio::awaitable<void> {
        auto guard = co_await loop.state.lock();
        guard->id = ChassisId{1, kModel, kNumber};
        guard->kinematic_model = kModels[i];
        guard->last_can_read_frame_time = MonoClock::now();
      }());
      asio::co_spawn(io_, receive_from_main_chassis(loop.state, *link, kModel, kNumber), rethrow);
    }
    settle();
  }

  SharedVehicleState snapshot(std::size_t kind) { return run(loops_[kind].state.snapshot()); }

  // Sends each datagram to the handler, letting it read whenever the socket is full.
  void send(std::size_t kind, const std::vector<std::vector<std::uint8_t>>& datagrams) {
    for (const auto& d : datagrams) {
      int spins = 0;
      while (::write(loops_[kind].chassis_fd, d.data(), d.size()) < 0) {
        FUZZ_CHECK(errno == EAGAIN || errno == EWOULDBLOCK, "write: " << std::strerror(errno));
        io_.poll();
        FUZZ_CHECK(++spins < 100000, "the receive loop stopped reading");
      }
    }
    settle();
    // Everything sent has been read and handled: the loop waits on an empty socket again.
    for (const Loop& loop : loops_) FUZZ_CHECK(!readable(loop.node_fd), "datagrams left unread");
  }

 private:
  struct Loop {
    SharedState state;
    int chassis_fd = -1;
    int node_fd = -1;
  };

  // Whether a datagram waits on the socket. libFuzzer's periodic SIGALRM can interrupt poll, which
  // is then asked again: taken as "nothing", it ended a settle with datagrams still queued.
  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
      const int n = ::poll(&p, 1, 0);
      if (n >= 0) return n > 0;
      FUZZ_CHECK(errno == EINTR, "poll: " << std::strerror(errno));
    }
  }

  // Runs ready handlers until none is left and no socket has anything to read.
  void settle() {
    for (int rounds = 0;; ++rounds) {
      FUZZ_CHECK(rounds < 100000, "the receive loops never settle");
      if (io_.poll() != 0) continue;
      bool pending = false;
      for (const Loop& loop : loops_) pending = pending || readable(loop.node_fd);
      if (!pending) return;
    }
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> result;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T value) {
      rethrow(e);
      result.emplace(std::move(value));
    });
    for (int rounds = 0; !result; ++rounds) {
      FUZZ_CHECK(rounds < 100000, "the state lock is never free");
      io_.poll();
    }
    return std::move(*result);
  }

  void run(asio::awaitable<void> task) {
    bool done = false;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e) {
      rethrow(e);
      done = true;
    });
    int rounds = 0;
    while (!done) {
      FUZZ_CHECK(++rounds < 100000, "the task never ends");
      io_.poll();
    }
  }

  asio::io_context io_;
  // Without it the context stops whenever it runs out of handlers, and polls do nothing after.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::array<Loop, kKinds> loops_;
};

std::int16_t i16(const std::array<std::uint8_t, 8>& b, std::size_t at) {
  return static_cast<std::int16_t>(b[at] | b[at + 1] << 8);
}

// The state the dispatch rules give after these datagrams, starting from `before`.
struct Expected {
  SharedVehicleState state;
  bool main_frame = false;   // a frame of the main chassis got through
  bool wheel_frame = false;  // ... and one of them was a wheel frame
};

Expected apply_rules(const SharedVehicleState& before, bool ackerman,
                     const std::vector<std::vector<std::uint8_t>>& datagrams) {
  Expected out{before};
  for (const auto& d : datagrams) {
    if (d.size() != sizeof(can_frame)) continue;  // not a whole frame: reported and skipped
    can_frame raw;
    std::memcpy(&raw, d.data(), sizeof raw);
    if ((raw.can_id & (CAN_ERR_FLAG | CAN_RTR_FLAG)) != 0) continue;  // error or remote frame
    if ((raw.can_id & CAN_EFF_FLAG) == 0) continue;                   // standard identifier
    const std::uint32_t id = raw.can_id & CAN_EFF_MASK;
    if (id >> 8 != (0x01u << 16 | kModel << 8 | kNumber)) continue;  // another chassis
    out.main_frame = true;
    std::array<std::uint8_t, 8> b{};
    const std::size_t len = std::min<std::size_t>(raw.can_dlc, 8);
    std::copy_n(raw.data, len, b.begin());
    auto& s = out.state;
    switch (id & 0xFF) {
      case 0xB0:
        if (len == 0 || b[0] <= 1) s.heartbeat_flag = len > 0 && b[0] == 1;
        break;
      case 0xB1:
        if (b[0] <= 1 && b[1] <= 3 && b[4] <= 1 && b[5] <= 1 && b[6] <= 1 && b[7] <= 1) {
          s.chassis_status = ChassisStatus{b[0] == 1, static_cast<ControlMode>(b[1]), b[4] == 1,
                                           b[6] == 1, b[7] == 1};
          s.battery_voltage = (b[2] | b[3] << 8) / 10.0;
        }
        break;
      case 0xB2:
        s.measured_velocity = {i16(b, 0) / 1000.0, i16(b, 2) / 1000.0,
                               i16(b, ackerman ? 6 : 4) / 1000.0};
        break;
      case 0xB3:
      case 0xB4:
        out.wheel_frame = true;
        break;
      case 0xBA:
        s.vehicle_errors = VehicleErrors{b[0], b[1], b[2], b[3], b[4]};
        break;
      default:
        break;
    }
  }
  return out;
}

bool finite_pose(const OdomPose& p) {
  for (const double v : {p.x, p.y, p.z, p.yaw, p.qx, p.qy, p.qz, p.qw}) {
    if (!std::isfinite(v)) return false;
  }
  return p.z == 0.0 && p.qx == 0.0 && p.qy == 0.0 &&
         std::abs(p.qz * p.qz + p.qw * p.qw - 1.0) < 1e-9;
}

Handlers* handlers = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Lives for the whole process: the loops never end, and nothing is torn down at exit.
  handlers = new Handlers;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t kind = data[0] % kKinds;
  std::vector<std::vector<std::uint8_t>> datagrams;
  for (std::size_t at = 1; at < size; at += sizeof(can_frame)) {
    const std::size_t n = std::min(sizeof(can_frame), size - at);
    datagrams.emplace_back(data + at, data + at + n);
  }

  const SharedVehicleState before = handlers->snapshot(kind);
  const Expected want = apply_rules(before, is_ackerman(*before.kinematic_model), datagrams);
  handlers->send(kind, datagrams);
  const SharedVehicleState after = handlers->snapshot(kind);

  FUZZ_CHECK(after.heartbeat_flag == want.state.heartbeat_flag, "heartbeat flag");
  FUZZ_CHECK(after.chassis_status == want.state.chassis_status, "chassis status");
  FUZZ_CHECK(after.battery_voltage == want.state.battery_voltage, "battery voltage");
  FUZZ_CHECK(after.vehicle_errors == want.state.vehicle_errors, "vehicle errors");
  FUZZ_CHECK(after.measured_velocity == want.state.measured_velocity, "measured velocity");
  // Only the chassis feedback changes; what other tasks own stays as it was.
  FUZZ_CHECK(after.id == before.id && after.kinematic_model == before.kinematic_model &&
                 after.control_target == before.control_target &&
                 after.cmd_velocity == before.cmd_velocity &&
                 after.last_cmd_vel_time == before.last_cmd_vel_time,
             "a field the handler does not own changed");
  if (want.main_frame) {
    FUZZ_CHECK(after.last_can_read_frame_time > before.last_can_read_frame_time,
               "a frame of the main chassis did not refresh the frame time");
  } else {
    FUZZ_CHECK(after.last_can_read_frame_time == before.last_can_read_frame_time,
               "the frame time moved without a frame of the main chassis");
  }
  // Wheel readings are consumed as they come, so only a wheel frame can move the pose.
  if (!want.wheel_frame) {
    FUZZ_CHECK(after.pose == before.pose && after.last_odom_time == before.last_odom_time,
               "the pose moved without a wheel frame");
  }
  FUZZ_CHECK(finite_pose(after.pose),
             "pose (" << after.pose.x << ", " << after.pose.y << ", yaw " << after.pose.yaw << ")");
  return 0;
}
