// Self-pipe termination handler: the signal handler only writes one byte; a watcher thread reads
// it outside signal context and ends the process.
#include "src/termination.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "crash_report/crash_report.hpp"

namespace dalvane {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

int g_write_end = -1;
std::atomic<bool> g_installed{false};
std::atomic<void (*)() noexcept> g_hook{nullptr};

void on_signal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(g_write_end, &byte, 1);
  errno = saved;
}

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::expected<void, std::error_code> install_termination_handler() {
  if (g_installed.exchange(true))
    return std::unexpected(std::make_error_code(std::errc::device_or_resource_busy));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
  g_write_end = fds[1];

  struct sigaction action {};
  action.sa_handler = on_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int sig : kSignals) {
    if (::sigaction(sig, &action, nullptr) != 0) {
      auto error = last_error();
      ::close(fds[0]);
      ::close(fds[1]);
      return std::unexpected(error);
    }
  }

  // Only the watcher (and threads that already run) take the signals: threads started from here
  // on inherit them blocked, so a signal never interrupts one of their system calls. The ROS
  // client library reports an interrupted call to the master as a failure and prints an error
  // line in the moment before the process ends.
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : kSignals) sigaddset(&signals, sig);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &signals, &previous);

  const int read_end = fds[0];
  try {
    std::thread([read_end, signals] {
      pthread_setname_np(pthread_self(), "dv-signals");
      pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
      char byte;
      for (;;) {
        const auto n = ::read(read_end, &byte, 1);
        if (n == 1) {
          if (auto* hook = g_hook.load()) hook();
          ::_exit(255);
        }
        if (n < 0 && errno == EINTR) continue;
        crash_report::fatal("Critical system error while waiting for Ctrl-C");
      }
    }).detach();
  } catch (const std::system_error& error) {
    // Without a watcher the signals keep their default action.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    for (int sig : kSignals) ::signal(sig, SIG_DFL);
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(error.code());
  }
  return {};
}

void set_termination_hook(void (*hook)() noexcept) { g_hook = hook; }

}  // namespace dalvane
