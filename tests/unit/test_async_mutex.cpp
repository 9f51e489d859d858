// The asynchronous mutex: exclusion under real multi-threaded contention, first-come-first-served
// order, waiting without blocking a worker, and the guard's ownership rules.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "src/link/async_mutex.hpp"
#include "tests/unit/run_task.hpp"

namespace {

using namespace dalvane;
using namespace std::chrono_literals;
using test::run_task;

static_assert(!std::is_copy_constructible_v<AsyncMutex::Guard>);
static_assert(!std::is_copy_assignable_v<AsyncMutex::Guard>);
static_assert(std::is_nothrow_move_constructible_v<AsyncMutex::Guard>);
static_assert(std::is_nothrow_move_assignable_v<AsyncMutex::Guard>);

// Takes the coroutine lambda itself, not its result: co_spawn keeps the lambda, and so its
// captures, alive for as long as the coroutine runs.
template <class CoroutineFunction>
void spawn_checked(asio::io_context& io, CoroutineFunction f) {
  asio::co_spawn(io, std::move(f), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(AsyncMutexGuard, UnlocksExactlyOnce) {
  AsyncMutex m;
  {
    auto g = m.try_lock();
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->owns_lock());
    EXPECT_FALSE(m.try_lock());
  }
  EXPECT_TRUE(m.try_lock());  // released by the destructor

  // Moving hands the lock over; the moved-from guard releases nothing.
  auto first = m.try_lock();
  ASSERT_TRUE(first);
  std::optional<AsyncMutex::Guard> second;
  {
    AsyncMutex::Guard moved = std::move(*first);
    first.reset();
    EXPECT_FALSE(m.try_lock());
    second.emplace(std::move(moved));
  }
  EXPECT_FALSE(m.try_lock());
  second.reset();
  EXPECT_TRUE(m.try_lock());

  // An early unlock, then the lock taken by someone else: the destructor must not release it.
  auto early = m.try_lock();
  early->unlock();
  EXPECT_FALSE(early->owns_lock());
  auto other = m.try_lock();
  ASSERT_TRUE(other);
  early.reset();
  EXPECT_FALSE(m.try_lock());
  other->unlock();
  other->unlock();  // a second unlock does nothing
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutexGuard, MoveAssignmentReleasesWhatItHeld) {
  AsyncMutex a, b;
  auto ga = a.try_lock();
  auto gb = b.try_lock();
  ASSERT_TRUE(ga && gb);
  *ga = std::move(*gb);
  EXPECT_TRUE(a.try_lock());   // a's lock was released by the assignment
  EXPECT_FALSE(b.try_lock());  // b's lock now lives in ga
  auto& self = *ga;
  *ga = std::move(self);  // self-assignment keeps the lock
  EXPECT_FALSE(b.try_lock());
  ga.reset();
  EXPECT_TRUE(b.try_lock());
}

TEST(AsyncMutex, UncontendedLockCompletesAtOnce) {
  AsyncMutex m;
  run_task([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto g = co_await m.lock();
      EXPECT_TRUE(g.owns_lock());
      EXPECT_FALSE(m.try_lock());
    }
  }());
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, NoLostUpdatesUnderContentionAcrossWorkerThreads) {
  constexpr int kTasks = 48;
  constexpr int kRounds = 150;
  asio::io_context io;
  AsyncMutex m;
  long counter = 0;  // deliberately not atomic: only the mutex protects it
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> finished{0};
  std::mutex threads_mutex;
  std::set<std::thread::id> threads_seen;

  for (int t = 0; t < kTasks; ++t) {
    spawn_checked(io, [&, t]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      for (int r = 0; r < kRounds; ++r) {
        auto guard = co_await m.lock();
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        {
          std::lock_guard lk(threads_mutex);
          threads_seen.insert(std::this_thread::get_id());
        }
        const long seen = counter;
        // Hold the lock across a suspension: the task may resume on another worker.
        if ((t + r) % 50 == 0) {
          co_await sleep_for(1ms);
        } else {
          co_await asio::post(executor, asio::use_awaitable);
        }
        counter = seen + 1;
        inside.fetch_sub(1);
      }
      finished.fetch_add(1);
    });
  }
  run_task(
      io,
      [&]() -> asio::awaitable<void> {
        while (finished < kTasks) co_await sleep_for(1ms);
      }(),
      4);

  EXPECT_EQ(finished.load(), kTasks);
  EXPECT_EQ(counter, long{kTasks} * kRounds);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(threads_seen.size(), 1u) << "the test should exercise several worker threads";
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrderWithoutBarging) {
  constexpr int kWaiters = 8;
  asio::io_context io;
  AsyncMutex m;
  std::vector<std::string> order;
  int queued = 0;

  run_task(io, [&]() -> asio::awaitable<void> {
    auto guard = co_await m.lock();
    for (int i = 0; i < kWaiters; ++i) {
      spawn_checked(io, [&, i]() -> asio::awaitable<void> {
        ++queued;
        auto g = co_await m.lock();
        order.push_back(std::to_string(i));
        co_await asio::post(io, asio::use_awaitable);  // hold it a little
      });
    }
    while (queued < kWaiters) co_await asio::post(io, asio::use_awaitable);
    co_await asio::post(io, asio::use_awaitable);  // let the last one reach its wait
    order.push_back("holder releases");
    guard.unlock();
    // Released to the first waiter directly: nobody can slip in before it.
    EXPECT_FALSE(m.try_lock());
    auto again = co_await m.lock();  // queues behind every earlier waiter
    order.push_back("holder again");
  }());

  const std::vector<std::string> expected = {
      "holder releases", "0", "1", "2", "3", "4", "5", "6", "7", "holder again"};
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, WaitingTaskLeavesItsWorkerFreeForOtherWork) {
  asio::io_context io;  // one thread only: a blocking wait would stall everything
  AsyncMutex m;
  std::vector<std::string> events;
  int ticks_while_waiting = 0;
  bool waiting = false;

  spawn_checked(io, [&]() -> asio::awaitable<void> {
    auto guard = co_await m.lock();
    co_await sleep_for(50ms);  // lock held across a timer wait
    events.push_back("holder releases");
  });
  spawn_checked(io, [&]() -> asio::awaitable<void> {
    waiting = true;
    auto guard = co_await m.lock();
    waiting = false;
    events.push_back("waiter acquires");
  });
  asio::post(io, [&] { events.push_back("unrelated handler"); });
  run_task(io, [&]() -> asio::awaitable<void> {
    // Until the waiter has its turn too: on a slow machine this loop's timer can be due in the same
    // turn as the holder's, and stopping once the holder releases would leave the waiter unrun.
    asio::steady_timer timer(io);
    for (int i = 0; i < 100 && events.size() < 3; ++i) {
      if (waiting) ++ticks_while_waiting;
      timer.expires_after(2ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }());

  const std::vector<std::string> expected = {"unrelated handler", "holder releases",
                                             "waiter acquires"};
  EXPECT_EQ(events, expected);
  EXPECT_GE(ticks_while_waiting, 3);
}

TEST(AsyncMutex, WaiterResumesOnItsOwnExecutor) {
  asio::io_context holder_io, waiter_io;
  AsyncMutex m;
  std::atomic<bool> held{false}, waiter_started{false};
  bool contended = false;
  bool on_own_executor = false;

  std::thread holder([&] {
    run_task(holder_io, [&]() -> asio::awaitable<void> {
      auto guard = co_await m.lock();
      held = true;
      while (!waiter_started) co_await sleep_for(1ms);
      co_await sleep_for(20ms);
    }());
  });
  run_task(waiter_io, [&]() -> asio::awaitable<void> {
    while (!held) co_await sleep_for(1ms);
    contended = !m.try_lock().has_value();
    waiter_started = true;
    auto guard = co_await m.lock();
    on_own_executor = waiter_io.get_executor().running_in_this_thread() &&
                      !holder_io.get_executor().running_in_this_thread();
  }());
  holder.join();
  EXPECT_TRUE(contended);
  EXPECT_TRUE(on_own_executor);
}

TEST(AsyncLocked, ValueOnlyThroughTheLockAndSnapshotsAreCopies) {
  AsyncLocked<std::vector<int>> locked;
  run_task([&]() -> asio::awaitable<void> {
    auto g = co_await locked.lock();
    g->push_back(1);
    (*g).push_back(2);
    EXPECT_FALSE(locked.try_lock());
  }());
  auto copy = run_task(locked.snapshot());
  EXPECT_EQ(copy, (std::vector<int>{1, 2}));
  copy.push_back(3);
  auto g = locked.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)->size(), 2u);
  g->unlock();
  EXPECT_TRUE(locked.try_lock());
}

}  // namespace
