// One poll loop: the termination signals, the wake-up descriptor, the error-frame socket of the
// diagnostics, and a time limit to the next periodic publication or clear-error retry.
#include "src/topics/topic_thread.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "crash_report/crash_report.hpp"

namespace dalvane {
namespace {

constexpr auto kVehicleStatePeriod = std::chrono::milliseconds(100);

// Periodic deadlines counted from the first: the first is immediate, and deadlines that fell due
// while the thread was busy fire back to back until the schedule has caught up.
struct Schedule {
  MonoTime next;
  MonoClock::duration period;
  bool due(MonoTime now) {
    if (now < next) return false;
    next += period;
    return true;
  }
};

int poll_limit_ms(MonoTime now, MonoTime until) {
  if (until <= now) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
  return static_cast<int>(std::min<std::int64_t>(left.count(), 1000));
}

}  // namespace

Wakeup::Wakeup() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ < 0) crash_report::fatal(std::string("eventfd: ") + std::strerror(errno));
}

void Wakeup::notify() const noexcept {
  const std::uint64_t one = 1;
  // Only EAGAIN can fail it (the counter at its maximum): the thread is woken already.
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

void Wakeup::drain() const noexcept {
  std::uint64_t count;
  [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof count);
}

void run_topic_thread(const TopicThreadParts& parts) {
  const MonoTime start = MonoClock::now();
  Schedule vehicle_state{start, kVehicleStatePeriod};
  Schedule status{start, StatusTopics::kPeriod};
  std::optional<MonoTime> clear_error_retry;
  for (;;) {
    MonoTime now = MonoClock::now();
    MonoTime until = vehicle_state.next;
    if (parts.status) until = std::min(until, status.next);
    if (clear_error_retry) until = std::min(until, *clear_error_retry);

    pollfd fds[3] = {{parts.wakeup.fd(), POLLIN, 0},
                     {parts.status ? parts.status->bus_error_fd() : -1, POLLIN, 0},
                     {parts.signal_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 3, poll_limit_ms(now, until));
    if (ready < 0 && errno != EINTR) {
      crash_report::fatal(std::string("poll: ") + std::strerror(errno));
    }
    // Before anything else: the signal's last words should not wait for a round of publishing.
    if (ready > 0 && (fds[2].revents & POLLIN) != 0) parts.take_signal(parts.signal_fd);
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) parts.wakeup.drain();
    // Samples first: the beat pushes one every 10 ms, and they are what waits on this thread.
    while (const auto sample = parts.odom_samples.try_pop()) parts.odom.publish(*sample);
    if (ready > 0 && fds[1].revents != 0) parts.status->take_bus_errors();

    now = MonoClock::now();
    clear_error_retry = parts.clear_errors.step(now);
    while (vehicle_state.due(now)) parts.vehicle_state.publish(parts.state.snapshot());
    if (parts.status) {
      while (status.due(now)) parts.status->publish();
    }
  }
}

}  // namespace dalvane
