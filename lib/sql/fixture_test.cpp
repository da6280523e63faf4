// The test cluster's clean-up: what one test makes goes when it ends, so a
// whole run leaves the cluster small and its stop leaves nothing behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "lib/sql/sql.h"
#include "testing/child_process.h"
#include "testing/pg_fixture.h"

namespace orvella::sql {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool DatabaseExists(const std::string& name) {
  auto dsn = testing::PostgresDsn();
  EXPECT_TRUE(dsn) << dsn.error().text;
  if (!dsn) return false;
  auto db = Open("postgres", *dsn);
  EXPECT_TRUE(db) << db.error().text;
  if (!db) return false;
  auto rows =
      (*db)->NamedQuery("SELECT datname FROM pg_database WHERE datname = :n", {{"n", name}});
  EXPECT_TRUE(rows) << rows.error().text;
  return rows && (*rows)->Next();
}

// The database a test process made, found again after the process ended.
TEST(PostgresFixture, ADatabaseIsDroppedWhenTheProcessThatMadeItEnds) {
  for (bool held_open : {false, true}) {
    SCOPED_TRACE(held_open ? "a connection still open at exit" : "no connection open");
    int to_parent[2], to_child[2];
    ASSERT_EQ(pipe(to_parent), 0);
    ASSERT_EQ(pipe(to_child), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(to_parent[0]);
      close(to_child[1]);
      auto dsn = testing::FreshPostgresDatabase("fixture");
      if (!dsn) _exit(1);
      // Never destroyed, so that it is still open when the databases are
      // dropped at exit (a static would close first, being made after).
      static auto* kept = new std::shared_ptr<Database>;
      if (held_open) {
        auto db = Open("postgres", *dsn);
        if (!db || !(*db)->NamedExec("CREATE TABLE t (x INTEGER)", {})) _exit(1);
        *kept = *db;
      }
      std::string name = dsn->substr(dsn->rfind("dbname=") + 7) + "\n";
      if (write(to_parent[1], name.data(), name.size()) != static_cast<ssize_t>(name.size())) {
        _exit(1);
      }
      char go = 0;
      if (read(to_child[0], &go, 1) != 1) _exit(1);
      std::exit(0);  // as a test program ends, exit handlers and all
    }
    close(to_parent[1]);
    close(to_child[0]);
    std::string name;
    char c = 0;
    while (read(to_parent[0], &c, 1) == 1 && c != '\n') name += c;
    close(to_parent[0]);
    ASSERT_FALSE(name.empty());
    EXPECT_TRUE(DatabaseExists(name)) << name;
    ASSERT_EQ(write(to_child[1], "g", 1), 1);
    close(to_child[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(DatabaseExists(name)) << name;
  }
}

// A cluster of its own, started and stopped by the script: the temporary
// directory it lived in is empty again.
TEST(PostgresFixture, StopLeavesNothingInTheTemporaryDirectory) {
  s3::testing::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  // The server runs as the user postgres when the tests run as root.
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  fs::path fixture = tmp.path() / "fixture";
  fs::path scratch = tmp.path() / "tmp";
  fs::create_directories(scratch);
  ASSERT_EQ(chmod(scratch.c_str(), 0755), 0);
  for (const char* step : {"start", "stop"}) {
    SCOPED_TRACE(step);
    auto c = s3::testing::Child::Start(ORVELLA_PG_FIXTURE_SCRIPT, {step, fixture.string()},
                                       {{"TMPDIR", scratch.string()}}, tmp.path() / "out.txt");
    ASSERT_TRUE(c) << c.error().text;
    auto code = (*c)->Wait(120s);
    ASSERT_TRUE(code) << code.error().text;
    ASSERT_EQ(*code, 0) << (*c)->Output();
    if (std::string(step) == "start") {
      EXPECT_FALSE(fs::is_empty(scratch));
      EXPECT_TRUE(fs::exists(fixture / "dsn"));
    }
  }
  EXPECT_TRUE(fs::is_empty(scratch));
  EXPECT_FALSE(fs::exists(fixture / "dsn"));
}

}  // namespace
}  // namespace orvella::sql
