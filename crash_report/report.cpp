// Building the crash report, writing it as TOML and storing it in the temporary directory.
#include "crash_report/report.hpp"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "crash_report/utf8.hpp"
#include "crash_report/write_all.hpp"

namespace crash_report {
namespace {

// Writes the whole text to a new or truncated file; a partial file is removed again.
bool store_file(const std::filesystem::path& path, std::string_view text) {
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile; the process umask narrows
  // mode 0666.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool written = write_all(fd, text);
  // Closes even after a failed write so the descriptor is not leaked, and counts a close error as
  // failure because some file systems report write errors only then.
  const bool closed = ::close(fd) == 0;
  if (written && closed) return true;
  ::unlink(path.c_str());
  return false;
}

std::filesystem::path temp_dir() {
  // An empty TMPDIR would put the report in whatever the working directory is; treat it as unset.
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::filesystem::path(dir) : "/tmp";
}

std::string random_uuid() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters of UUID text plus the terminating null.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// os-release values may be quoted and may carry backslash escapes.
std::string unquote(std::string value) {
  // The size test stops a lone quote character from serving as both opening and closing quote,
  // which would make size() - 2 wrap around.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    const char quote = value.front();
    value = value.substr(1, value.size() - 2);
    if (quote == '"') {
      std::string out;
      for (std::size_t i = 0; i < value.size(); ++i) {
        // Skips the backslash and keeps the character after it, so a\"b becomes a"b. A backslash
        // at the very end has nothing to escape and stays. Single-quoted values never get here,
        // since the shell syntax takes them literally.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        out += value[i];
      }
      value = out;
    }
  }
  return value;
}

// The first file that opens is the sole source; the second path is only a fallback, and the two
// are never merged. With neither, the map is empty and the caller falls back to uname.
std::map<std::string, std::string> read_os_release() {
  std::map<std::string, std::string> fields;
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream file(path);
    if (!file) continue;
    std::string line;
    while (std::getline(file, line)) {
      const auto eq = line.find('=');
      if (line.empty() || line.front() == '#' || eq == std::string::npos) continue;
      // Splits at the first '=', so a value may contain more of them; a repeated key keeps its
      // last value.
      fields[line.substr(0, eq)] = unquote(line.substr(eq + 1));
    }
    break;
  }
  return fields;
}

// Replaces each break character separately, so "\r\n" turns into two spaces.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// Appends one byte in the form a basic TOML string accepts. Every double quote is escaped, so no
// run of quotes in the text can close a multi-line string early.
void escape_into(std::string& out, char c, bool keep_line_breaks) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\n':
      out += keep_line_breaks ? "\n" : "\\n";
      return;
    default:
      break;
  }
  // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would pass
  // the < 0x20 test; the cast lets them through unescaped.
  const auto byte = static_cast<unsigned char>(c);
  if (byte < 0x20 || byte == 0x7F) {
    char code[8];
    std::snprintf(code, sizeof code, "\\u%04X", byte);
    out += code;
  } else {
    out += c;
  }
}

}  // namespace

// Each part falls back on its own: os-release first, then uname, then "Unknown". A missing key and
// an empty value are treated alike.
std::string operating_system_description() {
  const auto fields = read_os_release();
  const auto field = [&](const char* key) {
    const auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
  };
  std::string system = field("NAME");
  std::string version = field("VERSION");
  if (version.empty()) version = field("VERSION_ID");
  utsname uts{};
  const bool have_uts = ::uname(&uts) == 0;
  if (system.empty()) system = have_uts ? uts.sysname : "Unknown";
  if (version.empty()) version = have_uts ? uts.release : "Unknown";  // rolling distributions
  // The word size is that of this process, not of the kernel: 8-byte pointers give 64.
  return one_line(system + " " + version + " [" + std::to_string(sizeof(void*) * 8) + "-bit]");
}

std::string toml_string(std::string_view text) {
  // Must come before the escaping, which works byte by byte and copies high bytes unchecked.
  const std::string valid = to_valid_utf8(text);
  // Texts with line breaks (the backtrace) stay readable as multi-line strings. The parser drops
  // the line break right after the opening quotes, so a leading line break of the text survives.
  // Python's toml module (0.10, the reader on Python 3.8) drops every line break there, so the
  // text's own first one goes as an escape.
  const bool multi_line = valid.find('\n') != std::string::npos;
  std::string out = multi_line ? "\"\"\"\n" : "\"";
  // Only a break at index 0 is escaped: "\na\nb" becomes the opening quotes, a line break, a
  // literal \n, then a, a real line break and b.
  for (std::size_t i = 0; i < valid.size(); ++i) escape_into(out, valid[i], multi_line && i > 0);
  out += multi_line ? "\"\"\"" : "\"";
  return out;
}

std::string to_toml(const Report& report) {
  std::string out;
  const auto line = [&](std::string_view key, const std::string& value) {
    out.append(key);
    out += " = ";
    out += toml_string(value);
    out += '\n';
  };
  line("name", report.name);
  line("operating_system", report.operating_system);
  line("crate_version", report.crate_version);
  line("explanation", report.explanation);
  line("cause", report.cause);
  line("method", report.method);
  line("backtrace", report.backtrace);
  return out;
}

// An absent message gives the cause "Unknown", while a present but empty one stays empty. The
// explanation ends in a line break, so it is rendered as a multi-line string.
Report build_report(const CrashMetadata& metadata, std::optional<std::string_view> message,
                    std::string_view file, std::uint_least32_t line) {
  Report report;
  report.name = metadata.name;
  report.operating_system = operating_system_description();
  report.crate_version = metadata.version;
  report.explanation =
      "Panic occurred in file '" + std::string(file) + "' at line " + std::to_string(line) + "\n";
  report.cause = message ? std::string(*message) : "Unknown";
  report.method = "Panic";
  report.backtrace = render_backtrace();
  return report;
}

Report build_report(const CrashMetadata& metadata, std::optional<std::string_view> message,
                    const SourceLocation& location) {
  return build_report(metadata, message, location.file_name(), location.line());
}

// Renders the whole text before opening the file, so the same text is at hand if storing fails.
// The random name keeps reports of separate crashes from overwriting each other.
std::optional<std::filesystem::path> write_report(const CrashMetadata& metadata,
                                                  std::optional<std::string_view> message,
                                                  std::string_view file, std::uint_least32_t line) {
  const std::string toml = to_toml(build_report(metadata, message, file, line));
  const auto path = temp_dir() / ("report-" + random_uuid() + ".toml");
  if (store_file(path, toml)) return path;
  // The mutex is recursive, so a thread that already holds it for its own output can pass here
  // without deadlock.
  std::lock_guard lock(stderr_mutex());
  // The result is ignored because this is the last place the report can go; the empty return tells
  // the caller there is no file.
  write_all(STDERR_FILENO, toml + "\n");
  return std::nullopt;
}

std::optional<std::filesystem::path> write_report(const CrashMetadata& metadata,
                                                  std::optional<std::string_view> message,
                                                  const SourceLocation& location) {
  return write_report(metadata, message, location.file_name(), location.line());
}

}  // namespace crash_report
