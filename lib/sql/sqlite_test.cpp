/*
 * Runs the SQLite driver through the public Open interface, each test against a fresh shared-cache
 * database file in its own temporary directory. The fixture's Exec fails the test on any error,
 * and Query collects every row and expects the cursor to end without error. The tests cover
 * binding by name, ids and change counts, error texts, value types, reuse of cells from row to
 * row, and keyword quoting after qualifiers. They also cover locking between shared-cache
 * connections and the shared transaction checks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "lib/sql/sql.h"
#include "testing/sql_transaction_checks.h"

namespace orvella::sql {
namespace {

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Memory-backed when possible: these tests are about SQL, not the disk.
    std::string tmpl = (std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") +
                       std::string("/orvella-sql-XXXXXX");
    // mkdtemp replaces the XXXXXX in place, so tmpl then names the created directory; nullptr
    // means no directory was made.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // cache=shared makes the pool's connections share one cache and lock tables against each
    // other, which the concurrency test depends on; mode=rwc creates the file.
    db_ = Open("sqlite3", "file:" + dir_ + "/test.db?cache=shared&mode=rwc").value();
  }
  void TearDown() override {
    // The pool is dropped before its files are removed.
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  void Exec(const std::string& q, const Args& args = {}) {
    auto r = db_->NamedExec(q, args);
    // An ASSERT in a void helper returns from the helper only, not from the calling test.
    ASSERT_TRUE(r.has_value()) << q << ": " << r.error().text;
  }
  // All rows of a query, cell by cell.
  std::vector<std::vector<Value>> Query(const std::string& q, const Args& args = {}) {
    std::vector<std::vector<Value>> out;
    auto rows = db_->NamedQuery(q, args);
    EXPECT_TRUE(rows.has_value()) << q << ": " << rows.error().text;
    if (!rows) return out;
    while ((*rows)->Next()) out.push_back((*rows)->Row());
    // Err holds a value when no failure ended Next.
    EXPECT_TRUE((*rows)->Err().has_value());
    return out;
  }

  std::string dir_;
  std::shared_ptr<Database> db_;
};

TEST_F(SqliteTest, DriverNames) {
  EXPECT_EQ(db_->DriverName(), "sqlite3");
  // "sqlite" is accepted as another name for sqlite3, and a plain path works as well as a file:
  // URI.
  EXPECT_EQ(Open("sqlite", dir_ + "/b.db").value()->DriverName(), "sqlite3");
  for (const char* name : {"mysql", "mssql", "oracle", ""}) {
    // Unknown driver names, the empty one included, fail at Open itself rather than on first use.
    auto r = Open(name, "x");
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_NE(r.error().text.find("driver"), std::string::npos);
  }
}

TEST_F(SqliteTest, NamedParametersIdsAndCounts) {
  Exec("CREATE TABLE t (id integer, name text, n integer, CONSTRAINT t_pk PRIMARY KEY (id))");
  auto first = db_->NamedExec("INSERT INTO t (\"name\", \"n\") VALUES (:name, :n)",
                              {{"name", "a"}, {"n", 1}, {"unused", 9}});
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_EQ(first->LastInsertId().value(), 1);
  EXPECT_EQ(first->RowsAffected().value(), 1);
  auto second =
      db_->NamedExec("INSERT INTO t (name, n) VALUES (:name, :n)", {{"name", "b"}, {"n", 1}});
  EXPECT_EQ(second->LastInsertId().value(), 2);

  auto upd = db_->NamedExec("UPDATE t SET n = :v WHERE n = :v2", {{"v", 5}, {"v2", 1}});
  // Both rows had n = 1, so two rows change; the count is the difference of the connection's total
  // changes before and after.
  EXPECT_EQ(upd->RowsAffected().value(), 2);
  // A statement that changes nothing reports 0, not the previous count.
  auto ddl = db_->NamedExec("CREATE TABLE IF NOT EXISTS t (x)", {});
  // Because the count is that difference, a statement that changes nothing gives 0.
  EXPECT_EQ(ddl->RowsAffected().value(), 0);

  auto rows = Query("SELECT name FROM t WHERE n = :n AND name <> :skip ORDER BY id",
                    {{"n", 5}, {"skip", ""}});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], Value("a"));
  EXPECT_EQ(rows[1][0], Value("b"));
}

TEST_F(SqliteTest, BadStatementsFailClearly) {
  struct Case {
    std::string query;
    Args args;
    std::string error_part;
  };
  // Every case fails before a cursor exists: the missing argument and ? come from binding, the
  // unknown table and typo from preparing, and the last two from the query's own statement checks.
  const Case cases[] = {
      {"SELECT :missing", {}, "no value for parameter :missing"},
      {"SELECT ?", {}, "positional"},
      {"SELECT * FROM nowhere", {}, "no such table"},
      {"SELEC 1", {}, "syntax error"},
      {"SELECT 1; SELECT 2", {}, "one statement"},
      {"  ", {}, "no statement"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto rows = db_->NamedQuery(c.query, c.args);
    ASSERT_FALSE(rows.has_value());
    EXPECT_NE(rows.error().text.find(c.error_part), std::string::npos) << rows.error().text;
  }
  // NamedExec binds the same way, so a missing argument fails there too.
  EXPECT_FALSE(db_->NamedExec("SELECT :missing", {}).has_value());
}

TEST_F(SqliteTest, ExecRunsEveryStatement) {
  // The statements are prepared and run one after another, each bound from the same args; the text
  // after the final ";" holds no statement and ends the run.
  Exec("CREATE TABLE a (x integer); CREATE TABLE b (y integer); INSERT INTO b VALUES (:v);",
       {{"v", 3}});
  auto rows = Query("SELECT y FROM b");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], Value(3));
}

TEST_F(SqliteTest, ValuesRoundTripWithTheirTypes) {
  Exec("CREATE TABLE v (b blob, t text, i integer, f real, k numeric, n text)");
  Bytes all;
  // All 256 byte values, zero included, must survive binding and reading by length.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  Exec("INSERT INTO v VALUES (:b, :t, :i, :f, :k, :n)", {{"b", Value::Blob(all)},
                                                         {"t", "text"},
                                                         {"i", int64_t{-1} << 40},
                                                         {"f", 0.25},
                                                         {"k", true},
                                                         {"n", Value()}});
  Exec("INSERT INTO v VALUES (:b, :t, 0, 0, :k, '')",
       {{"b", Value::Blob("")}, {"t", ""}, {"k", false}});

  auto rows = Query("SELECT b, t, i, f, k, n, typeof(b), typeof(t) FROM v");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], Value::Blob(all));
  EXPECT_EQ(rows[0][1], Value("text"));
  EXPECT_EQ(rows[0][2], Value(int64_t{-1} << 40));
  EXPECT_EQ(rows[0][3], Value(0.25));
  // A bool is bound as integer 1 or 0 and comes back as an integer.
  EXPECT_EQ(rows[0][4], Value(1));
  EXPECT_TRUE(rows[0][5].is_null());
  EXPECT_EQ(rows[0][6], Value("blob"));
  EXPECT_EQ(rows[0][7], Value("text"));
  // Empty values stay empty values, not NULL.
  EXPECT_EQ(rows[1][0], Value::Blob(""));
  EXPECT_EQ(rows[1][1], Value(""));
  EXPECT_EQ(rows[1][4], Value(0));
  EXPECT_EQ(rows[1][6], Value("blob"));
  EXPECT_EQ(rows[1][7], Value("text"));
}

// A cursor reads each row into the cells of the one before: a column whose
// type and length change from row to row reads every value as stored, with
// nothing left of the one before (a longer text, a number under a null).
TEST_F(SqliteTest, EachRowReadsAsStoredWhateverTheRowBeforeHeld) {
  Exec("CREATE TABLE c (x)");  // no affinity: every value keeps its type
  // Neighbouring values differ in type and length, so each cell is overwritten by something else:
  // a null after a 300-byte text, a 300-byte zero blob after an empty text.
  const Value stored[] = {
      Value(std::string(300, 'l')), Value(), Value(int64_t{7}), Value::Blob("ab"), Value(0.5),
      Value(""), Value::Blob(Bytes(300, '\0')), Value("t"), Value(int64_t{-1}), Value::Blob(""),
      Value(std::string(40, 'm')),
  };
  for (const Value& v : stored) Exec("INSERT INTO c VALUES (:x)", {{"x", v}});
  // Selecting x twice checks that both cells of each row are read.
  auto rows = Query("SELECT x, x FROM c ORDER BY rowid");
  ASSERT_EQ(rows.size(), std::size(stored));
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), 2u);
    EXPECT_EQ(rows[i][0], stored[i]) << i << ": " << rows[i][0].DebugString();
    EXPECT_EQ(rows[i][1], stored[i]) << i;
  }
}

TEST_F(SqliteTest, CursorReadsByColumnName) {
  Exec("CREATE TABLE p (key text, value blob)");
  Exec("INSERT INTO p VALUES ('k', x'00ff')");
  auto rows = db_->NamedQuery("SELECT * FROM p", {}).value();
  EXPECT_EQ(rows->Columns(), (std::vector<std::string>{"key", "value"}));
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(rows->Get("value").value(), Value::Blob(std::string("\x00\xff", 2)));
  // An unknown column is an error, not a null value.
  EXPECT_FALSE(rows->Get("nope").has_value());

  struct Sink : RowSink {
    std::map<std::string, Value> got;
    Status SetColumn(std::string_view c, const Value& v) override {
      got[std::string(c)] = v;
      return Ok();
    }
  } sink;
  ASSERT_TRUE(rows->Scan(sink).has_value());
  EXPECT_EQ(sink.got.size(), 2u);
  EXPECT_FALSE(rows->Next());
  // After Next returns false the row is cleared, so Scan sees the size mismatch and fails.
  EXPECT_FALSE(rows->Scan(sink).has_value());  // no current row
}

TEST_F(SqliteTest, OpenFailsOnFirstUseOfAnUnusablePath) {
  // Open succeeds even though the directory does not exist, since connections are made on first
  // use; the failure appears with the first statement.
  auto db = Open("sqlite3", "file:" + dir_ + "/missing/dir/x.db?mode=rwc").value();
  auto r = db->NamedExec("CREATE TABLE x (a)", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text.find("unable to open"), std::string::npos) << r.error().text;
}

TEST_F(SqliteTest, DataOutlivesThePool) {
  Exec("CREATE TABLE keep (a text)");
  Exec("INSERT INTO keep VALUES ('x')");
  db_.reset();
  // A new pool on the same file sees the row committed through the old one.
  db_ = Open("sqlite3", "file:" + dir_ + "/test.db?cache=shared&mode=rwc").value();
  EXPECT_EQ(Query("SELECT a FROM keep").size(), 1u);
}

// Shared-cache connections lock tables against each other; the driver must
// wait instead of failing with "database table is locked".
TEST_F(SqliteTest, ConcurrentWritersAndReadersOnSharedCache) {
  Exec("CREATE TABLE c (k text, v integer)");
  // 16 threads of 60 inserts each should leave 960 rows.
  constexpr int kThreads = 16, kRounds = 60;
  std::atomic<int> failures{0};
  std::string first_error;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto fail = [&](const std::string& e) {
        std::lock_guard lock(mu);
        // Only the first error text is kept; mu guards it while the counter is atomic.
        if (failures++ == 0) first_error = e;
      };
      for (int i = 0; i < kRounds; ++i) {
        auto w =
            db_->NamedExec("INSERT INTO c VALUES (:k, :v)", {{"k", std::to_string(t)}, {"v", i}});
        if (!w) fail(w.error().text);
        auto rows =
            db_->NamedQuery("SELECT count(*) FROM c WHERE k = :k", {{"k", std::to_string(t)}});
        if (!rows) {
          fail(rows.error().text);
          continue;
        }
        // Err has a value on success, so a missing row without an error reports "no row",
        // otherwise the error text.
        if (!(*rows)->Next()) fail((*rows)->Err() ? "no row" : (*rows)->Err().error().text);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << first_error;
  auto rows = Query("SELECT count(*) FROM c");
  EXPECT_EQ(rows.at(0).at(0), Value(kThreads * kRounds));
}

TEST_F(SqliteTest, KeywordsAfterAQualifierNameColumns) {
  // Keywords need quotes to be column names in CREATE.
  Exec("CREATE TABLE m (\"to\" text, \"key\" text, \"order\" integer)");
  Exec("INSERT INTO m VALUES ('a,b', 'k', 1)");
  // As PostgreSQL reads it; literals and quoted names stay as written.
  auto rows = Query(
      "select o.To, o . key, 'o.To' AS lit, o.\"order\" from m o where o.To like :to and "
      "o.order = 1 -- o.To",
      {{"to", "%b%"}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], Value("a,b"));
  EXPECT_EQ(rows[0][1], Value("k"));
  EXPECT_EQ(rows[0][2], Value("o.To"));
  EXPECT_EQ(rows[0][3], Value(1));
  // m.To in the WHERE clause is quoted as well, matching the column written "to".
  Exec("update m set \"to\" = :v where m.To = 'a,b'", {{"v", "c"}});
  // In 1.5 the digit after the dot starts no word, so the number is left alone while m.to is
  // quoted.
  EXPECT_EQ(Query("SELECT 1.5, m.to FROM m").at(0).at(1), Value("c"));
}

TEST_F(SqliteTest, TransactionsCommitOrLeaveNothing) {
  testing::ExpectTransactionsCommitOrLeaveNothing(*db_);
}

// Readers that then write take turns, without any unique index to fall back on.
TEST_F(SqliteTest, CheckThenWriteInTransactionsLeavesOneRow) {
  Exec("CREATE TABLE once (k text, v integer)");
  testing::ExpectCheckThenWriteLeavesOneRow(*db_, "once");
}

}  // namespace
}  // namespace orvella::sql
