// The thread that publishes the node's topics: /odom as the beat hands over its samples,
// /vehicle_state every 100 ms, the status topics once a second, and the clear-error frames of
// /vehicle_control. A slow publication holds up only this thread, never the beat.
#pragma once

#include "src/link/odom_samples.hpp"
#include "src/link/shared_state.hpp"
#include "src/topics/ros_handler.hpp"
#include "src/topics/status_topics.hpp"

namespace dalvane {

// Wakes the topic thread from any thread (an eventfd): never blocks, costs one write.
class Wakeup {
 public:
  Wakeup();  // fatal when the eventfd cannot be made
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  void notify() const noexcept;
  int fd() const { return fd_; }
  void drain() const noexcept;

 private:
  int fd_;
};

struct TopicThreadParts {
  SharedState& state;
  const Wakeup& wakeup;
  OdomSamples& odom_samples;
  const OdomPublisher& odom;
  const VehicleStatePublisher& vehicle_state;
  ClearErrorSender& clear_errors;
  StatusTopics* status;  // none when neither status topic is asked for
};

// Runs on the calling thread until the process ends.
[[noreturn]] void run_topic_thread(const TopicThreadParts& parts);

}  // namespace dalvane
