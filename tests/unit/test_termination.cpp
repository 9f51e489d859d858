// The termination signals: taken by the watcher during start-up, then from a signalfd by the
// thread the watcher hands them over to. Either way the hook runs and the status is 255, and no
// signal is lost while the watcher is being ended. Each case runs in a process of its own.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "src/node/termination.hpp"
#include "tests/support/death_test_style.hpp"

namespace dalvane {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWatcher = "dv-signals";

void say_hook() noexcept {
  const char text[] = "hook ran\n";
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text, sizeof text - 1);
}

bool has_thread(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    if (std::getline(comm, got) && got == name) return true;
  }
  return false;
}

// The watcher, started as the node starts it, its name set by the thread itself.
void install() {
  block_termination_signals();
  if (!install_termination_handler()) std::_Exit(20);
  set_termination_hook(say_hook);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!has_thread(kWatcher)) {
    if (std::chrono::steady_clock::now() > until) std::_Exit(21);
    std::this_thread::sleep_for(1ms);
  }
}

// As the topic thread does: wait for the descriptor, then take what it holds.
[[noreturn]] void take_from(int fd) {
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, 10000) != 1) std::_Exit(30);  // the signal was lost
  take_termination_signal(fd);
  std::_Exit(31);  // readable, but nothing taken
}

[[noreturn]] void watcher_takes_it() {
  install();
  ::kill(::getpid(), SIGTERM);
  std::this_thread::sleep_for(10s);
  std::_Exit(22);
}

[[noreturn]] void handed_over_takes_it(int sig) {
  install();
  const auto fd = hand_over_termination_signals();
  if (!fd) std::_Exit(23);
  // Joined, not just told: a running node keeps no thread for the signals alone.
  if (has_thread(kWatcher)) std::_Exit(24);
  ::kill(::getpid(), sig);
  // Nobody else takes it: it waits for the descriptor to be read.
  std::this_thread::sleep_for(200ms);
  take_from(*fd);
}

[[noreturn]] void nothing_waiting() {
  install();
  const auto fd = hand_over_termination_signals();
  if (!fd) std::_Exit(23);
  take_termination_signal(*fd);
  std::_Exit(0);
}

// The signal comes from another thread while the watcher is being ended.
[[noreturn]] void sent_during_hand_over(std::chrono::microseconds delay) {
  install();
  std::thread([delay] {
    std::this_thread::sleep_for(delay);
    ::kill(::getpid(), SIGTERM);
  }).detach();
  const auto fd = hand_over_termination_signals();
  if (!fd) std::_Exit(23);
  take_from(*fd);
}

// No descriptor left to make a signalfd with: the watcher goes on taking the signals.
[[noreturn]] void no_descriptor_left() {
  install();
  const int lowest_free = ::dup(STDIN_FILENO);
  ::close(lowest_free);
  rlimit usual{};
  if (::getrlimit(RLIMIT_NOFILE, &usual) != 0) std::_Exit(25);
  const rlimit none_left{static_cast<rlim_t>(lowest_free), usual.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &none_left) != 0) std::_Exit(25);
  if (hand_over_termination_signals()) std::_Exit(26);
  if (::setrlimit(RLIMIT_NOFILE, &usual) != 0) std::_Exit(25);
  if (!has_thread(kWatcher)) std::_Exit(27);
  ::kill(::getpid(), SIGHUP);
  std::this_thread::sleep_for(10s);
  std::_Exit(28);
}

TEST(TerminationDeathTest, TheWatcherTakesASignalDuringStartUp) {
  use_threadsafe_death_tests();
  EXPECT_EXIT(watcher_takes_it(), testing::ExitedWithCode(255), "^hook ran\n$");
}

TEST(TerminationDeathTest, AfterTheHandOverEachSignalWaitsForTheDescriptorAndEndsTheProcess) {
  use_threadsafe_death_tests();
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    EXPECT_EXIT(handed_over_takes_it(sig), testing::ExitedWithCode(255), "^hook ran\n$")
        << strsignal(sig);
  }
}

TEST(TerminationDeathTest, AReadableLookWithNothingWaitingLeavesTheProcessRunning) {
  use_threadsafe_death_tests();
  EXPECT_EXIT(nothing_waiting(), testing::ExitedWithCode(0), "^$");
}

TEST(TerminationDeathTest, ASignalSentWhileTheWatcherEndsIsTakenByOneOfThem) {
  use_threadsafe_death_tests();
  // Delays around the hand-over's few system calls; each in a fresh process.
  for (const int us : {0, 20, 50, 100, 200, 400, 800, 1600}) {
    for (int round = 0; round < 3; ++round) {
      EXPECT_EXIT(sent_during_hand_over(std::chrono::microseconds(us)),
                  testing::ExitedWithCode(255), "^hook ran\n$")
          << us << " us, round " << round;
    }
  }
}

TEST(TerminationDeathTest, WithoutASignalfdTheWatcherStays) {
  use_threadsafe_death_tests();
  EXPECT_EXIT(no_descriptor_left(), testing::ExitedWithCode(255), "^hook ran\n$");
}

}  // namespace
}  // namespace dalvane
