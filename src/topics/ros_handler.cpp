// The four topics: odometry and vehicle state out, velocity commands and control requests in.
#include "src/topics/ros_handler.hpp"

#include <cmath>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "crash_report/crash_report.hpp"
#include "src/chassis/kinematics.hpp"
#include "src/chassis/protocol.hpp"
#include "src/console/formatting.hpp"
#include "src/console/operator_text.hpp"
#include "src/console/ros_log.hpp"
#include "src/link/send_report.hpp"

namespace dalvane {
namespace {

// Turns samples and snapshots of the shared vehicle state into outgoing messages, and incoming
// messages into changes of that state. Publishing runs on the caller's thread: a message is built
// from the values passed in and sent, and a ROS error is fatal. Incoming messages arrive on
// roscpp's thread, whose callbacks write the record through SharedState::with. A clear-error frame
// takes a longer way: the callback queues it in ClearErrorSender and calls wake, and the topic
// thread sends it by calling step, again at the time step returns.
constexpr std::size_t kCovarianceSize = 36;
// Counted from the moment a frame leaves the queue, not from its request. With a try every 10 ms,
// a frame refused each time goes out at 0, 10, ... 100 ms, so up to 11 times.
constexpr auto kClearErrorRetryFor = std::chrono::milliseconds(100);
constexpr auto kClearErrorRetryEvery = std::chrono::milliseconds(10);

// Without a status the flag is unknown, which the report shows as null and not as false.
void append_bool(std::string& out, const std::optional<ChassisStatus>& status,
                 bool ChassisStatus::*member) {
  if (!status) {
    out += "null";
  } else {
    out += (*status).*member ? "true" : "false";
  }
}

// Writes no comma; the caller places it between fields. The key is copied without escaping, so it
// must be plain text such as the literals used below.
void append_u8(std::string& out, std::string_view key, std::uint8_t value) {
  out += '"';
  out += key;
  out += "\":";
  // to_string writes the digits of the number; appending the byte itself would add one character,
  // so 65 would come out as A.
  out += std::to_string(value);
}

// Row-major 6x6 with the given diagonal.
std::vector<double> diagonal_covariance(const std::array<double, 6>& diagonal) {
  std::vector<double> covariance(kCovarianceSize, 0.0);
  // Element (i, i) of a row-major matrix 6 wide lies at i * 6 + i = i * 7, so the values go to 0,
  // 7, 14, 21, 28 and 35, the last of the 36 slots.
  for (std::size_t i = 0; i < diagonal.size(); ++i) covariance[i * 7] = diagonal[i];
  return covariance;
}

// The covariance is a vector, so its type does not fix the length; a wrong one is stopped here,
// before the message is handed to roscpp.
void check_covariance(const std::vector<double>& covariance, const char* which) {
  if (covariance.size() != kCovarianceSize) {
    crash_report::fatal(std::string("The ") + which + " covariance of an Odometry message holds " +
                        std::to_string(covariance.size()) + " values instead of 36");
  }
}

// Takes the result by value so that the created object can be moved out of it.
template <class T>
T created_or_fatal(std::variant<T, RosError> created) {
  if (auto* error = std::get_if<RosError>(&created)) fatal_ros_error(*error);
  return std::move(std::get<T>(created));
}

// Kept for the life of the process: roscpp calls the callbacks until it ends.
template <class Msg>
void keep_subscribed(const std::string& topic, std::function<void(Msg&&)> callback) {
  // Statics of a template exist once per Msg, so each message type has its own list and its own
  // mutex.
  static std::mutex mutex;
  static std::vector<std::unique_ptr<ros1::CallbackSubscriber<Msg>>> kept;
  auto subscribed = ros1::CallbackSubscriber<Msg>::subscribe(topic, std::move(callback));
  auto subscriber = created_or_fatal(std::move(subscribed));
  // Only the list needs the lock. The subscription is already live at this point, so a callback
  // may run before its subscriber is stored.
  const std::lock_guard<std::mutex> lock(mutex);
  kept.push_back(std::make_unique<ros1::CallbackSubscriber<Msg>>(std::move(subscriber)));
}

}  // namespace

// Changes control_target in place, so the caller must hold the record's lock. The frame is only
// built here; sending it is left to the caller.
std::optional<can_utils::ExtendedFrame> apply_vehicle_control(SharedVehicleState& state,
                                                              const VehicleControl& request) {
  std::optional<can_utils::ExtendedFrame> clear_error_frame;
  if (request.clear_error) {
    // Comes before any field is stored, so a request with both brake and clear_error is refused as
    // a whole. A clear_error of false is refused too, as its presence alone decides.
    if (!state.id) return std::nullopt;
    if (*request.clear_error) {
      clear_error_frame = protocol::encode_clear_error(state.id->model, state.id->number);
    }
  }
  // An absent field keeps its target: a request with only mode leaves the wanted brake as it was.
  if (request.brake) state.control_target.brake = *request.brake;
  if (request.mode) state.control_target.mode = *request.mode;
  return clear_error_frame;
}

// The six top-level keys are present in each report; a part that is not known yet has the value
// null.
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
  // JSON has no form for NaN or infinity, so such a voltage is reported like a missing one.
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
  // Only forward, sideways and turning speed are taken from the sample; the other three components
  // are sent as zero.
  odom.twist.linear = {velocity.linear_x, velocity.linear_y, 0.0};
  odom.twist.angular = {0.0, 0.0, velocity.angular_z};
  odom.twist.covariance = diagonal_covariance(settings.twist_covariance_diagonal);
  return odom;
}

// The broadcaster exists only when publish_tf is set; publish goes by its presence and does not
// look at the setting again.
OdomPublisher OdomPublisher::create(OdomSettings settings) {
  auto publisher = created_or_fatal(ros1::BlockingPublisher<Odometry>::advertise("/odom"));
  std::optional<ros1::BlockingTransformBroadcaster> broadcaster;
  if (settings.publish_tf) {
    broadcaster.emplace(created_or_fatal(ros1::BlockingTransformBroadcaster::create()));
  }
  return OdomPublisher(std::move(settings), std::move(publisher), std::move(broadcaster));
}

// The checks come before both sends, so a message that fails them reaches neither. The broadcaster
// gets the same message, which keeps its stamp, frames and pose in step with /odom.
void OdomPublisher::publish(const OdomSample& sample) const {
  const Odometry message = build_odometry(sample, settings_);
  check_covariance(message.pose.covariance, "pose");
  check_covariance(message.twist.covariance, "twist");
  if (!ros1::representable_as_ros_time(message.header.stamp)) {
    crash_report::fatal("The stamp of an Odometry message cannot be expressed in ROS time");
  }
  if (auto error = publisher_.publish(message)) fatal_ros_error(*error);
  if (broadcaster_) {
    if (auto error = broadcaster_->send(message)) fatal_ros_error(*error);
  }
}

VehicleStatePublisher VehicleStatePublisher::create() {
  return VehicleStatePublisher(
      created_or_fatal(ros1::BlockingPublisher<std::string>::advertise("/vehicle_state")));
}

void VehicleStatePublisher::publish(const SharedVehicleState& snapshot) const {
  if (auto error = publisher_.publish(vehicle_state_json(snapshot))) fatal_ros_error(*error);
}

// The callback holds a reference to state and is kept for the life of the process, so state must
// live as long.
void subscribe_cmd_vel(SharedState& state) {
  keep_subscribed<Twist>("/cmd_vel", [&state](Twist&& twist) {
    // Read before the lock is taken, so that waiting for it does not make the command look newer
    // than it is.
    const MonoTime now = MonoClock::now();
    // Time and velocity under one acquisition, so no reader sees one without the other.
    state.with([&](SharedVehicleState& s) {
      s.last_cmd_vel_time = now;
      s.cmd_velocity = {twist.linear.x, twist.linear.y, twist.angular.z};
    });
  });
}

ClearErrorSender::ClearErrorSender(const std::string& device) {
  auto opened = can_utils::open_raw_can_socket(device);
  // This socket only sends. Without an empty filter list the kernel would queue a copy of every
  // frame on the bus for it, pin a full receive buffer that nobody reads, and then count a drop
  // per frame.
  std::error_code error = opened ? can_utils::set_filters(*opened, nullptr, 0) : opened.error();
  if (error) {
    crash_report::fatal(
        message("failed-to-open-can-device", {{"device", device}, {"reason", error.message()}}));
  }
  socket_.emplace(std::move(*opened));
}

// The limit counts waiting frames only: the one being sent has already left the queue, so five can
// wait behind it.
bool ClearErrorSender::request(const can_utils::ExtendedFrame& frame) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (requested_.size() >= kCapacity) return false;
  requested_.push_back(frame);
  return true;
}

// Only one thread may call this, since current_, give_up_at_ and next_try_ are used without the
// lock. After a frame is sent or dropped the loop takes the next one in the same call, and it
// returns nullopt once nothing waits.
std::optional<MonoTime> ClearErrorSender::step(MonoTime now) {
  for (;;) {
    if (!current_) {
      // Released at the end of this block, so request is not held up while a frame is being sent.
      const std::lock_guard<std::mutex> lock(mutex_);
      if (requested_.empty()) return std::nullopt;
      current_ = requested_.front();
      requested_.pop_front();
      // Each frame gets the full 100 ms from here; time spent waiting behind a refused frame does
      // not count against it.
      give_up_at_ = now + kClearErrorRetryFor;
      next_try_ = now;
    }
    // A call that comes early, such as after a wake for another request, does not shorten the
    // pause between tries.
    if (now < next_try_) return next_try_;
    const can_utils::SendOutcome outcome = can_utils::send_frame(*socket_, *current_);
    if (outcome == can_utils::SendOutcome::would_block) {
      // No room in the socket's buffer: not a refusal by the bus; try again shortly.
      next_try_ = now + kClearErrorRetryEvery;
      return next_try_;
    }
    if (outcome == can_utils::SendOutcome::sent) {
      refusal_episodes().accepted();
      current_.reset();
      continue;
    }
    // A bus that refuses frames gets a short while to take this one-shot frame again.
    const bool last = now >= give_up_at_;
    // The time limit is looked at only after a refused send, so a late call still tries the frame
    // once more before dropping it.
    refusal_episodes().refused(last);
    if (!last) {
      next_try_ = now + kClearErrorRetryEvery;
      return next_try_;
    }
    ros_log(ros1::LogLevel::error, translate("clear-error-frame-dropped"));
    current_.reset();
  }
}

// Both state and clear_errors are held by reference in a callback kept for the life of the
// process, so they must live as long. wake runs on roscpp's thread.
void subscribe_vehicle_control(SharedState& state, ClearErrorSender& clear_errors,
                               std::function<void()> wake) {
  keep_subscribed<std::string>(
      "/vehicle_control", [&state, &clear_errors, wake = std::move(wake)](std::string&& text) {
        const auto request = decode_vehicle_control(text);
        // The record has not been touched yet, so a message that cannot be decoded leaves it as it
        // was.
        if (!request) {
          ros_log(ros1::LogLevel::error, "Failed to decode vehicle control message: " + text +
                                             " because " + request.error());
          return;
        }
        const auto frame =
            state.with([&](SharedVehicleState& s) { return apply_vehicle_control(s, *request); });
        // Sent by the topic thread, after the lock is released: the chassis' identity, which
        // addresses the frame, never changes once set, and a bus that refuses frames must hold
        // up neither the other topics nor roscpp's thread.
        if (frame && clear_errors.request(*frame)) wake();
      });
}

}  // namespace dalvane
