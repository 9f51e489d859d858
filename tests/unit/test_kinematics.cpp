// The robot model table, the printable form of kinematic models and reading it back.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "common/text.hpp"
#include "crash_report/utf8.hpp"
#include "src/chassis/kinematics.hpp"
#include "src/console/formatting.hpp"

namespace {

using namespace dalvane;

using TwoDiff = TwoWheelDifferentialModelData;
using FourDiff = FourWheelDifferentialModelData;
using Mecanum = FourWheelMecanumModelData;

// Equal sizes and a lookup for each row pin the table from both sides: all nineteen codes are
// found, which leaves no room for a twentieth. A model added to build_robot_model_table therefore
// needs a row here and its code in `known` in the next test.
TEST(RobotModelTable, ExactlyTheNineteenKnownModels) {
  const struct {
    std::uint8_t code;
    KinematicModel model;
  } expected[] = {
      {1, TwoDiff{0.366}},          {2, TwoDiff{0.265}},
      {5, TwoDiff{0.198}},          {6, FourDiff{0.52, 0.41}},
      {7, Mecanum{0.468, 0.412}},   {8, Mecanum{0.508, 0.412}},
      {9, Mecanum{0.326, 0.26}},    {11, AckermanModelData{0.547, 0.535}},
      {14, TwoDiff{0.63}},          {193, FourDiff{0.44, 0.335}},
      {194, TwoDiff{0.525}},        {195, TwoDiff{0.426}},
      {225, FourDiff{0.52, 0.41}},  {226, Mecanum{0.468, 0.412}},
      {227, Mecanum{0.508, 0.412}}, {228, Mecanum{0.326, 0.26}},
      {229, TwoDiff{0.349}},        {230, TwoDiff{0.238}},
      {231, TwoDiff{0.272}},
  };
  const auto table = build_robot_model_table();
  ASSERT_EQ(table.size(), std::size(expected));
  std::set<std::string> names;
  for (const auto& row : expected) {
    // A std::uint8_t would be streamed as a character, so the cast is what makes the trace show a
    // number.
    SCOPED_TRACE(int(row.code));
    const auto* entry = lookup_model(table, row.code);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->model, row.model);
    EXPECT_FALSE(entry->display_name.empty());
    EXPECT_LE(entry->display_name.size(), 16u);
    names.insert(entry->display_name);
  }
  // The set keeps equal names once: two models sharing one would leave 18 names against 19
  // entries.
  EXPECT_EQ(names.size(), table.size()) << "display names must be distinct";
}

TEST(RobotModelTable, EveryOtherCodeIsUnknown) {
  const auto table = build_robot_model_table();
  const std::set<int> known = {1,   2,   5,   6,   7,   8,   9,   11,  14, 193,
                               194, 195, 225, 226, 227, 228, 229, 230, 231};
  // The counter is an int because a std::uint8_t wraps from 255 to 0 and would never end the loop.
  // The comparison works both ways: a known code must give an entry, and each of the other 237
  // must give null.
  for (int code = 0; code <= 255; ++code) {
    SCOPED_TRACE(code);
    EXPECT_EQ(lookup_model(table, static_cast<std::uint8_t>(code)) != nullptr,
              known.count(code) != 0);
  }
  // These codes lie at the ends of the range and in the gaps: 10 between 9 and 11, 192 just below
  // 193, 196 just above 195. Written out here, they must stay unknown even if `known` above is
  // changed.
  for (int code : {0, 3, 4, 10, 192, 196, 255}) {
    EXPECT_EQ(lookup_model(table, static_cast<std::uint8_t>(code)), nullptr);
  }
}

TEST(RobotModelTable, RepeatedGeometryAndOnlyTableKinds) {
  const auto table = build_robot_model_table();
  // Codes 225 to 228 repeat the geometry of 6 to 9 but must be told apart by display name. The
  // first pair spells out its type because the list takes its element type from it; a bare {7,
  // 226} has none.
  for (auto [a, b] : {std::pair{6, 225}, {7, 226}, {8, 227}, {9, 228}}) {
    EXPECT_EQ(lookup_model(table, a)->model, lookup_model(table, b)->model);
    EXPECT_NE(lookup_model(table, a)->display_name, lookup_model(table, b)->display_name);
  }
  for (const auto& [code, entry] : table) {
    // Index 3 is FourWheelDifferential, as the KindName test fixes. The two omni kinds follow at 4
    // and 5, so a table entry of either kind fails here.
    EXPECT_LE(entry.model.index(), 3u) << int(code);
  }
}

TEST(KindName, FixedOrderAndAckermanTest) {
  const struct {
    KinematicModel model;
    const char* name;
    bool ackerman;
  } cases[] = {
      {AckermanModelData{1, 2}, "Ackerman", true},
      {Mecanum{1, 2}, "FourWheelMecanum", false},
      {TwoDiff{1}, "TwoWheelDifferential", false},
      {FourDiff{1, 2}, "FourWheelDifferential", false},
      {ThreeWheelOmniModelData{1}, "DeltaThreeWheelOmni", false},
      {FourWheelOmniModelData{}, "FourWheelOmni", false},
  };
  // The rows stand in the order of the model's alternatives, so the row number is also the
  // expected index: TwoWheelDifferential, in the third row, must have index 2. Reordering the
  // alternatives breaks this and shifts the bound used in the table test above.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].model.index(), i);
    EXPECT_EQ(kind_name(cases[i].model), cases[i].name);
    EXPECT_EQ(is_ackerman(cases[i].model), cases[i].ackerman);
  }
}

// The rows fix where the notation changes: 1e15 is still written out and 1e16 is not, 0.00001 is
// and 0.000001 is not. Whole numbers get ".0" in plain notation but not in exponent form. 0.1 +
// 0.2 needs its 17 digits because 0.3 reads back as a different double. NaN and the infinities
// become null, as JSON has no number for them.
TEST(FormatDouble, ShortestRoundTripWithAPoint) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.547, "0.547"},
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.0, "123456.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e17, "1.5e17"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {-1.25e-7, "-1.25e-7"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {nan, "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_double(c.value), c.text);
    // std::stod throws on "null", so only finite values are read back. Since -0.0 equals 0.0, the
    // text comparison alone checks the sign.
    if (std::isfinite(c.value)) {
      EXPECT_EQ(std::stod(format_double(c.value)), c.value);
    }
  }
}

// The strings are compared byte for byte, so the left-right spacing must come first and no space
// may appear, although the parser accepts any field order and whitespace.
TEST(PrintableForm, CompactJsonInFieldOrder) {
  const auto table = build_robot_model_table();
  EXPECT_EQ(printable_form(lookup_model(table, 11)->model),
            R"({"Ackerman":{"wheel_spacing_left_right":0.547,"wheel_spacing_front_back":0.535}})");
  EXPECT_EQ(printable_form(lookup_model(table, 1)->model),
            R"({"TwoWheelDifferential":{"wheel_spacing_left_right":0.366}})");
  EXPECT_EQ(
      printable_form(lookup_model(table, 6)->model),
      R"({"FourWheelDifferential":{"wheel_spacing_left_right":0.52,"wheel_spacing_front_back":0.41}})");
  EXPECT_EQ(
      printable_form(lookup_model(table, 9)->model),
      R"({"FourWheelMecanum":{"wheel_spacing_left_right":0.326,"wheel_spacing_front_back":0.26}})");
  EXPECT_EQ(printable_form(FourWheelOmniModelData{}), R"({"FourWheelOmni":{}})");
  EXPECT_EQ(printable_form(ThreeWheelOmniModelData{1.0}),
            R"({"DeltaThreeWheelOmni":{"track_width":1.0}})");
  EXPECT_EQ(printable_form(TwoDiff{std::numeric_limits<double>::quiet_NaN()}),
            R"({"TwoWheelDifferential":{"wheel_spacing_left_right":null}})");
}

TEST(ParseKinematicModel, ReadsBackEveryPrintableForm) {
  // The table holds no omni models, so these are added by hand. 0.1 + 0.2 would reveal lost
  // digits: shortened to 0.3 in the text, it would come back as another double.
  std::vector<KinematicModel> models = {ThreeWheelOmniModelData{0.25}, FourWheelOmniModelData{},
                                        AckermanModelData{1.0, 0.1 + 0.2}};
  for (const auto& [code, entry] : build_robot_model_table()) models.push_back(entry.model);
  for (const auto& model : models) {
    const auto text = printable_form(model);
    SCOPED_TRACE(text);
    const auto parsed = parse_kinematic_model(text);
    // The message after << is evaluated only when the assertion fails, so error() is called just
    // when there is no model, and the next line dereferences only a successful result.
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, model);
  }
}

TEST(ParseKinematicModel, WhitespaceAroundAndIntegersAllowed) {
  const auto parsed = parse_kinematic_model(
      " \n\t{ \"FourWheelMecanum\" : {\n  \"wheel_spacing_left_right\": 1,\n"
      "  \"wheel_spacing_front_back\": 2.5e-1 } }\n\n");
  ASSERT_TRUE(parsed) << parsed.error();
  // The inner parentheses are needed because the preprocessor does not group by braces and would
  // split the macro argument at the comma in {1.0, 0.25}.
  EXPECT_EQ(*parsed, (KinematicModel{Mecanum{1.0, 0.25}}));
  // Fields may come in any order.
  const auto swapped = parse_kinematic_model(
      R"({"Ackerman":{"wheel_spacing_front_back":2,"wheel_spacing_left_right":1}})");
  ASSERT_TRUE(swapped) << swapped.error();
  EXPECT_EQ(*swapped, (KinematicModel{AckermanModelData{1.0, 2.0}}));
}

// A reason has one of three beginnings. Text that is not JSON, repeats a key or is not an object
// with exactly one member gets the general one; an unknown kind, letter case included, gets the
// section-name one; a known kind with a wrong record gets the one naming that kind. Repeated keys
// need their own check, since an object that kept one of two equal keys would look valid. 1e400
// exceeds the largest double, about 1.8e308, and so fails as overflow with the general text, not
// as a field error.
TEST(ParseKinematicModel, RejectsAnythingElseWithAReadableReason) {
  const std::string general = "Invalid conf file. Please check the conf file format.";
  const struct {
    const char* name;
    const char* text;
    std::string reason_starts;  // catalogue text the reason begins with
    const char* detail;         // and a piece of the detail after it
  } cases[] = {
      {"empty", "", general, "parse error"},
      {"not json", "Ackerman: 0.5", general, "parse error"},
      {"trailing text", R"({"FourWheelOmni":{}} x)", general, "parse error"},
      {"two documents", R"({"FourWheelOmni":{}}{"FourWheelOmni":{}})", general, "parse error"},
      {"array", R"([{"FourWheelOmni":{}}])", general, "exactly one member"},
      {"number", "3", general, "exactly one member"},
      {"no kind", "{}", general, "exactly one member"},
      {"two kinds", R"({"FourWheelOmni":{},"TwoWheelDifferential":{"wheel_spacing_left_right":1}})",
       general, "exactly one member"},
      {"same kind twice", R"({"FourWheelOmni":{},"FourWheelOmni":{}})", general,
       "duplicate key \"FourWheelOmni\""},
      {"unknown kind", R"({"Bicycle":{"wheel_spacing_left_right":1}})",
       "Invalid conf file: Invalid section name: Bicycle. Please check the conf file format.", ""},
      {"kind in wrong case", R"({"ackerman":{}})",
       "Invalid conf file: Invalid section name: ackerman.", ""},
      {"record not an object", R"({"TwoWheelDifferential":0.5})",
       "Invalid conf file: Invalid kinematic model: TwoWheelDifferential. Please check the conf "
       "file format.",
       "expected an object"},
      {"missing field", R"({"Ackerman":{"wheel_spacing_left_right":0.5}})",
       "Invalid conf file: Invalid kinematic model: Ackerman.",
       "missing field \"wheel_spacing_front_back\""},
      {"extra field",
       R"({"TwoWheelDifferential":{"wheel_spacing_left_right":1,"wheel_spacing_front_back":2}})",
       "Invalid conf file: Invalid kinematic model: TwoWheelDifferential.",
       "unknown field \"wheel_spacing_front_back\""},
      {"field of empty record", R"({"FourWheelOmni":{"track_width":1}})",
       "Invalid conf file: Invalid kinematic model: FourWheelOmni.",
       "unknown field \"track_width\""},
      {"string field", R"({"DeltaThreeWheelOmni":{"track_width":"0.3"}})",
       "Invalid conf file: Invalid kinematic model: DeltaThreeWheelOmni.",
       "field \"track_width\" is not a number"},
      {"null field", R"({"DeltaThreeWheelOmni":{"track_width":null}})",
       "Invalid conf file: Invalid kinematic model: DeltaThreeWheelOmni.",
       "field \"track_width\" is not a number"},
      {"bool field", R"({"TwoWheelDifferential":{"wheel_spacing_left_right":true}})",
       "Invalid conf file: Invalid kinematic model: TwoWheelDifferential.", "is not a number"},
      {"number out of range", R"({"DeltaThreeWheelOmni":{"track_width":1e400}})", general,
       "overflow"},
      {"zero length", R"({"TwoWheelDifferential":{"wheel_spacing_left_right":0}})",
       "Invalid conf file: Invalid kinematic model: TwoWheelDifferential.",
       "field \"wheel_spacing_left_right\" is not a positive length"},
      {"negative zero length", R"({"DeltaThreeWheelOmni":{"track_width":-0.0}})",
       "Invalid conf file: Invalid kinematic model: DeltaThreeWheelOmni.", "not a positive length"},
      {"negative length",
       R"({"FourWheelMecanum":{"wheel_spacing_left_right":0.468,"wheel_spacing_front_back":-0.412}})",
       "Invalid conf file: Invalid kinematic model: FourWheelMecanum.",
       "field \"wheel_spacing_front_back\" is not a positive length"},
      {"duplicate field",
       R"({"TwoWheelDifferential":{"wheel_spacing_left_right":1,"wheel_spacing_left_right":2}})",
       general, "duplicate key \"wheel_spacing_left_right\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_kinematic_model(c.text);
    ASSERT_FALSE(parsed) << printable_form(*parsed);
    EXPECT_TRUE(dalvane::starts_with(parsed.error(), c.reason_starts)) << parsed.error();
    EXPECT_NE(parsed.error().find(c.detail), std::string::npos) << parsed.error();
  }
}

// The reader quotes the bytes it last read; a character cut there must not make the reason of a
// UTF-8 file invalid UTF-8.
TEST(ParseKinematicModel, ReasonOfAUtf8FileIsUtf8) {
  // Each text puts a character of two or three bytes where a JSON value must start. A quote cut
  // after the first byte, \xE2 in the last text, would hold a lead byte without its continuation
  // bytes.
  for (const char* text : {"\xCB\x92", "{\"Ackerman\":\xC3\xA9}", "\xE2\x82\xAC"}) {
    const auto parsed = parse_kinematic_model(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_TRUE(crash_report::is_valid_utf8(parsed.error())) << parsed.error();
    // This ties the reason to the reader's complaint about the literal; a reason that quoted no
    // input would pass the UTF-8 check without testing the cut.
    EXPECT_NE(parsed.error().find("invalid literal"), std::string::npos) << parsed.error();
  }
}

}  // namespace
