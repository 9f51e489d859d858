// An asynchronous mutex for Asio coroutines: a waiting task yields to the runtime instead of
// blocking its worker thread. Waiters are served first come, first served.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>

namespace dalvane {

class AsyncMutex {
 public:
  class Guard;  // move-only; unlocks on destruction

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  friend class Guard;
};

class AsyncMutex::Guard {
 public:
  Guard(Guard&& other) noexcept;
  Guard& operator=(Guard&& other) noexcept;
  ~Guard();
  void unlock();  // early release; the destructor then does nothing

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

  asio::awaitable<Guard> lock() { co_return Guard(co_await mutex_.lock(), &value_); }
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
