// The chassis link's schedule: a beat every kBeat on one grid for the whole process, a late beat
// made up over the following ones (next_tick_time).
#pragma once

#include <chrono>

#include "src/chassis/records.hpp"

namespace dalvane {

inline constexpr std::chrono::milliseconds kBeat{10};
// The grid's origin, fixed on first use.
MonoTime beat_origin();

class BeatClock {
 public:
  // The first beat is the grid's slot at or before `now`.
  explicit BeatClock(MonoTime now = MonoClock::now(), MonoTime origin = beat_origin());
  // Sleeps on the monotonic clock until the scheduled beat.
  void wait() const;
  // Once per waited beat: schedules the next one from when this one `ran`. The beat passes the
  // time it decides on, read just before its sends, so a beat held up after waking counts as late
  // as its frames go out.
  void ran(MonoTime at);
  MonoTime scheduled() const { return scheduled_; }

 private:
  MonoTime due_;
  MonoTime scheduled_;
  MonoClock::duration usual_{};
};

}  // namespace dalvane
