// Runs one coroutine to completion for unit tests of async code: on an io_context of the test's or
// a private one, on as many threads as the test asks for, failing instead of hanging.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace dalvane::test {

// Spawns task on io and returns its result (or throws what it threw) once it completes. `threads`
// threads run io meanwhile and are joined before returning; 0 when threads of the test already run
// io. Throws when the task has not completed within the deadline. io is left ready to run again.
template <class T>
T run_task(asio::io_context& io, asio::awaitable<T> task, int threads = 1,
           std::chrono::seconds deadline = std::chrono::seconds(30)) {
  if (threads > 0) io.restart();  // an earlier run ended with stop()
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  if (threads > 0) {
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
    const bool finished = future.wait_for(deadline) == std::future_status::ready;
    io.stop();
    for (auto& t : workers) t.join();
    guard.reset();  // releasing the last work stops io too: before the restart
    io.restart();
    if (!finished) throw std::runtime_error("task did not finish before the deadline");
  } else if (future.wait_for(deadline) != std::future_status::ready) {
    throw std::runtime_error("task did not finish before the deadline");
  }
  return future.get();
}

template <class T>
T run_task(asio::awaitable<T> task, int threads = 1,
           std::chrono::seconds deadline = std::chrono::seconds(30)) {
  asio::io_context io;
  return run_task(io, std::move(task), threads, deadline);
}

}  // namespace dalvane::test
