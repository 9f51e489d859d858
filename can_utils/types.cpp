// The protocol's frame record and its raw-frame conversions, receive filters, and the bus error
// kinds decoded from kernel error frames with their text forms.
#include "can_utils/types.hpp"

#include <linux/can/error.h>

#include <algorithm>
#include <string>
#include <type_traits>

#include "crash_report/crash_report.hpp"

namespace can_utils {

namespace {

constexpr std::uint32_t kMaxExtendedId = CAN_EFF_MASK;  // 0x1FFFFFFF
// Shared by every hex writer here, so all hex text comes out in upper case. An index must be one
// nibble, 0 to 15, hence the shifts and the 0xF masks at the uses.
constexpr char kHexDigits[] = "0123456789ABCDEF";

// The enums carry the kernel's detail-byte values; keep them tied to <linux/can/error.h>.
static_assert(static_cast<std::uint8_t>(ControllerProblem::Unspecified) == CAN_ERR_CRTL_UNSPEC);
static_assert(static_cast<std::uint8_t>(ControllerProblem::ReceiveBufferOverflow) ==
              CAN_ERR_CRTL_RX_OVERFLOW);
static_assert(static_cast<std::uint8_t>(ControllerProblem::TransmitBufferOverflow) ==
              CAN_ERR_CRTL_TX_OVERFLOW);
static_assert(static_cast<std::uint8_t>(ControllerProblem::ReceiveErrorWarning) ==
              CAN_ERR_CRTL_RX_WARNING);
static_assert(static_cast<std::uint8_t>(ControllerProblem::TransmitErrorWarning) ==
              CAN_ERR_CRTL_TX_WARNING);
static_assert(static_cast<std::uint8_t>(ControllerProblem::ReceiveErrorPassive) ==
              CAN_ERR_CRTL_RX_PASSIVE);
static_assert(static_cast<std::uint8_t>(ControllerProblem::TransmitErrorPassive) ==
              CAN_ERR_CRTL_TX_PASSIVE);
static_assert(static_cast<std::uint8_t>(ControllerProblem::Active) == CAN_ERR_CRTL_ACTIVE);

// Takes the lowest nibble first and inserts each digit at the front, so 0x1F gives "F", then "1F".
// There is no zero padding, unlike the fixed two digits per byte in candump_text.
std::string hex_u32(std::uint32_t value) {
  // The loop body runs before the test, so zero still yields "0" and not an empty string.
  std::string out;
  do {
    out.insert(out.begin(), kHexDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return out;
}

// The accepted byte is cast straight to the enum, which is correct only because the static
// assertions above tie each enumerator to its kernel constant. A new case needs an enumerator and
// an assertion as well.
std::optional<ControllerProblem> controller_problem_from(std::uint8_t byte) {
  switch (byte) {
    case CAN_ERR_CRTL_UNSPEC:
    case CAN_ERR_CRTL_RX_OVERFLOW:
    case CAN_ERR_CRTL_TX_OVERFLOW:
    case CAN_ERR_CRTL_RX_WARNING:
    case CAN_ERR_CRTL_TX_WARNING:
    case CAN_ERR_CRTL_RX_PASSIVE:
    case CAN_ERR_CRTL_TX_PASSIVE:
    case CAN_ERR_CRTL_ACTIVE:
      return static_cast<ControllerProblem>(byte);
    // Only single values match. A byte with both warning bits set, 0x04 | 0x08 = 0x0C, ends here,
    // and decode_bus_error turns that into InvalidControllerProblem.
    default:
      return std::nullopt;
  }
}

// Maps constant by constant instead of casting, so it does not depend on the enum's numbers
// matching the kernel's. As above, the byte is compared whole: 0x08 | 0x10 = 0x18 matches no case
// and gives nothing.
std::optional<ViolationType> violation_type_from(std::uint8_t byte) {
  switch (byte) {
    case CAN_ERR_PROT_UNSPEC:
      return ViolationType::Unspecified;
    case CAN_ERR_PROT_BIT:
      return ViolationType::SingleBitError;
    case CAN_ERR_PROT_FORM:
      return ViolationType::FrameFormatError;
    case CAN_ERR_PROT_STUFF:
      return ViolationType::BitStuffingError;
    case CAN_ERR_PROT_BIT0:
      return ViolationType::UnableToSendDominantBit;
    case CAN_ERR_PROT_BIT1:
      return ViolationType::UnableToSendRecessiveBit;
    case CAN_ERR_PROT_OVERLOAD:
      return ViolationType::BusOverload;
    case CAN_ERR_PROT_ACTIVE:
      return ViolationType::Active;
    case CAN_ERR_PROT_TX:
      return ViolationType::TransmissionError;
    default:
      return std::nullopt;
  }
}

// The location byte is a code, not a set of bits, and the codes have gaps: 0x01 and 0x10, for
// instance, give nothing, which the decoder reports as InvalidLocation.
std::optional<Location> location_from(std::uint8_t byte) {
  switch (byte) {
    case CAN_ERR_PROT_LOC_UNSPEC:
      return Location::Unspecified;
    case CAN_ERR_PROT_LOC_ID28_21:
      return Location::Id2821;
    case CAN_ERR_PROT_LOC_SOF:
      return Location::StartOfFrame;
    case CAN_ERR_PROT_LOC_SRTR:
      return Location::SubstituteRtr;
    case CAN_ERR_PROT_LOC_IDE:
      return Location::IdentifierExtension;
    case CAN_ERR_PROT_LOC_ID20_18:
      return Location::Id2018;
    case CAN_ERR_PROT_LOC_ID17_13:
      return Location::Id1713;
    case CAN_ERR_PROT_LOC_CRC_SEQ:
      return Location::CrcSequence;
    case CAN_ERR_PROT_LOC_RES0:
      return Location::Reserved0;
    case CAN_ERR_PROT_LOC_DATA:
      return Location::DataSection;
    case CAN_ERR_PROT_LOC_DLC:
      return Location::DataLengthCode;
    case CAN_ERR_PROT_LOC_RTR:
      return Location::Rtr;
    case CAN_ERR_PROT_LOC_RES1:
      return Location::Reserved1;
    case CAN_ERR_PROT_LOC_ID04_00:
      return Location::Id0400;
    case CAN_ERR_PROT_LOC_ID12_05:
      return Location::Id1205;
    case CAN_ERR_PROT_LOC_INTERM:
      return Location::Intermission;
    case CAN_ERR_PROT_LOC_CRC_DEL:
      return Location::CrcDelimiter;
    case CAN_ERR_PROT_LOC_ACK:
      return Location::AckSlot;
    case CAN_ERR_PROT_LOC_EOF:
      return Location::EndOfFrame;
    case CAN_ERR_PROT_LOC_ACK_DEL:
      return Location::AckDelimiter;
    default:
      return std::nullopt;
  }
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// missing one. The return after it serves only values cast from outside the enumerators. The other
// enum-to-text functions here follow the same pattern.
const char* name(ViolationType v) {
  switch (v) {
    case ViolationType::Unspecified:
      return "Unspecified";
    case ViolationType::SingleBitError:
      return "SingleBitError";
    case ViolationType::FrameFormatError:
      return "FrameFormatError";
    case ViolationType::BitStuffingError:
      return "BitStuffingError";
    case ViolationType::UnableToSendDominantBit:
      return "UnableToSendDominantBit";
    case ViolationType::UnableToSendRecessiveBit:
      return "UnableToSendRecessiveBit";
    case ViolationType::BusOverload:
      return "BusOverload";
    case ViolationType::Active:
      return "Active";
    case ViolationType::TransmissionError:
      return "TransmissionError";
  }
  return "Invalid";
}

const char* name(Location l) {
  switch (l) {
    case Location::Unspecified:
      return "Unspecified";
    case Location::Id2821:
      return "Id2821";
    case Location::StartOfFrame:
      return "StartOfFrame";
    case Location::SubstituteRtr:
      return "SubstituteRtr";
    case Location::IdentifierExtension:
      return "IdentifierExtension";
    case Location::Id2018:
      return "Id2018";
    case Location::Id1713:
      return "Id1713";
    case Location::CrcSequence:
      return "CrcSequence";
    case Location::Reserved0:
      return "Reserved0";
    case Location::DataSection:
      return "DataSection";
    case Location::DataLengthCode:
      return "DataLengthCode";
    case Location::Rtr:
      return "Rtr";
    case Location::Reserved1:
      return "Reserved1";
    case Location::Id0400:
      return "Id0400";
    case Location::Id1205:
      return "Id1205";
    case Location::Intermission:
      return "Intermission";
    case Location::CrcDelimiter:
      return "CrcDelimiter";
    case Location::AckSlot:
      return "AckSlot";
    case Location::EndOfFrame:
      return "EndOfFrame";
    case Location::AckDelimiter:
      return "AckDelimiter";
  }
  return "Invalid";
}

// The number appears only for the two reasons that carry one; for NotEnoughData it is the payload
// length that was found, so a one-byte frame reads "NotEnoughData(1)".
std::string reason_text(const bus_error::DecodingFailure& failure) {
  using Reason = bus_error::DecodingFailure::Reason;
  switch (failure.reason) {
    case Reason::UnknownErrorType:
      return "UnknownErrorType(" + std::to_string(failure.value) + ")";
    case Reason::NotEnoughData:
      return "NotEnoughData(" + std::to_string(failure.value) + ")";
    case Reason::NotAnError:
      return "NotAnError";
    case Reason::InvalidControllerProblem:
      return "InvalidControllerProblem";
    case Reason::InvalidViolationType:
      return "InvalidViolationType";
    case Reason::InvalidLocation:
      return "InvalidLocation";
    case Reason::InvalidTransceiverError:
      return "InvalidTransceiverError";
  }
  return "Invalid";
}

// Lets the decoder return a failure in one expression, which converts implicitly to the BusError
// variant. The value stays 0 for reasons that do not carry one.
bus_error::DecodingFailure failure(bus_error::DecodingFailure::Reason reason,
                                   std::uint32_t value = 0) {
  return {reason, value};
}

}  // namespace

ExtendedFrame ExtendedFrame::make(std::array<std::uint8_t, 4> id, const std::uint8_t* data,
                                  std::size_t size) {
  // Must come before the copy, since the frame's payload array holds exactly 8 bytes. fatal does
  // not return, so nothing below runs with a larger size.
  if (size > 8) {
    crash_report::fatal("CAN payload of " + std::to_string(size) +
                        " bytes does not fit in a frame (at most 8)");
  }
  ExtendedFrame frame;
  frame.id = id;
  // Bytes past size keep the zeros from the member initializer. Equality compares only the first
  // len bytes, so it does not depend on them.
  std::copy_n(data, size, frame.bytes.begin());
  frame.len = static_cast<std::uint8_t>(size);
  return frame;
}

std::uint32_t ExtendedFrame::identifier() const {
  // Each byte is widened to 32 unsigned bits before its shift; a plain uint8_t would be promoted
  // to signed int, and a high first byte would be shifted into the sign bit. The id 01 05 C3 B1
  // gives 0x0105C3B1.
  return std::uint32_t{id[0]} << 24 | std::uint32_t{id[1]} << 16 | std::uint32_t{id[2]} << 8 |
         std::uint32_t{id[3]};
}

std::optional<ExtendedFrame> from_raw(const can_frame& raw) {
  if ((raw.can_id & CAN_EFF_FLAG) == 0) return std::nullopt;
  // Drops the three flag bits above the 29-bit identifier, so the first id byte is at most 0x1F
  // and to_raw accepts the identifier again.
  const std::uint32_t identifier = raw.can_id & CAN_EFF_MASK;
  ExtendedFrame frame;
  // Each cast keeps only the low 8 bits of the shifted value: 0x0105C3B1 >> 16 is 0x0105, stored
  // as 0x05. This is the reverse of identifier().
  frame.id = {static_cast<std::uint8_t>(identifier >> 24),
              static_cast<std::uint8_t>(identifier >> 16),
              static_cast<std::uint8_t>(identifier >> 8), static_cast<std::uint8_t>(identifier)};
  // A length above 8 would come from a misbehaving driver; never copy past the payload.
  frame.len = std::min<std::uint8_t>(raw.can_dlc, CAN_MAX_DLEN);
  std::copy_n(raw.data, frame.len, frame.bytes.begin());
  return frame;
}

can_frame to_raw(const ExtendedFrame& frame) {
  const std::uint32_t identifier = frame.identifier();
  // The id bytes can hold any 32-bit value, but bits 29 to 31 of can_id are flags. An identifier
  // of 0x20000000, for example, would set the error-frame flag instead of addressing anything.
  if (identifier > kMaxExtendedId) {
    crash_report::fatal("CAN identifier 0x" + hex_u32(identifier) + " does not fit in 29 bits");
  }
  // len is a public field and may have been set without make or from_raw, so it is checked again
  // before it bounds the copy into the raw payload.
  if (frame.len > CAN_MAX_DLEN) {
    crash_report::fatal("CAN payload of " + std::to_string(frame.len) +
                        " bytes does not fit in a frame (at most 8)");
  }
  // Zero-initialized so that padding and the payload bytes past the length hold no leftover stack
  // contents.
  can_frame raw{};
  // The flag marks the identifier as 29 bits wide. from_raw rejects a frame without it, so the
  // round trip depends on it.
  raw.can_id = identifier | CAN_EFF_FLAG;
  raw.can_dlc = frame.len;
  std::copy_n(frame.bytes.begin(), frame.len, raw.data);
  return raw;
}

std::string candump_text(const ExtendedFrame& frame) {
  std::string out;
  // Appends the high nibble, then the low one, so each byte takes two digits and 0x05 becomes
  // "05". The identifier part is therefore eight digits wide for any id.
  const auto hex = [&out](std::uint8_t b) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0xF];
  };
  for (const std::uint8_t b : frame.id) hex(b);
  out += '#';
  // Needs len to be at most 8, which make and from_raw ensure. With an empty payload the text ends
  // at the '#'.
  for (std::size_t i = 0; i < frame.len; ++i) hex(frame.bytes[i]);
  return out;
}

// Takes the first three identifier bytes and leaves the last one open, the byte that
// ExtendedFrame::frame_type() returns, so one filter admits all frame types under the same prefix.
can_filter filter_from_id(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2) {
  can_filter filter{};
  filter.can_id = std::uint32_t{b0} << 24 | std::uint32_t{b1} << 16 | std::uint32_t{b2} << 8;
  // A zero mask bit means "do not compare". For 01 05 C3 the identifiers 0x0105C300 to 0x0105C3FF
  // match. The top three bits are left out too, so the flags in can_id play no part.
  filter.can_mask = 0x1FFFFF00;
  return filter;
}

// Checks the error flag, picks the kind from the class bits, and reads detail bytes only after
// checking that the length covers them. Problems come back as a DecodingFailure value, never as an
// exception or a fatal exit. For 20000004#00 10 the class is 4, the controller class, and byte 1
// is 0x10, giving ControllerProblem(ReceiveErrorPassive).
BusError decode_bus_error(const can_frame& error_frame) {
  using Reason = bus_error::DecodingFailure::Reason;
  if ((error_frame.can_id & CAN_ERR_FLAG) == 0) return failure(Reason::NotAnError);

  const std::uint32_t class_bits = error_frame.can_id & CAN_ERR_MASK;
  // Capped at the array size, so the length checks below also bound the indexing into data.
  const std::uint8_t len = std::min<std::uint8_t>(error_frame.can_dlc, CAN_MAX_DLEN);
  const auto& d = error_frame.data;
  // Compares the class word as a whole, so a case matches only when its class bit is the only one
  // set.
  switch (class_bits) {
    case CAN_ERR_TX_TIMEOUT:
      return bus_error::TransmitTimeout{};
    case CAN_ERR_LOSTARB:
      if (len < 1) return failure(Reason::NotEnoughData, len);
      return bus_error::LostArbitration{d[0]};
    case CAN_ERR_CRTL: {
      // The controller detail is in byte 1, so two bytes are needed although byte 0 is not used.
      if (len < 2) return failure(Reason::NotEnoughData, len);
      const auto problem = controller_problem_from(d[1]);
      if (!problem) return failure(Reason::InvalidControllerProblem);
      return bus_error::ControllerProblem{*problem};
    }
    case CAN_ERR_PROT: {
      // The violation type is in byte 2 and the location in byte 3. The type is checked first, so
      // a frame with both bytes unrecognized is reported as InvalidViolationType.
      if (len < 4) return failure(Reason::NotEnoughData, len);
      const auto vtype = violation_type_from(d[2]);
      if (!vtype) return failure(Reason::InvalidViolationType);
      const auto location = location_from(d[3]);
      if (!location) return failure(Reason::InvalidLocation);
      return bus_error::ProtocolViolation{*vtype, *location};
    }
    case CAN_ERR_TRX:
      return bus_error::TransceiverError{};
    case CAN_ERR_ACK:
      return bus_error::NoAck{};
    case CAN_ERR_BUSOFF:
      return bus_error::BusOff{};
    case CAN_ERR_BUSERROR:
      return bus_error::BusError{};
    case CAN_ERR_RESTARTED:
      return bus_error::Restarted{};
    default:
      // Also reached by combined classes: controller 0x04 with bus error 0x80 gives 0x84, kept
      // whole and printed as "Unknown(132)".
      return bus_error::Unknown{class_bits};
  }
}

std::string to_string(ControllerProblem problem) {
  switch (problem) {
    case ControllerProblem::Unspecified:
      return "Unspecified";
    case ControllerProblem::ReceiveBufferOverflow:
      return "ReceiveBufferOverflow";
    case ControllerProblem::TransmitBufferOverflow:
      return "TransmitBufferOverflow";
    case ControllerProblem::ReceiveErrorWarning:
      return "ReceiveErrorWarning";
    case ControllerProblem::TransmitErrorWarning:
      return "TransmitErrorWarning";
    case ControllerProblem::ReceiveErrorPassive:
      return "ReceiveErrorPassive";
    case ControllerProblem::TransmitErrorPassive:
      return "TransmitErrorPassive";
    case ControllerProblem::Active:
      return "Active";
  }
  return "Invalid";
}

std::string to_string(const BusError& error) {
  // The lambda is instantiated once per alternative of the variant, and if constexpr keeps only
  // the matching branch, so each branch may use fields that exist only in its own kind.
  return std::visit(
      [](const auto& kind) -> std::string {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, bus_error::TransmitTimeout>) {
          return "TransmitTimeout";
        } else if constexpr (std::is_same_v<K, bus_error::LostArbitration>) {
          // std::to_string promotes the byte to int and prints it in decimal; appending the
          // uint8_t directly would add a character with that code.
          return "LostArbitration(" + std::to_string(kind.bit) + ")";
        } else if constexpr (std::is_same_v<K, bus_error::ControllerProblem>) {
          return "ControllerProblem(" + to_string(kind.problem) + ")";
        } else if constexpr (std::is_same_v<K, bus_error::ProtocolViolation>) {
          // The leading std::string is needed because two C strings cannot be joined with +.
          return std::string("ProtocolViolation { vtype: ") + name(kind.vtype) +
                 ", location: " + name(kind.location) + " }";
        } else if constexpr (std::is_same_v<K, bus_error::TransceiverError>) {
          return "TransceiverError";
        } else if constexpr (std::is_same_v<K, bus_error::NoAck>) {
          return "NoAck";
        } else if constexpr (std::is_same_v<K, bus_error::BusOff>) {
          return "BusOff";
        } else if constexpr (std::is_same_v<K, bus_error::BusError>) {
          return "BusError";
        } else if constexpr (std::is_same_v<K, bus_error::Restarted>) {
          return "Restarted";
        } else if constexpr (std::is_same_v<K, bus_error::DecodingFailure>) {
          return "DecodingFailure(" + reason_text(kind) + ")";
        } else {
          // Makes a new alternative without its own branch a compile error, instead of letting it
          // be printed as Unknown.
          static_assert(std::is_same_v<K, bus_error::Unknown>);
          return "Unknown(" + std::to_string(kind.class_bits) + ")";
        }
      },
      error);
}

std::string error_frame_text(const can_frame& error_frame) {
  // The identifier is printed with its flag bits, so the error flag shows as the leading 2 in
  // 20000004.
  std::string out = "CanErrorFrame { " + hex_u32(error_frame.can_id) + "#";
  // Capped so that a larger reported length cannot read past data.
  const std::uint8_t len = std::min<std::uint8_t>(error_frame.can_dlc, CAN_MAX_DLEN);
  for (std::uint8_t i = 0; i < len; ++i) {
    // The separator goes before each byte but the first, so bytes 00 10 give "#00 10 }" and an
    // empty payload gives "# }".
    if (i != 0) out += ' ';
    out += kHexDigits[error_frame.data[i] >> 4];
    out += kHexDigits[error_frame.data[i] & 0xF];
  }
  out += " }";
  return out;
}

}  // namespace can_utils
