// Fuzzes the CAN handler's running phase with any sequence of datagrams on its socket: the beat's
// own batch reader and frame dispatch take them over a local datagram socket pair standing in for
// the CAN socket, as in the unit tests, and their effect on the state is compared with the
// dispatch rules applied to the same frames, so a frame decoded into the wrong field, a dropped or
// a wrongly accepted frame is caught, not only a crash. One reader per kinematic model kind with
// odometry, for the whole fuzzing session.
//
// Input: byte 0 chooses the model kind; then 16-byte raw SocketCAN frames (can_id little-endian,
// data length code, three padding bytes, eight data bytes), one datagram each; a shorter tail
// goes out as a short datagram.
#include <fcntl.h>
#include <linux/can.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "can_utils/socketcan_utils.hpp"
#include "src/link/can_handler.hpp"
#include "src/link/shared_state.hpp"
#include "tests/fuzz/fuzz_check.hpp"
#include "tests/support/kernel_timestamps.hpp"
#include "tests/support/socket_pair.hpp"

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

class Handlers {
 public:
  Handlers() {
    for (std::size_t i = 0; i < kKinds; ++i) {
      Loop& loop = loops_[i];
      auto pair = test::SocketPair::open(SOCK_DGRAM);
      FUZZ_CHECK(pair.has_value(), "socket pair: " << pair.error().message());
      loop.pair.emplace(std::move(*pair));
      FUZZ_CHECK(::fcntl(loop.pair->peer(), F_SETFL, O_NONBLOCK) == 0, "non-blocking");
      // The state right after confirmation, as the handler leaves it before its beat.
      loop.state.id = ChassisId{1, kModel, kNumber};
      loop.state.kinematic_model = kModels[i];
      loop.state.last_can_read_frame_time = MonoClock::now();
      loop.dispatch.emplace(MainChassis{kModel, kNumber}, kModels[i], OdomPose{});
    }
  }

  SharedVehicleState snapshot(std::size_t kind) { return loops_[kind].state; }

  // Sends each datagram to the handler, letting it take the queue whenever the socket is full,
  // and then takes the rest, as a beat does.
  void send(std::size_t kind, const std::vector<std::vector<std::uint8_t>>& datagrams) {
    Loop& loop = loops_[kind];
    for (const auto& d : datagrams) {
      int spins = 0;
      while (::write(loop.pair->peer(), d.data(), d.size()) < 0) {
        FUZZ_CHECK(errno == EAGAIN || errno == EWOULDBLOCK, "write: " << std::strerror(errno));
        take(loop);
        FUZZ_CHECK(++spins < 100000, "the reader stopped taking frames");
      }
    }
    take(loop);
    loop.dispatch->apply(loop.state, MonoClock::now());
    FUZZ_CHECK(!readable(loop.pair->socket().fd()), "datagrams left unread");
  }

 private:
  struct Loop {
    SharedVehicleState state;
    std::optional<test::SocketPair> pair;  // the handler's socket and the chassis' end
    std::optional<FrameDispatch> dispatch;
  };

  void take(Loop& loop) {
    for (bool more = true; more;) {
      more = batch_.receive(loop.pair->socket());
      for (const auto& f : batch_.frames()) loop.dispatch->take(f.frame, f.time);
    }
  }

  // Whether a datagram waits on the socket. libFuzzer's periodic SIGALRM can interrupt poll, which
  // is then asked again.
  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
      const int n = ::poll(&p, 1, 0);
      if (n >= 0) return n > 0;
      FUZZ_CHECK(errno == EINTR, "poll: " << std::strerror(errno));
    }
  }

  can_utils::ReceiveBatch batch_;
  std::array<Loop, kKinds> loops_;
};

std::int16_t i16(const std::array<std::uint8_t, 8>& b, std::size_t at) {
  return static_cast<std::int16_t>(b[at] | b[at + 1] << 8);
}

// The state the dispatch rules give after these datagrams, starting from `before`.
struct Wanted {
  SharedVehicleState state;
  bool main_frame = false;   // a frame of the main chassis got through
  bool wheel_frame = false;  // ... and one of them was a wheel frame
};

Wanted apply_rules(const SharedVehicleState& before, bool ackerman,
                   const std::vector<std::vector<std::uint8_t>>& datagrams) {
  Wanted out{before};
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
  const Wanted want = apply_rules(before, is_ackerman(*before.kinematic_model), datagrams);
  const MonoTime sent_from = MonoClock::now();
  handlers->send(kind, datagrams);
  const SharedVehicleState after = handlers->snapshot(kind);
  const MonoTime taken_by = MonoClock::now();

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
    // A new time, the frame's own: when the kernel took it. Inputs follow each other within tens
    // of microseconds, closer than the wall clock's conversion to the monotonic one is exact, so
    // the order against the previous input's time is not what is checked.
    FUZZ_CHECK(after.last_can_read_frame_time != before.last_can_read_frame_time &&
                   *after.last_can_read_frame_time >= sent_from - kWallClockCorrection &&
                   *after.last_can_read_frame_time <= taken_by + kWallClockCorrection,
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
