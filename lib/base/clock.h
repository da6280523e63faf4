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

}  // namespace orvella
