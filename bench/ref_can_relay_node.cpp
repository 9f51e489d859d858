// Reference for the benchmark's latency figures: the least a roscpp program can be that does the
// node's two timed paths with the node's sampling. Every 10 ms (a roscpp wall timer) it sends the
// latest velocity command as a speed command frame and publishes the latest wheel reading as a
// nav_msgs/Odometry; a reader thread takes the wheel frames off a raw CAN socket. Plain roscpp
// and SocketCAN, C++17; not part of the node. Both paths of the node carry the same wait of up to
// one period, so the ratio of the two programs' latencies is the node's own cost.
//   ref_can_relay_node <device> <chassis-number> <cmd-topic> <odom-topic>
// The chassis is a two-wheel model (code 5); <chassis-number> is decimal or 0x-prefixed.
#include <geometry_msgs/Twist.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <nav_msgs/Odometry.h>
#include <net/if.h>
#include <pthread.h>
#include <ros/ros.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr std::uint32_t kModel = 5;
constexpr std::uint32_t kSpeedCommand = 0x12;
constexpr std::uint32_t kWheelA = 0xB3;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "ref_can_relay_node: %s: %s\n", what, std::strerror(errno));
  std::_Exit(1);
}

std::int16_t to_milli(double value) {
  return static_cast<std::int16_t>(std::clamp(value * 1000.0, -32768.0, 32767.0));
}

}  // namespace

int main(int argc, char** argv) {
  ros::init(argc, argv, "bench_ref_can_relay", ros::init_options::AnonymousName);
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <device> <chassis-number> <cmd-topic> <odom-topic>\n", argv[0]);
    return 2;
  }
  const std::uint32_t number = std::strtoul(argv[2], nullptr, 0) & 0xFF;
  const std::uint32_t prefix = 0x01000000u | kModel << 16 | number << 8;

  const unsigned index = ::if_nametoindex(argv[1]);
  if (index == 0) die("if_nametoindex");
  const int fd = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
  if (fd < 0) die("socket");
  const can_filter filter{(prefix | kWheelA) | CAN_EFF_FLAG, CAN_EFF_MASK | CAN_EFF_FLAG};
  if (::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, &filter, sizeof filter) != 0) die("filter");
  sockaddr_can address{};
  address.can_family = AF_CAN;
  address.can_ifindex = static_cast<int>(index);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) die("bind");

  std::atomic<std::int32_t> left_mm{0}, right_mm{0};
  std::thread([&] {
    pthread_setname_np(pthread_self(), "relay-reader");
    for (;;) {
      can_frame frame{};
      if (::read(fd, &frame, sizeof frame) != static_cast<ssize_t>(sizeof frame)) {
        if (errno == EINTR) continue;
        die("read");
      }
      std::int32_t values[2];
      std::memcpy(values, frame.data, sizeof values);  // little-endian, like the host
      left_mm.store(values[0], std::memory_order_relaxed);
      right_mm.store(values[1], std::memory_order_relaxed);
    }
  }).detach();

  ros::NodeHandle node;
  std::atomic<std::int16_t> linear_x{0}, angular_z{0};
  ros::Subscriber commands = node.subscribe<geometry_msgs::Twist>(
      argv[3], 5,
      [&](const geometry_msgs::Twist::ConstPtr& twist) {
        linear_x.store(to_milli(twist->linear.x));
        angular_z.store(to_milli(twist->angular.z));
      },
      ros::VoidConstPtr(), ros::TransportHints().tcpNoDelay());
  ros::Publisher publisher = node.advertise<nav_msgs::Odometry>(argv[4], 5);

  nav_msgs::Odometry odom;
  odom.header.frame_id = "odom";
  odom.child_frame_id = "base_link";
  odom.pose.pose.orientation.w = 1.0;
  ros::WallTimer timer =
      node.createWallTimer(ros::WallDuration(0.01), [&](const ros::WallTimerEvent&) {
        can_frame frame{};
        frame.can_id = (prefix | kSpeedCommand) | CAN_EFF_FLAG;
        frame.can_dlc = 8;
        const std::int16_t speeds[2] = {linear_x.load(), angular_z.load()};
        std::memcpy(frame.data, &speeds[0], 2);
        std::memcpy(frame.data + 4, &speeds[1], 2);
        if (::write(fd, &frame, sizeof frame) != static_cast<ssize_t>(sizeof frame)) die("write");
        odom.header.stamp = ros::Time::now();
        // Equal wheel travel on a two-wheel chassis: straight ahead by that distance.
        odom.pose.pose.position.x =
            0.5 *
            (left_mm.load(std::memory_order_relaxed) + right_mm.load(std::memory_order_relaxed)) /
            1000.0;
        publisher.publish(odom);
      });
  ros::spin();
  return 0;
}
