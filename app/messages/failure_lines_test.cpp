#include "app/messages/failure_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/log/diag_capture.h"

namespace orvella::messages {
namespace {

using namespace std::chrono_literals;

// A flood of lines about one server writes its burst, then one a period,
// the next one written telling how many were held back; another server has
// its own budget; past the table's bound new servers share one.
TEST(FailureLines, ABudgetPerServerAndTheCountOfWhatWasHeldBack) {
  ManualClock clock;
  FailureLines lines({.burst = 2, .every = 10s, .max_servers = 2, .clock = clock.AsClock()});
  log::DiagnosticLines out;
  for (int i = 0; i < 50; ++i) lines.Write("dead:1", "down " + std::to_string(i));
  lines.Write("other:2", "other");
  EXPECT_EQ(out.Take(), (std::vector<std::string>{"down 0", "down 1", "other"}));
  EXPECT_EQ(lines.HeldBack(), 48u);

  clock.Advance(10s);
  lines.Write("dead:1", "down again");
  EXPECT_EQ(out.Take(), (std::vector<std::string>{"down again (and 48 more like it held back)"}));

  // Held back, then told of by the pass's flush once the budget allows.
  lines.Write("dead:1", "held");
  lines.Flush();
  EXPECT_TRUE(out.Take().empty());
  clock.Advance(10s);
  lines.Flush();
  EXPECT_EQ(out.Take(), (std::vector<std::string>{"Held back 1 more lines about failures of dead:1"}));

  // Two servers are known (the flush forgot the quiet one); past them new
  // servers share one budget.
  lines.Write("third:3", "a");
  for (int i = 0; i < 3; ++i) {
    lines.Write("fourth:4", "b" + std::to_string(i));
    lines.Write("fifth:5", "c" + std::to_string(i));
  }
  EXPECT_EQ(out.Take(), (std::vector<std::string>{"a", "b0", "c0"}));
  // Lines that go together are written or held back together.
  clock.Advance(1h);
  lines.Write("dead:1", {"first", "second"});
  EXPECT_EQ(out.Take(), (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace orvella::messages
