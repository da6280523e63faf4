#include "cache/cache.h"

#include <mutex>
#include <utility>

namespace orvella::cache {

Cache::Cache(Duration ttl, Clock clock) : ttl_(ttl), clock_(std::move(clock)) {}

TimePoint Cache::Now() const {
  // Called with lock_ held, shared or exclusive.
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

void Cache::Store(const std::string& key, std::any value) {
  std::unique_lock guard(lock_);
  data_[key] = Record{std::move(value), Now()};
}

Lookup Cache::Get(const std::string& key) const {
  std::shared_lock guard(lock_);
  auto it = data_.find(key);
  if (it == data_.end()) return Lookup{};
  bool expired = Now() - it->second.Added > ttl_;
  return Lookup{it->second.Value, expired};
}

void Cache::SetClock(Clock clock) {
  std::unique_lock guard(lock_);
  clock_ = std::move(clock);
}

std::unique_ptr<Cache> NewCache(Duration ttl) { return std::make_unique<Cache>(ttl); }

}  // namespace orvella::cache
