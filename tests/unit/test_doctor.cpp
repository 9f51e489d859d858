// The setup doctor's pure parts: what it makes of the frames it hears, and which checks pass, warn
// or fail for what it found in the kernel and on the bus.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "can_utils/linux_can.hpp"
#include "common/text.hpp"
#include "src/console/operator_text.hpp"
#include "tests/unit/candump_frame.hpp"
#include "tools/doctor/checks.hpp"
#include "tools/doctor/options.hpp"
#include "tools/doctor/rpc.hpp"
#include "tools/doctor/traffic.hpp"

namespace {

using dalvane::starts_with;
using doctor::Check;

// A record with the fields a case names, the rest as they default.
template <class T, class Fill>
T make(Fill fill) {
  // Value-initialised, so that a field fill leaves alone holds its default or zero, not whatever
  // was in memory. The case then depends only on what it names.
  T value{};
  fill(value);
  return value;
}
using doctor::Status;

// Raw frames as the socket delivers them: "0105C3B0#00", or "ERR:<class bits>:<data hex>".
can_frame raw(const std::string& text) {
  // "ERR:204:0001000000000000": the second colon is at 7, so the class is 0x204 and data[1]
  // becomes 1. CAN_ERR_FLAG marks the frame as the kernel's report, not traffic from the bus.
  if (starts_with(text, "ERR:")) {
    can_frame f{};
    const auto colon = text.find(':', 4);
    f.can_id = CAN_ERR_FLAG | std::stoul(text.substr(4, colon - 4), nullptr, 16);
    f.can_dlc = 8;
    const auto data = text.substr(colon + 1);
    // Takes two digits for each byte and stops after the eighth byte; a lone last digit is passed
    // over, and bytes the text does not give stay zero.
    for (std::size_t i = 0; i + 1 < data.size() && i / 2 < 8; i += 2) {
      f.data[i / 2] = dalvane::test::hex_byte(data.substr(i, 2));
    }
    return f;
  }
  // Three hex digits before the # make an 11-bit identifier, set without CAN_EFF_FLAG. The data
  // behind the # is not taken over and the length stays 0: the tests need such a frame only to be
  // counted.
  if (text.find('#') == 3) {  // a standard identifier
    can_frame f{};
    f.can_id = std::stoul(text.substr(0, 3), nullptr, 16);
    return f;
  }
  return can_utils::to_raw(dalvane::test::frame(text));
}

// Feeds the frames one by one into a single record. The order in the list matters: a later frame
// can replace what an earlier one said.
doctor::Traffic heard(const std::vector<std::string>& frames) {
  doctor::Traffic traffic;
  for (const auto& f : frames) doctor::observe(traffic, raw(f));
  return traffic;
}

// "frames OK, chassis FAIL, ..." for compact comparisons.
std::string summary(const std::vector<Check>& checks) {
  // Keeps the order of the checks and names each one, so a comparison also catches a check that is
  // missing, extra or out of place.
  std::string out;
  for (const auto& c : checks) {
    out += (out.empty() ? "" : ", ") + c.id + " " + std::string(doctor::to_string(c.status));
  }
  return out;
}

// Returns a reference into the vector. When the vector is a temporary, the result must be used in
// the same statement or copied, as the tests do with auto.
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
  // The voltage stands low byte first in tenths of a volt: F4 01 is 0x01F4 = 500, so 50.0 V. The
  // byte before it is the mode.
  frames.push_back("0105C3B1#0001F40100000100");  // RemoteControl, 50.0 V, brake
  frames.push_back("0105C3B1#0004F40100000100");  // mode 4: invalid, ignored as a whole
  frames.push_back("0105C3B0#02");                // invalid heartbeat: bound stays
  frames.push_back("0105C3BA#0300000001");
  frames.push_back("0105C312#0000000000000000");  // a node's speed command to it
  frames.push_back("123#00");                     // standard identifier: counted, not a chassis
  const auto traffic = heard(frames);

  // Five healthy frames and seven more: the invalid ones and the standard one count as heard too,
  // though they change nothing in the chassis record.
  EXPECT_EQ(traffic.data_frames, frames.size());
  ASSERT_EQ(traffic.chassis.size(), 1u);
  const auto& c = traffic.chassis[0];
  // The healthy 00 and the later 01. The invalid 02 is not counted, and bound keeps the true it
  // got from 01.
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
  // The identifier carries the model in its second byte and the number in its third: 0105C3B0 is
  // model 5, number C3. All four are listed; model 4 and the one without a heartbeat are passed
  // over, and model 7 comes after the answer.
  ASSERT_EQ(traffic.chassis.size(), 4u);
  const auto* main = doctor::main_chassis(traffic);
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->model, 0x05);
  EXPECT_EQ(main->number, 0xC3);
}

TEST(DoctorTraffic, ErrorFramesBecomeTheNodesWords) {
  const auto traffic = heard({"ERR:20:0000000000000000", "ERR:04:0010000000000000",
                              "ERR:20:0000000000000000", "ERR:40:0000000000000000"});
  // Four frames are counted but three texts kept: a repeated error is named once, at the place
  // where it was first heard.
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
  // 0x204 is the counter flag 0x200 with the controller class 0x004, and data[1] says which
  // problem: 1 the overflow, 4 the warning. The lone flag 0x200 is 512, shown as an unknown class.
  EXPECT_EQ(traffic.error_frames, 3u);
  EXPECT_EQ(traffic.bus_errors,
            (std::vector<std::string>{"ControllerProblem(ReceiveBufferOverflow)",
                                      "ControllerProblem(ReceiveErrorWarning)", "Unknown(512)"}));
}

TEST(DoctorChecks, TrafficVerdicts) {
  // The expected text also fixes which checks are absent: without a heartbeat from a known model
  // there are no chassis details to judge, and without a status frame there is no battery line.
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
  // With a listening error nothing was observed, so the frames check alone is reported; even
  // bus-errors is left out rather than passed.
  EXPECT_EQ(summary(doctor::traffic_checks("can0", {}, 3.0, "No such device")), "frames FAIL");
}

TEST(DoctorChecks, TrafficLinesSayWhatWasSeen) {
  // The texts are put into words when a check is built, so the locale has to be set before
  // traffic_checks is called.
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
  // An overflow alone says nothing about the wiring, so it has advice of its own. As soon as
  // another error is heard with it, the wiring comes first.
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
    const Check errors = find(checks, "bus-errors");
    EXPECT_EQ(errors.status, Status::warn) << c.frames.back();
    EXPECT_TRUE(starts_with(errors.fix, c.fix_begins)) << errors.fix;
  }
}

// The kernel gives the sample point in tenths of a percent, so 875 is 87.5%. The other timing
// fields stay zero.
can_bittiming bitrate(std::uint32_t rate, std::uint32_t sample_point) {
  can_bittiming bt{};
  bt.bitrate = rate;
  bt.sample_point = sample_point;
  return bt;
}

TEST(DoctorChecks, ControllerVerdicts) {
  const doctor::Link up = make<doctor::Link>([&](doctor::Link& f) {
    f.name = "can0";
    f.index = 3;
    f.type = ARPHRD_CAN;
    f.kind = "can";
    f.driver = "kvaser_pci";
    f.up = true;
    f.running = true;
    f.txqueuelen = 10;
  });
  auto down = up;
  down.up = down.running = false;
  const doctor::Controller healthy = make<doctor::Controller>([&](doctor::Controller& f) {
    f.bittiming = bitrate(500000, 875);
    f.state = CAN_STATE_ERROR_ACTIVE;
    f.counters = can_berr_counter{0, 0};
    f.restart_ms = 100;
    f.ctrlmode = can_ctrlmode{0, 0};
  });
  // Changes a fresh copy of the healthy controller, so each row differs from it by what its lambda
  // sets and no change reaches the next row.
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
         // The first member is the mask of modes that are meant, the second their values;
         // listen-only needs the bit in both. Such a controller neither sends nor acknowledges,
         // hence the FAIL although the bit rate is fine.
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
  // One interface of each kind: not CAN, a controller that is up, and a virtual one that is down.
  // Only the CAN ones are offered when the name is wrong, whether up or down.
  const std::vector<doctor::Link> links = {
      make<doctor::Link>([&](doctor::Link& f) {
        f.name = "lo";
        f.index = 1;
        f.type = ARPHRD_LOOPBACK;
        f.up = true;
        f.running = true;
      }),
      make<doctor::Link>([&](doctor::Link& f) {
        f.name = "can0";
        f.index = 2;
        f.type = ARPHRD_CAN;
        f.kind = "can";
        f.driver = "kvaser_pci";
        f.up = true;
        f.running = true;
        f.txqueuelen = 10;
      }),
      make<doctor::Link>([&](doctor::Link& f) {
        f.name = "vcan3";
        f.index = 3;
        f.type = ARPHRD_CAN;
        f.kind = "vcan";
        f.up = false;
      }),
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
  using Params = dalvane::Expected<dalvane::NodeParams, dalvane::ParamReadError>;
  dalvane::NodeParams good;
  good.can_device = "can0";
  struct Case {
    const char* what;
    doctor::RosFacts facts;
    std::string expected;
  } cases[] = {
      {"no master", make<doctor::RosFacts>([&](doctor::RosFacts& f) {
         // Without a master nothing else can be asked, so this row expects a single check and sets
         // neither parameters nor node.
         f.master_uri = "http://localhost:1/";
         f.master_error = "Unable to reach";
       }),
       "ros-master FAIL"},
      {"all well", make<doctor::RosFacts>([&](doctor::RosFacts& f) {
         f.master_uri = "u";
         f.params = Params(good);
         // A default lookup stands for a name that is not registered, which is what a check before
         // the start wants to find.
         f.node = ros1::NodeLookup{};
       }),
       "ros-master OK, parameters OK, node OK"},
      {"missing parameter", make<doctor::RosFacts>([&](doctor::RosFacts& f) {
         f.master_uri = "u";
         // A parameter that cannot be read and one with a bad value are different error types, but
         // both give FAIL.
         f.params =
             Params(dalvane::unexpected(ros1::RosError{"Parameter [/dalvane/x] is not set"}));
         f.node = ros1::NodeLookup{};
       }),
       "ros-master OK, parameters FAIL, node OK"},
      {"invalid parameter", make<doctor::RosFacts>([&](doctor::RosFacts& f) {
         f.master_uri = "u";
         f.params =
             Params(dalvane::unexpected(dalvane::InvalidParam{"/dalvane/odom_frame_id", "empty"}));
         f.node = ros1::NodeLookup{};
       }),
       "ros-master OK, parameters FAIL, node OK"},
      {"another device", make<doctor::RosFacts>([&](doctor::RosFacts& f) {
         f.master_uri = "u";
         f.params = Params(good);
         f.node = ros1::NodeLookup{};
         // The option names can1 while the parameter says can0, so the device asked about is not
         // the one the node would use: a warning, not a failure.
         f.device_option = "can1";
       }),
       "ros-master OK, parameters WARN, node OK"},
      {"bad model file", make<doctor::RosFacts>([&](doctor::RosFacts& f) {
         f.master_uri = "u";
         f.params = Params(good);
         // Holds the path and the result of loading it. The kinematic-model-file check appears
         // only when this is set, as the other rows show.
         f.model_file =
             std::pair{std::string("/m.json"),
                       dalvane::Expected<dalvane::KinematicModel, std::string>(
                           dalvane::unexpected(std::string("No such file or directory")))};
         f.node = ros1::NodeLookup{};
       }),
       "ros-master OK, parameters OK, kinematic-model-file FAIL, node OK"},
      {"node running", make<doctor::RosFacts>([&](doctor::RosFacts& f) {
         f.master_uri = "u";
         f.params = Params(good);
         f.node = ros1::NodeLookup{true, "http://x:1/", {}};
       }),
       "ros-master OK, parameters OK, node WARN"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary(doctor::ros_checks(c.facts)), c.expected) << c.what;

  dalvane::set_current_locale("en-US");
  // Index 3 is the row named "invalid parameter"; a row put in before it shifts the index.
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
  // The id is shown as words, with a space for the hyphen. OK is padded to the width of WARN, so
  // that the names after the status line up.
  EXPECT_EQ(doctor::line(checks[1]), "WARN control mode: RemoteControl Fix: Switch it off.");
  EXPECT_EQ(doctor::verdict(checks),
            "Verdict: WARN, 1 warned; the node can run, but read the fixes above.");
  auto failing = checks;
  failing.push_back({"frames", Status::fail, "no frame", "x", {}});
  // One failure outweighs the warnings: the verdict turns to FAIL but still counts both.
  EXPECT_TRUE(starts_with(doctor::verdict(failing), "Verdict: FAIL, 1 failed and 1 warned"));
  EXPECT_TRUE(doctor::any_failed(failing));
  EXPECT_FALSE(doctor::any_failed(checks));

  const auto doc = doctor::document("can0", 3.0, failing);
  EXPECT_EQ(doc["verdict"], "FAIL");
  EXPECT_EQ(doc["failures"], 1);
  EXPECT_EQ(doc["warnings"], 1);
  EXPECT_EQ(doc["checks"][0]["fix"], nullptr);
  EXPECT_EQ(doc["checks"][1]["fix"], "Switch it off.");

  // Labels and built-in sentences follow the locale at the time of the call. Status words stay
  // English, and so do the saw and fix texts already held in the checks.
  dalvane::set_current_locale("zh-CN");
  EXPECT_EQ(doctor::line(checks[1]), "WARN 控制模式: RemoteControl 建议: Switch it off.");
  EXPECT_TRUE(starts_with(doctor::verdict(failing), "结论: FAIL"));
  EXPECT_EQ(doctor::traffic_checks("can0", {}, 3.0, std::nullopt)[0].saw, "3 秒内没有收到任何帧");
  // The locale belongs to the process, so it is put back for tests that run after this one.
  dalvane::set_current_locale("en-US");
}

TEST(DoctorOptions, CommandLine) {
  // For refused rows the last three members are not looked at. The limits shown: 0 seconds is
  // allowed but -1 and nan are not, a number may have nothing behind it, --json takes no value,
  // and a bare word is no device.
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

namespace {

// The extra frames go last, so they override the healthy ones where the latest frame counts, and
// frames.back() names the case in a failure message.
std::vector<std::string> healthy_with(std::vector<std::string> extra) {
  auto frames = kHealthy;
  frames.insert(frames.end(), extra.begin(), extra.end());
  return frames;
}

}  // namespace

// The rules added for the field: battery floor, commands to an unbound chassis, the queue length.
TEST(DoctorRules, BatteryBoundAndQueue) {
  struct Row {
    std::vector<std::string> frames;
    std::string id;
    Status expected;
  };
  // Voltages are in tenths: 5A is 90, so 9.0 V and still a warning; 5B is 91, so 9.1 V and fine.
  // The bound rows differ in whether a command was heard and whether the last heartbeat said
  // bound; only a command to an unbound chassis warns.
  const std::vector<Row> rows = {
      {kHealthy, "battery", Status::ok},                                       // 24.3 V
      {healthy_with({"0105C3B1#0000000000000000"}), "battery", Status::warn},  // 0.0 V
      {healthy_with({"0105C3B1#00005A0000000000"}), "battery", Status::warn},  // 9.0 V: the floor
      {healthy_with({"0105C3B1#00005B0000000000"}), "battery", Status::ok},    // 9.1 V
      {kHealthy, "bound", Status::ok},  // not bound, nobody sends: the node binds it
      {healthy_with({"0105C312#0000000000000000"}), "bound", Status::warn},  // commands, unbound
      {healthy_with({"0105C3B0#01", "0105C312#0000000000000000"}), "bound", Status::ok},
  };
  for (const auto& row : rows) {
    const auto checks = doctor::traffic_checks("vcan0", heard(row.frames), 3, std::nullopt);
    EXPECT_EQ(find(checks, row.id).status, row.expected)
        << row.id << " after " << row.frames.back() << ": " << find(checks, row.id).saw;
  }

  doctor::Link link;
  link.name = "can0";
  link.type = ARPHRD_CAN;
  link.kind = "can";
  link.up = link.running = true;
  const std::vector<std::pair<std::uint32_t, Status>> queues = {
      {0, Status::warn}, {1, Status::warn}, {5, Status::warn}, {6, Status::ok}, {10, Status::ok}};
  for (const auto& [length, expected] : queues) {
    link.txqueuelen = length;
    EXPECT_EQ(find(doctor::controller_checks(link, doctor::Controller{}), "transmit-queue").status,
              expected)
        << "txqueuelen " << length;
  }
}

TEST(DoctorRules, FixesNameTheMeasuredBitRate) {
  doctor::Link link;
  link.name = "can0";
  link.type = ARPHRD_CAN;
  link.kind = "can";
  const auto at_250k = doctor::interface_checks("can0", {link}, 250000);
  EXPECT_NE(at_250k[0].fix.find("bitrate 250000"), std::string::npos) << at_250k[0].fix;
  // With no measured rate the fix shows a placeholder to fill in. A plausible number such as
  // 500000 would be copied as it stands and could set the controller to the wrong rate.
  const auto unknown = doctor::interface_checks("can0", {link});
  EXPECT_EQ(unknown[0].fix.find("500000"), std::string::npos) << unknown[0].fix;
  EXPECT_NE(unknown[0].fix.find("<the chassis' bit rate>"), std::string::npos) << unknown[0].fix;
  const auto unset = doctor::controller_checks(link, doctor::Controller{});
  EXPECT_EQ(find(unset, "controller").fix.find("500000"), std::string::npos);
}

TEST(DoctorRules, AStaleRegistrationIsNotARunningNode) {
  doctor::RosFacts facts;
  facts.master_uri = "http://localhost:11311/";
  // The master keeps a registration until someone removes it, so a node that died without signing
  // off is still listed. Asking the node itself for its process id tells the two apart.
  facts.node = ros1::NodeLookup{true, "http://localhost:40000/", {}};
  facts.node_pid = dalvane::unexpected(std::string("Connection refused"));
  // auto copies the check, because the vector behind the returned reference is gone at the end of
  // the statement.
  const auto stale = find(doctor::ros_checks(facts), "node");
  EXPECT_EQ(stale.status, Status::ok);
  EXPECT_NE(stale.saw.find("stale"), std::string::npos) << stale.saw;
  EXPECT_EQ(stale.saw.find("already running"), std::string::npos) << stale.saw;
  EXPECT_EQ(stale.details["stale"], true);

  // The same facts with a process id in place of the error: now the node is known to be alive, and
  // the check warns.
  facts.node_pid = 4242;
  const auto running = find(doctor::ros_checks(facts), "node");
  EXPECT_EQ(running.status, Status::warn);
  EXPECT_NE(running.saw.find("already running (process 4242"), std::string::npos) << running.saw;
  EXPECT_EQ(running.details["stale"], false);
}

TEST(DoctorRpc, ParsesUrisAndAnswers) {
  const auto uri = doctor::parse_http_uri("http://robot.local:11311/");
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri->host, "robot.local");
  EXPECT_EQ(uri->port, "11311");
  EXPECT_EQ(uri->path, "/");
  // In turn: another scheme, no port, an empty port, an empty host and a port that is no number.
  // The port has no default.
  for (const char* bad : {"https://x:1/", "http://x/", "http://x:/", "http://:1/", "http://x:a/"}) {
    EXPECT_FALSE(doctor::parse_http_uri(bad)) << bad;
  }
  const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n";
  struct Row {
    std::string response;
    bool answered;
    int code;
    int pid;
  };
  // getPid answers with an array of code, message and process id, so 77 and 123 are the third
  // elements. The two accepted rows differ in the integer tag and in how the empty message is
  // written. A fault, an HTTP error, text that is no response and an array cut to one element are
  // refused.
  const std::vector<Row> rows = {
      // Python's server (the master, rospy nodes).
      {head + "<?xml version='1.0'?><methodResponse><params><param><value><array><data><value>"
              "<int>1</int></value><value><string></string></value><value><int>77</int></value>"
              "</data></array></value></param></params></methodResponse>",
       true, 1, 77},
      // XmlRpc++ (roscpp nodes): i4, and strings without their tag.
      {head + "<?xml version=\"1.0\"?><methodResponse><params><param><value><array><data>"
              "<value><i4>1</i4></value><value></value><value><i4>123</i4></value></data></array>"
              "</value></param></params></methodResponse>",
       true, 1, 123},
      {head + "<methodResponse><fault><value><struct></struct></value></fault></methodResponse>",
       false, 0, 0},
      {"HTTP/1.0 500 Internal Server Error\r\n\r\n", false, 0, 0},
      {"garbage", false, 0, 0},
      {head + "<methodResponse><params><param><value><array><data><value><int>1</int></value>"
              "</data></array></value></param></params></methodResponse>",
       false, 0, 0},
  };
  for (const auto& row : rows) {
    const auto answer = doctor::parse_get_pid_response(row.response);
    ASSERT_EQ(static_cast<bool>(answer), row.answered) << row.response;
    if (!answer) continue;
    EXPECT_EQ(answer->code, row.code);
    EXPECT_EQ(answer->pid, row.pid);
  }
}

TEST(DoctorRpc, ARefusedConnectionIsAnErrorWithinTheLimit) {
  // A port nobody listens on (bound, never listening).
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The port stays 0, which lets the kernel choose a free one; getsockname then tells which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const auto uri = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  // The socket stays open during the call, so the port is held and no other program can start to
  // listen on it. The refusal comes from the kernel at once, well within the two seconds.
  const auto answer = doctor::call_get_pid(uri, "/test", std::chrono::milliseconds(2000));
  ::close(fd);
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("refused"), std::string::npos) << answer.error();
}
