// The safe stop's state is set once and read by the termination watcher thread.
#include "src/safe_stop.hpp"

#include <atomic>
#include <chrono>
#include <utility>

#include "src/can_handler.hpp"
#include "src/termination.hpp"

namespace dalvane {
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

void send_stop() noexcept {
  const Armed* armed = g_armed.load(std::memory_order_acquire);
  if (armed != nullptr) armed->sender->send_last(armed->frame, kLastSendLimit);
}

}  // namespace

void enable_safe_stop() {
  g_enabled = true;
  set_termination_hook(send_stop);
}

void arm_safe_stop(std::shared_ptr<ChassisSender> sender, const can_utils::ExtendedFrame& frame) {
  if (!g_enabled) return;
  // Kept for the life of the process: the watcher may read it at any moment until the end.
  auto* armed = new Armed{std::move(sender), frame};
  Armed* expected = nullptr;
  if (!g_armed.compare_exchange_strong(expected, armed, std::memory_order_acq_rel)) delete armed;
}

}  // namespace dalvane
