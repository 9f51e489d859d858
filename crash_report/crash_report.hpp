// Process-wide handling of unrecoverable errors: a TOML report file, a bilingual notice on
// standard error, exit status 1.
#pragma once

#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace crash_report {

// The caller's file, line and function. The builtins in the default arguments of current() are
// evaluated where the outermost default argument is, so a `SourceLocation where =
// SourceLocation::current()` parameter names the call site. GCC 9 and clang have them.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE(),
                                          const char* function = __builtin_FUNCTION()) noexcept {
    return SourceLocation(file, line, function);
  }
  constexpr SourceLocation() noexcept = default;
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  constexpr SourceLocation(const char* file, unsigned line, const char* function) noexcept
      : file_(file), line_(line), function_(function) {}
  const char* file_ = "";
  std::uint_least32_t line_ = 0;
  const char* function_ = "";
};

struct CrashMetadata {
  std::string name;      // program name, "dalvane"
  std::string version;   // "0.1.0"
  std::string language;  // language text from the language selection, e.g. "zh_CN.UTF-8" or "en"
};

// Replaces the process-wide handler. Also routes std::terminate (uncaught exceptions on any thread)
// to the handler.
void install(CrashMetadata metadata);

// The one entry point for fatal errors; the backtrace of the report starts here.
// Before install() it prints the message on standard error and exits with status 101.
[[noreturn]] void fatal(std::string_view message,
                        SourceLocation location = SourceLocation::current());

// A failure that carries no text (reason "Unknown panic", cause "Unknown").
[[noreturn]] void fatal_without_message(SourceLocation location = SourceLocation::current());

// For exceptions that escape a task: the exception's what() becomes the message.
[[noreturn]] void fatal_from_exception(std::exception_ptr error,
                                       SourceLocation location = SourceLocation::current());

// The std::terminate handler that install() sets: the current exception's what() becomes the
// message. Ends the process like fatal().
[[noreturn]] void fatal_on_terminate() noexcept;

// Runs first when the handler handles a failure (after install()), on the failing thread: last
// words that must come before the report and the notice. It must be bounded and not fail. None by
// default.
void set_before_notice(void (*hook)() noexcept);

// Held by everything that writes whole lines to standard error, and by the handler for its whole
// output, so that a crash notice never interleaves with other lines.
std::recursive_mutex& stderr_mutex();

}  // namespace crash_report

// Failed internal check: ends the process through the crash hook.
#define DALVANE_CHECK(cond)                                              \
  do {                                                                   \
    if (!(cond)) ::crash_report::fatal("Internal check failed: " #cond); \
  } while (0)
