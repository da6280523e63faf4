// Sends across crashes: two real orvella back ends (each on 7776 of a
// loopback address of its own) against the real tracker and dispatchers on PostgreSQL and
// s3rver, the sender's back end killed (SIGKILL) and started again between
// sends. Each message reaches its recipient once, and the recipient's
// dispatcher keeps one alert for it; an alert its server could not take
// while it was down arrives once the server is back, also when the sender
// was restarted in between.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/models/json_records.h"
#include "lib/base/clock.h"
#include "lib/json/json.h"
#include "lib/net/tcp.h"
#include "lib/sql/sql.h"
#include "testing/backend.h"
#include "testing/provider_api.h"
#include "testing/server_programs.h"

namespace {

namespace models = orvella::models;
using namespace std::chrono_literals;
using orvella::e2e::Backend;
using orvella::e2e::DispatcherProgram;
using orvella::e2e::Eventually;
using orvella::e2e::Reply;
using orvella::json::Json;
using orvella::s3::testing::TempDir;

// A private message to one alias, as the browser sends it.
Json Letter(const std::string& name, const std::string& to, const std::string& body) {
  models::JSONMessage m;
  m.Name = name;
  m.Date = models::Time::Unix(orvella::UnixNow());
  m.Public = false;
  m.To.emplace();
  m.To->push_back(std::make_shared<models::JSONProfile>(models::JSONProfile{"", "", to, ""}));
  m.Components.emplace();
  (*m.Components)["body"] = std::make_shared<models::JSONComponent>(models::JSONComponent{{}, body});
  auto j = models::ToJSON(m);
  EXPECT_TRUE(j);
  return j ? *j : Json();
}

// How many of the back end's messages carry each body.
std::map<std::string, int> Bodies(const Backend& b) {
  std::map<std::string, int> out;
  Json all = b.Call("/messages", "", "GET").json();
  if (!all.is_array()) return out;
  for (const Json& m : all) {
    if (!m.is_object() || !m["components"].is_object() || !m["components"].contains("body"))
      continue;
    ++out[m["components"]["body"].value("string", "")];
  }
  return out;
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The alerts a dispatcher keeps for a recipient.
orvella::Result<int64_t> AlertRows(const DispatcherProgram& d, const std::string& recipient) {
  auto db = ORV_TRY(orvella::sql::Open("postgres", d.Database()));
  auto rows = ORV_TRY(db->NamedQuery(
      "select count(*) from orvella_message o where o.Type = 2 and o.To like :to",
      {{"to", orvella::sql::Value("%" + recipient + "%")}}));
  if (!rows->Next() || rows->Row().empty()) return orvella::Fail("no count");
  int64_t n = ORV_TRY(orvella::sql::ToInt(rows->Row()[0]));
  rows->Close();
  return n;
}

// One count of a query on the back end's settings file; -1 when it cannot be
// read now.
int64_t CountIn(const Backend& b, const std::string& query) {
  auto db = orvella::sql::Open("sqlite", "file:" + (b.DataDirectory() / "settings.db").string() +
                                             "?mode=ro");
  if (!db) return -1;
  auto rows = (*db)->NamedQuery(query, {});
  if (!rows || !(*rows)->Next() || (*rows)->Row().empty()) return -1;
  return orvella::sql::ToInt((*rows)->Row()[0]).value_or(-1);
}

// The alerts the back end keeps to send again; -1 when they cannot be
// counted now, or when the back end has no table for them (so that no
// check of "none kept" passes against a back end that keeps none at all).
int64_t KeptAlerts(const Backend& b) {
  return CountIn(b, "select count(*) from outgoing_alert");
}

// A crash: SIGKILL, then the program started again on its data directory,
// and its fetcher given its credentials as the browser's first request does.
::testing::AssertionResult Crash(Backend& b) {
  ::kill(b.pid(), SIGKILL);
  if (!Eventually([&] { return !b.Running(); }, 30s))
    return ::testing::AssertionFailure() << "the back end did not die";
  if (auto started = b.Start(); !started)
    return ::testing::AssertionFailure() << started.error().text;
  if (Reply r = b.Call("/messages", "", "GET"); r.status != 200)
    return ::testing::AssertionFailure() << "/messages: " << r.status << " " << r.body;
  return ::testing::AssertionSuccess();
}

class Restarts : public ::testing::Test {
 protected:
  void SetUp() override {
    auto servers = orvella::e2e::StartProviderServers(dir_.path(), "restarts");
    ASSERT_TRUE(servers) << servers.error().text;
    tracker_ = std::move(servers->tracker);
    dispatcher_ = std::move(servers->dispatcher);
    api_ = std::move(servers->api.server);
  }

  // A back end at ip:7776. Each case has addresses of its own, so that cases
  // and the tests on 127.0.0.1 and 127.0.0.2 run at once.
  Backend::Options At(const std::string& ip, const std::string& api) const {
    EXPECT_TRUE(orvella::net::Listener::Listen(ip, 7776)) << ip << ":7776 is in use";
    return {.program = ORVELLA_BIN,
            .listen = ip + ":7776",
            .env = {{"ORVAPI", api}, {"ORVTRACKER", tracker_->Url()}}};
  }

  // An identity named name on the back end's first offered server; its
  // fingerprint, empty when it could not be made.
  std::string NewUser(Backend& b, const std::string& name) {
    Reply made = b.NewIdentity(Json{{"first", name}, {"alias", name}});
    EXPECT_EQ(made.status, 200) << made.body << b.Output();
    return b.Call("/identity/current", "", "GET").json().value("Fingerprint", "");
  }

  std::string Alias(const std::string& name) const { return name + "@" + tracker_->Url(); }

  // A's account on the first dispatcher, B's on a second one named
  // b_server; their back ends at a_ip and b_ip, both fetching, A following
  // B. Names start with prefix.
  void TwoServers(const std::string& a_ip, const std::string& b_ip, const std::string& b_server,
                  const std::string& prefix, bool a_fetches = true) {
    auto second = DispatcherProgram::Start(
        {.dir = dir_.path(), .tracker = tracker_->Url(), .alias = b_server});
    ASSERT_TRUE(second) << second.error().text;
    b_dispatcher_ = std::move(*second);
    auto b_api =
        orvella::e2e::StartProviderAPI(tracker_->Url(), b_dispatcher_->Location(), b_server);
    ASSERT_TRUE(b_api) << b_api.error().text;
    b_api_ = std::move(b_api->server);
    a_ = std::make_unique<Backend>(At(a_ip, api_->URL()));
    b_ = std::make_unique<Backend>(At(b_ip, b_api_->URL()));
    ASSERT_TRUE(b_->Start()) << b_->Output();
    ASSERT_TRUE(a_->Start()) << a_->Output();
    const std::string a_name = prefix + "a" + std::to_string(getpid());
    b_name_ = prefix + "b" + std::to_string(getpid());
    b_fp_ = NewUser(*b_, b_name_);
    ASSERT_EQ(b_fp_.size(), 48u) << b_->Output();
    ASSERT_EQ(NewUser(*a_, a_name).size(), 48u) << a_->Output();
    ASSERT_EQ(a_->CallJSON("/contacts/add", Json{{"address", Alias(b_name_)},
                                                 {"follow", true},
                                                 {"list", Json::array()}})
                  .status,
              200)
        << a_->Output();
    if (a_fetches) {
      ASSERT_EQ(a_->Call("/messages", "", "GET").status, 200);
    }
    ASSERT_EQ(b_->Call("/messages", "", "GET").status, 200);
  }

  TempDir dir_;
  std::unique_ptr<orvella::e2e::TrackerProgram> tracker_;
  std::unique_ptr<DispatcherProgram> dispatcher_;
  std::unique_ptr<orvella::http::testing::StandIn> api_;
  // That B got the message with body once within deadline, that A keeps
  // no alert to send again, and that B's server keeps one alert for it.
  void ExpectArrivedOnce(const std::string& body, std::chrono::seconds deadline) {
    std::map<std::string, int> got;
    EXPECT_TRUE(Eventually(
        [&] {
          got = Bodies(*b_);
          return got.contains(body);
        },
        deadline))
        << a_->Output() << b_->Output();
    EXPECT_EQ(got[body], 1);
    EXPECT_TRUE(Eventually([&] { return KeptAlerts(*a_) == 0; }, deadline)) << a_->Output();
    auto rows = AlertRows(*b_dispatcher_, b_fp_);
    ASSERT_TRUE(rows) << rows.error().text;
    EXPECT_EQ(*rows, 1) << b_dispatcher_->Output();
  }

  // Made by TwoServers; the back ends end before the servers they use.
  std::unique_ptr<DispatcherProgram> b_dispatcher_;
  std::unique_ptr<orvella::http::testing::StandIn> b_api_;
  std::unique_ptr<Backend> a_, b_;
  std::string b_name_, b_fp_;
};

// Rounds of sends from A to B on one dispatcher, A's back end (and B's)
// crashing after each round.
TEST_F(Restarts, EachMessageIsAlertedOnceAcrossCrashesOfTheSender) {
  constexpr int kRounds = 4, kPerRound = 5;
  Backend a(At("127.0.0.41", api_->URL()));
  Backend b(At("127.0.0.42", api_->URL()));
  ASSERT_TRUE(b.Start()) << b.Output();
  ASSERT_TRUE(a.Start()) << a.Output();
  const std::string a_name = "ra" + std::to_string(getpid());
  const std::string b_name = "rb" + std::to_string(getpid());
  const std::string b_fp = NewUser(b, b_name);
  ASSERT_EQ(b_fp.size(), 48u) << b.Output();
  ASSERT_EQ(NewUser(a, a_name).size(), 48u) << a.Output();
  ASSERT_EQ(a.CallJSON("/contacts/add", Json{{"address", Alias(b_name)},
                                             {"follow", true},
                                             {"list", Json::array()}})
                .status,
            200)
      << a.Output();
  ASSERT_EQ(a.Call("/messages", "", "GET").status, 200);
  ASSERT_EQ(b.Call("/messages", "", "GET").status, 200);

  std::vector<std::string> sent;
  std::vector<int64_t> rows_after_round;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i) {
      const std::string body = "round " + std::to_string(round) + " message " + std::to_string(i);
      Reply r = a.CallJSON("/messages/new",
                           Letter("r" + std::to_string(round) + "m" + std::to_string(i),
                                  Alias(b_name), body));
      ASSERT_EQ(r.status, 200) << r.body << a.Output();
      ASSERT_EQ(r.body, "Done!");
      sent.push_back(body);
    }
    auto rows = AlertRows(*dispatcher_, b_fp);
    ASSERT_TRUE(rows) << rows.error().text;
    rows_after_round.push_back(*rows);
    ASSERT_TRUE(Crash(a)) << a.Output();
    if (round % 2 == 1) {
      ASSERT_TRUE(Crash(b)) << b.Output();
    }
  }

  // B has each message once; A keeps nothing to send again.
  std::map<std::string, int> got;
  EXPECT_TRUE(Eventually(
      [&] {
        got = Bodies(b);
        for (const auto& body : sent)
          if (!got.contains(body)) return false;
        return true;
      },
      120s))
      << b.Output();
  for (const auto& body : sent) EXPECT_EQ(got[body], 1) << body;
  EXPECT_TRUE(Eventually([&] { return KeptAlerts(a) == 0; }, 120s)) << a.Output();
  // A's back end, started last, has finished a timed pass of its own (its
  // second one begins only then): nothing it does on start or on a pass
  // alerts again.
  EXPECT_TRUE(Eventually([&] { return Occurrences(a.Output(), "Fetching Private Messages") >= 2; },
                         120s))
      << a.Output();

  // The dispatcher keeps one alert a message, and kept one more for each
  // send only.
  auto rows = AlertRows(*dispatcher_, b_fp);
  ASSERT_TRUE(rows) << rows.error().text;
  std::string counts;
  for (int64_t n : rows_after_round) counts += std::to_string(n) + " ";
  EXPECT_EQ(*rows, static_cast<int64_t>(sent.size())) << "after each round: " << counts;
  for (size_t round = 0; round < rows_after_round.size(); ++round)
    EXPECT_EQ(rows_after_round[round], static_cast<int64_t>((round + 1) * kPerRound))
        << "after each round: " << counts;
}

// How the recipient's server is down: closed (connections refused), or
// stalled (it takes connections and answers none, then handles them all when
// it goes on).
enum class Outage { kRefused, kStalled };

struct OutageCase {
  Outage kind;
  const char* a_ip;  // the sender's back end, on 7776
  const char* b_ip;  // the recipient's
};

void PrintTo(const OutageCase& c, std::ostream* os) {
  *os << (c.kind == Outage::kRefused ? "refused" : "stalled") << ", at " << c.a_ip << " and "
      << c.b_ip;
}

class RestartsOutage : public Restarts, public ::testing::WithParamInterface<OutageCase> {};

// A's account on one dispatcher, B's on another that is down for 90 s: A's
// alert is kept and sent again, and arrives once after B's server is back,
// though A's back end crashed during the outage; B's server keeps one alert
// for it, also when it took the tries it could not answer.
TEST_P(RestartsOutage, AnAlertNotTakenArrivesOnceAfterTheServerIsBackAcrossACrash) {
  const OutageCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(TwoServers(c.a_ip, c.b_ip, "dispatcherb", "o"));
  std::unique_ptr<DispatcherProgram>& b_dispatcher = b_dispatcher_;
  Backend& a = *a_;
  const std::string& b_name = b_name_;

  // B's server goes down; A's send is still done, its alert kept.
  const pid_t stalled = b_dispatcher->Process().pid();
  struct GoOn {
    pid_t pid;
    bool stopped = false;
    void operator()() {
      if (stopped) ::kill(pid, SIGCONT);
      stopped = false;
    }
    ~GoOn() { (*this)(); }
  } go_on{stalled};
  if (c.kind == Outage::kRefused) {
    b_dispatcher->Stop();
  } else {
    ::kill(stalled, SIGSTOP);
    go_on.stopped = true;
  }
  const auto down = std::chrono::steady_clock::now();
  const std::string body = "sent while your server was down";
  Reply r = a.CallJSON("/messages/new", Letter("outage", Alias(b_name), body));
  EXPECT_EQ(r.status, 200) << r.body << a.Output();
  EXPECT_EQ(r.body, "Done!");
  ASSERT_TRUE(Crash(a)) << a.Output();
  EXPECT_TRUE(Eventually([&] { return KeptAlerts(a) == 1; })) << a.Output();

  std::this_thread::sleep_until(down + 90s);
  if (c.kind == Outage::kRefused) {
    ASSERT_TRUE(b_dispatcher->Restart()) << b_dispatcher->Output();
  } else {
    go_on();
  }
  // Pauses of 10 s doubling: the first try after the outage comes about
  // 150 s after the first; then B's next pass.
  ExpectArrivedOnce(body, 5min);
}

// A's back end dies while its alert waits on B's stalled server, and B's
// server dies too, with the connections it never read: nothing of the
// alert reached B. It was kept before it was sent, so A's next start sends
// it again, and it arrives once B's server is back.
TEST_F(Restarts, AnAlertOnItsWayWhenTheSenderCrashesIsSentAfterTheRestart) {
  ASSERT_NO_FATAL_FAILURE(TwoServers("127.0.0.47", "127.0.0.48", "dispatcherc", "c"));
  std::unique_ptr<DispatcherProgram>& b_dispatcher = b_dispatcher_;
  Backend& a = *a_;
  const std::string& b_name = b_name_;

  // B's server takes connections and reads none; A's send waits on it (its
  // deadline is 30 s) and A dies meanwhile.
  const pid_t stalled = b_dispatcher->Process().pid();
  ::kill(stalled, SIGSTOP);
  const std::string body = "sent as the sender crashed";
  std::thread send([&] { (void)a.CallJSON("/messages/new", Letter("crash", Alias(b_name), body)); });
  EXPECT_TRUE(Eventually([&] { return KeptAlerts(a) == 1; }, 15s))
      << "the alert is not kept while it is on its way\n"
      << a.Output();
  const bool crashed = Crash(a);
  send.join();
  ASSERT_TRUE(crashed) << a.Output();
  // B's server ends unread, and starts again.
  ASSERT_TRUE(b_dispatcher->Restart()) << b_dispatcher->Output();

  ExpectArrivedOnce(body, 3min);
}

// Nobody opens A's browser: A's back end was started, made its identity and
// added B, and sends while B's server is down for 90 s (killed, then
// started again on the same port and database). The send starts the loop
// that sends A's kept alerts, and B's server has the alert within a minute
// of being back.
TEST_F(Restarts, AKeptAlertArrivesWithinAMinuteOfItsServerBeingBackWithoutABrowser) {
  ASSERT_NO_FATAL_FAILURE(TwoServers("127.0.0.49", "127.0.0.50", "dispatcherd", "n", false));
  Backend& a = *a_;
  ::kill(b_dispatcher_->Process().pid(), SIGKILL);
  b_dispatcher_->Stop();
  const auto down = std::chrono::steady_clock::now();
  const std::string body = "sent with no window open";
  Reply r = a.CallJSON("/messages/new", Letter("nobrowser", Alias(b_name_), body));
  EXPECT_EQ(r.status, 200) << r.body << a.Output();
  EXPECT_EQ(r.body, "Done!");
  EXPECT_EQ(KeptAlerts(a), 1) << a.Output();

  std::this_thread::sleep_until(down + 90s);
  orvella::Status restarted = b_dispatcher_->Restart();
  ASSERT_TRUE(restarted) << restarted.error().text << "\n" << b_dispatcher_->Output();
  const auto back = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually(
      [&] {
        auto rows = AlertRows(*b_dispatcher_, b_fp_);
        return rows && *rows >= 1;
      },
      60s))
      << a.Output();
  std::printf("[ figures  ] the kept alert reached its server %lld ms after it was back\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - back)
                                         .count()));
  ExpectArrivedOnce(body, 60s);
  // No browser asked A's back end for anything that fetches.
  EXPECT_EQ(Occurrences(a.Output(), "Fetching Private Messages"), 0) << a.Output();
}

INSTANTIATE_TEST_SUITE_P(Kinds, RestartsOutage,
                         ::testing::Values(OutageCase{Outage::kRefused, "127.0.0.43", "127.0.0.44"},
                                           OutageCase{Outage::kStalled, "127.0.0.45",
                                                      "127.0.0.46"}),
                         [](const ::testing::TestParamInfo<OutageCase>& info) {
                           return info.param.kind == Outage::kRefused ? "Refused" : "Stalled";
                         });

}  // namespace
