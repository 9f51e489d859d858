// The protocol's CAN frame record, its conversions to and from raw SocketCAN frames, receive
// filters, and the bus error kinds with their text forms.
#pragma once

#include <linux/can.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <variant>

namespace can_utils {

// 29-bit identifier as four big-endian bytes; payload of 0 to 8 bytes.
struct ExtendedFrame {
  std::array<std::uint8_t, 4> id{};
  std::array<std::uint8_t, 8> bytes{};
  std::uint8_t len = 0;

  // Ends the process through the fatal-error entry point when data holds more than 8 bytes.
  static ExtendedFrame make(std::array<std::uint8_t, 4> id, const std::uint8_t* data,
                            std::size_t size);
  // The same for an array or a container of bytes.
  template <class Bytes>
  static ExtendedFrame make(std::array<std::uint8_t, 4> id, const Bytes& data) {
    return make(id, std::data(data), std::size(data));
  }

  // The payload: the first len bytes.
  const std::uint8_t* data() const { return bytes.data(); }
  std::uint32_t identifier() const;  // big-endian value of id
  std::uint8_t frame_type() const { return id[3]; }
  friend bool operator==(const ExtendedFrame& a, const ExtendedFrame& b) {
    return a.id == b.id && a.len == b.len && std::equal(a.data(), a.data() + a.len, b.data());
  }
  friend bool operator!=(const ExtendedFrame& a, const ExtendedFrame& b) { return !(a == b); }
};

// Fails (nothing) for a standard-identifier frame.
std::optional<ExtendedFrame> from_raw(const can_frame& raw);
// Ends the process through the fatal-error entry point for an identifier above 0x1FFFFFFF.
can_frame to_raw(const ExtendedFrame& frame);

// The frame as candump writes it: "0105C3B1#0002F401" (identifier # payload, upper-case hex).
std::string candump_text(const ExtendedFrame& frame);

can_filter filter_from_id(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2);

enum class ControllerProblem : std::uint8_t {
  Unspecified = 0x00,
  ReceiveBufferOverflow = 0x01,
  TransmitBufferOverflow = 0x02,
  ReceiveErrorWarning = 0x04,
  TransmitErrorWarning = 0x08,
  ReceiveErrorPassive = 0x10,
  TransmitErrorPassive = 0x20,
  Active = 0x40,
};
enum class ViolationType : std::uint8_t {
  Unspecified = 0x00,
  SingleBitError = 0x01,
  FrameFormatError = 0x02,
  BitStuffingError = 0x04,
  UnableToSendDominantBit = 0x08,
  UnableToSendRecessiveBit = 0x10,
  BusOverload = 0x20,
  Active = 0x40,
  TransmissionError = 0x80,
};
enum class Location : std::uint8_t {
  Unspecified = 0x00,
  Id2821 = 0x02,
  StartOfFrame = 0x03,
  SubstituteRtr = 0x04,
  IdentifierExtension = 0x05,
  Id2018 = 0x06,
  Id1713 = 0x07,
  CrcSequence = 0x08,
  Reserved0 = 0x09,
  DataSection = 0x0A,
  DataLengthCode = 0x0B,
  Rtr = 0x0C,
  Reserved1 = 0x0D,
  Id0400 = 0x0E,
  Id1205 = 0x0F,
  Intermission = 0x12,
  CrcDelimiter = 0x18,
  AckSlot = 0x19,
  EndOfFrame = 0x1A,
  AckDelimiter = 0x1B,
};

namespace bus_error {
struct TransmitTimeout {};
struct LostArbitration {
  std::uint8_t bit;
};
struct ControllerProblem {
  can_utils::ControllerProblem problem;
};
struct ProtocolViolation {
  ViolationType vtype;
  can_utils::Location location;
};
struct TransceiverError {};
struct NoAck {};
struct BusOff {};
struct BusError {};
struct Restarted {};
struct DecodingFailure {
  enum class Reason {
    UnknownErrorType,
    NotEnoughData,
    NotAnError,
    InvalidControllerProblem,
    InvalidViolationType,
    InvalidLocation,
    InvalidTransceiverError
  };
  Reason reason;
  std::uint32_t value = 0;  // carried by UnknownErrorType and NotEnoughData
};
struct Unknown {
  std::uint32_t class_bits;
};
}  // namespace bus_error

using BusError = std::variant<
    bus_error::TransmitTimeout, bus_error::LostArbitration, bus_error::ControllerProblem,
    bus_error::ProtocolViolation, bus_error::TransceiverError, bus_error::NoAck, bus_error::BusOff,
    bus_error::BusError, bus_error::Restarted, bus_error::DecodingFailure, bus_error::Unknown>;

BusError decode_bus_error(const can_frame& error_frame);
std::string to_string(const BusError& error);      // "LostArbitration(5)", ...
std::string to_string(ControllerProblem problem);  // "ReceiveErrorPassive"
std::string error_frame_text(
    const can_frame& error_frame);  // "CanErrorFrame { 20000004#00 10 ... }"

}  // namespace can_utils
