// The runtime's io_contexts, their worker threads and the blocking pool.
#include "src/runtime.hpp"

#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <thread>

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

ThreadName::ThreadName(const char* name) {
  pthread_getname_np(pthread_self(), previous_, sizeof previous_);
  pthread_setname_np(pthread_self(), name);
}

ThreadName::~ThreadName() { pthread_setname_np(pthread_self(), previous_); }

asio::thread_pool& blocking_pool() {
  // Only start-up work runs here (ROS initialisation, creating publishers and subscribers).
  static asio::thread_pool pool = [] {
    const ThreadName name("dv-blocking");  // the pool's threads take it from here
    return asio::thread_pool(1);
  }();
  return pool;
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
