// Process entry and start-up sequence of the dalvane node.
#include <malloc.h>
#include <sys/prctl.h>

#include <asio/steady_timer.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "crash_report/crash_report.hpp"
#include "src/console/operator_text.hpp"
#include "src/link/can_handler.hpp"
#include "src/link/chassis_sender.hpp"
#include "src/link/runtime.hpp"
#include "src/link/shared_state.hpp"
#include "src/node/param.hpp"
#include "src/node/termination.hpp"
#include "src/topics/ros_handler.hpp"
#include "src/topics/status_topics.hpp"

namespace {

constexpr const char* kNodeName = "dalvane";
constexpr const char* kVersion = "0.1.0";

// Without running static destructors: the runtime's threads may still be using what they destroy.
[[noreturn]] void exit_before_hook(const char* what, const std::string& error) {
  std::fprintf(stderr, "%s: %s\n", what, error.c_str());
  std::fflush(nullptr);
  std::_Exit(101);
}

asio::awaitable<void> start_up() {
  using namespace dalvane;
  if (auto installed = install_termination_handler(); !installed) {
    exit_before_hook("Error setting Ctrl-C handler", installed.error().message());
  }
  std::string language = select_language();
  crash_report::install({kNodeName, kVersion, std::move(language)});

  print_plain_line("", Stream::out);
  print_line(translate("ros-init-start"), Colour::green, Stream::out);
  auto params = co_await init_node(kNodeName);
  if (!params) crash_report::fatal("RosError: " + params.error().text);
  if (params->stop_on_shutdown) {
    enable_safe_stop();
    set_termination_hook(send_safe_stop);
  }
  print_line(translate("ros-init-finish"), Colour::green, Stream::out);
  print_plain_line("", Stream::out);
  if (params->calc_odom_from_speed) {
    print_plain_line(
        "Feature calc_odom_from_speed is still under development. Setting it true does nothing "
        "for now.",
        Stream::err);
  }

  auto& state = shared_vehicle_state();
  auto executor = co_await asio::this_coro::executor;
  // The beat hands its /odom samples to the publisher here; both live as long as the process.
  static OdomSamples odom_samples;
  // Long-running tasks, detached, in this order: /cmd_vel (on roscpp's network thread, which
  // receives its messages), /vehicle_control, CAN handler (on the beat's worker,
  // runtime::beat_io), /odom, /vehicle_state.
  runtime::spawn(runtime::network_executor(), cmd_vel_subscriber(state));
  runtime::spawn(executor, vehicle_control_subscriber(state, params->can_device));
  runtime::spawn(runtime::beat_io().get_executor(),
                 can_handler(state, params->can_device, params->calc_odom_from_speed,
                             params->kinematic_model_file, &odom_samples));
  OdomSettings odom{params->odom_frame_id, params->base_frame_id, params->pose_covariance_diagonal,
                    params->twist_covariance_diagonal, params->publish_odom_tf};
  runtime::spawn(executor, odom_publisher(odom_samples, std::move(odom)));
  runtime::spawn(executor, vehicle_state_publisher(state));
  // Optional, off unless asked for.
  if (params->publish_diagnostics) {
    runtime::spawn(executor, diagnostics_publisher(state, params->can_device));
  }
  if (params->publish_battery_state) runtime::spawn(executor, battery_state_publisher(state));

  asio::steady_timer never(executor, asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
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
    dalvane::runtime::spawn(dalvane::runtime::io().get_executor(), start_up());
    dalvane::runtime::run_workers();
  } catch (const std::exception& error) {
    exit_before_hook("Failed building the Runtime", error.what());
  }
  return 0;
}
