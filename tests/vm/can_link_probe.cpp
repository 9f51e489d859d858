// Drives the socket layer on a real interface for the VM suite, on the calling thread:
//   can_link_probe send <dev> <ID#DATA>...          sends the frames in order
//   can_link_probe recv <dev> <count> [filter <b0> <b1> <b2>] [errors]
//                                                   prints "ready", then each of <count> data
//                                                   frames read: "ID#DATA", or "skipped ID#DATA"
//                                                   when the conversion refuses a standard id
//   can_link_probe open <name>                      "ok" or the error text; "\0" in name is a zero
//   can_link_probe pair <dev>                       two sockets: each hears the other, not itself
//   can_link_probe send-after-down <dev>            crash hook installed; sends every 10 ms
// Frames are candump-style with an 8-digit identifier. Exit status 0 on success, 1 on a failed
// check or open, 2 on bad usage.
#include <linux/can/error.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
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
using can_utils::CanSocket;
using Args = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

struct Usage : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void out(std::string line) {
  line += '\n';
  if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) std::perror("write");
}

std::string text_of(const can_frame& raw) {
  if (const auto extended = can_utils::from_raw(raw)) return dalvane::test::candump(*extended);
  char text[48];
  int n = std::snprintf(text, sizeof text, "skipped %03X#", raw.can_id & CAN_SFF_MASK);
  for (int i = 0; i < std::min<int>(raw.can_dlc, CAN_MAX_DLEN); ++i) {
    n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "%02X", raw.data[i]);
  }
  return std::string(text, static_cast<std::size_t>(n));
}

// A socket as the node's beat opens it: kernel receive times, read in batches.
CanSocket open_socket(const std::string& dev) {
  auto socket = can_utils::open_can_socket(dev);
  if (!socket) throw std::runtime_error("cannot open " + dev + ": " + socket.error().message());
  return std::move(*socket);
}

// Reads a socket's data frames one at a time: waits until readable, then takes a batch.
class Reader {
 public:
  explicit Reader(CanSocket socket) : socket_(std::move(socket)) {}
  const CanSocket& socket() const { return socket_; }

  // The next data frame; none when `limit` passed without one.
  std::optional<can_frame> next(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (pending_.empty()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || !can_utils::wait_readable(socket_, left)) return std::nullopt;
      for (bool more = true; more;) {
        more = batch_.receive(socket_);
        for (const auto& f : batch_.frames()) pending_.push_back(f.frame);
      }
    }
    const can_frame f = pending_.front();
    pending_.pop_front();
    return f;
  }
  // The next data frame, however long it takes.
  can_frame next() {
    for (;;) {
      if (auto f = next(std::chrono::hours(1))) return *f;
    }
  }

 private:
  CanSocket socket_;
  can_utils::ReceiveBatch batch_;
  std::deque<can_frame> pending_;
};

// Sends one frame, waiting for room when the socket's buffer is full. A frame the bus refuses
// (ENOBUFS) is dropped, as the node drops it.
void send(const CanSocket& socket, const can_utils::ExtendedFrame& frame) {
  while (can_utils::send_frame(socket, frame) == can_utils::SendOutcome::would_block) {
    can_utils::wait_writable(socket, 1s);
  }
}

std::uint8_t byte_arg(const std::string& text) {
  std::size_t used = 0;
  const unsigned long value = std::stoul(text, &used, 16);
  if (used != text.size() || value > 0xFF) throw Usage("not a hex byte: " + text);
  return static_cast<std::uint8_t>(value);
}

int send_frames(const Args& args) {
  if (args.size() < 3) throw Usage("send <dev> <ID#DATA>...");
  const CanSocket socket = open_socket(args[1]);
  for (std::size_t i = 2; i < args.size(); ++i) send(socket, dalvane::test::frame(args[i]));
  out("sent " + std::to_string(args.size() - 2));
  return 0;
}

int recv(const Args& args) {
  if (args.size() < 3) throw Usage("recv <dev> <count> [filter <b0> <b1> <b2>] [errors]");
  Reader reader(open_socket(args[1]));
  const int count = std::stoi(args[2]);
  for (std::size_t i = 3; i < args.size(); ++i) {
    if (args[i] == "filter" && i + 3 < args.size()) {
      const can_filter filter = can_utils::filter_from_id(
          byte_arg(args[i + 1]), byte_arg(args[i + 2]), byte_arg(args[i + 3]));
      if (auto ec = can_utils::set_filters(reader.socket(), &filter, 1)) {
        throw std::runtime_error("set_filters: " + ec.message());
      }
      i += 3;
    } else if (args[i] == "errors") {
      if (auto ec = can_utils::set_error_mask(reader.socket(), CAN_ERR_MASK)) {
        throw std::runtime_error("set_error_mask: " + ec.message());
      }
    } else {
      throw Usage("unknown recv option " + args[i]);
    }
  }
  out("ready");
  for (int i = 0; i < count; ++i) out(text_of(reader.next()));
  return 0;
}

// Sends on one socket and expects the other to hear it and the sender not to (own frames are not
// looped back to the sending socket by default).
int pair(const Args& args) {
  if (args.size() != 2) throw Usage("pair <dev>");
  Reader a(open_socket(args[1]));
  Reader b(open_socket(args[1]));
  int failures = 0;
  const auto check = [&](Reader& from, Reader& to, const char* name, const std::string& text) {
    send(from.socket(), dalvane::test::frame(text));
    const auto heard = to.next(30s);
    if (!heard || text_of(*heard) != text) {
      out(std::string("FAIL: the other socket did not receive ") + text + " sent by " + name);
      ++failures;
    }
    if (const auto echo = from.next(1s)) {
      out(std::string("FAIL: socket ") + name + " received its own frame " + text_of(*echo));
      ++failures;
    }
  };
  check(a, b, "A", "0105C311#01");
  check(b, a, "B", "0105C311#0203");
  if (failures == 0) out("ok");
  return failures == 0 ? 0 : 1;
}

// Ends through the crash hook when a send fails with anything but a full buffer (the interface
// going down: ENETDOWN).
[[noreturn]] void send_after_down(const Args& args) {
  if (args.size() != 2) throw Usage("send-after-down <dev>");
  crash_report::install({"can_link_probe", "0.1.0", "en"});
  const CanSocket socket = open_socket(args[1]);
  out("ready");
  for (std::uint32_t n = 0;; ++n) {
    char text[32];
    std::snprintf(text, sizeof text, "0105C312#%08X", static_cast<unsigned>(n));
    send(socket, dalvane::test::frame(text));
    std::this_thread::sleep_for(10ms);
  }
}

// "\0" stands for a zero byte, which argv cannot carry.
int open_only(const Args& args) {
  if (args.size() != 2) throw Usage("open <name>");
  std::string name = args[1];
  for (std::size_t at; (at = name.find("\\0")) != std::string::npos;) name.replace(at, 2, 1, '\0');
  const auto socket = can_utils::open_can_socket(name);
  out(socket ? "ok" : socket.error().message());
  return socket ? 0 : 1;
}

int dispatch(const Args& args) {
  if (args.empty()) throw Usage("send | recv | open | pair | send-after-down");
  if (args[0] == "open") return open_only(args);
  if (args[0] == "send") return send_frames(args);
  if (args[0] == "recv") return recv(args);
  if (args[0] == "pair") return pair(args);
  if (args[0] == "send-after-down") send_after_down(args);
  throw Usage("unknown command " + args[0]);
}

}  // namespace

int main(int argc, char** argv) {
  const Args args(argv + 1, argv + argc);
  try {
    return dispatch(args);
  } catch (const Usage& usage) {
    std::fprintf(stderr, "usage: can_link_probe %s\n", usage.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "can_link_probe: %s\n", e.what());
    return 1;
  }
}
