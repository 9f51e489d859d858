// The node's surroundings at nominal load, and the stopwatch: plays the main chassis on a CAN
// interface (heartbeat, status, motion feedback, wheel and error frames, 100 Hz each), publishes
// /cmd_vel and subscribes /odom like a navigation stack, and timestamps the bus.
//   bench_peer <device> <seconds> <out-dir> [reference-topic]
//
// Bus times are the kernel's receive timestamps (SO_TIMESTAMPNS, CLOCK_REALTIME) of one raw
// socket that also gets its own frames back; ROS-side times are CLOCK_REALTIME read in the
// publishing thread or in the subscription callback, so both ends use one clock.
//
// After the node answers the chassis (its first frame addressed to it), and a second of settling,
// it measures for <seconds>:
//   tick_node.txt     bus times (ns) of the node's speed commands
//   tick_cangen.txt   bus times (ns) of the frames with standard identifier 0x7FF (cangen's)
//   latency_cmd_vel.txt  ns from publishing a /cmd_vel to the first speed command carrying it
//   latency_odom.txt     ns from a wheel frame on the bus to the first /odom that includes it
// and prints "MEASURING" when it begins and one JSON line of counts at the end. /cmd_vel goes out
// every 40 ms with a new speed each time; wheel frame k carries k * 5 mm on both wheels, so /odom's
// x tells which frames it includes. The reference topic (default /bench/ref_odom) is subscribed
// too, so the reference node serializes and sends like the node does.
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "can_utils/types.hpp"
#include "ros_interface/msg_conv/complex_type.hpp"
#include "ros_interface/ros1/publisher.hpp"
#include "ros_interface/ros1/ros1.hpp"
#include "ros_interface/ros1/subscriber.hpp"
#include "src/protocol.hpp"

namespace {

using namespace dalvane;

constexpr std::uint8_t kModel = 5;  // a two-wheel differential chassis
constexpr std::uint8_t kNumber = 0xC3;
constexpr std::int32_t kWheelStepMm = 5;
constexpr std::int64_t kChassisPeriodNs = 10'000'000;
constexpr std::int64_t kCmdVelPeriodNs = 40'000'000;
constexpr canid_t kCangenId = 0x7FF;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bench_peer: %s: %s\n", what, std::strerror(errno));
  std::_Exit(1);
}

std::int64_t now_ns(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

void sleep_until(std::int64_t monotonic_ns) {
  const timespec t{static_cast<time_t>(monotonic_ns / 1'000'000'000),
                   static_cast<long>(monotonic_ns % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
  }
}

int open_socket(const char* device) {
  const unsigned index = ::if_nametoindex(device);
  if (index == 0) die("if_nametoindex");
  const int fd = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
  if (fd < 0) die("socket");
  const int one = 1;
  if (::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, &one, sizeof one) != 0) {
    die("CAN_RAW_RECV_OWN_MSGS");
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) != 0) die("SO_TIMESTAMPNS");
  if (::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one) != 0) die("SO_RXQ_OVFL");
  const int buffer = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);  // best effort
  sockaddr_can address{};
  address.can_family = AF_CAN;
  address.can_ifindex = static_cast<int>(index);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) die("bind");
  return fd;
}

void send(int fd, const can_utils::ExtendedFrame& frame) {
  const can_frame raw = can_utils::to_raw(frame);
  for (;;) {
    const ssize_t n = ::write(fd, &raw, sizeof raw);
    if (n == static_cast<ssize_t>(sizeof raw)) return;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOBUFS) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 1);
      continue;
    }
    die("write");
  }
}

struct Shared {
  explicit Shared(std::size_t wheel_capacity, std::size_t cmd_capacity)
      : wheel_bus_ns(wheel_capacity), cmd_publish_ns(cmd_capacity) {}

  std::atomic<bool> node_seen{false};
  std::atomic<bool> measuring{false};
  std::atomic<bool> stop{false};

  // Wheel frame k's bus time, written by the receiver, read by the /odom callback; 0: not yet.
  std::vector<std::atomic<std::int64_t>> wheel_bus_ns;
  std::atomic<std::int64_t> wheel_frames_sent{0};

  // /cmd_vel j's publication time; `cmd_latest` is the newest published j (-1: none).
  std::vector<std::int64_t> cmd_publish_ns;
  std::atomic<std::int64_t> cmd_latest{-1};

  // Results, each written by one thread only.
  std::vector<std::int64_t> tick_node, tick_cangen, latency_cmd_vel;
  std::vector<std::int64_t> latency_odom;
  std::int64_t odom_messages = 0, odom_unexplained = 0, cmd_matched_upto = -1;
  std::atomic<std::int64_t> reference_messages{0};
  std::uint32_t kernel_drops = 0;
};

// The speed carried by /cmd_vel j, in mm/s: never the same twice in a row, and a half millimetre
// above a whole one so the node's truncation to mm/s lands on it exactly.
int cmd_speed_mm(std::int64_t j) { return static_cast<int>(j % 1000) + 1; }

void receive(int fd, Shared& s) {
  const std::uint32_t prefix =
      0x01000000u | std::uint32_t{kModel} << 16 | std::uint32_t{kNumber} << 8;
  std::int64_t wheel_echoes = 0;
  for (;;) {
    can_frame frame{};
    char control[CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(std::uint32_t))];
    iovec iov{&frame, sizeof frame};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) == 0) {
      if (s.stop.load()) return;
      continue;
    }
    const ssize_t n = ::recvmsg(fd, &message, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof frame)) die("recvmsg");
    std::int64_t bus_ns = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET) continue;
      if (c->cmsg_type == SO_TIMESTAMPNS) {
        timespec t;
        std::memcpy(&t, CMSG_DATA(c), sizeof t);
        bus_ns = std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
      } else if (c->cmsg_type == SO_RXQ_OVFL) {
        std::memcpy(&s.kernel_drops, CMSG_DATA(c), sizeof s.kernel_drops);
      }
    }
    const bool own = (message.msg_flags & MSG_CONFIRM) != 0;
    const bool measuring = s.measuring.load(std::memory_order_acquire);

    if (!(frame.can_id & CAN_EFF_FLAG)) {
      if ((frame.can_id & CAN_SFF_MASK) == kCangenId && measuring) s.tick_cangen.push_back(bus_ns);
      continue;
    }
    const std::uint32_t id = frame.can_id & CAN_EFF_MASK;
    if ((id & 0x1FFFFF00u) != prefix) continue;
    const std::uint8_t type = id & 0xFF;
    if (own) {
      if (type == protocol::frame_type::kWheelA) {
        if (wheel_echoes < static_cast<std::int64_t>(s.wheel_bus_ns.size())) {
          s.wheel_bus_ns[static_cast<std::size_t>(wheel_echoes)].store(bus_ns,
                                                                       std::memory_order_release);
        }
        ++wheel_echoes;
      }
      continue;
    }
    if (type == protocol::frame_type::kBindRequest || type == protocol::frame_type::kControl ||
        type == protocol::frame_type::kSpeedCommand) {
      s.node_seen.store(true);
    }
    if (type != protocol::frame_type::kSpeedCommand || !measuring) continue;
    s.tick_node.push_back(bus_ns);
    const auto ext = can_utils::from_raw(frame);
    const long speed = std::lround(protocol::decode_speed_command(*ext).linear_x * 1000.0);
    // The newest command not yet seen whose speed this is; older unseen ones were overtaken by
    // a newer /cmd_vel before the node sent them (counted, no sample).
    const std::int64_t latest = s.cmd_latest.load(std::memory_order_acquire);
    for (std::int64_t j = latest; j > s.cmd_matched_upto && j > latest - 50; --j) {
      if (speed != cmd_speed_mm(j)) continue;
      s.latency_cmd_vel.push_back(bus_ns - s.cmd_publish_ns[static_cast<std::size_t>(j)]);
      s.cmd_matched_upto = j;
      break;
    }
  }
}

// Heartbeat from the start; the other frames once the node has answered.
void play_chassis(int fd, Shared& s) {
  const ChassisStatus status{false, ControlMode::CanBusControl, false, false, false};
  std::int64_t next = now_ns(CLOCK_MONOTONIC);
  std::int64_t k = 0;
  while (!s.stop.load()) {
    sleep_until(next);
    next += kChassisPeriodNs;
    send(fd, protocol::encode_heartbeat(kModel, kNumber, true));
    if (!s.node_seen.load()) continue;
    send(fd, protocol::encode_status(kModel, kNumber, status, 24.0));
    send(fd, protocol::encode_motion_feedback(kModel, kNumber, {0.5, 0.0, 0.0}));
    if (k < static_cast<std::int64_t>(s.wheel_bus_ns.size())) {
      const auto travel = static_cast<std::int32_t>(k * kWheelStepMm);
      send(fd, protocol::encode_wheel_frame(kModel, kNumber, protocol::frame_type::kWheelA, travel,
                                            travel));
      s.wheel_frames_sent.store(++k);
    }
    send(fd, protocol::encode_error_report(kModel, kNumber, {}));
  }
}

void write_values(const std::string& path, const std::vector<std::int64_t>& values) {
  std::ofstream out(path);
  for (const auto v : values) out << v << '\n';
  if (!out) {
    std::fprintf(stderr, "bench_peer: cannot write %s\n", path.c_str());
    std::_Exit(1);
  }
}

template <class T>
T take(std::variant<T, ros1::RosError> result, const char* what) {
  if (auto* error = std::get_if<ros1::RosError>(&result)) {
    std::fprintf(stderr, "bench_peer: %s: %s\n", what, error->text.c_str());
    std::_Exit(1);
  }
  return std::move(std::get<T>(result));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: %s <device> <seconds> <out-dir> [reference-topic]\n", argv[0]);
    return 2;
  }
  const char* device = argv[1];
  const double seconds = std::atof(argv[2]);
  const std::string out_dir = argv[3];
  const std::string reference_topic = argc > 4 ? argv[4] : "/bench/ref_odom";

  if (const auto error = ros1::init("bench_peer")) {
    std::fprintf(stderr, "bench_peer: %s\n", error->c_str());
    return 1;
  }
  // Room for the whole run at 100 Hz, settling included.
  const auto wheel_capacity = static_cast<std::size_t>((seconds + 600.0) * 100.0);
  Shared s(wheel_capacity, static_cast<std::size_t>((seconds + 60.0) * 25.0) + 16);
  s.tick_node.reserve(static_cast<std::size_t>(seconds * 200.0));
  s.tick_cangen.reserve(static_cast<std::size_t>(seconds * 200.0));
  s.latency_cmd_vel.reserve(s.cmd_publish_ns.size());
  s.latency_odom.reserve(wheel_capacity);

  std::mutex odom_mutex;           // the callback may run on more than one roscpp thread
  std::int64_t odom_reported = 0;  // wheel frames up to this index have their sample
  auto odom_sub = take(ros1::CallbackSubscriber<ros1::msg::Odometry>::subscribe(
                           "/odom",
                           [&](ros1::msg::Odometry&& odom) {
                             const std::int64_t received = now_ns(CLOCK_REALTIME);
                             const std::lock_guard lock(odom_mutex);
                             if (!s.measuring.load(std::memory_order_acquire)) return;
                             ++s.odom_messages;
                             const double steps = odom.pose.position.x * 1000.0 / kWheelStepMm;
                             const auto k = static_cast<std::int64_t>(std::llround(steps));
                             if (std::fabs(steps - static_cast<double>(k)) > 0.01 ||
                                 k >= s.wheel_frames_sent.load()) {
                               ++s.odom_unexplained;
                               return;
                             }
                             // Frames from before the measurement began have no sample.
                             if (odom_reported == 0) odom_reported = k;
                             for (; odom_reported < k; ++odom_reported) {
                               const std::int64_t bus =
                                   s.wheel_bus_ns[static_cast<std::size_t>(odom_reported + 1)].load(
                                       std::memory_order_acquire);
                               if (bus != 0) s.latency_odom.push_back(received - bus);
                             }
                           }),
                       "subscribe /odom");
  auto reference_sub =
      take(ros1::CallbackSubscriber<ros1::msg::Odometry>::subscribe(
               reference_topic, [&](ros1::msg::Odometry&&) { s.reference_messages.fetch_add(1); }),
           "subscribe reference");
  auto cmd_vel =
      take(ros1::BlockingPublisher<ros1::msg::Twist>::advertise("/cmd_vel"), "advertise /cmd_vel");

  const int fd = open_socket(device);
  std::thread receiver(receive, fd, std::ref(s));
  std::thread chassis(play_chassis, fd, std::ref(s));

  const std::int64_t give_up = now_ns(CLOCK_MONOTONIC) + 600'000'000'000;
  while (!s.node_seen.load()) {
    if (now_ns(CLOCK_MONOTONIC) > give_up) {
      std::fprintf(stderr, "bench_peer: no frame from the node within 600 s\n");
      std::_Exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Settling: the node's odometry starts, /odom and /cmd_vel connect.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  s.measuring.store(true, std::memory_order_release);
  std::printf("MEASURING\n");
  std::fflush(stdout);

  const std::int64_t start = now_ns(CLOCK_MONOTONIC);
  const auto end = start + static_cast<std::int64_t>(seconds * 1e9);
  std::int64_t next = start;
  for (std::int64_t j = 0; next < end && j < static_cast<std::int64_t>(s.cmd_publish_ns.size());
       ++j) {
    sleep_until(next);
    next += kCmdVelPeriodNs;
    ros1::msg::Twist twist;
    twist.linear.x = (cmd_speed_mm(j) + 0.5) / 1000.0;
    s.cmd_publish_ns[static_cast<std::size_t>(j)] = now_ns(CLOCK_REALTIME);
    s.cmd_latest.store(j, std::memory_order_release);
    if (const auto error = cmd_vel.publish(twist)) {
      std::fprintf(stderr, "bench_peer: publish /cmd_vel: %s\n", error->text.c_str());
      std::_Exit(1);
    }
  }
  sleep_until(end);
  s.measuring.store(false, std::memory_order_release);
  s.stop.store(true);
  chassis.join();
  receiver.join();

  const std::lock_guard lock(odom_mutex);
  write_values(out_dir + "/tick_node.txt", s.tick_node);
  write_values(out_dir + "/tick_cangen.txt", s.tick_cangen);
  write_values(out_dir + "/latency_cmd_vel.txt", s.latency_cmd_vel);
  write_values(out_dir + "/latency_odom.txt", s.latency_odom);
  std::printf(
      "{\"seconds\": %.3f, \"speed_commands\": %zu, \"cangen_frames\": %zu, \"cmd_vel_published\": "
      "%lld, \"cmd_vel_matched\": %zu, \"wheel_frames_sent\": %lld, \"odom_messages\": %lld, "
      "\"odom_unexplained\": %lld, \"odom_samples\": %zu, \"reference_messages\": %lld, "
      "\"peer_socket_drops\": %u}\n",
      seconds, s.tick_node.size(), s.tick_cangen.size(),
      static_cast<long long>(s.cmd_latest.load() + 1), s.latency_cmd_vel.size(),
      static_cast<long long>(s.wheel_frames_sent.load()), static_cast<long long>(s.odom_messages),
      static_cast<long long>(s.odom_unexplained), s.latency_odom.size(),
      static_cast<long long>(s.reference_messages.load()), s.kernel_drops);
  std::fflush(stdout);
  std::_Exit(0);  // roscpp's static teardown is not needed and can hang
}
