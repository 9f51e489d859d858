// Kinematic model kinds, the built-in robot model table, and the printable (JSON) form of a model,
// both ways.
#include "src/chassis/kinematics.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "crash_report/utf8.hpp"
#include "src/console/formatting.hpp"
#include "src/console/operator_text.hpp"

namespace dalvane {
namespace {

// Converts kinematic models between their in-memory variant and the JSON text of a model file, and
// supplies the built-in table from chassis code to default model. Reading runs from file to text,
// to a JSON document, to a kind, to a record; the first refusal on that path comes back as an
// error string. Both directions rely on the same data: this array, whose positions must match the
// alternative order of KinematicModel, and the Fields lists, which tie a JSON name to a record
// member. A name out of place here would make files load as the wrong kind.
constexpr std::array<std::string_view, std::variant_size_v<KinematicModel>> kKindNames = {
    "Ackerman",
    "FourWheelMecanum",
    "TwoWheelDifferential",
    "FourWheelDifferential",
    "DeltaThreeWheelOmni",
    "FourWheelOmni",
};

// The fields of each geometry record, in the order of the printable form.
template <class Record>
struct Fields;

// Pairing a name with a pointer to member lets one loop read, check and print whichever record it
// is given; it also limits the records to double fields.
template <class Record, std::size_t N>
using FieldList = std::array<std::pair<std::string_view, double Record::*>, N>;

// These names are the keys of existing model files as well as of the output, so renaming one makes
// such files unreadable. The list order fixes the printed order, while reading accepts the fields
// in any order.
template <>
struct Fields<AckermanModelData> {
  static constexpr FieldList<AckermanModelData, 2> list{{
      {"wheel_spacing_left_right", &AckermanModelData::wheel_spacing_left_right},
      {"wheel_spacing_front_back", &AckermanModelData::wheel_spacing_front_back},
  }};
};
template <>
struct Fields<FourWheelMecanumModelData> {
  static constexpr FieldList<FourWheelMecanumModelData, 2> list{{
      {"wheel_spacing_left_right", &FourWheelMecanumModelData::wheel_spacing_left_right},
      {"wheel_spacing_front_back", &FourWheelMecanumModelData::wheel_spacing_front_back},
  }};
};
// With a single entry here, a file that gives this kind a wheel_spacing_front_back is refused for
// an unknown field.
template <>
struct Fields<TwoWheelDifferentialModelData> {
  static constexpr FieldList<TwoWheelDifferentialModelData, 1> list{{
      {"wheel_spacing_left_right", &TwoWheelDifferentialModelData::wheel_spacing_left_right},
  }};
};
template <>
struct Fields<FourWheelDifferentialModelData> {
  static constexpr FieldList<FourWheelDifferentialModelData, 2> list{{
      {"wheel_spacing_left_right", &FourWheelDifferentialModelData::wheel_spacing_left_right},
      {"wheel_spacing_front_back", &FourWheelDifferentialModelData::wheel_spacing_front_back},
  }};
};
template <>
struct Fields<ThreeWheelOmniModelData> {
  static constexpr FieldList<ThreeWheelOmniModelData, 1> list{{
      {"track_width", &ThreeWheelOmniModelData::track_width},
  }};
};
template <>
struct Fields<FourWheelOmniModelData> {
  // The empty list makes this kind print as an empty object and lets an empty object be its one
  // accepted form.
  static constexpr FieldList<FourWheelOmniModelData, 0> list{};
};

// The text is not escaped. That holds for the kind and field names passed here, which are plain
// letters and underscores; a quote or backslash would break the JSON.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  out += text;
  out += '"';
}

using Json = nlohmann::json;

// nlohmann keeps the last of duplicate keys silently; the model file must not have any.
struct DuplicateKey {
  // The type does not derive from Json::exception, so parse_kinematic_model needs a separate catch
  // for it.
  std::string key;
};

Json read_json(std::string_view text) {
  // One set for each object still open, innermost last. The same name may thus recur in different
  // objects: {"A":{"x":1,"x":2}} throws at the second x, while an x in A and another in B pass.
  std::vector<std::set<std::string>> keys_per_object;
  auto check_keys = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        // The start of an object is reported before its keys, so back() below has a set to work
        // on.
        keys_per_object.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        keys_per_object.pop_back();
        break;
      case Json::parse_event_t::key: {
        auto key = parsed.get<std::string>();
        // insert copies the key and reports false when it was already there, which leaves the
        // local string whole for the exception to take.
        if (!keys_per_object.back().insert(key).second) throw DuplicateKey{std::move(key)};
        break;
      }
      default:
        break;
    }
    // Returning false would drop the value from the parsed result.
    return true;
  };
  return Json::parse(text.begin(), text.end(), check_keys);
}

std::string with_detail(std::string text, std::string_view detail) {
  text += " (";
  text += detail;
  text += ')';
  return text;
}

// Accepts a value only if its fields are exactly those in Fields<Record>::list: the first loop
// finds each listed field and checks it, the second refuses any extra one.
template <class Record>
Expected<KinematicModel, std::string> read_record(std::string_view kind, const Json& value) {
  auto invalid = [&](std::string detail) {
    return unexpected(with_detail(
        message("invalid-conf-file-invalid-kinematic-model", {{"model", kind}}), detail));
  };
  // Without this test an empty array would pass as a FourWheelOmni model, since that kind has no
  // field that could be missing.
  if (!value.is_object()) return invalid("expected an object of the model's fields");
  Record record{};
  for (const auto& [name, member] : Fields<Record>::list) {
    const auto it = value.find(name);
    if (it == value.end()) return invalid("missing field \"" + std::string(name) + "\"");
    // Integers count as numbers, so 1 is read as 1.0, but a quoted "0.5" is refused.
    if (!it->is_number()) return invalid("field \"" + std::string(name) + "\" is not a number");
    record.*member = it->template get<double>();
    // Odometry divides by these lengths: zero or a negative length would turn every step into
    // infinities or a mirrored turn.
    if (!(record.*member > 0.0)) {
      // The test is a negated "greater than", so a NaN would end here too, which a plain "<= 0.0"
      // would let through.
      return invalid("field \"" + std::string(name) + "\" is not a positive length");
    }
  }
  // A misspelt or surplus field is an error rather than being silently ignored.
  for (const auto& item : value.items()) {
    bool known = false;
    for (const auto& field : Fields<Record>::list) known = known || item.key() == field.first;
    if (!known) return invalid("unknown field \"" + item.key() + "\"");
  }
  return KinematicModel{record};
}

// Turns a kind name known at run time into a record type known at compile time, by comparing it
// with each name in turn until one matches. For "TwoWheelDifferential" indexes 0 and 1 compare
// unequal, index 2 reads a TwoWheelDifferentialModelData, and the rest are not evaluated. The
// comparison is case-sensitive.
template <std::size_t... I>
Expected<KinematicModel, std::string> read_kind(std::string_view kind, const Json& value,
                                                std::index_sequence<I...>) {
  // The result starts as the unknown-kind error and keeps it if no name matches. A match yields
  // true even when read_record failed, so the search stops and that more precise error is
  // returned.
  Expected<KinematicModel, std::string> result =
      unexpected(message("invalid-conf-file-invalid-section-name", {{"section_name", kind}}));
  (void)((kind == kKindNames[I]
              ? (result = read_record<std::variant_alternative_t<I, KinematicModel>>(kind, value),
                 true)
              : false) ||
         ...);
  return result;
}

// Reads the whole model file; the error is the operating system's description.
Expected<std::string, std::string> read_file_text(const std::string& path) {
  // A model is a few dozen bytes; the cap keeps a wrong path (a device, a huge file) from
  // stalling the confirmation.
  constexpr std::size_t kMaxSize = 64 * 1024;
  // O_NONBLOCK keeps the open from waiting on a pipe that has no writer, and O_CLOEXEC keeps the
  // descriptor out of programs the process starts.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return unexpected(std::error_code(errno, std::system_category()).message());
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any data came; that is no failure, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the cause is kept first.
      const int saved = errno;
      ::close(fd);
      return unexpected(std::error_code(saved, std::system_category()).message());
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Checked after the append, so the text can pass the cap by at most one buffer before the read
    // is given up; exactly 65536 bytes are still accepted.
    if (text.size() > kMaxSize) {
      ::close(fd);
      // No system call failed here; EFBIG is borrowed so that this error reads like the others.
      return unexpected(std::error_code(EFBIG, std::system_category()).message());
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

// The view refers to a string literal, so it outlives the model.
std::string_view kind_name(const KinematicModel& model) { return kKindNames[model.index()]; }

bool is_ackerman(const KinematicModel& model) {
  return std::holds_alternative<AckermanModelData>(model);
}

RobotModelTable build_robot_model_table() {
  using TwoDiff = TwoWheelDifferentialModelData;
  using FourDiff = FourWheelDifferentialModelData;
  using Mecanum = FourWheelMecanumModelData;
  // The lengths are positional: left-right spacing first, then front-back. Swapping them compiles
  // and only shows up as wrong turns. Codes must be unique, because the map keeps the first of two
  // equal keys and drops the other.
  return RobotModelTable{
      {1, {"Rover-D36", TwoDiff{0.366}}},
      {2, {"Rover-D26", TwoDiff{0.265}}},
      {5, {"Rover-D19", TwoDiff{0.198}}},
      {6, {"Trek-Q52", FourDiff{0.52, 0.41}}},
      {7, {"Glide-M46", Mecanum{0.468, 0.412}}},
      {8, {"Glide-M50", Mecanum{0.508, 0.412}}},
      {9, {"Glide-M32", Mecanum{0.326, 0.26}}},
      {11, {"Steer-A54", AckermanModelData{0.547, 0.535}}},
      {14, {"Rover-D63", TwoDiff{0.63}}},
      {193, {"Trek-Q44", FourDiff{0.44, 0.335}}},
      {194, {"Rover-D52", TwoDiff{0.525}}},
      {195, {"Rover-D42", TwoDiff{0.426}}},
      {225, {"Trek-Q52 II", FourDiff{0.52, 0.41}}},
      {226, {"Glide-M46 II", Mecanum{0.468, 0.412}}},
      {227, {"Glide-M50 II", Mecanum{0.508, 0.412}}},
      {228, {"Glide-M32 II", Mecanum{0.326, 0.26}}},
      {229, {"Rover-D34", TwoDiff{0.349}}},
      {230, {"Rover-D23", TwoDiff{0.238}}},
      {231, {"Rover-D27", TwoDiff{0.272}}},
  };
}

// Returns a pointer into the table, or nullptr for a code it lacks, such as 3. The table must
// outlive the pointer.
const RobotModelEntry* lookup_model(const RobotModelTable& table, std::uint8_t code) {
  const auto it = table.find(code);
  return it == table.end() ? nullptr : &it->second;
}

// The text is assembled by hand, which keeps the order of the Fields lists; nlohmann's default
// object sorts its keys and would put front_back ahead of left_right.
std::string printable_form(const KinematicModel& model) {
  std::string out = "{";
  append_quoted(out, kind_name(model));
  out += ":{";
  std::visit(
      [&out](const auto& record) {
        bool first = true;
        for (const auto& [name, member] : Fields<std::decay_t<decltype(record)>>::list) {
          if (!first) out += ',';
          first = false;
          append_quoted(out, name);
          out += ':';
          out += format_double(record.*member);
        }
      },
      model);
  out += "}}";
  return out;
}

Expected<KinematicModel, std::string> parse_kinematic_model(std::string_view text) {
  const std::string general = message("invalid-conf-file-general");
  Json doc;
  try {
    doc = read_json(text);
  } catch (const Json::exception& error) {
    // The reader quotes the bytes it last read, which can end inside a multi-byte character.
    return unexpected(with_detail(general, crash_report::to_valid_utf8(error.what())));
  } catch (const DuplicateKey& duplicate) {
    return unexpected(with_detail(general, "duplicate key \"" + duplicate.key + "\""));
  }
  // Both tests are needed: an array of one element, or a bare number, also has size 1.
  if (!doc.is_object() || doc.size() != 1) {
    return unexpected(
        with_detail(general, "expected an object with exactly one member naming the kind"));
  }
  // The size check above guarantees that this member exists.
  const auto member = doc.begin();
  return read_kind(member.key(), member.value(),
                   std::make_index_sequence<std::variant_size_v<KinematicModel>>{});
}

Expected<KinematicModel, std::string> read_kinematic_model_file(const std::string& path) {
  const auto text = read_file_text(path);
  // A file that can't be read gives the bare system description, without the catalogue text that
  // parse errors carry.
  if (!text) return unexpected(text.error());
  return parse_kinematic_model(*text);
}

}  // namespace dalvane
