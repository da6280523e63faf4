// The SQL access layer: one interface over the SQLite and PostgreSQL drivers.
// Statements carry named parameters written ":name"; arguments are bound by
// name. A Database is a pool of connections and is safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/sql/value.h"

namespace orvella::sql {

// What a statement changed. Each figure carries its own error: PostgreSQL,
// for one, knows the id of a new row only when the statement returns it.
class ExecResult {
 public:
  ExecResult(Result<int64_t> last_insert_id, Result<int64_t> rows_affected)
      : last_insert_id_(std::move(last_insert_id)), rows_affected_(std::move(rows_affected)) {}
  Result<int64_t> LastInsertId() const { return last_insert_id_; }
  Result<int64_t> RowsAffected() const { return rows_affected_; }

 private:
  Result<int64_t> last_insert_id_;
  Result<int64_t> rows_affected_;
};

// A destination that takes the cells of one row by column name. The
// destination maps its field names to column names and reports columns it
// has no field for.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual Status SetColumn(std::string_view column, const Value& value) = 0;
};

// A cursor over the rows of a query. It holds its connection until it is
// closed (or destroyed).
class Rows {
 public:
  virtual ~Rows() = default;
  // Advances to the next row; false at the end or on failure (see Err).
  virtual bool Next() = 0;
  // The failure that ended Next early, if any.
  virtual Status Err() const = 0;
  virtual void Close() = 0;
  virtual const std::vector<std::string>& Columns() const = 0;
  // The cells of the current row, in column order.
  virtual const std::vector<Value>& Row() const = 0;

  // The cell of the current row in the named column.
  Result<Value> Get(std::string_view column) const;
  // Hands every cell of the current row to the destination.
  Status Scan(RowSink& dest) const;
};

class Executor {
 public:
  virtual ~Executor() = default;
  virtual Result<ExecResult> NamedExec(std::string_view query, const Args& args) = 0;
  virtual Result<std::unique_ptr<Rows>> NamedQuery(std::string_view query, const Args& args) = 0;
};

class Database : public Executor {
 public:
  // "sqlite3" or "postgres".
  virtual std::string DriverName() const = 0;

  // Runs fn in one transaction on one connection of the pool: committed
  // when fn succeeds, rolled back when it fails or throws. fn must run its
  // statements through the executor it is handed, not through the Database
  // (that would wait for the transaction's own lock), must close the
  // cursors it opens before it returns, and must be safe to run again:
  //   sqlite3:  BEGIN IMMEDIATE takes the write lock first, so transactions
  //             that read and then write take turns.
  //   postgres: BEGIN ISOLATION LEVEL SERIALIZABLE; when the server refuses
  //             the transaction (a serialization failure, a deadlock, or a
  //             unique index that another writer filled first) fn runs again
  //             from the start, up to kTransactionAttempts times.
  virtual Status Transaction(const std::function<Status(Executor&)>& fn) = 0;
  // As Transaction, but on PostgreSQL at READ COMMITTED: each statement
  // reads what was committed before it started, and a transaction waits
  // its turn on the rows it locks (SELECT ... FOR UPDATE, an upsert)
  // instead of failing and running again; what it counts after taking a
  // lock is then what the transactions before it left. sqlite3: as
  // Transaction.
  virtual Status TransactionTakingTurns(const std::function<Status(Executor&)>& fn) {
    return Transaction(fn);
  }
};

inline constexpr int kTransactionAttempts = 50;

// What a select of one row reports when nothing matches.
Error NoRows();

// The one way an identifier is written quoted: in double quotes, with any
// double quote inside doubled.
std::string QuoteIdentifier(std::string_view name);

// How many connections a PostgreSQL pool opens at once (each is a server
// process there, and the server takes only so many), and how long a
// statement or transaction waits for one of them before it fails. 0: the
// default, kDefaultMaxConnections and kDefaultConnectionWait.
struct PoolOptions {
  size_t max_connections = 0;
  std::chrono::milliseconds wait{0};
};
inline constexpr size_t kDefaultMaxConnections = 16;
inline constexpr std::chrono::milliseconds kDefaultConnectionWait{10000};

// Opens a pool for the driver ("sqlite3", also "sqlite", or "postgres") and
// data source. Connections are made on first use, so a bad data source shows
// with the first statement.
//   sqlite3:  an SQLite file name or URI, e.g. "file:x.db?cache=shared&mode=rwc"
//             (the options do not apply)
//   postgres: a libpq connection string or URI
Result<std::shared_ptr<Database>> Open(std::string_view driver, std::string_view dsn,
                                       const PoolOptions& options = {});

// Rewrites ":name" parameters into PostgreSQL's "$n" outside string
// literals, quoted identifiers, dollar quotes and comments ("::" casts are
// left alone). names[i] is the parameter of "$<i+1>". Exposed for tests.
struct Rewritten {
  std::string text;
  std::vector<std::string> names;
};
Result<Rewritten> RewriteNamedParameters(std::string_view query);

}  // namespace orvella::sql
