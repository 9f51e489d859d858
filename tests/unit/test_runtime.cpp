// The runtime's blocking pool: a job runs on the pool's own thread while the caller's worker goes
// on, the caller resumes on its own thread with the result, and the thread ends with its last job.
#include <gtest/gtest.h>
#include <pthread.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "src/link/runtime.hpp"
#include "tests/unit/run_task.hpp"

namespace {

using namespace std::chrono_literals;
using dalvane::test::run_task;

std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// How many of this process's threads are named dv-blocking.
int blocking_threads() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "dv-blocking") ++count;
  }
  return count;
}

TEST(BlockingPool, JobRunsOnItsOwnThreadWhileTheWorkerGoesOn) {
  asio::io_context io;
  struct Seen {
    std::thread::id job_thread, resumed_thread, worker;
    std::string job_name;
    int result = 0;
    bool timer_fired_during_job = false;
  };
  const auto seen = run_task(io, [&io]() -> asio::awaitable<Seen> {
    Seen s;
    s.worker = std::this_thread::get_id();
    std::promise<void> timer_fired;
    auto fired = timer_fired.get_future();
    // A timer on the caller's own (single) worker: it fires only if the job does not hold it.
    asio::steady_timer timer(io, 1ms);
    timer.async_wait([&](asio::error_code) { timer_fired.set_value(); });
    auto job = [&] {
      s.job_thread = std::this_thread::get_id();
      s.job_name = thread_name();
      s.timer_fired_during_job = fired.wait_for(20s) == std::future_status::ready;
      return 42;
    };
    auto running = dalvane::runtime::run_blocking(std::move(job));
    s.result = co_await std::move(running);
    s.resumed_thread = std::this_thread::get_id();
    co_return s;
  }());
  EXPECT_EQ(seen.result, 42);
  EXPECT_NE(seen.job_thread, seen.worker);
  EXPECT_EQ(seen.job_name, "dv-blocking");
  EXPECT_TRUE(seen.timer_fired_during_job);
  EXPECT_EQ(seen.resumed_thread, seen.worker);
}

TEST(BlockingPool, ThreadEndsWithItsLastJobAndStartsAgainForTheNext) {
  for (int round = 0; round < 2; ++round) {
    auto job = [] { return thread_name(); };
    const auto name = run_task([&]() -> asio::awaitable<std::string> {
      auto running = dalvane::runtime::run_blocking(std::move(job));
      co_return co_await std::move(running);
    }());
    EXPECT_EQ(name, "dv-blocking") << "round " << round;
    // The thread ends right after handing the result back; allow it a generous moment.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (blocking_threads() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(blocking_threads(), 0) << "round " << round;
  }
}

}  // namespace
