#include "lib/log/diag.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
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

// Items from outside (a request path, a header, an error naming either) are
// cut to kOperandLimit bytes of the line each, with a mark that says how
// much of the item was left out; escapes and UTF-8 sequences are never split.
TEST(Println, CutsLongItemsWithAMark) {
  static_assert(kOperandLimit == 1024);
  const std::string k(1024, 'k');
  struct Case {
    std::string item;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"/index.html", "/index.html"},
      {k, k},
      {k + "z", k + "\xe2\x80\xa6[cut 1 bytes]"},
      {std::string(1'000'000, 'k'), k + "\xe2\x80\xa6[cut 998976 bytes]"},
      {k.substr(2) + "\n", k.substr(2) + "\\n"},
      {k.substr(2) + "\x01z", k.substr(2) + "\xe2\x80\xa6[cut 2 bytes]"},
      {k.substr(1) + "\xc3\xa9", k.substr(1) + "\xe2\x80\xa6[cut 2 bytes]"},
      {std::string(300, '\0'), [] {
         std::string s;
         for (int i = 0; i < 256; ++i) s += "\\x00";
         return s + "\xe2\x80\xa6[cut 44 bytes]";
       }()},
  };
  std::vector<std::string> lines;
  SetDiagnosticSink([&lines](std::string_view line) { lines.emplace_back(line); });
  for (const auto& c : cases) Println("item", c.item, 7);
  // A list is one item, cut as a whole.
  Println(std::vector<std::string>(1000, "ab"));
  // However long its items, a line stays a few KiB.
  std::string huge(1 << 20, '/');
  Println("GET", huge, "on", huge, huge);
  SetDiagnosticSink(nullptr);

  ASSERT_EQ(lines.size(), cases.size() + 2);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(lines[i], "item " + cases[i].written + " 7\n") << "case " << i;
  }
  std::string list = "[";
  for (int i = 0; i < 341; ++i) list += "ab ";
  EXPECT_EQ(lines[cases.size()], list + "\xe2\x80\xa6[cut 1977 bytes]\n");
  EXPECT_LE(lines.back().size(), 3 * (1024 + 32) + 10);
  EXPECT_EQ(lines.back().substr(0, 6), "GET //");
}

// Held lines reach the sink only when written, one line a call and in their
// order; a line too long to hold sends those held before it first, and a
// hold inside another ends with the outer one.
TEST(Println, HeldLinesGoOutTogetherInTheirOrder) {
  std::vector<std::string> lines;
  SetDiagnosticSink([&lines](std::string_view line) { lines.emplace_back(line); });
  const std::string k(1000, 'k');
  {
    HoldLines hold;
    Println("one");
    {
      HoldLines inner;
      Println("two");
    }
    EXPECT_TRUE(lines.empty());
    Println("long", k, k, k, k, k);  // more than one atomic write
    EXPECT_EQ(lines.size(), 3u);
    Println("three");
    WriteHeldLines();
    EXPECT_EQ(lines.size(), 4u);
    Println("four");  // no longer held
    EXPECT_EQ(lines.size(), 5u);
  }
  {
    HoldLines hold;
    for (int i = 0; i < 10; ++i) Println("many", i, k);  // more than one write holds
  }
  SetDiagnosticSink(nullptr);
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[0], "one\n");
  EXPECT_EQ(lines[1], "two\n");
  EXPECT_TRUE(lines[2].starts_with("long kkk")) << lines[2];
  EXPECT_EQ(lines[3], "three\n");
  EXPECT_EQ(lines[4], "four\n");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(lines[5 + i], "many " + std::to_string(i) + " " + k + "\n");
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

// Standard output on a pipe whose reader takes small bites: long lines go
// out in several writes, and short ones, written without waiting for each
// other, must not land between them.
TEST(Println, LinesStayWholeOnAPipeWithASlowReader) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[1], F_SETPIPE_SZ, 4096);  // the smallest buffer: writers wait often
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  dup2(fds[1], STDOUT_FILENO);
  close(fds[1]);

  std::string got;
  std::thread reader([&got, fd = fds[0]] {
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      got.append(buf, static_cast<size_t>(n));
      std::this_thread::yield();
    }
  });
  // A long line is nine operands of 1000 bytes (each short enough to stay
  // whole), a short one a single operand.
  constexpr int kWriters = 3, kLines = 150;
  std::vector<std::thread> writers;
  // Others hold their short lines and write them in threes.
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([t] {
      std::string item(60, static_cast<char>('A' + t));
      for (int i = 0; i < kLines; i += 3) {
        HoldLines hold;
        for (int j = i; j < i + 3 && j < kLines; ++j) Println("short", item);
      }
    });
  }
  for (int t = 0; t < 2 * kWriters; ++t) {
    writers.emplace_back([t] {
      bool long_lines = t % 2 == 0;
      std::string item(long_lines ? 1000 : 60, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        if (long_lines) {
          Println("long", item, item, item, item, item, item, item, item, item);
        } else {
          Println("short", item);
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  reader.join();
  close(fds[0]);

  int longs = 0, shorts = 0, torn = 0;
  size_t start = 0;
  while (start < got.size()) {
    size_t end = got.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "no line end after byte " << start;
    std::string_view line(got.data() + start, end - start);
    start = end + 1;
    bool is_long = line.starts_with("long ");
    std::string_view rest = line.substr(is_long ? 5 : 6);
    size_t items = is_long ? 9 : 1, size = is_long ? 1000 : 60;
    bool whole = (is_long || line.starts_with("short ")) &&
                 rest.size() == items * size + (items - 1) && !rest.empty();
    for (size_t k = 0; whole && k < rest.size(); ++k) {
      whole = (k % (size + 1) == size) ? rest[k] == ' ' : rest[k] == rest[0];
    }
    if (!whole) {
      ++torn;
    } else {
      ++(is_long ? longs : shorts);
    }
  }
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(longs, kWriters * kLines);
  EXPECT_EQ(shorts, 2 * kWriters * kLines);
}

}  // namespace
}  // namespace orvella::log
