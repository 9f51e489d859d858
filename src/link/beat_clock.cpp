// The beat's sleep and schedule.
#include "src/link/beat_clock.hpp"

#include <cerrno>
#include <ctime>

#include "src/link/periodic_state_checker.hpp"

namespace dalvane {

MonoTime beat_origin() {
  static const MonoTime origin = MonoClock::now();
  return origin;
}

BeatClock::BeatClock(MonoTime now, MonoTime origin)
    : due_(origin + (now - origin) / kBeat * kBeat), scheduled_(due_) {}

void BeatClock::wait() const {
  const auto since_boot = scheduled_.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_boot);
  const timespec until{static_cast<std::time_t>(seconds.count()),
                       static_cast<long>((since_boot - seconds).count())};
  // MonoClock is CLOCK_MONOTONIC. The signals are blocked on this thread, so EINTR is only
  // defensive; the absolute time makes a retry exact.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

void BeatClock::ran(MonoTime at) {
  due_ += kBeat;
  // The usual lateness as it was before this beat: its own lateness must not excuse itself.
  const MonoClock::duration late = at - scheduled_;
  scheduled_ = next_tick_time(due_, scheduled_, at, usual_);
  usual_ = usual_lateness(usual_, late);
}

}  // namespace dalvane
