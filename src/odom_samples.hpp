// The hand-over of /odom samples from the chassis beat to the odometry publisher, which runs on
// another thread: a publication that overruns never delays the next beat, and samples that queue
// meanwhile are published back to back.
#pragma once

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>

#include "src/vehicle.hpp"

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

  // From any thread.
  void push(const OdomSample& sample);
  // The oldest sample, waiting for one if none is queued. One consumer, on an executor run by one
  // thread.
  asio::awaitable<OdomSample> next();
  // Samples pushed out unpublished because the queue was full.
  std::uint64_t overwritten() const;

 private:
  mutable std::mutex mutex_;
  std::array<OdomSample, kCapacity> ring_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::uint64_t overwritten_ = 0;
  std::optional<asio::steady_timer> wake_;  // the consumer's, on its executor
  bool waiting_ = false;
  // Memory for the one wake-up in flight at a time, so handing over a sample never allocates.
  alignas(std::max_align_t) std::byte wake_memory_[512];
  friend struct OdomWake;
};

}  // namespace dalvane
