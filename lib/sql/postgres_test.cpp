/*
 * Runs the PostgreSQL driver and its pool against a live server. Each fixture gets a fresh
 * database from the pg_fixture helper, opens it through the generic Open, and drives it only with
 * named statements. PostgresTest covers value round trips, RETURNING ids, parameter binding, error
 * texts, concurrent use, transactions and statement preparation. PostgresPoolTest covers the
 * connection bound, waiting callers and recovery from a closed connection, counting server
 * processes through pg_stat_activity on a second Database. Some tests reopen db_ on the same
 * database with a smaller bound, so that a few connections see every statement.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "lib/sql/sql.h"
#include "testing/pg_fixture.h"
#include "testing/sql_transaction_checks.h"

namespace orvella::sql {
namespace {

class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps gtest from running the test body, so db_ is never used unset.
    auto dsn = testing::FreshPostgresDatabase("sql");
    ASSERT_TRUE(dsn.has_value()) << dsn.error().text;
    db_ = Open("postgres", *dsn).value();
  }
  // ASSERT_TRUE returns only from this helper: a failed statement marks the test failed, but the
  // caller goes on.
  void Exec(const std::string& q, const Args& args = {}) {
    auto r = db_->NamedExec(q, args);
    ASSERT_TRUE(r.has_value()) << q << ": " << r.error().text;
  }
  // On a failed query the result is empty, so a caller's size check fails; a caller that indexes
  // with at() throws instead.
  std::vector<std::vector<Value>> Query(const std::string& q, const Args& args = {}) {
    std::vector<std::vector<Value>> out;
    auto rows = db_->NamedQuery(q, args);
    EXPECT_TRUE(rows.has_value()) << q << ": " << rows.error().text;
    if (!rows) return out;
    while ((*rows)->Next()) out.push_back((*rows)->Row());
    // PgRows::Next stops with false both at the end and on a cell it cannot decode; Err holding a
    // value tells the first case from the second.
    EXPECT_TRUE((*rows)->Err().has_value());
    return out;
  }
  std::shared_ptr<Database> db_;
};

// The 256-byte blob holds every byte value, zero included. It travels as binary bytea and comes
// back through DecodeBytea's hex form, so a zero byte is neither cut nor refused.
TEST_F(PostgresTest, SerialAndByteaColumnsRoundTrip) {
  EXPECT_EQ(db_->DriverName(), "postgres");
  Exec(
      "CREATE TABLE IF NOT EXISTS record (\"id\" serial, \"address\" text, \"message\" bytea, "
      "CONSTRAINT record_pk PRIMARY KEY (id))");
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (const Bytes& b : {all, Bytes(), Bytes("\x00\xff\x00", 3)}) {
    Exec("INSERT INTO record (\"address\", \"message\") VALUES (:address, :message)",
         {{"address", "a"}, {"message", Value::Blob(b)}});
  }
  auto rows = Query("SELECT id, message FROM record ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][0], Value(1));
  EXPECT_EQ(rows[0][1], Value::Blob(all));
  // The driver passes a non-null pointer with length 0 for an empty byte string, so it is stored
  // as empty bytea rather than NULL.
  EXPECT_EQ(rows[1][1], Value::Blob(""));
  EXPECT_EQ(rows[2][1], Value::Blob(std::string("\x00\xff\x00", 3)));
  // Bytes compare as bytes in WHERE too.
  EXPECT_EQ(Query("SELECT id FROM record WHERE message = :m", {{"m", Value::Blob(all)}}).size(),
            1u);
}

// A plain INSERT ends in PGRES_COMMAND_OK, so LastInsertId holds the NoNewRowId error. With
// RETURNING, the first cell ("2", int4) is decoded and converted through ToInt. RowsAffected comes
// from PQcmdTuples, and the UPDATE touches both rows, giving 2.
TEST_F(PostgresTest, LastInsertIdComesFromReturning) {
  Exec("CREATE TABLE u (id serial PRIMARY KEY, name text)");
  auto plain = db_->NamedExec("INSERT INTO u (name) VALUES (:name)", {{"name", "a"}});
  ASSERT_TRUE(plain.has_value()) << plain.error().text;
  EXPECT_EQ(plain->RowsAffected().value(), 1);
  EXPECT_FALSE(plain->LastInsertId().has_value());

  auto ret = db_->NamedExec("INSERT INTO u (name) VALUES (:name) RETURNING id", {{"name", "b"}});
  ASSERT_TRUE(ret.has_value()) << ret.error().text;
  EXPECT_EQ(ret->LastInsertId().value(), 2);
  EXPECT_EQ(ret->RowsAffected().value(), 1);

  auto upd = db_->NamedExec("UPDATE u SET name = :n", {{"n", "c"}});
  EXPECT_EQ(upd->RowsAffected().value(), 2);
}

// The quoted column names "to" and "from" are SQL keywords that serve here as parameter names. The
// value "x:y 'q'" holds a colon and quotes, but values are never rewritten.
TEST_F(PostgresTest, ParametersBindByNameWithTheirTypes) {
  Exec(
      "CREATE TABLE p (\"to\" text, \"from\" text, n bigint, f double precision, k numeric, "
      "b boolean, z text)");
  // true goes out as "1", which the server reads both as numeric 1 for k and as boolean true for
  // b. An empty Value() is sent as a null pointer, giving NULL.
  Exec("INSERT INTO p (\"to\", \"from\", n, f, k, b, z) VALUES (:to, :from, :n, :f, :k, :b, :z)",
       {{"to", "x:y 'q'"},
        {"from", ""},
        {"n", int64_t{1} << 40},
        {"f", 0.5},
        {"k", true},
        {"b", true},
        {"z", Value()}});
  // ':literal' sits inside quotes and is no parameter. In ":to::text" the name ends before the
  // "::" cast. The text "1099511627776" bound to :n compares with the bigint column.
  auto rows = Query(
      "SELECT \"to\", \"from\", n, f, k, b, z, ':literal' AS lit, :to::text AS again FROM p "
      "WHERE n = :n AND k = :k",
      {{"n", int64_t{1} << 40}, {"k", true}, {"to", "t"}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], Value("x:y 'q'"));
  EXPECT_EQ(rows[0][1], Value(""));
  EXPECT_EQ(rows[0][2], Value(int64_t{1} << 40));
  EXPECT_EQ(rows[0][3], Value(0.5));
  // Numeric cells that parse as whole integers decode as int64, so k reads back as 1 and not as
  // 1.0.
  EXPECT_EQ(rows[0][4], Value(1));
  EXPECT_EQ(rows[0][5], Value(true));
  EXPECT_TRUE(rows[0][6].is_null());
  EXPECT_EQ(rows[0][7], Value(":literal"));
  EXPECT_EQ(rows[0][8], Value("t"));
}

// The first text comes from the server's primary message. The next two come from Run before
// anything is sent. The last expects the rewriter to refuse "$1" markers.
TEST_F(PostgresTest, ErrorsAreReported) {
  struct Case {
    std::string query;
    Args args;
    std::string part;
  };
  const Case cases[] = {
      {"SELECT * FROM nowhere", {}, "does not exist"},
      {"SELECT :missing", {}, "no value for parameter :missing"},
      {"SELECT :t::text", {{"t", std::string("a\0b", 3)}}, "zero byte"},
      {"SELECT $1", {}, "positional"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = db_->NamedQuery(c.query, c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text.find(c.part), std::string::npos) << r.error().text;
  }
  // Nothing listens on port 1. Open is expected to succeed here, and the refused connection to
  // surface as the statement's error.
  auto bad = Open("postgres", "host=127.0.0.1 port=1 connect_timeout=5").value();
  EXPECT_FALSE(bad->NamedExec("SELECT 1", {}).has_value());
}

// 8 threads each insert 40 rows and count their own, so the pool hands connections to callers at
// the same time; 320 rows must result.
TEST_F(PostgresTest, ConcurrentUseFromSeveralThreads) {
  Exec("CREATE TABLE c (id serial PRIMARY KEY, k integer, v bytea)");
  constexpr int kThreads = 8, kRounds = 40;
  std::atomic<int> failures{0};
  std::mutex mu;
  std::string first_error;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto w = db_->NamedExec("INSERT INTO c (k, v) VALUES (:k, :v) RETURNING id",
                                {{"k", t}, {"v", Value::Blob(std::string(1, char(i)))}});
        auto rows = db_->NamedQuery("SELECT count(*) AS n FROM c WHERE k = :k", {{"k", t}});
        // The insert's error is taken first, then the query's; an empty string means both
        // succeeded.
        std::string err = !w ? w.error().text : !rows ? rows.error().text : "";
        if (err.empty() && !(*rows)->Next()) err = "no row";
        if (!err.empty()) {
          std::lock_guard lock(mu);
          // Only the first failure's text is kept for the message; later ones are only counted.
          if (failures++ == 0) first_error = err;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << first_error;
  EXPECT_EQ(Query("SELECT count(*) FROM c").at(0).at(0), Value(kThreads * kRounds));
}

TEST_F(PostgresTest, TransactionsCommitOrLeaveNothing) {
  testing::ExpectTransactionsCommitOrLeaveNothing(*db_);
}

// With the unique index, and also on a table that has none.
TEST_F(PostgresTest, CheckThenWriteInTransactionsLeavesOneRow) {
  // Two racing writers meet either a unique_violation (23505) on the indexed table or a
  // serialization_failure (40001) on the bare one. The driver's Retryable marks both, so the pool
  // can run the loser again.
  Exec("CREATE TABLE indexed (k text, v integer)");
  Exec("CREATE UNIQUE INDEX indexed_k ON indexed (k)");
  Exec("CREATE TABLE bare (k text, v integer)");
  for (const char* table : {"indexed", "bare"}) {
    SCOPED_TRACE(table);
    testing::ExpectCheckThenWriteLeavesOneRow(*db_, table);
  }
}

// Transactions that take turns read what was committed before each of
// their statements: counting up a locked row from many threads loses no
// count and needs no second run. One that fails at its first statement,
// or runs none, leaves its connection fit for the next.
TEST_F(PostgresTest, TransactionsTakingTurnsCountUnderTheirLocks) {
  // Reopened on the fixture's database, named by current_database(), with 4 connections for 8
  // threads, so callers must wait for each other.
  db_ = Open("postgres",
             testing::PostgresDsn().value() +
                 " dbname=" + Query("select current_database()").at(0).at(0).str(),
             {.max_connections = 4})
            .value();
  Exec("CREATE TABLE counter (k integer PRIMARY KEY, v integer)");
  Exec("INSERT INTO counter VALUES (1, 0)");
  constexpr int kThreads = 8, kRounds = 20;
  std::atomic<int> failures{0}, runs{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // FOR UPDATE under READ COMMITTED makes each transaction wait for the row lock and then
        // read the committed value. Runs equal to 160 shows that none was run twice.
        auto st = db_->TransactionTakingTurns([&](Executor& ex) -> Status {
          ++runs;
          auto rows = ORV_TRY(ex.NamedQuery("SELECT v FROM counter WHERE k = 1 FOR UPDATE", {}));
          if (!rows->Next()) return Fail("no row");
          const int64_t v = ORV_TRY(ToInt(rows->Row()[0]));
          ORV_TRY(ex.NamedExec("UPDATE counter SET v = :v WHERE k = 1", {{"v", v + 1}}));
          return Ok();
        });
        if (!st) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(runs.load(), kThreads * kRounds);
  EXPECT_EQ(Query("SELECT v FROM counter").at(0).at(0), Value(kThreads * kRounds));
  // Six rounds over at most four connections, so some connection meets each case more than once.
  // An empty transaction never sends BEGIN, because COMMIT with begin_ pending only clears it. A
  // failing first statement travels in one pipeline with its BEGIN.
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(db_->TransactionTakingTurns([](Executor&) { return Ok(); }));
    EXPECT_FALSE(db_->TransactionTakingTurns([](Executor& ex) -> Status {
      ORV_TRY(ex.NamedExec("SELECT * FROM nowhere", {}));
      return Ok();
    }));
    EXPECT_FALSE(db_->TransactionTakingTurns([](Executor& ex) -> Status {
      ORV_TRY(ex.NamedExec("INSERT INTO counter VALUES (2, 0)", {}));
      return Fail("changed its mind");
    }));
  }
  // Each INSERT of key 2 was rolled back; a kept one would also make the next round fail on the
  // primary key.
  EXPECT_EQ(Query("SELECT count(*) FROM counter").at(0).at(0), Value(1));
}

// Statements that come again run prepared, one per text and kind of
// values: a byte string or a null in one place, a table that gained a
// column under "select *", in a transaction or not, and more texts than
// one connection keeps, all give what they would unprepared.
TEST_F(PostgresTest, StatementsThatComeAgainGiveWhatTheyWouldUnprepared) {
  // One connection, so every statement goes through the same statement cache.
  db_ = Open("postgres",
             testing::PostgresDsn().value() +
                 " dbname=" + Query("select current_database()").at(0).at(0).str(),
             {.max_connections = 1})
            .value();
  Exec("CREATE TABLE s (k integer, b bytea)");
  // The first run of a text is not prepared; the next ones are. A null sends type 0 and a blob
  // sends bytea, so the INSERT is prepared under two names, one for each list of types.
  for (int i = 0; i < 4; ++i) {
    const Value b = i % 2 ? Value::Blob(std::string("\0\x01", 2)) : Value();
    Exec("INSERT INTO s (k, b) VALUES (:k, :b)", {{"k", i}, {"b", b}});
    auto got = Query("SELECT b FROM s WHERE k = :k", {{"k", i}});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][0], b) << i;
  }
  // Run once plain, then prepared, then from the prepared name.
  for (int round = 0; round < 3; ++round) EXPECT_EQ(Query("SELECT * FROM s").size(), 4u);
  // The prepared "select *" now fails with 0A000. Outside a transaction Run forgets the statement
  // and runs the text again at once.
  Exec("ALTER TABLE s ADD COLUMN extra integer NOT NULL DEFAULT 7");
  // The text prepared before the change, outside a transaction.
  auto wider = Query("SELECT * FROM s");
  ASSERT_EQ(wider.size(), 4u);
  for (const auto& row : wider) {
    ASSERT_EQ(row.size(), 3u);
    EXPECT_EQ(row[2], Value(7));
  }
  // Prepares the filtered "select *" inside transactions, where the first statement goes out
  // pipelined after BEGIN.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(db_->Transaction([](Executor& ex) -> Status {
      ORV_TRY(ex.NamedQuery("SELECT * FROM s WHERE k = :k", {{"k", 1}}));
      return Ok();
    }));
  }
  Exec("ALTER TABLE s ADD COLUMN more integer NOT NULL DEFAULT 8");
  int runs = 0;
  // After the second ALTER, the 0A000 inside the transaction marks it retryable. The pool runs it
  // again, and the forgotten text now runs unprepared, so at most 2 runs.
  ASSERT_TRUE(db_->Transaction([&](Executor& ex) -> Status {
    ++runs;
    auto rows = ORV_TRY(ex.NamedQuery("SELECT * FROM s WHERE k = :k", {{"k", 1}}));
    if (!rows->Next() || rows->Row().size() != 4) return Fail("not the new columns");
    return Ok();
  }));
  EXPECT_LE(runs, 2);
  // Many texts, each twice: those used longest ago make room.
  for (int i = 0; i < 300; ++i) {
    for (int twice = 0; twice < 2; ++twice) {
      auto got = Query("SELECT k + " + std::to_string(i) + " FROM s WHERE k = :k", {{"k", 3}});
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0][0], Value(3 + i));
    }
  }
}

// The pool opens no more connections than its bound, however many callers
// there are: those beyond it wait their turn and are served as connections
// come back, a caller that waits past the limit is told so, and a
// connection the server closed makes way for a new one.
class PostgresPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dsn = testing::FreshPostgresDatabase("pool");
    ASSERT_TRUE(dsn.has_value()) << dsn.error().text;
    dsn_ = *dsn;
    // admin_ is a separate Database, so its own connection is not counted against the bounded one
    // under test.
    admin_ = Open("postgres", dsn_).value();
  }
  std::shared_ptr<Database> Bounded(size_t most, std::chrono::milliseconds wait) {
    return Open("postgres", dsn_, {.max_connections = most, .wait = wait}).value();
  }
  // The server processes of this database, less the one asking.
  int64_t Backends() {
    // pg_backend_pid() leaves out the admin connection asking the question.
    auto rows = admin_->NamedQuery(
        "select count(*) from pg_stat_activity where datname = current_database() and "
        "pid <> pg_backend_pid()",
        {});
    EXPECT_TRUE(rows.has_value());
    if (!rows || !(*rows)->Next()) return -1;
    return ToInt((*rows)->Row()[0]).value();
  }
  std::string dsn_;
  std::shared_ptr<Database> admin_;
};

TEST_F(PostgresPoolTest, ManyCallersShareTheBoundedConnections) {
  constexpr size_t kMost = 4;
  auto db = Bounded(kMost, std::chrono::seconds(30));
  ASSERT_TRUE(db->NamedExec("create table n (k integer)", {}));
  constexpr int kThreads = 24, kRounds = 6;
  std::atomic<bool> done{false};
  std::atomic<int64_t> most_seen{0};
  // The watcher samples the backend count every 2 ms and keeps the highest value seen.
  std::thread watch([&] {
    while (!done) {
      const int64_t n = Backends();
      int64_t seen = most_seen.load();
      // compare_exchange_weak reloads seen when it fails, so the loop ends once the stored maximum
      // is at least n.
      while (n > seen && !most_seen.compare_exchange_weak(seen, n)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Held a while, so that callers pile up behind the bound.
        bool ok = false;
        // Odd rounds hold one connection across two statements in a transaction; even rounds run
        // one statement that sleeps 10 ms.
        if (i % 2) {
          ok = db->Transaction([&](Executor& ex) -> Status {
                   ORV_TRY(ex.NamedExec("select pg_sleep(0.01)", {}));
                   ORV_TRY(ex.NamedExec("insert into n values (:k)", {{"k", t}}));
                   return Ok();
                 }).has_value();
        } else {
          ok = db->NamedExec("insert into n select :k from pg_sleep(0.01)", {{"k", t}}).has_value();
        }
        if (!ok) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  done = true;
  watch.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(most_seen.load(), 1);
  EXPECT_LE(most_seen.load(), static_cast<int64_t>(kMost));
  EXPECT_EQ(testing::Column(*admin_, "select count(*) from n").at(0), Value(kThreads * kRounds));
  // Kept for the next callers rather than closed.
  EXPECT_EQ(Backends(), static_cast<int64_t>(kMost));
}

TEST_F(PostgresPoolTest, AWaiterIsServedWhenAConnectionFreesAndToldWhenNoneDoes) {
  // One connection and a 300 ms wait.
  auto db = Bounded(1, std::chrono::milliseconds(300));
  std::promise<void> inside, leave;
  std::shared_future<void> may_leave = leave.get_future().share();
  std::thread holder([&] {
    EXPECT_TRUE(db->Transaction([&](Executor& ex) -> Status {
      ORV_TRY(ex.NamedExec("select 1", {}));
      inside.set_value();
      may_leave.wait();
      return Ok();
    }));
  });
  // From here on the holder's transaction owns the only connection until leave is set.
  inside.get_future().wait();
  // The one connection is held: a caller waits out its limit, and hears why.
  const auto start = std::chrono::steady_clock::now();
  auto late = db->NamedExec("select 1", {});
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(late.has_value());
  EXPECT_NE(late.error().text.find("stayed busy"), std::string::npos) << late.error().text;
  // 250 and not 300, to allow for clock slack.
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  // One that is waiting when the holder ends is served.
  auto served = std::async(std::launch::async, [&] { return db->NamedExec("select 2", {}); });
  // The 50 ms sleep lets the async caller start waiting before the connection is released, well
  // inside its 300 ms limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  leave.set_value();
  holder.join();
  auto got = served.get();
  EXPECT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(Backends(), 1);
}

TEST_F(PostgresPoolTest, AConnectionTheServerClosedMakesWayForANewOne) {
  auto db = Bounded(1, std::chrono::seconds(5));
  auto pid = [&]() -> int64_t {
    auto rows = db->NamedQuery("select pg_backend_pid()", {});
    if (!rows || !(*rows)->Next()) return -1;
    return ToInt((*rows)->Row()[0]).value();
  };
  const int64_t first = pid();
  ASSERT_GT(first, 0);
  // The pid goes out as untyped text, and the server takes its integer type from
  // pg_terminate_backend.
  ASSERT_TRUE(admin_->NamedExec("select pg_terminate_backend(:pid)", {{"pid", first}}));
  // The next statement may meet the closed connection; the one after it
  // has a new one, within the bound.
  (void)db->NamedExec("select 1", {});
  const int64_t second = pid();
  EXPECT_GT(second, 0);
  // A different pid shows that a new server process replaced the terminated one, while Backends
  // stays at the bound of 1.
  EXPECT_NE(second, first);
  EXPECT_TRUE(db->Transaction([](Executor& ex) -> Status {
    ORV_TRY(ex.NamedExec("select 1", {}));
    return Ok();
  }));
  EXPECT_EQ(Backends(), 1);
}

}  // namespace
}  // namespace orvella::sql
