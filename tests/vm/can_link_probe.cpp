// Drives the CAN link on a real interface for the VM suite, on its own two-thread io_context:
//   can_link_probe send <dev> <ID#DATA>...          sends the frames in order
//   can_link_probe recv <dev> <count> [filter <b0> <b1> <b2>] [errors]
//                                                   prints "ready", then each of <count> data
//                                                   frames read: "ID#DATA", or "skipped ID#DATA"
//                                                   when the conversion refuses a standard id
//   can_link_probe open <name>                      "ok" or the error text; "\0" in name is a zero
//   can_link_probe pair <dev>                       two links: each hears the other, not itself
//   can_link_probe send-after-down <dev>            crash hook installed; sends every 10 ms
// Frames are candump-style with an 8-digit identifier. Exit status 0 on success, 1 on a failed
// check or open, 2 on bad usage.
#include <linux/can/error.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "can_utils/socketcan_utils.hpp"
#include "crash_report/crash_report.hpp"
#include "tests/unit/candump_frame.hpp"

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using can_utils::CanLink;
using Args = std::vector<std::string>;

struct Usage : std::runtime_error {
  using std::runtime_error::runtime_error;
};

asio::io_context& io() {
  static asio::io_context context;
  return context;
}

void out(std::string line) {
  line += '\n';
  if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) std::perror("write");
}

std::string text_of(const can_frame& raw) {
  if (const auto extended = can_utils::from_raw(raw)) return dalvane::test::candump(*extended);
  std::string text(48, '\0');
  int n = std::snprintf(text.data(), text.size(), "skipped %03X#", raw.can_id & CAN_SFF_MASK);
  for (int i = 0; i < std::min<int>(raw.can_dlc, CAN_MAX_DLEN); ++i) {
    n += std::snprintf(text.data() + n, text.size() - n, "%02X", raw.data[i]);
  }
  text.resize(n);
  return text;
}

std::shared_ptr<CanLink> open_link(const std::string& dev) {
  auto link = can_utils::open_can_link(io().get_executor(), dev);
  if (!link) throw std::runtime_error("cannot open " + dev + ": " + link.error().message());
  return *link;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<std::optional<can_frame>> read_within(CanLink& link,
                                                      std::chrono::milliseconds limit) {
  auto result = co_await (can_utils::read_next_data_frame(link) || sleep_for(limit));
  if (result.index() == 0) co_return std::get<0>(result);
  co_return std::nullopt;
}

std::uint8_t byte_arg(const std::string& text) {
  std::size_t used = 0;
  const unsigned long value = std::stoul(text, &used, 16);
  if (used != text.size() || value > 0xFF) throw Usage("not a hex byte: " + text);
  return static_cast<std::uint8_t>(value);
}

asio::awaitable<int> send(const Args& args) {
  if (args.size() < 3) throw Usage("send <dev> <ID#DATA>...");
  auto link = open_link(args[1]);
  for (std::size_t i = 2; i < args.size(); ++i) {
    co_await can_utils::send_frame(*link, dalvane::test::frame(args[i]));
  }
  out("sent " + std::to_string(args.size() - 2));
  co_return 0;
}

asio::awaitable<int> recv(const Args& args) {
  if (args.size() < 3) throw Usage("recv <dev> <count> [filter <b0> <b1> <b2>] [errors]");
  auto link = open_link(args[1]);
  const int count = std::stoi(args[2]);
  for (std::size_t i = 3; i < args.size(); ++i) {
    if (args[i] == "filter" && i + 3 < args.size()) {
      const can_filter filter = can_utils::filter_from_id(
          byte_arg(args[i + 1]), byte_arg(args[i + 2]), byte_arg(args[i + 3]));
      if (auto ec = can_utils::set_filters(*link, {&filter, 1})) {
        throw std::runtime_error("set_filters: " + ec.message());
      }
      i += 3;
    } else if (args[i] == "errors") {
      if (auto ec = can_utils::set_error_mask(*link, CAN_ERR_MASK)) {
        throw std::runtime_error("set_error_mask: " + ec.message());
      }
    } else {
      throw Usage("unknown recv option " + args[i]);
    }
  }
  out("ready");
  for (int i = 0; i < count; ++i) out(text_of(co_await can_utils::read_next_data_frame(*link)));
  co_return 0;
}

// Sends on one link and expects the other to hear it and the sender not to (own frames are not
// looped back to the sending socket by default).
asio::awaitable<int> pair(const Args& args) {
  if (args.size() != 2) throw Usage("pair <dev>");
  auto a = open_link(args[1]);
  auto b = open_link(args[1]);
  int failures = 0;
  const auto check = [&](CanLink& from, CanLink& to, const char* name,
                         const std::string& text) -> asio::awaitable<void> {
    co_await can_utils::send_frame(from, dalvane::test::frame(text));
    const auto heard = co_await read_within(to, 30s);
    if (!heard || text_of(*heard) != text) {
      out(std::string("FAIL: the other link did not receive ") + text + " sent by " + name);
      ++failures;
    }
    if (const auto echo = co_await read_within(from, 1s)) {
      out(std::string("FAIL: link ") + name + " received its own frame " + text_of(*echo));
      ++failures;
    }
  };
  co_await check(*a, *b, "A", "0105C311#01");
  co_await check(*b, *a, "B", "0105C311#0203");
  if (failures == 0) out("ok");
  co_return failures == 0 ? 0 : 1;
}

asio::awaitable<int> send_after_down(const Args& args) {
  if (args.size() != 2) throw Usage("send-after-down <dev>");
  crash_report::install({"can_link_probe", "0.1.0", "en"});
  auto link = open_link(args[1]);
  out("ready");
  for (std::uint32_t n = 0;; ++n) {
    const std::uint8_t payload[4] = {
        static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
        static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    co_await can_utils::send_frame(
        *link, can_utils::ExtendedFrame::make({0x01, 0x05, 0xC3, 0x12}, payload));
    co_await sleep_for(10ms);
  }
}

// Opening needs no runtime threads; "\0" stands for a zero byte, which argv cannot carry.
int open_only(const Args& args) {
  if (args.size() != 2) throw Usage("open <name>");
  std::string name = args[1];
  for (std::size_t at; (at = name.find("\\0")) != std::string::npos;) name.replace(at, 2, 1, '\0');
  const auto link = can_utils::open_can_link(io().get_executor(), name);
  out(link ? "ok" : link.error().message());
  return link ? 0 : 1;
}

asio::awaitable<int> dispatch(const Args& args) {
  if (args[0] == "send") co_return co_await send(args);
  if (args[0] == "recv") co_return co_await recv(args);
  if (args[0] == "pair") co_return co_await pair(args);
  if (args[0] == "send-after-down") co_return co_await send_after_down(args);
  throw Usage("unknown command " + args[0]);
}

}  // namespace

int main(int argc, char** argv) {
  const Args args(argv + 1, argv + argc);
  try {
    if (args.empty()) throw Usage("send | recv | open | pair | send-after-down");
    if (args[0] == "open") return open_only(args);

    int status = 1;
    asio::co_spawn(io(), dispatch(args), [&status](std::exception_ptr error, int result) {
      status = result;
      if (error) {
        try {
          std::rethrow_exception(error);
        } catch (const Usage& usage) {
          std::fprintf(stderr, "usage: can_link_probe %s\n", usage.what());
          status = 2;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "can_link_probe: %s\n", e.what());
          status = 1;
        }
      }
      io().stop();
    });
    // Two workers, like the node's runtime on this two-core machine.
    auto work = asio::make_work_guard(io());
    std::thread second([] { io().run(); });
    io().run();
    second.join();
    return status;
  } catch (const Usage& usage) {
    std::fprintf(stderr, "usage: can_link_probe %s\n", usage.what());
    return 2;
  }
}
