// Line output of the test probes, which the Python tests read line by line: whole lines, flushed
// at once, never interleaved between threads; numbers printed so they read back exactly.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace dalvane::test {

inline void say(const std::string& line) {
  static std::mutex out;
  const std::lock_guard lock(out);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

inline std::string number(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}

}  // namespace dalvane::test
