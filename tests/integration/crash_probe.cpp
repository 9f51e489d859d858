// A tiny program that installs the crash hook and then fails in the way its arguments choose,
// for the process tests of the crash report.
//
//   crash_probe [--lang=TEXT] MODE [MESSAGE]
//
// Without --lang the language comes from LANG through the normal language selection (which prints
// the language line). MODE is one of: fatal, fatal-no-message, check, thread-exception,
// thread-throw-int, task-exception, two-threads, before-install, print-lines. task-exception is
// an exception caught by a thread's catch-all, as the node's beat thread and start-up catch what
// escapes them.
#include <atomic>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "crash_report/crash_report.hpp"
#include "src/console/operator_text.hpp"

namespace {

[[noreturn]] void failing_work(const std::string& message) { throw std::runtime_error(message); }

// Many threads print whole lines at once; the test checks that none were torn apart.
void print_lines() {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      const std::string text = "thread " + std::to_string(t) + " " + std::string(200, 'a' + t);
      for (int i = 0; i < 200; ++i) {
        dalvane::print_line(text, dalvane::Colour::green, dalvane::Stream::out);
        dalvane::print_line(text, dalvane::Colour::yellow, dalvane::Stream::err);
      }
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::string language;
  bool language_given = false;
  if (!args.empty() && args.front().substr(0, 7) == "--lang=") {
    language = std::string(args.front().substr(7));
    language_given = true;
    args.erase(args.begin());
  }
  if (args.empty()) {
    std::fputs("usage: crash_probe [--lang=TEXT] MODE [MESSAGE]\n", stderr);
    return 2;
  }
  const std::string_view mode = args[0];
  const std::string message = args.size() > 1 ? std::string(args[1]) : std::string("probe failure");

  if (mode == "before-install") crash_report::fatal(message);

  if (!language_given) language = dalvane::select_language();
  crash_report::install({"dalvane", "0.1.0", language});

  if (mode == "fatal") {
    crash_report::fatal(message);
  } else if (mode == "fatal-no-message") {
    crash_report::fatal_without_message();
  } else if (mode == "check") {
    DALVANE_CHECK(argc < 0);
  } else if (mode == "thread-exception") {
    std::thread([message] { throw std::runtime_error(message); }).join();
  } else if (mode == "thread-throw-int") {
    std::thread([] { throw 42; }).join();
  } else if (mode == "task-exception") {
    std::thread([message] {
      try {
        failing_work(message);
      } catch (...) {
        crash_report::fatal_from_exception(std::current_exception());
      }
    }).join();
  } else if (mode == "two-threads") {
    // Both fail at the same moment: each waits until the other has arrived.
    std::atomic<int> arrived{0};
    const auto arrive_and_wait = [&arrived] {
      ++arrived;
      while (arrived.load() < 2) std::this_thread::yield();
    };
    std::thread first([&] {
      arrive_and_wait();
      crash_report::fatal("first failure");
    });
    std::thread second([&] {
      arrive_and_wait();
      crash_report::fatal("second failure");
    });
    first.join();
    second.join();
  } else if (mode == "print-lines") {
    print_lines();
    return 0;
  }
  std::fprintf(stderr, "crash_probe: mode %.*s did not end the process\n",
               static_cast<int>(mode.size()), mode.data());
  return 3;
}
