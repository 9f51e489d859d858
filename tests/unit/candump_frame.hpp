// Frames written candump-style in tests: "0105C3B1#0002F40100000100" (29-bit id # payload hex).
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "can_utils/types.hpp"

namespace dalvane::test {

// Parsing stops at the first non-hex character, so "1G" reads as 1; std::stoul throws if no digit
// can be read.
inline std::uint8_t hex_byte(std::string_view two) {
  return static_cast<std::uint8_t>(std::stoul(std::string(two), nullptr, 16));
}

inline can_utils::ExtendedFrame frame(std::string_view text) {
  const auto hash = text.find('#');
  // A missing '#' gives npos and throws here too, as does a 3-digit standard id.
  if (hash != 8) throw std::invalid_argument("expected 8 hex digits before '#'");
  std::array<std::uint8_t, 4> id{};
  // Most significant byte first: "0105C3B1" becomes 01, 05, C3, B1.
  for (int i = 0; i < 4; ++i) id[i] = hex_byte(text.substr(2 * i, 2));
  std::vector<std::uint8_t> data;
  // Nothing after '#' leaves the payload empty; an odd last digit is dropped silently.
  for (auto rest = text.substr(hash + 1); rest.size() >= 2; rest.remove_prefix(2)) {
    data.push_back(hex_byte(rest.substr(0, 2)));
  }
  return can_utils::ExtendedFrame::make(id, data);
}

// The frame back in candump form, for readable assertions.
inline std::string candump(const can_utils::ExtendedFrame& f) { return can_utils::candump_text(f); }

}  // namespace dalvane::test
