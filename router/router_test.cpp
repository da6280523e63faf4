/*
 * Tests the router against trackers run in the process. It covers aliases that fail without
 * contact, the length bound, what the shared cache keeps and for how long, tracker order, redirect
 * checks and their limit, registration, SRV resolution, and one Router shared by threads. Most
 * checks count tracker connections to tell a query from a cache hit.
 */
#include "router/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/log/diag.h"
#include "lib/log/diag_capture.h"
#include "lib/net/tcp.h"
#include "tarnpost/errors/errors.h"
#include "tarnpost/message/exchange.h"
#include "tarnpost/tracker/location.h"
#include "testing/dns_responder.h"
#include "testing/memory_tracker.h"

namespace orvella::router {
namespace {

using namespace std::chrono_literals;
using tarnpost::routing::Redirect;
using tarnpost::tracker::testing::DnsResponder;
using tarnpost::tracker::testing::NewIdentity;
using tarnpost::tracker::testing::PutRegistration;
using tarnpost::tracker::testing::RunningTracker;
using tarnpost::tracker::testing::Watchdog;

// A tracker that refuses every registration with an "ERR" of code 1.
class RefusingTracker {
 public:
  // Binds a loopback port chosen by the system. For each accepted connection it reads one message
  // and answers with an error of code 1 carrying the given text; the loop ends when Accept yields
  // nothing.
  explicit RefusingTracker(std::string text) : text_(std::move(text)), key_(NewIdentity()) {
    listener_ = std::move(*net::Listener::Listen("127.0.0.1", 0));
    thread_ = std::thread([this] {
      while (auto conn = listener_->Accept()) {
        ++connections_;
        (void)(*conn)->SetTimeout(10s);
        (void)tarnpost::message::ReadMessageFromConnection(**conn);
        (void)tarnpost::errors::CreateError(1, text_, key_->Address).Send(*key_, **conn);
      }
    });
  }
  // Closing the listener first ends the accept loop; joining before that would wait forever.
  ~RefusingTracker() {
    listener_->Close();
    thread_.join();
  }
  std::string URL() const { return "127.0.0.1:" + std::to_string(listener_->Port()); }
  int Connections() const { return connections_; }

 private:
  std::string text_;
  std::shared_ptr<tarnpost::identity::Identity> key_;
  std::unique_ptr<net::Listener> listener_;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A port where nobody listens.
std::string DeadURL() {
  // Port 0 lets the system pick a port that is free at this moment.
  auto l = net::Listener::Listen("127.0.0.1", 0);
  std::string url = "127.0.0.1:" + std::to_string((*l)->Port());
  return url;  // closed on return
}

class RouterTest : public ::testing::Test {
 protected:
  // The cache is shared by the whole process; every test uses fresh
  // identities, so their keys do not meet.
  Watchdog watchdog_{120s};
  RunningTracker tracker_;
  Router router_{};

  void SetUp() override { router_.Origin = NewIdentity(); }
  std::string At(const std::string& user) const { return user + "@" + tracker_.URL(); }
  int Connections() { return tracker_.Store().Connections(); }
};

TEST_F(RouterTest, AliasesWithoutTrackerAskNobody) {
  struct Case {
    std::string alias;
    std::string error;
  };
  // Each case fails in lookupAlias before any tracker is built: an empty alias, no "@", or more
  // than one.
  const Case cases[] = {
      {"", "Can't lookup nothing."},
      {"bob", "Can't use lookup router without tracker address."},
      {"bob@" + tracker_.URL() + "@x", "Can't use lookup router without tracker address."},
  };
  for (const Case& tc : cases) {
    auto found = router_.LookupAlias(tc.alias, "MAIL");
    ASSERT_FALSE(found) << tc.alias;
    EXPECT_EQ(found.error().text, tc.error);
  }
  EXPECT_EQ(Connections(), 0);
}

TEST_F(RouterTest, NamesLongerThanAnAliasCanBeAskNobody) {
  const std::string refused =
      "Can't look up a name longer than " + std::to_string(kMaxAliasBytes) + " bytes.";
  // The longest alias there can be at this tracker is looked up.
  const std::string longest(kMaxAliasBytes - 1 - tracker_.URL().size(), 'u');
  auto eve = NewIdentity("eve.test:1");
  PutRegistration(tracker_.Store(), *eve, longest);
  auto found = router_.LookupAlias(At(longest), "MAIL");
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ((*found)->String(), eve->Address->String());
  EXPECT_EQ(Connections(), 1);

  PutRegistration(tracker_.Store(), *eve, longest + "u");
  router_.TrackerList = {tracker_.URL()};
  const std::string past(kMaxAliasBytes + 1, 'f');
  // The length check runs on the whole string before the cache or the "/" is looked at. One byte
  // over, "/" with 325 bytes (326 in all), and a 1 MiB string are all refused.
  for (const std::string& alias : {At(longest + "u"), "/" + past, std::string(1 << 20, 'x')}) {
    SCOPED_TRACE(alias.size());
    auto none = router_.LookupAlias(alias, "MAIL");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text, refused);
  }
  // Lookup checks the fingerprint's own length, 325 bytes, even though the tracker list would now
  // let it ask.
  EXPECT_EQ(router_.Lookup(past, "MAIL").error().text, refused);
  EXPECT_EQ(Connections(), 1);

  // Nor is an alias registered that nobody could look up.
  Status registered = router_.Register(*NewIdentity("eve.test:2"), longest + "u", {});
  // Register adds "@" and the entry, so the name is 325 bytes; with only one tracker, the length
  // error is the last failure.
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().text, "All registration failed. Last Error: " + refused);
  EXPECT_EQ(Connections(), 1);
  // The alias one byte shorter fits exactly and is registered.
  EXPECT_TRUE(router_.Register(*NewIdentity("eve.test:3"), longest, {}));
}

// A tracker may answer with a registration of any size; what the cache keeps
// of such answers stays within its bound, the latest kept.
TEST_F(RouterTest, LargeAnswersKeepTheCacheWithinItsBytes) {
  const size_t before = routeCache.Bytes();
  // Each lookup stores the address under the alias key and the fingerprint key, and each store
  // counts the 1 MiB location, so n lookups count about twice the byte bound.
  const int n = static_cast<int>(cache::kDefaultMaxBytes / (1 << 20));  // twice the bound, counted
  auto big = NewIdentity(std::string(1 << 20, 'l') + ":1");
  std::string last;
  for (int i = 0; i < n; ++i) {
    // Each registration under a new name, asked for at once.
    last = "big" + std::to_string(i);
    PutRegistration(tracker_.Store(), *big, last);
    auto found = router_.LookupAlias(At(last), "MAIL");
    ASSERT_TRUE(found) << found.error().text;
    ASSERT_LE(routeCache.Bytes(), cache::kDefaultMaxBytes);
    if (i == 0) {
      EXPECT_GE(routeCache.Bytes(), before + (2 << 20));
    }
  }
  EXPECT_FALSE(routeCache.Get(At("big0") + ":MAIL").value.has_value());
  const int asked = Connections();
  // The latest entry is still kept, so no connection is added.
  EXPECT_TRUE(router_.LookupAlias(At(last), "MAIL"));
  EXPECT_EQ(Connections(), asked);
}

TEST_F(RouterTest, RepeatedLookupsComeFromTheCache) {
  auto alice = NewIdentity("alice.test:1");
  PutRegistration(tracker_.Store(), *alice, "alice");
  const std::string fp = alice->Address->String();

  auto first = router_.LookupAlias(At("alice"), "MAIL");
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ((*first)->Alias, At("alice"));
  EXPECT_EQ(Connections(), 1);

  // By alias again, by fingerprint, and by "/" and fingerprint: no tracker asked,
  // although the router knows no tracker to ask by fingerprint.
  for (const std::string& again : {At("alice"), "/" + fp}) {
    auto hit = router_.LookupAlias(again, "MAIL");
    ASSERT_TRUE(hit) << again;
    EXPECT_EQ(*hit, *first);
  }
  auto by_fp = router_.Lookup(fp, "MAIL");
  ASSERT_TRUE(by_fp);
  EXPECT_EQ(*by_fp, *first);
  EXPECT_EQ(Connections(), 1);
  // The "/" form itself is never a key.
  EXPECT_TRUE(routeCache.Get("/" + fp + ":MAIL").expired);

  // Another lookup type is another entry.
  router_.TrackerList = {tracker_.URL()};
  // The "TX" key is new, so the tracker now listed is asked, making the second connection.
  auto tx = router_.Lookup(fp, "TX");
  ASSERT_TRUE(tx);
  EXPECT_EQ(Connections(), 2);

  // Failures are not kept.
  EXPECT_FALSE(router_.LookupAlias(At("nobody"), "MAIL"));
  EXPECT_FALSE(router_.LookupAlias(At("nobody"), "MAIL"));
  // Both failed lookups asked the tracker, taking the count from 2 to 4.
  EXPECT_EQ(Connections(), 4);
}

TEST_F(RouterTest, EntriesStayFreshForExactlyTheTTL) {
  auto bob = NewIdentity("bob.test:1");
  PutRegistration(tracker_.Store(), *bob, "bob");
  ManualClock clock;
  routeCache.SetClock(clock.AsClock());
  // Declared after the clock, so it runs first at scope end and the cache never keeps a clock that
  // is gone, even when an assertion returns early.
  struct Restore {
    ~Restore() { routeCache.SetClock(nullptr); }
  } restore;

  ASSERT_TRUE(router_.LookupAlias(At("bob"), "MAIL"));
  EXPECT_EQ(Connections(), 1);
  clock.Advance(1h);
  ASSERT_TRUE(router_.LookupAlias(At("bob"), "MAIL"));
  EXPECT_EQ(Connections(), 1);
  // One tick past the hour the entry has expired, and the tracker is asked again.
  clock.Advance(cache::Duration(1));
  ASSERT_TRUE(router_.LookupAlias(At("bob"), "MAIL"));
  EXPECT_EQ(Connections(), 2);
}

TEST_F(RouterTest, FingerprintLookupsAskTheTrackerListInOrder) {
  RunningTracker empty;
  auto carol = NewIdentity("carol.test:1");
  PutRegistration(tracker_.Store(), *carol, "carol");
  const std::string dead = DeadURL();
  // The dead port fails, the empty tracker finds nothing, and only the third tracker answers.
  router_.TrackerList = {dead, empty.URL(), tracker_.URL()};

  log::DiagnosticLines diag;
  auto found = router_.LookupAlias("/" + carol->Address->String(), "ALE");
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ((*found)->Location, "carol.test:1");
  EXPECT_EQ((*found)->Alias, "@" + tracker_.URL());
  // lookup writes each entry before asking it, so the lines show that all three were asked, in
  // order.
  EXPECT_EQ(diag.Take(), router_.TrackerList);
  EXPECT_EQ(empty.Store().Connections(), 1);

  // A fresh identity is registered nowhere, so every tracker fails and the error is a not-found
  // one.
  auto none = router_.Lookup(NewIdentity()->Address->String(), "ALE");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "Couldn't find address in Trackers.");
  EXPECT_TRUE(none.error().IsNotFound());
  router_.TrackerList.clear();
  EXPECT_EQ(router_.Lookup(NewIdentity()->Address->String(), "ALE").error().text,
            "Couldn't find address in Trackers.");
}

TEST_F(RouterTest, RedirectsAreFollowedAndChecked) {
  auto server = NewIdentity("server.test:1");
  auto user = NewIdentity("user.test:1");
  auto impostor = NewIdentity("impostor.test:1");
  auto other = NewIdentity("other.test:1");
  PutRegistration(tracker_.Store(), *server, "server");
  PutRegistration(tracker_.Store(), *impostor, "impostor");
  PutRegistration(tracker_.Store(), *user, "user",
                  {{"TX", Redirect{"TX", server->Address->String(), At("server")}}});
  PutRegistration(tracker_.Store(), *other, "other",
                  {{"TX", Redirect{"TX", server->Address->String(), At("impostor")}}});

  // The user's TX redirect names the server's alias and fingerprint; following it finds the
  // server, whose fingerprint matches the one the redirect names.
  auto tx = router_.LookupAlias(At("user"), "TX");
  ASSERT_TRUE(tx) << tx.error().text;
  EXPECT_EQ((*tx)->String(), server->Address->String());
  EXPECT_EQ((*tx)->Alias, At("server"));
  // Redirects are counted on the lookup's working copy, so router_ keeps 0.
  EXPECT_EQ(router_.Redirects, 0);

  auto mail = router_.LookupAlias(At("user"), "MAIL");
  ASSERT_TRUE(mail);
  EXPECT_EQ((*mail)->String(), user->Address->String());

  // The impostor's alias resolves to a fingerprint other than the one the redirect names.
  auto wrong = router_.LookupAlias(At("other"), "TX");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text, "Redirected data doesn't have the same fingerprint.");
}

TEST_F(RouterTest, RedirectLoopEndsAfterTenRedirects) {
  auto a = NewIdentity("a.test:1");
  auto b = NewIdentity("b.test:1");
  PutRegistration(tracker_.Store(), *a, "a",
                  {{"TX", Redirect{"TX", b->Address->String(), At("b")}}});
  PutRegistration(tracker_.Store(), *b, "b",
                  {{"TX", Redirect{"TX", a->Address->String(), At("a")}}});

  // a and b redirect to each other. Each redirect followed raises the copy's count, and the
  // eleventh exceeds 10 and fails before any lookup.
  auto found = router_.LookupAlias(At("a"), "TX");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text, "Too many redirects.");
  // The first answer and the ten redirects followed.
  EXPECT_EQ(Connections(), 11);
  EXPECT_EQ(router_.Redirects, 0);

  // The count belongs to one lookup: the next one starts again.
  EXPECT_EQ(router_.LookupAlias(At("a"), "TX").error().text, "Too many redirects.");
  // The failed lookup cached nothing, so the second one makes the same 11 connections, from a
  // count started again at 0.
  EXPECT_EQ(Connections(), 22);
}

TEST_F(RouterTest, RegisterWithEveryTracker) {
  RefusingTracker first("first refusal");
  RefusingTracker second("second refusal");
  struct Case {
    std::string name;
    std::vector<std::string> trackers;
    std::string error;  // empty: success
  };
  // first is listed in two cases and second in three, which the final counts check. "no trackers"
  // succeeds because, with no failure recorded, Register returns Ok.
  const Case cases[] = {
      {"second accepts", {first.URL(), tracker_.URL()}, ""},
      {"first accepts", {tracker_.URL(), second.URL()}, ""},
      {"both refuse",
       {first.URL(), second.URL()},
       "All registration failed. Last Error: TPError 1: second refusal"},
      {"unreachable last", {second.URL(), DeadURL()}, "All registration failed. Last Error: "},
      {"no trackers", {}, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto id = NewIdentity("me.test:1");
    router_.TrackerList = tc.trackers;
    int saves_before = tracker_.Store().Saves();
    Status ok = router_.Register(*id, "me", {});
    if (tc.error.empty()) {
      EXPECT_TRUE(ok) << ok.error().text;
    } else {
      ASSERT_FALSE(ok);
      // rfind at position 0 checks for a prefix, since a dial error's text goes on past it.
      EXPECT_EQ(ok.error().text.rfind(tc.error, 0), 0u) << ok.error().text;
    }
    bool at_tracker =
        std::find(tc.trackers.begin(), tc.trackers.end(), tracker_.URL()) != tc.trackers.end();
    // The running tracker stores a registration exactly when it is listed.
    EXPECT_EQ(tracker_.Store().Saves() - saves_before, at_tracker ? 1 : 0);
  }
  // Every tracker is tried, also after an acceptance.
  EXPECT_EQ(first.Connections(), 2);
  EXPECT_EQ(second.Connections(), 3);
}

TEST_F(RouterTest, SrvAnswerNamesTheTracker) {
  DnsResponder dns;
  tarnpost::tracker::SetDnsServers(dns.Server());
  struct Restore {
    ~Restore() { tarnpost::tracker::SetDnsServers(""); }
  } restore;
  // The SRV answer for trackers.test points at localhost on the tracker's port; getTrackerURL
  // gives the target with its final dot.
  dns.Set("_tptp._tcp.trackers.test", {0, {{"localhost", tracker_.Port(), 1, 1}}});
  EXPECT_EQ(getTrackerURL("trackers.test"), "localhost.:" + std::to_string(tracker_.Port()));
  EXPECT_EQ(getTrackerURL(tracker_.URL()), tracker_.URL());

  // The registration and the lookup go to the SRV target, the running
  // tracker. Whether the system resolver takes a host name with its final dot
  // decides whether they get there.
  const std::string target = "localhost.:" + std::to_string(tracker_.Port());
  const bool dot_resolves = net::Dial(target).has_value();
  auto dave = NewIdentity("dave.test:1");
  router_.TrackerList = {"trackers.test"};
  Status ok = router_.Register(*dave, "dave", {});
  auto found = router_.LookupAlias("dave@trackers.test", "MAIL");
  if (dot_resolves) {
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_EQ(tracker_.Store().Saves(), 1);
    ASSERT_TRUE(found) << found.error().text;
    EXPECT_EQ((*found)->Alias, "dave@" + target);
  } else {
    ASSERT_FALSE(ok);
    EXPECT_NE(ok.error().text.find("dial tcp " + target), std::string::npos) << ok.error().text;
    ASSERT_FALSE(found);
    EXPECT_NE(found.error().text.find("dial tcp " + target), std::string::npos)
        << found.error().text;
  }
  // Register and the alias lookup each resolve trackers.test through getTrackerURL, besides the
  // direct call above.
  EXPECT_GE(dns.Asked().size(), 2u);
}

TEST_F(RouterTest, OneRecordServesManyTasks) {
  std::vector<std::shared_ptr<tarnpost::identity::Identity>> users;
  for (int i = 0; i < 4; ++i) {
    users.push_back(NewIdentity("u.test:" + std::to_string(i)));
    PutRegistration(tracker_.Store(), *users.back(), "many" + std::to_string(i));
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < 8; ++t) {
    // Eight threads each look up all four users, starting at different ones, all through the one
    // router_.
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        int u = (t + i) % 4;
        auto found = router_.LookupAlias(At("many" + std::to_string(u)), "MAIL");
        if (!found || (*found)->String() != users[u]->Address->String()) ++failures;
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Each lookup worked on its own copy, so the shared record is unchanged.
  EXPECT_EQ(router_.Redirects, 0);
}

}  // namespace
}  // namespace orvella::router
