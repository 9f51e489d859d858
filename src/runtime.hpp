// The asynchronous runtime: one io_context run by one worker thread per core, a blocking pool,
// and task spawning that routes escaping exceptions to the crash hook.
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

// Builds the runtime's threads and runs the io_context on them and on the calling thread until
// the process ends. Throws std::system_error when a thread cannot be started.
void run_workers();

}  // namespace dalvane::runtime
