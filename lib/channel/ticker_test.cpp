/*
 * Tests Ticker: ticks arrive in order on a one-slot channel, at most a few wait while nobody
 * receives, Stop returns promptly and may be repeated, and a period that is not positive throws
 * TaskAbort.
 */
#include "lib/channel/ticker.h"

#include <gtest/gtest.h>

#include <memory>

#include "lib/base/result.h"
#include "testing/test_task.h"

namespace orvella::channel {
namespace {

using namespace std::chrono_literals;
using testing::kHang;
using testing::Task;

TEST(Ticker, TicksInOrder) {
  Ticker ticker(2ms);
  EXPECT_EQ(ticker.Ticks().Capacity(), 1u);
  Ticker::Tick last{};
  for (int i = 0; i < 3; ++i) {
    auto tick = ticker.Ticks().RecvFor(kHang);
    ASSERT_TRUE(tick) << "no tick " << i;
    EXPECT_GE(*tick, last);
    last = *tick;
  }
}

TEST(Ticker, DropsTicksWhileTheReceiverIsBusy) {
  Ticker ticker(10ms);
  std::this_thread::sleep_for(400ms);  // about forty periods without receiving
  int waiting = 0;
  while (ticker.Ticks().TryRecv()) ++waiting;
  // One tick waited; another may come while draining on a loaded machine.
  EXPECT_GE(waiting, 1);
  EXPECT_LE(waiting, 4);
}

// With a one-hour period the ticking thread sits in WaitUntil. Stop's notify must end that wait at
// once, and Stop returning inside another task shows that the join completed.
TEST(Ticker, StopEndsTicksWithoutWaitingForAPeriod) {
  auto ticker = std::make_shared<Ticker>(1h);
  Task stopper([ticker] { ticker->Stop(); });
  ASSERT_TRUE(stopper.DoneWithin(kHang)) << "Stop slept through the period";
  ticker->Stop();  // again: harmless

  Ticker fast(1ms);
  ASSERT_TRUE(fast.Ticks().RecvFor(kHang));
  fast.Stop();
  fast.Ticks().TryRecv();  // one may have been waiting
  EXPECT_EQ(fast.Ticks().RecvFor(30ms), std::nullopt) << "a tick came after Stop";
}

TEST(Ticker, RefusesAPeriodThatIsNotPositive) {
  EXPECT_THROW(Ticker(0ns), TaskAbort);
  EXPECT_THROW(Ticker(-1s), TaskAbort);
}

}  // namespace
}  // namespace orvella::channel
