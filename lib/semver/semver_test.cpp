/*
 * Table test of SemVer::After. Each case gives two versions, the expected answer, and the exact
 * diagnostic text the call must write ("" when none). The cases cover numeric rather than textual
 * order, signs, wrong field counts and unparsable fields.
 */
#include "lib/semver/semver.h"

#include <gtest/gtest.h>

#include "lib/log/diag_capture.h"

namespace orvella::semver {
namespace {

TEST(SemVerTest, After) {
  struct Case {
    const char* a;
    const char* b;
    bool after;
    const char* line;  // the diagnostic line, if any
  } cases[] = {
      {"1.0.1", "1.0.0", true, ""},
      {"1.0.0", "1.0.0", false, ""},
      {"1.0.0", "1.0.1", false, ""},
      {"1.10.0", "1.9.0", true, ""},
      {"1.9.9", "1.10.0", false, ""},
      {"2.0.0", "1.99.99", true, ""},
      {"1.2.3", "2.0.0", false, ""},
      {"0.0.10", "0.0.9", true, ""},
      {"+1.0.0", "0.9.9", true, ""},
      {"1.-1.0", "1.-2.0", true, ""},
      {"1.0", "0.0.1", false, "A SemVer is incorrect c: 1.0 b: 0.0.1\n"},
      {"1.0.0", "1.0", false, "A SemVer is incorrect c: 1.0.0 b: 1.0\n"},
      {"1.0.0.0", "1.0.0", false, "A SemVer is incorrect c: 1.0.0.0 b: 1.0.0\n"},
      {"1.x.0", "1.0.0", false, "Couldn't convert SemVer 1 1.x.0\n"},
      {"1.0.0", "1.0.0-beta", false, "Couldn't convert SemVer 2 1.0.0-beta\n"},
      {"1..0", "1.0.0", false, "Couldn't convert SemVer 1 1..0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " after " + c.b);
    // Captures the diagnostic lines written during the call. TakeText returns them as one string.
    log::DiagnosticLines lines;
    bool got = SemVer(c.a).After(SemVer(c.b));
    EXPECT_EQ(lines.TakeText(), c.line);
    EXPECT_EQ(got, c.after);
  }
}

}  // namespace
}  // namespace orvella::semver
