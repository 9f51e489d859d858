// The node, compiled from its own main.cpp, plus one reporting thread: every 50 ms it writes
// "COUNT <t> <frames> <allocations> <cpu> <drops> <queued>" to standard output: CLOCK_MONOTONIC and
// the process' CPU time (user + system, all threads) in ns, the data frames the CAN handler has
// taken from its socket, the process' heap allocations, the frames the kernel dropped because that
// socket's receive buffer was full and the bytes waiting in it (both -1 until the handler has
// installed its filter), all read at one moment. The benchmark floods the bus with
// this build to see that the handler loses nothing, and what a frame costs the whole node.
#include <dirent.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <linux/sock_diag.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "src/link/can_handler.hpp"
#include "tests/support/count_allocations.hpp"

// Every allocation of the process is counted.
namespace {
std::atomic<unsigned long> g_allocations{0};
}
void dalvane::test::on_allocation() noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
}

// The node's own entry point, unchanged, under another name.
#define main dalvane_node_main
#include "src/node/main.cpp"
#undef main

namespace {

// The descriptor of the CAN handler's socket once it carries the main chassis' filter (one filter
// with the class-model-number mask), or -1. Listing /proc/self/fd allocates, so this is only done
// until the socket is found.
int find_handler_socket() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == ::dirfd(dir)) continue;
    sockaddr_can address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.can_family != AF_CAN) {
      continue;
    }
    can_filter filters[2] = {};
    socklen_t size = sizeof filters;
    if (::getsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, filters, &size) == 0 &&
        size == sizeof(can_filter) && filters[0].can_mask == 0x1FFFFF00) {
      found = fd;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Frames the kernel dropped on the socket's full receive buffer, and the bytes waiting in it.
void socket_counts(int fd, long long& drops, long long& queued) {
  drops = queued = -1;
  if (fd < 0) return;
  std::uint32_t meminfo[SK_MEMINFO_VARS] = {};
  socklen_t length = sizeof meminfo;
  if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, meminfo, &length) != 0) return;
  drops = meminfo[SK_MEMINFO_DROPS];
  queued = meminfo[SK_MEMINFO_RMEM_ALLOC];
}

// Formats on the stack and writes directly: the report allocates nothing itself.
[[noreturn]] void report_counts() {
  int can_socket = -1;
  for (;;) {
    if (can_socket < 0) can_socket = find_handler_socket();
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ns = [](long long s, long long sub) { return s * 1'000'000'000LL + sub; };
    const long long cpu = ns(usage.ru_utime.tv_sec, usage.ru_utime.tv_usec * 1000LL) +
                          ns(usage.ru_stime.tv_sec, usage.ru_stime.tv_usec * 1000LL);
    long long drops = 0, queued = 0;
    socket_counts(can_socket, drops, queued);
    char line[160];
    const int n = std::snprintf(line, sizeof line, "COUNT %lld %llu %lu %lld %lld %lld\n",
                                ns(now.tv_sec, now.tv_nsec),
                                static_cast<unsigned long long>(dalvane::frames_received()),
                                g_allocations.load(std::memory_order_relaxed), cpu, drops, queued);
    if (n > 0) {
      const ssize_t written = ::write(STDOUT_FILENO, line, static_cast<std::size_t>(n));
      static_cast<void>(written);  // nowhere to report a failed report
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

int main() {
  std::thread(report_counts).detach();
  return dalvane_node_main();
}
