// The crash report record: building, rendering to TOML, storing, and the rendered backtrace.
#pragma once

#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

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
                    const std::source_location& location);
std::string to_toml(const Report& report);

// Builds and stores the report in TMPDIR (or /tmp); on failure writes the TOML text to standard
// error and returns nothing.
std::optional<std::filesystem::path> write_report(const CrashMetadata& metadata,
                                                  std::optional<std::string_view> message,
                                                  const std::source_location& location);

std::string render_backtrace();

// Colour decision for standard error from the environment and whether stderr is a terminal.
bool stderr_colour_enabled();

// The notice text (without colour sequences) for a language text, reason and report path text.
std::string crash_notice(std::string_view language, std::string_view name,
                         std::string_view reason, std::string_view path_text);

}  // namespace crash_report
