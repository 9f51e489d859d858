// The chassis sender, and the safe stop's state: set once, read by the thread that ends the
// process.
#include "src/link/chassis_sender.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "crash_report/crash_report.hpp"
#include "src/console/operator_text.hpp"

namespace dalvane {

can_utils::SendOutcome ChassisSender::send(const can_utils::ExtendedFrame& frame) {
  const can_frame raw = can_utils::to_raw(frame);
  ssize_t written;
  int error = 0;
  {
    const std::lock_guard<std::timed_mutex> pass(gate_);
    do {
      written = ::write(socket_.fd(), &raw, sizeof raw);
      error = written < 0 ? errno : 0;
    } while (error == EINTR);
  }
  // Judged with the gate open: a fatal outcome goes through the crash hook, whose safe stop takes
  // the gate. A write that meets the deleted interface before a read has (ENXIO, ENODEV) is the
  // same loss.
  if (written < 0 && (error == ENXIO || error == ENODEV)) device_lost();
  return can_utils::write_outcome(written, error);
}

void ChassisSender::device_lost() const {
  crash_report::fatal(message(
      "can-device-lost", {{"device", device_},
                          {"reason", std::make_error_code(std::errc::no_such_device).message()}}));
}

bool ChassisSender::send_last(const can_utils::ExtendedFrame& frame,
                              std::chrono::milliseconds limit) noexcept {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Kept until the process ends, whether or not it was had in time: a send still in its write
  // after the limit is one the caller cannot wait for.
  [[maybe_unused]] const bool closed = gate_.try_lock_until(deadline);
  const can_frame raw = can_utils::to_raw(frame);
  for (;;) {
    const ssize_t n = ::write(socket_.fd(), &raw, sizeof raw);
    if (n == static_cast<ssize_t>(sizeof raw)) return true;
    if (n >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd fd{socket_.fd(), POLLOUT, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
    }
  }
}

namespace {

using namespace std::chrono_literals;

// Ending the process must never wait on the bus: this bounds the whole last send.
constexpr auto kLastSendLimit = 20ms;

struct Armed {
  std::shared_ptr<ChassisSender> sender;
  can_utils::ExtendedFrame frame;
};

std::atomic<bool> g_enabled{false};
std::atomic<Armed*> g_armed{nullptr};

}  // namespace

void enable_safe_stop() { g_enabled = true; }

void arm_safe_stop(std::shared_ptr<ChassisSender> sender, const can_utils::ExtendedFrame& frame) {
  if (!g_enabled) return;
  // Kept for the life of the process: the watcher may read it at any moment until the end.
  auto* armed = new Armed{std::move(sender), frame};
  Armed* expected = nullptr;
  if (!g_armed.compare_exchange_strong(expected, armed, std::memory_order_acq_rel)) delete armed;
}

void send_safe_stop() noexcept {
  const Armed* armed = g_armed.load(std::memory_order_acquire);
  if (armed != nullptr) armed->sender->send_last(armed->frame, kLastSendLimit);
}

}  // namespace dalvane
