// A ROS peer for the fault and flood tests of the whole node, on the project's own ROS wrappers.
//
//   fault_peer listen
//       subscribes to /odom and /vehicle_state and prints, every 200 ms, one JSON line "stats"
//       with the message counts so far and the latest of each.
//   fault_peer flood CMD_VEL_HZ CONTROL_HZ SECONDS MALFORMED
//       advertises /cmd_vel and /vehicle_control, prints "advertised", waits for SIGUSR1 (sent
//       once the node is connected), then publishes at the given rates for SECONDS: /cmd_vel with
//       changing speeds, /vehicle_control with valid requests and, when MALFORMED is 1, every other
//       text malformed. Then it publishes the final requests (kFinalTwist, kFinalControl) for about
//       100 ms more at the same pace, and prints one JSON line "flood_done" with what it sent.
//
// Times in the output are wall-clock (CLOCK_REALTIME) seconds, the clock of candump's kernel
// stamps, so a test can set bus frames against the last command.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "ros_interface/msg_conv/complex_type.hpp"
#include "ros_interface/ros1/publisher.hpp"
#include "ros_interface/ros1/ros1.hpp"
#include "ros_interface/ros1/subscriber.hpp"
#include "tests/support/probe_output.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The last requests of a flood: the bus must reflect exactly these afterwards.
constexpr ros1::msg::Twist kFinalTwist{{0.123, 0.0, 0.0}, {0.0, 0.0, -0.456}};
const std::string kFinalControl = R"({"mode":"CanBusControl","break":true})";
constexpr int kFinalTwistRepeats = 500;    // 100 ms at 5 kHz
constexpr int kFinalControlRepeats = 100;  // 100 ms at 1 kHz

// Valid requests of the flood; none of them sets the brake, which only the final request does.
const std::vector<std::string> kValidControls = {
    R"({"mode":"Standby"})",
    R"({"break":false,"mode":"FollowControl"})",
    R"([null,false,"RemoteControl"])",
    R"({"mode":"CanBusControl","break":false})",
};
const std::vector<std::string> kMalformedControls = {
    R"({"mode":"standby"})",  R"({"break":1})", "",
    R"({"mode":"Standby"}x)", "[null,true]",    "not json",
};

using dalvane::test::number;
using dalvane::test::say;

// A JSON string literal of text. Not named quoted(): ADL on std::string would also find
// std::quoted, which GCC 14's headers bring in.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

[[noreturn]] void die(const std::string& text) {
  say("error " + text);
  std::exit(1);
}

template <class T>
T take(std::variant<T, ros1::RosError>&& made) {
  if (auto* error = std::get_if<ros1::RosError>(&made)) die(error->text);
  return std::move(std::get<T>(made));
}

int listen() {
  if (auto error = ros1::init("fault_listener")) die(*error);
  std::mutex lock;
  long odoms = 0, states = 0;
  ros1::msg::Odometry last_odom;
  std::string last_state;
  auto odom = take(ros1::CallbackSubscriber<ros1::msg::Odometry>::subscribe(
      "/odom", [&](ros1::msg::Odometry&& message) {
        const std::lock_guard hold(lock);
        ++odoms;
        last_odom = std::move(message);
      }));
  auto state = take(ros1::CallbackSubscriber<std::string>::subscribe(
      "/vehicle_state", [&](std::string&& message) {
        const std::lock_guard hold(lock);
        ++states;
        last_state = std::move(message);
      }));
  say("listening");
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string line;
    {
      const std::lock_guard hold(lock);
      const auto& p = last_odom.pose.position;
      const auto& q = last_odom.pose.orientation;
      line = R"({"event":"stats","wall":)" + number(wall_now()) + R"(,"odom":)" +
             std::to_string(odoms) + R"(,"state":)" + std::to_string(states) +
             R"(,"odom_position":[)" + number(p.x) + "," + number(p.y) + "," + number(p.z) +
             R"(],"odom_orientation":[)" + number(q.x) + "," + number(q.y) + "," + number(q.z) +
             "," + number(q.w) + R"(],"odom_linear_x":)" + number(last_odom.twist.linear.x) +
             R"(,"last_state":)" + json_string(last_state) + "}";
    }
    say(line);
  }
}

// Publishes `count` messages (or until `until`) at `hz`, never bursting to catch up by more than
// 100 ms: a publisher that cannot keep the rate shows it in the achieved rate.
struct Pacer {
  Clock::duration period;
  Clock::time_point next = Clock::now();
  void wait() {
    next += period;
    const auto now = Clock::now();
    if (next > now) {
      std::this_thread::sleep_until(next);
    } else if (now - next > std::chrono::milliseconds(100)) {
      next = now;
    }
  }
};

struct Sent {
  long messages = 0;
  long malformed = 0;
  double seconds = 0.0;
  double last_wall = 0.0;
};

Sent flood_cmd_vel(const ros1::BlockingPublisher<ros1::msg::Twist>& publisher, double hz,
                   Clock::time_point until) {
  Sent sent;
  if (hz <= 0) return sent;
  Pacer pacer{std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / hz))};
  const auto start = Clock::now();
  auto publish = [&](const ros1::msg::Twist& twist) {
    // Taken before the send: the node may have the message before publish() returns.
    sent.last_wall = wall_now();
    if (auto error = publisher.publish(twist)) die(error->text);
    ++sent.messages;
    pacer.wait();
  };
  for (long i = 0; Clock::now() < until; ++i) {
    // 0.2 to 0.699 m/s and never the final values.
    publish(ros1::msg::Twist{{0.2 + static_cast<double>(i % 500) / 1000.0, 0.01 * (i % 3), 0.0},
                             {0.0, 0.0, 0.3}});
  }
  for (int i = 0; i < kFinalTwistRepeats; ++i) publish(kFinalTwist);
  sent.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return sent;
}

Sent flood_control(const ros1::BlockingPublisher<std::string>& publisher, double hz,
                   Clock::time_point until, bool malformed) {
  Sent sent;
  if (hz <= 0) return sent;
  Pacer pacer{std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / hz))};
  const auto start = Clock::now();
  auto publish = [&](const std::string& text) {
    sent.last_wall = wall_now();
    if (auto error = publisher.publish(text)) die(error->text);
    ++sent.messages;
    pacer.wait();
  };
  for (long i = 0; Clock::now() < until; ++i) {
    if (malformed && i % 2 == 1) {
      ++sent.malformed;
      publish(kMalformedControls[static_cast<std::size_t>(i / 2) % kMalformedControls.size()]);
    } else {
      publish(kValidControls[static_cast<std::size_t>(i / 2) % kValidControls.size()]);
    }
  }
  for (int i = 0; i < kFinalControlRepeats; ++i) publish(kFinalControl);
  sent.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return sent;
}

std::string figures(const char* name, const Sent& sent) {
  const double rate = sent.seconds > 0 ? static_cast<double>(sent.messages) / sent.seconds : 0.0;
  return std::string(R"(")") + name + R"(_sent":)" + std::to_string(sent.messages) + R"(,")" +
         name + R"(_malformed":)" + std::to_string(sent.malformed) + R"(,")" + name +
         R"(_seconds":)" + number(sent.seconds) + R"(,")" + name + R"(_rate":)" + number(rate) +
         R"(,")" + name + R"(_last_wall":)" + number(sent.last_wall);
}

int flood(double cmd_vel_hz, double control_hz, double seconds, bool malformed) {
  // Blocked before roscpp starts its threads, so only sigwait below sees it.
  sigset_t go;
  sigemptyset(&go);
  sigaddset(&go, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &go, nullptr);

  if (auto error = ros1::init("fault_flooder")) die(*error);
  auto cmd_vel = take(ros1::BlockingPublisher<ros1::msg::Twist>::advertise("/cmd_vel"));
  auto control = take(ros1::BlockingPublisher<std::string>::advertise("/vehicle_control"));
  say("advertised");
  int signal_number = 0;
  sigwait(&go, &signal_number);

  say(R"({"event":"flood_started","wall":)" + number(wall_now()) + "}");
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(seconds));
  Sent control_sent;
  std::thread control_thread(
      [&] { control_sent = flood_control(control, control_hz, until, malformed); });
  const Sent cmd_vel_sent = flood_cmd_vel(cmd_vel, cmd_vel_hz, until);
  control_thread.join();
  say(R"({"event":"flood_done","wall":)" + number(wall_now()) + "," +
      figures("cmd_vel", cmd_vel_sent) + "," + figures("control", control_sent) +
      R"(,"final_control":)" + json_string(kFinalControl) + "}");
  // Stay connected so the last messages are not cut off by a closing connection.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "listen") return listen();
  if (args.size() == 5 && args[0] == "flood") {
    return flood(std::atof(args[1].c_str()), std::atof(args[2].c_str()), std::atof(args[3].c_str()),
                 args[4] == "1");
  }
  std::fprintf(stderr,
               "usage: fault_peer listen | flood CMD_VEL_HZ CONTROL_HZ SECONDS MALFORMED(0|1)\n");
  return 2;
}
