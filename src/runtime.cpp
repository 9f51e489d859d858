// The runtime's io_contexts, their worker threads and the blocking pool.
#include "src/runtime.hpp"

#include <algorithm>
#include <array>
#include <asio/executor_work_guard.hpp>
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
  std::vector<std::thread> threads;
  for (const TimingTask task : {TimingTask::state_checker, TimingTask::odometry}) {
    threads.emplace_back([task] { timing_io(task).run(); });
  }
  for (unsigned i = 0; i < workers; ++i) threads.emplace_back([] { io().run(); });
  for (auto& t : threads) t.join();
}

}  // namespace dalvane::runtime
