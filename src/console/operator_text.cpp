// The bilingual message catalogue, the process-wide locale and the console line writers.
#include "src/console/operator_text.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "common/text.hpp"
#include "crash_report/crash_report.hpp"
#include "crash_report/utf8.hpp"
#include "src/console/console_writer.hpp"

namespace dalvane {
namespace {

using LocaleTable = std::map<std::string, std::string, std::less<>>;
using Catalogue = std::map<std::string, LocaleTable, std::less<>>;

// Built on the first lookup; C++ guarantees the initialisation runs exactly once even when the
// first lookups race.
const Catalogue& catalogue() {
  // The outer key is the locale tag, the inner key the message name. "en" is the last table
  // translate_in tries, so a new message needs its text there at least. Names inside %{...} must
  // match those the callers pass, in both languages. The table is never changed after it is built,
  // so lookup can hand out pointers into it without a lock.
  static const Catalogue table{
      {"en",
       {
           {"ros-init-start", "Beginning ROS initialization..."},
           {"ros-init-finish", "ROS initialization finished."},
           {"wait-for-heartbeat", "Waiting for heartbeat from any chassis..."},
           {"failed-to-open-can-device", "Failed to open CAN device %{device}. Reason: %{reason}"},
           {"no-can-message-for-too-long",
            "No CAN message received for a long time. Please check the CAN connection."},
           {"unknown-model",
            "Unknown robot model: %{model}. Ignoring this heartbeat and waiting for the next "
            "one."},
           {"main-chassis-confirmed",
            "Got heartbeat from type %{type_name} %{type_num}, number %{number}. Setting it to "
            "main chassis."},
           // Nine dashes before, ten after: that is how the English text reads.
           {"default-kinematic-model",
            "---------\n\nUsing the default kinematic model of this robot is:\n%{model_str}\n\n"
            "----------"},
           {"trying-to-read-user-provided-kinematic-model",
            "Due to ros param settings, trying to read user provided kinematic model from "
            "%{path}."},
           {"overriding-default-kinematic-model",
            "Overriding default kinematic model with user provided kinematic model:\n"
            "%{model_str}\n"},
           {"vehicle-ready-to-use", "----- Vehicle is ready to use. -----"},
           {"odom-delta-too-large",
            "Suspiciously large odometry delta %{name} detected with value %{value}."},
           {"device-offline", "Please check CAN connection. Device is offline."},
           {"control-mode-warning",
            "Mismatch in control mode. Expected %{expected}, got %{actual}. Did you turn on the "
            "remote controller while using ROS?"},
           {"have-not-got-can-message-for-too-long",
            "Haven't got any CAN message for a while. Please check the CAN connection."},
           {"failed-to-load-config-file", "Failed to load config file %{file}. Reason: %{reason}"},
           {"invalid-conf-file-general", "Invalid conf file. Please check the conf file format."},
           {"invalid-conf-file-invalid-kinematic-model",
            "Invalid conf file: Invalid kinematic model: %{model}. Please check the conf file "
            "format."},
           {"invalid-conf-file-invalid-section-name",
            "Invalid conf file: Invalid section name: %{section_name}. Please check the conf file "
            "format."},
           {"param-set-to", "ROS parameter %{param} set to %{value}."},
           {"param-warning-using-default",
            "ROS parameter %{param} is not set. Using default value: %{value}."},
           {"required-param-missing", "Required ROS parameter %{param} missing."},
           {"invalid-param", "ROS parameter %{param} value is invalid: %{value}."},
           {"can-bus-not-accepting-frames",
            "The CAN bus is not accepting frames. Is the chassis connected and switched on? "
            "Frames are dropped until it accepts them again."},
           {"can-bus-accepting-frames-again",
            "The CAN bus is accepting frames again. %{count} frames were dropped."},
           {"clear-error-frame-dropped",
            "The CAN bus did not accept the clear-error frame in time. The request to clear errors "
            "was dropped."},
           {"can-device-lost",
            "The CAN device %{device} is gone (%{reason}). Ending, so that the node can be started "
            "again once the device is back."},
           {"console-lines-dropped",
            "%{count} console lines were dropped while the console did not take output."},
       }},
      {"zh-CN",
       {
           {"ros-init-start", "开始ROS初始化..."},
           {"ros-init-finish", "ROS初始化完成。"},
           {"wait-for-heartbeat", "等待底盘的心跳包..."},
           {"failed-to-open-can-device", "打开CAN设备 %{device} 失败。原因: %{reason}"},
           {"no-can-message-for-too-long", "长时间未收到CAN消息。请检查CAN连接。"},
           {"unknown-model", "未知的机器人种类: %{model}。将无视此心跳包继续等待下一个心跳包。"},
           {"main-chassis-confirmed",
            "收到来自类型为 %{type_name} %{type_num}，编号为 %{number} "
            "的心跳包。将其设置为主底盘。"},
           {"default-kinematic-model",
            "----------\n\n使用默认运动学模型:\n%{model_str}\n\n----------"},
           {"trying-to-read-user-provided-kinematic-model",
            "由于 ros param 的设置，尝试从 %{path} 读取用户提供的运动学模型。"},
           {"overriding-default-kinematic-model",
            "由于配置文件指定了覆盖模型，使用用户提供的运动学模型:\n%{model_str}\n"},
           {"vehicle-ready-to-use", "----- 底盘已准备就绪。 -----"},
           {"odom-delta-too-large", "检测到异常大的里程计增量 %{name}，值为 %{value}。"},
           {"device-offline", "请检查CAN连接。设备离线。"},
           {"control-mode-warning",
            "控制模式不匹配。期望值为 %{expected}，实际值为 "
            "%{actual}。您是否在使用ROS时打开了遥控器？"},
           {"have-not-got-can-message-for-too-long",
            "已经一段时间没有收到CAN消息了。请检查CAN连接。"},
           {"failed-to-load-config-file", "加载配置文件 %{file} 失败。原因: %{reason}"},
           {"invalid-conf-file-general", "无效的配置文件。 请检查配置文件格式。"},
           {"invalid-conf-file-invalid-kinematic-model",
            "无效的配置文件: 无效的运动学模型: %{model}。 请检查配置文件格式。"},
           {"invalid-conf-file-invalid-section-name",
            "无效的配置文件: 无效的 section 名称: %{section_name}。 请检查配置文件格式。"},
           {"param-set-to", "ROS 参数 %{param} 设置为 %{value}。"},
           {"param-warning-using-default", "ROS 参数 %{param} 未设置。使用默认值: %{value}。"},
           {"required-param-missing", "缺少必填 ROS 参数 %{param}。"},
           {"invalid-param", "ROS 参数 %{param} 的值无效: %{value}。"},
           {"can-bus-not-accepting-frames",
            "CAN总线不接收帧。底盘是否已连接并开机？在总线恢复接收之前的帧将被丢弃。"},
           {"can-bus-accepting-frames-again", "CAN总线已恢复接收帧。共丢弃了 %{count} 帧。"},
           {"clear-error-frame-dropped",
            "CAN总线未能及时接收清除错误帧。本次清除错误请求已被丢弃。"},
           {"can-device-lost",
            "CAN设备 %{device} 已丢失（%{reason}）。节点将退出，以便设备恢复后重新启动。"},
           {"console-lines-dropped", "控制台无法输出期间丢弃了 %{count} 行。"},
       }},
  };
  return table;
}

// Written once by select_language before any thread of ours exists, read by every thread after.
std::mutex g_locale_mutex;
// Before select_language runs this is "en", itself a table key. Afterwards it holds a full tag
// such as "en-US", which reaches the "en" table through the shortening in translate_in.
std::string g_locale = "en";

// Exact match only; the fallbacks are the work of translate_in. Null means that either the locale
// or the key within it is absent.
const std::string* lookup(std::string_view locale, std::string_view key) {
  const auto& table = catalogue();
  const auto texts = table.find(locale);
  if (texts == table.end()) return nullptr;
  const auto text = texts->second.find(key);
  return text == texts->second.end() ? nullptr : &text->second;
}

// Writes the whole buffer; a short write only happens on pipes near full or on signals, and the
// caller's lock keeps other lines out meanwhile.
void write_all(int fd, std::string_view data) {
  // Each pass drops what the descriptor took: if write accepts 60 of 100 bytes, the next pass
  // offers the remaining 40.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    // Interrupted before any byte was taken, so the same bytes are offered again.
    if (n < 0 && errno == EINTR) continue;
    // This covers EAGAIN on a non-blocking descriptor as well, and the rest of the line is lost. A
    // result of 0 must also end the loop, which would otherwise repeat the same call.
    if (n <= 0) return;  // a console that cannot be written to is not worth stopping the node
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Held for a whole line on standard output. Standard error has its own lock,
// crash_report::stderr_mutex().
std::mutex g_stdout_mutex;

// The line break is added before queueing, because post_line takes a complete line and
// write_console_line adds nothing.
void write_line(std::string line, Stream stream) {
  line += '\n';
  const int fd = stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO;
  // post_line returns false only while the writer is not running. With a full queue it counts the
  // line as dropped and still returns true, so this thread does not fall back to a write that
  // could block.
  if (!console::post_line(fd, line)) write_console_line(fd, line);
}

}  // namespace

// The writer thread ends up here for queued lines, and write_line comes here directly before the
// writer has started. The lock spans all of write_all, so a line written in several pieces is not
// mixed with another. The call can block for as long as the console takes no output.
void write_console_line(int fd, std::string_view line) {
  if (fd == STDOUT_FILENO) {
    std::lock_guard<std::mutex> lock(g_stdout_mutex);
    write_all(STDOUT_FILENO, line);
  } else {
    // Every descriptor other than standard output takes this lock. It is recursive, so a thread
    // that already holds it can still print a line without deadlocking on itself.
    std::lock_guard<std::recursive_mutex> lock(crash_report::stderr_mutex());
    write_all(fd, line);
  }
}

// Only the prefix counts: "zh_CN.UTF-8" and "zh_TW" both give "zh-CN", while "de_DE" gives
// "en-US". The view refers to a literal and outlives the argument.
std::string_view locale_tag_for(std::string_view language_text) {
  return dalvane::starts_with(language_text, "zh") ? "zh-CN" : "en-US";
}

// Returns the language text, either LANG as it was read or "en", and not the tag chosen from it.
// The line it prints is fixed English and does not come from the catalogue.
std::string select_language() {
  const char* lang = std::getenv("LANG");
  // A LANG that is not valid UTF-8 is handled like an absent one, which keeps its bytes out of the
  // printed line and the returned text.
  const bool readable = lang != nullptr && crash_report::is_valid_utf8(lang);
  std::string language = readable ? std::string(lang) : std::string("en");
  const std::string_view tag = locale_tag_for(language);
  set_current_locale(tag);
  const std::string reason =
      readable ? " because LANG=" + language : std::string(" because LANG is not set");
  print_line("Setting language to " + std::string(tag) + reason, Colour::green, Stream::out);
  return language;
}

// The tag is stored unchecked; one without a table simply ends at the English texts when a message
// is translated.
void set_current_locale(std::string_view tag) {
  std::lock_guard lock(g_locale_mutex);
  g_locale = tag;
}

// Returns a copy made under the lock, so the caller can go on using it after the lock is released.
std::string current_locale() {
  std::lock_guard lock(g_locale_mutex);
  return g_locale;
}

// The temporary locale string lives until translate_in has returned, so the view of it stays valid
// throughout the call.
std::string translate(std::string_view key) { return translate_in(current_locale(), key); }

// Tries the full tag, then shorter ones, then "en". "en-US" has no table and is cut to "en", which
// has; "zh-TW" is cut to "zh", finds nothing and ends in English. The same path serves a key
// missing from an existing table.
std::string translate_in(std::string_view locale, std::string_view key) {
  if (const auto* text = lookup(locale, key)) return *text;
  std::string_view tag = locale;
  while (tag.find('-') != std::string_view::npos) {
    tag = tag.substr(0, tag.rfind('-'));
    // A single "x" introduces a private-use part in a language tag and means nothing by itself, so
    // it goes together with what followed it: "de-x-abc" becomes "de-x" and at once "de".
    if (dalvane::ends_with(tag, "-x")) tag.remove_suffix(2);
    if (const auto* text = lookup(tag, key)) return *text;
  }
  if (const auto* text = lookup("en", key)) return *text;
  // An unknown key is returned as its own text, so a mistyped name shows up in the output instead
  // of failing.
  return std::string(key);
}

// Works in one pass from left to right and does not scan inserted values again, so a value that
// contains "%{x}" is printed literally. For "set to %{value}." with value "5", open is 7, close is
// 14 and the name is the five characters between; scanning resumes at 15 and the result is "set to
// 5.".
std::string fill_placeholders(std::string_view text, std::initializer_list<Placeholder> pairs) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find("%{", i);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find('}', open + 2);
    if (close == std::string_view::npos) break;  // no closing brace: the rest stays as written
    out.append(text.substr(i, open - i));
    const std::string_view name = text.substr(open + 2, close - open - 2);
    const Placeholder* match = nullptr;
    // The first pair with the name wins if it is given twice.
    for (const auto& pair : pairs) {
      if (pair.first == name) {
        match = &pair;
        break;
      }
    }
    if (match != nullptr) {
      out.append(match->second);
    } else {
      // A name without a pair keeps its markup, which makes a forgotten argument visible in the
      // message.
      out.append(text.substr(open, close + 1 - open));
    }
    i = close + 1;
  }
  // Copies the tail after the last placeholder, or the whole text if there was none. The index is
  // at most text.size(), for which substr gives an empty view and does not throw.
  out.append(text.substr(i));
  return out;
}

std::string message(std::string_view key, std::initializer_list<Placeholder> pairs) {
  return fill_placeholders(translate(key), pairs);
}

// The order of the tests is the precedence. CLICOLOR_FORCE with anything but "0" wins even over
// NO_COLOR and a pipe; "0" is no force and falls through. NO_COLOR counts by being present,
// whatever its value. After that, colour needs a terminal and a CLICOLOR that is unset or not "0".
bool colour_decision(const char* clicolor_force, const char* no_color, const char* clicolor,
                     bool stdout_is_terminal) {
  if (clicolor_force != nullptr && std::strcmp(clicolor_force, "0") != 0) return true;
  if (no_color != nullptr) return false;
  return stdout_is_terminal && (clicolor == nullptr || std::strcmp(clicolor, "0") != 0);
}

// Decided on the first call and kept, so later changes to the environment have no effect. Only
// standard output is tested, and the answer also applies to lines for standard error.
bool colour_enabled() {
  static const bool enabled =
      colour_decision(std::getenv("CLICOLOR_FORCE"), std::getenv("NO_COLOR"),
                      std::getenv("CLICOLOR"), ::isatty(STDOUT_FILENO) == 1);
  return enabled;
}

// Any colour other than green and yellow gives the red code. The reset at the end keeps the colour
// from running into later output.
std::string coloured(std::string_view text, Colour colour) {
  if (!colour_enabled()) return std::string(text);
  std::string out = colour == Colour::green    ? "\x1b[32m"
                    : colour == Colour::yellow ? "\x1b[33m"
                                               : "\x1b[31m";
  out.append(text);
  out += "\x1b[0m";
  return out;
}

// The text is coloured before write_line appends the line break, so the reset code comes ahead of
// the break.
void print_line(std::string_view text, Colour colour, Stream stream) {
  write_line(coloured(text, colour), stream);
}

// Does not consult colour_enabled: no codes are added even when CLICOLOR_FORCE is set.
void print_plain_line(std::string_view text, Stream stream) {
  write_line(std::string(text), stream);
}

}  // namespace dalvane
