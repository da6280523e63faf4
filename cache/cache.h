// A time-to-live table: entries count as fresh for a fixed duration after they
// were stored. Expired entries are removed when something is stored, and the
// table holds at most a fixed number of entries, the oldest going first.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "lib/base/clock.h"
#include "lib/base/mutex.h"

namespace orvella::cache {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::system_clock::duration;

struct Record {
  std::any Value;
  TimePoint Added;
};

// What Get found: the value (empty when the key was never stored) and whether
// it counts as expired.
struct Lookup {
  std::any value;
  bool expired = true;
};

// Lookups of a thousand contacts under their few lookup types fit; a page
// that asks for endless names cannot make the table grow past it.
inline constexpr size_t kDefaultMaxEntries = 10'000;

class Cache {
 public:
  // An empty clock reads the system clock.
  explicit Cache(Duration ttl, Clock clock = nullptr, size_t max_entries = kDefaultMaxEntries);

  // Replaces any earlier entry under key; its age starts now. Then drops the
  // expired entries and, past the bound, the oldest ones.
  void Store(const std::string& key, std::any value);
  // A missing key gives nothing and expired; an entry older than the TTL gives
  // its value and expired; otherwise its value and not expired.
  Lookup Get(const std::string& key) const;

  // Replaces the clock; meant for tests that cannot wait for the TTL.
  void SetClock(Clock clock);
  Duration TTL() const { return ttl_; }
  size_t Size() const;

 private:
  struct Entry {
    Record record;
    std::list<std::string>::iterator age;  // its place in order_
  };
  TimePoint Now() const REQUIRES_SHARED(lock_);

  std::unordered_map<std::string, Entry> data_ GUARDED_BY(lock_);
  std::list<std::string> order_ GUARDED_BY(lock_);  // keys, oldest store first
  const size_t max_entries_;
  const Duration ttl_;
  Clock clock_ GUARDED_BY(lock_);
  mutable SharedMutex lock_;
};

std::unique_ptr<Cache> NewCache(Duration ttl);

}  // namespace orvella::cache
