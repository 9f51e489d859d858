// Kinematic models, the robot model table and the printable form of a model.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace dalvane {

struct AckermanModelData {
  double wheel_spacing_left_right;
  double wheel_spacing_front_back;
  bool operator==(const AckermanModelData&) const = default;
};
struct FourWheelMecanumModelData {
  double wheel_spacing_left_right;
  double wheel_spacing_front_back;
  bool operator==(const FourWheelMecanumModelData&) const = default;
};
struct TwoWheelDifferentialModelData {
  double wheel_spacing_left_right;
  bool operator==(const TwoWheelDifferentialModelData&) const = default;
};
struct FourWheelDifferentialModelData {
  double wheel_spacing_left_right;
  double wheel_spacing_front_back;
  bool operator==(const FourWheelDifferentialModelData&) const = default;
};
struct ThreeWheelOmniModelData {
  double track_width;
  bool operator==(const ThreeWheelOmniModelData&) const = default;
};
struct FourWheelOmniModelData {
  bool operator==(const FourWheelOmniModelData&) const = default;
};

// Alternative index = the kind's fixed order: Ackerman, FourWheelMecanum, TwoWheelDifferential,
// FourWheelDifferential, DeltaThreeWheelOmni, FourWheelOmni.
using KinematicModel =
    std::variant<AckermanModelData, FourWheelMecanumModelData, TwoWheelDifferentialModelData,
                 FourWheelDifferentialModelData, ThreeWheelOmniModelData, FourWheelOmniModelData>;

std::string_view kind_name(const KinematicModel& model);  // "Ackerman", ...
bool is_ackerman(const KinematicModel& model);

struct RobotModelEntry {
  std::string display_name;
  KinematicModel model;
};
using RobotModelTable = std::map<std::uint8_t, RobotModelEntry>;

RobotModelTable build_robot_model_table();
const RobotModelEntry* lookup_model(const RobotModelTable& table, std::uint8_t code);

// {"Ackerman":{"wheel_spacing_left_right":0.547,"wheel_spacing_front_back":0.535}}
std::string printable_form(const KinematicModel& model);
// Shortest round-trip decimal: "0.547", "1.0" (at least one digit after the point) for magnitudes
// from 1e-5 below 1e16, exponent form outside ("1e16", "-1.25e-7"); "null" when not finite.
std::string format_double(double value);

// Parses a model file's text in exactly the printable form. The error is an operator-readable
// reason built from the catalogue's invalid-conf-file texts.
std::expected<KinematicModel, std::string> parse_kinematic_model(std::string_view text);
// Reads and parses a model file; the error is the operating system's description or the parser's.
std::expected<KinematicModel, std::string> read_kinematic_model_file(const std::string& path);

}  // namespace dalvane
