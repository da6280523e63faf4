// A reader over a client connection to another party's server that stops at
// a total deadline and a byte allowance: a server that drips or floods costs
// the caller at most that time and those bytes, whatever it announces.
#pragma once

#include <chrono>
#include <cstdint>

#include "lib/base/result.h"
#include "lib/base/stream.h"
#include "lib/net/tcp.h"

namespace orvella::net {

class BoundedReader : public Reader {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Reads conn until `until`, at most max_bytes in all. Each wait for bytes
  // is also cut to per_read when that is above zero (the per-read limit the
  // connection's own time-out sets applies too).
  BoundedReader(Conn& conn, TimePoint until, uint64_t max_bytes,
                std::chrono::milliseconds per_read = {});

  // At most n more bytes from now on (never more than the total allows).
  void Allow(uint64_t n);
  // Fails with the time-out kind once the deadline has passed, and with a
  // plain error once the allowance is used up and more is asked for.
  Result<size_t> Read(std::span<char> buf) override;

  uint64_t Consumed() const { return consumed_; }
  // Which bound ended the reading, if one did.
  bool Expired() const { return expired_; }
  bool Exceeded() const { return exceeded_; }

 private:
  Conn& conn_;
  TimePoint until_;
  uint64_t max_bytes_;
  uint64_t allowed_;  // what the current allowance still lets through
  std::chrono::milliseconds per_read_;
  uint64_t consumed_ = 0;
  bool expired_ = false;
  bool exceeded_ = false;
};

}  // namespace orvella::net
