// The one pooled Database of both drivers, over a pool of their
// connections. A driver supplies a connection type (Conn) and the few things
// in which its transactions differ (Driver); the pool makes connections on
// demand, up to its bound when it has one, and keeps idle ones for reuse.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/mutex.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"

namespace orvella::sql::internal {

// One connection of a driver.
class Conn {
 public:
  virtual ~Conn() = default;
  // A connection that is no longer usable is dropped instead of kept.
  virtual bool Healthy() const { return true; }
  // Runs every statement of the text; the figures cover all of them.
  virtual Result<ExecResult> Exec(std::string_view query, const Args& args) = 0;
  // A cursor over the one statement of a query.
  virtual Result<std::unique_ptr<Rows>> Query(std::string_view query, const Args& args) = 0;
  // Opens a transaction with the statement; a driver may send it with the
  // transaction's first statement instead.
  virtual Status Begin(std::string_view begin) {
    ORV_TRY(Exec(begin, {}));
    return Ok();
  }
  // Outside a transaction, as a connection in the pool must be.
  virtual bool Idle() const = 0;
  // Whether the server refused a statement since the last call in a way
  // that running the whole transaction again can cure.
  virtual bool TakeRetryable() { return false; }
};

// A driver's cursor: it keeps the column names, the current row and the
// failure that ended it; the driver fills them.
class DriverRows : public Rows {
 public:
  Status Err() const override { return err_; }
  const std::vector<std::string>& Columns() const override { return columns_; }
  const std::vector<Value>& Row() const override { return row_; }

 protected:
  std::vector<std::string> columns_;
  std::vector<Value> row_;
  Status err_;
};

class Pool;

// A connection taken from the pool; it goes back when the lease ends.
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  Lease(Lease&&) = default;
  Lease& operator=(Lease&& o) noexcept {
    if (this != &o) {
      Release();
      pool_ = std::move(o.pool_);
      conn_ = std::move(o.conn_);
    }
    return *this;
  }
  ~Lease() { Release(); }

  template <class C>
  C& As() const {
    return static_cast<C&>(*conn_);
  }
  void Release();
  // Closes the connection instead of handing it back: its state is unknown.
  void Discard();

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

// How many connections a pool holds.
struct PoolLimits {
  size_t max_open = 0;  // leased and idle together; 0: no bound
  size_t max_idle = 0;  // kept for reuse
  // How long a caller waits for a connection while max_open are leased.
  std::chrono::milliseconds wait{10000};
};

// With a bound, callers beyond it wait in the order they came: a
// connection handed back goes to the first of them (or, when it is no
// longer usable, the right to open a new one does), so that no caller
// waits behind later ones; one that waits past the limit gets an error.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  using Factory = std::function<Result<std::unique_ptr<Conn>>()>;
  Pool(Factory factory, PoolLimits limits) : factory_(std::move(factory)), limits_(limits) {}

  Result<Lease> Acquire() EXCLUDES(mu_);

 private:
  friend class Lease;
  struct Waiter {
    CondVar cv;
    bool served = false;
    std::unique_ptr<Conn> conn;  // served with this; without one, may open
  };

  void Put(std::unique_ptr<Conn> conn) EXCLUDES(mu_);
  // A connection closed or never made: its place goes to the first waiter.
  void FreePlace() EXCLUDES(mu_);
  bool Bounded() const { return limits_.max_open > 0; }
  Result<Lease> Open();

  Factory factory_;
  const PoolLimits limits_;
  Mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_ GUARDED_BY(mu_);
  size_t open_ GUARDED_BY(mu_) = 0;
  std::deque<Waiter*> waiters_ GUARDED_BY(mu_);
};

// What a driver tells the pooled Database.
struct Driver {
  std::string name;   // DriverName()
  std::string begin;  // the statement that opens a transaction
  // The one that opens a transaction taking turns (sql.h); begin when empty.
  std::string begin_taking_turns{};
  // Its cursors read from their connection until they are closed, so that a
  // cursor opened outside a transaction keeps the connection from the pool.
  bool cursors_hold_connection = false;
  size_t max_idle = 0;                    // idle connections kept for reuse
  size_t max_open = 0;                    // connections at once; 0: no bound
  std::chrono::milliseconds wait{10000};  // for a connection, at the bound
  Pool::Factory connect;
};

// The Database of sql.h over the driver's connections.
std::shared_ptr<Database> OpenPooled(Driver driver);

}  // namespace orvella::sql::internal
