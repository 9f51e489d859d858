// Floods a CAN interface with one chassis' feedback frames as fast as the kernel takes them, or
// at a given rate (frames a second, evenly paced: a real bus at its physical limit).
//   bench_flood <device> <seconds> <quiet-seconds> [model] [number] [frames-per-second]
// First announces the chassis with bound heartbeats until a frame from the node addressed to it
// appears (the node has made it its main chassis), pauses 1.5 s (a moment without frames in
// flight, to read counters), keeps the chassis alive with heartbeats at 100 Hz for the quiet time
// (the node's cost without a flood), then writes heartbeat, status, motion feedback, wheel and
// error frames in turn, back to back, for the given time. Prints "PAUSE <t> <written so far>",
// "QUIET <t>" and "START <t>" as those phases begin and "END <t> {json}" at the end, t being
// CLOCK_MONOTONIC in ns; the JSON holds the frames sent in the flood, the writes the kernel
// refused (ENOBUFS, retried), the flood's duration and every frame this program wrote.
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "can_utils/types.hpp"
#include "src/chassis/protocol.hpp"

namespace {

using namespace dalvane;

std::uint64_t g_written = 0;  // every frame the kernel took from this program, all phases
using Clock = std::chrono::steady_clock;

long long monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bench_flood: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

int open_socket(const char* device) {
  const unsigned index = ::if_nametoindex(device);
  if (index == 0) die("if_nametoindex");
  const int fd = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
  if (fd < 0) die("socket");
  sockaddr_can address{};
  address.can_family = AF_CAN;
  address.can_ifindex = static_cast<int>(index);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) die("bind");
  return fd;
}

// Writes one frame; true when the kernel took it, false when its queues were full (ENOBUFS).
bool write_frame(int fd, const can_frame& frame) {
  for (;;) {
    const ssize_t n = ::write(fd, &frame, sizeof frame);
    if (n == static_cast<ssize_t>(sizeof frame)) {
      ++g_written;
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == ENOBUFS || errno == EAGAIN)) return false;
    die("write");
  }
}

// Waits until a frame of the node addressed to the chassis arrives (bind request, control or
// speed command), sending a bound heartbeat every 100 ms meanwhile.
void announce(int fd, std::uint8_t model, std::uint8_t number, double limit_s) {
  const can_frame heartbeat = can_utils::to_raw(protocol::encode_heartbeat(model, number, true));
  const std::uint32_t prefix =
      0x01000000u | std::uint32_t{model} << 16 | std::uint32_t{number} << 8;
  const auto until = Clock::now() + std::chrono::duration<double>(limit_s);
  auto next_heartbeat = Clock::now();
  while (Clock::now() < until) {
    if (Clock::now() >= next_heartbeat) {
      write_frame(fd, heartbeat);
      next_heartbeat += std::chrono::milliseconds(100);
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    can_frame in{};
    if (::read(fd, &in, sizeof in) != sizeof in) continue;
    const std::uint32_t id = in.can_id & CAN_EFF_MASK;
    const std::uint8_t type = id & 0xFF;
    if ((in.can_id & CAN_EFF_FLAG) && (id & 0x1FFFFF00u) == prefix &&
        (type == protocol::frame_type::kBindRequest || type == protocol::frame_type::kControl ||
         type == protocol::frame_type::kSpeedCommand)) {
      return;
    }
  }
  std::fprintf(stderr, "bench_flood: no frame from the node within %.0f s\n", limit_s);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 7) {
    std::fprintf(stderr,
                 "usage: %s <device> <seconds> <quiet-seconds> [model] [number] "
                 "[frames-per-second]\n",
                 argv[0]);
    return 2;
  }
  const char* device = argv[1];
  const double seconds = std::atof(argv[2]);
  const double quiet_seconds = std::atof(argv[3]);
  const auto model = static_cast<std::uint8_t>(argc > 4 ? std::strtoul(argv[4], nullptr, 0) : 5);
  const auto number =
      static_cast<std::uint8_t>(argc > 5 ? std::strtoul(argv[5], nullptr, 0) : 0xC3);
  const double rate = argc > 6 ? std::atof(argv[6]) : 0.0;  // 0: back to back

  {
    const int listen = open_socket(device);
    announce(listen, model, number, 300.0);
    ::close(listen);
  }

  // The flooding socket receives nothing: an empty filter list.
  const int fd = open_socket(device);
  if (::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, nullptr, 0) != 0) die("CAN_RAW_FILTER");

  // A silent moment in which the reader's counts can be read without frames in flight.
  std::printf("PAUSE %lld %llu\n", monotonic_ns(), static_cast<unsigned long long>(g_written));
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  std::printf("QUIET %lld\n", monotonic_ns());
  std::fflush(stdout);
  {
    const can_frame heartbeat = can_utils::to_raw(protocol::encode_heartbeat(model, number, true));
    const auto quiet_end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(quiet_seconds));
    for (auto next = Clock::now(); next < quiet_end; next += std::chrono::milliseconds(10)) {
      std::this_thread::sleep_until(next);
      write_frame(fd, heartbeat);
    }
  }

  const ChassisStatus status{false, ControlMode::CanBusControl, false, false, false};
  const std::array<can_frame, 5> frames = {
      can_utils::to_raw(protocol::encode_heartbeat(model, number, true)),
      can_utils::to_raw(protocol::encode_status(model, number, status, 24.0)),
      can_utils::to_raw(protocol::encode_motion_feedback(model, number, {0.5, 0.0, 0.1})),
      can_utils::to_raw(
          protocol::encode_wheel_frame(model, number, protocol::frame_type::kWheelA, 1000, 1000)),
      can_utils::to_raw(protocol::encode_error_report(model, number, {})),
  };
  // The wheel readings stay put: a burst of frames dropped on a slow reader's full buffer then
  // cannot turn into an implausible odometry step and its warning, which is not per-frame work.
  std::printf("START %lld\n", monotonic_ns());
  std::fflush(stdout);
  std::uint64_t sent = 0, refused = 0;
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto now = start;
  for (std::uint64_t i = 0; now < end; ++i) {
    if (rate > 0) {
      // Frame i is due i / rate after the start; a late one goes at once, so the average holds.
      const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(i) / rate));
      if (due >= end) break;
      if (due > now) std::this_thread::sleep_until(due);  // now: read after the last send
    }
    const can_frame& frame = frames[i % frames.size()];
    while (!write_frame(fd, frame)) {
      ++refused;
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 1);
    }
    ++sent;
    if (rate > 0 || (i & 63) == 0) now = Clock::now();
  }
  now = Clock::now();
  std::printf(
      "END %lld {\"sent\": %llu, \"refused_writes\": %llu, \"written_in_all\": %llu, "
      "\"seconds\": %.6f}\n",
      monotonic_ns(), static_cast<unsigned long long>(sent),
      static_cast<unsigned long long>(refused), static_cast<unsigned long long>(g_written),
      std::chrono::duration<double>(now - start).count());
  ::close(fd);
  return 0;
}
