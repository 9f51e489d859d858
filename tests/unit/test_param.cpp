// The parameter table derived from NodeParams and the record read back from it.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ros_interface/ros1/publisher.hpp"
#include "src/node/param.hpp"

namespace dalvane {
namespace {

// Holds the parameter table and the NodeParams record to each other: table_from_record yields one
// default per field, whose kind says what type the field expects, and record_from_table turns the
// table, once the values read are put in, back into a record. A missing key or a wrong kind ends
// the process. The later tests cover separate checks that return a verdict or a problem text
// instead.
TEST(ParamTable, HasOneEntryPerFieldWithItsKind) {
  const auto table = table_from_record();
  ASSERT_EQ(table.size(), 2u);
  ASSERT_TRUE(table.count("can_device"));
  ASSERT_TRUE(table.count("calc_odom_from_speed"));
  EXPECT_EQ(std::get<std::string>(table.at("can_device")), "");
  EXPECT_EQ(std::get<bool>(table.at("calc_odom_from_speed")), false);
}

TEST(ParamTable, RecordCarriesTheValuesRead) {
  struct Case {
    ros1::ParamValue device, calc;
  };
  // The strings are built explicitly because a bare literal is a pointer, which also converts to
  // bool and could select the wrong kind.
  for (const Case& c : {Case{std::string("can0"), true}, Case{std::string(""), false}}) {
    auto table = table_from_record();
    table["can_device"] = c.device;
    table["calc_odom_from_speed"] = c.calc;
    const NodeParams params = record_from_table(table);
    EXPECT_EQ(params.can_device, std::get<std::string>(c.device));
    EXPECT_EQ(params.calc_odom_from_speed, std::get<bool>(c.calc));
  }
}

// Before the crash hook is installed a fatal error prints its message and exits with 101.
TEST(ParamTableDeathTest, DisagreementWithTheRecordIsFatal) {
  struct Case {
    const char* key;
    std::optional<ros1::ParamValue> value;  // none: the entry is removed
    // Matched as a pattern against the stderr of the child process that EXPECT_EXIT starts; exit
    // code 101 is required as well.
    const char* message;
  };
  const Case cases[] = {
      {"can_device", std::nullopt, "Missing members"},
      {"calc_odom_from_speed", std::nullopt, "Missing members"},
      {"can_device", ros1::ParamValue(true), "Type mismatch"},
      {"calc_odom_from_speed", ros1::ParamValue(std::string("true")), "Type mismatch"},
  };
  for (const Case& c : cases) {
    // A fresh table for each case keeps the other entry valid, so the fatal error can come only
    // from the one changed.
    auto table = table_from_record();
    if (c.value) {
      table[c.key] = *c.value;
    } else {
      table.erase(c.key);
    }
    EXPECT_EXIT(record_from_table(table), testing::ExitedWithCode(101), c.message) << c.key;
  }
}

TEST(RosTime, RepresentableFrom1970UpTo32BitSeconds) {
  using namespace std::chrono;
  using Clock = system_clock;
  // ROS 1 keeps seconds in an unsigned 32-bit field beside the nanoseconds, so the last valid
  // stamp is 999999999 ns into second 4294967295.
  const auto last_second = seconds(std::numeric_limits<std::uint32_t>::max());
  struct Case {
    Clock::time_point stamp;
    bool representable;
  };
  const Case cases[] = {
      {Clock::time_point{}, true},
      {Clock::time_point{} - nanoseconds(1), false},
      {Clock::time_point{} - seconds(1), false},
      {Clock::time_point(seconds(1700000000) + milliseconds(250)), true},
      {Clock::time_point(last_second + nanoseconds(999999999)), true},
      {Clock::time_point(last_second + seconds(1)), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ros1::representable_as_ros_time(c.stamp), c.representable)
        << c.stamp.time_since_epoch().count();
  }
}

TEST(OptionalParams, CovarianceDiagonalMustBeSixFiniteNonNegativeNumbers) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    std::vector<double> values;
    // No value means the list is accepted; otherwise the text quotes the numbers given and what
    // was expected.
    std::optional<std::string> problem;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0}, std::nullopt},
      {{0.01, 0.02, 1e6, 1e6, 1e6, 0.5}, std::nullopt},
      {{}, "[] (expected 6 finite, non-negative numbers)"},
      {{0.5, 0.5, 0.5, 0.5, 0.5},
       "[0.5, 0.5, 0.5, 0.5, 0.5] (expected 6 finite, non-negative numbers)"},
      {{1, 1, 1, 1, 1, 1, 1}, "[1, 1, 1, 1, 1, 1, 1] (expected 6 finite, non-negative numbers)"},
      {{0, 0, 0, 0, 0, -0.1}, "[0, 0, 0, 0, 0, -0.1] (expected 6 finite, non-negative numbers)"},
      {{0, inf, 0, 0, 0, 0}, "[0, inf, 0, 0, 0, 0] (expected 6 finite, non-negative numbers)"},
      {{nan, 0, 0, 0, 0, 0}, "[nan, 0, 0, 0, 0, 0] (expected 6 finite, non-negative numbers)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(covariance_diagonal_problem(c.values), c.problem)
        << ::testing::PrintToString(c.values);
  }
}

TEST(OptionalParams, FrameIdsTf2Accepts) {
  EXPECT_EQ(frame_id_problem("odom"), std::nullopt);
  // A slash inside the name is accepted, unlike the leading one in the last check.
  EXPECT_EQ(frame_id_problem("robot1/base_link"), std::nullopt);
  EXPECT_EQ(frame_id_problem(""), "empty (a tf2 frame id must not be empty)");
  EXPECT_EQ(frame_id_problem("/odom"), "/odom (a tf2 frame id must not begin with a slash)");
}

}  // namespace
}  // namespace dalvane
