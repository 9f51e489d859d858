// Kinematic models, the robot model table and the printable form of a model.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/expected.hpp"

namespace dalvane {

// Describes the geometry that wheel odometry needs, with one plain record for each wheel
// arrangement, joined in the KinematicModel variant. Which alternative is held says which formula
// applies, so records with the same fields are still separate types. Default models sit in a table
// keyed by chassis code, and the parsing functions yield a model from text or from a file instead.
// Variants of different kinds compare unequal even when their lengths agree.
struct AckermanModelData {
  double wheel_spacing_left_right;
  double wheel_spacing_front_back;
  // Compares the doubles exactly, with no tolerance.
  friend bool operator==(const AckermanModelData& a, const AckermanModelData& b) {
    return a.wheel_spacing_left_right == b.wheel_spacing_left_right &&
           a.wheel_spacing_front_back == b.wheel_spacing_front_back;
  }
  friend bool operator!=(const AckermanModelData& a, const AckermanModelData& b) {
    return !(a == b);
  }
};
// Has the same two lengths as the Ackerman record, but compute_step picks its formula by type, so
// the two can't be merged.
struct FourWheelMecanumModelData {
  double wheel_spacing_left_right;
  double wheel_spacing_front_back;
  friend bool operator==(const FourWheelMecanumModelData& a, const FourWheelMecanumModelData& b) {
    return a.wheel_spacing_left_right == b.wheel_spacing_left_right &&
           a.wheel_spacing_front_back == b.wheel_spacing_front_back;
  }
  friend bool operator!=(const FourWheelMecanumModelData& a, const FourWheelMecanumModelData& b) {
    return !(a == b);
  }
};
// The spacing is a divisor in the turn formula and must not be zero.
struct TwoWheelDifferentialModelData {
  double wheel_spacing_left_right;
  friend bool operator==(const TwoWheelDifferentialModelData& a,
                         const TwoWheelDifferentialModelData& b) {
    return a.wheel_spacing_left_right == b.wheel_spacing_left_right;
  }
  friend bool operator!=(const TwoWheelDifferentialModelData& a,
                         const TwoWheelDifferentialModelData& b) {
    return !(a == b);
  }
};
// Both lengths enter the turn through a / (a * a + b * b).
struct FourWheelDifferentialModelData {
  double wheel_spacing_left_right;
  double wheel_spacing_front_back;
  friend bool operator==(const FourWheelDifferentialModelData& a,
                         const FourWheelDifferentialModelData& b) {
    return a.wheel_spacing_left_right == b.wheel_spacing_left_right &&
           a.wheel_spacing_front_back == b.wheel_spacing_front_back;
  }
  friend bool operator!=(const FourWheelDifferentialModelData& a,
                         const FourWheelDifferentialModelData& b) {
    return !(a == b);
  }
};
// track_width affects the turn alone; the displacement formulas do not use it.
struct ThreeWheelOmniModelData {
  double track_width;
  friend bool operator==(const ThreeWheelOmniModelData& a, const ThreeWheelOmniModelData& b) {
    return a.track_width == b.track_width;
  }
  friend bool operator!=(const ThreeWheelOmniModelData& a, const ThreeWheelOmniModelData& b) {
    return !(a == b);
  }
};
struct FourWheelOmniModelData {
  friend bool operator==(const FourWheelOmniModelData&, const FourWheelOmniModelData&) {
    // There is nothing to compare, yet the operator must exist, because comparing two variants
    // requires it of every alternative.
    return true;
  }
  friend bool operator!=(const FourWheelOmniModelData&, const FourWheelOmniModelData&) {
    return false;
  }
};

// Alternative index = the kind's fixed order: Ackerman, FourWheelMecanum, TwoWheelDifferential,
// FourWheelDifferential, DeltaThreeWheelOmni, FourWheelOmni.
using KinematicModel =
    std::variant<AckermanModelData, FourWheelMecanumModelData, TwoWheelDifferentialModelData,
                 FourWheelDifferentialModelData, ThreeWheelOmniModelData, FourWheelOmniModelData>;

// The returned view stays valid after the model is gone.
std::string_view kind_name(const KinematicModel& model);  // "Ackerman", ...
bool is_ackerman(const KinematicModel& model);

struct RobotModelEntry {
  // The product name of the chassis, not its kind: "Rover-D36" here goes with a model whose
  // kind_name is "TwoWheelDifferential".
  std::string display_name;
  KinematicModel model;
};
using RobotModelTable = std::map<std::uint8_t, RobotModelEntry>;

// Builds a new table at each call, so keep the result for as long as pointers from lookup_model
// are in use.
RobotModelTable build_robot_model_table();
// Returns nullptr for an unknown code; otherwise the entry still belongs to the table, so don't
// pass a temporary one.
const RobotModelEntry* lookup_model(const RobotModelTable& table, std::uint8_t code);

// {"Ackerman":{"wheel_spacing_left_right":0.547,"wheel_spacing_front_back":0.535}}
std::string printable_form(const KinematicModel& model);

// Parses a model file's text in exactly the printable form. The error is an operator-readable
// reason built from the catalogue's invalid-conf-file texts.
Expected<KinematicModel, std::string> parse_kinematic_model(std::string_view text);
// Reads and parses a model file; the error is the operating system's description or the parser's.
Expected<KinematicModel, std::string> read_kinematic_model_file(const std::string& path);

}  // namespace dalvane
