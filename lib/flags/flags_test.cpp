/*
 * Table test of Parse covering both flag forms, an empty value, help and the two errors.
 */
#include "lib/flags/flags.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvella::flags {
namespace {

// args is a local copy whose strings stay alive while argv points into them; argv[0] is the
// program name, which Parse skips.
Result<bool> ParseArgs(std::vector<std::string> args, std::string& port, std::string& db) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  return Parse(static_cast<int>(argv.size()), argv.data(), {{"--port", &port}, {"--db", &db}});
}

TEST(Flags, FormsAndErrors) {
  struct Case {
    std::vector<std::string> args;
    bool ok, help;
    std::string port, db;
  } cases[] = {
      {{"prog", "--port", "7", "--db=a=b"}, true, false, "7", "a=b"},
      {{"prog", "--db", ""}, true, false, "", ""},
      {{"prog", "--port", "1", "--help", "--bogus"}, true, true, "1", ""},
      {{"prog", "-h"}, true, true, "", ""},
      {{"prog", "--port"}, false, false, "", ""},
      {{"prog", "--bogus", "x"}, false, false, "", ""},
  };
  for (const auto& c : cases) {
    std::string port, db;
    auto r = ParseArgs(c.args, port, db);
    ASSERT_EQ(bool(r), c.ok) << c.args.size();
    if (!c.ok) continue;
    EXPECT_EQ(*r, c.help);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(db, c.db);
  }
}

}  // namespace
}  // namespace orvella::flags
