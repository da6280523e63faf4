// How often one source (see SourceKey) may do something: at most Limit
// times in a window that opens at its first time. Safe for many threads; it
// keeps at most max_sources sources, forgetting the one whose window opened
// first when a new one needs the room.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>

#include "lib/base/mutex.h"

namespace orvella::net {

class SourceRate {
 public:
  using Clock = std::chrono::steady_clock;

  // limit 0: no bound.
  SourceRate(int64_t limit, Clock::duration window, size_t max_sources = 1 << 16)
      : limit_(limit), window_(window), max_sources_(max_sources) {}

  // Counts one more for the source; false, counting nothing, when it has
  // had its fill in its window.
  bool Take(const std::string& source, Clock::time_point now = Clock::now());
  // Uncounts one that did not happen after all.
  void GiveBack(const std::string& source);

  int64_t limit() const { return limit_; }
  Clock::duration window() const { return window_; }

 private:
  struct Window {
    Clock::time_point opened;
    int64_t count = 0;
  };
  void MakeRoom() REQUIRES(mu_);

  const int64_t limit_;
  const Clock::duration window_;
  const size_t max_sources_;
  Mutex mu_;
  std::map<std::string, Window> windows_ GUARDED_BY(mu_);
  // Windows in the order they opened; a record whose window has opened
  // again since is stale and skipped.
  std::deque<std::pair<Clock::time_point, std::string>> order_ GUARDED_BY(mu_);
};

}  // namespace orvella::net
