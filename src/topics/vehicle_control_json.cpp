// The /vehicle_control request's grammar: a JSON object with "clear_error", "break" and "mode", or
// an array of the three, read on the JSON reader's events.
#include "src/topics/vehicle_control_json.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "crash_report/utf8.hpp"

namespace dalvane {
namespace {

enum class Field { none, clear_error, brake, mode };

std::string_view json_key(Field field) {
  switch (field) {
    case Field::clear_error:
      return "clear_error";
    case Field::brake:
      return "break";
    case Field::mode:
      return "mode";
    case Field::none:
      break;
  }
  return "";
}

Field field_for_key(std::string_view key) {
  if (key == "clear_error") return Field::clear_error;
  if (key == "break") return Field::brake;
  if (key == "mode") return Field::mode;
  return Field::none;
}

std::optional<ControlMode> mode_from_name(std::string_view name) {
  for (auto mode : {ControlMode::Standby, ControlMode::RemoteControl, ControlMode::CanBusControl,
                    ControlMode::FollowControl}) {
    if (to_string(mode) == name) return mode;
  }
  return std::nullopt;
}

std::string json_string(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A value met where one of the three members is read, described for an error message.
struct Value {
  enum class Kind { null, boolean, number, string, object, array };
  Kind kind;
  bool boolean = false;
  std::string text;  // the string's content, or the number's literal

  Value(Kind k, bool b = false, std::string t = {}) : kind(k), boolean(b), text(std::move(t)) {}

  std::string describe() const {
    switch (kind) {
      case Kind::null:
        return "null";
      case Kind::boolean:
        return boolean ? "true" : "false";
      case Kind::number:
        return "the number " + text;
      case Kind::string:
        return "the string " + json_string(text);
      case Kind::object:
        return "an object";
      case Kind::array:
        return "an array";
    }
    return "";
  }
};

// Streams the document once. nlohmann's DOM parser silently keeps one of duplicate keys, so the
// grammar is checked on the parser's events instead: that sees every key as written.
class VehicleControlReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  VehicleControl result;
  std::string error;

  // Whether the value or key the parser reads next belongs to a member that is ignored: a key at
  // the top level of an object (none of the three known keys holds what this input replaces),
  // the value of an unknown key, or anything inside such a value.
  bool ignoring() const {
    return depth_ > 1 || (depth_ == 1 && !top_is_array_ && pending_ == Field::none);
  }

  bool null() override { return scalar({Value::Kind::null}); }
  bool boolean(bool value) override { return scalar({Value::Kind::boolean, value}); }
  bool number_integer(number_integer_t value) override {
    return scalar({Value::Kind::number, false, std::to_string(value)});
  }
  bool number_unsigned(number_unsigned_t value) override {
    return scalar({Value::Kind::number, false, std::to_string(value)});
  }
  bool number_float(number_float_t, const string_t& literal) override {
    return scalar({Value::Kind::number, false, literal});
  }
  bool string(string_t& value) override { return scalar({Value::Kind::string, false, value}); }
  bool binary(binary_t&) override { return scalar({Value::Kind::array}); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      top_is_array_ = false;
    } else if (depth_ == 1 && !member({Value::Kind::object})) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool key(string_t& key) override {
    if (depth_ != 1) return true;
    pending_ = field_for_key(key);
    if (pending_ == Field::none) return true;
    auto& seen = seen_[static_cast<std::size_t>(pending_)];
    if (seen) return fail("duplicate key " + json_string(key));
    seen = true;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) {
      top_is_array_ = true;
    } else if (depth_ == 1 && !member({Value::Kind::array})) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    if (depth_ == 0 && top_is_array_ && elements_ != 3) {
      return fail("expected an array of exactly three elements (clear_error, break, mode), found " +
                  std::to_string(elements_));
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& exception) override {
    // Drop the library's "[json.exception.parse_error.101] " tag; keep position and reason.
    std::string_view what = exception.what();
    if (!what.empty() && what.front() == '[') {
      if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    // The reader quotes the bytes it last read, which can end inside a multi-byte character.
    return fail(crash_report::to_valid_utf8(what));
  }

 private:
  bool fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }

  bool scalar(const Value& value) {
    if (depth_ == 0) return top_level(value);
    if (depth_ == 1) return member(value);
    return true;  // inside a value that is ignored
  }

  bool top_level(const Value& value) {
    return fail("expected a JSON object or an array of three elements, found " + value.describe());
  }

  // A value directly inside the top-level object or array.
  bool member(const Value& value) {
    Field field = Field::none;
    if (top_is_array_) {
      static constexpr std::array kOrder{Field::clear_error, Field::brake, Field::mode};
      if (elements_ >= kOrder.size()) {
        return fail(
            "expected an array of exactly three elements (clear_error, break, mode), found more");
      }
      field = kOrder[elements_++];
    } else {
      field = std::exchange(pending_, Field::none);
    }
    if (field == Field::none || value.kind == Value::Kind::null) return true;

    if (field == Field::mode) {
      if (value.kind != Value::Kind::string) {
        return fail("invalid type for \"mode\": " + value.describe() +
                    ", expected a control mode name or null");
      }
      auto mode = mode_from_name(value.text);
      if (!mode) {
        return fail("unknown control mode " + json_string(value.text) +
                    ", expected one of \"Standby\", \"RemoteControl\", \"CanBusControl\", "
                    "\"FollowControl\"");
      }
      result.mode = *mode;
      return true;
    }
    if (value.kind != Value::Kind::boolean) {
      return fail("invalid type for \"" + std::string(json_key(field)) + "\": " + value.describe() +
                  ", expected true, false or null");
    }
    (field == Field::clear_error ? result.clear_error : result.brake) = value.boolean;
    return true;
  }

  int depth_ = 0;
  bool top_is_array_ = false;
  std::size_t elements_ = 0;
  Field pending_ = Field::none;
  std::array<bool, 4> seen_{};
};

// Length of the JSON number (RFC 8259 grammar, as the lexer reads it) that starts at `at`, or 0
// when none does.
std::size_t json_number_length(const char* at, const char* end) {
  const char* p = at;
  auto digits = [&] {
    const char* first = p;
    while (p != end && *p >= '0' && *p <= '9') ++p;
    return p != first;
  };
  if (p != end && *p == '-') ++p;
  if (p != end && *p == '0') {
    ++p;
  } else if (!digits()) {
    return 0;
  }
  if (p != end && *p == '.') {
    ++p;
    if (!digits()) return 0;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (!digits()) return 0;
  }
  return static_cast<std::size_t>(p - at);
}

// `\uD800` to `\uDFFF`: the escape of one half of a UTF-16 surrogate pair.
bool is_surrogate_escape(const char* at, const char* end) {
  if (end - at < 6 || at[0] != '\\' || at[1] != 'u' || (at[2] != 'd' && at[2] != 'D')) return false;
  const char third = at[3];
  const bool surrogate = (third >= '8' && third <= '9') || (third >= 'a' && third <= 'f') ||
                         (third >= 'A' && third <= 'F');
  return surrogate && std::isxdigit(static_cast<unsigned char>(at[4])) &&
         std::isxdigit(static_cast<unsigned char>(at[5]));
}

// The request as the JSON reader sees it. nlohmann's lexer refuses two things that are valid
// JSON: a number beyond the range of double ("number overflow") and the escape of a surrogate
// without its other half. Where the reader is ignoring (see VehicleControlReader::ignoring), whose
// values nobody looks at, the lexer is shown a stand-in of the same length instead: "0" and
// spaces for a number, \uFFFD for a surrogate escape. The stand-in changes only that value, so
// whatever else is wrong with the text is still found, at the same position; the three known
// members reach the lexer untouched and keep its strict rules. The choice is made when the lexer
// reads the first character of the number or escape: by then the reader has seen every token
// before it.
class IgnoringInput {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  IgnoringInput(const char* at, const char* end, const VehicleControlReader* reader)
      : at_(at), end_(end), reader_(reader) {}

  bool operator==(const IgnoringInput& other) const { return at_ == other.at_; }
  bool operator!=(const IgnoringInput& other) const { return at_ != other.at_; }

  char operator*() {
    if (stand_in_ == StandIn::none && !decided_) decide();
    decided_ = true;
    switch (stand_in_) {
      case StandIn::number:
        return stand_in_at_ == 0 ? '0' : ' ';
      case StandIn::surrogate:
        return "\\uFFFD"[stand_in_at_];
      case StandIn::none:
        break;
    }
    return *at_;
  }

  IgnoringInput& operator++() {
    if (stand_in_ != StandIn::none) {
      if (++stand_in_at_ == stand_in_length_) stand_in_ = StandIn::none;
      previous_ = '0';  // a number or the end of an escape: no number starts right after it
    } else {
      track(*at_);
    }
    ++at_;
    decided_ = false;
    return *this;
  }

 private:
  enum class StandIn { none, number, surrogate };

  void decide() {
    if (!reader_->ignoring()) return;
    if (in_string_) {
      if (!escaped_ && is_surrogate_escape(at_, end_)) start(StandIn::surrogate, 6);
      return;
    }
    // A number starts only where no number character precedes it: "--1" stays an error.
    static constexpr std::string_view kNumberChars = "+-.0123456789eE";
    if (kNumberChars.find(previous_) != std::string_view::npos) return;
    if (const auto length = json_number_length(at_, end_)) start(StandIn::number, length);
  }

  void start(StandIn kind, std::size_t length) {
    stand_in_ = kind;
    stand_in_at_ = 0;
    stand_in_length_ = length;
  }

  void track(char c) {
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
    } else if (c == '"') {
      in_string_ = true;
    }
    previous_ = c;
  }

  const char* at_;
  const char* end_;
  const VehicleControlReader* reader_;
  bool in_string_ = false;
  bool escaped_ = false;
  char previous_ = ' ';
  bool decided_ = false;
  StandIn stand_in_ = StandIn::none;
  std::size_t stand_in_at_ = 0;
  std::size_t stand_in_length_ = 0;
};

}  // namespace

Expected<VehicleControl, std::string> decode_vehicle_control(std::string_view text) {
  // The reader would skip a byte order mark; a request is plain JSON text.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    return unexpected(std::string("a byte order mark is not allowed before the JSON document"));
  }
  // The reader takes a NUL byte for the end of the input and would accept whatever follows it.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    const auto before = text.substr(0, nul);
    const auto line_start = before.rfind('\n');
    const auto line = std::count(before.begin(), before.end(), '\n') + 1;
    const auto column = nul - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
    return unexpected("parse error at line " + std::to_string(line) + ", column " +
                      std::to_string(column) + ": a NUL character is not allowed");
  }
  VehicleControlReader reader;
  const char* const end = text.data() + text.size();
  const bool ok = nlohmann::json::sax_parse(IgnoringInput(text.data(), end, &reader),
                                            IgnoringInput(end, end, &reader), &reader,
                                            nlohmann::json::input_format_t::json, true, false);
  if (!ok || !reader.error.empty()) {
    return unexpected(reader.error.empty() ? std::string("invalid JSON") : reader.error);
  }
  return reader.result;
}

}  // namespace dalvane
