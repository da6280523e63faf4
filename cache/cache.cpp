#include "cache/cache.h"

#include <utility>

namespace orvella::cache {

Cache::Cache(Duration ttl, Clock clock, size_t max_entries)
    : max_entries_(max_entries), ttl_(ttl), clock_(std::move(clock)) {}

TimePoint Cache::Now() const {
  // Called with lock_ held, shared or exclusive.
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

void Cache::Store(const std::string& key, std::any value) {
  WriterLock guard(lock_);
  TimePoint now = Now();
  if (auto it = data_.find(key); it != data_.end()) {
    order_.erase(it->second.age);
    data_.erase(it);
  }
  order_.push_back(key);
  data_.emplace(key, Entry{Record{std::move(value), now}, std::prev(order_.end())});
  // order_ runs from the oldest store, so the expired ones lead it.
  while (!order_.empty()) {
    auto oldest = data_.find(order_.front());
    if (data_.size() <= max_entries_ && now - oldest->second.record.Added <= ttl_) break;
    data_.erase(oldest);
    order_.pop_front();
  }
}

Lookup Cache::Get(const std::string& key) const {
  ReaderLock guard(lock_);
  auto it = data_.find(key);
  if (it == data_.end()) return Lookup{};
  bool expired = Now() - it->second.record.Added > ttl_;
  return Lookup{it->second.record.Value, expired};
}

size_t Cache::Size() const {
  ReaderLock guard(lock_);
  return data_.size();
}

void Cache::SetClock(Clock clock) {
  WriterLock guard(lock_);
  clock_ = std::move(clock);
}

std::unique_ptr<Cache> NewCache(Duration ttl) { return std::make_unique<Cache>(ttl); }

}  // namespace orvella::cache
