// The chassis CAN protocol: decoders of the chassis' frames and encoders of the node's frames.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "can_utils/types.hpp"
#include "src/chassis/records.hpp"

namespace dalvane::protocol {

inline constexpr std::uint8_t kChassisClass = 0x01;

namespace frame_type {
inline constexpr std::uint8_t kBindRequest = 0x03;
inline constexpr std::uint8_t kClearError = 0x04;
inline constexpr std::uint8_t kControl = 0x11;
inline constexpr std::uint8_t kSpeedCommand = 0x12;
inline constexpr std::uint8_t kHeartbeat = 0xB0;
inline constexpr std::uint8_t kStatus = 0xB1;
inline constexpr std::uint8_t kMotionFeedback = 0xB2;
inline constexpr std::uint8_t kWheelA = 0xB3;
inline constexpr std::uint8_t kWheelB = 0xB4;
inline constexpr std::uint8_t kErrorReport = 0xBA;
}  // namespace frame_type

inline std::uint8_t frame_class(const can_utils::ExtendedFrame& f) { return f.id[0]; }
inline std::uint8_t frame_model(const can_utils::ExtendedFrame& f) { return f.id[1]; }
inline std::uint8_t frame_number(const can_utils::ExtendedFrame& f) { return f.id[2]; }

struct StatusReport {
  ChassisStatus status;
  double battery_voltage;  // volts
};

// Bind flag, or nothing when the frame is not a valid heartbeat.
std::optional<bool> decode_heartbeat(const can_utils::ExtendedFrame& frame);
std::optional<StatusReport> decode_status(const can_utils::ExtendedFrame& frame);
Velocity3 decode_motion_feedback(const can_utils::ExtendedFrame& frame, bool ackerman);
std::pair<std::int32_t, std::int32_t> decode_wheel_readings(const can_utils::ExtendedFrame& frame);
VehicleErrors decode_error_report(const can_utils::ExtendedFrame& frame);

can_utils::ExtendedFrame encode_bind_request(std::uint8_t model, std::uint8_t number);
can_utils::ExtendedFrame encode_clear_error(std::uint8_t model, std::uint8_t number);
can_utils::ExtendedFrame encode_control(std::uint8_t model, std::uint8_t number,
                                        const ControlTarget& target);
// nothing: a stale or missing command, all eight bytes zero.
can_utils::ExtendedFrame encode_speed_command(std::uint8_t model, std::uint8_t number,
                                              const std::optional<Velocity3>& velocity);
// x1000, limited to -32768.0..32767.0, rounded toward zero, NaN -> 0.
std::int16_t scale_speed(double value);

// Frames the chassis sends (used by the chassis simulator and tests).
can_utils::ExtendedFrame encode_heartbeat(std::uint8_t model, std::uint8_t number, bool bound);
can_utils::ExtendedFrame encode_status(std::uint8_t model, std::uint8_t number,
                                       const ChassisStatus& status, double battery_voltage);
can_utils::ExtendedFrame encode_motion_feedback(std::uint8_t model, std::uint8_t number,
                                                const Velocity3& velocity);
can_utils::ExtendedFrame encode_wheel_frame(std::uint8_t model, std::uint8_t number,
                                            std::uint8_t type, std::int32_t first,
                                            std::int32_t second);
can_utils::ExtendedFrame encode_error_report(std::uint8_t model, std::uint8_t number,
                                             const VehicleErrors& errors);
// Decoders of the node's frames (for the simulator and tests).
std::optional<ControlTarget> decode_control(const can_utils::ExtendedFrame& frame);
Velocity3 decode_speed_command(const can_utils::ExtendedFrame& frame);

}  // namespace dalvane::protocol
