// A time-to-live table: entries count as fresh for a fixed duration after they
// were stored. Entries are never removed; an expired one stays until it is
// stored again.
#pragma once

#include <any>
#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "lib/base/clock.h"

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

class Cache {
 public:
  // An empty clock reads the system clock.
  explicit Cache(Duration ttl, Clock clock = nullptr);

  // Replaces any earlier entry under key; its age starts now.
  void Store(const std::string& key, std::any value);
  // A missing key gives nothing and expired; an entry older than the TTL gives
  // its value and expired; otherwise its value and not expired.
  Lookup Get(const std::string& key) const;

  // Replaces the clock; meant for tests that cannot wait for the TTL.
  void SetClock(Clock clock);
  Duration TTL() const { return ttl_; }

 private:
  TimePoint Now() const;

  std::unordered_map<std::string, Record> data_;
  const Duration ttl_;
  Clock clock_;
  mutable std::shared_mutex lock_;
};

std::unique_ptr<Cache> NewCache(Duration ttl);

}  // namespace orvella::cache
