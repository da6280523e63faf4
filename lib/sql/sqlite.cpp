// The SQLite driver over the sqlite3 C library. Parameters ":name" are
// SQLite's own, so statements run as written, but for one thing: SQLite
// reads no keyword as a column name after a qualifier ("o.To"), where
// PostgreSQL does; such names are quoted first, so that one text serves
// both.
//
// Connections to one file with "cache=shared" share one cache and lock
// tables against each other: a statement then fails with SQLITE_LOCKED
// instead of waiting, and the busy timeout does not help. Such statements
// wait for the other connection (sqlite3_unlock_notify) and run again.

#include <sqlite3.h>

#include <cctype>
#include <chrono>
#include <thread>

#include "lib/base/mutex.h"
#include "lib/sql/drivers.h"
#include "lib/sql/pool.h"

namespace orvella::sql::internal {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBusyTimeoutMs = 5000;
constexpr auto kLockWait = std::chrono::seconds(10);
constexpr size_t kMaxIdle = 4;

bool IsLocked(int rc) { return (rc & 0xff) == SQLITE_LOCKED; }

struct UnlockWait {
  Mutex mu;
  CondVar cv;
  bool fired GUARDED_BY(mu) = false;
};

void OnUnlock(void** args, int n) {
  for (int i = 0; i < n; ++i) {
    auto* w = static_cast<UnlockWait*>(args[i]);
    MutexLock lock(w->mu);
    w->fired = true;
    w->cv.NotifyAll();
  }
}

// Waits until the connection that holds the lock db ran into lets go of it.
// Returns false once the deadline has passed.
bool WaitForUnlock(sqlite3* db, Clock::time_point deadline) {
  if (Clock::now() >= deadline) return false;
  UnlockWait w;
  if (sqlite3_unlock_notify(db, OnUnlock, &w) != SQLITE_OK) {
    // The other connection waits for us: back off and let it finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Clock::now() < deadline;
  }
  bool fired;
  {
    MutexLock lock(w.mu);
    fired = w.cv.WaitUntil(w.mu, deadline, [&]() REQUIRES(w.mu) { return w.fired; });
  }
  // Cancels a pending callback; once this returns, none runs with &w.
  if (!fired) sqlite3_unlock_notify(db, nullptr, nullptr);
  return fired || Clock::now() < deadline;
}

bool WordStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool WordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

// Quotes every keyword that follows "qualifier." outside literals, quoted
// names and comments. Quoted, the name means what PostgreSQL reads there.
std::string QuoteQualifiedKeywords(std::string_view q) {
  std::string out;
  out.reserve(q.size() + 8);
  size_t i = 0, n = q.size();
  // Whether the last thing copied can be qualified by a following ".".
  bool qualifier = false;
  auto skip_quoted = [&](char close) {
    size_t j = i + 1;
    for (; j < n; ++j) {
      if (q[j] != close) continue;
      if (close != ']' && j + 1 < n && q[j + 1] == close) {
        ++j;  // a doubled quote stands for itself
        continue;
      }
      break;
    }
    j = std::min(j + 1, n);
    out.append(q.substr(i, j - i));
    i = j;
  };
  while (i < n) {
    char c = q[i];
    char next = i + 1 < n ? q[i + 1] : '\0';
    if (c == '\'') {
      skip_quoted('\'');
      qualifier = false;
    } else if (c == '"' || c == '`' || c == '[') {
      skip_quoted(c == '[' ? ']' : c);
      qualifier = true;
    } else if (c == '-' && next == '-') {
      size_t j = q.find('\n', i);
      j = j == std::string_view::npos ? n : j;
      out.append(q.substr(i, j - i));
      i = j;
    } else if (c == '/' && next == '*') {
      size_t j = q.find("*/", i + 2);
      j = j == std::string_view::npos ? n : j + 2;
      out.append(q.substr(i, j - i));
      i = j;
    } else if (c == '.' && qualifier) {
      size_t j = i + 1;
      while (j < n && std::isspace(static_cast<unsigned char>(q[j]))) ++j;
      size_t end = j;
      if (end < n && WordStart(q[end])) {
        while (end < n && WordChar(q[end])) ++end;
      }
      out.append(q.substr(i, j - i));
      std::string_view word = q.substr(j, end - j);
      if (!word.empty() && sqlite3_keyword_check(word.data(), static_cast<int>(word.size()))) {
        out += QuoteIdentifier(word);
      } else {
        out.append(word);
      }
      i = end;
      qualifier = !word.empty();
    } else if (WordChar(c)) {
      size_t j = i;
      while (j < n && WordChar(q[j])) ++j;
      out.append(q.substr(i, j - i));
      i = j;
      qualifier = true;
    } else {
      out += c;
      ++i;
      if (!std::isspace(static_cast<unsigned char>(c))) qualifier = false;
    }
  }
  return out;
}

Error DbError(sqlite3* db) { return Error::Text(sqlite3_errmsg(db)); }

struct Stmt {
  sqlite3_stmt* st = nullptr;
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt(Stmt&& o) noexcept : st(o.st) { o.st = nullptr; }
  ~Stmt() { Reset(); }
  void Reset() {
    if (st) sqlite3_finalize(st);
    st = nullptr;
  }
};

// Prepares the first statement of sql; tail receives what follows it. A text
// without a statement (blanks, comments) gives an empty Stmt.
Result<Stmt> Prepare(sqlite3* db, std::string_view sql, std::string_view* tail) {
  if (tail) *tail = std::string_view();
  if (sql.empty()) return Stmt();
  auto deadline = Clock::now() + kLockWait;
  for (;;) {
    Stmt s;
    const char* rest = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s.st, &rest);
    if (rc == SQLITE_OK) {
      if (tail)
        *tail = rest ? sql.substr(static_cast<size_t>(rest - sql.data())) : std::string_view();
      return s;
    }
    if (!IsLocked(rc) || !WaitForUnlock(db, deadline)) return std::unexpected(DbError(db));
  }
}

Status Bind(sqlite3* db, sqlite3_stmt* st, const Args& args) {
  int n = sqlite3_bind_parameter_count(st);
  for (int i = 1; i <= n; ++i) {
    const char* raw = sqlite3_bind_parameter_name(st, i);
    if (!raw) return Fail("sql: positional parameters are not supported; write :name");
    std::string_view name(raw + 1);  // drop the ':' (or '@', '$')
    auto it = args.find(name);
    if (it == args.end()) return Fail("sql: no value for parameter " + std::string(raw));
    const Value& v = it->second;
    int rc = SQLITE_OK;
    switch (v.type()) {
      case Type::kNull:
        rc = sqlite3_bind_null(st, i);
        break;
      case Type::kInt:
        rc = sqlite3_bind_int64(st, i, v.int_value());
        break;
      case Type::kBool:
        rc = sqlite3_bind_int(st, i, v.bool_value() ? 1 : 0);
        break;
      case Type::kFloat:
        rc = sqlite3_bind_double(st, i, v.float_value());
        break;
      case Type::kText:
        // A null pointer would bind NULL; an empty text must stay text.
        rc = sqlite3_bind_text64(st, i, v.str().data(), v.str().size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
        break;
      case Type::kBytes:
        rc = v.str().empty()
                 ? sqlite3_bind_zeroblob(st, i, 0)
                 : sqlite3_bind_blob64(st, i, v.str().data(), v.str().size(), SQLITE_TRANSIENT);
        break;
    }
    if (rc != SQLITE_OK) return std::unexpected(DbError(db));
  }
  return Ok();
}

// Steps once. A statement that has not returned a row yet runs again after a
// shared-cache lock clears.
int Step(sqlite3* db, sqlite3_stmt* st, bool may_restart) {
  int rc = sqlite3_step(st);
  if (!IsLocked(rc) || !may_restart) return rc;
  // The clock is read only when a lock is met, not for every row.
  const auto deadline = Clock::now() + kLockWait;
  for (;;) {
    sqlite3_reset(st);
    if (!WaitForUnlock(db, deadline)) return rc;
    rc = sqlite3_step(st);
    if (!IsLocked(rc)) return rc;
  }
}

// Reads the cell into the one of the row before. One look at the column
// (sqlite3_column_value) instead of one for its type and one or two for its
// content: each such call takes the connection's lock.
void ReadCell(sqlite3_stmt* st, int i, Value& out) {
  sqlite3_value* v = sqlite3_column_value(st, i);
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      out.SetInt(static_cast<int64_t>(sqlite3_value_int64(v)));
      break;
    case SQLITE_FLOAT:
      out.SetFloat(sqlite3_value_double(v));
      break;
    case SQLITE_TEXT: {
      auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
      const int n = sqlite3_value_bytes(v);
      out.SetText(p ? std::string_view(p, static_cast<size_t>(n)) : std::string_view());
      break;
    }
    case SQLITE_BLOB: {
      auto* p = static_cast<const char*>(sqlite3_value_blob(v));
      const int n = sqlite3_value_bytes(v);
      out.SetBlob(p ? std::string_view(p, static_cast<size_t>(n)) : std::string_view());
      break;
    }
    default:
      out.SetNull();
  }
}

// A cursor over a statement of its connection.
class SqliteRows : public DriverRows {
 public:
  SqliteRows(sqlite3* db, Stmt stmt) : db_(db), stmt_(std::move(stmt)) {
    int n = sqlite3_column_count(stmt_.st);
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(stmt_.st, i);
      columns_.emplace_back(name ? name : "");
    }
  }
  ~SqliteRows() override { Close(); }

  bool Next() override {
    if (!stmt_.st) {
      row_.clear();
      return false;
    }
    int rc = Step(db_, stmt_.st, !started_);
    if (rc == SQLITE_ROW) {
      started_ = true;
      // The cells of the row before are used again, so that reading many
      // rows allocates for the first only (or a longer text).
      row_.resize(columns_.size());
      // The values sqlite3_column_value hands out are read under the
      // connection's lock, taken once for the row.
      sqlite3_mutex* mu = sqlite3_db_mutex(db_);
      sqlite3_mutex_enter(mu);
      for (int i = 0; i < static_cast<int>(columns_.size()); ++i) ReadCell(stmt_.st, i, row_[i]);
      sqlite3_mutex_leave(mu);
      return true;
    }
    row_.clear();
    if (rc != SQLITE_DONE) err_ = std::unexpected(DbError(db_));
    Close();
    return false;
  }
  void Close() override { stmt_.Reset(); }

 private:
  sqlite3* db_;
  Stmt stmt_;
  bool started_ = false;
};

class SqliteConn : public Conn {
 public:
  explicit SqliteConn(sqlite3* db) : db_(db) {}
  ~SqliteConn() override { sqlite3_close_v2(db_); }

  static Result<std::unique_ptr<Conn>> Open(const std::string& dsn) {
    sqlite3* db = nullptr;
    int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
    int rc = sqlite3_open_v2(dsn.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
      std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      sqlite3_close_v2(db);
      return Fail(msg);
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    return std::unique_ptr<Conn>(new SqliteConn(db));
  }

  Result<ExecResult> Exec(std::string_view query, const Args& args) override {
    sqlite3_int64 before = sqlite3_total_changes64(db_);
    std::string text = QuoteQualifiedKeywords(query);
    std::string_view rest = text;
    while (!rest.empty()) {
      std::string_view tail;
      Stmt s = ORV_TRY(Prepare(db_, rest, &tail));
      if (!s.st) break;
      ORV_CHECK(Bind(db_, s.st, args));
      int rc;
      bool started = false;
      while ((rc = Step(db_, s.st, !started)) == SQLITE_ROW) started = true;
      if (rc != SQLITE_DONE) return std::unexpected(DbError(db_));
      rest = tail;
    }
    int64_t changed = sqlite3_total_changes64(db_) - before;
    return ExecResult(static_cast<int64_t>(sqlite3_last_insert_rowid(db_)), changed);
  }

  Result<std::unique_ptr<Rows>> Query(std::string_view query, const Args& args) override {
    std::string text = QuoteQualifiedKeywords(query);
    std::string_view tail;
    Stmt s = ORV_TRY(Prepare(db_, text, &tail));
    if (!s.st) return Fail("sql: the query holds no statement");
    Stmt next = ORV_TRY(Prepare(db_, tail, nullptr));
    if (next.st) return Fail("sql: a query may hold only one statement");
    ORV_CHECK(Bind(db_, s.st, args));
    return std::unique_ptr<Rows>(new SqliteRows(db_, std::move(s)));
  }

  bool Idle() const override { return sqlite3_get_autocommit(db_) != 0; }

 private:
  sqlite3* db_;
};

}  // namespace

std::shared_ptr<Database> OpenSqlite(std::string dsn) {
  return OpenPooled({
      .name = "sqlite3",
      // Takes the write lock first, so that transactions that read and then
      // write take turns.
      .begin = "BEGIN IMMEDIATE",
      .cursors_hold_connection = true,
      .max_idle = kMaxIdle,
      .connect = [dsn = std::move(dsn)] { return SqliteConn::Open(dsn); },
  });
}

}  // namespace orvella::sql::internal
