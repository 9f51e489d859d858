// A periodic timer for the topic tasks.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "src/link/shared_state.hpp"

namespace dalvane {

// Ticks at fixed deadlines counted from construction: the first tick is immediate, and ticks that
// fell due while the task was busy fire back to back until the schedule has caught up.
class PeriodicTicker {
 public:
  PeriodicTicker(const asio::any_io_executor& executor, MonoClock::duration period)
      : timer_(executor), period_(period), next_(MonoClock::now()) {}

  asio::awaitable<void> tick() {
    timer_.expires_at(next_);
    next_ += period_;
    co_await timer_.async_wait(asio::use_awaitable);
  }

 private:
  asio::steady_timer timer_;
  MonoClock::duration period_;
  MonoClock::time_point next_;
};

}  // namespace dalvane
