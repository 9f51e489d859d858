// The doctor's command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/expected.hpp"

namespace doctor {

struct Options {
  std::optional<std::string> device;
  double listen_seconds = 3.0;
  bool json = false;
  bool help = false;
};

extern const char* const kUsage;

// The arguments after the program name; the error names what is wrong.
dalvane::Expected<Options, std::string> parse_options(const std::vector<std::string>& args);

}  // namespace doctor
