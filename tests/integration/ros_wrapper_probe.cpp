// Drives the ROS wrappers from a process test: one command per line on standard input, answers on
// standard output. Subscribers also get an observer on the same topic that prints "seen ..." from
// roscpp's thread right after the wrapper's callback has offered the message, so a test
// knows what reached the channel without taking anything from it.
//
//   init NAME                 initialise the ROS node NAME           -> ok | error TEXT
//   sub_twist TOPIC           Subscriber<Twist> + observer           -> ok | error TEXT
//   sub_string TOPIC          Subscriber<std::string> + observer     -> ok | error TEXT
//   take N                    receive N messages, waiting            -> got ... (N times), done
//   take_on_network N         the same in a task on roscpp's network thread; each line ends in
//                             "on the receiving thread" or "elsewhere": whether the task ran on
//                             the thread that ran the subscription's callbacks
//   network_trips N           N round trips from the shared worker to roscpp's network thread
//                             and back, one after the other   -> trips N in MS ms
//   poll MS                   receive with a time limit              -> got ... | empty
//   pub_odom TOPIC            Publisher<Odometry>                    -> ok | error TEXT
//   pub_string TOPIC          Publisher<std::string>                 -> ok | error TEXT
//   odom I POSE TWIST SECS    publish Odometry number I with POSE and TWIST covariance values and
//                             a stamp of SECS seconds + 0.25 s       -> sent I | error TEXT
//   string TEXT               publish TEXT                           -> sent | error TEXT
//   log LEVEL TEXT            one ROS log record (debug..fatal)      -> logged LINE FILE FUNCTION
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "crash_report/crash_report.hpp"
#include "src/topics/ros_async.hpp"
#include "src/console/ros_log.hpp"
#include "src/link/runtime.hpp"
#include "tests/support/probe_output.hpp"

namespace {

using namespace dalvane;
using namespace asio::experimental::awaitable_operators;

using dalvane::test::number;
using dalvane::test::say;

std::string show(const Twist& t) {
  return number(t.linear.x) + " " + number(t.linear.y) + " " + number(t.linear.z) + " " +
         number(t.angular.x) + " " + number(t.angular.y) + " " + number(t.angular.z);
}
std::string show(const std::string& text) { return text; }

// The thread the observers' callbacks last ran on: roscpp's network thread.
std::atomic<std::thread::id> callback_thread;

struct Probe {
  std::optional<Subscriber<Twist>> twist_subscriber;
  std::optional<Subscriber<std::string>> string_subscriber;
  std::vector<std::variant<ros1::CallbackSubscriber<Twist>, ros1::CallbackSubscriber<std::string>>>
      observers;
  std::optional<Publisher<Odometry>> odom_publisher;
  std::optional<Publisher<std::string>> string_publisher;
};

template <class Msg>
asio::awaitable<void> subscribe(std::optional<Subscriber<Msg>>& slot, Probe& probe,
                                const std::string& topic) {
  auto created = co_await Subscriber<Msg>::create(topic);
  if (!created) {
    say("error " + created.error().text);
    co_return;
  }
  slot.emplace(std::move(*created));
  // Subscribed after the wrapper: roscpp runs the callbacks for one message in subscription order
  // on the thread that delivers it, so "seen" means the wrapper's callback has already run.
  auto observer = ros1::CallbackSubscriber<Msg>::subscribe(topic, [](Msg&& message) {
    callback_thread = std::this_thread::get_id();
    say("seen " + show(message));
  });
  if (auto* error = std::get_if<ros1::RosError>(&observer)) {
    say("error observer: " + error->text);
    co_return;
  }
  probe.observers.emplace_back(std::move(std::get<0>(observer)));
  say("ok");
}

template <class Msg>
asio::awaitable<void> take(Subscriber<Msg>& subscriber, int count) {
  for (int i = 0; i < count; ++i) say("got " + show(co_await subscriber.receive()));
  say("done");
}

template <class Msg>
asio::awaitable<void> take_on_network(Subscriber<Msg>& subscriber, int count) {
  for (int i = 0; i < count; ++i) {
    const auto message = co_await subscriber.receive();
    const bool there = std::this_thread::get_id() == callback_thread.load();
    say("got " + show(message) + (there ? " on the receiving thread" : " elsewhere"));
  }
  say("done");
}

asio::awaitable<void> network_trips(int count) {
  const auto home = co_await asio::this_coro::executor;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    co_await asio::post(runtime::network_executor(), asio::use_awaitable);
    co_await asio::post(home, asio::use_awaitable);
  }
  const auto elapsed =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  say("trips " + std::to_string(count) + " in " +
      std::to_string(static_cast<long>(elapsed.count())) + " ms");
}

template <class Msg>
asio::awaitable<void> poll(Subscriber<Msg>& subscriber, int milliseconds) {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::milliseconds(milliseconds));
  auto first = co_await (subscriber.receive() || timer.async_wait(asio::use_awaitable));
  if (first.index() == 0) {
    say("got " + show(std::get<0>(first)));
  } else {
    say("empty");
  }
}

template <class Msg>
asio::awaitable<void> advertise(std::optional<Publisher<Msg>>& slot, const std::string& topic) {
  auto created = co_await Publisher<Msg>::create(topic);
  if (!created) {
    say("error " + created.error().text);
    co_return;
  }
  slot.emplace(std::move(*created));
  say("ok");
}

Odometry numbered_odometry(int i, std::size_t pose_values, std::size_t twist_values,
                           long long stamp_seconds) {
  Odometry odometry;
  odometry.header.seq = 0;  // left to roscpp's own counter
  odometry.header.stamp = std::chrono::system_clock::time_point(
      std::chrono::seconds(stamp_seconds) + std::chrono::milliseconds(250));
  odometry.header.frame_id = "odom";
  odometry.child_frame_id = "base_link";
  odometry.pose.position = {static_cast<double>(i), 0.5, -1.0};
  odometry.pose.orientation = {0.0, 0.0, 0.6, 0.8};
  odometry.twist.linear = {1.5, -2.0, 0.0};
  odometry.twist.angular = {0.0, 0.0, 0.125};
  for (std::size_t k = 0; k < pose_values; ++k) odometry.pose.covariance.push_back(k + 0.25);
  for (std::size_t k = 0; k < twist_values; ++k) odometry.twist.covariance.push_back(-double(k));
  return odometry;
}

std::optional<ros1::LogLevel> level_named(const std::string& name) {
  if (name == "debug") return ros1::LogLevel::debug;
  if (name == "info") return ros1::LogLevel::info;
  if (name == "warn") return ros1::LogLevel::warn;
  if (name == "error") return ros1::LogLevel::error;
  if (name == "fatal") return ros1::LogLevel::fatal;
  return std::nullopt;
}

asio::awaitable<void> run_command(Probe& probe, const std::string& line) {
  std::istringstream words(line);
  std::string command;
  words >> command;
  std::string rest;
  std::getline(words >> std::ws, rest);

  if (command == "init") {
    auto job = [rest] { return ros1::init(rest); };
    auto error = co_await runtime::run_blocking(std::move(job));
    say(error ? "error " + *error : "ok");
  } else if (command == "sub_twist") {
    co_await subscribe(probe.twist_subscriber, probe, rest);
  } else if (command == "sub_string") {
    co_await subscribe(probe.string_subscriber, probe, rest);
  } else if (command == "take" || command == "poll") {
    // No conditional expression of awaitables inside co_await (GCC 12, see src/README.md).
    const int n = std::stoi(rest);
    const bool wait = command == "take";
    if (probe.twist_subscriber && wait) {
      co_await take(*probe.twist_subscriber, n);
    } else if (probe.twist_subscriber) {
      co_await poll(*probe.twist_subscriber, n);
    } else if (probe.string_subscriber && wait) {
      co_await take(*probe.string_subscriber, n);
    } else if (probe.string_subscriber) {
      co_await poll(*probe.string_subscriber, n);
    } else {
      say("error no subscriber");
    }
  } else if (command == "take_on_network") {
    if (!probe.twist_subscriber) {
      say("error no subscriber");
      co_return;
    }
    // Its own task: the commands that follow go on while it waits.
    runtime::spawn(runtime::network_executor(),
                   take_on_network(*probe.twist_subscriber, std::stoi(rest)));
  } else if (command == "network_trips") {
    co_await network_trips(std::stoi(rest));
  } else if (command == "pub_odom") {
    co_await advertise(probe.odom_publisher, rest);
  } else if (command == "pub_string") {
    co_await advertise(probe.string_publisher, rest);
  } else if (command == "odom") {
    std::istringstream args(rest);
    int i = 0;
    std::size_t pose = 0, twist = 0;
    long long seconds = 0;
    args >> i >> pose >> twist >> seconds;
    const auto odometry = numbered_odometry(i, pose, twist, seconds);
    auto sent = co_await probe.odom_publisher->publish(odometry);
    say(sent ? "sent " + std::to_string(i) : "error " + sent.error().text);
  } else if (command == "string") {
    auto sent = co_await probe.string_publisher->publish(rest);
    say(sent ? std::string("sent") : "error " + sent.error().text);
  } else if (command == "log") {
    std::istringstream args(rest);
    std::string level_name, text;
    args >> level_name;
    std::getline(args >> std::ws, text);
    const auto level = level_named(level_name);
    if (!level) {
      say("error unknown level " + level_name);
      co_return;
    }
    const auto where = std::source_location::current();
    ros_log(*level, text, where);
    say("logged " + std::to_string(where.line()) + " " + where.file_name() + " " +
        where.function_name());
  } else {
    say("error unknown command " + command);
  }
}

asio::awaitable<void> main_loop() {
  Probe probe;
  say("ready");
  for (;;) {
    auto read_line = [] {
      std::optional<std::string> line(std::in_place);
      if (!std::getline(std::cin, *line)) line.reset();
      return line;
    };
    auto line = co_await runtime::run_blocking(std::move(read_line));
    if (!line) break;
    if (!line->empty()) co_await run_command(probe, *line);
  }
  // roscpp's static teardown is not safe with its threads still running.
  std::fflush(stdout);
  ::_exit(0);
}

}  // namespace

int main() {
  crash_report::install({"ros_wrapper_probe", "0.1.0", "en"});
  runtime::spawn(runtime::io().get_executor(), main_loop());
  runtime::run_workers();
}
