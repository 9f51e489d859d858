// The four topic tasks: odometry and vehicle state out, velocity commands and control requests in.
#include "src/topics/ros_handler.hpp"

#include <algorithm>
#include <array>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "can_utils/socketcan_utils.hpp"
#include "crash_report/crash_report.hpp"
#include "crash_report/utf8.hpp"
#include "ros_interface/ros1/ros1.hpp"
#include "ros_interface/ros1/transform_broadcaster.hpp"
#include "src/chassis/kinematics.hpp"
#include "src/console/operator_text.hpp"
#include "src/topics/periodic_ticker.hpp"
#include "src/chassis/protocol.hpp"
#include "src/console/ros_log.hpp"
#include "src/link/runtime.hpp"
#include "src/link/send_report.hpp"

namespace dalvane {
namespace {

constexpr auto kVehicleStatePeriod = std::chrono::milliseconds(100);
constexpr std::size_t kCovarianceSize = 36;
constexpr auto kClearErrorRetryFor = std::chrono::milliseconds(100);
constexpr auto kClearErrorRetryEvery = std::chrono::milliseconds(10);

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
    if (what.starts_with('[')) {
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

void append_bool(std::string& out, const std::optional<ChassisStatus>& status,
                 bool ChassisStatus::*member) {
  if (!status) {
    out += "null";
  } else {
    out += (*status).*member ? "true" : "false";
  }
}

void append_u8(std::string& out, std::string_view key, std::uint8_t value) {
  out += '"';
  out += key;
  out += "\":";
  out += std::to_string(value);
}

// Row-major 6x6 with the given diagonal.
std::vector<double> diagonal_covariance(const std::array<double, 6>& diagonal) {
  std::vector<double> covariance(kCovarianceSize, 0.0);
  for (std::size_t i = 0; i < diagonal.size(); ++i) covariance[i * 7] = diagonal[i];
  return covariance;
}

[[noreturn]] void fatal_ros_error(const RosError& error,
                                  std::source_location where = std::source_location::current()) {
  crash_report::fatal("RosError: " + error.text, where);
}

// Named locals, not temporaries inside co_await (GCC 12, see src/README.md).
template <class Msg>
asio::awaitable<Publisher<Msg>> create_publisher(std::string topic) {
  auto creating = Publisher<Msg>::create(std::move(topic));
  auto created = co_await std::move(creating);
  if (!created) fatal_ros_error(created.error());
  co_return std::move(*created);
}

template <class Msg>
asio::awaitable<Subscriber<Msg>> create_subscriber(std::string topic) {
  auto creating = Subscriber<Msg>::create(std::move(topic));
  auto created = co_await std::move(creating);
  if (!created) fatal_ros_error(created.error());
  co_return std::move(*created);
}

// A bus that refuses frames gets a short while to take this one-shot frame again. False when it
// never did.
asio::awaitable<bool> send_clear_error(can_utils::CanLink& link, can_utils::ExtendedFrame frame) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto give_up_at = MonoClock::now() + kClearErrorRetryFor;
  for (;;) {
    const can_utils::SendOutcome outcome = co_await can_utils::send_frame(link, frame);
    if (outcome == can_utils::SendOutcome::sent) {
      refusal_episodes().accepted();
      co_return true;
    }
    const bool last = MonoClock::now() >= give_up_at;
    refusal_episodes().refused(last);
    if (last) co_return false;
    timer.expires_after(kClearErrorRetryEvery);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

std::expected<VehicleControl, std::string> decode_vehicle_control(std::string_view text) {
  // The reader would skip a byte order mark; a request is plain JSON text.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected("a byte order mark is not allowed before the JSON document");
  }
  // The reader takes a NUL byte for the end of the input and would accept whatever follows it.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    const auto before = text.substr(0, nul);
    const auto line_start = before.rfind('\n');
    const auto line = std::ranges::count(before, '\n') + 1;
    const auto column = nul - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
    return std::unexpected("parse error at line " + std::to_string(line) + ", column " +
                           std::to_string(column) + ": a NUL character is not allowed");
  }
  VehicleControlReader reader;
  const char* const end = text.data() + text.size();
  const bool ok = nlohmann::json::sax_parse(IgnoringInput(text.data(), end, &reader),
                                            IgnoringInput(end, end, &reader), &reader,
                                            nlohmann::json::input_format_t::json, true, false);
  if (!ok || !reader.error.empty()) {
    return std::unexpected(reader.error.empty() ? std::string("invalid JSON") : reader.error);
  }
  return reader.result;
}

std::optional<can_utils::ExtendedFrame> apply_vehicle_control(SharedVehicleState& state,
                                                              const VehicleControl& request) {
  std::optional<can_utils::ExtendedFrame> clear_error_frame;
  if (request.clear_error) {
    if (!state.id) return std::nullopt;
    if (*request.clear_error) {
      clear_error_frame = protocol::encode_clear_error(state.id->model, state.id->number);
    }
  }
  if (request.brake) state.control_target.brake = *request.brake;
  if (request.mode) state.control_target.mode = *request.mode;
  return clear_error_frame;
}

std::string vehicle_state_json(const SharedVehicleState& snapshot) {
  const auto& status = snapshot.chassis_status;
  std::string out;
  out.reserve(256);
  out += "{\"alarm\":";
  append_bool(out, status, &ChassisStatus::alarm);
  out += ",\"break\":";
  append_bool(out, status, &ChassisStatus::brake);
  out += ",\"mode\":";
  if (status) {
    out += '"';
    out += to_string(status->mode);
    out += '"';
  } else {
    out += "null";
  }
  out += ",\"battery_voltage\":";
  if (snapshot.battery_voltage && std::isfinite(*snapshot.battery_voltage)) {
    out += format_double(*snapshot.battery_voltage);
  } else {
    out += "null";
  }
  out += ",\"vehicle_errors\":";
  if (const auto& errors = snapshot.vehicle_errors) {
    out += '{';
    append_u8(out, "motor_error", errors->motor_error);
    out += ',';
    append_u8(out, "driver_error", errors->driver_error);
    out += ',';
    append_u8(out, "communication_error", errors->communication_error);
    out += ',';
    append_u8(out, "other_error", errors->other_error);
    out += ',';
    append_u8(out, "power_error", errors->power_error);
    out += '}';
  } else {
    out += "null";
  }
  out += ",\"id\":";
  if (const auto& id = snapshot.id) {
    out += '{';
    append_u8(out, "class", id->class_);
    out += ',';
    append_u8(out, "model", id->model);
    out += ',';
    append_u8(out, "number", id->number);
    out += '}';
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

Odometry build_odometry(const SharedVehicleState& snapshot,
                        std::chrono::system_clock::time_point stamp, const OdomSettings& settings) {
  return build_odometry(OdomSample{snapshot.pose, snapshot.measured_velocity, stamp}, settings);
}

Odometry build_odometry(const OdomSample& sample, const OdomSettings& settings) {
  Odometry odom;
  odom.header.seq = 0;  // the client library numbers the messages
  odom.header.stamp = sample.stamp;
  odom.header.frame_id = settings.frame_id;
  odom.child_frame_id = settings.child_frame_id;
  const auto& pose = sample.pose;
  odom.pose.position = {pose.x, pose.y, pose.z};
  odom.pose.orientation = {pose.qx, pose.qy, pose.qz, pose.qw};
  odom.pose.covariance = diagonal_covariance(settings.pose_covariance_diagonal);
  const auto& velocity = sample.velocity;
  odom.twist.linear = {velocity.linear_x, velocity.linear_y, 0.0};
  odom.twist.angular = {0.0, 0.0, velocity.angular_z};
  odom.twist.covariance = diagonal_covariance(settings.twist_covariance_diagonal);
  return odom;
}

namespace {

// What publishes /odom once the publisher exists. It runs on roscpp's network thread, which the
// beat's push wakes: the thread that writes a publication's bytes builds and publishes it too, in
// one turn, so no worker of ours wakes per message. A slow publication there delays roscpp's
// network work, never the beat.
struct OdomPublishing {
  OdomSamples& samples;
  OdomSettings settings;
  Publisher<Odometry> publisher;
  std::optional<ros1::BlockingTransformBroadcaster> broadcaster;

  // Every queued sample, oldest first, back to back.
  void publish_queued() const {
    while (const auto sample = samples.try_pop()) {
      const auto message = build_odometry(*sample, settings);
      if (auto sent = publisher.publish_now(message); !sent) fatal_ros_error(sent.error());
      if (broadcaster) {
        // The stamp was checked by the publication above.
        auto error = runtime::blocking_section([&] { return broadcaster->send(message); });
        if (error) fatal_ros_error(*error);
      }
    }
  }
};

}  // namespace

asio::awaitable<void> odom_publisher(OdomSamples& samples, OdomSettings settings) {
  auto creating = create_publisher<Odometry>("/odom");
  auto publisher = co_await std::move(creating);
  std::optional<ros1::BlockingTransformBroadcaster> broadcaster;
  if (settings.publish_tf) {
    auto job = [] { return ros1::BlockingTransformBroadcaster::create(); };
    auto created = co_await runtime::run_blocking(std::move(job));
    if (auto* error = std::get_if<RosError>(&created)) fatal_ros_error(*error);
    broadcaster.emplace(std::move(std::get<ros1::BlockingTransformBroadcaster>(created)));
  }
  // Both live as long as the process, like the samples: the beat may wake them until the end.
  auto* publishing = new OdomPublishing{samples, std::move(settings), std::move(publisher),
                                        std::move(broadcaster)};
  ros1::on_network_thread([publishing] { publishing->publish_queued(); });
  samples.set_waker(ros1::wake_network_thread);
  // For the samples queued while the publisher was being created. The beat sends none before the
  // first odometry step.
  ros1::wake_network_thread();
}

asio::awaitable<void> vehicle_state_publisher(SharedState& state) {
  const auto executor = co_await asio::this_coro::executor;
  PeriodicTicker ticker(executor, kVehicleStatePeriod);
  auto creating = create_publisher<std::string>("/vehicle_state");
  auto publisher = co_await std::move(creating);
  for (;;) {
    co_await ticker.tick();
    const SharedVehicleState snapshot = co_await state.snapshot();
    const std::string text = vehicle_state_json(snapshot);
    if (auto sent = co_await publisher.publish(text); !sent) fatal_ros_error(sent.error());
  }
}

asio::awaitable<void> cmd_vel_subscriber(SharedState& state) {
  auto creating = create_subscriber<Twist>("/cmd_vel");
  auto subscriber = co_await std::move(creating);
  for (;;) {
    const Twist twist = co_await subscriber.receive();
    auto guard = co_await state.lock();
    // Time and velocity under one acquisition, so no reader sees one without the other.
    guard->last_cmd_vel_time = MonoClock::now();
    guard->cmd_velocity = {twist.linear.x, twist.linear.y, twist.angular.z};
  }
}

asio::awaitable<void> vehicle_control_subscriber(SharedState& state, std::string device) {
  const auto executor = co_await asio::this_coro::executor;
  auto link = can_utils::open_can_link(executor, device);
  if (!link) {
    const std::string reason = link.error().message();
    crash_report::fatal(
        message("failed-to-open-can-device", {{"device", device}, {"reason", reason}}));
  }
  // This link only sends. Without an empty filter list the kernel would queue a copy of every
  // frame on the bus for it, pin a full receive buffer that nobody reads, and then count a drop
  // per frame.
  if (const std::error_code error = can_utils::set_filters(**link, {})) {
    crash_report::fatal(
        message("failed-to-open-can-device", {{"device", device}, {"reason", error.message()}}));
  }
  auto creating = create_subscriber<std::string>("/vehicle_control");
  auto subscriber = co_await std::move(creating);
  for (;;) {
    const std::string text = co_await subscriber.receive();
    const auto request = decode_vehicle_control(text);
    if (!request) {
      ros_log(ros1::LogLevel::error,
              "Failed to decode vehicle control message: " + text + " because " + request.error());
      continue;
    }
    std::optional<can_utils::ExtendedFrame> frame;
    {
      auto guard = co_await state.lock();
      frame = apply_vehicle_control(*guard, *request);
    }
    // Sent after the lock is released: the chassis' identity, which addresses the frame, never
    // changes once set, and a bus that refuses frames must not hold up the other tasks.
    if (frame && !co_await send_clear_error(**link, *frame)) {
      ros_log(ros1::LogLevel::error, translate("clear-error-frame-dropped"));
    }
  }
}

}  // namespace dalvane
