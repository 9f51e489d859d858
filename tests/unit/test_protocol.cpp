// The chassis frames, both ways, written as they appear on the bus.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "src/chassis/protocol.hpp"
#include "tests/unit/candump_frame.hpp"

namespace {

using namespace dalvane;
using namespace dalvane::protocol;
using test::candump;
using test::frame;

// NaN and the infinities have no int16 value, and a plain cast of them would be undefined
// behaviour in C++, so the scaling and encoder rows pin what they turn into.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The 29-bit identifier is read byte by byte from the top: 0x0105C3B0 gives class 01, model 05,
// number C3 and type B0. The payload plays no part here.
TEST(Identifier, BytesAreClassModelNumberType) {
  const auto f = frame("0105C3B0#01");
  EXPECT_EQ(frame_class(f), 0x01);
  EXPECT_EQ(frame_model(f), 0x05);
  EXPECT_EQ(frame_number(f), 0xC3);
  EXPECT_EQ(f.frame_type(), frame_type::kHeartbeat);
}

// Three outcomes have to stay apart: bound, not bound, and no valid heartbeat. A byte 0 of 02 or
// FF is not taken as "true"; it yields nothing, as a frame of another type does.
TEST(DecodeHeartbeat, BindFlagAndValidity) {
  struct Case {
    const char* bus;
    std::optional<bool> bound;
  } cases[] = {
      {"0105C3B0#", false},  // empty payload counts as not bound
      {"0105C3B0#00", false},        {"0105C3B0#01", true},
      {"0105C3B0#0107FFFF", true},  // bytes after byte 0 are not read
      {"0105C3B0#02", std::nullopt}, {"0105C3B0#FF", std::nullopt},
      {"0105C3B1#01", std::nullopt},  // not a heartbeat
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bus);
    EXPECT_EQ(decode_heartbeat(frame(c.bus)), c.bound);
  }
}

// Byte 0 is the alarm, byte 1 the mode, bytes 2-3 the voltage in tenths, low byte first: F4 01 is
// 0x01F4 = 500, so 50.0 V. Bytes 4, 6 and 7 fill the three remaining flags in that order. Byte 5
// is range-checked although its value is dropped, so 01 there passes and 02 rejects the frame.
TEST(DecodeStatus, FieldsScalingAndValidity) {
  struct Case {
    const char* bus;
    std::optional<ChassisStatus> status;
    // Compared only for rows that decode; the 0.0 in the rejected rows is a filler.
    double volts;
  } cases[] = {
      {"0105C3B1#0002F40100000100",
       ChassisStatus{false, ControlMode::CanBusControl, false, true, false}, 50.0},
      // Short payloads read as zero-padded.
      {"0105C3B1#0100", ChassisStatus{true, ControlMode::Standby, false, false, false}, 0.0},
      {"0105C3B1#", ChassisStatus{}, 0.0},
      {"0105C3B1#0103FFFF01010101",
       ChassisStatus{true, ControlMode::FollowControl, true, true, true}, 6553.5},
      {"0105C3B1#0001640000010000",
       ChassisStatus{false, ControlMode::RemoteControl, false, false, false},
       10.0},  // byte 5 = 1 is valid and not kept
      // Any out-of-range byte voids the whole frame.
      {"0105C3B1#0004F40100000100", std::nullopt, 0.0},
      {"0105C3B1#0002F40100020100", std::nullopt, 0.0},
      {"0105C3B1#0202F40100000100", std::nullopt, 0.0},
      {"0105C3B1#0002F40102000100", std::nullopt, 0.0},
      {"0105C3B1#0002F40100000200", std::nullopt, 0.0},
      {"0105C3B1#0002F40100000102", std::nullopt, 0.0},
      {"0105C3B1#0005", std::nullopt, 0.0},
      {"0105C3B0#0002F40100000100", std::nullopt, 0.0},  // not a status frame
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bus);
    const auto report = decode_status(frame(c.bus));
    // Must be fatal: the lines below dereference both optionals, and a mismatch would leave one of
    // them empty.
    ASSERT_EQ(report.has_value(), c.status.has_value());
    if (!report) continue;
    EXPECT_EQ(report->status, *c.status);
    EXPECT_DOUBLE_EQ(report->battery_voltage, c.volts);
  }
}

TEST(DecodeMotionFeedback, AckermanReadsItsOwnYawRate) {
  struct Case {
    const char* bus;
    bool ackerman;
    Velocity3 velocity;
  } cases[] = {
      {"0105C3B2#10270000E80318FC", false, {10.0, 0.0, 1.0}},
      {"0105C3B2#10270000E80318FC", true, {10.0, 0.0, -1.0}},
      {"0105C3B2#F0D8FE01", false, {-10.0, 0.51, 0.0}},
      {"0105C3B2#1027", true, {10.0, 0.0, 0.0}},  // short: zero-padded
      {"0105C3B2#", false, {0.0, 0.0, 0.0}},
      {"0105C3B2#FF7F0080FF7F0080", false, {32.767, -32.768, 32.767}},
      {"0105C3B2#FF7F0080FF7F0080", true, {32.767, -32.768, -32.768}},
  };
  for (const auto& c : cases) {
    // The same payload occurs with both settings, so the frame text alone would not tell which row
    // failed.
    SCOPED_TRACE(std::string(c.bus) + (c.ackerman ? " Ackerman" : ""));
    const auto v = decode_motion_feedback(frame(c.bus), c.ackerman);
    EXPECT_DOUBLE_EQ(v.linear_x, c.velocity.linear_x);
    EXPECT_DOUBLE_EQ(v.linear_y, c.velocity.linear_y);
    EXPECT_DOUBLE_EQ(v.angular_z, c.velocity.angular_z);
  }
}

// Missing bytes count as zero before the value is assembled, so a lone E8 is 232 and not a
// negative number. In 0102030405 the first four bytes make 0x04030201 and the fifth is the low
// byte of the second reading.
TEST(DecodeWheelReadings, SignedLittleEndianPairs) {
  struct Case {
    const char* bus;
    std::int32_t first, second;
  } cases[] = {
      {"0105C3B3#FFFFFFFF01000000", -1, 1},
      {"0105C3B4#00000080FFFFFF7F", std::numeric_limits<std::int32_t>::min(),
       std::numeric_limits<std::int32_t>::max()},
      {"0105C3B3#0102030405", 0x04030201, 5},
      {"0105C3B3#E8", 0xE8, 0},
      {"0105C3B4#", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bus);
    EXPECT_EQ(decode_wheel_readings(frame(c.bus)), std::make_pair(c.first, c.second));
  }
}

// Unlike the status flags, the codes have no range limit: FF arrives as 255. Bytes past the fifth
// are dropped and absent ones read as zero.
TEST(DecodeErrorReport, FiveCodesPassedThrough) {
  struct Case {
    const char* bus;
    VehicleErrors errors;
  } cases[] = {
      {"0105C3BA#03", {3, 0, 0, 0, 0}},
      {"0105C3BA#0102030405060708", {1, 2, 3, 4, 5}},
      {"0105C3BA#00FF", {0, 255, 0, 0, 0}},
      {"0105C3BA#", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bus);
    EXPECT_EQ(decode_error_report(frame(c.bus)), c.errors);
  }
}

// Truncation goes towards zero, not down: -0.0019 becomes -1.9 and then -1, where rounding down
// would give -2. Values outside int16 stop at its ends instead of wrapping, so 40.0, which is
// 40000 after scaling, gives 32767.
TEST(ScaleSpeed, TimesThousandLimitedTruncatedNaNIsZero) {
  struct Case {
    double value;
    std::int16_t scaled;
  } cases[] = {
      {0.5, 500},      {-0.2, -200},     {0.0019, 1},        {-0.0019, -1},
      {0.0009, 0},     {-0.0009, 0},     {0.0, 0},           {40.0, 32767},
      {-40.0, -32768}, {32.7675, 32767}, {-32.7685, -32768}, {kNaN, 0},
      {-kNaN, 0},      {kInf, 32767},    {-kInf, -32768},    {1.2345, 1234},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(scale_speed(c.value), c.scaled);
  }
}

// A bind request repeats class, model and number in its payload and ends with 01. In a control
// frame the mode comes first and the brake, set alone, lands in byte 2. A speed frame carries x, y
// and yaw rate as scaled pairs with bytes 6-7 left zero: 0.5 is 500 = 0x01F4, sent as F4 01, and
// -0.2 is -200 = 0xFF38, sent as 38 FF. No command still produces a full frame of zeros, the same
// bytes as a command to stand still.
TEST(Encoders, NodeFramesByteForByte) {
  ControlTarget brake_on;
  brake_on.mode = ControlMode::CanBusControl;
  brake_on.brake = true;
  // The mode has to be set explicitly, since a default target encodes as 02, CanBusControl.
  ControlTarget standby;
  standby.mode = ControlMode::Standby;
  struct Case {
    const char* name;
    can_utils::ExtendedFrame built;
    const char* bus;
  } cases[] = {
      {"bind request", encode_bind_request(0x05, 0xC3), "0105C303#0105C301"},
      {"bind request other chassis", encode_bind_request(0xE1, 0x00), "01E10003#01E10001"},
      {"clear error", encode_clear_error(0x05, 0xC3), "0105C304#CC"},
      {"control, brake", encode_control(0x05, 0xC3, brake_on), "0105C311#02000100"},
      {"control, default target", encode_control(0x05, 0xC3, ControlTarget{}), "0105C311#02000000"},
      {"control, standby", encode_control(0x0B, 0x01, standby), "010B0111#00000000"},
      {"control, all flags",
       encode_control(0x05, 0xC3, {ControlMode::FollowControl, true, true, true}),
       "0105C311#03010101"},
      {"speed", encode_speed_command(0x05, 0xC3, Velocity3{0.5, 0.0, -0.2}),
       "0105C312#F401000038FF0000"},
      {"speed, limits", encode_speed_command(0x05, 0xC3, Velocity3{40.0, -40.0, 0.0}),
       "0105C312#FF7F008000000000"},
      {"speed, truncation", encode_speed_command(0x05, 0xC3, Velocity3{0.0019, -0.0019, 0.0}),
       "0105C312#0100FFFF00000000"},
      {"speed, NaN", encode_speed_command(0x05, 0xC3, Velocity3{kNaN, kNaN, kNaN}),
       "0105C312#0000000000000000"},
      {"speed, no command", encode_speed_command(0x05, 0xC3, std::nullopt),
       "0105C312#0000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the text form covers identifier, payload length and bytes at once, so a padded
    // clear-error frame would fail against the single CC.
    EXPECT_EQ(candump(c.built), c.bus);
  }
}

// The chassis side writes the yaw rate twice, into bytes 4-5 and 6-7, so either kind of reader
// finds it. A negative voltage is sent as 0, because the field is unsigned, and an error report is
// padded to eight bytes after its five codes.
TEST(ChassisEncoders, FramesTheSimulatorSends) {
  struct Case {
    const char* name;
    can_utils::ExtendedFrame built;
    const char* bus;
  } cases[] = {
      {"heartbeat bound", encode_heartbeat(0x05, 0xC3, true), "0105C3B0#01"},
      {"heartbeat unbound", encode_heartbeat(0x05, 0xC3, false), "0105C3B0#00"},
      {"status",
       encode_status(0x05, 0xC3, {false, ControlMode::CanBusControl, false, true, false}, 50.0),
       "0105C3B1#0002F40100000100"},
      {"status, voltage limits",
       encode_status(0x05, 0xC3, {true, ControlMode::Standby, true, false, true}, -3.0),
       "0105C3B1#0100000001000001"},
      {"motion feedback", encode_motion_feedback(0x05, 0xC3, {10.0, 0.0, -1.0}),
       "0105C3B2#1027000018FC18FC"},
      {"wheel A", encode_wheel_frame(0x05, 0xC3, frame_type::kWheelA, -1, 1),
       "0105C3B3#FFFFFFFF01000000"},
      {"wheel B", encode_wheel_frame(0x05, 0xC3, frame_type::kWheelB, 0x04030201, -2),
       "0105C3B4#01020304FEFFFFFF"},
      {"error report", encode_error_report(0x05, 0xC3, {3, 0, 0, 0, 7}),
       "0105C3BA#0300000007000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(candump(c.built), c.bus);
  }
}

// The inputs are whole steps of the wire units (24.3 V is 243 tenths, 0.29 is 290 thousandths), so
// they can survive the trip. A scaled value that fell just below its step and was cut off would
// come back one step short, as 0.289.
TEST(RoundTrip, ChassisFramesDecodeToWhatWasEncoded) {
  const ChassisStatus status{true, ControlMode::RemoteControl, true, false, true};
  const auto report = decode_status(encode_status(0x0B, 0x02, status, 24.3));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->status, status);
  EXPECT_DOUBLE_EQ(report->battery_voltage, 24.3);

  const Velocity3 velocity{0.29, -0.123, 0.577};
  // Both settings must agree because the encoder fills both yaw rate slots.
  for (bool ackerman : {false, true}) {
    EXPECT_EQ(decode_motion_feedback(encode_motion_feedback(0x0B, 0x02, velocity), ackerman),
              velocity);
  }
  EXPECT_EQ(decode_heartbeat(encode_heartbeat(1, 2, true)), true);
  const VehicleErrors errors{1, 2, 3, 4, 5};
  EXPECT_EQ(decode_error_report(encode_error_report(1, 2, errors)), errors);
  EXPECT_EQ(decode_wheel_readings(encode_wheel_frame(1, 2, frame_type::kWheelA, 123456789, -42)),
            std::make_pair(123456789, -42));
}

// Covers the 4 modes with all 8 flag combinations, 32 targets. Bits 1, 2 and 4 of the counter feed
// the three flags in declaration order, so two swapped flags would show up.
TEST(RoundTrip, NodeFramesDecodeOnTheChassisSide) {
  for (int mode = 0; mode <= 3; ++mode) {
    for (int bits = 0; bits < 8; ++bits) {
      const ControlTarget target{static_cast<ControlMode>(mode), (bits & 1) != 0, (bits & 2) != 0,
                                 (bits & 4) != 0};
      EXPECT_EQ(decode_control(encode_control(1, 2, target)), target);
    }
  }
  EXPECT_EQ(decode_control(frame("01010211#04000000")), std::nullopt);  // no such mode
  EXPECT_EQ(decode_control(frame("01010211#02020000")), std::nullopt);  // flag out of range
  // Here a short payload is rejected, not zero-padded as in a status frame.
  EXPECT_EQ(decode_control(frame("01010211#020001")), std::nullopt);    // wrong length
  EXPECT_EQ(decode_control(frame("01010212#02000100")), std::nullopt);  // not a control frame

  EXPECT_EQ(decode_speed_command(encode_speed_command(1, 2, Velocity3{0.5, -0.25, -0.2})),
            (Velocity3{0.5, -0.25, -0.2}));
  // On the wire a missing command and a zero velocity are the same, so the chassis side reads back
  // a zero velocity, not an empty result.
  EXPECT_EQ(decode_speed_command(encode_speed_command(1, 2, std::nullopt)), Velocity3{});
}

}  // namespace
