// The termination signals stay blocked in every thread; one watcher thread takes them with
// sigwaitinfo, outside signal context, and ends the process.
#include "src/node/termination.hpp"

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

std::atomic<bool> g_installed{false};
std::atomic<void (*)() noexcept> g_hook{nullptr};

sigset_t termination_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : kSignals) sigaddset(&signals, sig);
  return signals;
}

}  // namespace

void block_termination_signals() noexcept {
  const sigset_t signals = termination_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

Expected<void, std::error_code> install_termination_handler() {
  if (g_installed.exchange(true))
    return unexpected(std::make_error_code(std::errc::device_or_resource_busy));
  const sigset_t signals = termination_signals();
  // The watcher can only take what its mask holds back; blocking here as well keeps the handler
  // whole where main did not block them first.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    std::thread([signals] {
      pthread_setname_np(pthread_self(), "dv-signals");
      for (;;) {
        siginfo_t info;
        if (::sigwaitinfo(&signals, &info) > 0) {
          if (auto* hook = g_hook.load()) hook();
          ::_exit(255);
        }
        if (errno == EINTR) continue;
        crash_report::fatal("Critical system error while waiting for Ctrl-C");
      }
    }).detach();
  } catch (const std::system_error& error) {
    // Without a watcher the signals keep their default action: this thread takes them again.
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    return unexpected(error.code());
  }
  return {};
}

void set_termination_hook(void (*hook)() noexcept) { g_hook = hook; }

}  // namespace dalvane
