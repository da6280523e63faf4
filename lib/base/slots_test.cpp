#include "lib/base/slots.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace orvella {
namespace {

// Places are handed out up to the bound, come back exactly once however a
// slot is moved, and many takers at once never hold more than the bound.
TEST(Slots, HoldAtMostTheBoundAndGiveEachPlaceBackOnce) {
  Slots slots(2);
  Slots::Slot a = slots.Take(), b = slots.Take(), c = slots.Take();
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_FALSE(c);
  EXPECT_EQ(slots.InUse(), 2u);
  Slots::Slot moved = std::move(a);
  EXPECT_FALSE(a);
  EXPECT_EQ(slots.InUse(), 2u);
  moved = std::move(c);  // an empty slot in place of a held one gives that place back
  EXPECT_EQ(slots.InUse(), 1u);
  {
    Slots::Slot again = slots.Take();
    EXPECT_TRUE(again);
  }
  EXPECT_EQ(slots.InUse(), 1u);

  Slots many(3);
  std::atomic<size_t> most{0};
  std::vector<std::thread> takers;
  for (int t = 0; t < 8; ++t) {
    takers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        Slots::Slot s = many.Take();
        size_t now = many.InUse(), seen = most.load();
        while (s && now > seen && !most.compare_exchange_weak(seen, now)) {
        }
      }
    });
  }
  for (auto& t : takers) t.join();
  EXPECT_LE(most.load(), 3u);
  EXPECT_EQ(many.InUse(), 0u);
}

}  // namespace
}  // namespace orvella
