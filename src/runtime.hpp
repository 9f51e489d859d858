// The asynchronous runtime: one io_context run by one worker thread per core (at least two), two
// timing workers, a blocking pool, blocking sections, and task spawning that routes escaping
// exceptions to the crash hook.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <source_location>
#include <type_traits>
#include <utility>

#include "crash_report/crash_report.hpp"

namespace dalvane::runtime {

asio::io_context& io();
// Timing workers: a thread of its own for each 10 ms task whose lateness shows outside the node,
// the periodic state checker (the command rate on the bus) and the odometry publisher (the age of
// /odom); on the shared workers their ticks woke late (bench/results.md, note 2).
enum class TimingTask { state_checker, odometry };
asio::io_context& timing_io(TimingTask task);
asio::thread_pool& blocking_pool();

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
  auto back = co_await asio::this_coro::executor;
  co_await asio::post(blocking_pool(), asio::use_awaitable);
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    try {
      f();
    } catch (...) {
      crash_report::fatal_from_exception(std::current_exception(), where);
    }
    co_await asio::post(back, asio::use_awaitable);
  } else {
    std::optional<R> result;
    try {
      result.emplace(f());
    } catch (...) {
      crash_report::fatal_from_exception(std::current_exception(), where);
    }
    co_await asio::post(back, asio::use_awaitable);
    co_return std::move(*result);
  }
}

// A blocking section: runs f right here, blocking the current worker until it returns, while the
// other workers keep running the other tasks (all shared workers serve one queue, and there are
// always at least two; a timing worker runs only the task that blocks it). For short calls that may
// wait on a lock, such as handing a message to roscpp: a round trip through the blocking pool would
// cost two thread switches and an allocation each time. An exception thrown by f is fatal, as on
// the blocking pool.
template <class F>
std::invoke_result_t<F> blocking_section(
    F&& f, std::source_location where = std::source_location::current()) {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    crash_report::fatal_from_exception(std::current_exception(), where);
  }
}

// Builds the runtime's worker threads, one per core and at least two, and the timing workers, and
// runs the io_contexts on them until the process ends; the calling thread waits for them. Nothing
// runs before every thread is started: when one cannot be, the others end unused and
// std::system_error is thrown.
void run_workers();

}  // namespace dalvane::runtime
