// The one pooled Database of both drivers, over a pool of their
// connections. A driver supplies a connection type (Conn) and the few things
// in which its transactions differ (Driver); the pool makes connections on
// demand, any number at a time, and keeps a few idle ones for reuse.
#pragma once

#include <cstddef>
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
  void Discard() {
    conn_.reset();
    pool_.reset();
  }

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  using Factory = std::function<Result<std::unique_ptr<Conn>>()>;
  Pool(Factory factory, size_t max_idle) : factory_(std::move(factory)), max_idle_(max_idle) {}

  Result<Lease> Acquire();

 private:
  friend class Lease;
  void Put(std::unique_ptr<Conn> conn);

  Factory factory_;
  size_t max_idle_;
  Mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_ GUARDED_BY(mu_);
};

// What a driver tells the pooled Database.
struct Driver {
  std::string name;   // DriverName()
  std::string begin;  // the statement that opens a transaction
  // Its cursors read from their connection until they are closed, so that a
  // cursor opened outside a transaction keeps the connection from the pool.
  bool cursors_hold_connection = false;
  size_t max_idle = 0;  // idle connections kept for reuse
  Pool::Factory connect;
};

// The Database of sql.h over the driver's connections.
std::shared_ptr<Database> OpenPooled(Driver driver);

}  // namespace orvella::sql::internal
