// The doctor's checks, their texts in both languages, and how they print.
#include "tools/doctor/checks.hpp"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <string_view>

#include "can_utils/linux_can.hpp"
#include "src/console/formatting.hpp"
#include "src/console/operator_text.hpp"
#include "src/link/shared_state.hpp"

namespace doctor {
namespace {

using dalvane::format_code;

// One message in both languages. Callers write the pair inline at the place of use, so a changed
// English text has its Chinese counterpart right beside it to change too.
struct Text {
  std::string_view en;
  std::string_view zh;
};

// Picks the language on each call, so it follows the locale main sets from LANG. Only the exact
// tag "zh-CN" gives Chinese; any other locale falls back to English. Each value fills the %{name}
// with the same name, so both languages of a Text must use the same placeholder names as the list
// passed here.
std::string say(Text text, std::initializer_list<dalvane::Placeholder> values = {}) {
  const bool chinese = dalvane::current_locale() == "zh-CN";
  return dalvane::fill_placeholders(chinese ? text.zh : text.en, values);
}

// Starts a check with an empty JSON object as details, so a check that never sets them prints {}
// in the JSON output and not null. An OK check normally leaves the fix empty. Callers often start
// from OK and then downgrade status, saw and fix as they find trouble.
Check make(std::string id, Status status, std::string saw, std::string fix = {}) {
  return Check{std::move(id), status, std::move(saw), std::move(fix), nlohmann::json::object()};
}

// Turns a check's stable id into the words shown on a printed line; the JSON output keeps the id
// itself. The table is built once but holds both languages, and say chooses at each call. An id
// missing from the table is printed as it is, so a new check still shows up, only untranslated.
std::string label(std::string_view id) {
  static const std::pair<std::string_view, Text> labels[] = {
      {"interface", {"interface", "接口"}},
      {"controller", {"controller", "控制器"}},
      {"controller-state", {"controller state", "控制器状态"}},
      {"bus-off-recovery", {"bus-off recovery", "总线关闭恢复"}},
      {"transmit-queue", {"transmit queue", "发送队列"}},
      {"frames", {"frames", "帧"}},
      {"chassis", {"chassis", "底盘"}},
      {"bound", {"bound", "绑定"}},
      {"control-mode", {"control mode", "控制模式"}},
      {"battery", {"battery", "电池"}},
      {"chassis-errors", {"chassis errors", "底盘错误"}},
      {"other-chassis", {"other chassis", "其他底盘"}},
      {"bus-errors", {"bus errors", "总线错误"}},
      {"ros-master", {"ROS master", "ROS master"}},
      {"parameters", {"parameters", "参数"}},
      {"kinematic-model-file", {"kinematic model file", "运动学模型文件"}},
      {"node", {"node", "节点"}},
  };
  for (const auto& [key, text] : labels) {
    if (key == id) return say(text);
  }
  return std::string(id);
}

// Puts ", " between items and nothing at the ends, so {"can0", "can1"} becomes "can0, can1". An
// empty list gives an empty string, which callers test for or replace with their own word for
// none.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// Rounds to a fixed number of decimals: 24.06 with one decimal gives "24.1". snprintf never writes
// past the 32 bytes and cuts a longer text short, which is ample for the voltages, percentages and
// seconds passed here.
std::string number_text(double value, int decimals) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

// Goes by the hardware type and not by kind or driver, so virtual and serial-line CAN interfaces
// are listed beside real controllers. interface_checks uses the same test to accept a device, so
// what it offers here is what it would take.
std::vector<std::string> can_names(const std::vector<Link>& links) {
  std::vector<std::string> names;
  for (const auto& link : links) {
    if (link.type == ARPHRD_CAN) names.push_back(link.name);
  }
  return names;
}

// Either sign is enough, so a renamed slcan interface is still found by its driver. The comparison
// covers the first five characters: "slcan0" matches, while a shorter name such as "can0" simply
// compares unequal.
bool is_slcan(const Link& link) {
  return link.name.compare(0, 5, "slcan") == 0 || link.driver == "slcan";
}

// What kind of CAN interface it is, for people.
std::string kind_text(const Link& link) {
  // The order matters: the slcan test comes before the plain "can" kind, so a serial adapter is
  // named as one even if its kind is "can". The virtual kinds are settled before either.
  if (link.kind == "vcan") return say({"vcan (virtual, no hardware)", "vcan（虚拟接口，无硬件）"});
  if (link.kind == "vxcan") return say({"vxcan (virtual tunnel)", "vxcan（虚拟隧道）"});
  if (is_slcan(link)) return say({"slcan (serial-line adapter)", "slcan（串口适配器）"});
  if (link.kind == "can") {
    if (link.driver.empty()) return say({"CAN controller", "CAN控制器"});
    return say({"CAN controller, driver %{driver}", "CAN控制器，驱动 %{driver}"},
               {{"driver", link.driver}});
  }
  return say({"CAN interface of unknown kind", "未知类型的CAN接口"});
}

std::string up_text(bool up) { return up ? say({"up", "已启用"}) : say({"down", "未启用"}); }

// Uses kbit/s only when nothing is lost: 500000 reads "500 kbit/s", while 83333 stays "83333
// bit/s".
std::string bitrate_text(std::uint32_t bitrate) {
  if (bitrate % 1000 == 0) return std::to_string(bitrate / 1000) + " kbit/s";
  return std::to_string(bitrate) + " bit/s";
}

// These words are the same in both languages and also go into the JSON details, so a script can
// match on them. A state number not listed gives UNKNOWN, which controller_checks then treats as a
// failure.
std::string_view state_name(int state) {
  switch (state) {
    case CAN_STATE_ERROR_ACTIVE:
      return "ERROR-ACTIVE";
    case CAN_STATE_ERROR_WARNING:
      return "ERROR-WARNING";
    case CAN_STATE_ERROR_PASSIVE:
      return "ERROR-PASSIVE";
    case CAN_STATE_BUS_OFF:
      return "BUS-OFF";
    case CAN_STATE_STOPPED:
      return "STOPPED";
    case CAN_STATE_SLEEPING:
      return "SLEEPING";
    default:
      return "UNKNOWN";
  }
}

// Shared by the controller state and bus error checks, since both symptoms send the operator to
// the same three places.
const Text kWiringFix{
    "Check the wiring, a 120 ohm terminator at each end of the bus, and that the bit rate matches "
    "the chassis.",
    "请检查接线、总线两端各一个120欧姆终端电阻，以及波特率是否与底盘一致。"};

// The table is built on the first call and kept for the rest of the run. The model's code is
// printed in both cases, so an operator can still name a model that the table lacks.
std::string model_text(std::uint8_t model) {
  static const auto table = dalvane::build_robot_model_table();
  if (const auto* entry = dalvane::lookup_model(table, model)) {
    return entry->display_name + " " + format_code(model);
  }
  return say({"unknown model %{model}", "未知型号 %{model}"}, {{"model", format_code(model)}});
}

std::string chassis_text(const ChassisSeen& chassis) {
  return say({"%{model}, number %{number}", "%{model}，编号 %{number}"},
             {{"model", model_text(chassis.model)}, {"number", format_code(chassis.number)}});
}

// The machine-readable side of chassis_text: raw numbers in place of formatted codes. For a model
// outside the table, known is false and name is null, so a reader of the JSON need not parse the
// displayed text to tell the two apart.
nlohmann::json chassis_details(const ChassisSeen& chassis) {
  static const auto table = dalvane::build_robot_model_table();
  const auto* entry = dalvane::lookup_model(table, chassis.model);
  return {{"model", chassis.model},
          {"number", chassis.number},
          {"known", entry != nullptr},
          {"name", entry ? nlohmann::json(entry->display_name) : nlohmann::json()},
          {"frames", chassis.frames},
          {"heartbeats", chassis.heartbeats}};
}

// Lists only the codes that are not zero, each with its field name. An empty result therefore
// means no error is set, and traffic_checks relies on that to choose between OK and WARN.
std::string errors_text(const dalvane::VehicleErrors& errors) {
  std::vector<std::string> set;
  const std::pair<const char*, std::uint8_t> codes[] = {
      {"motor_error", errors.motor_error},
      {"driver_error", errors.driver_error},
      {"communication_error", errors.communication_error},
      {"other_error", errors.other_error},
      {"power_error", errors.power_error},
  };
  for (const auto& [name, code] : codes) {
    if (code != 0) set.push_back(std::string(name) + " " + format_code(code));
  }
  return join(set);
}

}  // namespace

// The words are not translated, so the printed lines and the JSON carry the same ones. The switch
// has no default, which lets a compiler warn when a new status is not handled; the return after it
// covers a value outside the enum. line() pads to five columns, so a word must not be longer than
// that.
std::string_view to_string(Status status) {
  switch (status) {
    case Status::ok:
      return "OK";
    case Status::warn:
      return "WARN";
    case Status::fail:
      return "FAIL";
  }
  return "FAIL";
}

// The chassis' bit rate for a command line: the one measured, else a placeholder to fill in.
std::string bitrate_argument(std::optional<std::uint32_t> bitrate) {
  // A rate of zero counts as not measured, because a command with "bitrate 0" would be useless to
  // copy. With 500000 the operator gets a command ready to paste; otherwise it holds a placeholder
  // in their language.
  return bitrate && *bitrate > 0 ? std::to_string(*bitrate)
                                 : say({"<the chassis' bit rate>", "<底盘的波特率>"});
}

// Returns exactly one check on every path. main takes the last check added and reads "can" from
// its details to decide whether controller and traffic checks follow, so that key has to stay. It
// is true even for an interface that is down, whose controller settings are still worth showing.
std::vector<Check> interface_checks(const std::string& device, const std::vector<Link>& links,
                                    std::optional<std::uint32_t> bitrate) {
  const auto present = can_names(links);
  const std::string present_text = present.empty() ? say({"none", "无"}) : join(present);
  const auto found = std::find_if(links.begin(), links.end(),
                                  [&](const Link& link) { return link.name == device; });
  // No such device. The advice depends on what is there: with no CAN interface at all the driver
  // or adapter is missing, while with others present the name given is probably the wrong one. The
  // details leave out "can", which main reads as false.
  if (found == links.end()) {
    Check check =
        make("interface", Status::fail,
             say({"%{device} does not exist; CAN interfaces here: %{present}",
                  "%{device} 不存在；本机的CAN接口: %{present}"},
                 {{"device", device}, {"present", present_text}}),
             present.empty()
                 ? say({"Load the CAN adapter's driver (or plug it in) and bring its interface up.",
                        "请加载CAN适配器的驱动（或插上适配器）并启用其接口。"})
                 : say({"Give the right one with --device, and set /dalvane/can_device to it.",
                        "请用 --device 指定正确的接口，并把 /dalvane/can_device 设为它。"}));
    check.details = {{"exists", false}, {"present", present}};
    return {check};
  }
  const Link& link = *found;
  // The name exists but belongs to something else, such as an Ethernet port. Stopping here keeps
  // CAN advice and commands from being given for it.
  if (link.type != ARPHRD_CAN) {
    Check check =
        make("interface", Status::fail,
             say({"%{device} is not a CAN interface; CAN interfaces here: %{present}",
                  "%{device} 不是CAN接口；本机的CAN接口: %{present}"},
                 {{"device", device}, {"present", present_text}}),
             say({"Give a CAN interface with --device.", "请用 --device 指定一个CAN接口。"}));
    check.details = {{"exists", true}, {"can", false}, {"present", present}};
    return {check};
  }
  const std::string saw = device + ": " + kind_text(link) + ", " + up_text(link.up);
  Check check = make("interface", Status::ok, saw);
  if (!link.up) {
    check.status = Status::fail;
    // Only a link of kind "can" gets bit rate and restart-ms in its command, as those are settings
    // of a CAN controller. Virtual and serial-line interfaces get the plain "up" command.
    check.fix = link.kind == "can"
                    ? say({"Bring it up at the chassis' bit rate: sudo ip link set %{device} up "
                           "type can bitrate %{bitrate} restart-ms 100",
                           "请按底盘的波特率启用它: sudo ip link set %{device} up type can bitrate "
                           "%{bitrate} restart-ms 100"},
                          {{"device", device}, {"bitrate", bitrate_argument(bitrate)}})
                    : say({"Bring it up: sudo ip link set %{device} up",
                           "请启用它: sudo ip link set %{device} up"},
                          {{"device", device}});
  } else if (!link.running) {
    // Up but not running is a warning and not a failure, because the cause is shown by the
    // controller checks further down. The text already built in saw is wrapped, so kind and up
    // state remain on the line.
    check.status = Status::warn;
    check.saw = say({"%{saw}, but the driver reports no link", "%{saw}，但驱动报告链路未运行"},
                    {{"saw", saw}});
    check.fix =
        say({"See the controller state below: a controller that went bus-off stays off "
             "until it is restarted.",
             "请查看下面的控制器状态: 进入总线关闭的控制器在重启前一直停止工作。"});
  }
  check.details = {{"exists", true},          {"can", true},
                   {"kind", link.kind},       {"driver", link.driver},
                   {"slcan", is_slcan(link)}, {"up", link.up},
                   {"running", link.running}, {"present", present}};
  return {check};
}

// main calls this only for a link of kind "can". The controller and transmit-queue checks are
// always returned; the state and bus-off-recovery checks appear only when the kernel supplied
// those values, so a missing value leaves out a line and does not raise a false alarm.
std::vector<Check> controller_checks(const Link& link, const Controller& controller) {
  std::vector<Check> checks;
  const std::string& device = link.name;

  if (controller.bittiming && controller.bittiming->bitrate > 0) {
    const auto& bt = *controller.bittiming;
    // The kernel gives the sample point in tenths of a percent. A value of 875 is shown as 87.5%
    // here and stored as the fraction 0.875 in the details.
    Check check = make("controller", Status::ok,
                       say({"%{bitrate}, sample point %{point}%", "%{bitrate}，采样点 %{point}%"},
                           {{"bitrate", bitrate_text(bt.bitrate)},
                            {"point", number_text(bt.sample_point / 10.0, 1)}}));
    check.details = {{"bitrate", bt.bitrate}, {"sample_point", bt.sample_point / 1000.0}};
    // Listen-only fails the check even with a good bit rate, since the node has to send commands.
    // The bit rate stays on the line and ", listen-only" is added after it.
    if (controller.ctrlmode && (controller.ctrlmode->flags & CAN_CTRLMODE_LISTENONLY) != 0) {
      check.status = Status::fail;
      check.saw += say({", listen-only", "，只听模式"});
      check.fix = say({"A listen-only controller never acknowledges nor sends: sudo ip link set "
                       "%{device} type can listen-only off (interface down first).",
                       "只听模式的控制器从不应答也不发送: sudo ip link set %{device} type can "
                       "listen-only off（需先停用接口）。"},
                      {{"device", device}});
    }
    // Written for healthy controllers as well, so the key is present whenever a bit rate is. It is
    // false when the control mode could not be read.
    check.details["listen_only"] =
        controller.ctrlmode && (controller.ctrlmode->flags & CAN_CTRLMODE_LISTENONLY) != 0;
    checks.push_back(std::move(check));
  } else {
    // A missing bit timing and a rate of zero both end here. There is no measured rate to suggest,
    // so the command is given with the placeholder from bitrate_argument.
    Check check = make("controller", Status::fail, say({"no bit rate set", "未设置波特率"}),
                       say({"Set the chassis' bit rate: sudo ip link set %{device} type can "
                            "bitrate %{bitrate} (interface down first).",
                            "请设置底盘的波特率: sudo ip link set %{device} type can bitrate "
                            "%{bitrate}（需先停用接口）。"},
                           {{"device", device}, {"bitrate", bitrate_argument(std::nullopt)}}));
    check.details = {{"bitrate", nullptr}};
    checks.push_back(std::move(check));
  }

  // A controller that is down reports STOPPED: the interface line already says so.
  if (controller.state && link.up) {
    const int state = *controller.state;
    std::string saw(state_name(state));
    // The counters are optional on their own: without them the line shows just the state name, and
    // the two error keys are left out of the details.
    if (controller.counters) {
      saw +=
          say({", transmit errors %{tx}, receive errors %{rx}", "，发送错误 %{tx}，接收错误 %{rx}"},
              {{"tx", std::to_string(controller.counters->txerr)},
               {"rx", std::to_string(controller.counters->rxerr)}});
    }
    Check check = make("controller-state", Status::ok, saw);
    // In the warning and passive states the controller still takes part in the bus, so these only
    // warn. Any other state except ERROR-ACTIVE, an unknown number included, means it is not
    // working and fails.
    if (state == CAN_STATE_ERROR_WARNING || state == CAN_STATE_ERROR_PASSIVE) {
      check.status = Status::warn;
      check.fix = say(kWiringFix);
    } else if (state != CAN_STATE_ERROR_ACTIVE) {
      check.status = Status::fail;
      // Bus-off needs its cause removed before a restart, or the controller would soon stop again,
      // hence the order in the text. STOPPED, SLEEPING and unknown states get the plain command to
      // bring the interface up.
      check.fix = state == CAN_STATE_BUS_OFF
                      ? say({"The controller stopped after too many errors: fix the wiring, "
                             "termination or bit rate, then restart it (sudo ip link set %{device} "
                             "type can restart) or set restart-ms.",
                             "控制器因错误过多而停止: 请先修正接线、终端电阻或波特率，再重启它"
                             "（sudo ip link set %{device} type can restart）或设置 restart-ms。"},
                            {{"device", device}})
                      : say({"Bring the controller up again: sudo ip link set %{device} up",
                             "请重新启用控制器: sudo ip link set %{device} up"},
                            {{"device", device}});
    }
    check.details = {{"state", state_name(state)}};
    if (controller.counters) {
      check.details["transmit_errors"] = controller.counters->txerr;
      check.details["receive_errors"] = controller.counters->rxerr;
    }
    checks.push_back(std::move(check));
  }

  // Zero means the kernel never restarts the controller by itself. That is only a warning, because
  // it does no harm until a bus-off happens.
  if (controller.restart_ms) {
    const auto ms = *controller.restart_ms;
    Check check =
        ms > 0 ? make("bus-off-recovery", Status::ok,
                      say({"automatic, restart-ms %{ms}", "自动，restart-ms %{ms}"},
                          {{"ms", std::to_string(ms)}}))
               : make("bus-off-recovery", Status::warn,
                      say({"off (restart-ms 0): after a bus-off the controller stays off",
                           "关闭（restart-ms 0）: 总线关闭后控制器将一直停止"}),
                      say({"Let the kernel restart it: sudo ip link set %{device} type can "
                           "restart-ms 100 (interface down first), or RestartSec=100ms with "
                           "systemd-networkd.",
                           "让内核自动重启控制器: sudo ip link set %{device} type can restart-ms "
                           "100（需先停用接口），或在 systemd-networkd 中设置 RestartSec=100ms。"},
                          {{"device", device}}));
    check.details = {{"restart_ms", ms}};
    checks.push_back(std::move(check));
  }

  // Starts as OK with just the length. If the queue is too short, the explanation is appended to
  // this same text, so the measured length always comes first.
  Check queue = make(
      "transmit-queue", Status::ok,
      say({"%{length} frames", "%{length} 帧"}, {{"length", std::to_string(link.txqueuelen)}}));
  // A queue exactly as long as kShortestTransmitQueue passes; only a shorter one warns. Both
  // numbers in the message come from the constants, so changing them keeps the text right, but the
  // length in the suggested command is written out by hand and must be kept at or above the limit.
  if (link.txqueuelen < kShortestTransmitQueue) {
    queue.status = Status::warn;
    queue.saw += say({": the node sends up to %{beat} frames every 10 ms, and a queue shorter than "
                      "%{shortest} refuses some whenever the bus holds up a beat",
                      "：节点每 10 ms 最多发送 %{beat} 帧，队列短于 %{shortest} 帧时，总线一旦延迟"
                      "就会拒收部分帧"},
                     {{"beat", std::to_string(kNodeFramesPerBeat)},
                      {"shortest", std::to_string(kShortestTransmitQueue)}});
    queue.fix = say({"Give it room: sudo ip link set %{device} txqueuelen 10",
                     "请设置队列长度: sudo ip link set %{device} txqueuelen 10"},
                    {{"device", device}});
  }
  queue.details = {{"txqueuelen", link.txqueuelen}};
  checks.push_back(std::move(queue));
  return checks;
}

// Turns what was heard into checks, from the general to the particular: frames, chassis, binding,
// status, errors, other chassis, bus errors. Frames and bus-errors are always given once listening
// worked; the ones between depend on which chassis main_chassis picks and on what it sent.
std::vector<Check> traffic_checks(const std::string& device, const Traffic& traffic, double seconds,
                                  const std::optional<std::string>& listen_error) {
  // Whole numbers lose their decimals: 5.0 is shown as "5" and 2.5 as "2.5".
  const std::string seconds_text =
      number_text(seconds, seconds == static_cast<int>(seconds) ? 0 : 1);
  // After a listening error the counts prove nothing, so this is the only check returned. Going on
  // would blame a silent chassis for a socket problem.
  if (listen_error) {
    return {
        make("frames", Status::fail,
             say({"cannot listen on %{device}: %{reason}", "无法在 %{device} 上监听: %{reason}"},
                 {{"device", device}, {"reason", *listen_error}}),
             say({"Check the interface above; on a robot run the doctor as the user that runs "
                  "the node.",
                  "请检查上面的接口；在机器人上请以运行节点的用户运行本程序。"}))};
  }

  std::vector<Check> checks;
  Check frames =
      make("frames", Status::ok,
           say({"%{count} frames in %{seconds} s", "%{seconds} 秒内收到 %{count} 帧"},
               {{"count", std::to_string(traffic.data_frames)}, {"seconds", seconds_text}}));
  frames.details = {{"frames", traffic.data_frames},
                    {"error_frames", traffic.error_frames},
                    {"seconds", seconds}};
  // Only data frames count. A bus that carries nothing but error frames fails here too, and the
  // bus-errors check at the end then tells what kind they were. The details set above hold for
  // both outcomes.
  if (traffic.data_frames == 0) {
    frames.status = Status::fail;
    frames.saw = say({"no frame in %{seconds} s", "%{seconds} 秒内没有收到任何帧"},
                     {{"seconds", seconds_text}});
    frames.fix = say({"Switch the chassis on; check the wiring, the terminators and that the bit "
                      "rate matches the chassis (candump %{device} shows the same).",
                      "请打开底盘电源；检查接线、终端电阻以及波特率是否与底盘一致（candump "
                      "%{device} 的结果应相同）。"},
                     {{"device", device}});
  }
  checks.push_back(std::move(frames));

  // Null when no chassis was picked; everything about binding, status and errors below is then
  // skipped. The pointer refers to an entry inside traffic, which the search for other chassis
  // depends on.
  const ChassisSeen* main = main_chassis(traffic);
  // With no frames at all there is no chassis line, because the failed frames check already covers
  // it.
  if (traffic.data_frames > 0) {
    if (main != nullptr) {
      Check chassis = make("chassis", Status::ok,
                           say({"heartbeat from %{chassis}", "收到心跳包: %{chassis}"},
                               {{"chassis", chassis_text(*main)}}));
      chassis.details = chassis_details(*main);
      checks.push_back(std::move(chassis));
    } else {
      // No chassis was picked, yet one may have sent heartbeats. That one is reported as an
      // unknown model, with its code, which is a different problem from frames that hold no
      // heartbeat.
      const auto unknown = std::find_if(traffic.chassis.begin(), traffic.chassis.end(),
                                        [](const ChassisSeen& c) { return c.heartbeats > 0; });
      if (unknown != traffic.chassis.end()) {
        Check chassis = make(
            "chassis", Status::fail,
            say({"heartbeat from %{chassis}: the node ignores a model it does not know",
                 "收到心跳包: %{chassis}: 节点会忽略它不认识的型号"},
                {{"chassis", chassis_text(*unknown)}}),
            say({"Use a chassis whose model the node knows, or check the chassis' model setting "
                 "with its maker.",
                 "请使用节点认识的底盘型号，或向厂家确认底盘的型号设置。"}));
        chassis.details = chassis_details(*unknown);
        checks.push_back(std::move(chassis));
      } else {
        Check chassis =
            make("chassis", Status::fail,
                 say({"no chassis heartbeat among the frames", "所有帧中没有底盘心跳包"}),
                 say({"The frames come from something else: switch the chassis on and check it "
                      "speaks this protocol at this bit rate.",
                      "这些帧来自其他设备: 请打开底盘电源，并确认它在此波特率下使用本协议。"}));
        // Null and not an empty object: there is no chassis to describe.
        chassis.details = nullptr;
        checks.push_back(std::move(chassis));
      }
    }
  }

  if (main != nullptr) {
    Check bound = make("bound", Status::ok,
                       *main->bound ? say({"bound", "已绑定"})
                                    : say({"not bound (the node binds it when it starts)",
                                           "未绑定（节点启动后会绑定它）"}));
    // Commands on the bus mean some node is already running, so the two facts are read together.
    // Unbound without commands is normal before a start and stays OK; bound with commands is OK;
    // unbound despite commands is the case that warns.
    if (main->commands > 0) {
      bound.saw += say({"; a node is sending it commands", "；有节点正在向它发送命令"});
      // Commands to a chassis that stays unbound: binding fails, and the chassis ignores them.
      if (!*main->bound) {
        bound.status = Status::warn;
        bound.fix =
            say({"The chassis does not accept the bind request: check that no remote "
                 "controller holds it and that only one node drives it.",
                 "底盘不接受绑定请求: 请确认没有遥控器占用它，且只有一个节点在控制它。"});
      }
    }
    bound.details = {{"bound", *main->bound}, {"commands", main->commands}};
    checks.push_back(std::move(bound));

    if (main->status) {
      const auto& status = main->status->status;
      std::string saw(dalvane::to_string(status.mode));
      saw += status.brake ? say({", brake engaged", "，刹车已启用"})
                          : say({", brake released", "，刹车已松开"});
      if (status.alarm) saw += say({", alarm", "，报警"});
      Check mode = make("control-mode", Status::ok, saw);
      // Remote control is tested before the alarm because only one fix can be shown, and nothing
      // the node sends has effect while the remote holds the chassis. An alarm is still visible in
      // the text, since it was appended above.
      if (status.mode == dalvane::ControlMode::RemoteControl) {
        mode.status = Status::warn;
        mode.fix =
            say({"The remote controller holds the chassis and it ignores the node: switch "
                 "the remote controller off.",
                 "遥控器正控制着底盘，底盘会忽略节点: 请关闭遥控器。"});
      } else if (status.alarm) {
        mode.status = Status::warn;
        mode.fix = say({"The chassis reports an alarm: check its emergency stop and bumpers.",
                        "底盘报告报警: 请检查急停按钮和防撞条。"});
      }
      mode.details = {{"mode", dalvane::to_string(status.mode)},
                      {"brake", status.brake},
                      {"alarm", status.alarm}};
      checks.push_back(std::move(mode));

      const double volts = main->status->battery_voltage;
      Check battery = make("battery", Status::ok, number_text(volts, 1) + " V");
      // A voltage equal to the floor already warns. It never fails the verdict, because a low
      // reading may also mean the chassis does not measure its battery.
      if (volts <= kBatteryFloorVolts) {
        battery.status = Status::warn;
        battery.saw += say({", at or below %{floor} V: flat, disconnected or not measured",
                            "，不高于 %{floor} V: 电池耗尽、未连接或未测量"},
                           {{"floor", number_text(kBatteryFloorVolts, 1)}});
        battery.fix =
            say({"Charge or connect the battery, or check the chassis' voltage "
                 "measurement.",
                 "请为电池充电或连接电池，或检查底盘的电压测量。"});
      }
      battery.details = {{"voltage", volts}, {"floor", kBatteryFloorVolts}};
      checks.push_back(std::move(battery));
    } else {
      // Without a valid status frame, mode, brake and battery are all unknown. This one warning
      // stands for them and no battery check is made.
      checks.push_back(
          make("control-mode", Status::warn,
               say({"no valid status frame (type 0xB1)", "没有有效的状态帧（类型 0xB1）"}),
               say({"The node cannot see the chassis' mode, brake or battery: check "
                    "the chassis' firmware.",
                    "节点无法看到底盘的模式、刹车和电池: 请检查底盘固件。"})));
    }

    // Present only if the chassis reported its error codes. Having no report is not the same as
    // having no errors, so the line is then left out and does not say "none".
    if (main->errors) {
      const std::string set = errors_text(*main->errors);
      Check errors = set.empty()
                         ? make("chassis-errors", Status::ok, say({"none", "无"}))
                         : make("chassis-errors", Status::warn, set,
                                say({"Find the cause, then clear them with {\"clear_error\":true} "
                                     "on /vehicle_control.",
                                     "找到原因后，在 /vehicle_control 上发送 "
                                     "{\"clear_error\":true} 清除它们。"}));
      const auto& e = *main->errors;
      errors.details = {{"motor_error", e.motor_error},
                        {"driver_error", e.driver_error},
                        {"communication_error", e.communication_error},
                        {"other_error", e.other_error},
                        {"power_error", e.power_error}};
      checks.push_back(std::move(errors));
    }

    std::vector<std::string> others;
    auto details = nlohmann::json::array();
    for (const auto& chassis : traffic.chassis) {
      // Compares addresses, not contents, to leave out the main chassis. The loop must therefore
      // go by reference: with a copy the addresses would never match and the main chassis would be
      // listed among the others. Entries with no frames are passed over too.
      if (&chassis == main || chassis.frames == 0) continue;
      others.push_back(chassis_text(chassis));
      details.push_back(chassis_details(chassis));
    }
    if (!others.empty()) {
      Check other = make("other-chassis", Status::warn, join(others),
                         say({"The node takes the first heartbeat it hears: give the other chassis "
                              "a bus of their own.",
                              "节点只接管它最先收到心跳包的底盘: 请让其他底盘使用各自的总线。"}));
      other.details = {{"chassis", details}};
      checks.push_back(std::move(other));
    }
  }

  Check errors = make("bus-errors", Status::ok, say({"no error frames", "没有错误帧"}));
  if (traffic.error_frames > 0) {
    // The words are matched whole, so these strings must stay the same as those put into
    // bus_errors while listening.
    const bool bus_off = std::find(traffic.bus_errors.begin(), traffic.bus_errors.end(),
                                   "BusOff") != traffic.bus_errors.end();
    const bool no_ack = std::find(traffic.bus_errors.begin(), traffic.bus_errors.end(), "NoAck") !=
                        traffic.bus_errors.end();
    // A receive overflow is this computer reading too late, not the wiring.
    const bool overflow_only = std::all_of(
        traffic.bus_errors.begin(), traffic.bus_errors.end(),
        [](const std::string& w) { return w == "ControllerProblem(ReceiveBufferOverflow)"; });
    // Bus-off is the one error that takes the controller off the bus, so it fails; the rest only
    // warn. The fix is chosen apart from the status, a missing acknowledgement first, as it points
    // to the most definite cause.
    errors.status = bus_off ? Status::fail : Status::warn;
    errors.saw =
        say({"%{count} error frames: %{words}", "%{count} 个错误帧: %{words}"},
            {{"count", std::to_string(traffic.error_frames)}, {"words", join(traffic.bus_errors)}});
    if (no_ack) {
      errors.fix =
          say({"Nothing acknowledges the frames: is the chassis on, connected and at the "
               "same bit rate?",
               "没有设备应答这些帧: 底盘是否已开机、已连接并使用相同的波特率？"});
    } else if (overflow_only) {
      errors.fix =
          say({"The controller's receive buffer overflowed before this computer read it: "
               "lighten the computer's load or give the CAN interrupt a higher priority.",
               "控制器的接收缓冲区在本机读取之前溢出: 请减轻本机负载或提高CAN中断的优先级。"});
    } else {
      errors.fix = say(kWiringFix);
    }
  }
  errors.details = {{"error_frames", traffic.error_frames}, {"errors", traffic.bus_errors}};
  checks.push_back(std::move(errors));
  return checks;
}

// Reports the facts that ros_facts gathered and asks the master nothing itself. Each optional fact
// that is not set leaves out its line, so the number of checks varies.
std::vector<Check> ros_checks(const RosFacts& facts) {
  std::vector<Check> checks;
  // Parameters, model file and node are all learned through the master, so nothing else can be
  // said once it fails.
  if (facts.master_error) {
    Check master =
        make("ros-master", Status::fail, *facts.master_error,
             say({"Start roscore (or the node's launch file), or point ROS_MASTER_URI "
                  "at the robot's master.",
                  "请启动 roscore（或节点的 launch 文件），或把 ROS_MASTER_URI 指向机器人的 "
                  "master。"}));
    master.details = {{"uri", facts.master_uri}, {"reachable", false}};
    return {master};
  }
  Check master = make("ros-master", Status::ok,
                      say({"%{uri} answers", "%{uri} 有应答"}, {{"uri", facts.master_uri}}));
  master.details = {{"uri", facts.master_uri}, {"reachable", true}};
  checks.push_back(std::move(master));

  // Two layers: the optional tells whether the parameters were asked for, and the expected inside
  // it whether reading them worked.
  if (facts.params) {
    const auto& params = *facts.params;
    if (params) {
      Check check = make("parameters", Status::ok,
                         "can_device " + params->can_device + ", calc_odom_from_speed " +
                             (params->calc_odom_from_speed ? "true" : "false"));
      check.details = {{"can_device", params->can_device},
                       {"calc_odom_from_speed", params->calc_odom_from_speed}};
      // Compared only when --device was given. Without it main has already taken the device from
      // this same parameter, so there is nothing to disagree. With --device can1 and a parameter
      // of can0 the checks above describe can1 while the node would open can0, hence the warning.
      if (facts.device_option && *facts.device_option != params->can_device) {
        check.status = Status::warn;
        check.saw += say(
            {"; the node opens %{param}, not %{device}", "；节点会打开 %{param}，而不是 %{device}"},
            {{"param", params->can_device}, {"device", *facts.device_option}});
        check.fix = say({"Set /dalvane/can_device to the interface the chassis is on.",
                         "请把 /dalvane/can_device 设为底盘所在的接口。"});
      }
      checks.push_back(std::move(check));
    } else if (const auto* invalid = std::get_if<dalvane::InvalidParam>(&params.error())) {
      // A parameter that exists but holds a bad value. It is kept apart from a failed read because
      // the operator has to correct one named value, not set the parameters anew.
      Check check = make(
          "parameters", Status::fail,
          dalvane::message("invalid-param", {{"param", invalid->param}, {"value", invalid->why}}),
          say({"Correct the value: the node ends at start-up with this message.",
               "请改正这个值: 节点启动时会因此报错退出。"}));
      check.details = {{"param", invalid->param}, {"problem", invalid->why}};
      checks.push_back(std::move(check));
    } else {
      // std::get throws if the error holds another type, so a new kind of error needs its own
      // branch before this one.
      const auto& error = std::get<ros1::RosError>(params.error());
      Check check = make(
          "parameters", Status::fail, error.text,
          say({"Set the node's parameters (rosparam set /dalvane/can_device can0; rosparam set "
               "/dalvane/calc_odom_from_speed false), or start it with its launch file.",
               "请设置节点的参数（rosparam set /dalvane/can_device can0；rosparam set "
               "/dalvane/calc_odom_from_speed false），或用它的 launch 文件启动。"}));
      check.details = {{"error", error.text}};
      checks.push_back(std::move(check));
    }
  }

  // Set only when the node's parameters name a model file; without one there is no line, as the
  // file is optional.
  if (facts.model_file) {
    const auto& [path, model] = *facts.model_file;
    if (model) {
      Check check =
          make("kinematic-model-file", Status::ok, path + ": " + dalvane::printable_form(*model));
      // The printed form is parsed again so that the model sits in the JSON output as an object
      // and not as quoted text. parse throws on malformed input, so printable_form has to go on
      // giving valid JSON.
      check.details = {{"path", path},
                       {"model", nlohmann::json::parse(dalvane::printable_form(*model))}};
      checks.push_back(std::move(check));
    } else {
      Check check =
          make("kinematic-model-file", Status::fail,
               dalvane::message("failed-to-load-config-file",
                                {{"file", path}, {"reason", model.error()}}),
               say({"Fix the file: it holds one model in the form the node prints, for example "
                    "{\"TwoWheelDifferential\":{\"wheel_spacing_left_right\":0.198}}.",
                    "请修正该文件: 它应包含一个与节点打印格式相同的模型，例如 "
                    "{\"TwoWheelDifferential\":{\"wheel_spacing_left_right\":0.198}}。"}));
      check.details = {{"path", path}, {"error", model.error()}};
      checks.push_back(std::move(check));
    }
  }

  if (facts.node) {
    const auto& node = *facts.node;
    // Starts from the usual case before a launch, no node registered, which is OK. The branches
    // below replace the text, and the status as well where it matters.
    Check check =
        make("node", Status::ok, say({"no /dalvane registered", "没有已注册的 /dalvane"}));
    // A failed lookup comes first, since the registered flag then says nothing certain about the
    // node.
    if (node.error) {
      check.status = Status::warn;
      check.saw = *node.error;
      check.fix = say({"Check that the master keeps answering.", "请检查 master 是否持续应答。"});
    } else if (node.registered && facts.node_pid && !*facts.node_pid) {
      // Ended without unregistering (it ends at once on a signal): harmless, the next /dalvane's
      // registration replaces it.
      check.saw = say({"a stale registration of /dalvane (%{uri}): it does not answer (%{why}), "
                       "so the node has ended",
                       "/dalvane 的过期注册（%{uri}）: 它没有应答（%{why}），节点已结束"},
                      {{"uri", node.uri}, {"why", facts.node_pid->error()}});
    } else if (node.registered) {
      check.status = Status::warn;
      // The double dereference relies on the branch before: a probe that failed has already been
      // taken as a stale registration, so a node_pid that is set here holds a process number. If
      // there was no probe, the line shows "?".
      const std::string pid = facts.node_pid ? std::to_string(**facts.node_pid) : "?";
      check.saw = say({"/dalvane is already running (process %{pid}, %{uri})",
                       "/dalvane 已在运行（进程 %{pid}，%{uri}）"},
                      {{"pid", pid}, {"uri", node.uri}});
      check.fix =
          say({"A second /dalvane replaces it: stop it before starting another, and "
               "remember that frames seen above may come from it.",
               "第二个 /dalvane 会取代它: 请先停止它再启动新的；上面看到的帧可能来自它。"});
    }
    check.details = {{"registered", node.registered}, {"uri", node.uri}};
    // True only when the node is registered and its probe failed. The pid key is added only after
    // a good answer, so a reader must allow for its absence.
    check.details["stale"] = node.registered && facts.node_pid && !*facts.node_pid;
    if (facts.node_pid && *facts.node_pid) check.details["pid"] = **facts.node_pid;
    checks.push_back(std::move(check));
  }
  return checks;
}

// Builds one printed line, for example "WARN transmit queue: ..." followed by the fix. Both the
// text and the fix are already in the operator's language.
std::string line(const Check& check) {
  const auto word = to_string(check.status);
  const auto colour = check.status == Status::ok     ? dalvane::Colour::green
                      : check.status == Status::warn ? dalvane::Colour::yellow
                                                     : dalvane::Colour::red;
  std::string out = dalvane::coloured(word, colour);
  // Pads by the length of the plain word, since the coloured text may hold escape codes that take
  // no room on screen. OK gets three spaces and WARN and FAIL one, so the labels line up.
  out.append(5 - word.size(), ' ');
  out += label(check.id) + ": " + check.saw;
  if (check.status != Status::ok && !check.fix.empty()) {
    out += say({" Fix: ", " 建议: "}) + check.fix;
  }
  return out;
}

// main turns this into exit status 1. Warnings do not count, and an empty list has not failed.
bool any_failed(const std::vector<Check>& checks) {
  return std::any_of(checks.begin(), checks.end(),
                     [](const Check& c) { return c.status == Status::fail; });
}

// The closing sentence. Failures outrank warnings, and both numbers are still given: one FAIL and
// two WARN read "FAIL, 1 failed and 2 warned".
std::string verdict(const std::vector<Check>& checks) {
  // Returns the count as text, ready for the placeholders. That is why the test for warnings below
  // compares with "0".
  const auto count = [&](Status status) {
    return std::to_string(std::count_if(checks.begin(), checks.end(),
                                        [&](const Check& c) { return c.status == status; }));
  };
  const std::string failures = count(Status::fail);
  const std::string warnings = count(Status::warn);
  if (any_failed(checks)) {
    return say({"Verdict: FAIL, %{failures} failed and %{warnings} warned; fix the FAIL lines "
                "from the top.",
                "结论: FAIL，%{failures} 项失败，%{warnings} 项警告；请从上往下处理 FAIL 行。"},
               {{"failures", failures}, {"warnings", warnings}});
  }
  if (warnings != "0") {
    return say({"Verdict: WARN, %{warnings} warned; the node can run, but read the fixes above.",
                "结论: WARN，%{warnings} 项警告；节点可以运行，但请阅读上面的建议。"},
               {{"warnings", warnings}});
  }
  return say({"Verdict: OK, nothing found that keeps the node from working.",
              "结论: OK，没有发现妨碍节点工作的问题。"});
}

// Builds the whole --json output from the same checks that the plain output prints. Ids, status
// words and the verdict do not change with the language; saw, fix and summary do, so scripts
// should rely on the former.
nlohmann::json document(const std::string& device, double listen_seconds,
                        const std::vector<Check>& checks) {
  auto list = nlohmann::json::array();
  int failures = 0;
  int warnings = 0;
  for (const auto& check : checks) {
    // A comparison adds 1 when true and 0 when false, so both counts are made in the one pass that
    // fills the list.
    failures += check.status == Status::fail;
    warnings += check.status == Status::warn;
    // An OK check gets a null fix, while a warning or failure always gets a string, even if it is
    // empty.
    list.push_back(
        {{"check", check.id},
         {"status", to_string(check.status)},
         {"saw", check.saw},
         {"fix", check.status == Status::ok ? nlohmann::json() : nlohmann::json(check.fix)},
         {"details", check.details}});
  }
  // The verdict follows the same ranking as verdict(), so the word here and the summary sentence
  // agree; a change to one needs the same change in the other.
  return {{"device", device},
          {"listen_seconds", listen_seconds},
          {"checks", list},
          {"verdict", failures > 0   ? "FAIL"
                      : warnings > 0 ? "WARN"
                                     : "OK"},
          {"failures", failures},
          {"warnings", warnings},
          {"summary", verdict(checks)}};
}

}  // namespace doctor
