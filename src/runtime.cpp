// The runtime's io_contexts, their worker threads and the blocking pool.
#include "src/runtime.hpp"

#include <algorithm>
#include <array>
#include <asio/executor_work_guard.hpp>
#include <atomic>
#include <thread>
#include <vector>

namespace dalvane::runtime {

asio::io_context& io() {
  static asio::io_context context;
  return context;
}

namespace {
constexpr std::size_t kTimingTasks = 2;
}  // namespace

asio::io_context& timing_io(TimingTask task) {
  static std::array<asio::io_context, kTimingTasks> contexts{asio::io_context(1),
                                                             asio::io_context(1)};
  return contexts.at(static_cast<std::size_t>(task));
}

asio::thread_pool& blocking_pool() {
  // Only start-up work runs here (ROS initialisation, creating publishers and subscribers).
  static asio::thread_pool pool(2);
  return pool;
}

void run_workers() {
  static auto work = asio::make_work_guard(io());
  static auto checker_work = asio::make_work_guard(timing_io(TimingTask::state_checker));
  static auto odometry_work = asio::make_work_guard(timing_io(TimingTask::odometry));
  // Two at least, so that a blocking section on one never holds up the other tasks.
  const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  // No thread runs anything before all exist: a runtime that cannot be built has run nothing.
  enum Gate : int { closed, open, abandoned };
  std::atomic<int> gate{closed};
  auto gated = [&gate](asio::io_context& context) {
    return [&gate, &context] {
      gate.wait(closed);
      if (gate.load() == open) context.run();
    };
  };
  std::vector<std::thread> threads;
  auto release = [&](Gate how) {
    gate.store(how);
    gate.notify_all();
    for (auto& t : threads) t.join();
  };
  try {
    for (const TimingTask task : {TimingTask::state_checker, TimingTask::odometry}) {
      threads.emplace_back(gated(timing_io(task)));
    }
    for (unsigned i = 0; i < workers; ++i) threads.emplace_back(gated(io()));
  } catch (...) {
    release(abandoned);
    throw;
  }
  release(open);
}

}  // namespace dalvane::runtime
