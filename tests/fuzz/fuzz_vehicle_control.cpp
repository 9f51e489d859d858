// Fuzzes the /vehicle_control request decoder with any text. A second, independent reading of the
// request grammar on the JSON library's document model decides what must decode and to what, so a
// wrong acceptance, a wrong rejection or a wrong value is caught, not only a crash. What decodes
// must survive a round trip through both JSON forms, and applying it must change exactly what it
// asks for.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/protocol.hpp"
#include "src/ros_handler.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using dalvane::ControlMode;
using dalvane::VehicleControl;
using Json = nlohmann::json;

std::string to_json(const VehicleControl& request) {
  Json doc = Json::object();
  if (request.mode) doc["mode"] = std::string(dalvane::to_string(*request.mode));
  if (request.clear_error) doc["clear_error"] = *request.clear_error;
  if (request.brake) doc["break"] = *request.brake;
  return doc.dump();
}

std::string to_json_array(const VehicleControl& request) {
  Json doc = Json::array();
  doc.push_back(request.clear_error ? Json(*request.clear_error) : Json());
  doc.push_back(request.brake ? Json(*request.brake) : Json());
  doc.push_back(request.mode ? Json(std::string(dalvane::to_string(*request.mode))) : Json());
  return doc.dump();
}

// The request grammar read again: the verdict (nothing = must be rejected) and the values.
std::optional<VehicleControl> reference_decode(std::string_view text) {
  // The parser stops at a NUL byte as if the input ended there; a request never holds one.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // The document model keeps one of duplicate keys silently; count the three keys on the
  // parser's events instead.
  bool duplicate = false;
  std::vector<std::set<std::string>> keys;
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) keys.emplace_back();
    if (event == Json::parse_event_t::object_end) keys.pop_back();
    if (event == Json::parse_event_t::key && depth == 1) {
      const auto key = parsed.get<std::string>();
      if ((key == "mode" || key == "break" || key == "clear_error") &&
          !keys.back().insert(key).second) {
        duplicate = true;
      }
    }
    return true;
  };
  Json doc;
  try {
    doc = Json::parse(text.begin(), text.end(), callback);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  if (duplicate) return std::nullopt;

  Json clear_error, brake, mode;
  if (doc.is_object()) {
    if (doc.contains("clear_error")) clear_error = doc["clear_error"];
    if (doc.contains("break")) brake = doc["break"];
    if (doc.contains("mode")) mode = doc["mode"];
  } else if (doc.is_array() && doc.size() == 3) {
    clear_error = doc[0];
    brake = doc[1];
    mode = doc[2];
  } else {
    return std::nullopt;
  }
  VehicleControl out;
  if (!clear_error.is_null()) {
    if (!clear_error.is_boolean()) return std::nullopt;
    out.clear_error = clear_error.get<bool>();
  }
  if (!brake.is_null()) {
    if (!brake.is_boolean()) return std::nullopt;
    out.brake = brake.get<bool>();
  }
  if (!mode.is_null()) {
    if (!mode.is_string()) return std::nullopt;
    const auto name = mode.get<std::string>();
    static const std::pair<const char*, ControlMode> kModes[] = {
        {"Standby", ControlMode::Standby},
        {"RemoteControl", ControlMode::RemoteControl},
        {"CanBusControl", ControlMode::CanBusControl},
        {"FollowControl", ControlMode::FollowControl}};
    for (const auto& [known, value] : kModes) {
      if (name == known) out.mode = value;
    }
    if (!out.mode) return std::nullopt;
  }
  return out;
}

std::string describe(const std::optional<VehicleControl>& r) {
  if (!r) return "rejected";
  return to_json(*r);
}

void check_apply(const VehicleControl& request) {
  for (const bool confirmed : {false, true}) {
    dalvane::SharedVehicleState state;
    if (confirmed) state.id = dalvane::ChassisId{1, 0x05, 0xC3};
    state.control_target = {ControlMode::Standby, true, false, false};
    const auto before = state.control_target;
    const auto frame = dalvane::apply_vehicle_control(state, request);
    if (request.clear_error && !confirmed) {
      FUZZ_CHECK(!frame && state.control_target == before, "stored without a chassis");
      continue;
    }
    auto want = before;
    if (request.brake) want.brake = *request.brake;
    if (request.mode) want.mode = *request.mode;
    FUZZ_CHECK(state.control_target == want, "control target after " << to_json(request));
    FUZZ_CHECK(frame.has_value() == request.clear_error.value_or(false), "clear-error frame");
    if (frame) FUZZ_CHECK(*frame == dalvane::protocol::encode_clear_error(0x05, 0xC3), "frame");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto decoded = dalvane::decode_vehicle_control(text);
  const auto reference = reference_decode(text);
  FUZZ_CHECK(decoded.has_value() == reference.has_value() && (!decoded || *decoded == *reference),
             "decoded " << (decoded ? to_json(*decoded) : "error " + fuzz::quoted(decoded.error()))
                        << ", the grammar says " << describe(reference) << " for "
                        << fuzz::quoted(text));
  if (!decoded) {
    // The reason ends up in a log line; it must be readable text whenever the request was.
    FUZZ_CHECK(!decoded.error().empty(), "empty reason");
    FUZZ_CHECK(
        !fuzz::valid_utf8(text) || fuzz::valid_utf8(decoded.error()),
        "reason is not UTF-8: " << fuzz::quoted(decoded.error()) << " for " << fuzz::quoted(text));
    return 0;
  }
  for (const auto& form : {to_json(*decoded), to_json_array(*decoded)}) {
    const auto again = dalvane::decode_vehicle_control(form);
    FUZZ_CHECK(again && *again == *decoded, "round trip through " << form);
  }
  check_apply(*decoded);
  return 0;
}
