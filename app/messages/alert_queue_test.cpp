#include "app/messages/alert_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dap/listing.h"

namespace orvella::messages {
namespace {

using namespace std::chrono_literals;
using Time = AlertQueue::Time;

const Time kStart = Time{} + 1000h;  // the fake clock's first reading

AlertQueue::Alert Alert(const std::string& sender, const std::string& name,
                        const std::string& location, bool known = false) {
  AlertQueue::Alert a;
  a.sender = sender;
  a.name = name;
  a.location = location;
  a.known = known;
  return a;
}

AlertQueue::Limits Small() {
  AlertQueue::Limits l;
  l.max_alerts = 80;
  l.max_bytes = 1 << 20;
  l.retry_first = 10s;
  l.retry_most = 40s;
  l.retry_for = 100s;
  return l;
}

// Takes every alert due at now, one pass, and hands each to done.
std::vector<std::string> TakeAll(AlertQueue& q, Time now) {
  std::vector<std::string> out;
  uint64_t pass = q.NewPass();
  while (auto a = q.Take(pass, now)) {
    out.push_back(a->sender + "/" + a->name);
    q.Done(*a);
  }
  return out;
}

TEST(AlertQueueTest, AFailedAlertWaitsPausesThatDoubleUntilItsTimeIsUp) {
  AlertQueue q(Small());
  ASSERT_EQ(q.Add(Alert("s", "m", "far@t")), AlertQueue::Added::kQueued);
  Time now = kStart;
  std::vector<std::chrono::seconds> waited;
  Time failed_at = now;
  bool kept = true;
  while (kept) {
    uint64_t pass = q.NewPass();
    auto a = q.Take(pass, now);
    if (!a) {
      now += 1s;
      continue;
    }
    waited.push_back(std::chrono::duration_cast<std::chrono::seconds>(now - failed_at));
    failed_at = now;
    kept = q.Failed(std::move(*a), pass, now);
    // Not again in the same pass, nor before its pause.
    EXPECT_FALSE(q.Take(pass, now + 1h));
  }
  // At once, then 10, 20, 40, 40 s: given up once 100 s have passed.
  EXPECT_EQ(waited, (std::vector<std::chrono::seconds>{0s, 10s, 20s, 40s, 40s}));
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_EQ(q.InFlight(), 0);
}

TEST(AlertQueueTest, OneServersFloodLeavesRoomForOthersAndForKnownSenders) {
  AlertQueue q(Small());
  // Strangers hold 3/4 of 80 alerts, one server 1/8 of that: 7.
  int queued = 0;
  for (int i = 0; i < 100; ++i) {
    queued +=
        q.Add(Alert("stranger" + std::to_string(i), "m", "flood@t")) == AlertQueue::Added::kQueued;
  }
  EXPECT_EQ(queued, 7);
  // Other strangers' servers until the strangers' room is full.
  int others = 0;
  for (int i = 0; i < 100; ++i) {
    others += q.Add(Alert("other" + std::to_string(i), "m", "s" + std::to_string(i % 20) + "@t")) ==
              AlertQueue::Added::kQueued;
  }
  EXPECT_EQ(queued + others, 60);
  EXPECT_EQ(q.Add(Alert("one-more", "m", "new@t")), AlertQueue::Added::kNoRoom);
  // The user's correspondents still find room, up to the whole queue.
  EXPECT_EQ(q.Add(Alert("friend", "m", "flood@t", true)), AlertQueue::Added::kQueued);
  EXPECT_EQ(q.Add(Alert("friend", "m", "flood@t", true)), AlertQueue::Added::kKnown);
  for (int i = 0; i < 30; ++i) q.Add(Alert("friend" + std::to_string(i), "m", "x@t", true));
  EXPECT_EQ(q.Size(), 80u);
  EXPECT_EQ(q.Add(Alert("friend-late", "m", "x@t", true)), AlertQueue::Added::kNoRoom);
}

TEST(AlertQueueTest, BytesAreBoundedAsWellAsAlerts) {
  AlertQueue::Limits l = Small();
  l.max_bytes = 64 << 10;
  AlertQueue q(l);
  // 6 KiB names: one server's share of the strangers' bytes is 6 KiB.
  const std::string big(6 << 10, 'n');
  EXPECT_EQ(q.Add(Alert("a", big, "flood@t")), AlertQueue::Added::kNoRoom);
  EXPECT_EQ(q.Add(Alert("a", "small", "flood@t")), AlertQueue::Added::kQueued);
  EXPECT_LE(q.Bytes(), l.max_bytes);
}

TEST(AlertQueueTest, KnownSendersComeFirstAndStrangersTakeTurnsByServer) {
  AlertQueue q(Small());
  for (int i = 0; i < 4; ++i) q.Add(Alert("flood" + std::to_string(i), "m", "flood@t"));
  q.Add(Alert("quiet", "m", "quiet@t"));
  q.Add(Alert("friend", "m", "f@t", true));
  auto order = TakeAll(q, kStart);
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(order[0], "friend/m");
  EXPECT_EQ(order[1], "flood0/m");
  EXPECT_EQ(order[2], "quiet/m");  // the other server's turn
}

TEST(AlertQueueTest, ManyNamesOfOneServerShareItsTwoPlaces) {
  AlertQueue q(Small());
  for (int i = 0; i < 16; ++i) {
    q.Add(Alert("s" + std::to_string(i), "m", "alias" + std::to_string(i) + "@t"));
  }
  q.Add(Alert("friend", "m", "home@t", true));
  const uint64_t pass = q.NewPass();
  std::vector<AlertQueue::Alert> running;
  // The friend's first, then strangers' names: each resolves to one server.
  while (auto a = q.Take(pass, kStart)) {
    if (a->known) {
      ASSERT_TRUE(q.Occupy(*a, "home", pass, kStart));
    } else if (!q.Occupy(*a, "holding", pass, kStart)) {
      continue;  // put back: that server holds its two places
    }
    running.push_back(std::move(*a));
  }
  int holding = 0;
  for (const auto& a : running) holding += a.server == "holding";
  EXPECT_EQ(holding, 2);
  EXPECT_EQ(running.size(), 3u);
  EXPECT_EQ(q.InFlight(), 3);
  // Once resolved, the names count with their server: the next pass does not
  // even take them while its places are held.
  const uint64_t next = q.NewPass();
  auto again = q.Take(next, kStart + 2s);
  EXPECT_FALSE(again) << again->sender;
  for (const auto& a : running) q.Done(a);
  EXPECT_EQ(q.InFlight(), 0);
}

// Profiles, refreshes and public lists take a server's places as its
// alerts do: one count of connections per server, whoever asks.
TEST(AlertQueueTest, OtherDownloadsShareTheServersPlacesWithItsAlerts) {
  AlertQueue q(Small());
  q.Add(Alert("s", "m", "holding@t"));
  const uint64_t pass = q.NewPass();
  auto a = q.Take(pass, kStart);
  ASSERT_TRUE(a);
  ASSERT_TRUE(q.Occupy(*a, "holding", pass, kStart));
  // One place left there, and none counted against the total.
  EXPECT_TRUE(q.TakeServerPlace("holding"));
  EXPECT_FALSE(q.TakeServerPlace("holding"));
  EXPECT_EQ(q.Busy("holding"), 2);
  EXPECT_EQ(q.InFlight(), 1);
  EXPECT_TRUE(q.TakeServerPlace("other"));
  // An alert of that server is not taken while a profile holds its place.
  q.Done(*a);
  q.Add(Alert("s", "n", "holding@t"));
  EXPECT_TRUE(q.TakeServerPlace("holding"));
  EXPECT_FALSE(q.Take(q.NewPass(), kStart + 2s));
  q.FreeServerPlace("holding");
  q.FreeServerPlace("holding");
  EXPECT_EQ(q.Busy("holding"), 0);
  EXPECT_TRUE(q.Take(q.NewPass(), kStart + 2s));
  q.FreeServerPlace("other");
  EXPECT_EQ(q.Busy("other"), 0);
}

TEST(AlertQueueTest, AnAlertItsServerSaysIsGoneIsNotQueuedAgain) {
  AlertQueue q(Small());
  auto a = Alert("s", "m", "x@t");
  a.alerted_at = 5;
  q.Add(a);
  const uint64_t pass = q.NewPass();
  auto taken = q.Take(pass, kStart);
  ASSERT_TRUE(taken);
  q.Done(*taken, /*gone=*/true);
  EXPECT_EQ(q.Add(a), AlertQueue::Added::kKnown);
  a.alerted_at = 6;  // a later alert of the same name
  EXPECT_EQ(q.Add(a), AlertQueue::Added::kQueued);
}

TEST(ListingPointsTest, APointNeverMovesPastWhatWasLeftOutAndAFullQueueIsNotReadAgainEachPass) {
  ListingPoints p(ListingPoints::Pause{10s, 40s});
  Time now = kStart;
  // A pass that read everything moves the point to where it reached.
  auto s = p.Begin(0, now);
  EXPECT_TRUE(s.from_point);
  EXPECT_EQ(s.since, 0u);
  p.End(s, 100, std::nullopt, now);
  EXPECT_EQ(p.Point(), 100u);

  // A pass that left alerts out of the page that began at 100: the point
  // stays there, and the next passes read only what is new.
  s = p.Begin(100, now);
  p.End(s, 200, 100, now);
  EXPECT_EQ(p.Point(), 100u);
  now += 1s;
  s = p.Begin(100, now);
  EXPECT_FALSE(s.from_point);
  EXPECT_EQ(s.since, 200u);
  p.End(s, 210, std::nullopt, now);
  EXPECT_EQ(p.Point(), 100u);  // what was left out is still after it

  // The catch-up comes after its pause, from the point.
  now = kStart + 10s;
  s = p.Begin(100, now);
  EXPECT_TRUE(s.from_point);
  EXPECT_EQ(s.since, 100u);
  p.End(s, 220, 100, now);  // still no room: the next pause is longer
  now += 15s;
  EXPECT_FALSE(p.Begin(100, now).from_point);
  now += 10s;
  s = p.Begin(100, now);
  ASSERT_TRUE(s.from_point);
  p.End(s, 230, std::nullopt, now);  // room at last: read whole
  EXPECT_EQ(p.Point(), 230u);
  EXPECT_TRUE(p.Begin(230, now).from_point);

  // A failed pass (nothing reached) moves nothing.
  s = p.Begin(230, now);
  p.End(s, std::nullopt, std::nullopt, now);
  EXPECT_EQ(p.Point(), 230u);
  // Asked from earlier, a pass lists from there.
  EXPECT_EQ(p.Begin(7, now).since, 7u);
}

TEST(ListingPointsTest, CursorsAreOrderedWithSecondsAndMadePlainForAnotherServer) {
  ListingPoints p;
  const uint64_t in_second = dap::EncodeListingCursor({500, 3});
  p.End(p.Begin(0, kStart), in_second, std::nullopt, kStart);
  EXPECT_EQ(p.Point(), in_second);
  p.End(p.Begin(0, kStart), 400, std::nullopt, kStart);  // an older plain second
  EXPECT_EQ(p.Point(), in_second);
  p.End(p.Begin(0, kStart), 500, std::nullopt, kStart);  // all of second 500
  EXPECT_EQ(p.Point(), 500u);
  p.End(p.Begin(0, kStart), dap::EncodeListingCursor({600, 1}), std::nullopt, kStart);
  p.MakePlain();
  EXPECT_EQ(p.Point(), 599u);
}

}  // namespace
}  // namespace orvella::messages
