// Decoding of what the doctor hears, with the node's own decoders.
#include "tools/doctor/traffic.hpp"

#include <algorithm>

#include "can_utils/linux_can.hpp"
#include "can_utils/types.hpp"
#include "src/chassis/kinematics.hpp"

namespace doctor {
namespace {

namespace protocol = dalvane::protocol;

ChassisSeen& chassis_for(Traffic& traffic, std::uint8_t model, std::uint8_t number) {
  const auto found =
      std::find_if(traffic.chassis.begin(), traffic.chassis.end(),
                   [&](const ChassisSeen& c) { return c.model == model && c.number == number; });
  if (found != traffic.chassis.end()) return *found;
  ChassisSeen seen;
  seen.model = model;
  seen.number = number;
  traffic.chassis.push_back(seen);
  return traffic.chassis.back();
}

}  // namespace

void observe(Traffic& traffic, const can_frame& frame) {
  if ((frame.can_id & CAN_ERR_FLAG) != 0) {
    ++traffic.error_frames;
    // Drivers add the counter flag to most error frames; the counters themselves are read from the
    // interface, so decode the class the flag rides on instead of calling the pair unknown.
    can_frame decoded = frame;
    if ((decoded.can_id & CAN_ERR_CNT) != 0 &&
        (decoded.can_id & CAN_ERR_MASK & ~CAN_ERR_CNT) != 0) {
      decoded.can_id &= ~static_cast<canid_t>(CAN_ERR_CNT);
    }
    const std::string word = can_utils::to_string(can_utils::decode_bus_error(decoded));
    if (std::find(traffic.bus_errors.begin(), traffic.bus_errors.end(), word) ==
        traffic.bus_errors.end()) {
      traffic.bus_errors.push_back(word);
    }
    return;
  }
  ++traffic.data_frames;
  if ((frame.can_id & CAN_RTR_FLAG) != 0) return;
  const auto extended = can_utils::from_raw(frame);
  if (!extended || protocol::frame_class(*extended) != protocol::kChassisClass) return;
  ChassisSeen& chassis =
      chassis_for(traffic, protocol::frame_model(*extended), protocol::frame_number(*extended));
  const std::uint8_t type = extended->frame_type();
  if (type < protocol::frame_type::kHeartbeat) {
    ++chassis.commands;
    return;
  }
  ++chassis.frames;
  if (type == protocol::frame_type::kHeartbeat) {
    if (const auto bound = protocol::decode_heartbeat(*extended)) {
      ++chassis.heartbeats;
      chassis.bound = *bound;
    }
  } else if (type == protocol::frame_type::kStatus) {
    if (const auto status = protocol::decode_status(*extended)) chassis.status = *status;
  } else if (type == protocol::frame_type::kErrorReport) {
    chassis.errors = protocol::decode_error_report(*extended);
  }
}

const ChassisSeen* main_chassis(const Traffic& traffic) {
  static const auto table = dalvane::build_robot_model_table();
  // The node takes the first heartbeat it reads; in order of first frame is the closest a summary
  // can tell.
  for (const auto& chassis : traffic.chassis) {
    if (chassis.heartbeats > 0 && dalvane::lookup_model(table, chassis.model) != nullptr) {
      return &chassis;
    }
  }
  return nullptr;
}

}  // namespace doctor
