// A mobile robot chassis on a SocketCAN interface, for running the node, its tests and a robot
// builder's stack without a robot: heartbeats with the bind flag, status, motion feedback, wheel
// travel and error reports, driven by the node's bind, control, speed and clear-error frames.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "can_utils/socketcan_utils.hpp"
#include "can_utils/types.hpp"
#include "common/text.hpp"
#include "src/chassis/kinematics.hpp"
#include "src/chassis/protocol.hpp"
#include "src/chassis/records.hpp"
#include "src/console/formatting.hpp"
#include "tools/chassis_sim_model.hpp"

namespace {

using can_utils::ExtendedFrame;
using dalvane::ControlMode;
using dalvane::MonoClock;
using dalvane::MonoTime;
using dalvane::Velocity3;
namespace frame_type = dalvane::protocol::frame_type;

// Puts one or more simulated chassis on a CAN interface and lets a node bind to them and drive
// them. Received frames change only a chassis' stored state (binding, mode, brake, errors, latest
// speed command); a timed step turns that state into motion, and the other timed tasks encode what
// they find into frames. The receive loop and the timed tasks are coroutines on one io_context run
// by one thread, so they share the chassis objects without locks. The chassis must all exist
// before the tasks start, and the main one must be first in the list.
constexpr std::string_view kProgram = "dalvane_chassis_sim";

// The defaults quoted in this text are typed by hand and repeat the initialisers in Options, so a
// change to one needs the same change in the other. The text is written out with fwrite, so a
// percent sign in it needs no escaping.
constexpr std::string_view kUsage = R"(Usage: dalvane_chassis_sim --device IFACE [options]

Plays a mobile robot chassis on a SocketCAN interface (for example a vcan interface), so that the
dalvane node can run without a robot.

The chassis sends heartbeats (bind flag 0 until it receives a bind request addressed to it, then 1),
status frames (mode and brake as set by control frames), motion feedback, wheel frames A and B
(cumulative wheel travel in millimetres from integrating the received speed commands through the
model's inverse kinematics) and error reports. Speed commands are obeyed only while bound, in
CanBusControl mode and with the brake released; a command older than the command timeout counts as
zero. A clear-error frame clears the reported errors. Frames of other chassis and malformed
payloads are ignored.

Options:
  --device IFACE            CAN interface to use (required)
  --model CODE              robot model code, decimal or 0x-hex (default 5); must be in the node's
                            robot model table unless --allow-unknown-model
  --allow-unknown-model     allow a code outside the table (e.g. 4); it moves like a two-wheel
                            differential chassis with 0.2 m track
  --number N                chassis number, decimal or 0x-hex (default 0xC3)
  --initial-mode MODE       Standby, RemoteControl, CanBusControl, FollowControl or 0-3
                            (default Standby)
  --hold-remote             report RemoteControl and ignore control frames (remote controller on)
  --drive-path              drive a scripted path by itself, as a person with the remote controller
                            would (straight, turning and, for mecanum, sideways legs; repeats),
                            ignoring speed commands; it starts 1 s after the chassis is bound, so
                            the node's odometry and the ground truth start from the same pose
  --drive-path-laps N       drive the path N times, then stand still (default 0: for ever)
  --errors A,B,C,D,E        start with these error codes (motor, driver, communication, other,
                            power), e.g. --errors 3,0,0,0,0
  --battery-voltage V       reported battery voltage (default 24.0)
  --command-timeout S       age at which a speed command counts as zero (default 0.25)
  --max-steering-angle RAD  Ackerman steering limit (default 0.6)
  --lag S                   follow what the wheels are asked (speed commands, the scripted path,
                            a stop) with a first-order lag of time constant S seconds, so that
                            starts and stops take time, e.g. --lag 0.3 (default 0: at once)
  --wheel-counter-start N   initial value of every wheel counter (default 0; e.g. 2147483000 to
                            see the counters wrap)
  --heartbeat-hz HZ         heartbeat rate (default 10; 0 sends none)
  --status-hz HZ            status frame rate (default 100; 0 sends none)
  --motion-hz HZ            motion feedback rate (default 100; 0 sends none)
  --wheel-hz HZ             wheel frame rate, also the simulation step (default 100; 0 sends none
                            and steps at 100 Hz)
  --error-hz HZ             error report rate (default 10; 0 sends none)
  --silent-after S          stop sending and receiving S seconds after start (cable unplugged) ...
  --silent-for S            ... for S seconds (default 3), then carry on
  --second-chassis M:N      also play a chassis of model M and number N on the same bus (at rest,
                            answering its own frames); may be repeated
  --second-chassis-delay S  the second chassis starts sending S seconds after start (default 0)
  --truth-file PATH         write the ground truth (JSON) to PATH every status period (at most
                            20 times a second) and at exit
  --print-truth             print the ground truth as a "truth {...}" line as often
  --status-interval S       seconds between status lines (default 1; 0 prints none)
  --duration S              exit (status 0) after S seconds
  --verbose                 print every frame sent ("tx") and received ("rx"), candump-style
  --help                    print this text

Ground truth: the body pose (x, y, yaw) integrated from the same steps the wheel frames carry, the
way the node integrates its odometry (each step rotated by the heading at its end), so /odom can be
compared with it. The truth is one JSON object: time (seconds since start), wall_time (seconds
since the epoch, the clock of candump's and ROS's timestamps), model, number, x, y
(m), yaw (rad, unwrapped), linear_x, linear_y (m/s), angular_z (rad/s), steps (simulation steps so
far), wheels (the four counters of the latest wheel frames), bound, mode, brake, errors, silent,
and path ({"segment": name, "lap": n} with --drive-path, else null).

The node zeroes per-step displacements with |dx| or |dy| below 0.5 mm and
|dtheta| below 0.001 rad. With whole-millimetre wheel counters the differential and Ackerman kinds
never make such a step. A mecanum chassis can (down to 0.25 mm and 0.00057 rad) when its wheels'
millimetre steps differ: 0.13 m/s forward with 0.07 m/s sideways and 0.1 rad/s at the default
100 Hz leaves /odom's yaw about 15% short. Below 0.15 m/s or 0.35 rad/s on a mecanum chassis,
lower --wheel-hz (50 or 20) when /odom has to follow the truth closely.

Exits with status 0 on SIGINT or SIGTERM, or after --duration. Arguments of the form name:=value
(added by roslaunch) are ignored.
)";

// Identity of an extra chassis. Everything else comes from the shared Options: rates, initial
// mode, hold-remote, battery voltage, steering limit and counter start apply to it too, while the
// error codes, the silent window and the scripted drive belong to the main chassis alone.
struct SecondChassis {
  std::uint8_t model;
  std::uint8_t number;
};

struct Options {
  std::string device;
  unsigned model = 5;
  unsigned number = 0xC3;
  bool allow_unknown_model = false;
  ControlMode initial_mode = ControlMode::Standby;
  bool hold_remote = false;
  bool drive_path = false;
  unsigned drive_path_laps = 0;
  dalvane::VehicleErrors errors;
  double battery_voltage = 24.0;
  double command_timeout = 0.25;
  double max_steering_angle = 0.6;
  double lag = 0.0;
  std::int32_t wheel_counter_start = 0;
  double heartbeat_hz = 10.0;
  double status_hz = 100.0;
  double motion_hz = 100.0;
  // Zero stops only the wheel frames. The simulation still has to move, so run then steps it at
  // 100 Hz.
  double wheel_hz = 100.0;
  double error_hz = 10.0;
  // Without a value the chassis never goes silent; a value of 0 is different and makes it silent
  // from the very start.
  std::optional<double> silent_after;
  double silent_for = 3.0;
  std::vector<SecondChassis> second;
  double second_delay = 0.0;
  std::string truth_file;
  bool print_truth = false;
  double status_interval = 1.0;
  std::optional<double> duration;
  bool verbose = false;
};

// Not derived from std::exception, so a handler has to name this type to catch it, as main does.
struct UsageError {
  std::string message;
};

// Decimal, or hexadecimal with a 0x prefix; whole text, within [0, max].
std::optional<unsigned long long> parse_unsigned(std::string_view text, unsigned long long max) {
  int base = 10;
  // The prefix counts only when something follows it: a bare "0x" stays decimal, strtoull stops at
  // the x, and the end check below rejects it.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // strtoull would accept a sign and turn "-1" into a huge value. The test comes after the prefix
  // is removed, so "0x-5" is refused as well.
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  const std::string s(text);
  char* end = nullptr;
  // strtoull reports overflow through errno but never resets it on success, so a value left by an
  // earlier call would look like a failure here.
  errno = 0;
  const unsigned long long value = std::strtoull(s.c_str(), &end, base);
  if (errno != 0 || end != s.c_str() + s.size() || value > max) return std::nullopt;
  return value;
}

// Whole text as a finite number. strtod also understands "inf" and "nan", which the isfinite test
// turns away, so callers need to check only their own range.
std::optional<double> parse_number(std::string_view text) {
  const std::string s(text);
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(s.c_str(), &end);
  if (s.empty() || errno != 0 || end != s.c_str() + s.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<ControlMode> parse_mode(std::string_view text) {
  std::string lower;
  // tolower is undefined for negative values other than EOF, and a plain char may be negative,
  // hence the detour through unsigned char.
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "0" || lower == "standby") return ControlMode::Standby;
  if (lower == "1" || lower == "remotecontrol" || lower == "remote") {
    return ControlMode::RemoteControl;
  }
  if (lower == "2" || lower == "canbuscontrol" || lower == "can") return ControlMode::CanBusControl;
  if (lower == "3" || lower == "followcontrol" || lower == "follow") {
    return ControlMode::FollowControl;
  }
  return std::nullopt;
}

// Takes one to five comma-separated codes of 0 to 255 and fills the rest with zeros: "3" gives
// 3,0,0,0,0 and "3,7" gives 3,7,0,0,0. An empty field fails in parse_unsigned, so "3,,1" and a
// trailing comma are rejected.
std::optional<dalvane::VehicleErrors> parse_errors(std::string_view text) {
  std::vector<std::uint8_t> codes;
  while (true) {
    const auto comma = text.find(',');
    // Without a further comma, find returns npos and substr then yields the whole rest, so the
    // last code needs no separate case.
    const auto code = parse_unsigned(text.substr(0, comma), 255);
    if (!code) return std::nullopt;
    codes.push_back(static_cast<std::uint8_t>(*code));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (codes.size() > 5) return std::nullopt;
  codes.resize(5, 0);
  return dalvane::VehicleErrors{codes[0], codes[1], codes[2], codes[3], codes[4]};
}

// The options, or nothing when --help was asked for. Throws UsageError.
std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  bool have_device = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.find(":=") != std::string_view::npos) continue;  // roslaunch's remappings
    std::optional<std::string_view> inline_value;
    if (dalvane::starts_with(arg, "--")) {
      if (const auto eq = arg.find('='); eq != std::string_view::npos) {
        inline_value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
      }
    }
    auto value = [&]() -> std::string_view {
      if (inline_value) return *inline_value;
      if (i + 1 >= argc) throw UsageError{std::string(arg) + " needs a value"};
      return argv[++i];
    };
    auto bad = [&](std::string_view v) {
      return UsageError{"invalid value for " + std::string(arg) + ": '" + std::string(v) + "'"};
    };
    auto rate = [&]() {
      const auto v = value();
      const auto hz = parse_number(v);
      if (!hz || *hz < 0.0 || *hz > 10000.0) throw bad(v);
      return *hz;
    };
    auto seconds = [&]() {
      const auto v = value();
      const auto s = parse_number(v);
      if (!s || *s < 0.0) throw bad(v);
      return *s;
    };
    auto flag = [&]() {
      if (inline_value) throw UsageError{std::string(arg) + " takes no value"};
    };

    if (arg == "--help" || arg == "-h") {
      return std::nullopt;
    } else if (arg == "--device") {
      o.device = std::string(value());
      have_device = !o.device.empty();
    } else if (arg == "--model") {
      const auto v = value();
      const auto code = parse_unsigned(v, 255);
      if (!code) throw bad(v);
      o.model = static_cast<unsigned>(*code);
    } else if (arg == "--number") {
      const auto v = value();
      const auto n = parse_unsigned(v, 255);
      if (!n) throw bad(v);
      o.number = static_cast<unsigned>(*n);
    } else if (arg == "--allow-unknown-model") {
      flag();
      o.allow_unknown_model = true;
    } else if (arg == "--initial-mode") {
      const auto v = value();
      const auto mode = parse_mode(v);
      if (!mode) throw bad(v);
      o.initial_mode = *mode;
    } else if (arg == "--hold-remote") {
      flag();
      o.hold_remote = true;
    } else if (arg == "--drive-path") {
      flag();
      o.drive_path = true;
    } else if (arg == "--drive-path-laps") {
      const auto v = value();
      const auto laps = parse_unsigned(v, 1000000);
      if (!laps) throw bad(v);
      o.drive_path_laps = static_cast<unsigned>(*laps);
    } else if (arg == "--errors") {
      const auto v = value();
      const auto errors = parse_errors(v);
      if (!errors) throw bad(v);
      o.errors = *errors;
    } else if (arg == "--battery-voltage") {
      const auto v = value();
      const auto volts = parse_number(v);
      if (!volts || *volts < 0.0 || *volts > 6553.5) throw bad(v);
      o.battery_voltage = *volts;
    } else if (arg == "--command-timeout") {
      o.command_timeout = seconds();
    } else if (arg == "--max-steering-angle") {
      const auto v = value();
      const auto angle = parse_number(v);
      if (!angle || *angle < 0.0 || *angle >= 1.5) throw bad(v);
      o.max_steering_angle = *angle;
    } else if (arg == "--lag") {
      o.lag = seconds();
    } else if (arg == "--wheel-counter-start") {
      const auto v = value();
      const auto n = parse_number(v);
      if (!n || *n != std::trunc(*n) || *n < -2147483648.0 || *n > 2147483647.0) throw bad(v);
      o.wheel_counter_start = static_cast<std::int32_t>(*n);
    } else if (arg == "--heartbeat-hz") {
      o.heartbeat_hz = rate();
    } else if (arg == "--status-hz") {
      o.status_hz = rate();
    } else if (arg == "--motion-hz") {
      o.motion_hz = rate();
    } else if (arg == "--wheel-hz") {
      o.wheel_hz = rate();
    } else if (arg == "--error-hz") {
      o.error_hz = rate();
    } else if (arg == "--silent-after") {
      o.silent_after = seconds();
    } else if (arg == "--silent-for") {
      o.silent_for = seconds();
    } else if (arg == "--second-chassis") {
      const auto v = value();
      const auto colon = v.find(':');
      if (colon == std::string_view::npos) throw bad(v);
      const auto model = parse_unsigned(v.substr(0, colon), 255);
      const auto number = parse_unsigned(v.substr(colon + 1), 255);
      if (!model || !number) throw bad(v);
      o.second.push_back({static_cast<std::uint8_t>(*model), static_cast<std::uint8_t>(*number)});
    } else if (arg == "--second-chassis-delay") {
      o.second_delay = seconds();
    } else if (arg == "--truth-file") {
      o.truth_file = std::string(value());
    } else if (arg == "--print-truth") {
      flag();
      o.print_truth = true;
    } else if (arg == "--status-interval") {
      o.status_interval = seconds();
    } else if (arg == "--duration") {
      o.duration = seconds();
    } else if (arg == "--verbose") {
      flag();
      o.verbose = true;
    } else {
      throw UsageError{"unknown argument '" + std::string(arg) + "'"};
    }
  }
  if (!have_device) throw UsageError{"--device is required"};
  return o;
}

// Model codes and chassis numbers as the node prints them.
std::string hex_code(unsigned value) {
  return dalvane::format_code(static_cast<std::uint8_t>(value));
}

double seconds_between(MonoTime from, MonoTime to) {
  return std::chrono::duration<double>(to - from).count();
}

// The cast cuts off any fraction of a clock tick; 0.01 s becomes 10 ms.
MonoClock::duration to_duration(double seconds) {
  return std::chrono::duration_cast<MonoClock::duration>(std::chrono::duration<double>(seconds));
}

// One simulated chassis: its identity, what the node made of it, and its motion.
class SimChassis {
 public:
  SimChassis(std::uint8_t model, std::uint8_t number, dalvane::KinematicModel kinematics,
             const Options& options, MonoTime start, bool main)
      : model_(model),
        number_(number),
        options_(options),
        start_(start),
        main_(main),
        motion_(std::move(kinematics), dalvane::sim::MotionLimits{options.max_steering_angle},
                options.wheel_counter_start),
        path_(dalvane::sim::scripted_path(motion_.model())),
        last_step_(start) {
    // Holding the remote controller wins over --initial-mode. As receive then ignores control
    // frames, the mode stays RemoteControl for the whole run.
    status_.mode = options.hold_remote ? ControlMode::RemoteControl : options.initial_mode;
    if (main_) errors_ = options.errors;
  }

  std::uint8_t model() const { return model_; }
  std::uint8_t number() const { return number_; }
  const dalvane::sim::ChassisMotion& motion() const { return motion_; }
  std::uint64_t steps() const { return steps_; }

  // Compares the class, model and number bytes of the identifier. A bind request has to repeat the
  // same three values in its payload, which receive checks separately.
  bool addressed(const ExtendedFrame& f) const {
    return f.id[0] == dalvane::protocol::kChassisClass && f.id[1] == model_ && f.id[2] == number_;
  }

  // Only the main chassis goes silent, so a second chassis can keep the bus busy meanwhile.
  bool silent(MonoTime now) const {
    if (!main_ || !options_.silent_after) return false;
    const double t = seconds_between(start_, now);
    // The window includes its start and excludes its end: with --silent-after 5 and the default
    // length of 3, the chassis is silent from 5.0 s up to but not including 8.0 s.
    return t >= *options_.silent_after && t < *options_.silent_after + options_.silent_for;
  }

  void receive(const ExtendedFrame& f, MonoTime now) {
    if (silent(now)) return;
    switch (f.frame_type()) {
      case frame_type::kBindRequest: {
        const auto& d = f.bytes;
        if (f.len >= 4 && d[0] == dalvane::protocol::kChassisClass && d[1] == model_ &&
            d[2] == number_ && d[3] == 0x01 && !bound_) {
          bound_ = true;
          bound_at_ = now;
        }
        break;
      }
      case frame_type::kClearError:
        if (f.len >= 1 && f.bytes[0] == 0xCC) errors_ = {};
        break;
      case frame_type::kControl:
        if (options_.hold_remote) break;
        if (const auto target = dalvane::protocol::decode_control(f)) {
          status_.mode = target->mode;
          status_.brake = target->brake;
          status_.aux_flag_1 = target->aux_flag_1;
          status_.aux_flag_2 = target->aux_flag_2;
        }
        break;
      case frame_type::kSpeedCommand:
        if (f.len >= 6) {
          command_ = dalvane::protocol::decode_speed_command(f);
          command_time_ = now;
        }
        break;
      default:
        break;
    }
  }

  struct PathPosition {
    std::string_view segment;  // "waiting" before the drive, "done" after the last lap
    // Counts from 0 while driving. In the "done" state it equals the number of laps asked for.
    unsigned lap = 0;
    Velocity3 velocity;
  };

  // Derives the place in the drive from the clock alone, so it can be asked at any moment without
  // storing progress. Time starts one second after the first bind request. On a 15 s path, 33 s
  // after binding gives t = 32, which is lap 2 (the third) and 2 s into its first segment.
  PathPosition path_position(MonoTime now) const {
    if (!bound_at_) return {"waiting", 0, {}};
    const double t = seconds_between(*bound_at_, now) - 1.0;
    if (t < 0.0) return {"waiting", 0, {}};
    const double lap_seconds = dalvane::sim::path_seconds(path_);
    // The cap keeps the quotient within the range of a 32-bit unsigned, since converting a larger
    // double would be undefined.
    const auto lap = static_cast<unsigned>(std::min(t / lap_seconds, 4e9));
    if (options_.drive_path_laps > 0 && lap >= options_.drive_path_laps) {
      return {"done", options_.drive_path_laps, {}};
    }
    // Takes the total time, not the time within the lap, because path_segment_at wraps it to one
    // lap itself.
    const auto& segment = dalvane::sim::path_segment_at(path_, t);
    return {segment.name, lap, segment.velocity};
  }

  bool drives_path() const { return main_ && options_.drive_path; }

  // What the wheels are asked to do now.
  Velocity3 wanted_velocity(MonoTime now) const {
    // The brake comes first, so it stops the scripted drive as well as commanded motion. The
    // drive's clock runs on meanwhile, and releasing the brake resumes at the segment due by then.
    if (status_.brake) return {};
    // The scripted drive skips the mode and command checks below, which is why it also works with
    // --hold-remote. Before binding, path_position itself returns zero speed.
    if (drives_path()) return path_position(now).velocity;
    if (!bound_ || status_.mode != ControlMode::CanBusControl || !command_time_) return {};
    // The comparison includes equality, so a timeout of 0 makes every command stale at once.
    if (seconds_between(*command_time_, now) >= options_.command_timeout) return {};
    return command_;
  }

  void step(MonoTime now) {
    const double dt = seconds_between(last_step_, now);
    followed_ = dalvane::sim::lagged_velocity(followed_, wanted_velocity(now), dt, options_.lag);
    motion_.advance(followed_, dt);
    last_step_ = now;
    ++steps_;
  }

  ExtendedFrame heartbeat() const {
    return dalvane::protocol::encode_heartbeat(model_, number_, bound_);
  }

  ExtendedFrame status() const {
    auto status = status_;
    // The alarm is worked out for each frame and not stored, so the first status frame after a
    // clear-error frame already shows it gone.
    status.alarm = errors_ != dalvane::VehicleErrors{};
    return dalvane::protocol::encode_status(model_, number_, status, options_.battery_voltage);
  }

  // Reports the velocity the chassis made of its orders in the latest step, not the command: a
  // sideways command to a differential chassis comes back as zero.
  ExtendedFrame motion_feedback() const {
    auto f = dalvane::protocol::encode_motion_feedback(model_, number_, motion_.velocity());
    if (dalvane::is_ackerman(motion_.model())) {
      // An Ackerman chassis reports its yaw rate in bytes 6-7 and its steering angle (mrad) in
      // bytes 4-5, which the node must not read as a yaw rate.
      const auto angle = static_cast<std::int16_t>(std::lround(motion_.steering_angle() * 1000.0));
      // Low byte first. The detour through an unsigned 16-bit value keeps the bit pattern of a
      // negative angle: 0.6 rad is 600, or 0x0258, sent as 58 02, and -0.6 rad is 0xFDA8, sent as
      // A8 FD.
      f.bytes[4] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(angle) & 0xFF);
      f.bytes[5] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(angle) >> 8);
    }
    return f;
  }

  std::vector<ExtendedFrame> wheel_frames() const {
    std::vector<ExtendedFrame> frames{dalvane::protocol::encode_wheel_frame(
        model_, number_, frame_type::kWheelA, motion_.wheel(0), motion_.wheel(1))};
    // Only a two-wheel differential chassis stops at frame A; the other kinds send wheels 3 and 4
    // in frame B.
    if (dalvane::sim::wheel_frame_count(motion_.model()) > 1) {
      frames.push_back(dalvane::protocol::encode_wheel_frame(model_, number_, frame_type::kWheelB,
                                                             motion_.wheel(2), motion_.wheel(3)));
    }
    return frames;
  }

  ExtendedFrame error_report() const {
    return dalvane::protocol::encode_error_report(model_, number_, errors_);
  }

  // The latest command that is still fresh, regardless of binding, mode and brake. In the status
  // line it can therefore differ from zero while the speed is zero, which shows that commands
  // arrive but are not obeyed.
  Velocity3 command(MonoTime now) const {
    if (!command_time_ || seconds_between(*command_time_, now) >= options_.command_timeout) {
      return {};
    }
    return command_;
  }

  std::string truth_json(MonoTime now) const {
    const auto& p = motion_.pose();
    const auto& v = motion_.velocity();
    std::string path = "null";
    if (drives_path()) {
      const auto position = path_position(now);
      path = "{\"segment\":\"" + std::string(position.segment) +
             "\",\"lap\":" + std::to_string(position.lap) + "}";
    }
    // The wall clock too, so the truth lines up with candump's kernel timestamps and ROS times.
    const double wall =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    char buf[960];
    std::snprintf(buf, sizeof buf,
                  "{\"time\":%.6f,\"wall_time\":%.6f,\"model\":%u,\"number\":%u,"
                  "\"x\":%.17g,\"y\":%.17g,\"yaw\":%.17g,"
                  "\"linear_x\":%.17g,\"linear_y\":%.17g,\"angular_z\":%.17g,\"steps\":%llu,"
                  "\"wheels\":[%d,%d,%d,%d],\"bound\":%s,\"mode\":\"%s\",\"brake\":%s,"
                  "\"errors\":[%u,%u,%u,%u,%u],\"silent\":%s,\"path\":%s}",
                  seconds_between(start_, now), wall, model_, number_, p.x, p.y, p.yaw, v.linear_x,
                  v.linear_y, v.angular_z, static_cast<unsigned long long>(steps_),
                  motion_.wheel(0), motion_.wheel(1), motion_.wheel(2), motion_.wheel(3),
                  bound_ ? "true" : "false", std::string(dalvane::to_string(status_.mode)).c_str(),
                  status_.brake ? "true" : "false", errors_.motor_error, errors_.driver_error,
                  errors_.communication_error, errors_.other_error, errors_.power_error,
                  silent(now) ? "true" : "false", path.c_str());
    return buf;
  }

  std::string status_line(MonoTime now) const {
    const auto& p = motion_.pose();
    const auto& v = motion_.velocity();
    const auto c = command(now);
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "chassis %s/%s %s: bound=%s mode=%s brake=%s errors=%u,%u,%u,%u,%u "
                  "pose x=%+.3f y=%+.3f yaw=%+.3f speed vx=%+.3f vy=%+.3f wz=%+.3f "
                  "cmd vx=%+.3f vy=%+.3f wz=%+.3f%s",
                  hex_code(model_).c_str(), hex_code(number_).c_str(),
                  std::string(dalvane::kind_name(motion_.model())).c_str(), bound_ ? "yes" : "no",
                  std::string(dalvane::to_string(status_.mode)).c_str(),
                  status_.brake ? "on" : "off", errors_.motor_error, errors_.driver_error,
                  errors_.communication_error, errors_.other_error, errors_.power_error, p.x, p.y,
                  p.yaw, v.linear_x, v.linear_y, v.angular_z, c.linear_x, c.linear_y, c.angular_z,
                  silent(now) ? " (silent)" : "");
    return buf;
  }

 private:
  std::uint8_t model_, number_;
  const Options& options_;
  MonoTime start_;
  bool main_;
  dalvane::sim::ChassisMotion motion_;
  std::vector<dalvane::sim::PathSegment> path_;
  MonoTime last_step_;
  std::uint64_t steps_ = 0;
  bool bound_ = false;
  std::optional<MonoTime> bound_at_;
  dalvane::ChassisStatus status_;
  dalvane::VehicleErrors errors_;
  Velocity3 command_;
  std::optional<MonoTime> command_time_;
  Velocity3 followed_;  // what the wheels do, behind wanted_velocity by the lag
};

// The one loop of the simulator: it waits in poll for a frame, a stop signal or the next
// periodic send, whichever comes first, and does what came in program order.
class Simulator {
 public:
  Simulator(const Options& options, can_utils::CanSocket socket, int signal_fd, MonoTime start)
      : options_(options), socket_(std::move(socket)), signal_fd_(signal_fd), start_(start) {}

  // Filled by run before any task starts. The front element is the main chassis, on which
  // write_truth relies. The tasks hold references to the chassis, which stay valid because each
  // one lives in its own allocation.
  std::vector<std::unique_ptr<SimChassis>>& chassis() { return chassis_; }

  // Calls make every period from start + offset on, and sends what it returns unless the
  // chassis is silent. A late tick does not cause a burst: the schedule restarts from now.
  void periodic(SimChassis& c, double hz, double offset_seconds,
                std::function<std::vector<ExtendedFrame>(MonoTime)> make) {
    periodic_.push_back(
        {&c, start_ + to_duration(offset_seconds), to_duration(1.0 / hz), std::move(make)});
  }

  // Runs until a stop signal, or until `end` when given.
  void run(std::optional<MonoTime> end) {
    while (!stopping_) {
      run_due(MonoClock::now());
      if (stopping_) break;
      MonoTime wake = MonoTime::max();
      for (const auto& p : periodic_) wake = std::min(wake, p.next);
      if (end) {
        if (MonoClock::now() >= *end) break;
        wake = std::min(wake, *end);
      }
      wait(wake, POLLIN);
    }
  }

  void write_truth(MonoTime now) {
    const auto& main = *chassis_.front();
    const auto json = main.truth_json(now);
    if (options_.print_truth) std::printf("truth %s\n", json.c_str());
    if (!options_.truth_file.empty()) {
      // Replace the file whole, so a reader never sees half a document.
      const std::string temp = options_.truth_file + ".tmp";
      {
        // The inner block closes the stream before the rename below, so buffered text reaches the
        // temporary file first. A file that could not be opened also shows up in the stream test.
        std::ofstream out(temp, std::ios::trunc);
        out << json << '\n';
        if (!out) {
          report_truth_error();
          return;
        }
      }
      if (std::rename(temp.c_str(), options_.truth_file.c_str()) != 0) report_truth_error();
    }
  }

  void print_status(MonoTime now) {
    for (const auto& c : chassis_) std::printf("%s\n", c->status_line(now).c_str());
    std::fflush(stdout);
  }

 private:
  struct Periodic {
    SimChassis* chassis;
    MonoTime next;
    MonoClock::duration period;
    std::function<std::vector<ExtendedFrame>(MonoTime)> make;
  };

  // The periodic sends that are due, earliest first (in the order they were set up when due
  // together).
  void run_due(MonoTime now) {
    for (;;) {
      Periodic* due = nullptr;
      for (auto& p : periodic_) {
        if (p.next <= now && (due == nullptr || p.next < due->next)) due = &p;
      }
      if (due == nullptr || stopping_) return;
      const auto at = MonoClock::now();
      auto frames = due->make(at);
      if (!due->chassis->silent(at)) {
        for (const auto& f : frames) send(f);
      }
      due->next += due->period;
      if (due->next <= at) due->next = at + due->period;
    }
  }

  // Waits until `until` for the socket to become ready for `events`, taking the frames that came
  // in and noting a stop signal meanwhile. True when the socket is ready for `events`.
  bool wait(MonoTime until, short events) {
    for (;;) {
      pollfd fds[2] = {{socket_.fd(), static_cast<short>(events | POLLIN), 0},
                       {signal_fd_, POLLIN, 0}};
      timespec timeout{};
      timespec* limit = nullptr;
      if (until != MonoTime::max()) {
        const auto left = std::max(until - MonoClock::now(), MonoClock::duration::zero());
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        timeout.tv_sec = static_cast<std::time_t>(seconds.count());
        timeout.tv_nsec = static_cast<long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count());
        limit = &timeout;
      }
      const int n = ::ppoll(fds, 2, limit, nullptr);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        std::perror("dalvane_chassis_sim: poll");
        std::exit(1);
      }
      if (fds[1].revents != 0) {
        signalfd_siginfo info;
        if (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
          stopping_ = true;
        }
        return false;
      }
      if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) receive_all();
      if (events != POLLIN && (fds[0].revents & events) != 0) return true;
      if (events == POLLIN || n == 0 || MonoClock::now() >= until) return n != 0;
    }
  }

  void receive_all() {
    bool more;
    do {
      more = batch_.receive(socket_);
      for (const auto& received : batch_.frames()) {
        const auto frame = can_utils::from_raw(received.frame);
        if (!frame) continue;  // standard identifiers are not this protocol's
        if (options_.verbose) std::printf("rx %s\n", can_utils::candump_text(*frame).c_str());
        const auto now = MonoClock::now();
        for (auto& c : chassis_) {
          if (c->addressed(*frame)) c->receive(*frame, now);
        }
      }
    } while (more);
  }

  void send(const ExtendedFrame& frame) {
    if (options_.verbose) std::printf("tx %s\n", can_utils::candump_text(frame).c_str());
    // A full send buffer is waited out (taking frames meanwhile); a bus that refuses frames
    // (ENOBUFS: nobody acknowledges them) costs this one frame; the next period sends fresh
    // ones, as a chassis would.
    for (;;) {
      const can_utils::SendOutcome sent = can_utils::send_frame(socket_, frame);
      if (sent == can_utils::SendOutcome::would_block) {
        wait(MonoTime::max(), POLLOUT);
        if (stopping_) return;
        continue;
      }
      if (sent == can_utils::SendOutcome::sent) {
        episodes_.accepted();
      } else {
        episodes_.refused(true);
      }
      return;
    }
  }

  // Reports only the first failure, as the write is tried again every period and would otherwise
  // flood stderr.
  void report_truth_error() {
    if (!truth_error_reported_) {
      std::fprintf(stderr, "%s: cannot write the truth file %s\n", kProgram.data(),
                   options_.truth_file.c_str());
      truth_error_reported_ = true;
    }
  }

  const Options& options_;
  can_utils::CanSocket socket_;
  int signal_fd_;
  can_utils::ReceiveBatch batch_;
  can_utils::RefusalEpisodes episodes_{
      [] {
        std::fprintf(stderr,
                     "%s: the bus refuses frames; dropping them until it takes them again\n",
                     kProgram.data());
      },
      [](std::uint64_t dropped) {
        std::fprintf(stderr, "%s: the bus takes frames again; %llu were dropped\n", kProgram.data(),
                     static_cast<unsigned long long>(dropped));
      }};
  MonoTime start_;
  std::vector<std::unique_ptr<SimChassis>> chassis_;
  std::vector<Periodic> periodic_;
  bool stopping_ = false;
  bool truth_error_reported_ = false;
};

std::optional<dalvane::KinematicModel> kinematics_for(const dalvane::RobotModelTable& table,
                                                      unsigned code, bool allow_unknown) {
  if (const auto* entry = dalvane::lookup_model(table, static_cast<std::uint8_t>(code))) {
    return entry->model;
  }
  if (!allow_unknown) return std::nullopt;
  return dalvane::TwoWheelDifferentialModelData{0.2};
}

int run(const Options& options) {
  const auto table = dalvane::build_robot_model_table();
  const auto main_kinematics = kinematics_for(table, options.model, options.allow_unknown_model);
  if (!main_kinematics) {
    std::fprintf(stderr,
                 "%s: model code %s is not in the robot model table (use --allow-unknown-model)\n",
                 kProgram.data(), hex_code(options.model).c_str());
    return 2;
  }
  std::vector<dalvane::KinematicModel> second_kinematics;
  for (const auto& s : options.second) {
    const auto k = kinematics_for(table, s.model, options.allow_unknown_model);
    if (!k) {
      std::fprintf(stderr,
                   "%s: second chassis model code %s is not in the robot model table (use "
                   "--allow-unknown-model)\n",
                   kProgram.data(), hex_code(s.model).c_str());
      return 2;
    }
    second_kinematics.push_back(*k);
  }

  // SIGINT and SIGTERM end the loop through a descriptor it polls, never interrupting a call.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  if (::sigprocmask(SIG_BLOCK, &stop_signals, nullptr) != 0) {
    std::perror("dalvane_chassis_sim: sigprocmask");
    return 1;
  }
  const int signal_fd = ::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd < 0) {
    std::perror("dalvane_chassis_sim: signalfd");
    return 1;
  }

  auto socket = can_utils::open_can_socket(options.device);
  if (!socket) {
    std::fprintf(stderr, "%s: cannot open CAN device %s: %s\n", kProgram.data(),
                 options.device.c_str(), socket.error().message().c_str());
    return 1;
  }

  const auto start = MonoClock::now();
  Simulator sim(options, std::move(*socket), signal_fd, start);
  sim.chassis().push_back(std::make_unique<SimChassis>(static_cast<std::uint8_t>(options.model),
                                                       static_cast<std::uint8_t>(options.number),
                                                       *main_kinematics, options, start, true));
  for (std::size_t i = 0; i < options.second.size(); ++i) {
    sim.chassis().push_back(
        std::make_unique<SimChassis>(options.second[i].model, options.second[i].number,
                                     second_kinematics[i], options, start, false));
  }

  std::printf("%s: chassis %s/%s %s on %s%s%s\n", kProgram.data(), hex_code(options.model).c_str(),
              hex_code(options.number).c_str(),
              dalvane::printable_form(sim.chassis().front()->motion().model()).c_str(),
              options.device.c_str(), options.hold_remote ? ", remote controller on" : "",
              options.drive_path ? ", driving a scripted path once bound" : "");
  std::fflush(stdout);

  for (std::size_t i = 0; i < sim.chassis().size(); ++i) {
    SimChassis& c = *sim.chassis()[i];
    // The second chassis sends half a heartbeat period after the main one, so the main
    // chassis' heartbeat comes first on the bus.
    const double offset =
        i == 0 ? 0.0
               : options.second_delay + (options.heartbeat_hz > 0 ? 0.5 / options.heartbeat_hz : 0);
    auto one = [](ExtendedFrame f) { return std::vector<ExtendedFrame>{f}; };
    if (options.heartbeat_hz > 0) {
      sim.periodic(c, options.heartbeat_hz, offset,
                   [&c, one](MonoTime) { return one(c.heartbeat()); });
    }
    if (options.status_hz > 0) {
      sim.periodic(c, options.status_hz, offset, [&c, one](MonoTime) { return one(c.status()); });
    }
    if (options.motion_hz > 0) {
      sim.periodic(c, options.motion_hz, offset,
                   [&c, one](MonoTime) { return one(c.motion_feedback()); });
    }
    if (options.error_hz > 0) {
      sim.periodic(c, options.error_hz, offset,
                   [&c, one](MonoTime) { return one(c.error_report()); });
    }
    // The wheel period is also the simulation step, so every wheel frame carries one step and
    // the node integrates the same steps as the ground truth.
    const bool send_wheels = options.wheel_hz > 0;
    sim.periodic(c, send_wheels ? options.wheel_hz : 100.0, offset,
                 [&c, send_wheels](MonoTime now) {
                   c.step(now);
                   return send_wheels ? c.wheel_frames() : std::vector<ExtendedFrame>{};
                 });
  }
  if (!options.truth_file.empty() || options.print_truth) {
    // Every status period, but no more than 20 times a second: the file is replaced each time.
    const double hz = options.status_hz > 0 ? std::min(options.status_hz, 20.0) : 10.0;
    sim.periodic(*sim.chassis().front(), hz, 0.0, [&sim](MonoTime now) {
      sim.write_truth(now);
      return std::vector<ExtendedFrame>{};
    });
  }
  if (options.status_interval > 0) {
    sim.periodic(*sim.chassis().front(), 1.0 / options.status_interval, options.status_interval,
                 [&sim](MonoTime now) {
                   sim.print_status(now);
                   return std::vector<ExtendedFrame>{};
                 });
  }

  std::optional<MonoTime> end;
  if (options.duration) end = start + to_duration(*options.duration);
  sim.run(end);

  const auto now = MonoClock::now();
  sim.write_truth(now);
  sim.print_status(now);
  std::printf("%s: stopped\n", kProgram.data());
  std::fflush(stdout);
  return 0;
}

}  // namespace

// Holds the Options object for as long as run works with references to it. Bad arguments give
// status 2 and a message on stderr, while --help prints to stdout and gives 0.
int main(int argc, char** argv) {
  std::optional<Options> options;
  try {
    options = parse_options(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", kProgram.data(), e.message.c_str(),
                 kProgram.data());
    return 2;
  }
  if (!options) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }
  // Lines reach a pipe (a test, roslaunch) as they are printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return run(*options);
}
