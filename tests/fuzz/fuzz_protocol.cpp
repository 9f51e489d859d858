// Fuzzes the chassis frame decoders with any frame: every decoder must agree with the byte layouts
// read directly from the payload, and what decodes must encode back to the same bytes. Also the
// speed scaling with any double (NaN, infinities, huge values).
// Input: bytes 0-3 identifier (big-endian, top three bits dropped), byte 4 data length (mod 9),
// bytes 5-12 payload, then up to three doubles for a speed command.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "can_utils/types.hpp"
#include "src/chassis/protocol.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using can_utils::ExtendedFrame;
namespace protocol = dalvane::protocol;

std::int16_t i16(const std::array<std::uint8_t, 8>& b, std::size_t at) {
  return static_cast<std::int16_t>(b[at] | b[at + 1] << 8);
}
std::int32_t i32(const std::array<std::uint8_t, 8>& b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= std::uint32_t{b[at + i]} << (8 * i);
  return static_cast<std::int32_t>(v);
}

// What a node's scaling must give: x1000, limited, toward zero, NaN as 0.
std::int16_t reference_scale(double v) {
  if (std::isnan(v)) return 0;
  const double scaled = v * 1000.0;
  if (scaled >= 32767.0) return 32767;
  if (scaled <= -32768.0) return -32768;
  return static_cast<std::int16_t>(std::trunc(scaled));
}

void check_chassis_decoders(const ExtendedFrame& f) {
  // The payload as the decoders must read it: zero-padded to 8 bytes.
  std::array<std::uint8_t, 8> b{};
  std::copy_n(f.bytes.begin(), f.len, b.begin());
  const std::uint8_t model = protocol::frame_model(f);
  const std::uint8_t number = protocol::frame_number(f);
  const std::uint8_t type = f.frame_type();

  const auto heartbeat = protocol::decode_heartbeat(f);
  const bool heartbeat_valid = type == 0xB0 && (f.len == 0 || b[0] <= 1);
  FUZZ_CHECK(heartbeat.has_value() == heartbeat_valid, "heartbeat validity");
  if (heartbeat) {
    FUZZ_CHECK(*heartbeat == (f.len > 0 && b[0] == 1), "bind flag");
    const auto again =
        protocol::decode_heartbeat(protocol::encode_heartbeat(model, number, *heartbeat));
    FUZZ_CHECK(again == heartbeat, "heartbeat round trip");
  }

  const auto status = protocol::decode_status(f);
  const bool status_valid =
      type == 0xB1 && b[0] <= 1 && b[1] <= 3 && b[4] <= 1 && b[5] <= 1 && b[6] <= 1 && b[7] <= 1;
  FUZZ_CHECK(status.has_value() == status_valid, "status validity");
  if (status) {
    const auto& s = status->status;
    FUZZ_CHECK(s.alarm == (b[0] == 1) && static_cast<int>(s.mode) == b[1] &&
                   s.aux_flag_1 == (b[4] == 1) && s.brake == (b[6] == 1) &&
                   s.aux_flag_2 == (b[7] == 1),
               "status fields");
    FUZZ_CHECK(status->battery_voltage == (b[2] | b[3] << 8) / 10.0, "battery voltage");
    const ExtendedFrame encoded =
        protocol::encode_status(model, number, s, status->battery_voltage);
    auto expected = b;
    expected[5] = 0;  // the unnamed byte is not kept
    FUZZ_CHECK(encoded.len == 8 && std::equal(expected.begin(), expected.end(), encoded.data()),
               "status does not encode back to its bytes");
  }

  for (const bool ackerman : {false, true}) {
    const auto v = protocol::decode_motion_feedback(f, ackerman);
    FUZZ_CHECK(v.linear_x == i16(b, 0) / 1000.0 && v.linear_y == i16(b, 2) / 1000.0 &&
                   v.angular_z == i16(b, ackerman ? 6 : 4) / 1000.0,
               "motion feedback");
    // The chassis' encoder puts the yaw rate in both places; the value survives the trip.
    const auto again = protocol::decode_motion_feedback(
        protocol::encode_motion_feedback(model, number, v), ackerman);
    FUZZ_CHECK(again == v, "motion feedback round trip");
  }

  const auto [first, second] = protocol::decode_wheel_readings(f);
  FUZZ_CHECK(first == i32(b, 0) && second == i32(b, 4), "wheel readings");
  const ExtendedFrame wheel = protocol::encode_wheel_frame(model, number, type, first, second);
  FUZZ_CHECK(wheel.len == b.size() && std::equal(b.begin(), b.end(), wheel.data()),
             "wheel readings round trip");

  const auto errors = protocol::decode_error_report(f);
  FUZZ_CHECK(errors.motor_error == b[0] && errors.driver_error == b[1] &&
                 errors.communication_error == b[2] && errors.other_error == b[3] &&
                 errors.power_error == b[4],
             "error report");
  const ExtendedFrame report = protocol::encode_error_report(model, number, errors);
  FUZZ_CHECK(std::equal(b.begin(), b.begin() + 5, report.bytes.begin()), "error report round trip");
}

void check_node_decoders(const ExtendedFrame& f) {
  const auto target = protocol::decode_control(f);
  if (target) {
    // Only an exact control frame decodes, so it must encode back to itself.
    const ExtendedFrame again =
        protocol::encode_control(protocol::frame_model(f), protocol::frame_number(f), *target);
    FUZZ_CHECK(protocol::frame_class(f) != protocol::kChassisClass || again == f,
               "control frame round trip");
    FUZZ_CHECK(f.frame_type() == 0x11 && f.len == 4, "control frame shape");
  }
  const auto speed = protocol::decode_speed_command(f);
  std::array<std::uint8_t, 8> b{};
  std::copy_n(f.bytes.begin(), f.len, b.begin());
  FUZZ_CHECK(speed.linear_x == i16(b, 0) / 1000.0 && speed.linear_y == i16(b, 2) / 1000.0 &&
                 speed.angular_z == i16(b, 4) / 1000.0,
             "speed command decode");
}

void check_speed_command(const std::uint8_t* data, std::size_t size) {
  double v[3] = {0.0, 0.0, 0.0};
  const std::size_t n = std::min<std::size_t>(size / 8, 3);
  std::memcpy(v, data, n * 8);
  for (const double x : v) {
    FUZZ_CHECK(protocol::scale_speed(x) == reference_scale(x), "speed scaling of " << x);
  }
  const dalvane::Velocity3 velocity{v[0], v[1], v[2]};
  const ExtendedFrame f = protocol::encode_speed_command(0x05, 0xC3, velocity);
  FUZZ_CHECK(f.identifier() == 0x0105C312u && f.len == 8, "speed command frame");
  FUZZ_CHECK(i16(f.bytes, 0) == reference_scale(v[0]) && i16(f.bytes, 2) == reference_scale(v[1]) &&
                 i16(f.bytes, 4) == reference_scale(v[2]) && f.bytes[6] == 0 && f.bytes[7] == 0,
             "speed command payload");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  ExtendedFrame f;
  std::copy_n(data, 4, f.id.begin());
  f.id[0] &= 0x1F;  // a 29-bit identifier, as every received frame has
  f.len = static_cast<std::uint8_t>(data[4] % 9);
  const std::size_t available = std::min<std::size_t>(size - 5, 8);
  std::copy_n(data + 5, std::min<std::size_t>(available, f.len), f.bytes.begin());
  check_chassis_decoders(f);
  check_node_decoders(f);
  if (size > 13) check_speed_command(data + 13, size - 13);
  return 0;
}
