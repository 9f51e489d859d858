// Runs the CAN handler on its beat thread against a real CAN interface, without ROS, and prints the
// shared state as one JSON line ("SNAPSHOT {...}") whenever it changes, so a test can see what the
// handler stored.
//   can_handler_probe <device> [poll-ms]
// With poll-ms 0 there are no snapshots; instead the main thread prints the process' heap
// allocation count ("ALLOCS <n>") every 100 ms, so a test can see what receiving frames costs.
// ROS log records go to the console through rosconsole, which needs no node for that.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "crash_report/crash_report.hpp"
#include "src/chassis/kinematics.hpp"
#include "src/console/operator_text.hpp"
#include "src/link/can_handler.hpp"
#include "src/link/shared_state.hpp"
#include "tests/support/count_allocations.hpp"

// Every allocation of the process is counted.
namespace {
std::atomic<unsigned long> g_allocations{0};
}
void dalvane::test::on_allocation() noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
}

namespace {

using namespace dalvane;
using nlohmann::json;

const MonoTime kProbeStart = MonoClock::now();

// Times as milliseconds since the probe started (monotonic), null when absent.
json time_field(const std::optional<MonoTime>& t) {
  if (!t) return nullptr;
  return std::chrono::duration<double, std::milli>(*t - kProbeStart).count();
}

json snapshot_json(const SharedVehicleState& s) {
  json j;
  j["id"] = s.id ? json::array({s.id->class_, s.id->model, s.id->number}) : json(nullptr);
  j["heartbeat_flag"] = s.heartbeat_flag ? json(*s.heartbeat_flag) : json(nullptr);
  if (s.chassis_status) {
    const auto& st = *s.chassis_status;
    j["status"] = {{"alarm", st.alarm},
                   {"mode", std::string(to_string(st.mode))},
                   {"aux_flag_1", st.aux_flag_1},
                   {"brake", st.brake},
                   {"aux_flag_2", st.aux_flag_2}};
  } else {
    j["status"] = nullptr;
  }
  j["battery_voltage"] = s.battery_voltage ? json(*s.battery_voltage) : json(nullptr);
  if (s.vehicle_errors) {
    const auto& e = *s.vehicle_errors;
    j["vehicle_errors"] = json::array(
        {e.motor_error, e.driver_error, e.communication_error, e.other_error, e.power_error});
  } else {
    j["vehicle_errors"] = nullptr;
  }
  j["kinematic_model"] =
      s.kinematic_model ? json(printable_form(*s.kinematic_model)) : json(nullptr);
  j["measured_velocity"] = json::array(
      {s.measured_velocity.linear_x, s.measured_velocity.linear_y, s.measured_velocity.angular_z});
  j["pose"] = json::array({s.pose.x, s.pose.y, s.pose.yaw});
  j["last_odom_time"] = time_field(s.last_odom_time);
  j["last_can_read_frame_time"] = time_field(s.last_can_read_frame_time);
  return j;
}

[[noreturn]] void report(SharedState& state, std::chrono::milliseconds period) {
  std::string last;
  for (;;) {
    const SharedVehicleState s = state.snapshot();
    std::string line = "SNAPSHOT " + snapshot_json(s).dump();
    if (line != last) {
      print_plain_line(line, Stream::out);
      last = std::move(line);
    }
    std::this_thread::sleep_for(period);
  }
}

// Formats on the stack and writes directly, so the report itself allocates nothing.
[[noreturn]] void report_allocations() {
  for (;;) {
    char line[64];
    const int n = std::snprintf(line, sizeof line, "ALLOCS %lu\n",
                                g_allocations.load(std::memory_order_relaxed));
    if (n > 0) {
      const ssize_t written = ::write(STDOUT_FILENO, line, static_cast<std::size_t>(n));
      static_cast<void>(written);  // nowhere to report a failed report
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <device> [poll-ms]\n", argv[0]);
    return 2;
  }
  const std::string device = argv[1];
  const auto period = std::chrono::milliseconds(argc == 3 ? std::atoi(argv[2]) : 20);
  crash_report::install({"can_handler_probe", "0.1.0", "en"});
  try {
    auto& state = shared_vehicle_state();
    // Fatal, as in the node, when the device cannot be opened; then the beat runs on its thread.
    start_can_handler(state, device, std::nullopt, nullptr);
    if (period.count() > 0) report(state, period);
    report_allocations();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "probe: %s\n", error.what());
    return 101;
  }
  return 0;
}
