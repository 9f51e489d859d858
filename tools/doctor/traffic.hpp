// What the doctor saw on the bus while listening: frames, each chassis with its last reports, and
// the bus errors the kernel reported, decoded by the node's own protocol and error-frame code.
#pragma once

#include <linux/can.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/chassis/protocol.hpp"
#include "src/chassis/records.hpp"

namespace doctor {

struct ChassisSeen {
  std::uint8_t model = 0;
  std::uint8_t number = 0;
  std::uint64_t frames = 0;      // its reports (frame types 0xB0 and up)
  std::uint64_t heartbeats = 0;  // valid ones
  std::uint64_t commands = 0;    // frames a node addressed to it (bind, control, speed, ...)
  std::optional<bool> bound;     // from its last valid heartbeat
  std::optional<dalvane::protocol::StatusReport> status;  // its last valid status frame
  std::optional<dalvane::VehicleErrors> errors;           // its last error report
};

struct Traffic {
  std::uint64_t data_frames = 0;  // standard and extended, from anyone
  std::uint64_t error_frames = 0;
  std::vector<std::string> bus_errors;  // distinct words, in the order first seen
  std::vector<ChassisSeen> chassis;     // in the order of their first frame
};

// Counts and decodes one frame as read from the socket (data, remote or error frame).
void observe(Traffic& traffic, const can_frame& frame);

// The chassis the node would take: the first with a valid heartbeat and a model the node knows.
const ChassisSeen* main_chassis(const Traffic& traffic);

}  // namespace doctor
