// What every driver's transactions must do, checked the same way in the
// tests of each driver.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/sql/sql.h"

namespace orvella::sql::testing {

inline std::vector<Value> Column(Database& db, const std::string& query) {
  std::vector<Value> out;
  auto rows = db.NamedQuery(query, {});
  EXPECT_TRUE(rows.has_value()) << query << ": " << rows.error().text;
  if (!rows) return out;
  while ((*rows)->Next()) out.push_back((*rows)->Row().at(0));
  return out;
}

// What a transaction did stays when it succeeds, and nothing of it when it
// fails or throws; its connection goes back to the pool usable.
inline void ExpectTransactionsCommitOrLeaveNothing(Database& db) {
  ASSERT_TRUE(db.NamedExec("CREATE TABLE t (k text)", {}));
  auto insert = [](Executor& ex, const char* k) -> Status {
    ORV_TRY(ex.NamedExec("INSERT INTO t VALUES (:k)", {{"k", k}}));
    return Ok();
  };
  ASSERT_TRUE(db.Transaction([&](Executor& ex) { return insert(ex, "kept"); }));
  auto failed = db.Transaction([&](Executor& ex) -> Status {
    ORV_CHECK(insert(ex, "failed"));
    return Fail("no");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "no");
  auto bad = db.Transaction([&](Executor& ex) -> Status {
    ORV_CHECK(insert(ex, "before a bad statement"));
    ORV_TRY(ex.NamedExec("SELECT * FROM nowhere", {}));
    return Ok();
  });
  EXPECT_FALSE(bad);
  EXPECT_THROW((void)db.Transaction([&](Executor& ex) -> Status {
    ORV_CHECK(insert(ex, "thrown"));
    throw TaskAbort("abort");
  }),
               TaskAbort);
  EXPECT_EQ(Column(db, "SELECT k FROM t"), std::vector<Value>{Value("kept")});
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(db.Transaction([](Executor&) { return Ok(); }));
}

// Sixteen writers that update a key, or insert it when no row changed, leave
// one row holding the value of one of them. table has columns k and v.
inline void ExpectCheckThenWriteLeavesOneRow(Database& db, const std::string& table) {
  constexpr int kThreads = 16;
  std::atomic<int> failures{0};
  std::mutex mu;
  std::string first_error;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto st = db.Transaction([&](Executor& ex) -> Status {
        auto set =
            ORV_TRY(ex.NamedExec("UPDATE " + table + " SET v = :v WHERE k = 'x'", {{"v", t}}));
        if (ORV_TRY(set.RowsAffected()) > 0) return Ok();
        ORV_TRY(ex.NamedExec("INSERT INTO " + table + " VALUES ('x', :v)", {{"v", t}}));
        return Ok();
      });
      if (!st) {
        std::lock_guard lock(mu);
        if (failures++ == 0) first_error = st.error().text;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << first_error;
  auto values = Column(db, "SELECT v FROM " + table);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_GE(values[0].int_value(), 0);
  EXPECT_LT(values[0].int_value(), kThreads);
}

}  // namespace orvella::sql::testing
