// The crash notice texts and the colour decision for standard error.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/text.hpp"
#include "crash_report/report.hpp"

namespace crash_report {

// Builds the notice text in Chinese or English and decides whether standard error gets colour. The
// language is chosen by prefix, so "zh_CN.UTF-8" selects Chinese and other texts, an empty one
// included, fall to English. The colour rules work on plain arguments, and a thin wrapper feeds
// them from the environment and the terminal check.
std::string crash_notice(std::string_view language, std::string_view name, std::string_view reason,
                         std::string_view path_text) {
  std::string out(name);
  if (dalvane::starts_with(language, "zh")) {
    out += " 因为下列原因意外退出: \n\n";
    out += reason;
    out += "\n请检查崩溃原因，确保您正确使用本程序。\n\n";
    out += "您可以前往 MAVRELO 官方文档网站的 FAQ 部分查看潜在的问题原因。\n\n";
    out += "生成报告文件于 \"";
  } else {
    out += " had a problem and crashed with reason: \n\n";
    out += reason;
    out += "\nPlease check the crash reason to make sure you are using this program correctly.\n\n";
    out +=
        "You can check the FAQ section on the MAVRELO official documentation site for potential "
        "causes.\n\n";
    out += "Generated report file at \"";
  }
  out += path_text;
  out += "\". \n\n";
  return out;
}

// The order of the tests is their precedence: a non-empty NO_COLOR beats a forced colour, and
// forcing beats both CLICOLOR=0 and a missing terminal.
bool stderr_colour_decision(const char* no_color, const char* clicolor_force, const char* clicolor,
                            const char* term, const char* ci, bool stderr_is_terminal) {
  const auto non_empty = [](const char* value) { return value != nullptr && *value != '\0'; };
  if (non_empty(no_color)) return false;
  if (non_empty(clicolor_force)) return true;
  if (clicolor != nullptr && std::strcmp(clicolor, "0") == 0) return false;
  if (!stderr_is_terminal) return false;
  // TERM=dumb alone gives no colour, but TERM=dumb with CI set does.
  return (term != nullptr && std::strcmp(term, "dumb") != 0) || clicolor != nullptr ||
         ci != nullptr;
}

bool stderr_colour_enabled() {
  return stderr_colour_decision(std::getenv("NO_COLOR"), std::getenv("CLICOLOR_FORCE"),
                                std::getenv("CLICOLOR"), std::getenv("TERM"), std::getenv("CI"),
                                ::isatty(STDERR_FILENO) == 1);
}

}  // namespace crash_report
