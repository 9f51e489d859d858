// Fuzzes the raw-frame conversion and the bus-error texts with any 16-byte SocketCAN frame (any
// flags, any data length code, any padding): the conversion must round-trip, and the error-frame
// text and the bus error's name must have their exact shapes and say what the frame holds.
#include <linux/can.h>
#include <linux/can/error.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "can_utils/types.hpp"
#include "common/text.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using can_utils::ExtendedFrame;

// Expected values are worked out from the raw frame itself and compared with what from_raw gives,
// then with what to_raw gives back. A frame without CAN_EFF_FLAG ends here once the conversion has
// refused it.
void check_conversion(const can_frame& raw) {
  const auto frame = can_utils::from_raw(raw);
  FUZZ_CHECK(frame.has_value() == ((raw.can_id & CAN_EFF_FLAG) != 0),
             "only extended frames convert");
  if (!frame) return;
  const std::uint32_t id = raw.can_id & CAN_EFF_MASK;
  // The length byte comes straight from the fuzz input, so it can be up to 255. Limiting it to
  // CAN_MAX_DLEN (200 becomes 8) keeps the reads below inside the 8 data bytes.
  const std::size_t len = std::min<std::size_t>(raw.can_dlc, CAN_MAX_DLEN);
  FUZZ_CHECK(frame->identifier() == id, "identifier");
  // The identifier is stored most significant byte first: 0x0105C312 must give id[0] = 0x01 and
  // id[3] = 0x12.
  FUZZ_CHECK(frame->id[0] == (id >> 24) && frame->id[3] == (id & 0xFF), "identifier bytes");
  FUZZ_CHECK(frame->len == len && std::equal(raw.data, raw.data + len, frame->data()), "payload");

  const can_frame back = can_utils::to_raw(*frame);
  // Only the extended flag may come back; a remote or error flag set in the raw word must be gone.
  FUZZ_CHECK(back.can_id == (id | CAN_EFF_FLAG), "identifier back");
  FUZZ_CHECK(back.can_dlc == len, "data length back");
  FUZZ_CHECK(std::equal(raw.data, raw.data + len, back.data), "payload back");
  FUZZ_CHECK(std::all_of(back.data + len, back.data + CAN_MAX_DLEN, [](auto b) { return b == 0; }),
             "bytes after the payload are zero");
  // The comparison is with the converted frame, not with raw, because extra flags, padding and a
  // length above 8 do not survive the conversion.
  FUZZ_CHECK(can_utils::from_raw(back) == frame, "round trip");
}

// Upper-case hexadecimal; `fixed_width` allows leading zeros.
std::uint32_t parse_hex(std::string_view s, bool& ok, bool fixed_width) {
  // Eight digits fill 32 bits, so the shifts below lose nothing. Without fixed_width, "0" passes
  // but "01F" does not.
  ok = !s.empty() && s.size() <= 8 && (fixed_width || s.size() == 1 || s[0] != '0');
  std::uint32_t v = 0;
  for (const char c : s) {
    if (c >= '0' && c <= '9') {
      v = v << 4 | static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      v = v << 4 | static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      // The loop carries on after a bad character, so the returned value means something only when
      // ok is true.
      ok = false;
    }
  }
  return v;
}

// "<name> { <can_id hex>#<XX XX ...> }": parsed back, it must give the frame's word and bytes.
void check_error_frame_text(const can_frame& raw) {
  const std::string text = can_utils::error_frame_text(raw);
  FUZZ_CHECK(fuzz::valid_utf8(text), "error frame text is not UTF-8: " << fuzz::quoted(text));
  const auto open = text.find(" { ");
  const auto hash = text.find('#');
  // A failed check aborts, so the offsets computed from open and hash below are never based on
  // npos.
  FUZZ_CHECK(open != std::string::npos && open > 0 && hash != std::string::npos && hash > open,
             "shape: " << fuzz::quoted(text));
  FUZZ_CHECK(dalvane::ends_with(text, " }"), "closing: " << fuzz::quoted(text));
  bool ok = false;
  const std::uint32_t word =
      parse_hex(std::string_view(text).substr(open + 3, hash - open - 3), ok, false);
  FUZZ_CHECK(ok && word == raw.can_id, "can_id in " << fuzz::quoted(text));

  const std::size_t len = std::min<std::size_t>(raw.can_dlc, CAN_MAX_DLEN);
  // The 3 taken off covers the '#' and the closing " }". With the '#' at 9 in a text of 17
  // characters, 5 remain, such as "0A 0B". The closing check above keeps this subtraction from
  // wrapping.
  const std::string_view bytes = std::string_view(text).substr(hash + 1, text.size() - hash - 3);
  // Two digits per byte with single spaces between give 3 * len - 1. Zero length is handled apart
  // because the unsigned result would wrap.
  FUZZ_CHECK(bytes.size() == (len == 0 ? 0 : 3 * len - 1), "bytes in " << fuzz::quoted(text));
  for (std::size_t i = 0; i < len; ++i) {
    bool byte_ok = false;
    const auto hex = bytes.substr(3 * i, 2);
    const std::uint32_t value = parse_hex(hex, byte_ok, true);
    FUZZ_CHECK(byte_ok && hex.size() == 2 && value == raw.data[i] &&
                   (i + 1 == len || bytes[3 * i + 2] == ' '),
               "byte " << i << " in " << fuzz::quoted(text));
  }
}

// The name of the error kind follows from the class bits alone; the value from the detail bytes.
void check_bus_error(const can_frame& raw) {
  const std::string text = can_utils::to_string(can_utils::decode_bus_error(raw));
  FUZZ_CHECK(!text.empty() && fuzz::valid_utf8(text), "bus error text " << fuzz::quoted(text));
  const std::size_t len = std::min<std::size_t>(raw.can_dlc, CAN_MAX_DLEN);
  std::string_view want;
  if ((raw.can_id & CAN_ERR_FLAG) == 0) {
    want = "DecodingFailure(NotAnError)";
    FUZZ_CHECK(text == want, fuzz::quoted(text));
    return;
  }
  // The whole class field is compared, so two class bits set together match no case: timeout (1)
  // with lost arbitration (2) must read "Unknown(3)".
  switch (raw.can_id & CAN_ERR_MASK) {
    case CAN_ERR_TX_TIMEOUT:
      want = "TransmitTimeout";
      break;
    case CAN_ERR_LOSTARB:
      want = len < 1 ? "DecodingFailure(NotEnoughData(" : "LostArbitration(";
      break;
    case CAN_ERR_CRTL:
      // An empty want marks a result that depends on the detail bytes; it is checked against
      // several allowed prefixes after the switch.
      want = len < 2 ? "DecodingFailure(NotEnoughData(" : "";
      break;
    case CAN_ERR_PROT:
      want = len < 4 ? "DecodingFailure(NotEnoughData(" : "";
      break;
    case CAN_ERR_TRX:
      want = "TransceiverError";
      break;
    case CAN_ERR_ACK:
      want = "NoAck";
      break;
    case CAN_ERR_BUSOFF:
      want = "BusOff";
      break;
    case CAN_ERR_BUSERROR:
      want = "BusError";
      break;
    case CAN_ERR_RESTARTED:
      want = "Restarted";
      break;
    default:
      want = "Unknown(";
      FUZZ_CHECK(text == "Unknown(" + std::to_string(raw.can_id & CAN_ERR_MASK) + ")",
                 fuzz::quoted(text));
  }
  if (want.empty()) {
    // Controller problem or protocol violation with enough bytes: the name or an invalid detail.
    FUZZ_CHECK(dalvane::starts_with(text, "ControllerProblem(") ||
                   dalvane::starts_with(text, "ProtocolViolation { ") ||
                   dalvane::starts_with(text, "DecodingFailure(Invalid"),
               fuzz::quoted(text));
    return;
  }
  FUZZ_CHECK(dalvane::starts_with(text, want), fuzz::quoted(text) << " should start with " << want);
  // Testing want rather than the class skips frames too short to hold data[0].
  if (want == "LostArbitration(") {
    FUZZ_CHECK(text == "LostArbitration(" + std::to_string(raw.data[0]) + ")", fuzz::quoted(text));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Zeroing first gives inputs shorter than the frame defined contents; longer inputs are cut at
  // its size.
  can_frame raw{};
  std::memcpy(&raw, data, std::min(size, sizeof raw));
  check_conversion(raw);
  check_error_frame_text(raw);
  check_bus_error(raw);
  return 0;
}
