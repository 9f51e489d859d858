// Runs one coroutine to completion on a private io_context, for unit tests of async code.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace dalvane::test {

inline void run_task(asio::awaitable<void> task) {
  asio::io_context io;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  io.run();
  if (error) std::rethrow_exception(error);
  if (!done) throw std::logic_error("task did not complete");
}

template <class T>
T run_task(asio::awaitable<T> task) {
  asio::io_context io;
  std::exception_ptr error;
  std::optional<T> result;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
  });
  io.run();
  if (error) std::rethrow_exception(error);
  if (!result) throw std::logic_error("task did not complete");
  return std::move(*result);
}

}  // namespace dalvane::test
