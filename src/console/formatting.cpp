// Shortest round-trip decimals without floating-point std::to_chars (libstdc++ 10 has none) and
// the operators' hex codes.
#include "src/console/formatting.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace dalvane {
namespace {

// |value| = 0.digits × 10^point, digits without leading or trailing zeros ("0" for zero).
struct Decimal {
  bool negative = false;
  std::string digits;
  int point = 0;
};

// Reads printf's "%.*e" text ("-1.2345e+06"; any decimal separator, as the locale has it).
Decimal read_scientific(const char* text) {
  Decimal d;
  const char* p = text;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  int leading = 0;  // digits before the separator
  bool after_point = false;
  for (; *p != '\0' && *p != 'e'; ++p) {
    if (*p >= '0' && *p <= '9') {
      d.digits += *p;
      if (!after_point) ++leading;
    } else {
      after_point = true;
    }
  }
  const int exponent = *p == 'e' ? std::atoi(p + 1) : 0;
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  d.point = d.digits == "0" ? 1 : leading + exponent;
  return d;
}

bool reads_back(const char* text, double value) { return std::strtod(text, nullptr) == value; }

// The shortest digits that read back as the value, and of those the nearest: what printf rounds
// to at the least precision that reads back. Next to a power of two the interval that reads back
// is twice as wide above the value as below, so there the rounded digits can miss while their
// upper neighbour at the same precision still reads back.
Decimal shortest(double value) {
  char text[64];
  for (int precision = 0; precision < 17; ++precision) {
    std::snprintf(text, sizeof text, "%.*e", precision, value);
    if (reads_back(text, value)) return read_scientific(text);
    Decimal up = read_scientific(text);
    // One unit more in the last place of the rounded digits, carried.
    std::string digits = up.digits;
    digits.append(static_cast<std::size_t>(precision + 1) - digits.size(), '0');
    int point = up.point;
    std::size_t i = digits.size();
    while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
    if (i == 0) {
      digits.insert(digits.begin(), '1');
      digits.pop_back();
      ++point;
    } else {
      ++digits[i - 1];
    }
    const std::string candidate = std::string(up.negative ? "-" : "") + digits.substr(0, 1) + "." +
                                  digits.substr(1) + "e" + std::to_string(point - 1);
    if (reads_back(candidate.c_str(), value)) return read_scientific(candidate.c_str());
  }
  std::snprintf(text, sizeof text, "%.16e", value);
  return read_scientific(text);
}

}  // namespace

std::string format_double(double value) {
  if (!std::isfinite(value)) return "null";
  // Laid out like a common JSON writer: plain decimal with at least one digit after the point for
  // magnitudes from 1e-5 up to 1e16, exponent form outside.
  const Decimal d = shortest(value);
  std::string out = d.negative ? "-" : "";
  const int length = static_cast<int>(d.digits.size());
  const int kk = d.point;     // 10^(kk-1) <= |value| < 10^kk
  const int k = kk - length;  // |value| = digits * 10^k
  if (k >= 0 && kk <= 16) {
    out += d.digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += d.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  } else {
    out += d.digits.front();
    if (length > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string format_plain_decimal(double value) {
  if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const Decimal d = shortest(value);
  std::string out = d.negative ? "-" : "";
  const int length = static_cast<int>(d.digits.size());
  if (d.point >= length) {
    // A whole number: its exact digits (printf's are exact) are no longer than the shortest ones
    // padded with zeros, and nearer; above 2^53 the two can differ.
    char text[320];
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
  }
  if (d.point > 0) {
    out += d.digits.substr(0, static_cast<std::size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.point));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  }
  return out;
}

std::string format_code(std::uint8_t value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "0x%X", static_cast<unsigned>(value));
  return buffer;
}

}  // namespace dalvane
