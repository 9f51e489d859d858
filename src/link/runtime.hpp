// The asynchronous runtime: one io_context for the tasks, run by one shared worker (the thread
// that calls run_workers), the beat's worker, a blocking pool started on demand, blocking
// sections, and task spawning that routes escaping exceptions to the crash hook.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution/blocking.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution/execute.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/require.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <source_location>
#include <type_traits>
#include <utility>

#include "crash_report/crash_report.hpp"

namespace dalvane::runtime {

// The shared worker's context: the topic tasks (/cmd_vel's runs on roscpp's network thread, which
// also publishes /odom).
// One thread is what they need (bench/results.md).
asio::io_context& io();
// The chassis link's beat, a thread of its own: every kBeat from one origin for the whole process
// it reads the CAN socket, updates the state, sends to the chassis and hands /odom its sample
// (src/link/can_handler.hpp). Nothing else runs there, so nothing delays it.
asio::io_context& beat_io();
inline constexpr std::chrono::milliseconds kBeat{10};
std::chrono::steady_clock::time_point beat_origin();

// roscpp's network thread as an executor, for a task that takes a subscription's messages: the
// thread reads a message, hands it over in its callback and, at the end of the same turn, runs
// the task that takes it, so no other thread wakes in between. Work posted from another thread
// wakes it. Handlers run from its turns, so they must never block.
class NetworkExecutor {
 public:
  asio::execution_context& query(asio::execution::context_t) const noexcept { return context(); }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  NetworkExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
  template <class F>
  void execute(F&& f) const {
    asio::execution::execute(
        asio::require(context().get_executor(), asio::execution::blocking.never),
        std::forward<F>(f));
    wake();
  }
  friend bool operator==(const NetworkExecutor&, const NetworkExecutor&) noexcept { return true; }
  friend bool operator!=(const NetworkExecutor&, const NetworkExecutor&) noexcept { return false; }

 private:
  friend NetworkExecutor network_executor();
  static asio::io_context& context();
  static void wake();  // unless called on the network thread, which runs its turn next anyway
};
// Its work runs once the ROS node has started roscpp's threads.
NetworkExecutor network_executor();

// Runs job on the blocking pool's thread, "dv-blocking". The thread starts when a job arrives and
// ends when none is left, so after start-up (ROS initialisation, publishers and subscribers) the
// pool holds no thread. A thread that cannot be started is fatal.
void post_blocking(std::move_only_function<void()> job,
                   std::source_location where = std::source_location::current());

// Spawns a detached task on the executor; an exception escaping it is fatal.
template <class Executor>
void spawn(const Executor& executor, asio::awaitable<void> task,
           std::source_location where = std::source_location::current()) {
  asio::co_spawn(executor, std::move(task), [where](std::exception_ptr error) {
    if (error) crash_report::fatal_from_exception(error, where);
  });
}

// Runs f on the blocking pool and resumes the caller on its own executor with the result.
// An exception thrown by f is fatal (the job did not complete).
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(
    F f, std::source_location where = std::source_location::current()) {
  using R = std::invoke_result_t<F>;
  using Held = std::conditional_t<std::is_void_v<R>, bool, R>;
  std::optional<Held> result;
  // The handler carries the caller's executor: posting it there resumes the caller at home. (A
  // plain co_await asio::post(pool, use_awaitable) would run f on the caller's own executor.)
  auto start = [&f, &result, where](auto handler) {
    post_blocking(
        [&f, &result, where, handler = std::move(handler)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              f();
              result.emplace(true);
            } else {
              result.emplace(f());
            }
          } catch (...) {
            crash_report::fatal_from_exception(std::current_exception(), where);
          }
          auto home = asio::get_associated_executor(handler);
          asio::post(home, std::move(handler));
        },
        where);
  };
  // Named, not a temporary inside co_await (GCC 12, see src/README.md).
  auto done = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(start),
                                                                           asio::use_awaitable);
  co_await std::move(done);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// A blocking section: runs f right here, blocking the current worker until it returns. For short
// calls that may wait on a lock, such as handing a message to roscpp: a round trip through the
// blocking pool would cost two thread switches and an allocation each time, more than the
// section holds up the worker's other tasks. An exception thrown by f is fatal, as on the
// blocking pool.
template <class F>
std::invoke_result_t<F> blocking_section(
    F&& f, std::source_location where = std::source_location::current()) {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    crash_report::fatal_from_exception(std::current_exception(), where);
  }
}

// Starts the beat's worker and then runs the shared worker on the calling thread, until the
// process ends. Nothing runs before every thread exists: when one cannot be started,
// std::system_error is thrown and nothing has run.
void run_workers();

}  // namespace dalvane::runtime
