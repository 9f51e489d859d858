// The chassis CAN protocol: byte layouts, scaling and validity rules of every frame, both ways.
#include "src/chassis/protocol.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

namespace dalvane::protocol {
namespace {

// Decoders read a fixed number of bytes; a short payload reads as zero-padded.
template <std::size_t N>
std::array<std::uint8_t, N> padded(const can_utils::ExtendedFrame& frame) {
  // Eight bytes is the longest payload handled here; a larger N fails to compile.
  static_assert(N <= 8);
  std::array<std::uint8_t, N> out{};
  // With len 3 and N 8, three bytes are copied and the other five keep the zeros from the
  // initialisation.
  std::copy_n(frame.bytes.begin(), std::min<std::size_t>(frame.len, N), out.begin());
  return out;
}

template <std::size_t N>
std::int16_t i16_at(const std::array<std::uint8_t, N>& b, std::size_t at) {
  // Low byte first, in two's complement: 0x18 0xFC becomes 0xFC18, which is -1000. The caller must
  // keep at + 1 below N.
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)));
}

template <std::size_t N>
std::uint16_t u16_at(const std::array<std::uint8_t, N>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

template <std::size_t N>
std::int32_t i32_at(const std::array<std::uint8_t, N>& b, std::size_t at) {
  // Each byte is widened to unsigned before the shift, since a byte of 0x80 or more shifted by 24
  // would not fit a signed int.
  const std::uint32_t v =
      static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
      (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
  return static_cast<std::int32_t>(v);
}

// Writes the low byte first, as u16_at reads it. It doesn't touch len, so the caller's length must
// cover both bytes.
void put_u16(can_utils::ExtendedFrame& f, std::size_t at, std::uint16_t v) {
  f.bytes[at] = static_cast<std::uint8_t>(v & 0xFF);
  f.bytes[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put_i32(can_utils::ExtendedFrame& f, std::size_t at, std::int32_t value) {
  // Going through unsigned keeps the bit pattern of negative values; -1 becomes four bytes of
  // 0xFF.
  const auto v = static_cast<std::uint32_t>(value);
  for (std::size_t i = 0; i < 4; ++i) f.bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Built in place rather than through ExtendedFrame::make: every payload here is at most 8 bytes.
can_utils::ExtendedFrame make_frame(std::uint8_t model, std::uint8_t number, std::uint8_t type,
                                    std::initializer_list<std::uint8_t> payload) {
  can_utils::ExtendedFrame f;
  f.id = {kChassisClass, model, number, type};
  std::copy(payload.begin(), payload.end(), f.bytes.begin());
  f.len = static_cast<std::uint8_t>(payload.size());
  return f;
}

// Encoders built on this write just the bytes they use and leave the rest as they were
// initialised, such as byte 5 of the status.
can_utils::ExtendedFrame zeroed_frame(std::uint8_t model, std::uint8_t number, std::uint8_t type,
                                      std::uint8_t len) {
  can_utils::ExtendedFrame f;
  f.id = {kChassisClass, model, number, type};
  f.len = len;
  return f;
}

bool is_flag(std::uint8_t b) { return b <= 1; }

// The chassis' own scaling (simulator side): nearest, so measured values survive a round trip.
std::int16_t scale_nearest(double value) {
  // clamp passes a NaN through, and lround has no defined result for it.
  if (std::isnan(value)) return 0;
  // Clamping before the conversion makes 40.0 end at 32767 instead of wrapping to a negative
  // value. Rounding turns 0.0016 into 2, where scale_speed gives 1.
  const double scaled = std::clamp(value * 1000.0, -32768.0, 32767.0);
  return static_cast<std::int16_t>(std::lround(scaled));
}

}  // namespace

// An empty result means the frame is of another type or its first byte is neither 0 nor 1, which
// callers must tell apart from false, a valid heartbeat reporting no binding.
std::optional<bool> decode_heartbeat(const can_utils::ExtendedFrame& frame) {
  if (frame.frame_type() != frame_type::kHeartbeat) return std::nullopt;
  // An empty payload counts as false, and this must come before the first byte is judged.
  if (frame.len == 0) return false;
  if (!is_flag(frame.bytes[0])) return std::nullopt;
  return frame.bytes[0] == 1;
}

std::optional<StatusReport> decode_status(const can_utils::ExtendedFrame& frame) {
  if (frame.frame_type() != frame_type::kStatus) return std::nullopt;
  const auto b = padded<8>(frame);
  // One bad byte rejects the whole report. The mode is held to 0 to 3 before it is cast to
  // ControlMode, and byte 5 must be a flag although the report doesn't carry it.
  if (!is_flag(b[0]) || b[1] > 3 || !is_flag(b[4]) || !is_flag(b[5]) || !is_flag(b[6]) ||
      !is_flag(b[7])) {
    return std::nullopt;
  }
  StatusReport report{};
  report.status.alarm = b[0] == 1;
  report.status.mode = static_cast<ControlMode>(b[1]);
  report.status.aux_flag_1 = b[4] == 1;
  report.status.brake = b[6] == 1;
  report.status.aux_flag_2 = b[7] == 1;
  // The voltage travels in tenths, unsigned: bytes 0xF6 0x00 are 246, so 24.6.
  report.battery_voltage = u16_at(b, 2) / 10.0;
  return report;
}

// Does not check the frame type, so the caller must. The yaw rate is read from bytes 6 and 7 for
// an Ackerman chassis and from bytes 4 and 5 otherwise, so a wrong flag reads the wrong field.
Velocity3 decode_motion_feedback(const can_utils::ExtendedFrame& frame, bool ackerman) {
  const auto b = padded<8>(frame);
  return Velocity3{
      i16_at(b, 0) / 1000.0,
      i16_at(b, 2) / 1000.0,
      i16_at(b, ackerman ? 6 : 4) / 1000.0,
  };
}

// Serves both wheel frames, which share this layout; telling A from B is up to the caller.
std::pair<std::int32_t, std::int32_t> decode_wheel_readings(const can_utils::ExtendedFrame& frame) {
  const auto b = padded<8>(frame);
  return {i32_at(b, 0), i32_at(b, 4)};
}

VehicleErrors decode_error_report(const can_utils::ExtendedFrame& frame) {
  // Five bytes are used, so a longer report decodes the same, and missing bytes read as zero.
  const auto b = padded<5>(frame);
  return VehicleErrors{
      b[0], b[1], b[2], b[3], b[4],
  };
}

can_utils::ExtendedFrame encode_bind_request(std::uint8_t model, std::uint8_t number) {
  // The payload repeats the class, model and number already in the identifier, then adds 0x01.
  return make_frame(model, number, frame_type::kBindRequest, {kChassisClass, model, number, 0x01});
}

can_utils::ExtendedFrame encode_clear_error(std::uint8_t model, std::uint8_t number) {
  return make_frame(model, number, frame_type::kClearError, {0xCC});
}

can_utils::ExtendedFrame encode_control(std::uint8_t model, std::uint8_t number,
                                        const ControlTarget& target) {
  // The payload order is mode, aux_flag_1, brake, aux_flag_2, and decode_control has to match it.
  return make_frame(
      model, number, frame_type::kControl,
      {static_cast<std::uint8_t>(target.mode), static_cast<std::uint8_t>(target.aux_flag_1),
       static_cast<std::uint8_t>(target.brake), static_cast<std::uint8_t>(target.aux_flag_2)});
}

std::int16_t scale_speed(double value) {
  // A NaN becomes a zero speed; it would pass the clamp, and casting it to an integer is
  // undefined.
  if (std::isnan(value)) return 0;
  // The limits are exact in double and the cast truncates toward zero.
  return static_cast<std::int16_t>(std::clamp(value * 1000.0, -32768.0, 32767.0));
}

// Without a velocity the frame keeps its initial payload at full length, so no command is sent in
// the same form as a speed.
can_utils::ExtendedFrame encode_speed_command(std::uint8_t model, std::uint8_t number,
                                              const std::optional<Velocity3>& velocity) {
  auto f = zeroed_frame(model, number, frame_type::kSpeedCommand, 8);
  if (velocity) {
    // The cast to unsigned keeps the two's complement bits: -0.5 becomes -500, 0xFE0C, sent as
    // 0x0C 0xFE.
    put_u16(f, 0, static_cast<std::uint16_t>(scale_speed(velocity->linear_x)));
    put_u16(f, 2, static_cast<std::uint16_t>(scale_speed(velocity->linear_y)));
    put_u16(f, 4, static_cast<std::uint16_t>(scale_speed(velocity->angular_z)));
  }
  return f;
}

can_utils::ExtendedFrame encode_heartbeat(std::uint8_t model, std::uint8_t number, bool bound) {
  return make_frame(model, number, frame_type::kHeartbeat, {static_cast<std::uint8_t>(bound)});
}

can_utils::ExtendedFrame encode_status(std::uint8_t model, std::uint8_t number,
                                       const ChassisStatus& status, double battery_voltage) {
  auto f = zeroed_frame(model, number, frame_type::kStatus, 8);
  f.bytes[0] = static_cast<std::uint8_t>(status.alarm);
  f.bytes[1] = static_cast<std::uint8_t>(status.mode);
  // NaN and negative voltages are sent as 0, and anything above 6553.5 is held at 65535, the most
  // the two bytes can carry.
  const double tenths =
      std::isnan(battery_voltage) ? 0.0 : std::clamp(battery_voltage * 10.0, 0.0, 65535.0);
  // Rounding matters because a product such as 24.6 * 10 may fall just under the whole number, and
  // truncation would then lose a tenth.
  put_u16(f, 2, static_cast<std::uint16_t>(std::lround(tenths)));
  f.bytes[4] = static_cast<std::uint8_t>(status.aux_flag_1);
  f.bytes[6] = static_cast<std::uint8_t>(status.brake);
  f.bytes[7] = static_cast<std::uint8_t>(status.aux_flag_2);
  return f;
}

can_utils::ExtendedFrame encode_motion_feedback(std::uint8_t model, std::uint8_t number,
                                                const Velocity3& velocity) {
  auto f = zeroed_frame(model, number, frame_type::kMotionFeedback, 8);
  put_u16(f, 0, static_cast<std::uint16_t>(scale_nearest(velocity.linear_x)));
  put_u16(f, 2, static_cast<std::uint16_t>(scale_nearest(velocity.linear_y)));
  // The yaw rate goes in both places, so the frame reads the same for every kinematic model.
  const auto yaw_rate = static_cast<std::uint16_t>(scale_nearest(velocity.angular_z));
  put_u16(f, 4, yaw_rate);
  put_u16(f, 6, yaw_rate);
  return f;
}

// The type passed in decides whether this is frame A or B; it isn't checked.
can_utils::ExtendedFrame encode_wheel_frame(std::uint8_t model, std::uint8_t number,
                                            std::uint8_t type, std::int32_t first,
                                            std::int32_t second) {
  auto f = zeroed_frame(model, number, type, 8);
  put_i32(f, 0, first);
  put_i32(f, 4, second);
  return f;
}

can_utils::ExtendedFrame encode_error_report(std::uint8_t model, std::uint8_t number,
                                             const VehicleErrors& errors) {
  // Sent with 8 bytes, of which decode_error_report reads the first five.
  auto f = zeroed_frame(model, number, frame_type::kErrorReport, 8);
  f.bytes[0] = errors.motor_error;
  f.bytes[1] = errors.driver_error;
  f.bytes[2] = errors.communication_error;
  f.bytes[3] = errors.other_error;
  f.bytes[4] = errors.power_error;
  return f;
}

std::optional<ControlTarget> decode_control(const can_utils::ExtendedFrame& frame) {
  // The length must be exactly 4. Unlike the padded decoders, this one refuses a short frame, so a
  // missing byte can't be taken for mode 0 or a released brake.
  if (frame.frame_type() != frame_type::kControl || frame.len != 4) return std::nullopt;
  const auto& b = frame.bytes;
  if (b[0] > 3 || !is_flag(b[1]) || !is_flag(b[2]) || !is_flag(b[3])) return std::nullopt;
  // The initialiser is positional and follows the member order of ControlTarget, not that of the
  // payload, which is why byte 2 comes before byte 1.
  return ControlTarget{
      static_cast<ControlMode>(b[0]),
      b[2] == 1,
      b[1] == 1,
      b[3] == 1,
  };
}

// Leaves the type check to the caller. Bytes 6 and 7 are ignored, and a frame of two bytes yields
// linear_x with the other components zero.
Velocity3 decode_speed_command(const can_utils::ExtendedFrame& frame) {
  const auto b = padded<6>(frame);
  return Velocity3{
      i16_at(b, 0) / 1000.0,
      i16_at(b, 2) / 1000.0,
      i16_at(b, 4) / 1000.0,
  };
}

}  // namespace dalvane::protocol
