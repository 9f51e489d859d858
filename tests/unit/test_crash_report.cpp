// Crash notice texts, the TOML report and the rendered backtrace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "crash_report/report.hpp"
#include "crash_report/utf8.hpp"

namespace {

using namespace crash_report;
using dalvane::ends_with;
using dalvane::starts_with;

// What a real TOML reader makes of the text (tests/support/read_toml.py): {"reader": its name,
// "document": the document}. reader is "tomllib", "tomli" or "toml"; empty: the first that
// imports. Fails the test when the reader cannot run or refuses the text.
nlohmann::json read_back(const std::string& toml_text, const std::string& reader = "") {
  char path[] = "/tmp/dalvane-toml-XXXXXX";
  const int fd = ::mkstemp(path);
  // The ASSERT macros return without a value, so they cannot be used in a function that returns
  // one. The failure is recorded here and null is returned by hand; callers stop on it with
  // ASSERT_TRUE(read.is_object()).
  EXPECT_GE(fd, 0);
  if (fd < 0) return nullptr;
  ::close(fd);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the reader is started.
  std::ofstream(path, std::ios::binary) << toml_text;
  // The reader stands outside the quotes, so an empty one adds no argument and the script makes
  // its own choice. Standard error joins the output so that the test's message can explain a
  // failed run.
  const std::string command = std::string(DALVANE_PYTHON) + " '" + DALVANE_SOURCE_DIR +
                              "/tests/support/read_toml.py' '" + path + "' " + reader + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  if (pipe != nullptr) {
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  }
  // pclose waits for the child to end, and only then may the file be removed. A pipe that did not
  // open counts as -1, so both kinds of failure meet the same status test.
  const int status = pipe != nullptr ? ::pclose(pipe) : -1;
  std::remove(path);
  EXPECT_EQ(status, 0) << out << "\nfor the text:\n" << toml_text;
  if (status != 0) return nullptr;
  return nlohmann::json::parse(out);
}

// The readers the report must satisfy: Python 3.11's own, and python3-toml, the one that serves
// Python 3.8.
const char* const kReaders[] = {"", "toml"};

// Rows with an expected text are compared in full. Rows with a null one only settle which language
// is chosen: "zh" alone is enough for Chinese, "z" is not.
TEST(CrashNotice, TextsInBothLanguages) {
  struct Case {
    const char* language;
    const char* expected;
  };
  const Case cases[] = {
      {"en",
       "dalvane had a problem and crashed with reason: \n\nFailed to initialize ROS node\n"
       "Please check the crash reason to make sure you are using this program correctly.\n\n"
       "You can check the FAQ section on the MAVRELO official documentation site for potential "
       "causes.\n\n"
       "Generated report file at \"/tmp/report-x.toml\". \n\n"},
      {"",  // LANG set but empty: English
       "dalvane had a problem and crashed with reason: \n\nFailed to initialize ROS node\n"
       "Please check the crash reason to make sure you are using this program correctly.\n\n"
       "You can check the FAQ section on the MAVRELO official documentation site for potential "
       "causes.\n\n"
       "Generated report file at \"/tmp/report-x.toml\". \n\n"},
      {"zh_CN.UTF-8",
       "dalvane 因为下列原因意外退出: \n\nFailed to initialize ROS node\n"
       "请检查崩溃原因，确保您正确使用本程序。\n\n"
       "您可以前往 MAVRELO 官方文档网站的 FAQ 部分查看潜在的问题原因。\n\n"
       "生成报告文件于 \"/tmp/report-x.toml\". \n\n"},
      {"zh", nullptr},
      {"z", nullptr},
      {"en_US.UTF-8", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    const std::string notice =
        crash_notice(c.language, "dalvane", "Failed to initialize ROS node", "/tmp/report-x.toml");
    if (c.expected != nullptr) {
      EXPECT_EQ(notice, c.expected);
    } else {
      // Chinese exactly when the language text starts with "zh".
      EXPECT_EQ(starts_with(notice, "dalvane 因为下列原因意外退出: \n\n"),
                starts_with(c.language, "zh"));
    }
  }
}

TEST(CrashNotice, StoreFailureText) {
  EXPECT_TRUE(ends_with(crash_notice("en", "dalvane", "r", "<Failed to store file to disk>"),
                        "Generated report file at \"<Failed to store file to disk>\". \n\n"));
}

// The order counts twice: it is the order the keys must have in the report, and BuildAndReadBack
// pairs it by index with its values array.
const char* const kKeys[] = {"name",  "operating_system", "crate_version", "explanation",
                             "cause", "method",           "backtrace"};

// Works line by line and knows nothing of multi-line strings, so a line inside a value that began
// like "word = " would be taken for a key. The causes used with it contain no such line.
std::vector<std::string> keys_in_order(const std::string& toml_text) {
  std::vector<std::string> keys;
  const std::regex key_line(R"(^([a-z_]+) = )");
  std::istringstream lines(toml_text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, key_line)) keys.push_back(m[1]);
  }
  return keys;
}

TEST(Report, BuildAndReadBack) {
  const CrashMetadata metadata{"dalvane", "0.1.0", "en"};
  const char* const causes[] = {
      "plain",
      "with \"quotes\" and \\backslashes\\ and 'single'",
      "line one\nline two\n",
      "\nleading line break",
      "triple \"\"\" quotes ''' inside",
      "tab\tcarriage\rreturn bell\a del\x7f",
      "ends with a backslash \\",
      "中文原因: 打开CAN设备失败",
      "",
  };
  const auto location = SourceLocation::current();
  for (const char* cause : causes) {
    SCOPED_TRACE(cause);
    const Report report = build_report(metadata, cause, location);
    EXPECT_EQ(report.name, "dalvane");
    EXPECT_EQ(report.crate_version, "0.1.0");
    EXPECT_EQ(report.method, "Panic");
    EXPECT_EQ(report.cause, cause);
    // The explanation ends in a line break, so each round also sends a multi-line string through
    // the readers, even when the cause is a single line.
    EXPECT_EQ(report.explanation, "Panic occurred in file '" + std::string(location.file_name()) +
                                      "' at line " + std::to_string(location.line()) + "\n");
    EXPECT_FALSE(report.operating_system.empty());
    EXPECT_EQ(report.operating_system.find('\n'), std::string::npos);
    EXPECT_NE(report.operating_system.find("-bit"), std::string::npos);
    EXPECT_FALSE(report.backtrace.empty());

    const std::string text = to_toml(report);
    EXPECT_EQ(keys_in_order(text), std::vector<std::string>(std::begin(kKeys), std::end(kKeys)));
    const std::string values[] = {
        report.name,  report.operating_system, report.crate_version, report.explanation,
        report.cause, report.method,           report.backtrace};
    for (const std::string reader : kReaders) {
      SCOPED_TRACE("reader " + reader);
      const nlohmann::json read = read_back(text, reader);
      ASSERT_TRUE(read.is_object());
      // A named reader has to answer under its own name; otherwise another library could have read
      // the text and the second round would show nothing new.
      if (!reader.empty()) {
        EXPECT_EQ(read["reader"], reader);
      }
      const nlohmann::json& doc = read["document"];
      EXPECT_EQ(doc.size(), 7u);
      for (std::size_t i = 0; i < std::size(kKeys); ++i) {
        SCOPED_TRACE(kKeys[i]);
        // doc is const, and operator[] on a const object requires the key to exist, so its
        // presence is asserted before the value is touched.
        ASSERT_TRUE(doc.contains(kKeys[i]));
        ASSERT_TRUE(doc[kKeys[i]].is_string());
        EXPECT_EQ(doc[kKeys[i]].get<std::string>(), values[i]);
      }
    }
  }
}

// No message and an empty message differ: nullopt becomes "Unknown", while the "" among the causes
// of BuildAndReadBack stays empty.
TEST(Report, WithoutMessageTheCauseIsUnknown) {
  const Report report =
      build_report({"dalvane", "0.1.0", "en"}, std::nullopt, SourceLocation::current());
  EXPECT_EQ(report.cause, "Unknown");
}

// Each bad byte becomes one U+FFFD. The cut sequence e4 b8 therefore gives two of them, not one
// for the sequence, and the text holds four in all.
TEST(TomlString, InvalidUtf8ReadsBackWithReplacementCharacters) {
  const std::string text = "bad \xff\xfe byte, cut \xe4\xb8";
  for (const std::string reader : kReaders) {
    SCOPED_TRACE("reader " + reader);
    const nlohmann::json read = read_back("k = " + toml_string(text) + "\n", reader);
    ASSERT_TRUE(read.is_object());
    EXPECT_EQ(read["document"].value("k", "?"),
              "bad \xEF\xBF\xBD\xEF\xBF\xBD byte, cut \xEF\xBF\xBD\xEF\xBF\xBD");
  }
}

// The literal bytes of each form: basic strings with TOML's escapes, multi-line basic strings for
// texts with line breaks, \uXXXX for the other control characters.
TEST(TomlString, Bytes) {
  struct Case {
    std::string text;
    std::string literal;
  };
  // TOML drops a line break that directly follows the opening quotes, so the multi-line form
  // starts with one that is not part of the text. In the last row the carriage return is escaped
  // while the line feed stays raw.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"with \"quotes\" and \\back\\", "\"with \\\"quotes\\\" and \\\\back\\\\\""},
      {"ends with a backslash \\", "\"ends with a backslash \\\\\""},
      {"tab\tcarriage\rreturn bell\a del\x7f",
       "\"tab\\tcarriage\\rreturn bell\\u0007 del\\u007F\""},
      {"\b\f\x1b\x01", "\"\\b\\f\\u001B\\u0001\""},
      {"中文原因", "\"中文原因\""},
      {"\xff", "\"\xEF\xBF\xBD\""},
      {"line one\nline two\n", "\"\"\"\nline one\nline two\n\"\"\""},
      {"\nleading", "\"\"\"\n\\nleading\"\"\""},  // the first line break escaped
      {"a\n\"\"\"b\\", "\"\"\"\na\n\\\"\\\"\\\"b\\\\\"\"\""},
      {"cr\r\nlf", "\"\"\"\ncr\\r\nlf\"\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toml_string(c.text), c.literal) << c.text;
    // The readers get the literal from the table, not the function's output, so the table itself
    // is shown to be TOML with the intended meaning.
    for (const std::string reader : kReaders) {
      const nlohmann::json read = read_back("k = " + c.literal + "\n", reader);
      ASSERT_TRUE(read.is_object());
      // The row with ff cannot come back as it went in, so the expectation is the repaired text;
      // for valid rows the repair changes nothing.
      EXPECT_EQ(read["document"].value("k", "?"), crash_report::to_valid_utf8(c.text))
          << c.literal << " read by " << read["reader"];
    }
  }
}

TEST(Utf8, Validity) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Three refused rows have the right bit pattern but a forbidden value: c0 af decodes to 2F,
  // which fits in one byte, ed a0 80 to D800, and f4 90 80 80 to 110000, one past the last code
  // point.
  const Case cases[] = {
      {"", true},
      {"zh_CN.UTF-8", true},
      {"中文", true},
      {"\xf0\x9f\x98\x80", true},  // U+1F600
      {"\xff", false},
      {"\xc0\xaf", false},          // overlong "/"
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe4\xb8", false},          // cut short
      {"a\x80", false},             // stray continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Backtrace, FormatStartsAtTheEntryPointAndNumbersFromZero) {
  // The first crash entry point is the third entry, so the two before it are left out and
  // numbering starts there. Two later entries share an address, as an inlined call does with its
  // caller; each still gets its own number.
  const std::vector<BacktraceEntry> entries = {
      {0x1000, "crash_report::capture_backtrace()", "/src/crash_report/backtrace.cpp", 70},
      {0x2000, "crash_report::(anonymous namespace)::handle(...)", "/src/crash_report.cpp", 80},
      {0x55d0c0ffee12,
       "crash_report::fatal(std::basic_string_view<char>, crash_report::SourceLocation)",
       "/src/crash_report.cpp", 150},
      {0x55d0c0ffee34, "inlined_helper()", "/src/node/main.cpp", 12},
      {0x55d0c0ffee34, "main", "/src/node/main.cpp", 30},
      {0x7f0000000001, "__libc_start_main", "", 0},
      {0x7f0000000002, "<unresolved>", "", 0},
  };
  EXPECT_EQ(format_backtrace(entries),
            "   0:     0x55d0c0ffee12 - crash_report::fatal(std::basic_string_view<char>, "
            "crash_report::SourceLocation)\n"
            "                        at /src/crash_report.cpp:150\n"
            "   1:     0x55d0c0ffee34 - inlined_helper()\n"
            "                        at /src/node/main.cpp:12\n"
            "   2:     0x55d0c0ffee34 - main\n"
            "                        at /src/node/main.cpp:30\n"
            "   3:     0x7f0000000001 - __libc_start_main\n"
            "   4:     0x7f0000000002 - <unresolved>\n");
}

TEST(Backtrace, WithoutEntryPointStartsAtTheFirstEntry) {
  const std::vector<BacktraceEntry> entries = {
      {0xa, "first", "f.cpp", 0},  // a file without a line gives no second line
      {0xb, "second", "", 7},
  };
  EXPECT_EQ(format_backtrace(entries),
            "   0:                0xa - first\n"
            "   1:                0xb - second\n");
}

TEST(Backtrace, EntryPointNames) {
  struct Case {
    const char* name;
    bool entry_point;
  };
  // The name must begin with crash_report:: and the whole function name must match: fatality only
  // shares the beginning, and my:: puts another namespace in front.
  const Case cases[] = {
      {"crash_report::fatal(std::basic_string_view<char, std::char_traits<char> >, "
       "crash_report::SourceLocation)",
       true},
      {"crash_report::fatal_without_message(crash_report::SourceLocation)", true},
      {"crash_report::fatal_from_exception(std::__exception_ptr::exception_ptr, "
       "crash_report::SourceLocation)",
       true},
      {"crash_report::fatal_on_terminate()", true},
      {"crash_report::fatality()", false},
      {"crash_report::write_report(...)", false},
      {"my::crash_report::fatal()", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_fatal_entry_point(c.name), c.entry_point) << c.name;
}

// Kept out of line so that it is a function of its own in the trace; the test below looks for its
// name.
[[gnu::noinline]] std::string render_here() { return render_backtrace(); }

TEST(Backtrace, RenderedLinesOfThisProcess) {
  const std::string text = render_here();
  const std::regex head(R"(^ {0,3}(\d+): {1,16}0x[0-9a-f]+ - .+$)");
  const std::regex at(R"(^ {24}at .+:\d+$)");
  std::istringstream lines(text);
  int expected_number = 0;
  bool saw_this_test = false;
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, head)) {
      EXPECT_EQ(std::stoi(m[1]), expected_number++) << line;
      EXPECT_EQ(line.find(" - "), 24u) << line;  // 4 + ": " + 18
      if (line.find("render_here") != std::string::npos) saw_this_test = true;
    } else {
      // A line that is no numbered head has to be a source line, so stray text fails here.
      EXPECT_TRUE(std::regex_match(line, at)) << line;
    }
  }
  EXPECT_GT(expected_number, 3);
  EXPECT_TRUE(saw_this_test) << text;
  // The file name with its colon appears only if addresses were resolved to source lines, which
  // needs debug information.
  EXPECT_NE(text.find("test_crash_report.cpp:"), std::string::npos) << text;
}

TEST(StderrColour, Table) {
  struct Case {
    const char* no_color;
    const char* force;
    const char* clicolor;
    const char* term;
    const char* ci;
    bool terminal;
    bool expected;
  };
  // Null means the variable is not set, empty that it is set to nothing. A non-empty NO_COLOR wins
  // over force, force wins over CLICOLOR 0 and over output that is no terminal. On a terminal,
  // CLICOLOR 1 makes up for a missing TERM and CI for a dumb one.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, nullptr, nullptr, false, false},  // a file, nothing set
      {nullptr, nullptr, nullptr, "xterm", nullptr, false, false},
      {nullptr, nullptr, nullptr, "xterm", nullptr, true, true},
      {nullptr, nullptr, nullptr, "dumb", nullptr, true, false},
      {nullptr, nullptr, nullptr, nullptr, nullptr, true, false},
      {nullptr, nullptr, "1", nullptr, nullptr, true, true},
      {nullptr, nullptr, nullptr, "dumb", "true", true, true},
      {nullptr, nullptr, "0", "xterm", nullptr, true, false},
      {nullptr, "1", nullptr, nullptr, nullptr, false, true},
      {nullptr, "1", "0", nullptr, nullptr, false, true},
      {nullptr, "", nullptr, nullptr, nullptr, false, false},  // empty force does nothing
      {"1", "1", nullptr, "xterm", nullptr, true, false},      // NO_COLOR beats force
      {"", "1", nullptr, nullptr, nullptr, false, true},       // empty NO_COLOR does nothing
      {"", nullptr, nullptr, "xterm", nullptr, true, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(stderr_colour_decision(c.no_color, c.force, c.clicolor, c.term, c.ci, c.terminal),
              c.expected)
        << "case " << i;
  }
}

}  // namespace

// The build id read from the loaded program against binutils' reading of the file: it names the
// debug file that Debian's debug-symbol package installs.
TEST(Backtrace, BuildIdOfThisExecutableMatchesReadelf) {
  const std::string id = executable_build_id();
  // The link is resolved in this process: inside the command, /proc/self would be readelf's own.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  // LC_ALL=C keeps readelf's words in English, which the pattern below relies on.
  FILE* pipe = ::popen(("LC_ALL=C readelf -n '" + self + "' 2>&1").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string notes;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) notes.append(chunk, n);
  ASSERT_EQ(::pclose(pipe), 0) << notes;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(notes, m, std::regex("Build ID: ([0-9a-f]+)"))) << notes;
  EXPECT_EQ(id, m[1].str());
  EXPECT_GE(id.size(), 16u);
}
