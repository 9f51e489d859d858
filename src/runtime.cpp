// The runtime's io_contexts, their worker threads and the blocking pool.
#include "src/runtime.hpp"

#include <pthread.h>

#include <array>
#include <asio/executor_work_guard.hpp>
#include <atomic>
#include <thread>

namespace dalvane::runtime {

// Concurrency hint 1 on every context: each is run by exactly one thread.
asio::io_context& io() {
  static asio::io_context context(1);
  return context;
}

asio::io_context& timing_io(TimingTask task) {
  static std::array<asio::io_context, 2> contexts{asio::io_context(1), asio::io_context(1)};
  return contexts.at(static_cast<std::size_t>(task));
}

std::chrono::steady_clock::time_point beat_origin() {
  static const auto origin = std::chrono::steady_clock::now();
  return origin;
}

ThreadName::ThreadName(const char* name) {
  pthread_getname_np(pthread_self(), previous_, sizeof previous_);
  pthread_setname_np(pthread_self(), name);
}

ThreadName::~ThreadName() { pthread_setname_np(pthread_self(), previous_); }

asio::thread_pool& blocking_pool() {
  // Only start-up work runs here (ROS initialisation, creating publishers and subscribers).
  static asio::thread_pool pool = [] {
    const ThreadName name("dv-blocking");  // the pool's threads take it from here
    return asio::thread_pool(2);
  }();
  return pool;
}

void run_workers() {
  static auto work = asio::make_work_guard(io());
  static auto checker_work = asio::make_work_guard(timing_io(TimingTask::state_checker));
  static auto odometry_work = asio::make_work_guard(timing_io(TimingTask::odometry));
  // The timing workers start first, held at a gate: a runtime that cannot be built has run
  // nothing.
  enum Gate : int { closed, open, abandoned };
  std::atomic<int> gate{closed};
  std::thread checker, odometry;
  auto gated = [&gate](TimingTask task, const char* name) {
    return [&gate, task, name] {
      pthread_setname_np(pthread_self(), name);
      gate.wait(closed);
      if (gate.load() == open) timing_io(task).run();
    };
  };
  try {
    checker = std::thread(gated(TimingTask::state_checker, "dv-checker"));
    odometry = std::thread(gated(TimingTask::odometry, "dv-odometry"));
  } catch (...) {
    gate.store(abandoned);
    gate.notify_all();
    if (checker.joinable()) checker.join();
    if (odometry.joinable()) odometry.join();
    throw;
  }
  gate.store(open);
  gate.notify_all();
  // The calling thread is the shared worker.
  io().run();
  checker.join();
  odometry.join();
}

}  // namespace dalvane::runtime
