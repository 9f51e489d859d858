// The periodic state checker's decisions: what each 10 ms beat of the chassis link sends to the
// chassis (bind request, control frame, speed command) and warns about.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "can_utils/types.hpp"
#include "src/link/shared_state.hpp"
#include "src/link/speed_limiter.hpp"

namespace dalvane {

// Whole seconds without a frame after which the chassis counts as offline.
inline constexpr std::chrono::seconds kOfflineAfter{2};

// A tick writes at most a control frame and a speed command; a fixed capacity keeps the 10 ms
// path free of heap allocation.
class TickFrames {
 public:
  static constexpr std::size_t kCapacity = 2;

  void push_back(const can_utils::ExtendedFrame& frame) { items_.at(count_++) = frame; }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const can_utils::ExtendedFrame& operator[](std::size_t i) const { return items_[i]; }
  const can_utils::ExtendedFrame* begin() const { return items_.data(); }
  const can_utils::ExtendedFrame* end() const { return items_.data() + count_; }

 private:
  std::array<can_utils::ExtendedFrame, kCapacity> items_{};
  std::size_t count_ = 0;
};

// What one tick decides, computed purely from a snapshot and the clock.
// The speed commands' shaping, when any limit is set: the limiter (the beat's own state) and how
// long a /cmd_vel stays in force.
struct SpeedShaping {
  SpeedLimiter limiter;
  MonoClock::duration cmd_vel_timeout;
};

struct TickDecision {
  bool offline = false;                     // print "device-offline", send nothing
  TickFrames frames;                        // in sending order
  std::optional<std::string> mode_warning;  // filled "control-mode-warning" text to log; only
                                            // ever set together with a control frame (frames[0])
  std::array<SpeedLimit, kSpeedAxisCount> limited{};  // what held the speed command back
};

// Updates last_mode_warning when a warning is due. A snapshot without an id decides nothing.
// With `speed`, the speed command goes through its limiter (reset while the chassis is offline
// or not bound, so it never resumes a speed from before) and its timeout; without, a command is
// sent as it came for 250 ms.
TickDecision decide_tick(const SharedVehicleState& snapshot, MonoTime now,
                         MonoTime& last_mode_warning, SpeedShaping* speed = nullptr);

// The beat's schedule: a tick is due every 10 ms from the first. Given when the next tick is due,
// when the current one was scheduled, when it ran, and how late after its schedule a tick usually
// runs (`usual`, see usual_lateness), returns when to schedule the next one. A late schedule is
// made up over the following ticks, each scheduled 1 ms sooner than a period after the previous
// one (2 ms while more than two periods behind), instead of with speed commands back to back: no
// tick is skipped and the command rate does not drift. Only lateness beyond the usual counts: a
// wake-up delay every tick pays (a loaded machine) is not made up, so it neither uses up the step
// nor shortens an interval. A tick that ran late is followed no sooner than 9 ms after it (8 ms
// after a stall of more than two periods), so a stall shows as one long interval and a short step
// back to the grid, never as a burst or a short interval.
MonoTime next_tick_time(MonoTime due, MonoTime scheduled, MonoTime ran, MonoClock::duration usual);
// The usual lateness after a tick that ran `late` after its schedule: it follows a smaller
// lateness at once and a larger one slowly (50 us a tick), so one late tick barely moves it.
MonoClock::duration usual_lateness(MonoClock::duration previous, MonoClock::duration late);

}  // namespace dalvane
