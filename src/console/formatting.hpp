// Number texts for operators, JSON and diagnostics: shortest round-trip decimals and hex codes.
#pragma once

#include <cstdint>
#include <string>

namespace dalvane {

// Shortest round-trip decimal: "0.547", "1.0" (at least one digit after the point) for magnitudes
// from 1e-5 below 1e16, exponent form outside ("1e16", "-1.25e-7"); "null" when not finite.
std::string format_double(double value);

// The same digits without exponent: "-0.25", "1", "100000000000000000000", "0.0000001"; "inf",
// "-inf", "nan" when not finite.
std::string format_plain_decimal(double value);

// Robot model codes and chassis numbers for operators: "0x" + upper-case hex, no leading zeros.
std::string format_code(std::uint8_t value);

}  // namespace dalvane
