// A ring of entries whose texts keep their storage: queueing a line of the usual length allocates
// nothing.
#include "src/console/console_writer.hpp"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "crash_report/crash_report.hpp"
#include "src/console/operator_text.hpp"

namespace dalvane::console {
namespace {

constexpr std::size_t kReservedText = 256;

struct Entry {
  LogSink log = nullptr;
  int fd = STDOUT_FILENO;
  ros1::LogLevel level = ros1::LogLevel::info;
  std::string text;
  const char* file = "";
  int line = 0;
  const char* function = "";
};

struct Queue {
  std::mutex mutex;
  std::condition_variable changed;
  std::array<Entry, kQueueCapacity> ring;
  std::size_t head = 0;
  std::size_t count = 0;
  std::size_t writing = 0;     // entries taken by the writer and not yet written
  std::size_t unreported = 0;  // dropped since the writer last said so
  std::size_t dropped_total = 0;
};

std::atomic<Queue*> g_queue{nullptr};

// Fills the next free entry; false (and counted) when the ring is full.
template <class Fill>
bool push(Fill&& fill) {
  Queue* q = g_queue.load(std::memory_order_acquire);
  if (q == nullptr) return false;
  {
    const std::lock_guard<std::mutex> lock(q->mutex);
    if (q->count == kQueueCapacity) {
      ++q->unreported;
      ++q->dropped_total;
      return true;
    }
    fill(q->ring[(q->head + q->count) % kQueueCapacity]);
    ++q->count;
  }
  q->changed.notify_all();
  return true;
}

void write_entry(const Entry& entry) {
  if (entry.log != nullptr) {
    entry.log(entry.level, entry.text, entry.file, entry.line, entry.function);
  } else {
    write_console_line(entry.fd, entry.text);
  }
}

void run_writer(Queue& q) {
  Entry taken;
  taken.text.reserve(kReservedText);
  for (;;) {
    std::size_t unreported = 0;
    {
      std::unique_lock<std::mutex> lock(q.mutex);
      q.writing = 0;
      q.changed.notify_all();
      q.changed.wait(lock, [&] { return q.count > 0; });
      Entry& front = q.ring[q.head];
      // Swapped, not copied: the texts' storage goes round between the ring and the writer.
      std::swap(taken, front);
      q.head = (q.head + 1) % kQueueCapacity;
      --q.count;
      q.writing = 1;
      unreported = q.unreported;
      q.unreported = 0;
    }
    if (unreported > 0) {
      write_console_line(
          STDERR_FILENO,
          message("console-lines-dropped", {{"count", std::to_string(unreported)}}) + "\n");
    }
    write_entry(taken);
  }
}

}  // namespace

void start_writer() {
  static Queue queue;
  for (auto& entry : queue.ring) entry.text.reserve(kReservedText);
  try {
    // Signals stay blocked in the new thread: it inherits the caller's mask, set in main.
    std::thread([] {
      pthread_setname_np(pthread_self(), "dv-console");
      run_writer(queue);
    }).detach();
  } catch (...) {
    crash_report::fatal_from_exception(std::current_exception());
  }
  g_queue.store(&queue, std::memory_order_release);
}

bool post_line(int fd, std::string_view line) {
  return push([&](Entry& e) {
    e.log = nullptr;
    e.fd = fd;
    e.text.assign(line.data(), line.size());
  });
}

bool post_log(LogSink sink, ros1::LogLevel level, std::string_view text, const char* file, int line,
              const char* function) {
  return push([&](Entry& e) {
    e.log = sink;
    e.level = level;
    e.text.assign(text.data(), text.size());
    e.file = file;
    e.line = line;
    e.function = function;
  });
}

void flush(std::chrono::milliseconds limit) noexcept {
  Queue* q = g_queue.load(std::memory_order_acquire);
  if (q == nullptr) return;
  std::unique_lock<std::mutex> lock(q->mutex, std::defer_lock);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (!lock.try_lock()) {
    // The lock is only ever held for a few assignments; a thread that died holding it is gone.
    while (!lock.try_lock()) {
      if (std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::yield();
    }
  }
  q->changed.wait_until(lock, deadline, [&] { return q->count == 0 && q->writing == 0; });
}

std::size_t dropped() {
  Queue* q = g_queue.load(std::memory_order_acquire);
  if (q == nullptr) return 0;
  const std::lock_guard<std::mutex> lock(q->mutex);
  return q->dropped_total;
}

}  // namespace dalvane::console
