// The node's surroundings at nominal load, and the stopwatch: plays the main chassis on a CAN
// interface (heartbeat, status, motion feedback, wheel and error frames, 100 Hz each), publishes
// /cmd_vel and subscribes /odom like a navigation stack, and timestamps the bus. It does the same
// for the reference relay (ref_can_relay_node) on a second chassis number (wheel frames only,
// velocity commands on /bench/relay_cmd_vel, odometry on /bench/relay_odom), so both latencies
// are measured side by side under the same load.
//   bench_peer <device> <seconds> <out-dir>
//
// Bus times are the kernel's receive timestamps (SO_TIMESTAMPNS, CLOCK_REALTIME) of one raw
// socket that also gets its own frames back; ROS-side times are CLOCK_REALTIME read in the
// publishing thread or in the subscription callback, so both ends use one clock. Each /odom is
// subscribed by a listener process of its own (see OdomLog).
//
// After the node answers the chassis (its first frame addressed to it), and two seconds of
// settling, it measures for <seconds>:
//   tick_node.txt, tick_relay.txt  bus times (ns) of the node's / the relay's speed commands
//   tick_cangen.txt   bus times (ns) of the frames with standard identifier 0x7FF (cangen's)
//   latency_cmd_vel[_relay].txt  ns from publishing a command to the first speed command with it
//   latency_odom[_relay].txt     ns from a wheel frame on the bus to the first odometry with it
//   odom_received[_relay].txt    for each of those, when that odometry arrived (CLOCK_REALTIME
//                                ns, the bus stamps' clock): set against tick_*.txt, it splits a
//                                latency into the wait for the sampling tick and the rest
// and prints "MEASURING" when it begins and one JSON line of counts at the end. Commands go out
// once in every 40 ms slot, with a new speed each time: the node's at a random moment of the
// slot's first quarter, the relay's of its third. Wheel frame k carries k * 5 mm on both wheels,
// so the odometry's x tells which frames it includes. The
// minimal reference node's /bench/ref_odom is subscribed too, so that node serializes and sends
// like the node does.
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "can_utils/types.hpp"
#include "ros_interface/msg_conv/complex_type.hpp"
#include "ros_interface/ros1/publisher.hpp"
#include "ros_interface/ros1/ros1.hpp"
#include "ros_interface/ros1/subscriber.hpp"
#include "src/chassis/protocol.hpp"

namespace {

using namespace dalvane;

constexpr std::uint8_t kModel = 5;  // a two-wheel differential chassis
constexpr std::uint8_t kNumber = 0xC3;
constexpr std::int32_t kWheelStepMm = 5;
constexpr std::int64_t kChassisPeriodNs = 10'000'000;
constexpr std::int64_t kCmdVelPeriodNs = 40'000'000;
constexpr canid_t kCangenId = 0x7FF;
// The reference relay (ref_can_relay_node) serves a chassis of its own on the same bus.
constexpr std::uint8_t kRelayNumber = 0xC4;
constexpr const char* kRelayCmdTopic = "/bench/relay_cmd_vel";
constexpr const char* kRelayOdomTopic = "/bench/relay_odom";
// The minimal reference node's odometry, subscribed so it serializes and sends like the node.
constexpr const char* kReferenceOdomTopic = "/bench/ref_odom";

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

// One side of the latency measurement: the node, or the reference relay on a chassis of its own.
struct Target {
  Target(std::uint8_t number, std::size_t wheel_capacity, std::size_t cmd_capacity)
      : number(number), wheel_bus_ns(wheel_capacity), cmd_publish_ns(cmd_capacity) {}

  std::uint8_t number;

  // Wheel frame k's bus time, written by the receiver, read by the /odom callback; 0: not yet.
  std::vector<std::atomic<std::int64_t>> wheel_bus_ns;
  std::atomic<std::int64_t> wheel_frames_sent{0};
  std::int64_t wheel_echoes = 0;  // own wheel frames seen back on the bus (the receiver's)

  // Velocity command j's publication time; `cmd_latest` is the newest published j (-1: none).
  std::vector<std::int64_t> cmd_publish_ns;
  std::atomic<std::int64_t> cmd_latest{-1};

  // Results; the receiver writes the first three, the odometry log's reading at the end the rest.
  std::vector<std::int64_t> ticks, latency_cmd_vel;
  std::int64_t cmd_matched_upto = -1;
  std::vector<std::int64_t> latency_odom, odom_received;
  std::int64_t odom_messages = 0, odom_unexplained = 0;
  std::int64_t odom_reported = 0;  // wheel frames up to this index have their sample
};

struct Shared {
  Shared(std::size_t wheel_capacity, std::size_t cmd_capacity)
      : node(kNumber, wheel_capacity, cmd_capacity),
        relay(kRelayNumber, wheel_capacity, cmd_capacity) {}

  std::atomic<bool> node_seen{false};
  std::atomic<bool> measuring{false};
  std::atomic<bool> stop{false};

  Target node, relay;

  std::vector<std::int64_t> tick_cangen;
  std::atomic<std::int64_t> reference_messages{0};
  std::uint32_t kernel_drops = 0;
};

// The speed carried by velocity command j, in mm/s: never the same twice in a row, and a half
// millimetre above a whole one so the node's truncation to mm/s lands on it exactly.
int cmd_speed_mm(std::int64_t j) { return static_cast<int>(j % 1000) + 1; }

std::uint32_t id_prefix(std::uint8_t number) {
  return 0x01000000u | std::uint32_t{kModel} << 16 | std::uint32_t{number} << 8;
}

// A speed command from `t` on the bus at `bus_ns`: one tick, and a latency sample for the newest
// velocity command not yet seen whose speed it carries; older unseen ones were overtaken by a
// newer command before it went out (counted, no sample).
void speed_command_seen(Target& t, const can_frame& frame, std::int64_t bus_ns) {
  t.ticks.push_back(bus_ns);
  const auto ext = can_utils::from_raw(frame);
  const long speed = std::lround(protocol::decode_speed_command(*ext).linear_x * 1000.0);
  const std::int64_t latest = t.cmd_latest.load(std::memory_order_acquire);
  for (std::int64_t j = latest; j > t.cmd_matched_upto && j > latest - 50; --j) {
    if (speed != cmd_speed_mm(j)) continue;
    t.latency_cmd_vel.push_back(bus_ns - t.cmd_publish_ns[static_cast<std::size_t>(j)]);
    t.cmd_matched_upto = j;
    break;
  }
}

void receive(int fd, Shared& s) {
  const std::uint32_t node_prefix = id_prefix(s.node.number);
  const std::uint32_t relay_prefix = id_prefix(s.relay.number);
  for (;;) {
    can_frame frame{};
    char control[CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(std::uint32_t))];
    iovec iov{&frame, sizeof frame};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // The bus never falls silent (cangen and the programs keep sending): look at `stop` on
    // every turn, not only when the wait times out.
    if (s.stop.load()) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) == 0) continue;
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
    const std::uint32_t prefix = id & 0x1FFFFF00u;
    Target* const target = prefix == node_prefix    ? &s.node
                           : prefix == relay_prefix ? &s.relay
                                                    : nullptr;
    if (target == nullptr) continue;
    Target& t = *target;
    const std::uint8_t type = id & 0xFF;
    if (own) {
      if (type == protocol::frame_type::kWheelA) {
        if (t.wheel_echoes < static_cast<std::int64_t>(t.wheel_bus_ns.size())) {
          t.wheel_bus_ns[static_cast<std::size_t>(t.wheel_echoes)].store(bus_ns,
                                                                         std::memory_order_release);
        }
        ++t.wheel_echoes;
      }
      continue;
    }
    if (target == &s.node &&
        (type == protocol::frame_type::kBindRequest || type == protocol::frame_type::kControl ||
         type == protocol::frame_type::kSpeedCommand)) {
      s.node_seen.store(true);
    }
    if (type == protocol::frame_type::kSpeedCommand && measuring)
      speed_command_seen(t, frame, bus_ns);
  }
}

void send_wheel_frame(int fd, Target& t) {
  const std::int64_t k = t.wheel_frames_sent.load();
  if (k >= static_cast<std::int64_t>(t.wheel_bus_ns.size())) return;
  const auto travel = static_cast<std::int32_t>(k * kWheelStepMm);
  send(fd, protocol::encode_wheel_frame(kModel, t.number, protocol::frame_type::kWheelA, travel,
                                        travel));
  t.wheel_frames_sent.store(k + 1);
}

// The node's chassis: heartbeat from the start, the other frames once the node has answered. The
// relay's chassis only sends wheel frames, from the same moment. The wheel frames go out at a
// random moment of each 10 ms cycle: a chassis' clock is not the node's, and a fixed phase
// against the node's 10 ms sampling would make every run's latency a different constant. Any
// moment of the cycle: a stretch of it without wheel frames would shorten the wait of whichever
// of the node and the relay samples in that stretch, and their phases are fixed for a run.
void play_chassis(int fd, Shared& s) {
  const ChassisStatus status{false, ControlMode::CanBusControl, false, false, false};
  std::mt19937 random(1);
  std::uniform_int_distribution<std::int64_t> phase(0, kChassisPeriodNs - 1);
  std::int64_t next = now_ns(CLOCK_MONOTONIC);
  while (!s.stop.load()) {
    sleep_until(next);
    const std::int64_t cycle = next;
    next += kChassisPeriodNs;
    send(fd, protocol::encode_heartbeat(kModel, kNumber, true));
    if (!s.node_seen.load()) continue;
    send(fd, protocol::encode_status(kModel, kNumber, status, 24.0));
    send(fd, protocol::encode_motion_feedback(kModel, kNumber, {0.5, 0.0, 0.0}));
    send(fd, protocol::encode_error_report(kModel, kNumber, {}));
    sleep_until(cycle + phase(random));
    send_wheel_frame(fd, s.node);
    send_wheel_frame(fd, s.relay);
  }
}

// Each measured /odom is received by a process of its own (a listener forked at the start):
// roscpp reads all of a process' connections on one network thread, so two streams arriving
// together would be read one after the other, in the order their connections were made, the same
// all run long, and the second's latency would carry the first's read. A listener records what
// it receives while measuring into memory shared with this process, which reads it at the end.
class OdomLog {
 public:
  struct Entry {
    double x;
    std::int64_t received;  // CLOCK_REALTIME ns, read in the subscription callback
  };
  static OdomLog& create(std::size_t capacity) {
    const std::size_t bytes = sizeof(OdomLog) + capacity * sizeof(Entry);
    void* memory =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) die("mmap");
    return *new (memory) OdomLog(capacity);
  }
  // In the listener, from its one callback thread.
  void add(double x, std::int64_t received) {
    if (!measuring.load(std::memory_order_acquire)) return;
    const std::int64_t n = count_.load(std::memory_order_relaxed);
    if (n >= static_cast<std::int64_t>(capacity_)) return;
    entries()[n] = {x, received};
    count_.store(n + 1, std::memory_order_release);
  }
  struct Entries {
    const Entry* first;
    std::size_t count;
    const Entry* begin() const { return first; }
    const Entry* end() const { return first + count; }
  };
  Entries entries_so_far() const {
    return {entries(), static_cast<std::size_t>(count_.load(std::memory_order_acquire))};
  }

  std::atomic<bool> measuring{false};
  std::atomic<bool> stop{false};

 private:
  explicit OdomLog(std::size_t capacity) : capacity_(capacity) {}
  Entry* entries() { return reinterpret_cast<Entry*>(this + 1); }
  const Entry* entries() const { return reinterpret_cast<const Entry*>(this + 1); }
  std::size_t capacity_;
  std::atomic<std::int64_t> count_{0};
};
static_assert(std::atomic<std::int64_t>::is_always_lock_free, "shared between processes");
static_assert(alignof(OdomLog) % alignof(OdomLog::Entry) == 0);

// The listener's process: started before any thread, ends with this process or when told to.
pid_t start_listener(const char* topic, const char* node_name, OdomLog& log) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid > 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) std::_Exit(1);
  if (const auto error = ros1::init(node_name)) {
    std::fprintf(stderr, "bench_peer: %s: %s\n", node_name, error->c_str());
    std::_Exit(1);
  }
  auto subscribed = ros1::CallbackSubscriber<ros1::msg::Odometry>::subscribe(
      topic, [&log](ros1::msg::Odometry&& odom) {
        log.add(odom.pose.position.x, now_ns(CLOCK_REALTIME));
      });
  if (auto* error = std::get_if<ros1::RosError>(&subscribed)) {
    std::fprintf(stderr, "bench_peer: subscribe %s: %s\n", topic, error->text.c_str());
    std::_Exit(1);
  }
  while (!log.stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::_Exit(0);  // roscpp's static teardown is not needed and can hang
}

// The /odom messages `t`'s listener received while measuring, in order: the x of each tells which
// wheel frames it includes; each newly included frame gets one latency sample.
void odometry_received(Target& t, const OdomLog& log) {
  for (const OdomLog::Entry& odom : log.entries_so_far()) {
    ++t.odom_messages;
    const double steps = odom.x * 1000.0 / kWheelStepMm;
    const auto k = static_cast<std::int64_t>(std::llround(steps));
    if (std::fabs(steps - static_cast<double>(k)) > 0.01 || k >= t.wheel_frames_sent.load()) {
      ++t.odom_unexplained;
      continue;
    }
    // Frames from before the measurement began have no sample.
    if (t.odom_reported == 0) t.odom_reported = k;
    for (; t.odom_reported < k; ++t.odom_reported) {
      const std::int64_t bus = t.wheel_bus_ns[static_cast<std::size_t>(t.odom_reported + 1)].load(
          std::memory_order_acquire);
      if (bus == 0) continue;
      t.latency_odom.push_back(odom.received - bus);
      t.odom_received.push_back(odom.received);
    }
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
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <device> <seconds> <out-dir>\n", argv[0]);
    return 2;
  }
  const char* device = argv[1];
  const double seconds = std::atof(argv[2]);
  const std::string out_dir = argv[3];

  // The listeners first, while this process has one thread: /odom sent at 100 Hz while measuring.
  const auto odom_capacity = static_cast<std::size_t>((seconds + 60.0) * 100.0);
  OdomLog& node_odom = OdomLog::create(odom_capacity);
  OdomLog& relay_odom = OdomLog::create(odom_capacity);
  const pid_t listeners[] = {start_listener("/odom", "bench_peer_odom", node_odom),
                             start_listener(kRelayOdomTopic, "bench_peer_relay_odom", relay_odom)};

  if (const auto error = ros1::init("bench_peer")) {
    std::fprintf(stderr, "bench_peer: %s\n", error->c_str());
    return 1;
  }
  // Room for the whole run at 100 Hz, settling included.
  const auto wheel_capacity = static_cast<std::size_t>((seconds + 600.0) * 100.0);
  Shared s(wheel_capacity, static_cast<std::size_t>((seconds + 60.0) * 25.0) + 16);
  for (Target* t : {&s.node, &s.relay}) {
    t->ticks.reserve(static_cast<std::size_t>(seconds * 200.0));
    t->latency_cmd_vel.reserve(t->cmd_publish_ns.size());
    t->latency_odom.reserve(wheel_capacity);
    t->odom_received.reserve(wheel_capacity);
  }
  s.tick_cangen.reserve(static_cast<std::size_t>(seconds * 200.0));

  auto reference_sub = take(
      ros1::CallbackSubscriber<ros1::msg::Odometry>::subscribe(
          kReferenceOdomTopic, [&](ros1::msg::Odometry&&) { s.reference_messages.fetch_add(1); }),
      "subscribe the reference's odometry");
  auto cmd_vel =
      take(ros1::BlockingPublisher<ros1::msg::Twist>::advertise("/cmd_vel"), "advertise /cmd_vel");
  auto relay_cmd_vel = take(ros1::BlockingPublisher<ros1::msg::Twist>::advertise(kRelayCmdTopic),
                            "advertise the relay's velocity commands");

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
  // Settling: the node's odometry starts, the topics connect.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // A listener that ended (it could not reach the master or subscribe) said why on stderr.
  for (const pid_t listener : listeners) {
    if (::waitpid(listener, nullptr, WNOHANG) != 0) {
      std::fprintf(stderr, "bench_peer: an /odom listener ended before the measurement\n");
      std::_Exit(1);
    }
  }
  for (OdomLog* log : {&node_odom, &relay_odom}) log->measuring.store(true);
  s.measuring.store(true, std::memory_order_release);
  std::printf("MEASURING\n");
  std::fflush(stdout);

  // Both get the same commands, each at its own moment: roscpp writes a publication's bytes later,
  // on this process' network thread, and it serves its connections in descriptor order. Two
  // commands published back to back would go out in the order the two subscribers happened to
  // connect, the same order all run long, and the second's latency would carry the first's write.
  const auto publish = [](Target& t, ros1::BlockingPublisher<ros1::msg::Twist>& publisher,
                          std::int64_t j) {
    ros1::msg::Twist twist;
    twist.linear.x = (cmd_speed_mm(j) + 0.5) / 1000.0;
    t.cmd_publish_ns[static_cast<std::size_t>(j)] = now_ns(CLOCK_REALTIME);
    t.cmd_latest.store(j, std::memory_order_release);
    if (const auto error = publisher.publish(twist)) {
      std::fprintf(stderr, "bench_peer: publish a velocity command: %s\n", error->text.c_str());
      std::_Exit(1);
    }
  };
  const std::int64_t start = now_ns(CLOCK_MONOTONIC);
  const auto end = start + static_cast<std::int64_t>(seconds * 1e9);
  // In each 40 ms slot, the node's command at a random moment of its first quarter and the relay's
  // of its third: each window is one whole 10 ms period, so every moment of either program's
  // sampling period is as likely (the reason the wheel frames have a random moment too).
  constexpr std::int64_t kWindowNs = kCmdVelPeriodNs / 4;
  std::mt19937 random(2);
  std::uniform_int_distribution<std::int64_t> phase(0, kWindowNs - 1);
  std::int64_t slot = start;
  for (std::int64_t j = 0;
       slot < end && j < static_cast<std::int64_t>(s.node.cmd_publish_ns.size()); ++j) {
    sleep_until(slot + phase(random));
    publish(s.node, cmd_vel, j);
    sleep_until(slot + kCmdVelPeriodNs / 2 + phase(random));
    publish(s.relay, relay_cmd_vel, j);
    slot += kCmdVelPeriodNs;
  }
  sleep_until(end);
  s.measuring.store(false, std::memory_order_release);
  for (OdomLog* log : {&node_odom, &relay_odom}) {
    log->measuring.store(false);
    log->stop.store(true);
  }
  for (const pid_t listener : listeners) ::waitpid(listener, nullptr, 0);
  s.stop.store(true);
  chassis.join();
  receiver.join();

  odometry_received(s.node, node_odom);
  odometry_received(s.relay, relay_odom);
  write_values(out_dir + "/tick_node.txt", s.node.ticks);
  write_values(out_dir + "/tick_cangen.txt", s.tick_cangen);
  write_values(out_dir + "/tick_relay.txt", s.relay.ticks);
  write_values(out_dir + "/latency_cmd_vel.txt", s.node.latency_cmd_vel);
  write_values(out_dir + "/latency_odom.txt", s.node.latency_odom);
  write_values(out_dir + "/latency_cmd_vel_relay.txt", s.relay.latency_cmd_vel);
  write_values(out_dir + "/latency_odom_relay.txt", s.relay.latency_odom);
  write_values(out_dir + "/odom_received.txt", s.node.odom_received);
  write_values(out_dir + "/odom_received_relay.txt", s.relay.odom_received);
  std::printf(
      "{\"seconds\": %.3f, \"speed_commands\": %zu, \"cangen_frames\": %zu, "
      "\"relay_speed_commands\": %zu, \"cmd_vel_published\": %lld, \"cmd_vel_matched\": %zu, "
      "\"relay_cmd_matched\": %zu, \"wheel_frames_sent\": %lld, \"odom_messages\": %lld, "
      "\"odom_unexplained\": %lld, \"odom_samples\": %zu, \"relay_odom_messages\": %lld, "
      "\"relay_odom_unexplained\": %lld, \"relay_odom_samples\": %zu, "
      "\"reference_messages\": %lld, \"peer_socket_drops\": %u}\n",
      seconds, s.node.ticks.size(), s.tick_cangen.size(), s.relay.ticks.size(),
      static_cast<long long>(s.node.cmd_latest.load() + 1), s.node.latency_cmd_vel.size(),
      s.relay.latency_cmd_vel.size(), static_cast<long long>(s.node.wheel_frames_sent.load()),
      static_cast<long long>(s.node.odom_messages), static_cast<long long>(s.node.odom_unexplained),
      s.node.latency_odom.size(), static_cast<long long>(s.relay.odom_messages),
      static_cast<long long>(s.relay.odom_unexplained), s.relay.latency_odom.size(),
      static_cast<long long>(s.reference_messages.load()), s.kernel_drops);
  std::fflush(stdout);
  std::_Exit(0);  // roscpp's static teardown is not needed and can hang
}
