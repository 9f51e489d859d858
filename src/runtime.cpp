// The runtime's io_context, its worker threads and the blocking pool.
#include "src/runtime.hpp"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <thread>
#include <vector>

namespace dalvane::runtime {

asio::io_context& io() {
  static asio::io_context context;
  return context;
}

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(4);
  return pool;
}

void run_workers() {
  static auto work = asio::make_work_guard(io());
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < workers; ++i) threads.emplace_back([] { io().run(); });
  for (auto& t : threads) t.join();
}

}  // namespace dalvane::runtime
