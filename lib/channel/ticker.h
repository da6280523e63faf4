// A periodic ticker after Go's time.Ticker: ticks arrive on a channel with
// room for one, and ticks that come while the receiver is busy are dropped.
#pragma once

#include <chrono>
#include <thread>

#include "lib/base/mutex.h"
#include "lib/channel/channel.h"

namespace orvella::channel {

class Ticker {
 public:
  using Tick = std::chrono::system_clock::time_point;

  // Starts ticking at once; the first tick comes one period from now. A
  // period that is not positive aborts the running task (a programming error).
  explicit Ticker(std::chrono::nanoseconds period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Each tick carries the wall-clock time it was sent.
  const Channel<Tick>& Ticks() const { return ticks_; }
  std::chrono::nanoseconds Period() const { return period_; }

  // Stops further ticks and returns once the ticking thread has ended; a tick
  // already waiting stays in the channel. Harmless when repeated.
  void Stop();

 private:
  void Loop();

  const std::chrono::nanoseconds period_;
  Channel<Tick> ticks_{1};
  Mutex mu_;
  CondVar cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  Mutex join_mu_;
  std::thread thread_ GUARDED_BY(join_mu_);
};

}  // namespace orvella::channel
