// Points in time as the browser sends and receives them: RFC 3339 date-time
// text with the zone offset, up to nine fraction digits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace orvella::models {

struct Time {
  // Unix seconds of 0001-01-01T00:00:00Z: a time that was never set.
  static constexpr int64_t kZeroSeconds = -62135596800;

  int64_t seconds = kZeroSeconds;  // Unix seconds
  int32_t nanos = 0;               // 0 to 999999999
  int32_t offset = 0;              // zone offset east of UTC, in seconds; kept for writing

  static Time Unix(int64_t seconds, int32_t nanos = 0) { return Time{seconds, nanos, 0}; }

  // "2006-01-02T15:04:05.999999999Z07:00" without trailing fraction zeros;
  // "Z" for a zero offset. Years outside 0000 to 9999 have no such form.
  Result<std::string> Format() const;

  bool After(const Time& o) const {
    return seconds != o.seconds ? seconds > o.seconds : nanos > o.nanos;
  }
  bool operator==(const Time&) const = default;
};

// Any RFC 3339 date-time; fraction digits past the ninth are dropped.
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace orvella::models
