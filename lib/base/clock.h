// What "now" is. Injected wherever a time window or an age is checked, so
// that tests move the clock instead of waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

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

}  // namespace orvella
