// Floods a CAN interface with the given frames, cycling through them as fast as the kernel takes
// them, for the fault tests of the whole node.
//
//   can_flooder DEV SECONDS ID#DATA...
//
// Prints one JSON line at the end: frames sent, seconds, rate, and how often the kernel refused a
// frame for lack of buffer space (ENOBUFS; the frame is then sent again).
#include <linux/can.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "can_flooder: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

can_frame parse(const std::string& text) {
  const auto hash = text.find('#');
  if (hash == std::string::npos || (text.size() - hash - 1) % 2 != 0) {
    std::fprintf(stderr, "can_flooder: not a frame: %s\n", text.c_str());
    std::exit(2);
  }
  can_frame frame{};
  const std::string ident = text.substr(0, hash);
  frame.can_id = static_cast<canid_t>(std::stoul(ident, nullptr, 16));
  if (ident.size() == 8) frame.can_id |= CAN_EFF_FLAG;
  const std::string data = text.substr(hash + 1);
  frame.can_dlc = static_cast<__u8>(data.size() / 2);
  for (std::size_t i = 0; i < frame.can_dlc && i < CAN_MAX_DLEN; ++i) {
    frame.data[i] = static_cast<__u8>(std::stoul(data.substr(2 * i, 2), nullptr, 16));
  }
  return frame;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: can_flooder DEV SECONDS ID#DATA...\n");
    return 2;
  }
  std::vector<can_frame> frames;
  for (int i = 3; i < argc; ++i) frames.push_back(parse(argv[i]));

  const int sock = socket(PF_CAN, SOCK_RAW, CAN_RAW);
  if (sock < 0) fail("socket");
  sockaddr_can address{};
  address.can_family = AF_CAN;
  address.can_ifindex = static_cast<int>(if_nametoindex(argv[1]));
  if (address.can_ifindex == 0) fail(std::string("interface ") + argv[1]);
  if (bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) fail("bind");

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(std::atof(argv[2])));
  long sent = 0, refused = 0;
  std::size_t next = 0;
  // The clock is read once per round of frames: reading it per frame would slow the flood.
  while (Clock::now() < until) {
    for (std::size_t n = 0; n < frames.size(); ++n) {
      const auto written = write(sock, &frames[next], sizeof(can_frame));
      if (written == static_cast<ssize_t>(sizeof(can_frame))) {
        ++sent;
        next = (next + 1) % frames.size();
      } else if (written < 0 && errno == ENOBUFS) {
        ++refused;
        pollfd writable{sock, POLLOUT, 0};
        poll(&writable, 1, 1);
      } else if (written < 0 && errno != EINTR) {
        fail("write");
      }
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("{\"sent\":%ld,\"seconds\":%.3f,\"rate\":%.1f,\"enobufs\":%ld}\n", sent, seconds,
              static_cast<double>(sent) / seconds, refused);
  return 0;
}
