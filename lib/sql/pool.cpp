/*
 * Lends driver connections through a bounded or unbounded pool and runs statements and
 * transactions on them. Pool counts open_ places (leased plus idle), keeps idle connections, and
 * queues Waiter records in arrival order. Lease returns its connection through Put, or gives up
 * its place through FreePlace. PooledDatabase leases a connection for each statement. It wraps
 * cursors in LeasedRows when the driver's cursors need their connection. Transactions go through
 * Run, which retries after retryable failures with a random pause.
 */
#include "lib/sql/pool.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

namespace orvella::sql::internal {

// Once pool_ is cleared, later calls and the destructor do nothing.
void Lease::Release() {
  if (pool_ && conn_) pool_->Put(std::move(conn_));
  pool_.reset();
  conn_.reset();
}

// Skips Put's health check and reuse: the connection is closed and its place freed.
void Lease::Discard() {
  if (pool_ && conn_) {
    conn_.reset();
    pool_->FreePlace();
  }
  pool_.reset();
  conn_.reset();
}

// A connection comes from an idle one, from a new place (open_ is counted under the lock, and the
// connection is made in Open after unlocking), or from waiting to be served.
Result<Lease> Pool::Acquire() {
  std::unique_ptr<Conn> conn;
  {
    MutexLock lock(mu_);
    // Those waiting go first.
    if (waiters_.empty() && !idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
    } else if (waiters_.empty() && (!Bounded() || open_ < limits_.max_open)) {
      ++open_;
    } else {
      Waiter me;
      waiters_.push_back(&me);
      const auto deadline = std::chrono::steady_clock::now() + limits_.wait;
      // On timeout the waiter leaves the queue before its stack frame goes, so Put and FreePlace
      // never serve it. With max_open 10 and wait 10000, the error reads "all 10 connections ...
      // for 10000 ms".
      if (!me.cv.WaitUntil(mu_, deadline, [&] { return me.served; })) {
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &me));
        return Fail("sql: all " + std::to_string(limits_.max_open) +
                    " connections to the database stayed busy for " +
                    std::to_string(limits_.wait.count()) + " ms");
      }
      // A waiter served by FreePlace has no connection here, and so opens one below in the freed
      // place.
      conn = std::move(me.conn);
    }
  }
  // A connection that broke while idle makes way for a new one in its place.
  if (conn && conn->Healthy()) return Lease(shared_from_this(), std::move(conn));
  conn.reset();
  // The broken connection's place is reused, so open_ stays the same.
  return Open();
}

Result<Lease> Pool::Open() {
  auto conn = factory_();
  if (!conn) {
    // A failed open gives its place back, keeping open_ equal to the connections that exist.
    FreePlace();
    return std::unexpected(conn.error());
  }
  return Lease(shared_from_this(), std::move(*conn));
}

// Order: a broken connection frees its place, a waiting caller comes first, then the idle list up
// to max_idle. Otherwise the connection is closed. With max_idle 0, every connection nobody waits
// for is closed.
void Pool::Put(std::unique_ptr<Conn> conn) {
  if (!conn->Healthy()) {
    conn.reset();
    FreePlace();
    return;
  }
  MutexLock lock(mu_);
  if (!waiters_.empty()) {
    Waiter* first = waiters_.front();
    waiters_.pop_front();
    first->conn = std::move(conn);
    first->served = true;
    first->cv.NotifyOne();
    return;
  }
  if (idle_.size() < limits_.max_idle) {
    idle_.push_back(std::move(conn));
    return;
  }
  --open_;
  lock.Unlock();
  // Closed outside the lock.
  conn.reset();
}

// Handing the place to a waiter leaves open_ unchanged, since the waiter opens in its place.
void Pool::FreePlace() {
  MutexLock lock(mu_);
  if (!waiters_.empty()) {
    // The first waiter opens one in its place.
    Waiter* first = waiters_.front();
    waiters_.pop_front();
    first->served = true;
    first->cv.NotifyOne();
    return;
  }
  --open_;
}

namespace {

// A cursor that keeps its connection out of the pool until it is closed.
class LeasedRows : public Rows {
 public:
  LeasedRows(Lease lease, std::unique_ptr<Rows> rows)
      : lease_(std::move(lease)), rows_(std::move(rows)) {}
  ~LeasedRows() override { Close(); }

  bool Next() override {
    if (rows_->Next()) return true;
    Close();
    return false;
  }
  Status Err() const override { return rows_->Err(); }
  // The cursor is done with the connection before it goes back.
  void Close() override {
    rows_->Close();
    lease_.Release();
  }
  const std::vector<std::string>& Columns() const override { return rows_->Columns(); }
  const std::vector<Value>& Row() const override { return rows_->Row(); }

 private:
  Lease lease_;
  std::unique_ptr<Rows> rows_;
};

// The statements of one transaction, on its connection.
class InTransaction : public Executor {
 public:
  // Holds a reference to the leased connection, valid only while Run's lease lives.
  explicit InTransaction(Conn& conn) : conn_(conn) {}
  Result<ExecResult> NamedExec(std::string_view query, const Args& args) override {
    return conn_.Exec(query, args);
  }
  Result<std::unique_ptr<Rows>> NamedQuery(std::string_view query, const Args& args) override {
    return conn_.Query(query, args);
  }

 private:
  Conn& conn_;
};

class PooledDatabase : public Database {
 public:
  explicit PooledDatabase(Driver driver)
      : driver_(std::move(driver)),
        pool_(std::make_shared<Pool>(
            driver_.connect, PoolLimits{driver_.max_open, driver_.max_idle, driver_.wait})) {}

  std::string DriverName() const override { return driver_.name; }

  Result<ExecResult> NamedExec(std::string_view query, const Args& args) override {
    // The lease ends when the function returns, after Exec, and the connection goes back then.
    Lease lease = ORV_TRY(pool_->Acquire());
    return lease.As<Conn>().Exec(query, args);
  }

  Result<std::unique_ptr<Rows>> NamedQuery(std::string_view query, const Args& args) override {
    Lease lease = ORV_TRY(pool_->Acquire());
    auto rows = ORV_TRY(lease.As<Conn>().Query(query, args));
    // Otherwise the whole result is in memory: the connection goes back at once.
    if (!driver_.cursors_hold_connection) return rows;
    // The lease moves into the cursor, which returns it when Next runs out or Close is called.
    return std::unique_ptr<Rows>(new LeasedRows(std::move(lease), std::move(rows)));
  }

  Status Transaction(const std::function<Status(Executor&)>& fn) override {
    return Run(driver_.begin, fn);
  }

  Status TransactionTakingTurns(const std::function<Status(Executor&)>& fn) override {
    return Run(driver_.begin_taking_turns.empty() ? driver_.begin : driver_.begin_taking_turns, fn);
  }

 private:
  // Each attempt leases a connection. The lease goes back when the iteration ends, or earlier
  // through Release or Discard.
  Status Run(const std::string& begin, const std::function<Status(Executor&)>& fn) {
    for (int attempt = 1;; ++attempt) {
      Lease lease = ORV_TRY(pool_->Acquire());
      Conn& conn = lease.As<Conn>();
      (void)conn.TakeRetryable();
      ORV_CHECK(conn.Begin(begin));
      InTransaction tx(conn);
      Status st;
      try {
        st = fn(tx);
        if (st) {
          // A failed COMMIT becomes the transaction's error and can still be retried.
          if (auto done = conn.Exec("COMMIT", {}); !done) st = std::unexpected(done.error());
        }
      } catch (...) {
        // An exception from fn still rolls back before it propagates.
        Rollback(conn, lease);
        throw;
      }
      // Read after COMMIT, so that a refused commit counts toward a retry.
      bool again = conn.TakeRetryable();
      if (st) return st;
      Rollback(conn, lease);
      if (!again || attempt >= kTransactionAttempts) return st;
      lease.Release();  // for others while this one sleeps
      // The writers that collided start again at different moments.
      thread_local std::minstd_rand rng(std::random_device{}());
      // The pause is 0 to most*500 microseconds. Attempt 1 waits up to 1000 µs and attempt 3 up to
      // 3000 µs, capped from attempt 10 on at 10000 µs.
      int most = std::min(attempt, 10) * 2;
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % (most * 500 + 1)));
    }
  }

  // A connection still inside a transaction after ROLLBACK is discarded, not pooled. An idle one
  // goes back normally when its lease ends.
  static void Rollback(Conn& conn, Lease& lease) {
    if (!conn.Idle()) (void)conn.Exec("ROLLBACK", {});
    if (!conn.Idle()) lease.Discard();
  }

  Driver driver_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace

std::shared_ptr<Database> OpenPooled(Driver driver) {
  return std::make_shared<PooledDatabase>(std::move(driver));
}

}  // namespace orvella::sql::internal
