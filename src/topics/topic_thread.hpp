// The thread that publishes the node's topics: /odom as the beat hands over its samples,
// /vehicle_state every 100 ms, the status topics once a second, and the clear-error frames of
// /vehicle_control; it also takes the termination signals once start-up is done. A slow
// publication holds up only this thread, never the beat.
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
  // Readable when a termination signal waits (a signalfd; -1: another thread takes them), and
  // what takes it: it ends the process.
  int signal_fd;
  void (*take_signal)(int fd) noexcept;
};

// Runs on the calling thread until the process ends.
[[noreturn]] void run_topic_thread(const TopicThreadParts& parts);

}  // namespace dalvane
