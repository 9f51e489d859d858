// The hand-over of /odom samples from the chassis beat to the odometry publisher, which runs on
// another thread: a publication that overruns never delays the next beat, and samples that queue
// meanwhile are published back to back.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "src/link/shared_state.hpp"

namespace dalvane {

// What one /odom message carries, taken at the beat: the stamp is read right after the copy of
// the state.
struct OdomSample {
  OdomPose pose;
  Velocity3 velocity;
  std::chrono::system_clock::time_point stamp;
};

class OdomSamples {
 public:
  // 640 ms of publications running late; beyond that the oldest sample goes.
  static constexpr std::size_t kCapacity = 64;

  // From any thread; never waits for the consumer. Once a waker is set, calls it after queuing.
  void push(const OdomSample& sample);
  // Set once, by the consumer: how a push tells it that a sample is queued. Called on the pushing
  // thread, so it must not block. Samples queued before it is set wait for the consumer's first
  // look.
  void set_waker(std::function<void()> wake);
  // The oldest queued sample, if any.
  std::optional<OdomSample> try_pop();
  // Samples pushed out unpublished because the queue was full.
  std::uint64_t overwritten() const;

 private:
  mutable std::mutex mutex_;
  std::array<OdomSample, kCapacity> ring_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::uint64_t overwritten_ = 0;
  std::function<void()> wake_;  // written once, under the mutex
};

}  // namespace dalvane
