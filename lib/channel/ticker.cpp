#include "lib/channel/ticker.h"

#include "lib/base/result.h"

namespace orvella::channel {

Ticker::Ticker(std::chrono::nanoseconds period) : period_(period) {
  if (period <= period.zero()) throw TaskAbort("non-positive interval for NewTicker");
  thread_ = std::thread([this] { Loop(); });
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.NotifyAll();
  // Stop may race with itself (two owners stopping at once); only one joins.
  MutexLock join_lock(join_mu_);
  if (thread_.joinable()) thread_.join();
}

void Ticker::Loop() {
  using std::chrono::steady_clock;
  auto next = steady_clock::now() + period_;
  MutexLock lock(mu_);
  while (!cv_.WaitUntil(mu_, next, [this]() REQUIRES(mu_) { return stopping_; })) {
    lock.Unlock();
    ticks_.TrySend(std::chrono::system_clock::now());  // dropped while the receiver is busy
    lock.Lock();
    // After a stall (a suspended machine, a loaded one), skip the ticks that
    // were missed instead of sending them in a burst.
    auto now = steady_clock::now();
    next += period_;
    if (next <= now) next += period_ * ((now - next) / period_ + 1);
  }
}

}  // namespace orvella::channel
