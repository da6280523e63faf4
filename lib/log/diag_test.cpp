#include "lib/log/diag.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

namespace orvella::log {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

TEST(Println, JoinsItemsWithBlanksAndEndsTheLine) {
  std::vector<std::string> lines;
  SetDiagnosticSink([&lines](std::string_view line) { lines.emplace_back(line); });
  Println("Got message", std::string("ping"), "from ws.");
  Println("[CHECKING]", 1500us, "to update a message");
  Println();
  SetDiagnosticSink(nullptr);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Got message ping from ws.\n");
  EXPECT_EQ(lines[1], "[CHECKING] 1.5ms to update a message\n");
  EXPECT_EQ(lines[2], "\n");
}

// A path or header from outside must not start a line of its own or reach
// the terminal as a control sequence; other bytes, UTF-8 included, stay.
TEST(Println, EscapesControlCharactersOfItsItems) {
  std::vector<std::string> lines;
  SetDiagnosticSink([&lines](std::string_view line) { lines.emplace_back(line); });
  Println("GET", "/a\r\nGET /forged\x1b[2J\x00\x7f\tz"s, "on", "caf\xc3\xa9 850\xc2\xb5s");
  SetDiagnosticSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "GET /a\\r\\nGET /forged\\x1b[2J\\x00\\x7f\\tz on caf\xc3\xa9 850\xc2\xb5s\n");
}

// The default goes to standard output, one whole line per call.
TEST(Println, WritesWholeLinesToStandardOutput) {
  char path[] = "/tmp/orvella_diag_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  dup2(fd, STDOUT_FILENO);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t] {
      std::string item(200, static_cast<char>('a' + t));
      for (int i = 0; i < 100; ++i) Println("line", item);
    });
  }
  for (auto& th : threads) th.join();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fd);

  std::ifstream in(path);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_EQ(line.size(), 5u + 200) << line;
    EXPECT_EQ(line.substr(5), std::string(200, line.back())) << "a torn line";
  }
  unlink(path);
  EXPECT_EQ(count, 600);
}

}  // namespace
}  // namespace orvella::log
