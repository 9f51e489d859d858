// The process-wide handler of unrecoverable errors: report file, notice on standard error, exit.
#include "crash_report/crash_report.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "common/text.hpp"
#include "crash_report/report.hpp"
#include "crash_report/utf8.hpp"
#include "crash_report/write_all.hpp"

namespace crash_report {
namespace {

// Replaced metadata is never freed: a handler running on another thread may still read it.
std::atomic<const CrashMetadata*> g_metadata{nullptr};
thread_local bool t_handling = false;

// _exit: other threads keep running until the end, and their destructors and atexit handlers
// must not run (or print) underneath the notice.
[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  ::_exit(status);
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) return std::nullopt;
  return text;
}

std::optional<std::string> exception_text(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::nullopt;
  }
}

std::string failure_text(std::optional<std::string_view> message, std::string_view file,
                         std::uint_least32_t line) {
  return std::string(message.value_or("Unknown panic")) + " (at " + std::string(file) + ":" +
         std::to_string(line) + ")\n";
}

std::atomic<void (*)() noexcept> g_before_notice{nullptr};

[[noreturn]] void handle(std::optional<std::string_view> message, std::string_view file,
                         std::uint_least32_t line) noexcept {
  const CrashMetadata* metadata = g_metadata.load(std::memory_order_acquire);
  if (metadata == nullptr) {
    write_all(STDERR_FILENO, failure_text(message, file, line));
    end_process(101);
  }
  if (t_handling) {
    // Failing again while handling a failure: say what we can and stop.
    write_all(STDERR_FILENO, failure_text(message, file, line));
    end_process(1);
  }
  t_handling = true;
  if (auto* hook = g_before_notice.load(std::memory_order_acquire)) hook();
  try {
    const auto path = write_report(*metadata, message, file, line);
    const std::string reason(message.value_or("Unknown panic"));

    std::string body;
    const char* debug = std::getenv("OMBRA_PANIC_DEBUG");
    if (debug != nullptr && is_valid_utf8(debug)) {
      body = "Debug panic: ";
      if (!path) {
        body += "Failed to store file to disk";
      } else if (auto text = read_file(*path)) {
        body += *text;
      } else {
        body += "Failed to read file";
      }
      body += '\n';
    } else {
      body = crash_notice(metadata->language, metadata->name, reason,
                          path ? path->string() : "<Failed to store file to disk>");
    }

    std::lock_guard lock(stderr_mutex());
    const bool colour = stderr_colour_enabled();
    std::string output;
    if (colour) output += "\x1b[31m";
    output += body;
    if (colour) output += "\x1b[0m";
    // One write keeps the notice whole; if standard error is gone there is nothing more to say.
    write_all(STDERR_FILENO, output);
    // Ended while still holding the lock: a thread failing at the same time must not print a
    // second notice between this unlock and the exit.
    end_process(1);
  } catch (...) {
    write_all(STDERR_FILENO, failure_text(message, file, line));
  }
  end_process(1);
}

// Where an uncaught exception was thrown: the stack is still intact when std::terminate runs for
// an exception without a handler, so the first frame with a source position past the C++
// runtime's throw machinery is the throw site.
std::optional<BacktraceEntry> throw_site() {
  const auto entries = capture_backtrace();
  const auto is_runtime = [](std::string_view name) {
    return dalvane::starts_with(name, "__cxa") || dalvane::starts_with(name, "__cxxabiv1") ||
           dalvane::starts_with(name, "std::terminate") ||
           dalvane::starts_with(name, "std::__throw") || dalvane::starts_with(name, "_Unwind");
  };
  bool past_terminate = false;
  for (const auto& entry : entries) {
    if (!past_terminate) {
      past_terminate = dalvane::starts_with(entry.name, "std::terminate") ||
                       dalvane::starts_with(entry.name, "__cxa_call_terminate") ||
                       dalvane::starts_with(entry.name, "__cxa_throw") ||
                       dalvane::starts_with(entry.name, "__cxa_rethrow");
      continue;
    }
    if (!is_runtime(entry.name) && !entry.file.empty() && entry.line > 0) return entry;
  }
  return std::nullopt;
}

}  // namespace

std::recursive_mutex& stderr_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

void set_before_notice(void (*hook)() noexcept) {
  g_before_notice.store(hook, std::memory_order_release);
}

void install(CrashMetadata metadata) {
  stderr_mutex();
  const auto* installed = new CrashMetadata(std::move(metadata));
  g_metadata.store(installed, std::memory_order_release);
  std::set_terminate(fatal_on_terminate);
}

[[gnu::noinline]] void fatal(std::string_view message, SourceLocation location) {
  handle(message, location.file_name(), location.line());
}

[[gnu::noinline]] void fatal_without_message(SourceLocation location) {
  handle(std::nullopt, location.file_name(), location.line());
}

[[gnu::noinline]] void fatal_from_exception(std::exception_ptr error, SourceLocation location) {
  const auto text = exception_text(error);
  handle(text ? std::optional<std::string_view>(*text) : std::nullopt, location.file_name(),
         location.line());
}

[[gnu::noinline]] void fatal_on_terminate() noexcept {
  const auto text = exception_text(std::current_exception());
  const std::optional<std::string_view> message =
      text ? std::optional<std::string_view>(*text) : std::nullopt;
  if (const auto site = throw_site()) {
    handle(message, site->file, static_cast<std::uint_least32_t>(site->line));
  }
  const auto here = SourceLocation::current();
  handle(message, here.file_name(), here.line());
}

}  // namespace crash_report
