// An asynchronous mutex for Asio coroutines: a waiting task yields to the runtime instead of
// blocking its worker thread. Waiters are served first come, first served: an unlock hands the
// lock straight to the oldest waiter, so a task that locks again at once queues behind it.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

namespace dalvane {

class AsyncMutex {
 public:
  class Guard;  // move-only; unlocks on destruction

  AsyncMutex();
  // Tasks still waiting are abandoned (their coroutines are destroyed, never resumed).
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completes once the lock is held; a waiting task resumes on its own executor. Not cancellable:
  // a cancelled waiter still gets the lock, and drops it at once.
  asio::awaitable<Guard> lock();
  // The lock, when it is free and nobody waits for it.
  std::optional<Guard> try_lock();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  friend class Guard;
};

class AsyncMutex::Guard {
 public:
  Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
  Guard& operator=(Guard&& other) noexcept;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() { unlock(); }
  void unlock();  // early release; the destructor then does nothing
  bool owns_lock() const { return owner_ != nullptr; }

 private:
  friend class AsyncMutex;
  explicit Guard(AsyncMutex* owner) : owner_(owner) {}
  AsyncMutex* owner_ = nullptr;
};

// A value reachable only through its mutex.
template <class T>
class AsyncLocked {
 public:
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    void unlock() { lock_.unlock(); }

   private:
    friend class AsyncLocked;
    Guard(AsyncMutex::Guard lock, T* value) : lock_(std::move(lock)), value_(value) {}
    AsyncMutex::Guard lock_;
    T* value_;
  };

  asio::awaitable<Guard> lock() {
    // The free lock is taken without a nested coroutine frame.
    if (auto held = mutex_.try_lock()) co_return Guard(std::move(*held), &value_);
    auto waited = co_await mutex_.lock();
    co_return Guard(std::move(waited), &value_);
  }
  // The lock without a coroutine frame, when it is free: for awaited coroutines that would
  // otherwise nest one more frame (frame recycling, see src/README.md).
  std::optional<Guard> try_lock() {
    if (auto held = mutex_.try_lock()) return Guard(std::move(*held), &value_);
    return std::nullopt;
  }
  // A plain copy taken under the lock.
  asio::awaitable<T> snapshot() {
    auto guard = co_await lock();
    co_return *guard;
  }

 private:
  AsyncMutex mutex_;
  T value_{};
};

}  // namespace dalvane
