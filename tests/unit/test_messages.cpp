// The message catalogue, locale fallback, placeholder filling and the console colour decision.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "src/console/formatting.hpp"
#include "src/console/operator_text.hpp"

namespace {

using namespace dalvane;

// The test's own copy of a message, kept apart from the code's catalogue, so that a changed text
// or key there has to be changed here as well.
struct CatalogueRow {
  const char* key;
  const char* en;
  const char* zh;
};

// Every key of the catalogue with both texts, byte for byte.
const CatalogueRow kCatalogue[] = {
    {"ros-init-start", "Beginning ROS initialization...", "开始ROS初始化..."},
    {"ros-init-finish", "ROS initialization finished.", "ROS初始化完成。"},
    {"wait-for-heartbeat", "Waiting for heartbeat from any chassis...", "等待底盘的心跳包..."},
    {"failed-to-open-can-device", "Failed to open CAN device %{device}. Reason: %{reason}",
     "打开CAN设备 %{device} 失败。原因: %{reason}"},
    {"no-can-message-for-too-long",
     "No CAN message received for a long time. Please check the CAN connection.",
     "长时间未收到CAN消息。请检查CAN连接。"},
    {"unknown-model",
     "Unknown robot model: %{model}. Ignoring this heartbeat and waiting for the next one.",
     "未知的机器人种类: %{model}。将无视此心跳包继续等待下一个心跳包。"},
    {"main-chassis-confirmed",
     "Got heartbeat from type %{type_name} %{type_num}, number %{number}. Setting it to main "
     "chassis.",
     "收到来自类型为 %{type_name} %{type_num}，编号为 %{number} 的心跳包。将其设置为主底盘。"},
    {"default-kinematic-model",
     "---------\n\nUsing the default kinematic model of this robot is:\n%{model_str}\n\n----------",
     "----------\n\n使用默认运动学模型:\n%{model_str}\n\n----------"},
    {"trying-to-read-user-provided-kinematic-model",
     "Due to ros param settings, trying to read user provided kinematic model from %{path}.",
     "由于 ros param 的设置，尝试从 %{path} 读取用户提供的运动学模型。"},
    {"overriding-default-kinematic-model",
     "Overriding default kinematic model with user provided kinematic model:\n%{model_str}\n",
     "由于配置文件指定了覆盖模型，使用用户提供的运动学模型:\n%{model_str}\n"},
    {"vehicle-ready-to-use", "----- Vehicle is ready to use. -----",
     "----- 底盘已准备就绪。 -----"},
    {"odom-delta-too-large",
     "Suspiciously large odometry delta %{name} detected with value %{value}.",
     "检测到异常大的里程计增量 %{name}，值为 %{value}。"},
    {"device-offline", "Please check CAN connection. Device is offline.",
     "请检查CAN连接。设备离线。"},
    {"control-mode-warning",
     "Mismatch in control mode. Expected %{expected}, got %{actual}. Did you turn on the remote "
     "controller while using ROS?",
     "控制模式不匹配。期望值为 %{expected}，实际值为 %{actual}。您是否在使用ROS时打开了遥控器？"},
    {"have-not-got-can-message-for-too-long",
     "Haven't got any CAN message for a while. Please check the CAN connection.",
     "已经一段时间没有收到CAN消息了。请检查CAN连接。"},
    {"failed-to-load-config-file", "Failed to load config file %{file}. Reason: %{reason}",
     "加载配置文件 %{file} 失败。原因: %{reason}"},
    {"invalid-conf-file-general", "Invalid conf file. Please check the conf file format.",
     "无效的配置文件。 请检查配置文件格式。"},
    {"invalid-conf-file-invalid-kinematic-model",
     "Invalid conf file: Invalid kinematic model: %{model}. Please check the conf file format.",
     "无效的配置文件: 无效的运动学模型: %{model}。 请检查配置文件格式。"},
    {"invalid-conf-file-invalid-section-name",
     "Invalid conf file: Invalid section name: %{section_name}. Please check the conf file format.",
     "无效的配置文件: 无效的 section 名称: %{section_name}。 请检查配置文件格式。"},
    {"param-set-to", "ROS parameter %{param} set to %{value}.",
     "ROS 参数 %{param} 设置为 %{value}。"},
    {"param-warning-using-default",
     "ROS parameter %{param} is not set. Using default value: %{value}.",
     "ROS 参数 %{param} 未设置。使用默认值: %{value}。"},
    {"required-param-missing", "Required ROS parameter %{param} missing.",
     "缺少必填 ROS 参数 %{param}。"},
    {"invalid-param", "ROS parameter %{param} value is invalid: %{value}.",
     "ROS 参数 %{param} 的值无效: %{value}。"},
    {"can-bus-not-accepting-frames",
     "The CAN bus is not accepting frames. Is the chassis connected and switched on? Frames are "
     "dropped until it accepts them again.",
     "CAN总线不接收帧。底盘是否已连接并开机？在总线恢复接收之前的帧将被丢弃。"},
    {"can-bus-accepting-frames-again",
     "The CAN bus is accepting frames again. %{count} frames were dropped.",
     "CAN总线已恢复接收帧。共丢弃了 %{count} 帧。"},
    {"clear-error-frame-dropped",
     "The CAN bus did not accept the clear-error frame in time. The request to clear errors was "
     "dropped.",
     "CAN总线未能及时接收清除错误帧。本次清除错误请求已被丢弃。"},
    {"can-device-lost",
     "The CAN device %{device} is gone (%{reason}). Ending, so that the node can be started again "
     "once the device is back.",
     "CAN设备 %{device} 已丢失（%{reason}）。节点将退出，以便设备恢复后重新启动。"},
    {"console-lines-dropped",
     "%{count} console lines were dropped while the console did not take output.",
     "控制台无法输出期间丢弃了 %{count} 行。"},
};

// A file that cannot be opened gives an empty string, not an error. Callers have to notice that
// themselves: one test asserts that the source is not empty, the other that the scan found two
// keys it must find.
std::string read_source(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Collects the first capture group of each match, so the pattern must have one. The iterator
// refers to both text and pattern while it runs, and the set reduces a key found several times to
// one.
std::set<std::string> matches(const std::string& text, const std::regex& pattern) {
  std::set<std::string> found;
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
    found.insert((*it)[1].str());
  }
  return found;
}

// The keys of one locale's table in the code's catalogue, read from its source: the rows
// `{"key", "text"}` (or the text on the next line) between `{"locale",` and the table's end.
std::set<std::string> catalogue_keys_in_source(const std::string& source,
                                               const std::string& locale) {
  // The search depends on the layout of the source: the locale's name has to be the last thing on
  // its line. A locale that is not found gives an empty set, which the calling test reports as a
  // failure.
  const auto start = source.find("{\"" + locale + "\",\n");
  if (start == std::string::npos) return {};
  // A row closes with a quote and one brace, so the first "}}," is where the last row and the
  // table close together. Were it absent, substr would take the rest of the source, along with the
  // keys of later tables.
  const auto end = source.find("}},", start);
  const auto table = source.substr(start, end - start);
  // The pattern wants a line break before the brace. The slice begins at the brace of the locale's
  // own line, so "en" is not taken for a key although it has the same form.
  auto keys = matches(table, std::regex(R"re(\n\s*\{"([a-z0-9-]+)",)re"));
  return keys;
}

std::set<std::string> table_keys() {
  std::set<std::string> keys;
  for (const auto& row : kCatalogue) keys.insert(row.key);
  return keys;
}

// The test's table is the code's catalogue: the same keys in both languages, no more, no fewer.
TEST(Catalogue, BothLocalesOfTheCodeHoldExactlyTheTablesKeys) {
  const auto source =
      read_source(std::filesystem::path(DALVANE_SOURCE_DIR) / "src/console/operator_text.cpp");
  ASSERT_FALSE(source.empty());
  const auto en = catalogue_keys_in_source(source, "en");
  const auto zh = catalogue_keys_in_source(source, "zh-CN");
  ASSERT_FALSE(en.empty());
  // Comparing the locales with each other and then one of them with the table covers both, as
  // equal sets cannot differ in what they match.
  EXPECT_EQ(en, zh);
  EXPECT_EQ(en, table_keys());
}

// Every key the code looks up exists in both languages, so no operator ever sees a bare key.
TEST(Catalogue, EveryKeyTheCodeLooksUpExists) {
  // Finds keys written as a literal first argument, on the same line as the parenthesis or on the
  // next; a key passed in a variable is not collected. translate_in does not match, because the
  // parenthesis must follow "translate" directly, so it has its own pattern below.
  const std::regex lookup(R"re(\b(?:translate|message)\(\s*"([a-z0-9-]+)")re");
  // The locale argument may contain neither a comma nor parentheses, which keeps the match from
  // running on into another call.
  const std::regex lookup_in(R"re(\btranslate_in\([^,()]*,\s*"([a-z0-9-]+)")re");
  std::set<std::string> used;
  for (const char* dir : {"src", "can_utils", "ros_interface", "crash_report", "tools"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             std::filesystem::path(DALVANE_SOURCE_DIR) / dir)) {
      const auto ext = entry.path().extension();
      if (ext != ".cpp" && ext != ".hpp") continue;
      const auto text = read_source(entry.path());
      // merge moves over the keys that are still absent from `used`; the others go away with the
      // temporary set.
      used.merge(matches(text, lookup));
      used.merge(matches(text, lookup_in));
    }
  }
  // The scan finds the lookups it must: a line printed at every start, one on the drive path.
  ASSERT_TRUE(used.count("ros-init-start") != 0 && used.count("vehicle-ready-to-use") != 0);
  const auto known = table_keys();
  for (const auto& key : used) {
    EXPECT_TRUE(known.count(key) != 0) << key;
    EXPECT_NE(translate_in("en", key), key);
    EXPECT_NE(translate_in("zh-CN", key), key);
    // A missing Chinese text falls back to the English one, which also differs from the key and so
    // passes the checks above. Only this comparison notices it, and it requires that no message
    // reads the same in both languages.
    EXPECT_NE(translate_in("zh-CN", key), translate_in("en", key)) << key;
  }
}

// The locale is passed in explicitly, so the result does not depend on the current locale that
// other tests set.
TEST(Catalogue, EveryKeyHasItsExactTextInBothLocales) {
  for (const auto& row : kCatalogue) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(translate_in("en", row.key), row.en);
    EXPECT_EQ(translate_in("zh-CN", row.key), row.zh);
    // The selection sets "en-US", which holds nothing itself and falls back to "en".
    EXPECT_EQ(translate_in("en-US", row.key), row.en);
  }
}

// The English text opens with nine dashes and closes with ten, while the Chinese one has ten at
// both ends. The line break in each pattern makes the count exact: with a tenth dash at the start,
// the nine-dash pattern would fail at its line break.
TEST(Catalogue, DefaultKinematicModelDashCounts) {
  const std::string en = translate_in("en", "default-kinematic-model");
  EXPECT_TRUE(dalvane::starts_with(en, "---------\n"));  // nine
  EXPECT_TRUE(dalvane::ends_with(en, "\n----------"));   // ten
  EXPECT_FALSE(dalvane::starts_with(en, "----------"));
  const std::string zh = translate_in("zh-CN", "default-kinematic-model");
  EXPECT_TRUE(dalvane::starts_with(zh, "----------\n"));
  EXPECT_TRUE(dalvane::ends_with(zh, "\n----------"));
}

TEST(Catalogue, BothLocalesUseTheSamePlaceholderNames) {
  // Cuts out each name between "%{" and the next "}". For "%{device}" at position 0 the brace is
  // at 8, so 8 - 0 - 2 = 6 characters are taken. Sorting allows the languages to order the names
  // differently, and the vector keeps repeats, so a name used twice in one language and once in
  // the other is a mismatch.
  const auto names = [](const std::string& text) {
    std::vector<std::string> found;
    for (auto open = text.find("%{"); open != std::string::npos; open = text.find("%{", open + 2)) {
      found.push_back(text.substr(open + 2, text.find('}', open) - open - 2));
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  for (const auto& row : kCatalogue) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(names(translate_in("en", row.key)), names(translate_in("zh-CN", row.key)));
  }
}

// A tag is shortened from the right until a table holds the key: "zh-CN-x-test" arrives at
// "zh-CN", and "en-GB-x-private" at "en". "fr-FR" leads to no table of its own and ends at "en". A
// key found nowhere comes back unchanged, which the catalogue tests use to detect missing texts.
TEST(Translate, FallbackChain) {
  struct Case {
    const char* locale;
    const char* key;
    const char* expected;
  };
  const Case cases[] = {
      {"zh-CN", "no-such-key", "no-such-key"},  // missing everywhere: the key itself
      {"en-US", "ros-init-start", "Beginning ROS initialization..."},
      {"en-GB-x-private", "ros-init-start", "Beginning ROS initialization..."},
      {"fr-FR", "device-offline", "Please check CAN connection. Device is offline."},  // via "en"
      {"zh-CN-x-test", "device-offline", "请检查CAN连接。设备离线。"},  // "-x" dropped on the way
      {"", "ros-init-finish", "ROS initialization finished."},
      {"en", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " / " + c.key);
    EXPECT_EQ(translate_in(c.locale, c.key), c.expected);
  }
}

// The current locale is shared by the whole process. The first check therefore holds only as long
// as no test run earlier in the same process leaves another locale set.
TEST(Translate, UsesTheCurrentLocale) {
  EXPECT_EQ(current_locale(), "en");  // before any selection
  EXPECT_EQ(translate("ros-init-start"), "Beginning ROS initialization...");
  set_current_locale("zh-CN");
  EXPECT_EQ(translate("ros-init-start"), "开始ROS初始化...");
  EXPECT_EQ(translate("not-a-key"), "not-a-key");
  EXPECT_EQ(message("required-param-missing", {{"param", "can_device"}}),
            "缺少必填 ROS 参数 can_device。");
  set_current_locale("en-US");
  // The tag is returned as it was set, although the texts for it come from the "en" table.
  EXPECT_EQ(current_locale(), "en-US");
  EXPECT_EQ(message("required-param-missing", {{"param", "can_device"}}),
            "Required ROS parameter can_device missing.");
  // Puts back the initial locale for later tests and repeated runs. The EXPECT checks above do not
  // end the test when they fail, so this line is still reached.
  set_current_locale("en");
}

TEST(Translate, ConcurrentFirstLookupsAgree) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (std::size_t i = 0; i < results.size(); ++i) {
    // The vector has its full size before the first thread starts and each thread writes only its
    // own element, so no lock is needed. The index is captured by value because the loop goes on
    // changing it, and the results are read only after all the joins.
    threads.emplace_back([&results, i] { results[i] = translate_in("zh-CN", "device-offline"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "请检查CAN连接。设备离线。");
}

// Text that is not a complete placeholder with a known name stays as it is: an unknown name, a
// missing closing brace, or a lone "%" as in "%%{a}", which gives "%1". Inserted values are not
// searched again, so a value of "%{b}" stays in the result even though b has a value.
TEST(FillPlaceholders, Table) {
  struct Case {
    std::string text;
    // An initializer_list does not own its elements. Here they live as long as `cases`, which is
    // initialised in place with braces; a Case copied out to outlive the array would refer to
    // elements that are gone.
    std::initializer_list<Placeholder> pairs;
    std::string expected;
  };
  const Case cases[] = {
      {"no placeholders", {{"a", "1"}}, "no placeholders"},
      {"%{a} and %{b}", {{"a", "1"}, {"b", "2"}}, "1 and 2"},
      {"%{b} before %{a}", {{"a", "1"}, {"b", "2"}}, "2 before 1"},
      {"%{a}%{a}", {{"a", "x"}}, "xx"},
      {"keep %{missing} here", {{"a", "1"}}, "keep %{missing} here"},
      {"first pair wins: %{a}", {{"a", "1"}, {"a", "2"}}, "first pair wins: 1"},
      {"not rescanned: %{a}", {{"a", "%{b}"}, {"b", "boom"}}, "not rescanned: %{b}"},
      {"unused value", {{"a", "1"}}, "unused value"},
      {"100% sure {a}", {{"a", "1"}}, "100% sure {a}"},
      {"open %{a without close", {{"a", "1"}}, "open %{a without close"},
      {"%{a} then open %{b", {{"a", "1"}, {"b", "2"}}, "1 then open %{b"},
      {"%%{a}", {{"a", "1"}}, "%1"},
      {"%{}", {{"", "empty"}}, "empty"},
      {"值为 %{value}。", {{"value", "3.5"}}, "值为 3.5。"},
      {"", {{"a", "1"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fill_placeholders(c.text, c.pairs), c.expected);
  }
}

TEST(FillPlaceholders, MainChassisConfirmedKeepsTheValueOrderInBothLanguages) {
  // The values are listed in the reverse of the order in which the texts use them, which shows
  // that they are matched by name and not by position.
  const std::initializer_list<Placeholder> values = {
      {"number", "0x1"}, {"type_num", "0xC1"}, {"type_name", "Ranger"}};
  EXPECT_EQ(fill_placeholders(translate_in("en", "main-chassis-confirmed"), values),
            "Got heartbeat from type Ranger 0xC1, number 0x1. Setting it to main chassis.");
  EXPECT_EQ(fill_placeholders(translate_in("zh-CN", "main-chassis-confirmed"), values),
            "收到来自类型为 Ranger 0xC1，编号为 0x1 的心跳包。将其设置为主底盘。");
}

// Only a lower-case "zh" at the very start selects Chinese, whatever region follows, so
// "zh_TW.UTF-8" also gives "zh-CN". "ZH_cn" fails on its case and "xzh" on its position; both get
// "en-US", as does every other language listed.
TEST(LocaleTagFor, Table) {
  struct Case {
    const char* language;
    const char* tag;
  };
  const Case cases[] = {
      {"en", "en-US"},  // LANG unset gives the language text "en"
      {"", "en-US"},
      {"z", "en-US"},
      {"zh", "zh-CN"},
      {"zh_CN.UTF-8", "zh-CN"},
      {"zh_TW.UTF-8", "zh-CN"},
      {"C", "en-US"},
      {"en_GB.UTF-8", "en-US"},
      {"ZH_cn", "en-US"},
      {"xzh", "en-US"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    EXPECT_EQ(locale_tag_for(c.language), c.tag);
  }
}

// The settings are consulted in a fixed order: a forcing CLICOLOR_FORCE wins, then NO_COLOR turns
// colour off, then CLICOLOR "0" does, and otherwise the terminal decides. A null pointer stands
// for an unset variable. CLICOLOR_FORCE "0" does not forbid colour but passes the decision on:
// alone on a terminal it gives true, together with NO_COLOR it gives false.
TEST(ColourDecision, Table) {
  struct Case {
    const char* clicolor_force;
    const char* no_color;
    const char* clicolor;
    bool terminal;
    bool expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, true, true},
      {nullptr, nullptr, nullptr, false, false},
      {nullptr, nullptr, "0", true, false},
      {nullptr, nullptr, "1", true, true},
      {nullptr, nullptr, "", true, true},
      {"1", nullptr, nullptr, false, true},  // forced even into a file
      {"1", "1", nullptr, false, true},      // force beats NO_COLOR
      {"1", nullptr, "0", false, true},
      {"", nullptr, nullptr, false, true},  // anything but "0" forces
      {"0", nullptr, nullptr, false, false},
      {"0", nullptr, nullptr, true, true},
      {nullptr, "1", nullptr, true, false},
      {nullptr, "", nullptr, true, false},  // NO_COLOR set to anything
      {"0", "1", nullptr, true, false},
  };
  for (const auto& c : cases) {
    // The rows have no names, so the trace spells out all four inputs, with unset variables marked
    // as such.
    SCOPED_TRACE(::testing::Message()
                 << "CLICOLOR_FORCE=" << (c.clicolor_force ? c.clicolor_force : "<unset>")
                 << " NO_COLOR=" << (c.no_color ? c.no_color : "<unset>")
                 << " CLICOLOR=" << (c.clicolor ? c.clicolor : "<unset>") << " tty=" << c.terminal);
    EXPECT_EQ(colour_decision(c.clicolor_force, c.no_color, c.clicolor, c.terminal), c.expected);
  }
}

// The prefix is lower case, the digits are upper case and nothing is padded: 5 gives "0x5", not
// "0x05", and 193 gives "0xC1". Zero must still show one digit.
TEST(FormatCode, Table) {
  struct Case {
    std::uint8_t value;
    const char* expected;
  };
  const Case cases[] = {{0x5, "0x5"}, {0xC1, "0xC1"}, {0x0, "0x0"}, {0x10, "0x10"}, {0xFF, "0xFF"}};
  for (const auto& c : cases) EXPECT_EQ(format_code(c.value), c.expected);
}

}  // namespace
