// The pure parts of the topic tasks: the /vehicle_state document, the /vehicle_control grammar
// and what a request does to the record, and the /odom message built from a snapshot.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "crash_report/utf8.hpp"
#include "src/topics/ros_handler.hpp"
#include "tests/unit/candump_frame.hpp"

namespace dalvane {
namespace {

// What an empty record serialises to: every key is present with null, none is left out. The
// brake's key is spelled "break".
constexpr const char* kAllNull =
    R"({"alarm":null,"break":null,"mode":null,"battery_voltage":null,"vehicle_errors":null,"id":null})";

// A record with all reported members filled in, used as the starting point for rows that change
// one or two of them. The mode needs its own line because a default ChassisStatus is in Standby.
SharedVehicleState idle_chassis() {
  SharedVehicleState s;
  s.chassis_status = ChassisStatus{};
  s.chassis_status->mode = ControlMode::CanBusControl;
  s.battery_voltage = 24.3;
  s.vehicle_errors = VehicleErrors{};
  s.id = ChassisId{1, 5, 2};
  return s;
}

// Pins the exact text and its length, so added whitespace, a renamed key or a new member would
// fail here.
TEST(VehicleStateJson, AllNullDocumentIs94Bytes) {
  const std::string text = vehicle_state_json(SharedVehicleState{});
  EXPECT_EQ(text, kAllNull);
  EXPECT_EQ(text.size(), 94u);
}

// Each row starts from an empty record, alters it and compares the whole text, so key order and
// number format count too. Alarm, break and mode come from the chassis status and turn null
// together; voltage, errors and id are each null on their own.
TEST(VehicleStateJson, Documents) {
  struct Case {
    const char* name;
    // Gets the record by reference, so a row can either replace it with idle_chassis() or set
    // single members of an empty one.
    std::function<void(SharedVehicleState&)> change;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"idle chassis model 5 number 2", [](SharedVehicleState& s) { s = idle_chassis(); },
       R"({"alarm":false,"break":false,"mode":"CanBusControl","battery_voltage":24.3,)"
       R"("vehicle_errors":{"motor_error":0,"driver_error":0,"communication_error":0,)"
       R"("other_error":0,"power_error":0},"id":{"class":1,"model":5,"number":2}})"},
      {"heartbeat only: id set, status members null",
       [](SharedVehicleState& s) {
         // The id is printed in decimal: 0x31 becomes 49 and 0xC3 becomes 195.
         s.id = ChassisId{1, 0x31, 0xC3};
       },
       R"({"alarm":null,"break":null,"mode":null,"battery_voltage":null,"vehicle_errors":null,)"
       R"("id":{"class":1,"model":49,"number":195}})"},
      {"whole volts keep one decimal",
       [](SharedVehicleState& s) {
         s = idle_chassis();
         // Must be written as 25.0, not 25, so that the member keeps the look of a floating-point
         // number.
         s.battery_voltage = 25.0;
       },
       R"({"alarm":false,"break":false,"mode":"CanBusControl","battery_voltage":25.0,)"
       R"("vehicle_errors":{"motor_error":0,"driver_error":0,"communication_error":0,)"
       R"("other_error":0,"power_error":0},"id":{"class":1,"model":5,"number":2}})"},
      {"error codes pass through, alarm and brake set, Standby",
       [](SharedVehicleState& s) {
         s = idle_chassis();
         // The fourth value is the brake and shows up as "break":true. The flags on either side of
         // it have no key in the document.
         s.chassis_status = ChassisStatus{true, ControlMode::Standby, false, true, false};
         s.battery_voltage = 0.0;
         s.vehicle_errors = VehicleErrors{200, 1, 2, 3, 255};
       },
       R"({"alarm":true,"break":true,"mode":"Standby","battery_voltage":0.0,)"
       R"("vehicle_errors":{"motor_error":200,"driver_error":1,"communication_error":2,)"
       R"("other_error":3,"power_error":255},"id":{"class":1,"model":5,"number":2}})"},
      {"RemoteControl, largest voltage on the bus",
       [](SharedVehicleState& s) {
         s.chassis_status = ChassisStatus{false, ControlMode::RemoteControl, true, false, true};
         // The top of the 16-bit voltage field: 65535 tenths of a volt.
         s.battery_voltage = 6553.5;
       },
       R"({"alarm":false,"break":false,"mode":"RemoteControl","battery_voltage":6553.5,)"
       R"("vehicle_errors":null,"id":null})"},
      {"FollowControl, errors without status",
       [](SharedVehicleState& s) {
         // The voltage is left unset on purpose: a known status does not make it appear, and it
         // stays null.
         s.chassis_status = ChassisStatus{false, ControlMode::FollowControl, false, false, false};
         s.vehicle_errors = VehicleErrors{3, 0, 0, 0, 0};
       },
       R"({"alarm":false,"break":false,"mode":"FollowControl","battery_voltage":null,)"
       R"("vehicle_errors":{"motor_error":3,"driver_error":0,"communication_error":0,)"
       R"("other_error":0,"power_error":0},"id":null})"},
      {"NaN voltage is null",
       [](SharedVehicleState& s) { s.battery_voltage = std::numeric_limits<double>::quiet_NaN(); },
       kAllNull},
      {"infinite voltage is null",
       [](SharedVehicleState& s) { s.battery_voltage = std::numeric_limits<double>::infinity(); },
       kAllNull},
      {"negative infinite voltage is null",
       [](SharedVehicleState& s) { s.battery_voltage = -std::numeric_limits<double>::infinity(); },
       kAllNull},
      {"nothing else of the record is reported",
       [](SharedVehicleState& s) {
         // None of these may leak into the document. The requested mode in control_target matters
         // most here: "mode" reports what the chassis said, so it stays null although Standby is
         // being asked for.
         s.pose.x = 3.0;
         s.cmd_velocity.linear_x = 1.0;
         s.measured_velocity.angular_z = 2.0;
         s.control_target.mode = ControlMode::Standby;
         s.heartbeat_flag = true;
         s.last_odom_time = MonoClock::now();
       },
       kAllNull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedVehicleState s;
    c.change(s);
    EXPECT_EQ(vehicle_state_json(s), c.expected);
  }
}

// The written digits must be enough to recover the stored double exactly, also for values such as
// 0.1 that binary cannot hold exactly. That is why the comparison is plain equality with no
// tolerance.
TEST(VehicleStateJson, DocumentsReadBackAsJsonWithTheStoredValues) {
  SharedVehicleState s = idle_chassis();
  for (double volts : {24.3, 0.1, 12.7, 6553.5, 123456789.125}) {
    SCOPED_TRACE(volts);
    s.battery_voltage = volts;
    const auto text = vehicle_state_json(s);
    // ordered_json keeps the keys as they were read. The ordinary json type sorts them by name,
    // which would put "battery_voltage" ahead of "break" and make the dump differ from the text.
    const auto parsed = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(parsed.at("battery_voltage").get<double>(), volts);
    EXPECT_EQ(parsed.dump(), text);  // already compact, keys in the written order
  }
}

struct DecodeCase {
  // A std::string and not a C string, because some rows contain a NUL byte in the middle or at the
  // end.
  std::string text;
  std::optional<VehicleControl> expected;  // nothing: a decode error
  std::string error_part = {};             // part of the error description
};

// Builds a request in the order of the array form: clear_error, brake, mode. An empty argument
// means the request does not mention that member, which is different from false.
VehicleControl request(std::optional<bool> clear_error, std::optional<bool> brake,
                       std::optional<ControlMode> mode) {
  VehicleControl v;
  v.clear_error = clear_error;
  v.brake = brake;
  v.mode = mode;
  return v;
}

// Names and mode strings are case-sensitive, and null means the same as absent. Unknown members
// are skipped, so "brake" sets nothing, and so are known names nested inside them. A repeated
// known member is an error even if one of the two is null, while an unknown one may repeat.
TEST(DecodeVehicleControl, Grammar) {
  using M = ControlMode;
  // Serves two purposes in the table: as an argument of request() it leaves a member unset, and as
  // the expected result it marks a text that must be rejected.
  const std::nullopt_t none = std::nullopt;
  // Whether a value is acceptable depends on the member holding it: 1e400 or a lone surrogate
  // passes under "x" but fails under "break" or "mode". Rows with a NUL give the length
  // explicitly, since the constructor would otherwise stop at it: the 14 bytes of {"break":true}
  // plus one NUL make 15, and the error points at column 15.
  const std::vector<DecodeCase> cases = {
      // Accepted object forms.
      {R"({"mode":"CanBusControl"})", request(none, none, M::CanBusControl)},
      {R"({"mode":"Standby"})", request(none, none, M::Standby)},
      {R"({"mode":"RemoteControl"})", request(none, none, M::RemoteControl)},
      {R"({"mode":"FollowControl"})", request(none, none, M::FollowControl)},
      {R"({"break":true})", request(none, true, none)},
      {R"({"break":false})", request(none, false, none)},
      {R"({"clear_error":true,"mode":"Standby","break":false})", request(true, false, M::Standby)},
      {R"({"clear_error":false})", request(false, none, none)},
      {R"({})", request(none, none, none)},
      {R"({"brake":true})", request(none, none, none)},
      {R"({"mode":null,"break":null})", request(none, none, none)},
      {R"({"clear_error":null})", request(none, none, none)},
      {R"({"Mode":"standby","BREAK":1})", request(none, none, none)},
      {R"({"x":1,"x":2,"break":true})", request(none, true, none)},
      {R"({"other":{"mode":"bogus","break":1,"mode":2},"list":[1,[{}],"s",null],"mode":"Standby"})",
       request(none, none, M::Standby)},
      {R"({"n":-1.5e300,"s":"\u00e9\n","t":true,"f":false,"z":null,"break":true})",
       request(none, true, none)},
      {R"({"mode":"Stand\u0062y"})", request(none, none, M::Standby)},
      // Ignored members may carry any valid JSON: numbers beyond the range of double, escapes of
      // one half of a surrogate pair, in keys too, at any depth.
      {R"({"x":1e400,"mode":"Standby"})", request(none, none, M::Standby)},
      {R"({"x":-1E+400,"y":[123456789e999999999999],"z":{"w":0.5e-99999},"break":true})",
       request(none, true, none)},
      {"{\"x\":1" + std::string(400, '0') + ",\"break\":false}", request(none, false, none)},
      {R"({"x":"\ud800","mode":"Standby"})", request(none, none, M::Standby)},
      {R"({"x":["\uDC00 \uDBFF\u0041","a\\ud800"],"\udfff":1e400,"break":true})",
       request(none, true, none)},
      {R"({"x":"\ud83d\ude00","mode":"Standby"})", request(none, none, M::Standby)},
      {" \t\r\n{\"break\":true} \t\r\n", request(none, true, none)},
      {"{\n  \"mode\" : \"FollowControl\" ,\n  \"break\" : false\n}\n",
       request(none, false, M::FollowControl)},
      // Accepted array forms: clear_error, break, mode.
      {R"([null,true,"RemoteControl"])", request(none, true, M::RemoteControl)},
      {R"([true,false,"Standby"])", request(true, false, M::Standby)},
      {R"([null,null,null])", request(none, none, none)},
      {" [false , null , \"CanBusControl\"] \n", request(false, none, M::CanBusControl)},
      // Grammar errors.
      {R"({"mode":"standby"})", none, "standby"},
      {R"({"mode":"CANBUSCONTROL"})", none, "CANBUSCONTROL"},
      {R"({"mode":""})", none, "mode"},
      {R"({"mode":2})", none, "mode"},
      {R"({"mode":true})", none, "mode"},
      {R"({"mode":{"name":"Standby"}})", none, "mode"},
      {R"({"mode":["Standby"]})", none, "mode"},
      {R"({"break":1})", none, "break"},
      {R"({"break":0})", none, "break"},
      {R"({"break":"true"})", none, "break"},
      {R"({"break":{}})", none, "break"},
      {R"({"clear_error":1.0})", none, "clear_error"},
      {R"({"clear_error":[]})", none, "clear_error"},
      {R"({"mode":"Standby","mode":"Standby"})", none, "duplicate"},
      {R"({"mode":"Standby","break":true,"mode":null})", none, "duplicate"},
      {R"({"break":null,"break":true})", none, "duplicate"},
      {R"({"clear_error":true,"x":0,"clear_error":true})", none, "duplicate"},
      {R"([null,true])", none, "three"},
      {R"([])", none, "three"},
      {R"([null,true,"Standby",null])", none, "three"},
      {R"([1,true,"Standby"])", none, "clear_error"},
      {R"([null,"yes","Standby"])", none, "break"},
      {R"([null,true,"remotecontrol"])", none, "remotecontrol"},
      {R"([null,true,{}])", none, "mode"},
      {R"("Standby")", none, "object"},
      {R"(null)", none, "object"},
      {R"(true)", none, "object"},
      {R"(42)", none, "object"},
      // Reader errors, with the position of the byte that breaks the text (the end of the text
      // one past its last byte).
      {"", none, "parse error at line 1, column 1: "},
      {" \n ", none, "parse error at line 2, column 2: "},
      {R"({"mode":"FollowControl"}x)", none, "parse error at line 1, column 25: "},
      {R"({"break":true} {})", none, "parse error at line 1, column 16: "},
      {R"({"break":true},)", none, "parse error at line 1, column 15: "},
      {R"([null,null,null]])", none, "parse error at line 1, column 17: "},
      {R"({"break":true)", none, "parse error at line 1, column 14: "},
      {R"({"break":true,})", none, "parse error at line 1, column 15: "},
      {R"({'break':true})", none, "parse error at line 1, column 2: "},
      {R"({"break":True})", none, "parse error at line 1, column 10: "},
      {R"({"break":true /* c */})", none, "parse error at line 1, column 15: "},
      {R"({"x":01,"break":true})", none, "parse error at line 1, column 7: "},
      {R"({"x":NaN})", none, "parse error at line 1, column 6: "},
      // The known members keep the reader's rules; an ignored member's value is still read.
      {R"({"break":1e400})", none, "overflow"},
      {R"([1e400,null,null])", none, "overflow"},
      {R"({"mode":"\ud800"})", none, "surrogate"},
      {R"([null,null,"Standby\udc00"])", none, "surrogate"},
      {R"({"x":1e400.5,"break":true})", none, "parse error at line 1, column 11: "},
      {R"({"x":1e,"break":true})", none, "parse error at line 1, column 8: "},
      {R"({"x":--1,"break":true})", none, "parse error at line 1, column 7: "},
      {R"({"x":-,"break":true})", none, "parse error at line 1, column 7: "},
      {R"({"x":1e400"y","break":true})", none, "parse error at line 1, column 13: "},
      {R"({"x":"\ud80","break":true})", none, "parse error at line 1, column 12: "},
      {R"({"x":"\ud800)", none, "parse error at line 1, column 13: "},
      {R"({"x":true1e400,"break":true})", none, "parse error at line 1, column 14: "},
      {std::string("{\"break\":true}\0", 15), none, "parse error at line 1, column 15: "},
      {std::string("{\"break\":true}\n \0{}", 19), none, "parse error at line 2, column 2: "},
      {std::string("{\"x\":\"a\0b\",\"break\":true}", 24), none,
       "parse error at line 1, column 8: "},
      {"{\"x\":\"\xff\"}", none, "parse error at line 1, column 7: "},
      {"\xEF\xBB\xBF{\"break\":true}", none, "byte order mark"},
      {"{\"break\":true}\f", none, "parse error at line 1, column 15: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text: " + c.text);
    const auto decoded = decode_vehicle_control(c.text);
    if (c.expected) {
      // Fatal, so that the decoded request is not dereferenced when there is none; the decoder's
      // own message is printed instead.
      ASSERT_TRUE(decoded.has_value()) << decoded.error();
      EXPECT_EQ(*decoded, *c.expected);
    } else {
      ASSERT_FALSE(decoded.has_value());
      // A substring is enough, so the wording around it may change. An empty error_part would
      // match any message, so each rejected row has to name one.
      EXPECT_NE(decoded.error().find(c.error_part), std::string::npos) << decoded.error();
    }
  }
}

// These messages are meant for whoever sent the request, so the whole text matters here and not
// just a fragment as in the grammar table.
TEST(DecodeVehicleControl, ReaderErrorsAreReadable) {
  const auto trailing = decode_vehicle_control(R"({"mode":"FollowControl"}x)");
  ASSERT_FALSE(trailing.has_value());
  // The reader's own description, without the library's internal tag.
  EXPECT_EQ(trailing.error().find("[json.exception"), std::string::npos) << trailing.error();
  // Columns count from 1: the object takes 24 bytes, so the stray x is at 25.
  EXPECT_NE(trailing.error().find("line 1, column 25"), std::string::npos) << trailing.error();

  const auto wrong_mode = decode_vehicle_control(R"({"mode":"standby"})");
  ASSERT_FALSE(wrong_mode.has_value());
  // The message quotes the rejected text as sent and lists the accepted spellings in the order of
  // their numeric values, 0 to 3.
  EXPECT_EQ(wrong_mode.error(),
            R"(unknown control mode "standby", expected one of "Standby", "RemoteControl", )"
            R"("CanBusControl", "FollowControl")");

  const auto number = decode_vehicle_control(R"({"break":1})");
  ASSERT_FALSE(number.has_value());
  // Names the member, then the JSON type and value found, then what would be accepted.
  EXPECT_EQ(number.error(),
            R"(invalid type for "break": the number 1, expected true, false or null)");

  // The reader quotes the first byte of a two-byte character it cannot start a value with; the
  // reason of a UTF-8 request stays UTF-8.
  for (const char* text : {"\xCB\x92", "{\"mode\":\xC3\xA9}", "[true,\xE2\x82\xAC]"}) {
    const auto cut = decode_vehicle_control(text);
    ASSERT_FALSE(cut.has_value()) << text;
    EXPECT_TRUE(crash_report::is_valid_utf8(cut.error())) << cut.error();
    // Making the message valid UTF-8 must not cost its content: the description of the fault is
    // still there.
    EXPECT_NE(cut.error().find("invalid literal"), std::string::npos) << cut.error();
  }
}

// A parser that calls itself once per bracket would need 100000 nested calls for this text and
// could run out of stack. Skipping an ignored value therefore has to work without recursion,
// however deep the value goes.
TEST(DecodeVehicleControl, DeeplyNestedIgnoredValueDoesNotExhaustTheStack) {
  // Opening and closing brackets match in number, so the value is valid JSON and the request has
  // to be accepted.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const auto decoded = decode_vehicle_control(R"({"x":)" + deep + R"(,"break":true})");
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  // The member after the deep value must still be read, which shows that skipping ended at the
  // right bracket.
  EXPECT_EQ(decoded->brake, true);
}

// Mode and brake are stored whether or not a chassis is known. A request that mentions
// clear_error, even as false, is different: without a chassis id the whole request is dropped,
// including its mode and brake. A frame is returned only for clear_error true with a known id, and
// it is addressed to that id.
TEST(ApplyVehicleControl, StoresModeAndBrakeAndAddressesClearError) {
  using M = ControlMode;
  const std::nullopt_t none = std::nullopt;
  struct Case {
    const char* name;
    bool chassis_confirmed;
    VehicleControl request;
    ControlTarget expected_target;
    std::optional<std::string> expected_frame;  // candump form
  };
  // The target of an untouched record: CanBusControl with no flags set. Rows that expect it state
  // that nothing was stored.
  const ControlTarget initial{};
  const std::vector<Case> cases = {
      {"mode before any chassis",
       false,
       request(none, none, M::Standby),
       {M::Standby, false, false, false},
       none},
      {"brake before any chassis",
       false,
       request(none, true, none),
       {M::CanBusControl, true, false, false},
       none},
      {"clear_error false before any chassis drops everything", false,
       request(false, true, M::Standby), initial, none},
      {"clear_error true before any chassis drops everything", false,
       request(true, true, M::RemoteControl), initial, none},
      {"clear_error true with a chassis", true, request(true, none, none), initial, "0105C304#CC"},
      {"clear_error false with a chassis stores the rest",
       true,
       request(false, true, M::FollowControl),
       {M::FollowControl, true, false, false},
       none},
      {"everything with a chassis",
       true,
       request(true, true, M::Standby),
       {M::Standby, true, false, false},
       "0105C304#CC"},
      {"empty request", true, request(none, none, none), initial, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedVehicleState s;
    // A set id is what counts as a confirmed chassis. Its model 05 and number C3 reappear in the
    // expected frame 0105C304.
    if (c.chassis_confirmed) s.id = ChassisId{1, 0x05, 0xC3};
    // Copied before the call so that the last two comparisons can show what the request left
    // alone.
    const SharedVehicleState before = s;
    const auto frame = apply_vehicle_control(s, c.request);
    EXPECT_EQ(s.control_target, c.expected_target);
    EXPECT_EQ(frame.has_value(), c.expected_frame.has_value());
    // Both sides are tested because the comparison above is not fatal; after a mismatch one of the
    // optionals is empty and must not be dereferenced.
    if (frame && c.expected_frame) {
      EXPECT_EQ(test::candump(*frame), *c.expected_frame);
    }
    // A request changes what is wanted, not what the chassis has reported, so id and status must
    // come through unchanged.
    EXPECT_EQ(s.id, before.id);
    EXPECT_EQ(s.chassis_status, before.chassis_status);
  }
}

// Members absent from a request keep their earlier value. The first call stores Standby with the
// brake on, the second changes only the mode, so the brake is still on, and the third releases the
// brake and leaves RemoteControl in place. No id is needed, as none of the requests mentions
// clear_error.
TEST(ApplyVehicleControl, StoredValuesStayUntilChanged) {
  SharedVehicleState s;
  apply_vehicle_control(s, request(std::nullopt, true, ControlMode::Standby));
  apply_vehicle_control(s, request(std::nullopt, std::nullopt, ControlMode::RemoteControl));
  EXPECT_EQ(s.control_target, (ControlTarget{ControlMode::RemoteControl, true, false, false}));
  apply_vehicle_control(s, request(std::nullopt, false, std::nullopt));
  EXPECT_EQ(s.control_target, (ControlTarget{ControlMode::RemoteControl, false, false, false}));
}

TEST(BuildOdometry, FieldsFromTheSample) {
  OdomSample s;
  // The last two values are the sine and cosine of 0.35, half of 0.7, which is the quaternion of a
  // 0.7 rad turn about the z axis.
  s.pose = OdomPose{1.5, -2.25, 0.0, 0.7, 0.0, 0.0, std::sin(0.35), std::cos(0.35)};
  s.velocity = Velocity3{0.4, -0.1, 0.25};
  // The fraction of 123456 microseconds would reveal a timestamp cut to seconds or milliseconds on
  // its way into the header.
  s.stamp = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
            std::chrono::microseconds(123456);
  const auto stamp = s.stamp;

  const Odometry odom = build_odometry(s);
  EXPECT_EQ(odom.header.seq, 0u);
  EXPECT_EQ(odom.header.stamp, stamp);
  // Called without settings, so these two frame names are the defaults, as are the zero
  // covariances below.
  EXPECT_EQ(odom.header.frame_id, "odom");
  EXPECT_EQ(odom.child_frame_id, "base_link");
  // Exact equality is intended from here on: the values are carried over without arithmetic that
  // could round them.
  EXPECT_EQ(odom.pose.position.x, 1.5);
  EXPECT_EQ(odom.pose.position.y, -2.25);
  EXPECT_EQ(odom.pose.position.z, 0.0);
  EXPECT_EQ(odom.pose.orientation.x, 0.0);
  EXPECT_EQ(odom.pose.orientation.y, 0.0);
  EXPECT_EQ(odom.pose.orientation.z, std::sin(0.35));
  EXPECT_EQ(odom.pose.orientation.w, std::cos(0.35));
  EXPECT_EQ(odom.twist.linear.x, 0.4);
  EXPECT_EQ(odom.twist.linear.y, -0.1);
  // The sample's velocity has only x, y and yaw rate, so the other three twist components must be
  // filled with zero.
  EXPECT_EQ(odom.twist.linear.z, 0.0);
  EXPECT_EQ(odom.twist.angular.x, 0.0);
  EXPECT_EQ(odom.twist.angular.y, 0.0);
  EXPECT_EQ(odom.twist.angular.z, 0.25);
  EXPECT_EQ(odom.pose.covariance, std::vector<double>(36, 0.0));
  EXPECT_EQ(odom.twist.covariance, std::vector<double>(36, 0.0));
}

// Covers the opposite of the defaults: the names and both diagonals given by the caller have to
// reach the message, and the pose still comes from the sample.
TEST(BuildOdometry, SettingsGiveFrameIdsAndCovarianceDiagonals) {
  OdomSample s;
  s.pose.x = 1.0;
  s.stamp = std::chrono::system_clock::now();
  // The pose diagonal uses six different numbers and the twist diagonal other ones, so a swapped
  // entry or a mix-up of the two matrices cannot go unnoticed.
  OdomSettings settings{"odom_a", "base_a", {1, 2, 3, 4, 5, 6}, {0.5, 0, 0, 0, 0, 7}, true};
  const Odometry odom = build_odometry(s, settings);
  EXPECT_EQ(odom.header.frame_id, "odom_a");
  EXPECT_EQ(odom.child_frame_id, "base_a");
  EXPECT_EQ(odom.pose.position.x, 1.0);
  // Fatal, because the loop below indexes both matrices up to element 35.
  ASSERT_EQ(odom.pose.covariance.size(), 36u);
  ASSERT_EQ(odom.twist.covariance.size(), 36u);
  // Row-major 6x6: the diagonal at 0, 7, 14, 21, 28, 35; zero everywhere else.
  for (std::size_t i = 0; i < 36; ++i) {
    // In a row-major 6x6 matrix, row r and column r meet at 6r + r = 7r. Index 14 is thus row 2,
    // and 14 / 7 = 2 picks the third setting, which is 3 for the pose.
    const bool diagonal = i % 7 == 0;
    EXPECT_EQ(odom.pose.covariance[i], diagonal ? settings.pose_covariance_diagonal[i / 7] : 0.0)
        << i;
    EXPECT_EQ(odom.twist.covariance[i], diagonal ? settings.twist_covariance_diagonal[i / 7] : 0.0)
        << i;
  }
}

TEST(BuildOdometry, OrientationIsTakenAsStored) {
  OdomSample s;
  s.pose.yaw = 10.0;  // unwrapped heading; the quaternion is not recomputed from it
  // Chosen to clash with the yaw and not to have unit length (0.01 + 0.04 = 0.05). Recomputing the
  // quaternion from the heading or normalising it would both change these numbers and fail below.
  s.pose.qz = 0.1;
  s.pose.qw = 0.2;
  // The height is also passed through and not forced to zero for a ground vehicle.
  s.pose.z = 0.5;
  s.stamp = std::chrono::system_clock::now();
  const Odometry odom = build_odometry(s);
  EXPECT_EQ(odom.pose.orientation.z, 0.1);
  EXPECT_EQ(odom.pose.orientation.w, 0.2);
  EXPECT_EQ(odom.pose.position.z, 0.5);
}

}  // namespace
}  // namespace dalvane
