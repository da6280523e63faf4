// The message cache: lifetimes, what the retrievals hand out, and refresh
// passes that download with no lock held.
#include "app/messages/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "lib/log/diag_capture.h"
#include "testing/test_task.h"

namespace orvella::messages {
namespace {

using namespace std::chrono_literals;
using channel::testing::Eventually;
using channel::testing::Task;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Tests for MessageStore and MessageLifetime, driven by a fake clock the test moves by hand. Each
// test builds its own store, mostly with no refresh task, and drives RefreshExpired itself so that
// expiry is checked to the nanosecond. Gate, Task and Unblocked hold one refresh download open
// while another task uses the store, showing that no lock stays held across a download. The last
// tests run the real ticker and the process-wide store.
constexpr int64_t kBase = 1781570842;  // a Unix time in seconds

// A clock the test moves; safe to read from the refresh task.
class FakeClock {
 public:
  orvella::Clock Get() const {
    return [s = ns_] { return TimePoint(std::chrono::nanoseconds(s->load())); };
  }
  TimePoint Now() const { return Get()(); }
  void Advance(std::chrono::nanoseconds d) { ns_->fetch_add(d.count()); }

 private:
  // Starts at kBase seconds, so Ago and Time::Unix(kBase - s) agree on what now is.
  std::shared_ptr<std::atomic<int64_t>> ns_ = std::make_shared<std::atomic<int64_t>>(
      std::chrono::nanoseconds(std::chrono::seconds(kBase)).count());
};

// A date age before the clock's current time; a negative age gives a date ahead of now.
models::Time Ago(const FakeClock& clock, std::chrono::seconds age) {
  return models::Time::Unix(UnixSeconds(clock.Now()) - age.count());
}

// The sender is keyed by fp and the store's key becomes fp + "/" + name; text fills the one "text"
// component, and its length is what makes the flood test's messages heavy.
MessagePtr Msg(const std::string& fp, const std::string& name, models::Time date,
               bool is_public = false, const std::string& text = "") {
  auto m = std::make_shared<models::JSONMessage>();
  m->Name = name;
  m->Date = date;
  m->From = std::make_shared<models::JSONProfile>();
  m->From->Fingerprint = fp;
  m->Public = is_public;
  m->Components.emplace();
  (*m->Components)["text"] = std::make_shared<models::JSONComponent>();
  (*m->Components)["text"]->String = text;
  return m;
}

std::string TextOf(const MessagePtr& m) { return (*m->Components).at("text")->String; }

models::JSONProfile Profile(const std::string& name, const std::string& fp,
                            const std::string& alias) {
  models::JSONProfile p;
  p.Name = name;
  p.Fingerprint = fp;
  p.Alias = alias;
  return p;
}

// A zero refresh_period starts no refresh task, so only the test's own RefreshExpired calls run
// passes, and only at times it chooses.
MessageStore::Options NoTask(const FakeClock& clock) {
  MessageStore::Options o;
  o.refresh_period = std::chrono::nanoseconds::zero();
  o.clock = clock.Get();
  return o;
}

TEST(MessageLifetimeTest, FollowsTheFormula) {
  struct Case {
    int64_t age_minutes;
    int64_t lifetime;
  };
  // Each pair is {age in minutes, lifetime in minutes}. For age 0 the formula gives 4.46489 *
  // ln(1.56508) ≈ 1.99999, which truncates to 1; for age 1, 4.46489 * ln(3.13016) ≈ 5.09 gives 5.
  // Ages of -1 and below make m + 1 <= 0, so the lifetime is zero.
  const Case cases[] = {{0, 1},      {1, 5},       {2, 6},    {5, 9},     {10, 12},
                        {30, 17},    {60, 20},     {120, 23}, {1440, 34}, {10080, 43},
                        {43200, 49}, {525600, 60}, {-1, 0},   {-2, 0},    {-100000, 0}};
  FakeClock clock;
  for (const auto& c : cases) {
    auto date = Ago(clock, std::chrono::minutes(c.age_minutes));
    EXPECT_EQ(MessageLifetime(date, clock.Now()).count(), c.lifetime) << c.age_minutes;
  }
}

TEST(MessageLifetimeTest, TruncatesTheAgeTowardZero) {
  FakeClock clock;
  auto now = clock.Now();
  auto seconds = [&](int64_t s, int32_t nanos = 0) {
    // Time::Unix(kBase - s, nanos) lies nanos after the whole second; seconds(60, 1) is
    // 59.999999999 s before now, so its whole-minute age is 0, not 1.
    return models::Time::Unix(kBase - s, nanos);  // s seconds before now, then nanos later
  };
  EXPECT_EQ(MessageLifetime(seconds(59), now).count(), 1);     // 59 s: m = 0
  EXPECT_EQ(MessageLifetime(seconds(60), now).count(), 5);     // m = 1
  EXPECT_EQ(MessageLifetime(seconds(60, 1), now).count(), 1);  // 1 ns short of a minute
  EXPECT_EQ(MessageLifetime(seconds(-59), now).count(), 1);    // ahead, under a minute
  // Truncation toward zero makes anything under a minute ahead count as m = 0, while 60 s ahead
  // gives m = -1 and so m + 1 = 0, the no-lifetime case.
  EXPECT_EQ(MessageLifetime(seconds(-60), now).count(), 0);    // a minute ahead: m = -1
  EXPECT_EQ(MessageLifetime(seconds(-61, 999999999), now).count(), 0);
  // A default Time lies far in the past, so its age in minutes is huge and the logarithm still
  // yields only 94.
  EXPECT_EQ(MessageLifetime(models::Time{}, now).count(), 94);  // never dated: year 1
}

// A message is refreshed once its lifetime has passed, not before.
TEST(MessageStoreTest, RefreshesAMessageWhenItsLifetimeHasPassed) {
  struct Case {
    std::chrono::minutes age;
    std::chrono::minutes due;
  };
  // due is the lifetime for each age: 0 min lives 1, 5 min lives 9, a day lives 34, and a date two
  // minutes ahead lives 0.
  for (const Case& c :
       {Case{0min, 1min}, Case{5min, 9min}, Case{1440min, 34min}, Case{-2min, 0min}}) {
    FakeClock clock;
    MessageStore store(NoTask(clock));
    int calls = 0;
    auto m = Msg("aa", "m", Ago(clock, c.age));
    auto date = m->Date;
    store.AddMessage(m, [&calls, date]() -> Result<models::JSONMessage> {
      calls++;
      return *Msg("aa", "m", date);
    });
    clock.Advance(c.due);
    // Exactly at the expiry the record is still fresh; it becomes due only strictly after, which
    // the next 1 ns step shows.
    store.RefreshExpired(clock.Now());
    EXPECT_EQ(calls, 0) << c.age.count();
    clock.Advance(1ns);
    store.RefreshExpired(clock.Now());
    EXPECT_EQ(calls, 1) << c.age.count();
  }
}

TEST(MessageStoreTest, RetrievalsHandOutTheCachedMessages) {
  FakeClock clock;
  MessageStore store(NoTask(clock));
  EXPECT_EQ(store.LatestMessage(), TimePoint{});
  auto p1 = Msg("a", "p1", Ago(clock, 0s), true);
  auto p1_again = Msg("a", "p1", Ago(clock, 0s), true);
  auto q = Msg("a", "q", Ago(clock, 0s));
  auto p2 = Msg("b", "p2", Ago(clock, 0s), true);
  // A null updater is accepted when the test never lets a record expire into a refresh.
  store.AddMessage(p1, nullptr);
  store.AddMessage(q, nullptr);
  clock.Advance(1s);
  store.AddMessage(p2, nullptr);
  store.AddMessage(p1_again, nullptr);

  // Named keeps the newer record of a key; the public list has both.
  EXPECT_THAT(store.RetrieveAll(), UnorderedElementsAre(p1_again, q, p2));
  // p1 and p1_again share the key a/p1: named_ keeps only p1_again, while both were appended to
  // a's public list, so p1 stays retrievable there.
  EXPECT_THAT(store.RetrieveAllPublic(), UnorderedElementsAre(p1, p1_again, p2));
  EXPECT_THAT(store.RetrievePublic("a"), ElementsAre(p1, p1_again));
  EXPECT_THAT(store.RetrievePublic("b"), ElementsAre(p2));
  EXPECT_THAT(store.RetrievePublic("c"), IsEmpty());
  EXPECT_THAT(store.RetrieveAllPrivate(), ElementsAre(q));
  EXPECT_EQ(store.RetrieveMessage("a", "p1"), p1_again);
  EXPECT_EQ(store.RetrieveMessage("a", "nope"), nullptr);
  // The last two adds happened after the one-second step, so the latest time is the clock's
  // current one.
  EXPECT_EQ(store.LatestMessage(), clock.Now());

  store.AddProfile(Profile("Ann", "f1", "ann@x"), nullptr);
  // An empty fingerprint makes the alias the key; Ann has a fingerprint, so her alias finds
  // nothing.
  store.AddProfile(Profile("Bo", "", "bo@x"), nullptr);
  EXPECT_EQ(store.RetrieveProfile("f1")->Name, "Ann");
  EXPECT_EQ(store.RetrieveProfile("bo@x")->Name, "Bo");
  EXPECT_FALSE(store.RetrieveProfile("ann@x"));

  auto latest = store.LatestMessage();
  clock.Advance(1s);
  store.Invalidate();
  EXPECT_THAT(store.RetrieveAll(), IsEmpty());
  EXPECT_THAT(store.RetrieveAllPublic(), IsEmpty());
  EXPECT_THAT(store.RetrievePublic("a"), IsEmpty());
  EXPECT_FALSE(store.RetrieveProfile("f1"));
  // Invalidate empties the messages and profiles but keeps the time of the last add, even though
  // the clock has moved on.
  EXPECT_EQ(store.LatestMessage(), latest);
}

// Past its byte bound the store drops the oldest messages of the sender
// that holds the most, so one sender's flood pushes out its own first; a
// public message added twice counts twice until both records have gone.
TEST(MessageStoreTest, ASendersFloodPushesOutItsOwnMessagesFirst) {
  FakeClock clock;
  auto options = NoTask(clock);
  // A 64 KiB bound against 8 KiB texts: at most eight flood messages fit beside the friend's small
  // records.
  options.max_bytes = 64 << 10;
  MessageStore store(options);
  const std::string kilobytes(8 << 10, 'x');
  auto mine = Msg("friend", "hello", Ago(clock, 0s), false, "hi");
  auto notice = Msg("friend", "notice", Ago(clock, 0s), true, "news");
  store.AddMessage(mine, nullptr);
  store.AddMessage(notice, nullptr);
  // Added twice, notice sits twice in friend's public list and counts twice in friend's share.
  store.AddMessage(notice, nullptr);
  log::DiagnosticLines lines;
  std::vector<MessagePtr> flood;
  for (int i = 0; i < 20; ++i) {
    flood.push_back(Msg("stranger", "big" + std::to_string(i), Ago(clock, 0s), false, kilobytes));
    store.AddMessage(flood.back(), nullptr);
  }
  EXPECT_EQ(store.RetrieveMessage("friend", "hello"), mine);
  EXPECT_THAT(store.RetrievePublic("friend"), ElementsAre(notice, notice));
  EXPECT_EQ(store.RetrieveMessage("stranger", "big0"), nullptr);
  EXPECT_EQ(store.RetrieveMessage("stranger", "big19"), flood.back());
  // RetrieveAllPrivate holds the friend's private hello plus the stranger's surviving messages;
  // subtracting one leaves the stranger's count.
  size_t kept = store.RetrieveAllPrivate().size() - 1;
  EXPECT_GE(kept, 5u);
  // kept * 8 KiB <= 64 KiB, i.e. no more than eight flood messages survive, while at least five
  // show that eviction stopped near the bound.
  EXPECT_LE(kept * kilobytes.size(), options.max_bytes);
  auto taken = lines.Take();
  ASSERT_FALSE(taken.empty());
  // The last diagnostic line is the eviction report; the test checks only its start, which names
  // the bound in bytes.
  EXPECT_THAT(taken.back(), ::testing::StartsWith("The message cache holds more than 65536 bytes"));

  // A single message above the bound stays: the newest always does.
  store.Invalidate();
  auto huge = Msg("stranger", "huge", Ago(clock, 0s), false, std::string(128 << 10, 'y'));
  // Alone, the 128 KiB message is the newest record and is never evicted, even though it alone
  // exceeds the bound.
  store.AddMessage(huge, nullptr);
  EXPECT_THAT(store.RetrieveAll(), ElementsAre(huge));
}

TEST(MessageStoreTest, RefreshReplacesTheMessageAndItsLifetime) {
  FakeClock clock;
  MessageStore store(NoTask(clock));
  auto old = Msg("a", "m", Ago(clock, 0s), true, "old");
  int calls = 0;
  // The new version is a day old, so it lives 34 minutes.
  store.AddMessage(old, [&]() -> Result<models::JSONMessage> {
    calls++;
    // The refreshed version is dated a day before the refresh time, so its record gets the
    // 34-minute lifetime, counted from the refresh.
    return *Msg("a", "m", Ago(clock, 24h), true, "new");
  });
  auto latest = store.LatestMessage();
  // The first version was dated now, so its lifetime is 1 minute and two minutes later it is due.
  clock.Advance(2min);
  store.RefreshExpired(clock.Now());
  ASSERT_EQ(calls, 1);
  EXPECT_EQ(TextOf(store.RetrieveMessage("a", "m")), "new");
  ASSERT_EQ(store.RetrievePublic("a").size(), 1u);
  // The public list's entry is replaced too, not appended: a refresh swaps the record in place
  // rather than adding the message again.
  EXPECT_EQ(TextOf(store.RetrievePublic("a")[0]), "new");
  EXPECT_EQ(TextOf(old), "old");  // what a reader holds is not changed
  // A refresh is not an add, so LatestMessage keeps the time of the original AddMessage.
  EXPECT_EQ(store.LatestMessage(), latest);

  // Exactly 34 minutes after the refresh the new record is still fresh; one nanosecond more makes
  // it due.
  clock.Advance(34min);
  store.RefreshExpired(clock.Now());
  EXPECT_EQ(calls, 1);
  clock.Advance(1ns);
  store.RefreshExpired(clock.Now());
  EXPECT_EQ(calls, 2);
}

TEST(MessageStoreTest, FailedRefreshLeavesTheRecordAndIsTriedAgain) {
  log::DiagnosticLines lines;
  FakeClock clock;
  MessageStore store(NoTask(clock));
  auto m = Msg("a", "m", Ago(clock, 0s), false, "kept");
  int calls = 0;
  store.AddMessage(m, [&]() -> Result<models::JSONMessage> {
    calls++;
    return Fail("server gone");
  });
  clock.Advance(2min);
  auto tick = clock.Now();
  store.RefreshExpired(tick);
  EXPECT_EQ(store.RetrieveMessage("a", "m"), m);
  EXPECT_EQ(TextOf(m), "kept");
  auto got = lines.Take();
  // One pass over one expired, failing message writes four lines: the pass start with the tick,
  // the key about to be updated, the time taken, and the error text.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "Updater is Running " + log::FormatTime(tick));
  EXPECT_EQ(got[1], "[CHECKING] about to update a message a/m");
  EXPECT_THAT(got[2], ::testing::MatchesRegex(R"(\[CHECKING\] \S+s to update a message)"));
  EXPECT_EQ(got[3], "Uh oh, got an error updating a message server gone");

  // The failed record kept its old expiry, which still lies in the past, so the very next pass at
  // the same time tries again.
  store.RefreshExpired(clock.Now());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(store.RetrieveMessage("a", "m"), m);
}

TEST(MessageStoreTest, RefreshesProfilesAfterTheirLife) {
  log::DiagnosticLines lines;
  FakeClock clock;
  auto options = NoTask(clock);
  options.profile_life = 5min;
  MessageStore store(options);
  int calls = 0;
  bool fail = false;
  store.AddProfile(Profile("Ann", "f1", "ann@x"), [&]() -> Result<models::JSONProfile> {
    calls++;
    if (fail) return Fail("no profile");
    return Profile("Ann " + std::to_string(calls), "f1", "ann@x");
  });
  // profile_life is counted from AddProfile; at exactly five minutes the profile is still fresh.
  clock.Advance(5min);
  store.RefreshExpired(clock.Now());
  EXPECT_EQ(calls, 0);
  clock.Advance(1ns);
  store.RefreshExpired(clock.Now());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(store.RetrieveProfile("f1")->Name, "Ann 1");

  // Five minutes more from the refresh; a failure keeps the profile.
  fail = true;
  // The successful refresh restarted the five minutes, so 5 min + 1 ns after it the profile is due
  // once more.
  clock.Advance(5min + 1ns);
  lines.Take();
  store.RefreshExpired(clock.Now());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(store.RetrieveProfile("f1")->Name, "Ann 1");
  EXPECT_THAT(lines.Take(),
              ::testing::Contains("Uh oh, got an error updating a message no profile"));
}

// A refresh function that waits until the test lets it go.
struct Gate {
  // entered has room for one value, so TrySend never blocks even when a second download reaches
  // the gate; release has none, so Recv waits until the test closes it.
  channel::Channel<bool> entered{1};
  channel::Channel<bool> release{0};

  template <typename T>
  std::function<Result<T>()> Wait(T result) {
    // The lambda captures the channels, not the Gate, so the function stays usable in the store
    // after the Gate's scope ends.
    return [entered = entered, release = release, result]() -> Result<T> {
      entered.TrySend(true);
      release.Recv();  // until closed
      return result;
    };
  }
  // Times out after kHang rather than hanging the test when no download ever starts.
  bool Entered() { return entered.RecvFor(channel::testing::kHang).has_value(); }
};

// Runs `fn` on a task of its own and requires it to finish: it would hang if
// the stuck refresh held a lock it needs.
void Unblocked(const std::function<void()>& fn) {
  Task t(fn);
  EXPECT_TRUE(t.DoneWithin(std::chrono::milliseconds(5000))) << "blocked by the refresh";
}

TEST(MessageStoreTest, StuckMessageRefreshLeavesTheCacheUsable) {
  FakeClock clock;
  auto store = std::make_shared<MessageStore>(NoTask(clock));
  Gate gate;
  store->AddMessage(Msg("a", "m", Ago(clock, 0s)),
                    gate.Wait(*Msg("a", "m", Ago(clock, 0s), false, "refreshed")));
  clock.Advance(2min);
  // The pass runs on its own task and blocks inside the download; gate.Entered below proves it is
  // there before the store is used.
  Task pass([store, t = clock.Now()] { store->RefreshExpired(t); });
  ASSERT_TRUE(gate.Entered());

  auto replacement = Msg("a", "m", Ago(clock, 0s), false, "replacement");
  Unblocked([&] {
    // Every call below must return while the download is stuck; each would hang here if
    // RefreshExpired held lock_ or profile_lock_ across the updater.
    store->AddMessage(Msg("b", "x", Ago(clock, 0s), true), nullptr);
    EXPECT_EQ(store->RetrieveAll().size(), 2u);
    EXPECT_EQ(store->RetrievePublic("b").size(), 1u);
    EXPECT_EQ(store->RetrieveAllPrivate().size(), 1u);
    EXPECT_NE(store->RetrieveMessage("a", "m"), nullptr);
    (void)store->LatestMessage();
    store->AddProfile(Profile("Ann", "f1", "ann@x"), nullptr);
    EXPECT_TRUE(store->RetrieveProfile("f1"));
    // The key now holds another record: the download in flight is stale.
    store->AddMessage(replacement, nullptr);
  });
  gate.release.Close();
  ASSERT_TRUE(pass.DoneWithin(channel::testing::kHang));
  // The download's result was for the record that replacement superseded, so the pass discards it
  // and replacement stays.
  EXPECT_EQ(store->RetrieveMessage("a", "m"), replacement);
}

TEST(MessageStoreTest, ResultOfARefreshAfterInvalidateIsDropped) {
  FakeClock clock;
  auto store = std::make_shared<MessageStore>(NoTask(clock));
  Gate gate;
  store->AddMessage(Msg("a", "m", Ago(clock, 0s)), gate.Wait(*Msg("a", "m", Ago(clock, 0s))));
  store->AddProfile(Profile("Ann", "f1", ""), gate.Wait(Profile("Ann 2", "f1", "")));
  // Ten minutes expires both the message (lifetime 1 minute) and the profile (5-minute default),
  // so either download may block the pass.
  clock.Advance(10min);
  Task pass([store, t = clock.Now()] { store->RefreshExpired(t); });
  ASSERT_TRUE(gate.Entered());
  Unblocked([&] { store->Invalidate(); });
  gate.release.Close();
  ASSERT_TRUE(pass.DoneWithin(channel::testing::kHang));
  // Invalidate removed the records the downloads were for, so neither result is stored once the
  // gate opens.
  EXPECT_THAT(store->RetrieveAll(), IsEmpty());
  EXPECT_FALSE(store->RetrieveProfile("f1"));
}

TEST(MessageStoreTest, StuckProfileRefreshLeavesTheCacheUsable) {
  FakeClock clock;
  auto store = std::make_shared<MessageStore>(NoTask(clock));
  Gate gate;
  store->AddProfile(Profile("Ann", "f1", "ann@x"), gate.Wait(Profile("Ann 2", "f1", "ann@x")));
  // Six minutes passes the default five-minute profile life; with no messages cached, the
  // profile's download is the one that blocks.
  clock.Advance(6min);
  Task pass([store, t = clock.Now()] { store->RefreshExpired(t); });
  ASSERT_TRUE(gate.Entered());
  Unblocked([&] {
    // While its refresh is stuck, the old profile is still served.
    EXPECT_EQ(store->RetrieveProfile("f1")->Name, "Ann");
    store->AddProfile(Profile("Bo", "f2", "bo@x"), nullptr);
    store->AddMessage(Msg("a", "m", Ago(clock, 0s)), nullptr);
    EXPECT_EQ(store->RetrieveAll().size(), 1u);
  });
  gate.release.Close();
  ASSERT_TRUE(pass.DoneWithin(channel::testing::kHang));
  EXPECT_EQ(store->RetrieveProfile("f1")->Name, "Ann 2");
}

// A message's refresh translates it again, which reads and adds profiles
// and may read the cache: the pass must not deadlock on itself.
TEST(MessageStoreTest, RefreshFunctionMayUseTheStore) {
  FakeClock clock;
  auto store = std::make_shared<MessageStore>(NoTask(clock));
  // A raw pointer, since a shared_ptr captured in a function the store owns would keep the store
  // alive through its own member.
  MessageStore* s = store.get();  // not owned: the store owns this function
  store->AddMessage(Msg("a", "m", Ago(clock, 0s)), [s, &clock]() -> Result<models::JSONMessage> {
    s->AddProfile(Profile("Ann", "a", ""), nullptr);
    (void)s->RetrieveProfile("a");
    (void)s->RetrieveAll();
    // This add happens during the pass, with the record for a/m still in place; it uses another
    // key so it does not make the download's result stale.
    s->AddMessage(Msg("a", "other", Ago(clock, 0s)), nullptr);
    return *Msg("a", "m", Ago(clock, 0s), false, "again");
  });
  clock.Advance(2min);
  Unblocked([&] { store->RefreshExpired(clock.Now()); });
  EXPECT_EQ(TextOf(store->RetrieveMessage("a", "m")), "again");
  // a/m holds the refreshed version and a/other was added from inside the updater, giving two
  // messages.
  EXPECT_EQ(store->RetrieveAll().size(), 2u);
}

TEST(MessageStoreTest, RefreshTaskRunsOnItsTicker) {
  log::DiagnosticLines lines;
  FakeClock clock;
  auto options = NoTask(clock);
  // A 2 ms ticker starts the real refresh task on the fake clock.
  options.refresh_period = 2ms;
  auto store = std::make_unique<MessageStore>(options);
  auto calls = std::make_shared<std::atomic<int>>(0);
  // Dated two minutes ahead: due at once.
  store->AddMessage(Msg("a", "m", Ago(clock, -2min)),
                    [calls, &clock]() -> Result<models::JSONMessage> {
                      calls->fetch_add(1);
                      // Each refreshed version is again dated two minutes ahead of the fake clock,
                      // so its lifetime is zero and it expires at the moment of the refresh.
                      return *Msg("a", "m", Ago(clock, -2min));
                    });
  clock.Advance(1ns);
  // Each pass makes it due again once the clock has moved on.
  EXPECT_TRUE(Eventually([&] {
    // A nanosecond step puts the clock past that expiry, so the next tick refreshes the message
    // again.
    clock.Advance(1ns);
    return calls->load() >= 2;
  }));
  // The destructor stops and joins the refresh task; running it on a Task bounds how long the test
  // waits for that.
  Task stop([&store] { store.reset(); });
  EXPECT_TRUE(stop.DoneWithin(channel::testing::kHang));
  auto got = lines.Take();
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got[0].starts_with("Updater is Running ")) << got[0];
}

// majorStore returns a reference to the same store on every call.
TEST(MessageStoreTest, MajorStoreIsOneStore) { EXPECT_EQ(&majorStore(), &majorStore()); }

}  // namespace
}  // namespace orvella::messages
