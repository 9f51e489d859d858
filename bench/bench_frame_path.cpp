// The CAN handler's per-frame work without the socket, through the node's own frame dispatch: raw
// frame conversion, identity check, the frame's own update and one odometry step, with the state
// written once per beat under an uncontended lock (as in the node). Reports time and heap
// allocations per frame.
#include <benchmark/benchmark.h>
#include <linux/can.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include "can_utils/types.hpp"
#include "src/chassis/odometry.hpp"
#include "src/chassis/protocol.hpp"
#include "src/link/can_handler.hpp"
#include "src/link/shared_state.hpp"

// Every heap allocation of the process is counted: operator new in all its forms, and
// aligned_alloc.
namespace {
std::atomic<long> g_allocations{0};
}

extern "C" void* __libc_memalign(std::size_t alignment, std::size_t size);
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void __libc_free(void* p);

extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, size);
}

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = __libc_malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, tag);
}
void* operator new(std::size_t size, std::align_val_t align) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const auto a = static_cast<std::size_t>(align);
  if (void* p = __libc_memalign(a, size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return ::operator new(size, align);
}
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { __libc_free(p); }

namespace {

using namespace dalvane;

constexpr std::uint8_t kModel = 0x05;
constexpr std::uint8_t kNumber = 0xC3;

can_frame raw_frame(const can_utils::ExtendedFrame& f) {
  can_frame raw{};
  raw.can_id = f.identifier() | CAN_EFF_FLAG;
  raw.can_dlc = f.len;
  std::copy(f.bytes.begin(), f.bytes.end(), raw.data);
  return raw;
}

enum class Feed { wheel_frames, status_frames, motion_feedback };

// The beat's own frame dispatch: per frame, FrameDispatch::take (identity check, the frame's
// update, one odometry step); the state is written once per beat of kFramesPerBeat frames, under
// an uncontended lock, as the beat does.
void run_frame_path(benchmark::State& bench, const KinematicModel& model, bool mecanum, Feed feed) {
  constexpr std::int64_t kFramesPerBeat = 20;
  SharedState state;
  FrameDispatch dispatch(MainChassis{kModel, kNumber}, model, OdomPose{});
  std::int32_t left = 0, right = 0;
  auto next_raw = [&](std::int64_t i) {
    switch (feed) {
      case Feed::wheel_frames: {  // A (and B for mecanum), 10 mm forward and a slight turn
        const bool b = mecanum && (i % 2 == 1);
        if (!b) {
          left += 10;
          right += 11;
        }
        return raw_frame(protocol::encode_wheel_frame(
            kModel, kNumber, b ? protocol::frame_type::kWheelB : protocol::frame_type::kWheelA,
            left, right));
      }
      case Feed::status_frames:
        return raw_frame(protocol::encode_status(
            kModel, kNumber, {false, ControlMode::CanBusControl, false, false, false}, 24.0));
      case Feed::motion_feedback:
        break;
    }
    return raw_frame(protocol::encode_motion_feedback(kModel, kNumber, {0.5, 0.0, 0.1}));
  };
  const MonoTime time = MonoClock::now();
  // Warm-up: primes the odometry.
  for (std::int64_t i = 0; i < 16; ++i) dispatch.take(next_raw(i), time);
  state.with([&](SharedVehicleState& s) { dispatch.apply(s, time); });

  std::int64_t i = 0;
  const long before = g_allocations.load();
  // Building the next frame (a few byte stores) stays inside the timing: pausing the timer
  // per iteration would cost more than the frame path itself.
  for (auto _ : bench) {
    dispatch.take(next_raw(i++), time);
    if (i % kFramesPerBeat == 0) {
      state.with([&](SharedVehicleState& s) { dispatch.apply(s, time); });
    }
  }
  const long allocations = g_allocations.load() - before;
  bench.counters["allocs_per_frame"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  state.with([&](SharedVehicleState& s) {
    dispatch.apply(s, time);
    benchmark::DoNotOptimize(s.pose);
  });
}

void BM_WheelFrameTwoWheelDifferential(benchmark::State& bench) {
  run_frame_path(bench, TwoWheelDifferentialModelData{0.366}, false, Feed::wheel_frames);
}
void BM_WheelFrameMecanum(benchmark::State& bench) {
  run_frame_path(bench, FourWheelMecanumModelData{0.468, 0.412}, true, Feed::wheel_frames);
}
void BM_StatusFrame(benchmark::State& bench) {
  run_frame_path(bench, TwoWheelDifferentialModelData{0.366}, false, Feed::status_frames);
}
void BM_MotionFeedbackFrame(benchmark::State& bench) {
  run_frame_path(bench, AckermanModelData{0.547, 0.535}, false, Feed::motion_feedback);
}

BENCHMARK(BM_WheelFrameTwoWheelDifferential);
BENCHMARK(BM_WheelFrameMecanum);
BENCHMARK(BM_StatusFrame);
BENCHMARK(BM_MotionFeedbackFrame);

}  // namespace

BENCHMARK_MAIN();
