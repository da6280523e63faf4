// A pool of driver connections, shared by the drivers. Connections are made
// on demand, any number at a time; a few idle ones are kept for reuse.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "lib/base/mutex.h"
#include "lib/base/result.h"

namespace orvella::sql::internal {

class Conn {
 public:
  virtual ~Conn() = default;
  // A connection that is no longer usable is dropped instead of kept.
  virtual bool Healthy() const { return true; }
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

}  // namespace orvella::sql::internal
