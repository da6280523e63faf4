#include "lib/sql/pool.h"

namespace orvella::sql::internal {

void Lease::Release() {
  if (pool_ && conn_) pool_->Put(std::move(conn_));
  pool_.reset();
  conn_.reset();
}

Result<Lease> Pool::Acquire() {
  for (;;) {
    std::unique_ptr<Conn> conn;
    {
      MutexLock lock(mu_);
      if (idle_.empty()) break;
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
    if (conn->Healthy()) return Lease(shared_from_this(), std::move(conn));
  }
  auto conn = factory_();
  if (!conn) return std::unexpected(conn.error());
  return Lease(shared_from_this(), std::move(*conn));
}

void Pool::Put(std::unique_ptr<Conn> conn) {
  if (!conn->Healthy()) return;
  MutexLock lock(mu_);
  if (idle_.size() < max_idle_) {
    idle_.push_back(std::move(conn));
    return;
  }
  lock.Unlock();
  // Closed outside the lock.
  conn.reset();
}

}  // namespace orvella::sql::internal
