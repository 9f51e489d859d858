// What the kernel knows of the CAN interfaces: links (rtnetlink), controller state (libsocketcan),
// and the frames on a bus, read by a socket that never sends.
#pragma once

#include <linux/can.h>
#include <linux/can/netlink.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/expected.hpp"

namespace doctor {

struct Link {
  std::string name{};
  int index = 0;
  unsigned type = 0;     // ARPHRD_*: ARPHRD_CAN for every CAN interface
  std::string kind{};    // rtnetlink's link kind: "vcan", "vxcan", "can" (a controller), or empty
  std::string driver{};  // the device's driver in sysfs ("kvaser_pci", "gs_usb"), or empty
  bool up = false;       // IFF_UP: administratively up
  bool running = false;  // IFF_RUNNING: the driver reports the link working
  std::uint32_t txqueuelen = 0;
};

// Every network interface, in the kernel's order.
dalvane::Expected<std::vector<Link>, std::error_code> list_links();

struct Controller {
  std::optional<can_bittiming>
      bittiming{};             // bitrate in bit/s, sample_point in tenths of a percent
  std::optional<int> state{};  // enum can_state
  std::optional<can_berr_counter> counters{};
  std::optional<std::uint32_t> restart_ms{};
  std::optional<can_ctrlmode> ctrlmode{};
};

// What a real controller's driver reports; each field stays empty where the driver has none.
Controller read_controller(const std::string& name);

// Listens on the interface for `duration`, error frames included, handing every frame read to
// `seen`. The socket is bound for reading only: nothing is ever written to it.
std::error_code listen(const std::string& name, std::chrono::milliseconds duration,
                       const std::function<void(const can_frame&)>& seen);

}  // namespace doctor
