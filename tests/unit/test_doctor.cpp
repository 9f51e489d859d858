// The setup doctor's pure parts: what it makes of the frames it hears, and which checks pass, warn
// or fail for what it found in the kernel and on the bus.
#include <gtest/gtest.h>
#include <linux/can/error.h>
#include <net/if_arp.h>

#include <string>
#include <vector>

#include "src/console/operator_text.hpp"
#include "tests/unit/candump_frame.hpp"
#include "tools/doctor/checks.hpp"
#include "tools/doctor/options.hpp"
#include "tools/doctor/traffic.hpp"

namespace {

using doctor::Check;
using doctor::Status;

// Raw frames as the socket delivers them: "0105C3B0#00", or "ERR:<class bits>:<data hex>".
can_frame raw(const std::string& text) {
  if (text.starts_with("ERR:")) {
    can_frame f{};
    const auto colon = text.find(':', 4);
    f.can_id = CAN_ERR_FLAG | std::stoul(text.substr(4, colon - 4), nullptr, 16);
    f.len = 8;
    const auto data = text.substr(colon + 1);
    for (std::size_t i = 0; i + 1 < data.size() && i / 2 < 8; i += 2) {
      f.data[i / 2] = dalvane::test::hex_byte(data.substr(i, 2));
    }
    return f;
  }
  if (text.find('#') == 3) {  // a standard identifier
    can_frame f{};
    f.can_id = std::stoul(text.substr(0, 3), nullptr, 16);
    return f;
  }
  return can_utils::to_raw(dalvane::test::frame(text));
}

doctor::Traffic heard(const std::vector<std::string>& frames) {
  doctor::Traffic traffic;
  for (const auto& f : frames) doctor::observe(traffic, raw(f));
  return traffic;
}

// "frames OK, chassis FAIL, ..." for compact comparisons.
std::string summary(const std::vector<Check>& checks) {
  std::string out;
  for (const auto& c : checks) {
    out += (out.empty() ? "" : ", ") + c.id + " " + std::string(doctor::to_string(c.status));
  }
  return out;
}

const Check& find(const std::vector<Check>& checks, const std::string& id) {
  for (const auto& c : checks) {
    if (c.id == id) return c;
  }
  throw std::runtime_error("no check " + id + " in " + summary(checks));
}

// A healthy Rover-D19 0x5 number 0xC3, not bound, in Standby at 24.3 V.
const std::vector<std::string> kHealthy = {
    "0105C3B0#00",
    "0105C3B1#0000F30000000000",
    "0105C3B2#0000000000000000",
    "0105C3B3#0000000000000000",
    "0105C3BA#0000000000",
};

TEST(DoctorTraffic, DecodesWhatTheChassisReports) {
  auto frames = kHealthy;
  frames.push_back("0105C3B0#01");                // bound now
  frames.push_back("0105C3B1#0001F40100000100");  // RemoteControl, 50.0 V, brake
  frames.push_back("0105C3B1#0004F40100000100");  // mode 4: invalid, ignored as a whole
  frames.push_back("0105C3B0#02");                // invalid heartbeat: bound stays
  frames.push_back("0105C3BA#0300000001");
  frames.push_back("0105C312#0000000000000000");  // a node's speed command to it
  frames.push_back("123#00");                     // standard identifier: counted, not a chassis
  const auto traffic = heard(frames);

  EXPECT_EQ(traffic.data_frames, frames.size());
  ASSERT_EQ(traffic.chassis.size(), 1u);
  const auto& c = traffic.chassis[0];
  EXPECT_EQ(c.heartbeats, 2u);
  EXPECT_EQ(c.commands, 1u);
  EXPECT_EQ(c.bound, true);
  ASSERT_TRUE(c.status);
  EXPECT_EQ(c.status->status.mode, dalvane::ControlMode::RemoteControl);
  EXPECT_TRUE(c.status->status.brake);
  EXPECT_DOUBLE_EQ(c.status->battery_voltage, 50.0);
  ASSERT_TRUE(c.errors);
  EXPECT_EQ(c.errors->motor_error, 3);
  EXPECT_EQ(c.errors->power_error, 1);
  EXPECT_EQ(doctor::main_chassis(traffic), &c);
}

TEST(DoctorTraffic, MainChassisIsTheFirstWithAKnownModel) {
  // Model 4 is unknown to the node; model 6 sends status only, no heartbeat.
  const auto traffic =
      heard({"010401B0#00", "01060AB1#0000F30000000000", "0105C3B0#00", "010701B0#00"});
  ASSERT_EQ(traffic.chassis.size(), 4u);
  const auto* main = doctor::main_chassis(traffic);
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->model, 0x05);
  EXPECT_EQ(main->number, 0xC3);
}

TEST(DoctorTraffic, ErrorFramesBecomeTheNodesWords) {
  const auto traffic = heard({"ERR:20:0000000000000000", "ERR:04:0010000000000000",
                              "ERR:20:0000000000000000", "ERR:40:0000000000000000"});
  EXPECT_EQ(traffic.error_frames, 4u);
  EXPECT_EQ(traffic.data_frames, 0u);
  EXPECT_EQ(traffic.bus_errors, (std::vector<std::string>{
                                    "NoAck", "ControllerProblem(ReceiveErrorPassive)", "BusOff"}));
}

TEST(DoctorTraffic, TheCounterFlagDoesNotHideTheErrorClass) {
  // As an SJA1000 driver reports a receive overrun and a state change: with CAN_ERR_CNT and the
  // transmit and receive counters in bytes 6 and 7. The flag alone names no class.
  const auto traffic =
      heard({"ERR:204:0001000000000000", "ERR:204:0004000000000088", "ERR:200:0000000000000001"});
  EXPECT_EQ(traffic.error_frames, 3u);
  EXPECT_EQ(traffic.bus_errors,
            (std::vector<std::string>{"ControllerProblem(ReceiveBufferOverflow)",
                                      "ControllerProblem(ReceiveErrorWarning)", "Unknown(512)"}));
}

TEST(DoctorChecks, TrafficVerdicts) {
  struct Case {
    const char* what;
    std::vector<std::string> frames;
    std::string expected;
  } cases[] = {
      {"silent bus", {}, "frames FAIL, bus-errors OK"},
      {"healthy chassis", kHealthy,
       "frames OK, chassis OK, bound OK, control-mode OK, battery OK, chassis-errors OK, "
       "bus-errors OK"},
      {"remote controller holds it",
       {"0105C3B0#00", "0105C3B1#0001F30000000000"},
       "frames OK, chassis OK, bound OK, control-mode WARN, battery OK, bus-errors OK"},
      {"no status frame",
       {"0105C3B0#01"},
       "frames OK, chassis OK, bound OK, control-mode WARN, bus-errors OK"},
      {"alarm",
       {"0105C3B0#00", "0105C3B1#0100F30000000000"},
       "frames OK, chassis OK, bound OK, control-mode WARN, battery OK, bus-errors OK"},
      {"error codes",
       {"0105C3B0#00", "0105C3B1#0000F30000000000", "0105C3BA#0003"},
       "frames OK, chassis OK, bound OK, control-mode OK, battery OK, chassis-errors WARN, "
       "bus-errors OK"},
      {"unknown model only",
       {"010401B0#00", "010401B1#0000F30000000000"},
       "frames OK, chassis FAIL, bus-errors OK"},
      {"frames but no heartbeat",
       {"0105C3B1#0000F30000000000", "123#00"},
       "frames OK, chassis FAIL, bus-errors OK"},
      {"two chassis",
       {"0105C3B0#00", "0105C3B1#0000F30000000000", "010602B0#00"},
       "frames OK, chassis OK, bound OK, control-mode OK, battery OK, other-chassis WARN, "
       "bus-errors OK"},
      {"nothing acknowledges", {"ERR:20:0000000000000000"}, "frames FAIL, bus-errors WARN"},
      {"bus-off",
       {"0105C3B0#00", "ERR:40:0000000000000000"},
       "frames OK, chassis OK, bound OK, control-mode WARN, bus-errors FAIL"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summary(doctor::traffic_checks("can0", heard(c.frames), 3.0, std::nullopt)),
              c.expected)
        << c.what;
  }
  EXPECT_EQ(summary(doctor::traffic_checks("can0", {}, 3.0, "No such device")), "frames FAIL");
}

TEST(DoctorChecks, TrafficLinesSayWhatWasSeen) {
  dalvane::set_current_locale("en-US");
  auto frames = kHealthy;
  frames.push_back("0105C3BA#0300000002");
  frames.push_back("010602B0#00");
  frames.push_back("ERR:20:0000000000000000");
  const auto checks = doctor::traffic_checks("can0", heard(frames), 2.0, std::nullopt);
  EXPECT_EQ(find(checks, "frames").saw, "7 frames in 2 s");
  EXPECT_EQ(find(checks, "chassis").saw, "heartbeat from Rover-D19 0x5, number 0xC3");
  EXPECT_EQ(find(checks, "control-mode").saw, "Standby, brake released");
  EXPECT_EQ(find(checks, "battery").saw, "24.3 V");
  EXPECT_EQ(find(checks, "chassis-errors").saw, "motor_error 0x3, power_error 0x2");
  EXPECT_EQ(find(checks, "other-chassis").saw, "Trek-Q52 0x6, number 0x2");
  EXPECT_EQ(find(checks, "bus-errors").saw, "1 error frames: NoAck");
  EXPECT_NE(find(checks, "bus-errors").fix.find("acknowledges"), std::string::npos);
}

TEST(DoctorChecks, BusErrorFixFitsTheErrors) {
  dalvane::set_current_locale("en-US");
  struct Case {
    std::vector<std::string> frames;
    std::string fix_begins;
  } cases[] = {
      {{"ERR:204:0001000000000000"}, "The controller's receive buffer overflowed"},
      {{"ERR:204:0001000000000000", "ERR:08:0000020000000000"}, "Check the wiring"},
      {{"ERR:80:0000000000000000"}, "Check the wiring"},
  };
  for (const auto& c : cases) {
    auto frames = kHealthy;
    frames.insert(frames.end(), c.frames.begin(), c.frames.end());
    const auto checks = doctor::traffic_checks("can0", heard(frames), 2.0, std::nullopt);
    const auto& errors = find(checks, "bus-errors");
    EXPECT_EQ(errors.status, Status::warn) << c.frames.back();
    EXPECT_TRUE(errors.fix.starts_with(c.fix_begins)) << errors.fix;
  }
}

can_bittiming bitrate(std::uint32_t rate, std::uint32_t sample_point) {
  can_bittiming bt{};
  bt.bitrate = rate;
  bt.sample_point = sample_point;
  return bt;
}

TEST(DoctorChecks, ControllerVerdicts) {
  const doctor::Link up{.name = "can0",
                        .index = 3,
                        .type = ARPHRD_CAN,
                        .kind = "can",
                        .driver = "kvaser_pci",
                        .up = true,
                        .running = true,
                        .txqueuelen = 10};
  auto down = up;
  down.up = down.running = false;
  const doctor::Controller healthy{.bittiming = bitrate(500000, 875),
                                   .state = CAN_STATE_ERROR_ACTIVE,
                                   .counters = can_berr_counter{0, 0},
                                   .restart_ms = 100,
                                   .ctrlmode = can_ctrlmode{0, 0}};
  const auto with = [&](auto change) {
    auto c = healthy;
    change(c);
    return c;
  };
  struct Case {
    const char* what;
    doctor::Link link;
    doctor::Controller controller;
    std::string expected;
  } cases[] = {
      {"healthy", up, healthy,
       "controller OK, controller-state OK, bus-off-recovery OK, transmit-queue OK"},
      {"passive", up, with([](auto& c) { c.state = CAN_STATE_ERROR_PASSIVE; }),
       "controller OK, controller-state WARN, bus-off-recovery OK, transmit-queue OK"},
      {"warning", up, with([](auto& c) { c.state = CAN_STATE_ERROR_WARNING; }),
       "controller OK, controller-state WARN, bus-off-recovery OK, transmit-queue OK"},
      {"bus-off", up, with([](auto& c) { c.state = CAN_STATE_BUS_OFF; }),
       "controller OK, controller-state FAIL, bus-off-recovery OK, transmit-queue OK"},
      {"no recovery", up, with([](auto& c) { c.restart_ms = 0; }),
       "controller OK, controller-state OK, bus-off-recovery WARN, transmit-queue OK"},
      {"no bit rate", up, with([](auto& c) { c.bittiming = bitrate(0, 0); }),
       "controller FAIL, controller-state OK, bus-off-recovery OK, transmit-queue OK"},
      {"listen-only", up, with([](auto& c) {
         c.ctrlmode = can_ctrlmode{CAN_CTRLMODE_LISTENONLY, CAN_CTRLMODE_LISTENONLY};
       }),
       "controller FAIL, controller-state OK, bus-off-recovery OK, transmit-queue OK"},
      // Down, the controller reports STOPPED; the interface line says it already.
      {"down", down, with([](auto& c) { c.state = CAN_STATE_STOPPED; }),
       "controller OK, bus-off-recovery OK, transmit-queue OK"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summary(doctor::controller_checks(c.link, c.controller)), c.expected) << c.what;
  }
  dalvane::set_current_locale("en-US");
  const auto checks = doctor::controller_checks(up, healthy);
  EXPECT_EQ(find(checks, "controller").saw, "500 kbit/s, sample point 87.5%");
  EXPECT_EQ(find(checks, "controller-state").saw,
            "ERROR-ACTIVE, transmit errors 0, receive errors 0");
  EXPECT_EQ(find(checks, "bus-off-recovery").saw, "automatic, restart-ms 100");
}

TEST(DoctorChecks, InterfaceVerdicts) {
  dalvane::set_current_locale("en-US");
  const std::vector<doctor::Link> links = {
      {.name = "lo", .index = 1, .type = ARPHRD_LOOPBACK, .up = true, .running = true},
      {.name = "can0",
       .index = 2,
       .type = ARPHRD_CAN,
       .kind = "can",
       .driver = "kvaser_pci",
       .up = true,
       .running = true,
       .txqueuelen = 10},
      {.name = "vcan3", .index = 3, .type = ARPHRD_CAN, .kind = "vcan", .up = false},
  };
  struct Case {
    std::string device;
    Status status;
    std::string saw;
  } cases[] = {
      {"can2", Status::fail, "can2 does not exist; CAN interfaces here: can0, vcan3"},
      {"lo", Status::fail, "lo is not a CAN interface; CAN interfaces here: can0, vcan3"},
      {"can0", Status::ok, "can0: CAN controller, driver kvaser_pci, up"},
      {"vcan3", Status::fail, "vcan3: vcan (virtual, no hardware), down"},
  };
  for (const auto& c : cases) {
    const auto checks = doctor::interface_checks(c.device, links);
    ASSERT_EQ(checks.size(), 1u) << c.device;
    EXPECT_EQ(checks[0].status, c.status) << c.device;
    EXPECT_EQ(checks[0].saw, c.saw) << c.device;
    EXPECT_EQ(checks[0].fix.empty(), c.status == Status::ok) << c.device;
  }
  EXPECT_EQ(doctor::interface_checks("can2", {})[0].saw,
            "can2 does not exist; CAN interfaces here: none");
}

TEST(DoctorChecks, RosVerdicts) {
  using Params = std::expected<dalvane::NodeParams, dalvane::ParamReadError>;
  dalvane::NodeParams good;
  good.can_device = "can0";
  struct Case {
    const char* what;
    doctor::RosFacts facts;
    std::string expected;
  } cases[] = {
      {"no master",
       {.master_uri = "http://localhost:1/", .master_error = "Unable to reach"},
       "ros-master FAIL"},
      {"all well",
       {.master_uri = "u", .params = Params(good), .node = ros1::NodeLookup{}},
       "ros-master OK, parameters OK, node OK"},
      {"missing parameter",
       {.master_uri = "u",
        .params = Params(std::unexpected(ros1::RosError{"Parameter [/dalvane/x] is not set"})),
        .node = ros1::NodeLookup{}},
       "ros-master OK, parameters FAIL, node OK"},
      {"invalid parameter",
       {.master_uri = "u",
        .params = Params(std::unexpected(dalvane::InvalidParam{"/dalvane/odom_frame_id", "empty"})),
        .node = ros1::NodeLookup{}},
       "ros-master OK, parameters FAIL, node OK"},
      {"another device",
       {.master_uri = "u",
        .params = Params(good),
        .node = ros1::NodeLookup{},
        .device_option = "can1"},
       "ros-master OK, parameters WARN, node OK"},
      {"bad model file",
       {.master_uri = "u",
        .params = Params(good),
        .model_file = std::pair{std::string("/m.json"),
                                dalvane::Expected<dalvane::KinematicModel, std::string>(
                                    dalvane::unexpected(std::string("No such file or directory")))},
        .node = ros1::NodeLookup{}},
       "ros-master OK, parameters OK, kinematic-model-file FAIL, node OK"},
      {"node running",
       {.master_uri = "u",
        .params = Params(good),
        .node = ros1::NodeLookup{true, "http://x:1/", {}}},
       "ros-master OK, parameters OK, node WARN"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary(doctor::ros_checks(c.facts)), c.expected) << c.what;

  dalvane::set_current_locale("en-US");
  const auto invalid = doctor::ros_checks(cases[3].facts);
  // The node's own words for the problem.
  EXPECT_EQ(find(invalid, "parameters").saw,
            "ROS parameter /dalvane/odom_frame_id value is invalid: empty.");
}

TEST(DoctorOutput, LinesVerdictAndLanguages) {
  const std::vector<Check> checks = {
      {"interface", Status::ok, "can0: vcan (virtual, no hardware), up", "", {}},
      {"control-mode", Status::warn, "RemoteControl", "Switch it off.", {}},
  };
  dalvane::set_current_locale("en-US");
  // Colour is off when standard output is not a terminal, as under ctest.
  EXPECT_EQ(doctor::line(checks[0]), "OK   interface: can0: vcan (virtual, no hardware), up");
  EXPECT_EQ(doctor::line(checks[1]), "WARN control mode: RemoteControl Fix: Switch it off.");
  EXPECT_EQ(doctor::verdict(checks),
            "Verdict: WARN, 1 warned; the node can run, but read the fixes above.");
  auto failing = checks;
  failing.push_back({"frames", Status::fail, "no frame", "x", {}});
  EXPECT_TRUE(doctor::verdict(failing).starts_with("Verdict: FAIL, 1 failed and 1 warned"));
  EXPECT_TRUE(doctor::any_failed(failing));
  EXPECT_FALSE(doctor::any_failed(checks));

  const auto doc = doctor::document("can0", 3.0, failing);
  EXPECT_EQ(doc["verdict"], "FAIL");
  EXPECT_EQ(doc["failures"], 1);
  EXPECT_EQ(doc["warnings"], 1);
  EXPECT_EQ(doc["checks"][0]["fix"], nullptr);
  EXPECT_EQ(doc["checks"][1]["fix"], "Switch it off.");

  dalvane::set_current_locale("zh-CN");
  EXPECT_EQ(doctor::line(checks[1]), "WARN 控制模式: RemoteControl 建议: Switch it off.");
  EXPECT_TRUE(doctor::verdict(failing).starts_with("结论: FAIL"));
  EXPECT_EQ(doctor::traffic_checks("can0", {}, 3.0, std::nullopt)[0].saw, "3 秒内没有收到任何帧");
  dalvane::set_current_locale("en-US");
}

TEST(DoctorOptions, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::optional<std::string> device;
    double listen;
    bool json;
  } cases[] = {
      {{}, true, std::nullopt, 3.0, false},
      {{"--device", "can1", "--listen", "0.5", "--json"}, true, "can1", 0.5, true},
      {{"--device=vcan0", "--listen=0"}, true, "vcan0", 0.0, false},
      {{"--device"}, false, {}, 0, false},
      {{"--device", ""}, false, {}, 0, false},
      {{"--listen", "-1"}, false, {}, 0, false},
      {{"--listen", "3s"}, false, {}, 0, false},
      {{"--listen", "nan"}, false, {}, 0, false},
      {{"--json=yes"}, false, {}, 0, false},
      {{"can0"}, false, {}, 0, false},
  };
  for (const auto& c : cases) {
    const auto parsed = doctor::parse_options(c.args);
    ASSERT_EQ(parsed.has_value(), c.ok) << testing::PrintToString(c.args);
    if (!c.ok) continue;
    EXPECT_EQ(parsed->device, c.device);
    EXPECT_DOUBLE_EQ(parsed->listen_seconds, c.listen);
    EXPECT_EQ(parsed->json, c.json);
  }
}

}  // namespace
