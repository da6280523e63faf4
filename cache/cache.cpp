/*
 * Implements the time-to-live table as a hash map from key to entry plus a list of pointers to
 * those keys in store order, which Store walks from its front to drop expired and then oldest
 * entries. Every public method takes lock_, shared for Get, Size and Bytes, exclusive for Store
 * and SetClock; Now and Erase rely on the caller already holding it. bytes_ stays equal to the sum
 * of each entry's own bytes field because Store adds it and Erase subtracts it.
 */
#include "cache/cache.h"

#include <utility>

namespace orvella::cache {

Cache::Cache(Duration ttl, Clock clock, size_t max_entries, size_t max_bytes)
    : max_entries_(max_entries), max_bytes_(max_bytes), ttl_(ttl), clock_(std::move(clock)) {}

TimePoint Cache::Now() const {
  // Called with lock_ held, shared or exclusive.
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

void Cache::Erase(Table::iterator it) {
  // The entry's recorded share is subtracted, so bytes_ never drifts from what Store added for it.
  bytes_ -= it->second.bytes;
  order_.erase(it->second.age);
  data_.erase(it);
}

void Cache::Store(const std::string& key, std::any value, size_t value_bytes) {
  WriterLock guard(lock_);
  TimePoint now = Now();
  // Erasing before the size check means an oversized store also drops the earlier value under the
  // same key.
  if (auto it = data_.find(key); it != data_.end()) Erase(it);
  const size_t fixed = kEntryOverhead + key.size();
  // Compared so that no count, however large, wraps around.
  if (fixed > max_bytes_ || value_bytes > max_bytes_ - fixed) return;
  const size_t bytes = fixed + value_bytes;
  auto [it, added] = data_.emplace(key, Entry{Record{std::move(value), now}, bytes, {}});
  // Points at the map's own key; unordered_map nodes do not move on rehash, so the pointer stays
  // valid until Erase removes that node.
  order_.push_back(&it->first);
  it->second.age = std::prev(order_.end());
  bytes_ += bytes;
  // order_ runs from the oldest store, so the expired ones lead it.
  while (!order_.empty()) {
    auto oldest = data_.find(*order_.front());
    // Stops at the first entry within both bounds and not expired; the entry just stored is never
    // the front while older ones remain.
    if (data_.size() <= max_entries_ && bytes_ <= max_bytes_ &&
        now - oldest->second.record.Added <= ttl_)
      break;
    Erase(oldest);
  }
}

Lookup Cache::Get(const std::string& key) const {
  ReaderLock guard(lock_);
  auto it = data_.find(key);
  if (it == data_.end()) return Lookup{};
  // Strictly greater: an entry exactly ttl_ old is still fresh; Get never removes an expired
  // entry.
  bool expired = Now() - it->second.record.Added > ttl_;
  return Lookup{it->second.record.Value, expired};
}

size_t Cache::Size() const {
  ReaderLock guard(lock_);
  return data_.size();
}

size_t Cache::Bytes() const {
  ReaderLock guard(lock_);
  return bytes_;
}

void Cache::SetClock(Clock clock) {
  WriterLock guard(lock_);
  clock_ = std::move(clock);
}

std::unique_ptr<Cache> NewCache(Duration ttl) { return std::make_unique<Cache>(ttl); }

}  // namespace orvella::cache
