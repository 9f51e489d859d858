// The crash report record: building, rendering to TOML, storing, and the rendered backtrace.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crash_report/crash_report.hpp"

namespace crash_report {

struct Report {
  std::string name;
  std::string operating_system;
  std::string crate_version;
  std::string explanation;
  std::string cause;
  std::string method;
  std::string backtrace;
};

Report build_report(const CrashMetadata& metadata, std::optional<std::string_view> message,
                    const SourceLocation& location);
// Same, for a location that is known only as text (the throw site of an uncaught exception).
Report build_report(const CrashMetadata& metadata, std::optional<std::string_view> message,
                    std::string_view file, std::uint_least32_t line);
// The seven keys, one "key = value" line each, in the record's order.
std::string to_toml(const Report& report);
// A TOML string literal that reads back as text (invalid UTF-8 becomes U+FFFD).
std::string toml_string(std::string_view text);

// Builds and stores the report in TMPDIR (or /tmp); on failure writes the TOML text to standard
// error and returns nothing.
std::optional<std::filesystem::path> write_report(const CrashMetadata& metadata,
                                                  std::optional<std::string_view> message,
                                                  const SourceLocation& location);
std::optional<std::filesystem::path> write_report(const CrashMetadata& metadata,
                                                  std::optional<std::string_view> message,
                                                  std::string_view file, std::uint_least32_t line);

// One line: distribution, version and word size, e.g. "Debian GNU/Linux 12 (bookworm) [64-bit]".
std::string operating_system_description();

// One symbol of one captured frame; a frame without any symbol has name "<unresolved>".
struct BacktraceEntry {
  std::uintptr_t address = 0;
  std::string name;
  std::string file;  // empty when unknown
  int line = 0;      // 0 when unknown
};

// The current call stack, innermost first, one entry per symbol (inlined calls give several).
std::vector<BacktraceEntry> capture_backtrace();
// Numbered lines from the fatal-error entry point on (or from the first entry without one).
std::string format_backtrace(const std::vector<BacktraceEntry>& entries);
// Whether a (demangled) symbol name is one of the fatal-error entry points.
bool is_fatal_entry_point(std::string_view name);
std::string render_backtrace();
// The executable's GNU build id in lower-case hex, empty when it has none. Names its debug file
// in /usr/lib/debug/.build-id/, which the backtrace reads when it is installed.
std::string executable_build_id();

// Colour decision for standard error from the environment and whether stderr is a terminal.
bool stderr_colour_enabled();
// The decision as a pure function: each variable is nullptr when unset.
bool stderr_colour_decision(const char* no_color, const char* clicolor_force, const char* clicolor,
                            const char* term, const char* ci, bool stderr_is_terminal);

// The notice text (without colour sequences) for a language text, reason and report path text.
std::string crash_notice(std::string_view language, std::string_view name, std::string_view reason,
                         std::string_view path_text);

}  // namespace crash_report
