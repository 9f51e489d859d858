// Fuzzes the kinematic model file parser with any text: what parses must have positive finite
// lengths and print in the printable form that parses back to the same model; a rejection carries
// a readable reason. The same input also builds a model of any kind with any doubles, whose
// printable form must parse back to it exactly when its lengths are usable.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "src/chassis/kinematics.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using dalvane::KinematicModel;

// The record's lengths, in the printable form's order.
std::vector<double> lengths(const KinematicModel& model) {
  return std::visit(
      [](const auto& r) -> std::vector<double> {
        using Record = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<Record, dalvane::TwoWheelDifferentialModelData>) {
          return {r.wheel_spacing_left_right};
        } else if constexpr (std::is_same_v<Record, dalvane::ThreeWheelOmniModelData>) {
          return {r.track_width};
        } else if constexpr (std::is_same_v<Record, dalvane::FourWheelOmniModelData>) {
          return {};
        } else {
          return {r.wheel_spacing_left_right, r.wheel_spacing_front_back};
        }
      },
      model);
}

// What a model file may hold: odometry divides by these lengths.
bool usable(const KinematicModel& model) {
  for (const double length : lengths(model)) {
    if (!std::isfinite(length) || !(length > 0.0)) return false;
  }
  return true;
}

KinematicModel model_from(std::size_t kind, double a, double b) {
  switch (kind % 6) {
    case 0:
      return dalvane::AckermanModelData{a, b};
    case 1:
      return dalvane::FourWheelMecanumModelData{a, b};
    case 2:
      return dalvane::TwoWheelDifferentialModelData{a};
    case 3:
      return dalvane::FourWheelDifferentialModelData{a, b};
    case 4:
      return dalvane::ThreeWheelOmniModelData{a};
    default:
      return dalvane::FourWheelOmniModelData{};
  }
}

void check_file_text(std::string_view text) {
  const auto parsed = dalvane::parse_kinematic_model(text);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().empty(), "empty reason");
    FUZZ_CHECK(
        !fuzz::valid_utf8(text) || fuzz::valid_utf8(parsed.error()),
        "reason is not UTF-8: " << fuzz::quoted(parsed.error()) << " for " << fuzz::quoted(text));
    return;
  }
  const std::string printed = dalvane::printable_form(*parsed);
  // A length that prints as null cannot be read back, and odometry cannot divide by zero.
  FUZZ_CHECK(usable(*parsed),
             "accepted the geometry " << printed << " from " << fuzz::quoted(text));
  const auto again = dalvane::parse_kinematic_model(printed);
  FUZZ_CHECK(again && *again == *parsed, "printable form does not read back: " << printed);
  FUZZ_CHECK(dalvane::printable_form(*again) == printed, "printable form not stable");
}

void check_printable_form(const std::uint8_t* data, std::size_t size) {
  if (size < 17) return;
  double a = 0.0, b = 0.0;
  std::memcpy(&a, data + 1, 8);
  std::memcpy(&b, data + 9, 8);
  const KinematicModel model = model_from(data[0], a, b);
  const std::string printed = dalvane::printable_form(model);
  FUZZ_CHECK(printed.find_first_of(" \n\t") == std::string::npos, "not compact: " << printed);
  const auto parsed = dalvane::parse_kinematic_model(printed);
  if (usable(model)) {
    FUZZ_CHECK(parsed && *parsed == model, "does not read back: " << printed);
  } else {
    FUZZ_CHECK(!parsed, "accepted the geometry " << printed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_file_text(std::string_view(reinterpret_cast<const char*>(data), size));
  check_printable_form(data, size);
  return 0;
}
