// The CAN handler: waits for the first chassis with a known robot model, makes it the main chassis,
// narrows the socket to its frames, and then runs the beat that keeps the shared state and the
// odometry current from its frames and drives it.
#include "src/link/can_handler.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "can_utils/socketcan_utils.hpp"
#include "can_utils/types.hpp"
#include "crash_report/crash_report.hpp"
#include "src/chassis/kinematics.hpp"
#include "src/console/operator_text.hpp"
#include "src/console/ros_log.hpp"
#include "src/link/periodic_state_checker.hpp"
#include "src/link/runtime.hpp"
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

// Confirmation, one critical section: nobody sees the id without the kinematic model.
asio::awaitable<void> confirm_main_chassis(SharedState& state, const MainChassis& main,
                                           const RobotModelEntry& entry,
                                           const std::optional<std::string>& model_file) {
  print_line(message("main-chassis-confirmed", {{"type_name", entry.display_name},
                                                {"type_num", format_code(main.model)},
                                                {"number", format_code(main.number)}}),
             Colour::green, Stream::out);

  auto guard = co_await state.lock();
  guard->last_can_read_frame_time = MonoClock::now();
  guard->id = ChassisId{protocol::kChassisClass, main.model, main.number};

  KinematicModel model = entry.model;
  print_line(message("default-kinematic-model", {{"model_str", printable_form(model)}}),
             Colour::green, Stream::out);
  ros_log(ros1::LogLevel::info, coloured(translate("vehicle-ready-to-use"), Colour::green));
  if (model_file) model = user_kinematic_model(*model_file);

  guard->kinematic_model = model;
}

// The beat's schedule: every runtime::kBeat on the process' grid, a late beat made up over the
// following ones (next_tick_time). The thread sleeps on the monotonic clock itself: a timer of the
// beat's io_context would cost a reactor and, per beat, its wait, two timer updates and several
// clock reads.
class BeatClock {
 public:
  BeatClock() {
    const auto now = MonoClock::now();
    const auto origin = runtime::beat_origin();
    due_ = origin + (now - origin) / runtime::kBeat * runtime::kBeat;
    scheduled_ = due_;
  }
  // Sleeps until the beat's time.
  void wait() const {
    const auto since_boot = scheduled_.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_boot);
    const timespec until{static_cast<std::time_t>(seconds.count()),
                         static_cast<long>((since_boot - seconds).count())};
    // MonoClock is CLOCK_MONOTONIC. The signals are blocked on this thread, so EINTR is only
    // defensive; the absolute time makes a retry exact.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
  }
  // Once per waited beat: schedules the next one from when this one `ran`. The beat passes the
  // time it decides on, read just before its sends, so a beat held up after waking counts as late
  // as its frames go out.
  void ran(MonoTime at) {
    due_ += runtime::kBeat;
    // The usual lateness as it was before this beat: its own lateness must not excuse itself.
    const MonoClock::duration late = at - scheduled_;
    scheduled_ = next_tick_time(due_, scheduled_, at, usual_);
    usual_ = usual_lateness(usual_, late);
  }

 private:
  MonoTime due_;
  MonoTime scheduled_;
  MonoClock::duration usual_{};
};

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

std::optional<Discovered> look_for_heartbeat(std::span<const can_utils::ReceivedFrame> frames,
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

// The frames of a tick that the socket could not take yet (its send buffer full): they go first
// at the next beat, in order. A few beats' worth at most; the oldest go beyond that.
class Unsent {
 public:
  static constexpr std::size_t kCapacity = 8;
  bool empty() const { return count_ == 0; }
  const can_utils::ExtendedFrame& front() const { return items_[head_]; }
  void pop() {
    head_ = (head_ + 1) % kCapacity;
    --count_;
  }
  void push(const can_utils::ExtendedFrame& frame) {
    if (count_ == kCapacity) pop();
    items_[(head_ + count_) % kCapacity] = frame;
    ++count_;
  }

 private:
  std::array<can_utils::ExtendedFrame, kCapacity> items_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

// The running phase. `pending` holds frames already taken from the socket, the rest of the batch
// that carried the confirming heartbeat.
asio::awaitable<void> beat_loop(SharedState& state, std::shared_ptr<ChassisSender> sender,
                                MainChassis main, OdomSamples* odom, can_utils::ReceiveBatch& batch,
                                BeatClock& clock,
                                std::span<const can_utils::ReceivedFrame> pending) {
  const auto executor = co_await asio::this_coro::executor;
  std::optional<KinematicModel> model;
  OdomPose pose;
  MonoTime last_mode_warning = MonoClock::now();
  {
    auto guard = co_await state.lock();
    model = guard->kinematic_model;
    pose = guard->pose;
    if (!guard->id) crash_report::fatal("periodic_state_checker runs without an id");
    if (!guard->last_can_read_frame_time) {
      crash_report::fatal("last_can_read_frame_time is none");
    }
  }
  if (!model) crash_report::fatal("kinematic_model is none after confirmation");
  arm_safe_stop(sender, protocol::encode_speed_command(main.model, main.number, std::nullopt));

  // The locale is fixed before any task runs, so the text can be looked up once.
  const std::string offline_text = translate("device-offline");
  FrameDispatch dispatch(main, *model, pose);
  SilenceWatch silence(kRunningLimit, MonoClock::now());
  Unsent unsent;
  const auto take = [&](std::span<const can_utils::ReceivedFrame> frames) {
    for (const auto& f : frames) {
      dispatch.take(f.frame, f.time);
      silence.heard(f.time);
    }
    g_frames_received.fetch_add(frames.size(), std::memory_order_relaxed);
  };
  // Every frame queued on the socket; true when there was one.
  const auto take_queued = [&] {
    bool any = false;
    for (bool more = true; more;) {
      more = batch.receive(sender->socket());
      any = any || !batch.frames().empty();
      take(batch.frames());
    }
    return any;
  };

  dispatch.step();
  take(pending);
  for (bool first = true;; first = false) {
    if (!first) {
      clock.wait();
      // The beat's io_context gets a turn between beats, so that stopping it ends its run. A post
      // from its own thread costs no system call, and nothing else is queued there.
      co_await asio::post(executor, asio::use_awaitable);
      take_queued();
    }

    SharedVehicleState snapshot;
    MonoTime now;
    {
      // The free lock without a coroutine frame; waiting for it costs one.
      auto guard = state.try_lock();
      if (!guard) {
        auto waited = co_await state.lock();
        guard.emplace(std::move(waited));
      }
      // Read with the lock held: a frame or command stored while the lock was awaited is not
      // newer than the clock the decision is made on.
      now = MonoClock::now();
      dispatch.apply(**guard, now);
      snapshot = **guard;
    }
    if (!first) clock.ran(now);
    silence.check(now);
    const TickDecision decision = decide_tick(snapshot, now, last_mode_warning);
    if (decision.offline) {
      print_line(offline_text, Colour::yellow, Stream::err);
    } else {
      for (const auto& frame : decision.frames) unsent.push(frame);
      bool warned = !decision.mode_warning;
      while (!unsent.empty()) {
        const can_utils::SendOutcome outcome = sender->send(unsent.front());
        if (outcome == can_utils::SendOutcome::would_block) break;
        // A frame the bus refuses is dropped: the next beat sends a fresh one.
        report_send(outcome);
        const bool control_sent = unsent.front().frame_type() == protocol::frame_type::kControl;
        unsent.pop();
        // The mismatch is reported right after the control frame that tries to correct it.
        if (control_sent && !warned) {
          ros_log(ros1::LogLevel::warn, *decision.mode_warning);
          warned = true;
        }
      }
    }
    if (odom == nullptr) continue;
    // Frames that came in while the beat decided and sent go into its /odom sample, not a period
    // later; the next beat decides on them.
    OdomSample sample{snapshot.pose, snapshot.measured_velocity, {}};
    bool odometry = snapshot.last_odom_time.has_value();
    if (take_queued()) {
      auto guard = state.try_lock();
      if (!guard) {
        auto waited = co_await state.lock();
        guard.emplace(std::move(waited));
      }
      dispatch.apply(**guard, MonoClock::now());
      sample.pose = (*guard)->pose;
      sample.velocity = (*guard)->measured_velocity;
      odometry = (*guard)->last_odom_time.has_value();
    }
    if (odometry) {
      sample.stamp = std::chrono::system_clock::now();
      odom->push(sample);
    }
  }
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
          measured_ = protocol::decode_motion_feedback(*frame, ackerman_);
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
}

void FrameDispatch::apply(SharedVehicleState& state, MonoTime now) {
  if (frame_time_) state.last_can_read_frame_time = *std::exchange(frame_time_, std::nullopt);
  if (heartbeat_) state.heartbeat_flag = *std::exchange(heartbeat_, std::nullopt);
  if (status_) {
    state.chassis_status = status_->status;
    state.battery_voltage = status_->battery_voltage;
    status_.reset();
  }
  if (measured_) state.measured_velocity = *std::exchange(measured_, std::nullopt);
  if (errors_) state.vehicle_errors = *std::exchange(errors_, std::nullopt);
  if (std::exchange(stepped_, false)) {
    state.last_odom_time = now;
    state.pose = pose_;
  }
}

std::uint64_t frames_received() { return g_frames_received.load(std::memory_order_relaxed); }

asio::awaitable<void> run_chassis_beat(SharedState& state, std::shared_ptr<ChassisSender> sender,
                                       MainChassis main, OdomSamples* odom) {
  auto batch = std::make_unique<can_utils::ReceiveBatch>();
  BeatClock clock;
  // Named, not a temporary inside co_await (GCC 12, see src/README.md).
  auto running = beat_loop(state, std::move(sender), main, odom, *batch, clock, {});
  co_await std::move(running);
}

asio::awaitable<void> can_handler(SharedState& state, std::string device,
                                  [[maybe_unused]] bool calc_odom_from_speed,
                                  std::optional<std::string> kinematic_model_file,
                                  OdomSamples* odom) {
  // Odometry always comes from the wheel readings; the flag has no effect here.
  auto opened = can_utils::open_can_socket(device);
  if (!opened) {
    crash_report::fatal(message("failed-to-open-can-device",
                                {{"device", device}, {"reason", opened.error().message()}}));
  }
  auto sender = std::make_shared<ChassisSender>(std::move(*opened));
  print_line(translate("wait-for-heartbeat"), Colour::green, Stream::out);

  const RobotModelTable table = build_robot_model_table();
  auto batch = std::make_unique<can_utils::ReceiveBatch>();
  const auto executor = co_await asio::this_coro::executor;
  BeatClock clock;
  SilenceWatch silence(kDiscoveryLimit, MonoClock::now());
  std::optional<Discovered> found;
  while (!found) {
    clock.wait();
    co_await asio::post(executor, asio::use_awaitable);  // as in beat_loop
    for (bool more = true; more && !found;) {
      more = batch->receive(sender->socket());
      found = look_for_heartbeat(batch->frames(), table, silence);
    }
    const MonoTime now = MonoClock::now();
    clock.ran(now);
    if (!found) silence.check(now);
  }

  auto confirming = confirm_main_chassis(
      state, found->main, *lookup_model(table, found->main.model), kinematic_model_file);
  co_await std::move(confirming);

  const can_filter filter =
      can_utils::filter_from_id(protocol::kChassisClass, found->main.model, found->main.number);
  if (const std::error_code error =
          can_utils::set_filters(sender->socket(), std::span(&filter, 1))) {
    crash_report::fatal(error.message());
  }
  const auto rest = batch->frames().subspan(found->next_frame);
  auto running = beat_loop(state, std::move(sender), found->main, odom, *batch, clock, rest);
  co_await std::move(running);
}

}  // namespace dalvane
