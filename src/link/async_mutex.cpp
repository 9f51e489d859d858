// The asynchronous mutex: a flag and a FIFO queue of suspended waiters behind a short std::mutex.
// The std::mutex guards only a few pointer moves, never a wait, so no worker ever blocks on it
// for longer than that.
#include "src/link/async_mutex.hpp"

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>

namespace dalvane {

namespace {

struct Waiter {
  Waiter* next = nullptr;
  virtual ~Waiter() = default;
  // Resumes the waiting task through its own executor and frees the node.
  virtual void resume() = 0;
};

template <class Handler>
struct WaiterFor final : Waiter {
  explicit WaiterFor(Handler h) : handler(std::move(h)) {}
  void resume() override {
    Handler h = std::move(handler);
    delete this;
    // Posted, never run inline: the releasing task may be deep inside its own critical code.
    asio::post(std::move(h));
  }
  Handler handler;
};

}  // namespace

struct AsyncMutex::Impl {
  std::mutex m;
  bool locked = false;  // stays true while the lock passes from the holder to the next waiter
  Waiter* head = nullptr;
  Waiter* tail = nullptr;

  bool try_acquire() {
    std::lock_guard lk(m);
    if (locked) return false;
    locked = true;
    return true;
  }

  // Queues the waiter, or grants it at once when the lock was released in the meantime.
  void enqueue(Waiter* w) {
    {
      std::lock_guard lk(m);
      if (locked) {
        (tail ? tail->next : head) = w;
        tail = w;
        return;
      }
      locked = true;
    }
    w->resume();
  }

  void release() {
    Waiter* next = nullptr;
    {
      std::lock_guard lk(m);
      if (!head) {
        locked = false;
        return;
      }
      next = head;
      head = head->next;
      if (!head) tail = nullptr;
    }
    next->resume();
  }

  ~Impl() {
    while (head) delete std::exchange(head, head->next);
  }
};

AsyncMutex::AsyncMutex() : impl_(std::make_unique<Impl>()) {}
AsyncMutex::~AsyncMutex() = default;

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (!impl_->try_acquire()) {
    // A named initiation, not a lambda temporary inside co_await (GCC 12, see src/README.md).
    auto enqueue = [impl = impl_.get()](auto handler) {
      impl->enqueue(new WaiterFor<decltype(handler)>(std::move(handler)));
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(enqueue,
                                                                          asio::use_awaitable);
  }
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (!impl_->try_acquire()) return std::nullopt;
  return Guard(this);
}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (auto* owner = std::exchange(owner_, nullptr)) owner->impl_->release();
}

}  // namespace dalvane
