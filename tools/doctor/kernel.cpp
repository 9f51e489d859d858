// Kernel queries of the doctor: rtnetlink for links, libsocketcan for controllers, a raw CAN socket
// for listening.
#include "tools/doctor/kernel.hpp"

#include <libsocketcan.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tools/doctor/fd.hpp"

namespace doctor {
namespace {

// Each query stands alone and keeps no state between calls, so they can run in any order. Link
// listing sends one rtnetlink dump request and turns every link message of the answer into a Link,
// whose driver name comes from sysfs instead. Listening hands frames to a callback until its time
// is up. Both report a failed system call as an error code, taken from errno before the
// descriptor's destructor can close and overwrite it. The controller query reports no error and
// leaves out what it could not read.
std::error_code last_error() { return {errno, std::system_category()}; }

// The payload length bounds the search for the terminating NUL, so text without one is not read
// past its end.
std::string attribute_text(const rtattr* attribute) {
  const auto* text = static_cast<const char*>(RTA_DATA(attribute));
  return std::string(text, strnlen(text, RTA_PAYLOAD(attribute)));
}

// The link info attribute is a container: its payload is another run of attributes, walked here
// with its own length. Without a kind entry the result is empty.
std::string link_kind(const rtattr* linkinfo) {
  int length = static_cast<int>(RTA_PAYLOAD(linkinfo));
  for (auto* a = static_cast<const rtattr*>(RTA_DATA(linkinfo)); RTA_OK(a, length);
       a = RTA_NEXT(a, length)) {
    if (a->rta_type == IFLA_INFO_KIND) return attribute_text(a);
  }
  return {};
}

// The last component of the symlink's target is the driver's name. An interface with no such link,
// such as a virtual one, gives an empty string, not an error.
std::string driver_of(const std::string& name) {
  std::error_code ignored;
  const auto target =
      std::filesystem::read_symlink("/sys/class/net/" + name + "/device/driver", ignored);
  return ignored ? std::string() : target.filename().string();
}

Link parse_link(const nlmsghdr* message) {
  const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
  Link link;
  link.index = info->ifi_index;
  link.type = info->ifi_type;
  link.up = (info->ifi_flags & IFF_UP) != 0;
  link.running = (info->ifi_flags & IFF_RUNNING) != 0;
  int length = static_cast<int>(IFLA_PAYLOAD(message));
  for (auto* a = IFLA_RTA(info); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
    switch (a->rta_type) {
      case IFLA_IFNAME:
        link.name = attribute_text(a);
        break;
      case IFLA_TXQLEN:
        std::memcpy(&link.txqueuelen, RTA_DATA(a), sizeof link.txqueuelen);
        break;
      case IFLA_LINKINFO:
        link.kind = link_kind(a);
        break;
      default:
        break;
    }
  }
  // Must follow the loop, because the name it looks up comes from an attribute.
  link.driver = driver_of(link.name);
  return link;
}

}  // namespace

dalvane::Expected<std::vector<Link>, std::error_code> list_links() {
  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.get() < 0) return dalvane::unexpected(last_error());

  struct {
    nlmsghdr header;
    ifinfomsg info;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  request.header.nlmsg_type = RTM_GETLINK;
  // A dump returns all links, possibly over several datagrams, so the receive loop runs until
  // NLMSG_DONE.
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.info.ifi_family = AF_UNSPEC;
  if (::send(fd.get(), &request, request.header.nlmsg_len, 0) < 0) {
    return dalvane::unexpected(last_error());
  }

  std::vector<Link> links;
  // Aligned because the bytes are read in place as nlmsghdr.
  alignas(nlmsghdr) std::array<char, 32 * 1024> buffer;
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return dalvane::unexpected(last_error());
    // Without NLMSG_DONE the list may be incomplete, so it is dropped for an error.
    if (n == 0) return dalvane::unexpected(std::make_error_code(std::errc::protocol_error));
    auto length = static_cast<unsigned>(n);
    for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data());
         NLMSG_OK(message, length); message = NLMSG_NEXT(message, length)) {
      if (message->nlmsg_type == NLMSG_DONE) return links;
      if (message->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
        // The kernel sends errno negated: -1 becomes 1, EPERM.
        return dalvane::unexpected(std::error_code(-error->error, std::system_category()));
      }
      if (message->nlmsg_type == RTM_NEWLINK) links.push_back(parse_link(message));
    }
  }
}

// A field is set only when its call returns 0, so one failed query does not hide the others, and
// an unset field differs from a reported zero.
Controller read_controller(const std::string& name) {
  Controller controller;
  const char* dev = name.c_str();
  if (can_bittiming bt{}; can_get_bittiming(dev, &bt) == 0) controller.bittiming = bt;
  if (int state = 0; can_get_state(dev, &state) == 0) controller.state = state;
  if (can_berr_counter bc{}; can_get_berr_counter(dev, &bc) == 0) controller.counters = bc;
  if (std::uint32_t ms = 0; can_get_restart_ms(dev, &ms) == 0) controller.restart_ms = ms;
  if (can_ctrlmode cm{}; can_get_ctrlmode(dev, &cm) == 0) controller.ctrlmode = cm;
  return controller;
}

std::error_code listen(const std::string& name, std::chrono::milliseconds duration,
                       const std::function<void(const can_frame&)>& seen) {
  const unsigned index = ::if_nametoindex(name.c_str());
  // Index 0 must stop here: binding to it would listen on all CAN interfaces.
  if (index == 0) return last_error();
  Fd fd(::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, CAN_RAW));
  if (fd.get() < 0) return last_error();
  // Raw CAN sockets deliver no error frames by default; this mask asks for every class, so the
  // callback receives them too.
  const can_err_mask_t errors = CAN_ERR_MASK;
  if (::setsockopt(fd.get(), SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &errors, sizeof errors) < 0) {
    return last_error();
  }
  sockaddr_can address{};
  address.can_family = AF_CAN;
  address.can_ifindex = static_cast<int>(index);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    return last_error();
  }
  const auto end = std::chrono::steady_clock::now() + duration;
  for (;;) {
    // Rounded up: with 0.4 ms left, truncation would give 0 and end the listening early, while
    // this waits 1 ms.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd waiting{fd.get(), POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return last_error();
    if (ready == 0) continue;
    for (;;) {
      can_frame frame{};
      const ssize_t n = ::read(fd.get(), &frame, sizeof frame);
      if (n < 0 && errno == EINTR) continue;
      // The socket is non-blocking, so an emptied queue ends the inner loop and control returns to
      // the deadline check and poll.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0) return last_error();
      if (static_cast<std::size_t>(n) == sizeof frame) seen(frame);
    }
  }
}

}  // namespace doctor
