// Shared helpers of the fuzz targets: a failed invariant aborts with a readable reason (libFuzzer
// then saves the input as a crash), plus a UTF-8 validator and a printable form of raw bytes.
#pragma once

#include <sanitizer/common_interface_defs.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void fail(const std::string& what, const char* file, int line) {
  const std::string text =
      "FUZZ CHECK FAILED at " + std::string(file) + ":" + std::to_string(line) + ": " + what;
  // Also through the sanitizer's report channel: it stays open when libFuzzer closes stderr
  // (-close_fd_mask) to silence the code under test.
  std::fprintf(stderr, "\n%s\n", text.c_str());
  std::fflush(stderr);
  __sanitizer_report_error_summary(text.c_str());
  std::abort();
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;  // truncated sequence
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// The bytes as a C-like string literal, for failure messages.
inline std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c >= 0x20 && c < 0x7F) {
      out += ch;
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out + "\"";
}

}  // namespace fuzz

#define FUZZ_CHECK(condition, message)                           \
  do {                                                           \
    if (!(condition)) {                                          \
      std::ostringstream fuzz_check_stream;                      \
      fuzz_check_stream << #condition << ": " << message;        \
      ::fuzz::fail(fuzz_check_stream.str(), __FILE__, __LINE__); \
    }                                                            \
  } while (false)
