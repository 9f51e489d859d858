// Frame conversions, the receive-filter arithmetic, bus error kinds and their texts, and the table
// that decides what a send does with a bus error.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "can_utils/linux_can.hpp"
#include "can_utils/socketcan_utils.hpp"
#include "can_utils/types.hpp"
#include "tests/support/death_test_style.hpp"
#include "tests/unit/candump_frame.hpp"

namespace {

using can_utils::ExtendedFrame;
using dalvane::test::candump;
using dalvane::test::frame;

// Builds a kernel record by hand, so the tests can also present records that to_raw refuses to
// produce. The identifier goes in with its flag bits untouched. A dlc of 0 or more replaces the
// stated length but not the number of bytes copied: eight bytes with dlc 15 give a record that
// claims 15 and holds 8.
can_frame raw_frame(canid_t can_id, std::vector<std::uint8_t> data, int dlc = -1) {
  // Value-initialisation zeroes the whole record, so data bytes the caller does not supply read as
  // 0 instead of stack leftovers.
  can_frame raw{};
  raw.can_id = can_id;
  // A negative dlc means "use the size of the data". Zero cannot serve as that marker because it
  // is a valid length of its own.
  raw.can_dlc = static_cast<std::uint8_t>(dlc >= 0 ? dlc : static_cast<int>(data.size()));
  // An empty vector's data() may be null, which memcpy must not get even for 0 bytes.
  if (!data.empty()) std::memcpy(raw.data, data.data(), std::min<std::size_t>(data.size(), 8));
  return raw;
}

TEST(FromRaw, StandardIdentifierYieldsNoFrame) {
  // Lowest, middle and highest values of the 11-bit range. None has CAN_EFF_FLAG set, and that
  // flag, not the size of the number, marks a frame as extended: the table below accepts
  // identifier 0 once the flag is there.
  for (canid_t id : {0x000u, 0x123u, 0x7FFu}) {
    EXPECT_FALSE(can_utils::from_raw(raw_frame(id, {0x11}))) << std::hex << id;
  }
}

TEST(FromRaw, ExtendedFrames) {
  struct Case {
    can_frame raw;
    std::string expected;
  };
  // Every identifier here carries CAN_EFF_FLAG, while the expected text shows only the 29
  // identifier bits, with all eight hex digits even when the value is 0.
  const Case cases[] = {
      {raw_frame(0x0105C3B1 | CAN_EFF_FLAG, {0x01, 0x02, 0x03}), "0105C3B1#010203"},
      {raw_frame(0x0105C3B0 | CAN_EFF_FLAG, {}), "0105C3B0#"},
      {raw_frame(0x1FFFFFFF | CAN_EFF_FLAG, {1, 2, 3, 4, 5, 6, 7, 8}), "1FFFFFFF#0102030405060708"},
      {raw_frame(0x00000000 | CAN_EFF_FLAG, {0xFF}), "00000000#FF"},
      // Bytes beyond the length are not part of the frame.
      {raw_frame(0x0105C3B2 | CAN_EFF_FLAG, {0xAA, 0xBB, 0xCC, 0xDD}, 2), "0105C3B2#AABB"},
      // A length above 8 from a misbehaving driver is cut to the 8 bytes there are.
      {raw_frame(0x0105C3B3 | CAN_EFF_FLAG, {1, 2, 3, 4, 5, 6, 7, 8}, 15),
       "0105C3B3#0102030405060708"},
  };
  for (const auto& c : cases) {
    const auto converted = can_utils::from_raw(c.raw);
    // ASSERT rather than EXPECT, since the lines below dereference the result. A failure here ends
    // the whole test, so later rows are not run.
    ASSERT_TRUE(converted) << c.expected;
    EXPECT_EQ(candump(*converted), c.expected);
    // The mask removes the flag bits before comparing: 0x8105C3B1 & 0x1FFFFFFF is 0x0105C3B1.
    EXPECT_EQ(converted->identifier(), c.raw.can_id & CAN_EFF_MASK);
    // Matters for the row with length 15, where a copied length would let readers run past the
    // eight bytes of storage.
    EXPECT_LE(converted->len, 8);
  }
}

TEST(ToRaw, SetsTheExtendedFlagLengthAndZeroesTheRest) {
  struct Case {
    std::string frame;
    canid_t can_id;
    std::uint8_t dlc;
    std::array<std::uint8_t, 8> data;
  };
  // The expected can_id is the identifier with bit 31 set, so 0x1FFFFFFF becomes 0x9FFFFFFF. An
  // identifier of 0 still gives 0x80000000; without the flag the bus would see a standard frame.
  const Case cases[] = {
      {"0105C3B1#0A0B0C", 0x8105C3B1, 3, {0x0A, 0x0B, 0x0C, 0, 0, 0, 0, 0}},
      {"0105C3B0#", 0x8105C3B0, 0, {}},
      {"1FFFFFFF#0102030405060708", 0x9FFFFFFF, 8, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"00000000#", 0x80000000, 0, {}},
  };
  for (const auto& c : cases) {
    const can_frame raw = can_utils::to_raw(frame(c.frame));
    EXPECT_EQ(raw.can_id, c.can_id) << c.frame;
    EXPECT_EQ(raw.can_dlc, c.dlc) << c.frame;
    // Compares all eight bytes, not just the first dlc, so a nonzero byte after the payload fails
    // the row.
    EXPECT_EQ(std::memcmp(raw.data, c.data.data(), 8), 0) << c.frame;
  }

  // Leftovers in the unused part of the record must not leak onto the bus.
  ExtendedFrame dirty = frame("0105C3B1#0102");
  // Only the bytes are replaced; len is still 2 from the parsed text. The 0xEE values are
  // therefore not payload, and to_raw has to stop copying after the second byte.
  dirty.bytes = {1, 2, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  const can_frame raw = can_utils::to_raw(dirty);
  const std::uint8_t expected[8] = {1, 2, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(raw.data, expected, 8), 0);
}

TEST(Conversion, RoundTripKeepsIdentifierAndPayload) {
  for (const char* text :
       {"0105C3B1#000102", "0105C3B0#", "1FFFFFFF#FFFFFFFFFFFFFFFF", "01050112#0102030405060708"}) {
    const ExtendedFrame original = frame(text);
    const auto back = can_utils::from_raw(can_utils::to_raw(original));
    ASSERT_TRUE(back) << text;
    // The frames are compared directly as well as through their text, so a mistake in the text
    // helpers alone cannot hide a changed frame.
    EXPECT_EQ(*back, original) << text;
    EXPECT_EQ(candump(*back), text);
  }
}

TEST(Conversion, MakeAndIdentifier) {
  const std::uint8_t payload[] = {0xDE, 0xAD};
  // The four identifier bytes run from most to least significant, giving 0x0105C3B1, and
  // frame_type() is the last of them. The length of 2 comes from the array's own size.
  const ExtendedFrame f = ExtendedFrame::make({0x01, 0x05, 0xC3, 0xB1}, payload);
  EXPECT_EQ(f.identifier(), 0x0105C3B1u);
  EXPECT_EQ(f.frame_type(), 0xB1);
  EXPECT_EQ(f.len, 2);
  EXPECT_EQ(candump(f), "0105C3B1#DEAD");
  // The pointer form takes its length separately, and a null pointer is accepted when that length
  // is 0.
  EXPECT_EQ(ExtendedFrame::make({0x01, 0x05, 0xC3, 0xB1}, nullptr, 0).len, 0);
}

// EXPECT_EXIT runs each statement in a child process and requires both exit code 101 and the
// message on stderr. An oversized frame thus ends the process; it is neither truncated nor
// reported to the caller.
TEST(ConversionDeathTest, UnrepresentableFramesEndThroughTheFatalEntryPoint) {
  use_threadsafe_death_tests();
  ExtendedFrame too_wide = frame("1FFFFFFF#01");
  // 0x20 in the first byte sets bit 29 and gives 0x20000000, one more than the largest 29-bit
  // identifier, 0x1FFFFFFF.
  too_wide.id = {0x20, 0x00, 0x00, 0x00};
  EXPECT_EXIT(can_utils::to_raw(too_wide), testing::ExitedWithCode(101),
              "CAN identifier 0x20000000 does not fit in 29 bits");

  ExtendedFrame too_long = frame("0105C3B1#");
  // The length is set directly on the member because make() refuses nine bytes itself, as the last
  // check shows. to_raw needs its own check for frames altered after they were built.
  too_long.len = 9;
  EXPECT_EXIT(can_utils::to_raw(too_long), testing::ExitedWithCode(101),
              "CAN payload of 9 bytes does not fit in a frame");

  const std::uint8_t nine[9] = {};
  EXPECT_EXIT(ExtendedFrame::make({1, 5, 0xC3, 0xB1}, nine), testing::ExitedWithCode(101),
              "CAN payload of 9 bytes does not fit in a frame");
}

// The kernel's rule: (received can_id & mask) == (filter can_id & mask), flags included.
bool passes(const can_filter& filter, canid_t received) {
  // Both sides are masked, so bits outside the mask have no say. For the filter below, 0x8105C3B0
  // & 0x1FFFFF00 is 0x0105C300, which equals the masked filter identifier, and the frame passes.
  return (received & filter.can_mask) == (filter.can_id & filter.can_mask);
}

TEST(FilterFromId, MainChassisFilter) {
  // The three arguments fill the upper identifier bytes and the lowest byte stays 0. The mask
  // leaves that byte out too, so one filter admits all 256 frame types of this chassis.
  const can_filter filter = can_utils::filter_from_id(0x01, 0x05, 0xC3);
  EXPECT_EQ(filter.can_id, 0x0105C300u);
  EXPECT_EQ(filter.can_mask, 0x1FFFFF00u);

  struct Case {
    canid_t received;
    bool pass;
  };
  // The rejected rows each differ from the filter inside the mask. The standard identifier 0x0C3
  // masks to 0, which cannot equal 0x0105C300, even though its value repeats the chassis number.
  const Case cases[] = {
      {0x0105C3B0 | CAN_EFF_FLAG, true},
      {0x0105C3BA | CAN_EFF_FLAG, true},
      {0x0105C300 | CAN_EFF_FLAG, true},
      {0x0105C3FF | CAN_EFF_FLAG, true},
      {0x0105C3B0 | CAN_EFF_FLAG | CAN_RTR_FLAG, true},  // flags lie outside the mask
      {0x0105C4B0 | CAN_EFF_FLAG, false},                // other chassis number
      {0x0205C3B0 | CAN_EFF_FLAG, false},                // other class
      {0x0106C3B0 | CAN_EFF_FLAG, false},                // other model
      {0x1105C3B0 | CAN_EFF_FLAG, false},                // identifier bit 28 counts
      {0x0C3, false},                                    // a standard frame never matches
  };
  for (const auto& c : cases) {
    EXPECT_EQ(passes(filter, c.received), c.pass) << std::hex << c.received;
  }
  EXPECT_EQ(can_utils::filter_from_id(0xFF, 0xFF, 0xFF).can_id, 0xFFFFFF00u);
}

// The class bits in the identifier choose the kind, and some kinds read details from the data:
// byte 0 for lost arbitration, byte 1 for a controller problem, bytes 2 and 3 for a protocol
// violation. A record too short for its detail byte becomes NotEnoughData with the length it had,
// such as 3 for a violation without its location.
TEST(BusErrors, DecodedKindsAndTheirTexts) {
  struct Case {
    can_frame raw;
    std::string text;
  };
  // Adds the error flag for every row, so the rows state only the class. The one row that needs
  // the flag absent calls raw_frame directly.
  const auto err = [](canid_t cls, std::vector<std::uint8_t> data, int dlc = -1) {
    return raw_frame(CAN_ERR_FLAG | cls, std::move(data), dlc);
  };
  // Eight bytes are long enough for every kind, so in the rows using this the class alone decides
  // the outcome.
  const std::vector<std::uint8_t> zeros(8, 0);
  // Detail bytes are matched as whole values, not bit by bit. Controller byte 0x14 combines 0x10
  // and 0x04, each valid alone, and is rejected; violation type 0x03 likewise. Combined classes
  // fall through to Unknown, printed in decimal without the error flag: 0x004 | 0x200 is 516.
  const Case cases[] = {
      {err(CAN_ERR_TX_TIMEOUT, zeros), "TransmitTimeout"},
      {err(CAN_ERR_LOSTARB, {5, 0, 0, 0, 0, 0, 0, 0}), "LostArbitration(5)"},
      {err(CAN_ERR_LOSTARB, zeros), "LostArbitration(0)"},
      {err(CAN_ERR_LOSTARB, {}, 0), "DecodingFailure(NotEnoughData(0))"},
      {err(CAN_ERR_CRTL, {0, 0x00}), "ControllerProblem(Unspecified)"},
      {err(CAN_ERR_CRTL, {0, 0x01}), "ControllerProblem(ReceiveBufferOverflow)"},
      {err(CAN_ERR_CRTL, {0, 0x02}), "ControllerProblem(TransmitBufferOverflow)"},
      {err(CAN_ERR_CRTL, {0, 0x04}), "ControllerProblem(ReceiveErrorWarning)"},
      {err(CAN_ERR_CRTL, {0, 0x08}), "ControllerProblem(TransmitErrorWarning)"},
      {err(CAN_ERR_CRTL, {0, 0x10, 0, 0, 0, 0, 0, 0}), "ControllerProblem(ReceiveErrorPassive)"},
      {err(CAN_ERR_CRTL, {0, 0x20}), "ControllerProblem(TransmitErrorPassive)"},
      {err(CAN_ERR_CRTL, {0, 0x40}), "ControllerProblem(Active)"},
      {err(CAN_ERR_CRTL, {0, 0x14}), "DecodingFailure(InvalidControllerProblem)"},
      {err(CAN_ERR_CRTL, {0, 0x80}), "DecodingFailure(InvalidControllerProblem)"},
      {err(CAN_ERR_CRTL, {0}), "DecodingFailure(NotEnoughData(1))"},
      {err(CAN_ERR_PROT, {0, 0, 0x04, 0x02}),
       "ProtocolViolation { vtype: BitStuffingError, location: Id2821 }"},
      {err(CAN_ERR_PROT, {0, 0, 0x00, 0x00}),
       "ProtocolViolation { vtype: Unspecified, location: Unspecified }"},
      {err(CAN_ERR_PROT, {0, 0, 0x01, 0x03}),
       "ProtocolViolation { vtype: SingleBitError, location: StartOfFrame }"},
      {err(CAN_ERR_PROT, {0, 0, 0x02, 0x04}),
       "ProtocolViolation { vtype: FrameFormatError, location: SubstituteRtr }"},
      {err(CAN_ERR_PROT, {0, 0, 0x08, 0x05}),
       "ProtocolViolation { vtype: UnableToSendDominantBit, location: IdentifierExtension }"},
      {err(CAN_ERR_PROT, {0, 0, 0x10, 0x06}),
       "ProtocolViolation { vtype: UnableToSendRecessiveBit, location: Id2018 }"},
      {err(CAN_ERR_PROT, {0, 0, 0x20, 0x07}),
       "ProtocolViolation { vtype: BusOverload, location: Id1713 }"},
      {err(CAN_ERR_PROT, {0, 0, 0x40, 0x08}),
       "ProtocolViolation { vtype: Active, location: CrcSequence }"},
      {err(CAN_ERR_PROT, {0, 0, 0x80, 0x09}),
       "ProtocolViolation { vtype: TransmissionError, location: Reserved0 }"},
      {err(CAN_ERR_PROT, {0, 0, 0, 0x0A}),
       "ProtocolViolation { vtype: Unspecified, location: DataSection }"},
      {err(CAN_ERR_PROT, {0, 0, 0, 0x0B}),
       "ProtocolViolation { vtype: Unspecified, location: DataLengthCode }"},
      {err(CAN_ERR_PROT, {0, 0, 0, 0x0C}),
       "ProtocolViolation { vtype: Unspecified, location: Rtr }"},
      {err(CAN_ERR_PROT, {0, 0, 0, 0x0D}),
       "ProtocolViolation { vtype: Unspecified, location: Reserved1 }"},
      {err(CAN_ERR_PROT, {0, 0, 0, 0x0E}),
       "ProtocolViolation { vtype: Unspecified, location: Id0400 }"},
      {err(CAN_ERR_PROT, {0, 0, 0, 0x0F}),
       "ProtocolViolation { vtype: Unspecified, location: Id1205 }"},
      {err(CAN_ERR_PROT, {0, 0, 0, 0x12}),
       "ProtocolViolation { vtype: Unspecified, location: Intermission }"},
      {err(CAN_ERR_PROT, {0, 0, 0, 0x18}),
       "ProtocolViolation { vtype: Unspecified, location: CrcDelimiter }"},
      {err(CAN_ERR_PROT, {0, 0, 0, 0x19}),
       "ProtocolViolation { vtype: Unspecified, location: AckSlot }"},
      {err(CAN_ERR_PROT, {0, 0, 0, 0x1A}),
       "ProtocolViolation { vtype: Unspecified, location: EndOfFrame }"},
      {err(CAN_ERR_PROT, {0, 0, 0, 0x1B}),
       "ProtocolViolation { vtype: Unspecified, location: AckDelimiter }"},
      {err(CAN_ERR_PROT, {0, 0, 0x03, 0x02}), "DecodingFailure(InvalidViolationType)"},
      {err(CAN_ERR_PROT, {0, 0, 0x04, 0x01}), "DecodingFailure(InvalidLocation)"},
      {err(CAN_ERR_PROT, {0, 0, 0x04, 0x1C}), "DecodingFailure(InvalidLocation)"},
      {err(CAN_ERR_PROT, {0, 0, 0x04}), "DecodingFailure(NotEnoughData(3))"},
      {err(CAN_ERR_TRX, zeros), "TransceiverError"},
      {err(CAN_ERR_ACK, zeros), "NoAck"},
      {err(CAN_ERR_BUSOFF, zeros), "BusOff"},
      {err(CAN_ERR_BUSERROR, zeros), "BusError"},
      {err(CAN_ERR_RESTARTED, {}, 0), "Restarted"},
      // Any other class value, combinations included, is reported with its class bits.
      {err(CAN_ERR_CNT, zeros), "Unknown(512)"},
      {err(CAN_ERR_CRTL | CAN_ERR_CNT, zeros), "Unknown(516)"},
      {err(0, zeros), "Unknown(0)"},
      // A frame without the error flag is no error frame at all.
      {raw_frame(CAN_ERR_BUSOFF, zeros), "DecodingFailure(NotAnError)"},
  };
  for (const auto& c : cases) {
    // Decoding and text are checked in one step here. The tests below check each on its own, which
    // tells which side broke.
    EXPECT_EQ(can_utils::to_string(can_utils::decode_bus_error(c.raw)), c.text)
        << std::hex << c.raw.can_id;
  }
}

TEST(BusErrors, DecodedKindCarriesItsValues) {
  const auto decoded = can_utils::decode_bus_error(
      raw_frame(CAN_ERR_FLAG | CAN_ERR_PROT, {0, 0, CAN_ERR_PROT_STUFF, CAN_ERR_PROT_LOC_ID28_21}));
  // get_if gives null when another kind is held, and the ASSERT after it stops the test before the
  // pointer is used.
  const auto* violation = std::get_if<can_utils::bus_error::ProtocolViolation>(&decoded);
  ASSERT_NE(violation, nullptr);
  EXPECT_EQ(violation->vtype, can_utils::ViolationType::BitStuffingError);
  EXPECT_EQ(violation->location, can_utils::Location::Id2821);

  // The empty payload shows that an unrecognised class is reported without looking at the data.
  // The stored class_bits are 0x400, with the error flag removed.
  const auto unknown = can_utils::decode_bus_error(raw_frame(CAN_ERR_FLAG | 0x400, {}));
  ASSERT_TRUE(std::holds_alternative<can_utils::bus_error::Unknown>(unknown));
  EXPECT_EQ(std::get<can_utils::bus_error::Unknown>(unknown).class_bits, 0x400u);
}

// Builds the values directly instead of decoding them, which also covers texts that no row of the
// decoding table produces, such as UnknownErrorType and InvalidTransceiverError.
TEST(BusErrors, TextsOfEveryKind) {
  using namespace can_utils::bus_error;
  using Reason = DecodingFailure::Reason;
  struct Case {
    // The qualification is needed: the using directive above also makes bus_error::BusError
    // visible, which is just one of the kinds this type can hold.
    can_utils::BusError error;
    std::string text;
  };
  // Numbers print in decimal and exactly as stored. Unknown{0x20000200} keeps its flag bit and
  // gives 536870912 + 512 = 536871424, so removing the flag is the decoder's job, not the text's.
  // Among the decoding failures, only UnknownErrorType and NotEnoughData show their number.
  const Case cases[] = {
      {TransmitTimeout{}, "TransmitTimeout"},
      {LostArbitration{255}, "LostArbitration(255)"},
      {ControllerProblem{can_utils::ControllerProblem::ReceiveErrorPassive},
       "ControllerProblem(ReceiveErrorPassive)"},
      {ProtocolViolation{can_utils::ViolationType::BitStuffingError, can_utils::Location::Id2821},
       "ProtocolViolation { vtype: BitStuffingError, location: Id2821 }"},
      {TransceiverError{}, "TransceiverError"},
      {NoAck{}, "NoAck"},
      {BusOff{}, "BusOff"},
      {BusError{}, "BusError"},
      {Restarted{}, "Restarted"},
      {DecodingFailure{Reason::UnknownErrorType, 1024}, "DecodingFailure(UnknownErrorType(1024))"},
      {DecodingFailure{Reason::NotEnoughData, 3}, "DecodingFailure(NotEnoughData(3))"},
      {DecodingFailure{Reason::NotAnError}, "DecodingFailure(NotAnError)"},
      {DecodingFailure{Reason::InvalidControllerProblem},
       "DecodingFailure(InvalidControllerProblem)"},
      {DecodingFailure{Reason::InvalidViolationType}, "DecodingFailure(InvalidViolationType)"},
      {DecodingFailure{Reason::InvalidLocation}, "DecodingFailure(InvalidLocation)"},
      {DecodingFailure{Reason::InvalidTransceiverError},
       "DecodingFailure(InvalidTransceiverError)"},
      {Unknown{0x20000200}, "Unknown(536871424)"},
  };
  for (const auto& c : cases) EXPECT_EQ(can_utils::to_string(c.error), c.text);
  // The enum has its own overload that returns the bare name; the "ControllerProblem(...)" wrapper
  // belongs to the error kind around it.
  EXPECT_EQ(can_utils::to_string(can_utils::ControllerProblem::TransmitErrorWarning),
            "TransmitErrorWarning");
}

TEST(ErrorFrameText, IdInHexThenEachByte) {
  struct Case {
    can_frame raw;
    std::string text;
  };
  // The identifier prints with its flags, in upper-case hex and without padding, so 0x0000000A is
  // "A", while each byte takes two digits. Spaces stand only between bytes, so an empty payload
  // leaves nothing after the "#". A length of 12 prints the eight bytes there are, and the error
  // flag is not required.
  const Case cases[] = {
      {raw_frame(CAN_ERR_FLAG | CAN_ERR_CRTL, {0x00, 0x10, 0, 0, 0, 0, 0, 0}),
       "CanErrorFrame { 20000004#00 10 00 00 00 00 00 00 }"},
      {raw_frame(CAN_ERR_FLAG | CAN_ERR_BUSOFF, {}), "CanErrorFrame { 20000040# }"},
      {raw_frame(CAN_ERR_FLAG | CAN_ERR_PROT | CAN_ERR_CRTL, {0xAB, 0xcd}),
       "CanErrorFrame { 2000000C#AB CD }"},
      {raw_frame(0x0000000A, {0x01}), "CanErrorFrame { A#01 }"},
      {raw_frame(CAN_ERR_FLAG | CAN_ERR_ACK, {1, 2, 3, 4, 5, 6, 7, 8}, 12),
       "CanErrorFrame { 20000020#01 02 03 04 05 06 07 08 }"},
  };
  for (const auto& c : cases) EXPECT_EQ(can_utils::error_frame_text(c.raw), c.text);
}

}  // namespace
