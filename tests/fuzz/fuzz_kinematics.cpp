// Fuzzes the kinematic model file parser with any text: what parses must print in the printable
// form and parse back to the same model; a rejection carries a readable reason. The same input
// also builds a model of any kind with any doubles, whose printable form must parse back to it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>

#include "src/kinematics.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using dalvane::KinematicModel;

bool all_finite(const KinematicModel& model) {
  return std::visit(
      [](const auto& r) {
        double values[2] = {0.0, 0.0};
        static_assert(sizeof r <= sizeof values);
        std::memcpy(values, &r, sizeof r);
        return std::isfinite(values[0]) && std::isfinite(values[1]);
      },
      model);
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
  // A geometry that prints as null cannot be read back: the parser must not accept it.
  FUZZ_CHECK(all_finite(*parsed),
             "accepted a non-finite geometry: " << printed << " from " << fuzz::quoted(text));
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
  if (all_finite(model)) {
    FUZZ_CHECK(parsed && *parsed == model, "does not read back: " << printed);
  } else {
    FUZZ_CHECK(printed.find("null") != std::string::npos && !parsed, "non-finite: " << printed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_file_text(std::string_view(reinterpret_cast<const char*>(data), size));
  check_printable_form(data, size);
  return 0;
}
