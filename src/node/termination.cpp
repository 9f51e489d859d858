// The termination signals stay blocked in every thread. During start-up one watcher thread takes
// them with sigwaitinfo, outside signal context; once the topic thread waits in poll, it takes
// them from a signalfd instead and the watcher ends.
#include "src/node/termination.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "crash_report/crash_report.hpp"

namespace dalvane {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
// The value of the one signal the process queues to its own watcher: stop watching. Another
// process's signal carries its own pid, so it cannot pass for it.
constexpr int kHandOver = 0x64760001;

std::atomic<bool> g_installed{false};
std::atomic<void (*)() noexcept> g_hook{nullptr};
// Never destroyed: a joinable std::thread destroyed at exit would end the process in
// std::terminate.
std::thread* g_watcher = nullptr;

sigset_t termination_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : kSignals) sigaddset(&signals, sig);
  return signals;
}

[[noreturn]] void end_process() noexcept {
  if (auto* hook = g_hook.load()) hook();
  ::_exit(255);
}

bool is_hand_over(const siginfo_t& info) {
  return info.si_code == SI_QUEUE && info.si_pid == ::getpid() &&
         info.si_value.sival_int == kHandOver;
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
    g_watcher = new std::thread([signals] {
      pthread_setname_np(pthread_self(), "dv-signals");
      for (;;) {
        siginfo_t info;
        if (::sigwaitinfo(&signals, &info) > 0) {
          // The thread's own pending signals come before the process's: a real signal that came
          // with the hand-over stays pending for the signalfd.
          if (is_hand_over(info)) return;
          end_process();
        }
        if (errno == EINTR) continue;
        crash_report::fatal("Critical system error while waiting for Ctrl-C");
      }
    });
  } catch (const std::system_error& error) {
    // Without a watcher the signals keep their default action: this thread takes them again.
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    return unexpected(error.code());
  }
  return {};
}

Expected<int, std::error_code> hand_over_termination_signals() {
  const sigset_t signals = termination_signals();
  // First the descriptor, then the watcher's end: at every moment one of them takes a signal.
  const int fd = ::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return unexpected(std::error_code(errno, std::system_category()));
  if (g_watcher != nullptr && g_watcher->joinable()) {
    sigval value{};
    value.sival_int = kHandOver;
    // On failure both watch: either ends the process the same way.
    if (::pthread_sigqueue(g_watcher->native_handle(), SIGHUP, value) == 0) g_watcher->join();
  }
  return fd;
}

void take_termination_signal(int fd) noexcept {
  signalfd_siginfo info;
  // Readable means a signal waits; a short read or EAGAIN leaves nothing to do.
  if (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) end_process();
}

void set_termination_hook(void (*hook)() noexcept) { g_hook = hook; }

}  // namespace dalvane
