// The CAN handler: waits for the first chassis with a known robot model, makes it the main chassis,
// narrows the link to its frames, starts the periodic state checker, and then decodes the main
// chassis' feedback into the shared state and drives the odometry.
#include "src/can_handler.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "can_utils/socketcan_utils.hpp"
#include "can_utils/types.hpp"
#include "crash_report/crash_report.hpp"
#include "src/kinematics.hpp"
#include "src/messages.hpp"
#include "src/odometry.hpp"
#include "src/periodic_state_checker.hpp"
#include "src/protocol.hpp"
#include "src/ros_log.hpp"
#include "src/runtime.hpp"

namespace dalvane {

namespace {

using namespace std::chrono_literals;

constexpr auto kDiscoveryLimit = 3s;
constexpr auto kRunningLimit = 1s;

// Relaxed: a count, not a synchronisation point; one uncontended increment per frame.
std::atomic<std::uint64_t> g_frames_received{0};

// A time limit around the frame wait that costs nothing per frame: one timer, armed only when it
// is not already pending, which on expiry checks how long the current wait has run and either
// cancels it or re-arms for the wait's own deadline. A wrapper built from awaitable operators
// would spawn two sub-tasks, a parallel group and a cancellation exception per frame.
// Everything here, the timer's handler included, runs on one strand, so the handler only ever
// sees the reading coroutine suspended. The handler holds the state weakly: a handler still queued
// when its phase has ended finds nothing and does nothing.
class WaitLimit {
 public:
  // `strand` must be the executor of the coroutine that waits; `cancel` the signal bound to it.
  WaitLimit(const asio::any_io_executor& strand, asio::cancellation_signal& cancel)
      : state_(std::make_shared<State>(strand, cancel)) {}

  // Call right before awaiting the frame; `started` is when the wait counts from (now, or the
  // moment the previous frame was taken when that was just read from the clock).
  void begin(MonoClock::duration limit, MonoTime started = MonoClock::now()) {
    State& s = *state_;
    s.limit = limit;
    s.started = started;
    s.waiting = true;
    s.expired = false;
    const auto deadline = s.started + s.limit;
    if (!s.armed || s.armed_for > deadline) arm(state_, deadline);
  }

  // Whether an exception that ended the wait is this limit's cancellation.
  bool expired_by(const std::system_error& error) const {
    return state_->expired && error.code() == asio::error::operation_aborted;
  }

  // Call right after the wait ended, by a frame or by cancellation. True when the limit cancelled
  // it (a frame may still have won the race); the caller must then reset its cancellation state
  // before awaiting anything else.
  bool end() {
    state_->waiting = false;
    return state_->expired;
  }

 private:
  struct State {
    State(const asio::any_io_executor& strand, asio::cancellation_signal& signal)
        : timer(strand), cancel(signal) {}
    asio::steady_timer timer;
    asio::cancellation_signal& cancel;
    MonoClock::duration limit{};
    MonoTime started{};
    MonoTime armed_for{};
    std::uint64_t generation = 0;
    bool armed = false;
    bool waiting = false;
    bool expired = false;
  };

  static void arm(const std::shared_ptr<State>& state, MonoTime at) {
    state->armed = true;
    state->armed_for = at;
    state->timer.expires_at(at);  // a pending wait completes as aborted; its generation is stale
    state->timer.async_wait([weak = std::weak_ptr<State>(state),
                             generation = ++state->generation](std::error_code error) {
      const auto s = weak.lock();
      if (!s || generation != s->generation) return;
      s->armed = false;
      if (error || !s->waiting) return;
      const auto deadline = s->started + s->limit;
      if (MonoClock::now() >= deadline) {
        s->expired = true;
        s->cancel.emit(asio::cancellation_type::terminal);
      } else {
        arm(s, deadline);
      }
    });
  }

  std::shared_ptr<State> state_;
};

// A strand for one phase of the handler. Around the io_context's own executor the strand is small
// enough for the type-erased executor to hold in place; a strand around an already type-erased
// executor would be copied to the heap on every I/O completion.
asio::any_io_executor strand_for(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) {
    return asio::make_strand(*io);
  }
  return asio::make_strand(executor);
}

struct MainChassis {
  std::uint8_t model;
  std::uint8_t number;
};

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

// Waits for the first heartbeat of a known robot model. Runs on its own strand (see WaitLimit),
// whose cancellation signal is `cancel`.
asio::awaitable<MainChassis> discover(can_utils::CanLink& link, const RobotModelTable& table,
                                      asio::cancellation_signal& cancel) {
  WaitLimit limit(co_await asio::this_coro::executor, cancel);
  for (;;) {
    std::optional<can_frame> raw;
    limit.begin(kDiscoveryLimit);
    try {
      raw = co_await can_utils::read_next_data_frame(link);
    } catch (const std::system_error& error) {
      if (!limit.expired_by(error)) throw;
    }
    if (limit.end()) co_await asio::this_coro::reset_cancellation_state();
    if (!raw) {
      ros_log(ros1::LogLevel::warn, translate("no-can-message-for-too-long"));
      continue;
    }
    const auto frame = can_utils::from_raw(*raw);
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
    co_return MainChassis{model, protocol::frame_number(*frame)};
  }
}

// Decodes the main chassis' frames for ever. Runs on its own strand (see WaitLimit), whose
// cancellation signal is `cancel`. Every pass is written out in this one coroutine (frame
// recycling, see src/README.md).
asio::awaitable<void> receive_loop(SharedState& state, std::shared_ptr<can_utils::CanLink> link,
                                   MainChassis main, asio::cancellation_signal& cancel) {
  WaitLimit limit(co_await asio::this_coro::executor, cancel);

  std::optional<KinematicModel> working_model;
  {
    auto guard = co_await state.lock();
    working_model = guard->kinematic_model;
  }
  if (!working_model) crash_report::fatal("kinematic_model is none after confirmation");
  OdometryWorking odometry;

  // One clock reading per frame serves as its time and as the start of the next wait: on a busy
  // bus the clock is read 500 times a second, and in a virtual machine without a vDSO clock each
  // reading is a system call.
  MonoTime wait_from = MonoClock::now();
  for (;;) {
    co_await odometry_step(state, odometry, *working_model);
    std::optional<can_frame> raw;
    limit.begin(kRunningLimit, wait_from);
    try {
      raw = co_await can_utils::read_next_data_frame(*link);
    } catch (const std::system_error& error) {
      if (!limit.expired_by(error)) throw;
    }
    if (limit.end()) co_await asio::this_coro::reset_cancellation_state();
    wait_from = MonoClock::now();
    if (!raw) {
      ros_log(ros1::LogLevel::warn, translate("no-can-message-for-too-long"));
      continue;
    }
    g_frames_received.fetch_add(1, std::memory_order_relaxed);
    const auto frame = can_utils::from_raw(*raw);
    if (!frame || !from_main_chassis(*frame, main)) continue;
    {
      auto guard = co_await state.lock();
      guard->last_can_read_frame_time = wait_from;
    }

    if (const auto bound = protocol::decode_heartbeat(*frame)) {
      auto guard = co_await state.lock();
      guard->heartbeat_flag = *bound;
    } else if (const auto report = protocol::decode_status(*frame)) {
      auto guard = co_await state.lock();
      guard->chassis_status = report->status;
      guard->battery_voltage = report->battery_voltage;
    } else {
      switch (frame->frame_type()) {
        case protocol::frame_type::kMotionFeedback:
          co_await store_motion_feedback(state, *frame);
          break;
        case protocol::frame_type::kWheelA:
          store_wheel_frame_a(odometry, *frame);
          break;
        case protocol::frame_type::kWheelB:
          store_wheel_frame_b(odometry, *frame);
          break;
        case protocol::frame_type::kErrorReport: {
          const VehicleErrors errors = protocol::decode_error_report(*frame);
          auto guard = co_await state.lock();
          guard->vehicle_errors = errors;
          break;
        }
        default:
          break;
      }
    }
  }
}

}  // namespace

std::uint64_t frames_received() { return g_frames_received.load(std::memory_order_relaxed); }

asio::awaitable<void> receive_from_main_chassis(SharedState& state,
                                                std::shared_ptr<can_utils::CanLink> link,
                                                std::uint8_t model, std::uint8_t number) {
  asio::cancellation_signal cancel;
  // Named locals, not temporaries inside co_await (GCC 12, see src/README.md).
  const auto executor = co_await asio::this_coro::executor;
  auto strand = strand_for(executor);
  auto body = receive_loop(state, std::move(link), MainChassis{model, number}, cancel);
  auto token = asio::bind_cancellation_slot(cancel.slot(), asio::use_awaitable);
  co_await asio::co_spawn(strand, std::move(body), token);
}

asio::awaitable<void> can_handler(SharedState& state, std::string device,
                                  [[maybe_unused]] bool calc_odom_from_speed,
                                  std::optional<std::string> kinematic_model_file) {
  // Odometry always comes from the wheel readings; the flag has no effect here.
  const auto tasks = co_await asio::this_coro::executor;
  // Read just before each beat of the odometry worker, on which this task runs, so that the
  // publication at the beat carries every frame that came before it.
  auto opened = can_utils::open_paced_can_link(
      device, can_utils::Pacing{runtime::beat_origin() - 1us, runtime::kBeat});
  if (!opened) {
    crash_report::fatal(message("failed-to-open-can-device",
                                {{"device", device}, {"reason", opened.error().message()}}));
  }
  const std::shared_ptr<can_utils::CanLink> link = std::move(*opened);
  print_line(translate("wait-for-heartbeat"), Colour::green, Stream::out);

  const RobotModelTable table = build_robot_model_table();
  MainChassis main{};
  {
    asio::cancellation_signal cancel;
    auto strand = strand_for(tasks);
    auto body = discover(*link, table, cancel);
    auto token = asio::bind_cancellation_slot(cancel.slot(), asio::use_awaitable);
    main = co_await asio::co_spawn(strand, std::move(body), token);
  }

  co_await confirm_main_chassis(state, main, *lookup_model(table, main.model),
                                kinematic_model_file);

  const can_filter filter =
      can_utils::filter_from_id(protocol::kChassisClass, main.model, main.number);
  if (const std::error_code error = can_utils::set_filters(*link, std::span(&filter, 1))) {
    crash_report::fatal(error.message());
  }
  runtime::spawn(runtime::timing_io(runtime::TimingTask::state_checker).get_executor(),
                 periodic_state_checker(state, link));

  co_await receive_from_main_chassis(state, link, main.model, main.number);
}

}  // namespace dalvane
