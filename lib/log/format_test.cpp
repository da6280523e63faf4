/*
 * Checks that FormatDuration and FormatTime write durations and UTC times the way Go prints them,
 * and that FormatList and JoinItems join items with single blanks and put lists in brackets. Each
 * duration case runs through one loop, so a failure names its input in nanoseconds.
 */
#include "lib/log/format.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace orvella::log {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The table crosses each unit boundary: below 1µs the unit is ns, below 1ms it is µs, and below 1s
// it is ms with up to six decimals. From a minute on the output is h, m and s. Trailing zeros are
// dropped, so 1500ns gives "1.5µs". The int64 minimum ends in 808 where the maximum ends in 807,
// one nanosecond more, and neither may overflow.
TEST(FormatDuration, WritesDurationsLikeGo) {
  struct Case {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {12ns, "12ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {850us, "850\u00b5s"},
      {1ms, "1ms"},
      {1500us, "1.5ms"},
      {1234567ns, "1.234567ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1s + 1ns, "1.000000001s"},
      {2500ms, "2.5s"},
      {60s, "1m0s"},
      {62500ms, "1m2.5s"},
      {1h, "1h0m0s"},
      {2h + 45min + 30s, "2h45m30s"},
      {-1500ms, "-1.5s"},
      {-12ns, "-12ns"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    // The streamed count tells which case failed.
    EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count() << "ns";
  }
  EXPECT_EQ(std::string("\u00b5"), "\xc2\xb5") << "the micro sign, not the Greek letter";
}

TEST(FormatTime, WritesTimesLikeGoInUTC) {
  using std::chrono::system_clock;
  auto t = system_clock::time_point(std::chrono::seconds(1781570842));  // 2026-06-16 00:47:22
  EXPECT_EQ(FormatTime(t), "2026-06-16 00:47:22 +0000 UTC");
  // A fraction gets only the digits it needs: 500ms gives ".5", 1234ns needs all nine digits, and
  // a whole second gets none.
  EXPECT_EQ(FormatTime(t + 500ms), "2026-06-16 00:47:22.5 +0000 UTC");
  EXPECT_EQ(FormatTime(t + 1234ns), "2026-06-16 00:47:22.000001234 +0000 UTC");
  // The epoch itself, zero time since it.
  EXPECT_EQ(FormatTime(system_clock::time_point{}), "1970-01-01 00:00:00 +0000 UTC");
  // JoinItems writes a time_point with the same text as FormatTime.
  EXPECT_EQ(JoinItems("at", t), "at 2026-06-16 00:47:22 +0000 UTC");
}

TEST(FormatItems, JoinsItemsAndWritesLists) {
  EXPECT_EQ(FormatList(std::vector<std::string>{"a", "b", "c"}), "[a b c]");
  EXPECT_EQ(FormatList(std::vector<int>{}), "[]");
  // Lists nest by recursion; an empty one still gets its brackets.
  EXPECT_EQ(FormatList(std::vector<std::vector<int>>{{1, 2}, {3}}), "[[1 2] [3]]");
  // No items give an empty string with no blanks.
  EXPECT_EQ(JoinItems(), "");
  EXPECT_EQ(JoinItems("Fetching Message Timing", 1500us, 2s), "Fetching Message Timing 1.5ms 2s");
  EXPECT_EQ(JoinItems("Got", std::string("startup"), "from ws."), "Got startup from ws.");
  EXPECT_EQ(JoinItems(-3, 42u, true, false), "-3 42 true false");
  EXPECT_EQ(JoinItems("Got error:", Error::Text("Ciphertext was too short.")),
            "Got error: Ciphertext was too short.");
  EXPECT_EQ(JoinItems("", "x"), " x") << "an empty item still gets its blank";
}

}  // namespace
}  // namespace orvella::log
