// Process entry and start-up sequence of the dalvane node.
#include <malloc.h>
#include <sys/prctl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "crash_report/crash_report.hpp"
#include "src/console/console_writer.hpp"
#include "src/console/operator_text.hpp"
#include "src/link/can_handler.hpp"
#include "src/link/chassis_sender.hpp"
#include "src/link/shared_state.hpp"
#include "src/node/param.hpp"
#include "src/node/termination.hpp"
#include "src/topics/ros_handler.hpp"
#include "src/topics/status_topics.hpp"
#include "src/topics/topic_thread.hpp"

namespace {

constexpr const char* kNodeName = "dalvane";
constexpr const char* kVersion = "0.1.0";

// Without running static destructors: other threads may still be using what they destroy.
[[noreturn]] void exit_before_hook(const char* what, const std::string& error) {
  std::fprintf(stderr, "%s: %s\n", what, error.c_str());
  std::fflush(nullptr);
  std::_Exit(101);
}

// Before the process ends, on a signal or a crash, both bounded: the zero speed command when the
// safe stop is armed, then what the console has not written yet.
void last_words() noexcept {
  dalvane::send_safe_stop();
  dalvane::console::flush(std::chrono::milliseconds(100));
}

// The start-up sequence, then the topic thread's work on this thread until the process ends.
[[noreturn]] void start_up() {
  using namespace dalvane;
  if (auto installed = install_termination_handler(); !installed) {
    exit_before_hook("Error setting Ctrl-C handler", installed.error().message());
  }
  std::string language = select_language();
  crash_report::install({kNodeName, kVersion, std::move(language)});

  print_plain_line("", Stream::out);
  print_line(translate("ros-init-start"), Colour::green, Stream::out);
  const NodeParams params = init_node(kNodeName);
  if (params.stop_on_shutdown) enable_safe_stop();
  print_line(translate("ros-init-finish"), Colour::green, Stream::out);
  print_plain_line("", Stream::out);
  if (params.calc_odom_from_speed) {
    print_plain_line(
        "Feature calc_odom_from_speed is still under development. Setting it true does nothing "
        "for now.",
        Stream::err);
  }

  // From here on no thread but the console writer blocks on the console.
  console::start_writer();
  set_termination_hook(last_words);
  crash_report::set_before_notice(last_words);

  // In the order the node has always started its parts: /cmd_vel, /vehicle_control (with its
  // own CAN socket), the CAN handler (its beat thread), /odom, /vehicle_state, then the
  // optional status topics. Everything here lives as long as the process.
  auto& state = shared_vehicle_state();
  static const Wakeup wakeup;
  subscribe_cmd_vel(state);
  static ClearErrorSender clear_errors(params.can_device);
  subscribe_vehicle_control(state, clear_errors, [] { wakeup.notify(); });
  static OdomSamples odom_samples;
  start_can_handler(state, params.can_device, params.kinematic_model_file, &odom_samples,
                    params.speed);
  static const OdomPublisher odom = OdomPublisher::create(
      {params.odom_frame_id, params.base_frame_id, params.pose_covariance_diagonal,
       params.twist_covariance_diagonal, params.publish_odom_tf});
  odom_samples.set_waker([] { wakeup.notify(); });
  static const VehicleStatePublisher vehicle_state = VehicleStatePublisher::create();
  static std::unique_ptr<StatusTopics> status;
  if (params.publish_diagnostics || params.publish_battery_state) {
    status = StatusTopics::create(state, params.can_device, params.publish_diagnostics,
                                  params.publish_battery_state, has_any_limit(params.speed.limits));
  }
  // From here this thread only waits in poll: it takes the signals, and the watcher ends. Where
  // no signalfd can be made the watcher goes on, which behaves the same.
  const auto handed = hand_over_termination_signals();
  const int signal_fd = handed ? *handed : -1;
  run_topic_thread({state, wakeup, odom_samples, odom, vehicle_state, clear_errors, status.get(),
                    signal_fd, take_termination_signal});
}

}  // namespace

int main() {
  // Before any thread exists, so every thread inherits it (src/node/termination.hpp).
  dalvane::block_termination_signals();
  // The ROS log writes through stdio: line buffering keeps its records in order with ours and
  // visible at once when stdout is a pipe or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // One malloc arena and no transparent huge pages: per-thread arenas and khugepaged's 2 MB pages
  // made megabytes of the node's small memory resident (bench/results.md, note 4); the node
  // allocates rarely, never per CAN frame. Best effort: under a sanitizer's allocator the first
  // does nothing.
  mallopt(M_ARENA_MAX, 1);
  prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
  try {
    start_up();
  } catch (...) {
    // After the crash hook is installed (nothing before it throws), what escapes is fatal.
    crash_report::fatal_from_exception(std::current_exception());
  }
}
