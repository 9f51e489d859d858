// The runtime's blocking pool: a job runs on the pool's own thread while the caller's worker goes
// on, the caller resumes on its own thread with the result, and the thread ends with its last job.
#include <gtest/gtest.h>
#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "src/runtime.hpp"
#include "tests/support/count_allocations.hpp"
#include "tests/unit/run_task.hpp"

// Heap allocations of the threads that mark themselves counted.
namespace {
std::atomic<unsigned long> g_allocations{0};
thread_local bool t_counted = false;
}  // namespace
void dalvane::test::on_allocation() noexcept {
  if (t_counted) g_allocations.fetch_add(1, std::memory_order_relaxed);
}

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

// A context on a thread of its own, held up at will: wakes made while it is held up find the
// first run still pending.
struct HeldContext {
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread{[this] { context.run(); }};

  void hold(std::shared_future<void> until) {
    asio::post(context, [until] { until.wait(); });
  }
  // Runs what is still queued and ends the thread: called before the wakeup under test goes, whose
  // posts refer to it.
  void finish() {
    work.reset();
    if (thread.joinable()) thread.join();
  }
  ~HeldContext() { finish(); }
};

TEST(Wakeup, RunsOnTheContextsThreadAndWakesMadeWhileARunIsPendingShareIt) {
  HeldContext held;
  std::atomic<int> runs{0};
  std::atomic<std::thread::id> ran_on;
  dalvane::runtime::Wakeup wakeup(held.context, [&] {
    ran_on = std::this_thread::get_id();
    ++runs;
  });
  std::promise<void> release;
  held.hold(release.get_future().share());
  for (int i = 0; i < 5; ++i) wakeup.wake();
  release.set_value();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (runs < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);  // room for a second run, which must not come
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ran_on.load(), held.thread.get_id());
  // A wake after the run began gets a run of its own.
  wakeup.wake();
  while (runs < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  held.finish();
  EXPECT_EQ(runs, 2);
}

TEST(Wakeup, WakingAllocatesNothingAndNoWakeIsLost) {
  HeldContext held;
  std::atomic<long> taken{0};
  std::atomic<long> handed{0};
  dalvane::runtime::Wakeup wakeup(held.context, [&] { taken = handed.load(); });
  constexpr long kWakes = 2000;
  t_counted = true;
  for (long i = 1; i <= kWakes; ++i) {
    handed = i;
    wakeup.wake();
  }
  t_counted = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (taken < kWakes && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  held.finish();
  // The last hand-over is always seen: a wake either shares a pending run, which starts after it,
  // or posts one.
  EXPECT_EQ(taken, kWakes);
  EXPECT_EQ(g_allocations, 0u);
}

}  // namespace
