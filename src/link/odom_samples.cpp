// A small ring under a mutex; the consumer is told of a new sample by a call it chose.
#include "src/link/odom_samples.hpp"

#include <utility>

namespace dalvane {

void OdomSamples::push(const OdomSample& sample) {
  bool wake = false;
  {
    const std::lock_guard lock(mutex_);
    if (count_ == kCapacity) {
      head_ = (head_ + 1) % kCapacity;
      --count_;
      ++overwritten_;
    }
    ring_[(head_ + count_) % kCapacity] = sample;
    ++count_;
    wake = static_cast<bool>(wake_);
  }
  // Outside the lock: the consumer may be taking samples meanwhile. The waker, once set, never
  // changes, and seeing it set under the lock makes it visible here.
  if (wake) wake_();
}

void OdomSamples::set_waker(std::function<void()> wake) {
  const std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

std::optional<OdomSample> OdomSamples::try_pop() {
  const std::lock_guard lock(mutex_);
  if (count_ == 0) return std::nullopt;
  const OdomSample sample = ring_[head_];
  head_ = (head_ + 1) % kCapacity;
  --count_;
  return sample;
}

std::uint64_t OdomSamples::overwritten() const {
  const std::lock_guard lock(mutex_);
  return overwritten_;
}

}  // namespace dalvane
