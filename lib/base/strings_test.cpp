// Split keeps empty pieces: callers count pieces to check a version or a URL path.
#include "lib/base/strings.h"

#include <gtest/gtest.h>

namespace orvella {
namespace {

TEST(SplitTest, KeepsEveryPiece) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"1.2.3", {"1", "2", "3"}},
      {"", {""}},
      {"a", {"a"}},
      {"a..b", {"a", "", "b"}},
      {".a.", {"", "a", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(Split(c.text, '.'), c.want) << c.text;
}

}  // namespace
}  // namespace orvella
