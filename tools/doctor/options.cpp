// The doctor's command line: --device IFACE, --listen SECONDS, --json, --help.
#include "tools/doctor/options.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace doctor {

// Holds the help text and turns the argument list into an Options value in one left-to-right pass.
// Each argument is first split at an equals sign, so both spellings of an option reach the same
// branch, and a shared lambda then fetches its value from either place. The first bad argument
// ends the pass with an error text and no partial options. When an option is repeated, the last
// value wins.
const char* const kUsage =
    "Usage: dalvane_doctor [--device IFACE] [--listen SECONDS] [--json]\n"
    "Checks the CAN interface, the controller, the chassis on the bus and the ROS set-up of the\n"
    "dalvane node, and says what to fix. It only reads and listens: it sends nothing on the bus\n"
    "and writes no parameter.\n"
    "  --device IFACE     CAN interface (default: /dalvane/can_device when a ROS master answers,\n"
    "                     else can0)\n"
    "  --listen SECONDS   how long to listen to the bus (default 3; 0 skips listening)\n"
    "  --json             print one JSON document instead of lines\n"
    "Exit status: 0 when no check fails, 1 when one does, 2 for a bad command line.\n";

dalvane::Expected<Options, std::string> parse_options(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> inline_value;
    // Only arguments starting with two dashes are split, at the first equals sign: "--listen=5"
    // becomes "--listen" and "5", while a value may itself contain further equals signs.
    if (const auto eq = arg.find('='); arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      inline_value = arg.substr(eq + 1);
      arg.resize(eq);
    }
    // Captures i by reference: taking the value from the next argument advances the loop index, so
    // that argument is not parsed again as an option.
    const auto value = [&]() -> dalvane::Expected<std::string, std::string> {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) return dalvane::unexpected(arg + " needs a value");
      return args[++i];
    };
    if (arg == "--device") {
      auto device = value();
      if (!device) return dalvane::unexpected(device.error());
      if (device->empty())
        return dalvane::unexpected(std::string("--device needs an interface name"));
      options.device = *device;
    } else if (arg == "--listen") {
      auto text = value();
      if (!text) return dalvane::unexpected(text.error());
      // strtod reads the locale's decimal point, but the doctor never sets a locale: "C".
      char* end = nullptr;
      // Empty text skips strtod and leaves end null, so the test below rejects it.
      const double seconds = text->empty() ? -1 : std::strtod(text->c_str(), &end);
      // The end check refuses trailing characters such as "3s", and isfinite refuses "nan" and
      // "inf", which strtod accepts.
      if (end != text->c_str() + text->size() || !std::isfinite(seconds) || seconds < 0 ||
          seconds > 3600) {
        return dalvane::unexpected("--listen takes seconds from 0 to 3600, not '" + *text + "'");
      }
      options.listen_seconds = seconds;
    } else if (arg == "--json" && !inline_value) {
      options.json = true;
    } else if ((arg == "--help" || arg == "-h") && !inline_value) {
      options.help = true;
    } else {
      return dalvane::unexpected("unknown argument '" + args[i] + "'");
    }
  }
  return options;
}

}  // namespace doctor
