// A time-to-live table: entries count as fresh for a fixed duration after they
// were stored. Expired entries are removed when something is stored, and the
// table holds at most a fixed number of entries and a fixed number of bytes
// of keys and values, the oldest going first.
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
// Keys can be long and values large, so the entries are also bounded by what
// they hold. The router's 10,000 entries of its longest names, each with an
// address holding a 4096-bit key, take about 30 MiB; past that only names or
// answers far larger than any real one would fill it.
inline constexpr size_t kDefaultMaxBytes = size_t{32} << 20;
// What the table spends on an entry besides its key and its value's own
// bytes: the hash node, the age list's node, the record and the value holder.
inline constexpr size_t kEntryOverhead = 160;

class Cache {
 public:
  // An empty clock reads the system clock.
  explicit Cache(Duration ttl, Clock clock = nullptr, size_t max_entries = kDefaultMaxEntries,
                 size_t max_bytes = kDefaultMaxBytes);

  // Replaces any earlier entry under key; its age starts now. value_bytes is
  // what the value holds beyond the holder (a std::any cannot tell), counted
  // with the key against the byte bound. Then drops the expired entries and,
  // past either bound, the oldest ones. An entry larger than the whole byte
  // bound is not kept (nor is the earlier one under its key).
  void Store(const std::string& key, std::any value, size_t value_bytes = 0);
  // A missing key gives nothing and expired; an entry older than the TTL gives
  // its value and expired; otherwise its value and not expired.
  Lookup Get(const std::string& key) const;

  // Replaces the clock; meant for tests that cannot wait for the TTL.
  void SetClock(Clock clock);
  Duration TTL() const { return ttl_; }
  size_t Size() const;
  // What the entries hold, counted as Store counts them.
  size_t Bytes() const;

 private:
  struct Entry {
    Record record;
    size_t bytes;                                 // its share of bytes_
    std::list<const std::string*>::iterator age;  // its place in order_
  };
  using Table = std::unordered_map<std::string, Entry>;
  TimePoint Now() const REQUIRES_SHARED(lock_);
  void Erase(Table::iterator it) REQUIRES(lock_);

  Table data_ GUARDED_BY(lock_);
  // The keys (those of data_, whose nodes stay put), oldest store first.
  std::list<const std::string*> order_ GUARDED_BY(lock_);
  size_t bytes_ GUARDED_BY(lock_) = 0;
  const size_t max_entries_;
  const size_t max_bytes_;
  const Duration ttl_;
  Clock clock_ GUARDED_BY(lock_);
  mutable SharedMutex lock_;
};

std::unique_ptr<Cache> NewCache(Duration ttl);

}  // namespace orvella::cache
