// dalvane_doctor: checks a robot's set-up for the node in order (interface, controller, traffic,
// ROS) and prints one line per check with what it saw and how to fix it, then a verdict. It only
// reads and listens.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ros_interface/ros1/ros1.hpp"
#include "src/chassis/kinematics.hpp"
#include "src/console/operator_text.hpp"
#include "src/node/param.hpp"
#include "tools/doctor/checks.hpp"
#include "tools/doctor/kernel.hpp"
#include "tools/doctor/options.hpp"
#include "tools/doctor/rpc.hpp"
#include "tools/doctor/traffic.hpp"

namespace {

constexpr const char* kNodeName = "dalvane";
constexpr const char* kCaller = "/dalvane_doctor";
// A master or node that answers does so within milliseconds; a stopped process (SIGSTOP) or a
// port that accepts and never answers is given this long.
constexpr std::chrono::seconds kAnswerLimit{3};

doctor::RosFacts ros_facts(const doctor::Options& options) {
  doctor::RosFacts facts;
  facts.device_option = options.device;
  if (auto error = ros1::init_client("dalvane_doctor")) {
    const char* uri = std::getenv("ROS_MASTER_URI");
    facts.master_uri = uri ? uri : "";
    facts.master_error = *error;
    return facts;
  }
  facts.master_uri = ros1::master_uri();
  // Our own probe, on this thread: nothing of the doctor's outlives main.
  const auto master = doctor::call_get_pid(facts.master_uri, kCaller, kAnswerLimit);
  if (!master || master->code != 1) {
    facts.master_error = "Unable to reach the ROS master at " + facts.master_uri + " (" +
                         (master ? master->status : master.error()) + ")";
    return facts;
  }
  facts.params = dalvane::read_node_params(kNodeName);
  if (*facts.params && (*facts.params)->kinematic_model_file) {
    const std::string path = *(*facts.params)->kinematic_model_file;
    facts.model_file.emplace(path, dalvane::read_kinematic_model_file(path));
  }
  facts.node = ros1::lookup_node(std::string("/") + kNodeName);
  if (facts.node->registered) {
    const auto answer = doctor::call_get_pid(facts.node->uri, kCaller, kAnswerLimit);
    if (answer && answer->code == 1 && answer->pid) {
      facts.node_pid = *answer->pid;
    } else {
      facts.node_pid = dalvane::unexpected(answer ? answer->status : answer.error());
    }
  }
  return facts;
}

// --device, else the node's own parameter when the master holds it, else can0.
std::string device_to_check(const doctor::Options& options, const doctor::RosFacts& facts) {
  if (options.device) return *options.device;
  if (!facts.master_error) {
    std::optional<std::string> param;
    // A failed read and an unset parameter both fall through to can0.
    if (!ros1::read_optional_parameter(kNodeName, "can_device", param) && param) return *param;
  }
  return "can0";
}

// Keeps every check for the verdict, the JSON document and the exit status. In text mode it also
// prints each one as it arrives, so the early lines show before the listening starts.
class Output {
 public:
  explicit Output(bool json) : json_(json) {}
  void add(std::vector<doctor::Check> checks) {
    for (auto& check : checks) {
      if (!json_) dalvane::print_plain_line(doctor::line(check), dalvane::Stream::out);
      checks_.push_back(std::move(check));
    }
  }
  const std::vector<doctor::Check>& checks() const { return checks_; }

 private:
  bool json_;
  std::vector<doctor::Check> checks_;
};

}  // namespace

int main(int argc, char** argv) {
  const auto options = doctor::parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::fprintf(stderr, "dalvane_doctor: %s\n%s", options.error().c_str(), doctor::kUsage);
    return 2;
  }
  if (options->help) {
    std::fputs(doctor::kUsage, stdout);
    return 0;
  }
  const char* lang = std::getenv("LANG");
  dalvane::set_current_locale(dalvane::locale_tag_for(lang ? lang : "en"));

  // ROS first, quietly: the device may come from the node's parameter. Its lines come last.
  const doctor::RosFacts ros = ros_facts(*options);
  const std::string device = device_to_check(*options, ros);
  Output out(options->json);

  const auto links = doctor::list_links();
  if (!links) {
    doctor::Check check{"interface", doctor::Status::fail, "rtnetlink: " + links.error().message(),
                        "", nlohmann::json::object()};
    out.add({check});
  } else {
    const doctor::Link* link = nullptr;
    for (const auto& each : *links) {
      if (each.name == device) link = &each;
    }
    std::optional<doctor::Controller> controller;
    std::optional<std::uint32_t> bitrate;
    if (link != nullptr && link->kind == "can") {
      controller = doctor::read_controller(device);
      if (controller->bittiming) bitrate = controller->bittiming->bitrate;
    }
    out.add(doctor::interface_checks(device, *links, bitrate));
    const auto& checked = out.checks().back();
    if (link != nullptr && checked.details.value("can", false)) {
      if (controller) out.add(doctor::controller_checks(*link, *controller));
      if (link->up && options->listen_seconds > 0) {
        doctor::Traffic traffic;
        const auto duration =
            std::chrono::milliseconds(static_cast<long long>(options->listen_seconds * 1000.0));
        const auto error = doctor::listen(
            device, duration, [&](const can_frame& frame) { doctor::observe(traffic, frame); });
        std::optional<std::string> listen_error;
        if (error) listen_error = error.message();
        out.add(doctor::traffic_checks(device, traffic, options->listen_seconds, listen_error));
      }
    }
  }
  out.add(doctor::ros_checks(ros));

  if (options->json) {
    const auto doc = doctor::document(device, options->listen_seconds, out.checks());
    std::fputs((doc.dump(2) + "\n").c_str(), stdout);
  } else {
    dalvane::print_plain_line(doctor::verdict(out.checks()), dalvane::Stream::out);
  }
  std::fflush(stdout);
  return doctor::any_failed(out.checks()) ? 1 : 0;
}
