/*
 * Tests the logger: the local-time prefix under fixed POSIX zones and a fixed clock, the exact
 * bytes of error and notice lines sent through Standard(), and that lines from eight threads reach
 * a real file whole. A sink captures lines in memory, and LocalZone swaps TZ for one scope.
 */
#include "lib/log/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orvella::log {
namespace {

using std::chrono::system_clock;

// 2024-01-02 03:04:05.9 UTC.
const system_clock::time_point kInstant =
    system_clock::from_time_t(1704164645) + std::chrono::milliseconds(900);

// Sets the local time zone for one test; POSIX zone strings need no tz data.
class LocalZone {
 public:
  // Keeps the old TZ, if set, for the destructor; tzset makes the next local-time conversion see
  // the new zone.
  explicit LocalZone(const char* tz) {
    if (const char* old = getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Puts the saved zone back, or unsets TZ, then calls tzset again, so later tests run in the zone
  // they started with.
  ~LocalZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

struct Captured {
  std::vector<std::string> lines;
};

// The same instant shifts with the zone: IST-5:30 (POSIX signs run west-positive) gives 08:34:05,
// and EST5 gives the previous day's 22:04:05. kInstant's 900ms are dropped, not rounded. The last
// case floors to 1969.
TEST(Logger, PrefixesLocalDateAndTime) {
  struct Case {
    const char* tz;
    system_clock::time_point at;
    const char* prefix;
  } cases[] = {
      {"UTC0", kInstant, "2024/01/02 03:04:05 "},
      {"IST-5:30", kInstant, "2024/01/02 08:34:05 "},  // local, not UTC
      {"EST5", kInstant, "2024/01/01 22:04:05 "},
      {"UTC0", system_clock::from_time_t(0) - std::chrono::milliseconds(1), "1969/12/31 23:59:59 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    LocalZone zone(c.tz);
    Captured out;
    // A fresh logger per case means no cached prefix carries over from another zone.
    Logger logger;
    logger.SetSink([&out](std::string_view line) { out.lines.emplace_back(line); });
    logger.SetClock([at = c.at] { return at; });
    logger.Print("hello");
    logger.Print("already ended\n");
    // An empty text still gets the prefix and a line end.
    logger.Print("");
    ASSERT_EQ(out.lines.size(), 3u);
    EXPECT_EQ(out.lines[0], std::string(c.prefix) + "hello\n");
    EXPECT_EQ(out.lines[1], std::string(c.prefix) + "already ended\n") << "one line end only";
    EXPECT_EQ(out.lines[2], std::string(c.prefix) + "\n");
  }
}

TEST(Logger, ServerLinesHaveTheirExactBytes) {
  EXPECT_EQ(ErrorLine("Decrypt Message", "Ciphertext was too short."),
            "\x1b[31mError Occurred At: Decrypt Message - Ciphertext was too short.\x1b[0m");
  EXPECT_EQ(MessageLine({"Serving", "127.0.0.1:5000"}), "\x1b[33mServing 127.0.0.1:5000 \x1b[0m");
  std::vector<std::string> texts = {"Finished with", "127.0.0.1:5000", "in", "1.5ms"};
  EXPECT_EQ(MessageLine(texts), "\x1b[33mFinished with 127.0.0.1:5000 in 1.5ms \x1b[0m");
  // An empty span still writes both color codes, with nothing between them.
  EXPECT_EQ(MessageLine(std::span<const std::string>()), "\x1b[33m\x1b[0m");

  LocalZone zone("UTC0");
  Captured out;
  Standard().SetSink([&out](std::string_view line) { out.lines.emplace_back(line); });
  Standard().SetClock([] { return kInstant; });
  PrintError("Verify Signature", "Unable to Verify Signature on Message");
  PrintMessage({"Starting Server on :2048"});
  // Both are cleared before `out` goes out of scope, since the sink holds it by reference and
  // Standard() lives on for later tests.
  Standard().SetSink(nullptr);
  Standard().SetClock(nullptr);
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[0],
            "2024/01/02 03:04:05 \x1b[31mError Occurred At: Verify Signature - Unable to Verify "
            "Signature on Message\x1b[0m\n");
  EXPECT_EQ(out.lines[1], "2024/01/02 03:04:05 \x1b[33mStarting Server on :2048 \x1b[0m\n");
}

// Many tasks logging at once through a real descriptor: every line whole.
TEST(Logger, ConcurrentLinesReachTheDescriptorWhole) {
  // mkstemp fills in the X's and opens the file. No sink is set, so lines go through the real
  // descriptor path.
  char path[] = "/tmp/orvella_log_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  {
    Logger logger(fd);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&logger, t] {
        // Each task's text ends in 300 copies of its own letter, a to h, so an interleaved line
        // shows as a mixed tail.
        std::string text = "task " + std::to_string(t) + " " + std::string(300, 'a' + t);
        for (int i = 0; i < 200; ++i) logger.Print(text);
      });
    }
    // The block ends the logger before the descriptor is closed.
    for (auto& th : threads) th.join();
  }
  close(fd);
  std::ifstream in(path);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    // The 20-character prefix, 7 characters of "task N " and 300 letters.
    ASSERT_GE(line.size(), 20u + 7 + 300) << line;
    char letter = line.back();
    EXPECT_EQ(line.substr(line.size() - 300), std::string(300, letter)) << "a torn line";
    EXPECT_EQ(line.substr(20, 5), "task ");
  }
  unlink(path);
  // 8 tasks of 200 lines each; a lost or split line changes the count.
  EXPECT_EQ(count, 8 * 200);
}

}  // namespace
}  // namespace orvella::log
