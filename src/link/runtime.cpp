// The runtime's io_contexts, their worker threads and the blocking pool.
#include "src/link/runtime.hpp"

#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "ros_interface/ros1/ros1.hpp"

namespace dalvane::runtime {

// Concurrency hint 1 on every context: each is run by exactly one thread.
asio::io_context& io() {
  static asio::io_context context(1);
  return context;
}

asio::io_context& beat_io() {
  static asio::io_context context(1);
  return context;
}

std::chrono::steady_clock::time_point beat_origin() {
  static const auto origin = std::chrono::steady_clock::now();
  return origin;
}

namespace {

std::atomic<std::thread::id> network_thread_id;

}  // namespace

asio::io_context& NetworkExecutor::context() {
  static asio::io_context context(1);
  return context;
}

void NetworkExecutor::wake() {
  if (std::this_thread::get_id() != network_thread_id.load(std::memory_order_relaxed)) {
    ros1::wake_network_thread();
  }
}

NetworkExecutor network_executor() {
  static const bool served = [] {
    // Never out of work, so that poll() never leaves the context stopped.
    static auto work = asio::make_work_guard(NetworkExecutor::context());
    ros1::on_network_thread([] {
      network_thread_id.store(std::this_thread::get_id(), std::memory_order_relaxed);
      NetworkExecutor::context().poll();
    });
    return true;
  }();
  (void)served;
  return NetworkExecutor{};
}

namespace {

struct BlockingPool {
  std::mutex mutex;
  std::deque<std::move_only_function<void()>> jobs;
  bool running = false;  // a thread is taking jobs
};

BlockingPool& blocking_pool() {
  static BlockingPool pool;
  return pool;
}

void take_blocking_jobs() {
  pthread_setname_np(pthread_self(), "dv-blocking");
  auto& pool = blocking_pool();
  for (;;) {
    std::move_only_function<void()> job;
    {
      const std::lock_guard lock(pool.mutex);
      if (pool.jobs.empty()) {
        pool.running = false;
        return;
      }
      job = std::move(pool.jobs.front());
      pool.jobs.pop_front();
    }
    job();
  }
}

}  // namespace

void post_blocking(std::move_only_function<void()> job, std::source_location where) {
  auto& pool = blocking_pool();
  {
    const std::lock_guard lock(pool.mutex);
    pool.jobs.push_back(std::move(job));
    if (pool.running) return;
    pool.running = true;
  }
  // Signals stay blocked in the new thread: it inherits the caller's mask, set in main.
  try {
    std::thread(take_blocking_jobs).detach();
  } catch (...) {
    crash_report::fatal_from_exception(std::current_exception(), where);
  }
}

void run_workers() {
  static auto work = asio::make_work_guard(io());
  static auto beat_work = asio::make_work_guard(beat_io());
  // When the beat's worker cannot be started, std::thread throws before anything has run.
  std::thread beat([] {
    pthread_setname_np(pthread_self(), "dv-beat");
    beat_io().run();
  });
  // The calling thread is the shared worker.
  io().run();
  beat.join();
}

}  // namespace dalvane::runtime
