// What "now" is. Injected wherever a time window or an age is checked, so
// that tests move the clock instead of waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace orvella {

using Clock = std::function<std::chrono::system_clock::time_point()>;

inline Clock SystemClock() {
  return [] { return std::chrono::system_clock::now(); };
}

// Whole seconds since 1970-01-01 UTC.
inline int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline int64_t UnixNow() { return UnixSeconds(std::chrono::system_clock::now()); }

// A clock that stands still at t, for tests.
inline Clock FixedClock(std::chrono::system_clock::time_point t) {
  return [t] { return t; };
}
// A clock that stands still at the given Unix second, for tests.
inline Clock FixedClock(int64_t unix_seconds) {
  return FixedClock(std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds)));
}

// A clock that a test moves by hand; the Clock it hands out may be read from
// any thread and stays valid after the ManualClock is gone.
class ManualClock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using Duration = std::chrono::system_clock::duration;

  explicit ManualClock(TimePoint start = std::chrono::system_clock::now())
      : ticks_(std::make_shared<std::atomic<Duration::rep>>(start.time_since_epoch().count())) {}

  Clock AsClock() const {
    return [ticks = ticks_] { return TimePoint(Duration(ticks->load())); };
  }
  TimePoint Now() const { return TimePoint(Duration(ticks_->load())); }
  void Advance(Duration d) { *ticks_ += d.count(); }

 private:
  std::shared_ptr<std::atomic<Duration::rep>> ticks_;
};

}  // namespace orvella
