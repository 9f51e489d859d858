// A small ring under a mutex; the consumer sleeps on a timer of its own executor, which a push
// cancels through that executor.
#include "src/odom_samples.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace dalvane {

namespace {

// Hands out the wake-up's memory; anything larger than it goes to the heap.
template <class T>
struct WakeAllocator {
  using value_type = T;
  std::byte* memory;
  std::size_t size;
  WakeAllocator(std::byte* m, std::size_t s) noexcept : memory(m), size(s) {}
  template <class U>
  WakeAllocator(const WakeAllocator<U>& other) noexcept : memory(other.memory), size(other.size) {}
  T* allocate(std::size_t n) {
    if (n * sizeof(T) <= size) return reinterpret_cast<T*>(memory);
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept {
    if (reinterpret_cast<std::byte*>(p) != memory) ::operator delete(p);
  }
  template <class U>
  bool operator==(const WakeAllocator<U>& other) const noexcept {
    return memory == other.memory;
  }
};

}  // namespace

// Cancels the consumer's wait; Asio allocates the operation through get_allocator().
struct OdomWake {
  OdomSamples* samples;
  using allocator_type = WakeAllocator<void>;
  allocator_type get_allocator() const noexcept {
    return {samples->wake_memory_, sizeof samples->wake_memory_};
  }
  void operator()() const { samples->wake_->cancel(); }
};

void OdomSamples::push(const OdomSample& sample) {
  const std::lock_guard lock(mutex_);
  if (count_ == kCapacity) {
    head_ = (head_ + 1) % kCapacity;
    --count_;
    ++overwritten_;
  }
  ring_[(head_ + count_) % kCapacity] = sample;
  ++count_;
  if (waiting_) {
    waiting_ = false;
    // The timer is touched on its own executor only; the consumer stays suspended on it until
    // this runs, as nothing else completes its wait. So one wake-up at most is in flight, and its
    // memory is free again (Asio frees it before the call) by the time another can be posted.
    // Posted to the io_context's own executor where it is one: the type-erased executor would
    // wrap the wake-up in memory of its own, taken on this thread and freed on the consumer's.
    const auto executor = wake_->get_executor();
    if (const auto* io = executor.target<asio::io_context::executor_type>()) {
      asio::post(*io, OdomWake{this});
    } else {
      asio::post(executor, OdomWake{this});
    }
  }
}

asio::awaitable<OdomSample> OdomSamples::next() {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    {
      const std::lock_guard lock(mutex_);
      if (count_ > 0) {
        const OdomSample sample = ring_[head_];
        head_ = (head_ + 1) % kCapacity;
        --count_;
        co_return sample;
      }
      if (!wake_) wake_.emplace(executor);
      wake_->expires_at(asio::steady_timer::time_point::max());
      waiting_ = true;
    }
    // A push between the unlock and this wait posts its cancel behind this coroutine on the same
    // single-threaded executor, so the cancel finds the wait started.
    co_await wake_->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

std::uint64_t OdomSamples::overwritten() const {
  const std::lock_guard lock(mutex_);
  return overwritten_;
}

}  // namespace dalvane
