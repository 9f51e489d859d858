// The CAN handler: waits for the first chassis with a known robot model, makes it the main chassis,
// narrows the socket to its frames, and then runs the beat that keeps the shared state and the
// odometry current from its frames and drives it.
#include "src/link/can_handler.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "can_utils/socketcan_utils.hpp"
#include "can_utils/types.hpp"
#include "crash_report/crash_report.hpp"
#include "src/chassis/kinematics.hpp"
#include "src/console/formatting.hpp"
#include "src/console/operator_text.hpp"
#include "src/console/ros_log.hpp"
#include "src/link/beat_clock.hpp"
#include "src/link/periodic_state_checker.hpp"
#include "src/link/send_report.hpp"

namespace dalvane {

namespace {

using namespace std::chrono_literals;

constexpr auto kDiscoveryLimit = 3s;
constexpr auto kRunningLimit = 1s;

// Relaxed: a count, not a synchronisation point.
std::atomic<std::uint64_t> g_frames_received{0};

bool from_main_chassis(const can_utils::ExtendedFrame& frame, const MainChassis& main) {
  return protocol::frame_class(frame) == protocol::kChassisClass &&
         protocol::frame_model(frame) == main.model && protocol::frame_number(frame) == main.number;
}

// The model of a user-supplied file; an unreadable or invalid file is fatal.
KinematicModel user_kinematic_model(const std::string& path) {
  print_line(message("trying-to-read-user-provided-kinematic-model", {{"path", path}}),
             Colour::yellow, Stream::out);
  auto parsed = read_kinematic_model_file(path);
  if (!parsed) {
    crash_report::fatal(
        message("failed-to-load-config-file", {{"file", path}, {"reason", parsed.error()}}));
  }
  print_line(
      message("overriding-default-kinematic-model", {{"model_str", printable_form(*parsed)}}),
      Colour::yellow, Stream::out);
  return *parsed;
}

// Confirmation: the texts first, then one critical section, so nobody sees the id without the
// kinematic model.
void confirm_main_chassis(SharedState& state, const MainChassis& main, const RobotModelEntry& entry,
                          const std::optional<std::string>& model_file) {
  print_line(message("main-chassis-confirmed", {{"type_name", entry.display_name},
                                                {"type_num", format_code(main.model)},
                                                {"number", format_code(main.number)}}),
             Colour::green, Stream::out);
  KinematicModel model = entry.model;
  print_line(message("default-kinematic-model", {{"model_str", printable_form(model)}}),
             Colour::green, Stream::out);
  ros_log(ros1::LogLevel::info, coloured(translate("vehicle-ready-to-use"), Colour::green));
  if (model_file) model = user_kinematic_model(*model_file);

  state.with([&](SharedVehicleState& s) {
    s.last_can_read_frame_time = MonoClock::now();
    s.id = ChassisId{protocol::kChassisClass, main.model, main.number};
    s.kinematic_model = model;
  });
}

// One "no-can-message-for-too-long" per `limit` of silence; a data frame starts the count anew.
class SilenceWatch {
 public:
  SilenceWatch(MonoClock::duration limit, MonoTime from) : limit_(limit), from_(from) {}
  void heard(MonoTime at) { from_ = std::max(from_, at); }
  void check(MonoTime now) {
    if (now - from_ < limit_) return;
    ros_log(ros1::LogLevel::warn, translate("no-can-message-for-too-long"));
    from_ = now;
  }

 private:
  MonoClock::duration limit_;
  MonoTime from_;
};

// The outcome of one beat's look at the queued frames during discovery.
struct Discovered {
  MainChassis main;
  std::size_t next_frame;  // the first frame of the batch after the heartbeat
};

std::optional<Discovered> look_for_heartbeat(can_utils::ReceiveBatch::Frames frames,
                                             const RobotModelTable& table, SilenceWatch& silence) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    silence.heard(frames[i].time);
    const auto frame = can_utils::from_raw(frames[i].frame);
    if (!frame || protocol::frame_class(*frame) != protocol::kChassisClass ||
        !protocol::decode_heartbeat(*frame)) {
      continue;
    }
    const std::uint8_t model = protocol::frame_model(*frame);
    if (!lookup_model(table, model)) {
      print_line(message("unknown-model", {{"model", format_code(model)}}), Colour::yellow,
                 Stream::err);
      continue;
    }
    return Discovered{MainChassis{model, protocol::frame_number(*frame)}, i + 1};
  }
  return std::nullopt;
}

// The frames of a beat that the socket could not take yet (its send buffer full), with the mode
// warning that follows a control frame. At the next beat they go first, but only those that are
// still what that beat sends; the rest are dropped and counted with the frames the bus refused,
// so a chassis that comes back is never sent a stale bind, control or speed frame.
class Deferred {
 public:
  // This beat's frames replace the deferred ones; a deferred frame the beat sends again keeps its
  // place and its warning.
  void replace(const TickDecision& decision) {
    std::array<Frame, kCapacity> next{};
    std::size_t n = 0;
    for (const auto& frame : decision.frames) {
      const bool control = frame.frame_type() == protocol::frame_type::kControl;
      next[n++] = {frame, control && decision.mode_warning.has_value()};
    }
    for (std::size_t i = 0; i < count_; ++i) {
      bool again = false;
      for (std::size_t k = 0; k < n; ++k) {
        if (next[k].frame == items_[i].frame) {
          again = true;
          // There is one control frame a beat at most, so one warning text.
          if (items_[i].warn && !next[k].warn && !decision.mode_warning) next[k].warn = true;
        }
      }
      if (!again) refusal_episodes().refused(true);
    }
    if (decision.mode_warning) warning_ = *decision.mode_warning;
    items_ = next;
    count_ = n;
  }
  // Nothing is sent this beat: every deferred frame is dropped.
  void drop_all() {
    for (std::size_t i = 0; i < count_; ++i) refusal_episodes().refused(true);
    count_ = 0;
  }
  // Sends in order until the socket is full; what is left waits for the next beat.
  void send(ChassisSender& sender) {
    std::size_t sent = 0;
    for (; sent < count_; ++sent) {
      const Frame& f = items_[sent];
      const can_utils::SendOutcome outcome = sender.send(f.frame);
      if (outcome == can_utils::SendOutcome::would_block) break;
      // A frame the bus refuses is dropped: the next beat sends a fresh one.
      report_send(outcome);
      // The mismatch is reported right after the control frame that tries to correct it.
      if (f.warn) ros_log(ros1::LogLevel::warn, warning_);
    }
    for (std::size_t i = sent; i < count_; ++i) items_[i - sent] = items_[i];
    count_ -= sent;
  }

 private:
  static constexpr std::size_t kCapacity = TickFrames::kCapacity;
  struct Frame {
    can_utils::ExtendedFrame frame;
    bool warn;  // the mode warning follows it
  };
  std::array<Frame, kCapacity> items_{};
  std::size_t count_ = 0;
  std::string warning_;
};

// The running phase. `pending` holds frames already taken from the socket, the rest of the batch
// that carried the confirming heartbeat. Returns once `stop` is set.
void beat_loop(SharedState& state, const std::shared_ptr<ChassisSender>& sender, MainChassis main,
               OdomSamples* odom, can_utils::ReceiveBatch& batch, BeatClock& clock,
               can_utils::ReceiveBatch::Frames pending, const std::atomic<bool>& stop,
               const SpeedLimitParams& speed_params) {
  const SharedVehicleState start = state.snapshot();
  if (!start.id) crash_report::fatal("periodic_state_checker runs without an id");
  if (!start.last_can_read_frame_time) crash_report::fatal("last_can_read_frame_time is none");
  if (!start.kinematic_model) crash_report::fatal("kinematic_model is none after confirmation");
  arm_safe_stop(sender, protocol::encode_speed_command(main.model, main.number, std::nullopt));

  // The locale is fixed before any thread runs, so the text can be looked up once.
  const std::string offline_text = translate("device-offline");
  MonoTime last_mode_warning = MonoClock::now();
  FrameDispatch dispatch(main, *start.kinematic_model, start.pose);
  SilenceWatch silence(kRunningLimit, MonoClock::now());
  Deferred deferred;
  // Only when asked for: without limits and with the usual timeout the commands go as they came.
  std::optional<SpeedShaping> speed;
  if (has_any_limit(speed_params.limits) ||
      speed_params.cmd_vel_timeout != SpeedLimitParams{}.cmd_vel_timeout) {
    speed.emplace(SpeedShaping{SpeedLimiter(speed_params.limits), speed_params.cmd_vel_timeout});
  }
  const auto take = [&](can_utils::ReceiveBatch::Frames frames) {
    for (const auto& f : frames) {
      dispatch.take(f.frame, f.time);
      silence.heard(f.time);
    }
    g_frames_received.fetch_add(frames.size(), std::memory_order_relaxed);
  };
  // Every frame queued on the socket.
  const auto take_queued = [&] {
    for (bool more = true; more;) {
      more = batch.receive(sender->socket());
      if (batch.device_gone()) sender->device_lost();
      take(batch.frames());
    }
  };

  dispatch.step();
  take(pending);
  for (bool first = true; !stop.load(std::memory_order_relaxed); first = false) {
    if (!first) {
      clock.wait();
      take_queued();
    }

    SharedVehicleState snapshot;
    MonoTime now;
    state.with([&](SharedVehicleState& s) {
      // Read with the lock held: a frame or command stored while the lock was awaited is not
      // newer than the clock the decision is made on.
      now = MonoClock::now();
      dispatch.apply(s, now);
      snapshot = s;
    });
    if (!first) clock.ran(now);
    silence.check(now);
    const TickDecision decision =
        decide_tick(snapshot, now, last_mode_warning, speed ? &*speed : nullptr);
    if (speed) note_speed_limits(decision.limited);
    if (decision.offline) {
      deferred.drop_all();
      print_line(offline_text, Colour::yellow, Stream::err);
    } else {
      deferred.replace(decision);
      deferred.send(*sender);
    }
    if (odom == nullptr) continue;
    // Frames that came in while the beat decided and sent go into its /odom sample, not a period
    // later; the next beat writes them into the record and decides on them.
    take_queued();
    if (dispatch.odometry_started()) {
      odom->push(
          OdomSample{dispatch.pose(), dispatch.velocity(), std::chrono::system_clock::now()});
    }
  }
}

// The beat thread's whole life: discovery, confirmation, the running phase.
void chassis_link_thread(SharedState& state, const std::shared_ptr<ChassisSender>& sender,
                         const std::optional<std::string>& kinematic_model_file, OdomSamples* odom,
                         const SpeedLimitParams& speed) {
  const RobotModelTable table = build_robot_model_table();
  can_utils::ReceiveBatch batch;
  BeatClock clock;
  SilenceWatch silence(kDiscoveryLimit, MonoClock::now());
  std::optional<Discovered> found;
  while (!found) {
    clock.wait();
    for (bool more = true; more && !found;) {
      more = batch.receive(sender->socket());
      if (batch.device_gone()) sender->device_lost();
      found = look_for_heartbeat(batch.frames(), table, silence);
    }
    const MonoTime now = MonoClock::now();
    clock.ran(now);
    if (!found) silence.check(now);
  }

  confirm_main_chassis(state, found->main, *lookup_model(table, found->main.model),
                       kinematic_model_file);

  const can_filter filter =
      can_utils::filter_from_id(protocol::kChassisClass, found->main.model, found->main.number);
  if (const std::error_code error = can_utils::set_filters(sender->socket(), &filter, 1)) {
    crash_report::fatal(error.message());
  }
  static const std::atomic<bool> never{false};
  beat_loop(state, sender, found->main, odom, batch, clock, batch.frames().from(found->next_frame),
            never, speed);
}

}  // namespace

FrameDispatch::FrameDispatch(MainChassis main, KinematicModel model, OdomPose pose)
    : main_(main), model_(model), ackerman_(is_ackerman(model)), pose_(pose) {}

void FrameDispatch::take(const can_frame& raw, MonoTime time) {
  const auto frame = can_utils::from_raw(raw);
  if (frame && from_main_chassis(*frame, main_)) {
    frame_time_ = time;
    if (const auto bound = protocol::decode_heartbeat(*frame)) {
      heartbeat_ = *bound;
    } else if (const auto report = protocol::decode_status(*frame)) {
      status_ = *report;
    } else {
      switch (frame->frame_type()) {
        case protocol::frame_type::kMotionFeedback:
          velocity_ = protocol::decode_motion_feedback(*frame, ackerman_);
          measured_ = true;
          break;
        case protocol::frame_type::kWheelA:
          store_wheel_frame_a(odometry_, *frame);
          break;
        case protocol::frame_type::kWheelB:
          store_wheel_frame_b(odometry_, *frame);
          break;
        case protocol::frame_type::kErrorReport:
          errors_ = protocol::decode_error_report(*frame);
          break;
        default:
          break;
      }
    }
  }
  step();
}

void FrameDispatch::step() {
  const auto step = compute_step(odometry_, model_);
  if (!step) return;
  integrate(pose_, check_step(*step));
  stepped_ = true;
  started_ = true;
}

void FrameDispatch::apply(SharedVehicleState& state, MonoTime now) {
  if (frame_time_) state.last_can_read_frame_time = *std::exchange(frame_time_, std::nullopt);
  if (heartbeat_) state.heartbeat_flag = *std::exchange(heartbeat_, std::nullopt);
  if (status_) {
    state.chassis_status = status_->status;
    state.battery_voltage = status_->battery_voltage;
    status_.reset();
  }
  if (std::exchange(measured_, false)) state.measured_velocity = velocity_;
  if (errors_) state.vehicle_errors = *std::exchange(errors_, std::nullopt);
  if (std::exchange(stepped_, false)) {
    state.last_odom_time = now;
    state.pose = pose_;
  }
}

std::uint64_t frames_received() { return g_frames_received.load(std::memory_order_relaxed); }

void run_chassis_link(SharedState& state, std::shared_ptr<ChassisSender> sender, MainChassis main,
                      OdomSamples* odom, const std::atomic<bool>& stop,
                      const SpeedLimitParams& speed) {
  can_utils::ReceiveBatch batch;
  BeatClock clock;
  beat_loop(state, sender, main, odom, batch, clock, batch.frames(), stop, speed);
}

void start_can_handler(SharedState& state, const std::string& device,
                       std::optional<std::string> kinematic_model_file, OdomSamples* odom,
                       const SpeedLimitParams& speed) {
  auto opened = can_utils::open_can_socket(device);
  if (!opened) {
    crash_report::fatal(message("failed-to-open-can-device",
                                {{"device", device}, {"reason", opened.error().message()}}));
  }
  auto sender = std::make_shared<ChassisSender>(std::move(*opened), device);
  print_line(translate("wait-for-heartbeat"), Colour::green, Stream::out);
  // Signals stay blocked in the new thread: it inherits the caller's mask, set in main. When the
  // thread cannot be started, std::thread throws and start-up ends through the crash hook.
  std::thread([&state, sender, model_file = std::move(kinematic_model_file), odom, speed] {
    pthread_setname_np(pthread_self(), "dv-beat");
    try {
      chassis_link_thread(state, sender, model_file, odom, speed);
    } catch (...) {
      crash_report::fatal_from_exception(std::current_exception());
    }
  }).detach();
}

}  // namespace dalvane
