// The console writer: lines keep their order, a stalled console never holds up the thread that
// prints, lines beyond the queue are dropped and counted, and the count is said once output flows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "src/console/console_writer.hpp"
#include "src/console/operator_text.hpp"
#include "tests/support/death_test_style.hpp"

namespace dalvane {
namespace {

using namespace std::chrono_literals;

// Everything the descriptor holds now, without waiting.
std::string drain(int fd) {
  std::string got;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return got;
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

// Runs in a child of its own (the writer is process-wide): stdout and stderr on pipes nobody reads
// until the end. Exits 0 when every check held; each failed check has its own status.
void stalled_console_child() {
  // A print that blocks on the full pipe would hang here for ever: the alarm ends the child.
  ::alarm(60);
  int out[2], err[2];
  if (::pipe2(out, O_NONBLOCK) != 0 || ::pipe2(err, O_NONBLOCK) != 0) std::_Exit(10);
  // The writer's end blocks like a real console; the test's end reads without waiting.
  ::fcntl(out[1], F_SETFL, 0);
  ::fcntl(err[1], F_SETFL, 0);
  ::dup2(out[1], STDOUT_FILENO);
  ::dup2(err[1], STDERR_FILENO);
  set_current_locale("en-US");
  console::start_writer();

  // A pipe holds 64 KiB: 3000 lines of 100 bytes fill it and the queue behind it.
  const std::string text(99, 'x');
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 3000; ++i) print_plain_line(std::to_string(i) + " " + text, Stream::out);
  const auto took = std::chrono::steady_clock::now() - started;
  // Without the writer the first write beyond 64 KiB would block for ever.
  if (took > 2s) std::_Exit(11);
  if (console::dropped() == 0) std::_Exit(12);

  // The console takes output again: the lines that had room come out whole and in order, then
  // the count of the dropped ones.
  std::string got;
  const auto until = std::chrono::steady_clock::now() + 10s;
  std::string errors;
  while (std::chrono::steady_clock::now() < until &&
         errors.find("console lines were dropped") == std::string::npos) {
    got += drain(out[0]);
    errors += drain(err[0]);
    std::this_thread::sleep_for(5ms);
  }
  print_plain_line("last", Stream::out);
  console::flush(5s);
  got += drain(out[0]);
  errors += drain(err[0]);
  // Each time output flowed after drops, one line with the count since the last: together they
  // count every drop.
  const std::string said = " console lines were dropped while the console did not take output.\n";
  std::size_t counted = 0;
  for (std::size_t end = errors.find(said); end != std::string::npos;
       end = errors.find(said, end + 1)) {
    const std::size_t start = errors.rfind('\n', end);
    counted += std::stoul(errors.substr(start == std::string::npos ? 0 : start + 1));
  }
  if (counted != console::dropped()) std::_Exit(13);
  std::size_t at = 0;
  int previous = -1;
  for (std::size_t end; (end = got.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = got.substr(at, end - at);
    if (line == "last") std::_Exit(at + line.size() + 1 == got.size() ? 0 : 14);
    const int n = std::atoi(line.c_str());
    if (n <= previous || line != std::to_string(n) + " " + text) std::_Exit(15);
    previous = n;
  }
  std::_Exit(16);
}

TEST(ConsoleWriterDeathTest, AStalledConsoleNeverHoldsUpThePrintingThread) {
  use_threadsafe_death_tests();
  EXPECT_EXIT(stalled_console_child(), testing::ExitedWithCode(0), "");
}

TEST(ConsoleWriter, WithoutTheWriterLinesAreWrittenByTheCaller) {
  EXPECT_FALSE(console::post_line(STDOUT_FILENO, "not queued\n"));
  testing::internal::CaptureStdout();
  print_plain_line("direct", Stream::out);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "direct\n");
  EXPECT_EQ(console::dropped(), 0u);
}

}  // namespace
}  // namespace dalvane
