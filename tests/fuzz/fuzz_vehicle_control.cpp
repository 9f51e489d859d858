// Fuzzes the /vehicle_control request decoder with any text. A second, independent reading of the
// request grammar (JSON's grammar read here, the known members' values by the JSON library)
// decides what must decode and to what, so a wrong acceptance, a wrong rejection or a wrong value
// is caught, not only a crash. What decodes must survive a round trip through both JSON forms, and
// applying it must change exactly what it asks for.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "src/chassis/protocol.hpp"
#include "src/topics/ros_handler.hpp"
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

// JSON's grammar (RFC 8259) read without the JSON library, which refuses some valid JSON (numbers
// beyond double, escapes of half a surrogate pair): whether the text is one JSON value, and the raw
// text of the keys and values directly inside it.
class GrammarReader {
 public:
  struct Member {
    std::string_view key;  // as written, quotes included; empty in an array
    std::string_view value;
  };
  enum class Top { invalid, scalar, object, array };

  explicit GrammarReader(std::string_view text) : s_(text) {}

  Top read(std::vector<Member>& members) {
    skip_ws();
    Top top = Top::scalar;
    bool ok = false;
    if (at('{')) {
      top = Top::object;
      ok = container('}', &members);
    } else if (at('[')) {
      top = Top::array;
      ok = container(']', &members);
    } else {
      ok = value();
    }
    skip_ws();
    return ok && i_ == s_.size() ? top : Top::invalid;
  }

 private:
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }
  bool eat(char c) {
    if (!at(c)) return false;
    ++i_;
    return true;
  }
  void skip_ws() {
    while (at(' ') || at('\t') || at('\n') || at('\r')) ++i_;
  }

  bool value() {
    if (at('{')) return container('}', nullptr);
    if (at('[')) return container(']', nullptr);
    if (at('"')) return string();
    for (std::string_view word : {"true", "false", "null"}) {
      if (dalvane::starts_with(s_.substr(i_), word)) {
        i_ += word.size();
        return true;
      }
    }
    return number();
  }

  // An object (close '}') or an array (close ']'); members go to `out` when given.
  bool container(char close, std::vector<Member>* out) {
    ++i_;
    skip_ws();
    if (eat(close)) return true;
    for (;;) {
      skip_ws();
      Member member;
      if (close == '}') {
        const auto key_start = i_;
        if (!at('"') || !string()) return false;
        member.key = s_.substr(key_start, i_ - key_start);
        skip_ws();
        if (!eat(':')) return false;
        skip_ws();
      }
      const auto value_start = i_;
      if (!value()) return false;
      member.value = s_.substr(value_start, i_ - value_start);
      if (out) out->push_back(member);
      skip_ws();
      if (eat(close)) return true;
      if (!eat(',')) return false;
    }
  }

  bool string() {
    const auto start = ++i_;
    for (;;) {
      if (i_ >= s_.size()) return false;
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') break;
      if (c < 0x20) return false;
      ++i_;
      if (c != '\\') continue;
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k, ++i_) {
          if (i_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_]))) return false;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    const bool utf8 = fuzz::valid_utf8(s_.substr(start, i_ - start));
    ++i_;
    return utf8;
  }

  bool number() {
    eat('-');
    if (!digit()) return false;
    if (!eat('0')) {
      while (digit()) ++i_;
    }
    if (eat('.')) {
      if (!digit()) return false;
      while (digit()) ++i_;
    }
    if (eat('e') || eat('E')) {
      if (!eat('+')) eat('-');
      if (!digit()) return false;
      while (digit()) ++i_;
    }
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// The request grammar read again: the verdict (nothing = must be rejected) and the values. The
// three known members are read by the JSON library, with its strict rules; the rest only has to be
// valid JSON.
std::optional<VehicleControl> reference_decode(std::string_view text) {
  // The parser stops at a NUL byte as if the input ended there; a request never holds one.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (dalvane::starts_with(text, "\xEF\xBB\xBF")) return std::nullopt;
  std::vector<GrammarReader::Member> members;
  const auto top = GrammarReader(text).read(members);

  Json clear_error, brake, mode;
  auto known = [](std::string_view raw, Json& into) {
    try {
      into = Json::parse(raw);
      return true;
    } catch (const Json::exception&) {
      return false;
    }
  };
  if (top == GrammarReader::Top::object) {
    std::set<std::string> seen;
    for (const auto& member : members) {
      Json key;
      // A key the library cannot read (half a surrogate pair) is none of the three.
      if (!known(member.key, key)) continue;
      const auto name = key.get<std::string>();
      Json* slot = name == "clear_error" ? &clear_error
                   : name == "break"     ? &brake
                   : name == "mode"      ? &mode
                                         : nullptr;
      if (!slot) continue;
      if (!seen.insert(name).second || !known(member.value, *slot)) return std::nullopt;
    }
  } else if (top == GrammarReader::Top::array && members.size() == 3) {
    if (!known(members[0].value, clear_error) || !known(members[1].value, brake) ||
        !known(members[2].value, mode)) {
      return std::nullopt;
    }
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
    for (const auto& [known_mode, value] : kModes) {
      if (name == known_mode) out.mode = value;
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
