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
#include "tools/doctor/traffic.hpp"

namespace {

constexpr const char* kNodeName = "dalvane";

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
  facts.master_error = ros1::check_master_answers();
  if (facts.master_error) return facts;
  facts.params = dalvane::read_node_params(kNodeName);
  if (*facts.params && (*facts.params)->kinematic_model_file) {
    const std::string path = *(*facts.params)->kinematic_model_file;
    facts.model_file.emplace(path, dalvane::read_kinematic_model_file(path));
  }
  facts.node = ros1::lookup_node(std::string("/") + kNodeName);
  return facts;
}

// --device, else the node's own parameter when the master holds it, else can0.
std::string device_to_check(const doctor::Options& options, const doctor::RosFacts& facts) {
  if (options.device) return *options.device;
  if (!facts.master_error) {
    std::optional<std::string> param;
    if (!ros1::read_optional_parameter(kNodeName, "can_device", param) && param) return *param;
  }
  return "can0";
}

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
    out.add(doctor::interface_checks(device, *links));
    const auto& checked = out.checks().back();
    const doctor::Link* link = nullptr;
    for (const auto& each : *links) {
      if (each.name == device) link = &each;
    }
    if (link != nullptr && checked.details.value("can", false)) {
      if (link->kind == "can")
        out.add(doctor::controller_checks(*link, doctor::read_controller(device)));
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
