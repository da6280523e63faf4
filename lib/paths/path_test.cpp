/*
 * Checks CleanPath against fixed input/output pairs, plus two JoinPath cases.
 */
#include "lib/paths/path.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace orvella::paths {
namespace {

TEST(CleanPathTest, Lexical) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},          {"/", "/"},
      {"a//b/", "a/b"},   {"/a/./b/../c", "/a/c"},
      {"/../../x", "/x"}, {"a/../../x", "../x"},
      {"client/..", "."}, {"/base/", "/base"},
  };
  for (auto& [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
  EXPECT_EQ(JoinPath("", "client"), "client");
  // The join gives /srv//a/../../b, which cannot climb above the root and cleans to /b.
  EXPECT_EQ(JoinPath("/srv", "/a/../../b"), "/b");
}

}  // namespace
}  // namespace orvella::paths
