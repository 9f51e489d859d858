// Async adapters over the blocking ROS wrapper.
#include "src/topics/ros_async.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel_error.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <atomic>
#include <optional>
#include <type_traits>

#include "crash_report/crash_report.hpp"
#include "src/link/runtime.hpp"

namespace dalvane {
namespace {

template <class Msg>
using Channel = asio::experimental::concurrent_channel<void(asio::error_code, Msg)>;

// The channel and whether its sending end (the roscpp callback) still exists. asio's close()
// discards buffered messages, so the sending end only closes an empty channel and otherwise
// leaves the flag for receive() to find once the buffer is drained.
template <class Msg>
struct Link {
  explicit Link(std::size_t capacity)
      : channel(runtime::io().get_executor(), capacity), capacity(capacity) {}
  Channel<Msg> channel;
  std::size_t capacity;
  std::atomic<bool> sender_gone{false};
  std::atomic<std::size_t> parked{0};  // messages waiting in send operations (see offer)
};

// Owned by the roscpp callback (all its copies share one); its end is the end of the sending side.
template <class Msg>
struct SenderEnd {
  explicit SenderEnd(std::shared_ptr<Link<Msg>> link) : link(std::move(link)) {}
  SenderEnd(const SenderEnd&) = delete;
  SenderEnd& operator=(const SenderEnd&) = delete;
  ~SenderEnd() {
    link->sender_gone = true;
    if (!link->channel.ready()) link->channel.close();
  }
  // Never waits: a full channel (or a closed one) drops the newest message.
  void offer(Msg&& message) {
    if (link->channel.try_send(asio::error_code{}, message)) return;
    // Asio 1.22 leaves a buffered channel refusing sends after its last waiting receive was
    // cancelled (a time limit around receive), with nothing buffered, until the next receive
    // starts. Messages then wait in send operations for that receive, as many as the channel
    // holds. A full channel is ready (it holds messages) and drops the newest as intended; a
    // closed one is ready too.
    const std::size_t parked = link->parked.load();
    if ((parked > 0 || !link->channel.ready()) && parked < link->capacity) {
      ++link->parked;
      link->channel.async_send(asio::error_code{}, std::move(message),
                               [link = link](asio::error_code) { --link->parked; });
    }
  }
  std::shared_ptr<Link<Msg>> link;
};

void check_covariance(const std::vector<double>& covariance, const char* which,
                      std::source_location where) {
  if (covariance.size() != 36) {
    crash_report::fatal(std::string("The ") + which + " covariance of an Odometry message holds " +
                            std::to_string(covariance.size()) + " values instead of 36",
                        where);
  }
}

}  // namespace

template <class Msg>
struct Subscriber<Msg>::State {
  explicit State(std::string topic)
      : topic(std::move(topic)), link(std::make_shared<Link<Msg>>(kChannelCapacity)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    subscription.reset();
    // The receiving end is gone: callbacks still in flight find the channel closed.
    link->channel.close();
  }

  std::string topic;
  std::shared_ptr<Link<Msg>> link;
  std::optional<ros1::CallbackSubscriber<Msg>> subscription;
};

template <class Msg>
asio::awaitable<std::expected<Publisher<Msg>, RosError>> Publisher<Msg>::create(std::string topic) {
  // Jobs are named locals, not temporaries inside co_await (GCC 12, see src/README.md).
  auto job = [topic = std::move(topic)] { return ros1::BlockingPublisher<Msg>::advertise(topic); };
  auto result = co_await runtime::run_blocking(std::move(job));
  if (auto* error = std::get_if<RosError>(&result)) co_return std::unexpected(std::move(*error));
  co_return Publisher(std::move(std::get<ros1::BlockingPublisher<Msg>>(result)));
}

template <class Msg>
std::expected<void, RosError> Publisher<Msg>::publish_now(const Msg& message,
                                                         std::source_location where) const {
  if constexpr (std::is_same_v<Msg, Odometry>) {
    check_covariance(message.pose.covariance, "pose", where);
    check_covariance(message.twist.covariance, "twist", where);
    if (!ros1::representable_as_ros_time(message.header.stamp)) {
      crash_report::fatal("The stamp of an Odometry message cannot be expressed in ROS time",
                          where);
    }
  }
  if constexpr (std::is_same_v<Msg, BatteryState>) {
    if (!ros1::representable_as_ros_time(message.stamp)) {
      crash_report::fatal("The stamp of a BatteryState message cannot be expressed in ROS time",
                          where);
    }
  }
  // roscpp's publish serializes the message and queues it for its network threads, under locks
  // shared with them: brief, but it may wait, so it runs in a blocking section.
  auto error =
      runtime::blocking_section([this, &message] { return inner_.publish(message); }, where);
  if (error) return std::unexpected(std::move(*error));
  return {};
}

template <class Msg>
asio::awaitable<std::expected<void, RosError>> Publisher<Msg>::publish(const Msg& message,
                                                                       std::source_location where) {
  co_return publish_now(message, where);
}

template <class Msg>
asio::awaitable<std::expected<Subscriber<Msg>, RosError>> Subscriber<Msg>::create(
    std::string topic) {
  auto job = [topic = std::move(topic)]() -> std::expected<std::shared_ptr<State>, RosError> {
    auto state = std::make_shared<State>(topic);
    auto sender = std::make_shared<SenderEnd<Msg>>(state->link);
    auto subscribed = ros1::CallbackSubscriber<Msg>::subscribe(
        state->topic, [sender](Msg&& message) { sender->offer(std::move(message)); });
    if (auto* error = std::get_if<RosError>(&subscribed)) {
      state->link->channel.close();  // nothing will ever arrive
      return std::unexpected(std::move(*error));
    }
    state->subscription.emplace(std::move(std::get<ros1::CallbackSubscriber<Msg>>(subscribed)));
    return state;
  };
  auto result = co_await runtime::run_blocking(std::move(job));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return Subscriber(std::move(*result));
}

template <class Msg>
asio::awaitable<Msg> Subscriber<Msg>::receive(std::source_location where) {
  auto& link = *state_->link;
  std::optional<Msg> waiting;
  link.channel.try_receive([&](asio::error_code error, Msg message) {
    if (!error) waiting.emplace(std::move(message));
  });
  if (waiting) co_return std::move(*waiting);
  if (!link.sender_gone) {
    auto [error, message] =
        co_await link.channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (!error) co_return std::move(message);
    // A wait cancelled by the caller (a time limit around receive) is not the end of the
    // subscription: it leaves as the usual cancellation exception.
    if (error != asio::experimental::error::channel_closed) throw asio::system_error(error);
  }
  crash_report::fatal(
      "The subscription to " + state_->topic + " has ended: no message can arrive any more", where);
}

template class Publisher<Odometry>;
template class Publisher<std::string>;
template class Publisher<BatteryState>;
template class Subscriber<Twist>;
template class Subscriber<std::string>;

}  // namespace dalvane
