// Strangers on the open alert path, against the real programs: the
// recipient B is the orvella program, driven through its JSON API as the
// browser drives it; the tracker and the dispatcher run as programs on
// PostgreSQL and s3rver; the friend A is a user of that dispatcher in this
// process, who publishes a message there and alerts it from 127.0.0.1, as
// A's back end would; strangers alert B from other loopback addresses
// (127.0.0.0/8 is all loopback), each a source of its own to the
// dispatcher, and read the dispatcher's answer, so that a refusal is seen.
// Each case times the friend's message from its alert (or from B's start)
// to B's "/messages".
//
// ORVELLA_STRANGERS_ORVELLA, ORVELLA_STRANGERS_DISPATCHER and
// ORVELLA_STRANGERS_TRACKER, where set, name other builds of the programs
// to run the cases against; a dispatcher named so is started without the
// alert flags, which an older one does not know.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dap/client.h"
#include "lib/base/clock.h"
#include "lib/json/json.h"
#include "lib/net/tcp.h"
#include "lib/sql/sql.h"
#include "router/router.h"
#include "tarnpost/errors/errors.h"
#include "tarnpost/identity/identity.h"
#include "tarnpost/message/exchange.h"
#include "tarnpost/message/mail.h"
#include "tarnpost/server/records.h"
#include "tarnpost/tracker/client.h"
#include "tarnpost/tracker/location.h"
#include "tarnpost/wire/frame.h"
#include "testing/backend.h"
#include "testing/dns_responder.h"
#include "testing/in_parallel.h"
#include "testing/loopback_source.h"
#include "testing/padded_description.h"
#include "testing/provider_api.h"
#include "testing/server_programs.h"
#include "tests/hostile_server.h"

namespace {

namespace dap = orvella::dap;
namespace msg = tarnpost::message;
using namespace std::chrono_literals;
using orvella::Bytes;
using orvella::Status;
using orvella::e2e::Backend;
using orvella::e2e::DispatcherProgram;
using orvella::e2e::Eventually;
using orvella::e2e::HostileServer;
using orvella::e2e::TrackerProgram;
using orvella::json::Json;
using orvella::s3::testing::TempDir;
using tarnpost::identity::AddressPtr;
using tarnpost::identity::Identity;
using Clock = std::chrono::steady_clock;

// How soon the friend's message must be in B's "/messages": B lists its
// alerts every 10 s; a stranger's flood may cost a pass or two, not the
// minutes a held download or a stuck point costs.
constexpr auto kPromptly = 45s;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The programs the cases run: these of the build, or those the environment names.
std::string OrvellaProgram() {
  std::string p = Env("ORVELLA_STRANGERS_ORVELLA");
  return p.empty() ? ORVELLA_BIN : p;
}
// Dispatcher flags a case asks for; none for a dispatcher from elsewhere.
std::vector<std::string> AlertFlags(std::vector<std::string> flags) {
  if (!Env("ORVELLA_STRANGERS_DISPATCHER").empty()) return {};
  return flags;
}

long long MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string Part(const Json& m, const std::string& name) {
  if (!m.is_object()) return "";
  auto parts = m.find("components");
  if (parts == m.end() || !parts->is_object()) return "";
  auto part = parts->find(name);
  return part != parts->end() && part->is_object() ? part->value("string", "") : "";
}

std::string FromFingerprint(const Json& m) {
  if (!m.is_object()) return "";
  auto from = m.find("from");
  return from != m.end() && from->is_object() ? from->value("fingerprint", "") : "";
}

size_t CountLines(const std::string& log, const std::string& text) {
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// How many first failures of alerted messages the log tells of: lines
// about failing servers are bounded per server, and those held back are
// counted in a later line ("(and N more like it held back)", "Held back N
// more lines about failures of ...").
size_t FailuresToldOf(const std::string& log) {
  size_t n = CountLines(log, "=== Error occurred getting message");
  for (const std::string mark : {"(and ", "Held back "}) {
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
      n += std::strtoull(log.c_str() + at + mark.size(), nullptr, 10);
    }
  }
  return n;
}

using orvella::testing::InParallel;

using orvella::testing::PaddedDescription;

// Alerts `to` that `name` waits at `location`, from the loopback address
// `source`, to the dispatcher at 127.0.0.1:port; the dispatcher's refusal
// comes back as the error.
Status AlertFrom(const std::string& source, uint16_t port, const Identity& from,
                 const AddressPtr& to, const std::string& name, const std::string& location,
                 size_t padding = 0) {
  PaddedDescription alert(
      tarnpost::server::CreateMessageDescription(name, location, from.Address, to), padding);
  msg::EncryptedMessage sealed =
      ORV_TRY(ORV_TRY(msg::SignMessage(alert, from)).EncryptWithKey(to));
  auto conn = ORV_TRY(orvella::testing::DialFrom(source, port, 60s));
  ORV_CHECK(conn->Write(tarnpost::wire::PrefixBytes(ORV_TRY(sealed.ToBytes()))));
  return tarnpost::errors::CheckConnectionForError(*conn);
}

// A stranger's source: one of `sources` loopback addresses from 127.0.0.2.
std::string StrangerSource(int i, int sources) {
  return "127.0.0." + std::to_string(2 + i % sources);
}

// The alerts of one run of strangers: how many the dispatcher kept, and the
// texts of its refusals up to their first ":".
struct Outcome {
  std::atomic<int> kept{0}, refused{0};
  std::mutex mu;
  std::set<std::string> texts;
  void Count(const Status& st) {
    if (st) {
      ++kept;
      return;
    }
    ++refused;
    std::lock_guard lock(mu);
    texts.insert(st.error().text.substr(0, st.error().text.find(':', 12)));
  }
  std::string Texts() {
    std::lock_guard lock(mu);
    std::string all;
    for (const auto& t : texts) all += "[" + t + "] ";
    return all;
  }
};

class Strangers : public ::testing::Test {
 protected:
  // This process's tracker lookups ask a DNS responder on loopback.
  static void SetUpTestSuite() { tarnpost::tracker::SetDnsServers(dns_->Server()); }
  static void TearDownTestSuite() { tarnpost::tracker::SetDnsServers(""); }

  // The tracker, the dispatcher with these flags, the provider lists that
  // offer both, and the friend with an account on the dispatcher.
  void StartServers(std::vector<std::string> dispatcher_flags = {}) {
    auto t = TrackerProgram::Start({.dir = dir_.path(),
                                    .database_prefix = "strangerstracker",
                                    .program = Env("ORVELLA_STRANGERS_TRACKER")});
    ASSERT_TRUE(t) << t.error().text;
    tracker_ = std::move(*t);
    auto d = DispatcherProgram::Start({.dir = dir_.path(),
                                       .tracker = tracker_->Url(),
                                       .flags = AlertFlags(std::move(dispatcher_flags)),
                                       .program = Env("ORVELLA_STRANGERS_DISPATCHER")});
    ASSERT_TRUE(d) << d.error().text;
    dispatcher_ = std::move(*d);
    auto api = orvella::e2e::StartProviderAPI(tracker_->Url(), dispatcher_->Location());
    ASSERT_TRUE(api) << api.error().text;
    api_ = std::move(*api);

    // The friend: an account on the dispatcher, known to the tracker.
    const std::string name = "friend" + std::to_string(getpid());
    friend_alias_ = name + "@" + tracker_->Url();
    auto made = tarnpost::identity::CreateIdentity();
    ASSERT_TRUE(made);
    friend_ = *made;
    friend_->SetLocation(dispatcher_->Location());
    auto own = std::make_shared<tarnpost::identity::Address>(*friend_->Address);
    own->Alias = friend_alias_;
    friend_->Address = own;
    auto server = std::make_shared<tarnpost::identity::Address>(*api_.dispatcher);
    server->Alias = api_.dispatcher_alias;
    friend_client_ = std::make_unique<dap::Client>(dap::CreateClient(friend_, server, 60s));
    ASSERT_TRUE(friend_client_->Register({{"name", name}}));
    tarnpost::tracker::Router tracker(tracker_->Url(), friend_);
    ASSERT_TRUE(tracker.Register(*friend_, name,
                                 {{"TX", {"TX", server->String(), api_.dispatcher_alias}}}));
    for (int i = 0; i < 10; ++i) {
      auto s = tarnpost::identity::CreateIdentity();
      ASSERT_TRUE(s);
      strangers_.push_back(*s);
    }
  }

  // B: the orvella program on a free port with an identity on the
  // dispatcher, the friend as a followed contact when asked, and its
  // fetcher running (the first "/messages" loads its credentials).
  void StartB(bool friend_is_contact = true) {
    const uint16_t port = orvella::e2e::FreePort();
    ASSERT_NE(port, 0);
    b_ = std::make_unique<Backend>(Backend::Options{
        .program = OrvellaProgram(),
        .listen = "127.0.0.1:" + std::to_string(port),
        .env = {{"ORVAPI", api_.URL()}, {"ORVTRACKER", tracker_->Url()}}});
    ASSERT_TRUE(b_->Start()) << b_->Output();
    const std::string name = "bob" + std::to_string(getpid());
    b_alias_ = name + "@" + tracker_->Url();
    auto made = b_->NewIdentity(Json{{"first", "Bob"}, {"alias", name}});
    ASSERT_EQ(made.status, 200) << made.body << b_->Output();
    if (friend_is_contact) {
      auto added = b_->CallJSON(
          "/contacts/add",
          Json{{"address", friend_alias_}, {"follow", true}, {"list", Json::array()}});
      ASSERT_EQ(added.status, 200) << added.body << b_->Output();
    }
    ASSERT_EQ(b_->Call("/messages", "", "GET").status, 200) << b_->Output();
    orvella::router::Router lookups;
    lookups.Origin = friend_;
    lookups.TrackerList = {tracker_->Url()};
    auto b = lookups.LookupAlias(b_alias_, "_");
    ASSERT_TRUE(b) << b.error().text;
    b_address_ = *b;
  }

  // The friend publishes a small private mail for B and alerts it from
  // 127.0.0.1; the dispatcher's answer to the alert.
  Status FriendSends(const std::string& name) {
    auto mail = msg::CreateMail(friend_->Address, orvella::UnixNow(), name, {b_address_});
    mail.Components.AddComponent({"body", Bytes("from a friend: " + name)});
    auto published = friend_client_->PublishMessage(mail, {b_address_}, name, true);
    ORV_CHECK(published.status);
    return AlertFrom("127.0.0.1", dispatcher_->Port(), *friend_, b_address_, published.name,
                     api_.dispatcher_alias);
  }

  // A stranger's alert for B.
  Status StrangerAlerts(int i, int sources, const std::string& name, const std::string& location,
                        size_t padding = 0) {
    return AlertFrom(StrangerSource(i, sources), dispatcher_->Port(),
                     *strangers_[static_cast<size_t>(i) % strangers_.size()], b_address_, name,
                     location, padding);
  }

  // Whether the friend's message `name` is in B's "/messages".
  bool BHas(const std::string& name) {
    auto r = b_->Call("/messages", "", "GET");
    if (r.status != 200) return false;
    Json all = r.json();
    if (!all.is_array()) return false;
    for (const auto& m : all) {
      if (Part(m, "body") == "from a friend: " + name &&
          FromFingerprint(m) == friend_->Address->String()) {
        return true;
      }
    }
    return false;
  }

  // Waits for the friend's message; the milliseconds from start, or -1.
  long long ArrivesWithin(const std::string& name, Clock::time_point start,
                          std::chrono::milliseconds deadline = kPromptly) {
    const bool came = Eventually(
        [&] {
          if (BHas(name)) return true;
          std::this_thread::sleep_for(200ms);
          return false;
        },
        deadline);
    return came ? MillisSince(start) : -1;
  }

  // The alias of a server that refuses connections: registered, then gone.
  orvella::Result<std::string> RefusingLocation() {
    auto refusing = ORV_TRY(HostileServer::Start(
        tracker_->Url(), "refusing" + std::to_string(getpid()),
        [](HostileServer&, HostileServer::Request&) {}));
    return refusing->Alias();  // its port refuses connections once it is gone
  }

  // The strangers' fill of B's waiting queue, for location: kLongAlerts
  // alerts with names as long as the dispatcher takes (of a few tried),
  // then kSmallAlerts small ones. The name length; 0 when none was taken.
  static constexpr int kLongAlerts = 400, kSmallAlerts = 400;
  size_t FillTheQueue(const std::string& location, Outcome& strangers) {
    constexpr int kSources = 50;
    size_t name_bytes = 0;
    for (size_t bytes : {60000, 7000, 6000, 4000}) {
      if (StrangerAlerts(0, kSources, std::string(bytes, 'a'), location)) {
        name_bytes = bytes;
        break;
      }
    }
    if (name_bytes == 0) return 0;
    ++strangers.kept;
    InParallel(kLongAlerts - 1, [&](int i) {
      strangers.Count(StrangerAlerts(
          i + 1, kSources,
          std::string(name_bytes, static_cast<char>('b' + i % 24)) + std::to_string(i),
          location));
    });
    InParallel(kSmallAlerts, [&](int i) {
      strangers.Count(
          StrangerAlerts(i + kLongAlerts, kSources, "small" + std::to_string(i), location));
    });
    return name_bytes;
  }

  // What the dispatcher keeps of alerts, as "<rows> rows, <bytes> bytes"
  // (a figure only: the table may differ in another build).
  std::string AlertsKept() {
    auto db = orvella::sql::Open("postgres", dispatcher_->Database());
    if (!db) return "?";
    auto rows = (*db)->NamedQuery(
        "select count(*), cast(coalesce(sum(length(data)), 0) as bigint) from orvella_message "
        "where type = 2",
        {});
    if (!rows || !(*rows)->Next()) return "?";
    auto n = orvella::sql::ToInt((*rows)->Row()[0]);
    auto bytes = orvella::sql::ToInt((*rows)->Row()[1]);
    return n && bytes ? std::to_string(*n) + " rows, " + std::to_string(*bytes) + " bytes" : "?";
  }

  TempDir dir_;
  std::unique_ptr<TrackerProgram> tracker_;
  std::unique_ptr<DispatcherProgram> dispatcher_;
  orvella::e2e::ProviderAPI api_;
  std::shared_ptr<Identity> friend_;
  std::string friend_alias_;
  std::unique_ptr<dap::Client> friend_client_;
  std::vector<std::shared_ptr<Identity>> strangers_;
  std::unique_ptr<Backend> b_;
  std::string b_alias_;
  AddressPtr b_address_;
  static inline auto dns_ = std::make_unique<tarnpost::tracker::testing::DnsResponder>();
};

// B is stopped while the friend's message is alerted and then some 35 MiB
// of strangers' padded alerts from 50 sources arrive (this dispatcher keeps
// frames and shares that large), more than one listing holds; the friend
// alerts once more after them. Started again, B reads the listing whole:
// both of the friend's messages come, and every stranger's alert is
// listed and asked for (each is answered "no such message").
TEST_F(Strangers, PaddedAlertsWhileTheBackEndIsStoppedHideNoFriendsMessage) {
  StartServers({"--alert-frame-bytes", "80K", "--alert-bytes-per-source", "2M",
                "--alert-bytes-per-recipient", "64M"});
  ASSERT_FALSE(HasFailure());
  StartB();
  ASSERT_FALSE(HasFailure());
  b_->Stop();

  Status first = FriendSends("before-the-padding");
  ASSERT_TRUE(first) << first.error().text;
  constexpr int kPadded = 560, kSources = 50;
  Outcome strangers;
  InParallel(kPadded, [&](int i) {
    strangers.Count(StrangerAlerts(i, kSources, "padded" + std::to_string(i),
                                   api_.dispatcher_alias, 62 << 10));
  });
  EXPECT_EQ(strangers.kept.load(), kPadded) << strangers.Texts();
  Status last = FriendSends("after-the-padding");
  ASSERT_TRUE(last) << last.error().text;
  const std::string kept = AlertsKept();

  auto start = Clock::now();
  ASSERT_TRUE(b_->Start()) << b_->Output();
  // The first "/messages" fetches in its own request: in a task, so that
  // the arrival is seen as it happens.
  auto loading = std::async(std::launch::async, [&] {
    return b_->Call("/messages", "", "GET", 300'000).status;
  });
  const long long before = ArrivesWithin("before-the-padding", start, 120s);
  EXPECT_GE(before, 0) << "the friend's first message did not come";
  const long long after = ArrivesWithin("after-the-padding", start, 60s);
  EXPECT_GE(after, 0) << "the friend's last message did not come";
  // Every stranger's alert was listed and asked for once.
  const std::string asked = "Dropping the alerted message padded";
  EXPECT_TRUE(Eventually([&] { return CountLines(b_->Output(), asked) >= kPadded; }, 120s))
      << CountLines(b_->Output(), asked) << " of " << kPadded << " padded alerts were asked for";
  EXPECT_EQ(loading.get(), 200);
  std::printf(
      "[ figures  ] %d padded alerts (%s kept): friend's first message %lld ms after B's start, "
      "its last %lld ms; %zu strangers' alerts asked for\n",
      kPadded, kept.c_str(), before, after, CountLines(b_->Output(), asked));
}

// With its default bounds the dispatcher takes no padded alert: its frame
// is refused with the protocol error 6, and a plain one from the same
// source is kept.
TEST_F(Strangers, ADefaultDispatcherRefusesAPaddedAlert) {
  StartServers();
  ASSERT_FALSE(HasFailure());
  StartB();
  ASSERT_FALSE(HasFailure());
  Status padded = StrangerAlerts(0, 1, "padded", api_.dispatcher_alias, 62 << 10);
  ASSERT_FALSE(padded) << "a 62 KiB alert was kept";
  EXPECT_EQ(padded.error().code, 6) << padded.error().text;
  EXPECT_NE(padded.error().text.find("An alert is at most"), std::string::npos)
      << padded.error().text;
  EXPECT_TRUE(StrangerAlerts(0, 1, "plain", api_.dispatcher_alias));
}

// Strangers send their fill of small alerts from ten sources (and more,
// which the dispatcher refuses); the friend's alert is kept and its message
// comes promptly.
TEST_F(Strangers, TenSourcesFillOfSmallAlertsLeavesRoomForAFriend) {
  StartServers();
  ASSERT_FALSE(HasFailure());
  StartB();
  ASSERT_FALSE(HasFailure());
  constexpr int kSources = 10, kAlerts = 2500;
  Outcome strangers;
  InParallel(kAlerts, [&](int i) {
    strangers.Count(
        StrangerAlerts(i, kSources, "small" + std::to_string(i), api_.dispatcher_alias));
  });
  EXPECT_GT(strangers.refused.load(), 0);
  const std::string kept = AlertsKept();

  auto start = Clock::now();
  Status sent = FriendSends("after-the-fill");
  EXPECT_TRUE(sent) << sent.error().text;
  const long long after = ArrivesWithin("after-the-fill", start);
  EXPECT_GE(after, 0) << "the friend's message did not come";
  std::printf(
      "[ figures  ] %d small alerts from %d sources: %d kept, %d refused %s(dispatcher: %s); "
      "friend's message in %lld ms\n",
      kAlerts, kSources, strangers.kept.load(), strangers.refused.load(),
      strangers.Texts().c_str(), kept.c_str(), after);
}

// Strangers fill B's waiting queue: alerts whose names are as long as the
// dispatcher takes, for a server that refuses connections, then many small
// ones. The friend's message comes promptly, and the failing alerts are
// written about at their first failure, not at every try.
TEST_F(Strangers, AlertsThatFillTheWaitingQueueKeepNoFriendsMessageOut) {
  StartServers();
  ASSERT_FALSE(HasFailure());
  StartB();
  ASSERT_FALSE(HasFailure());
  auto refusing = RefusingLocation();
  ASSERT_TRUE(refusing) << refusing.error().text;
  Outcome strangers;
  const size_t name_bytes = FillTheQueue(*refusing, strangers);
  ASSERT_GT(name_bytes, 0u);
  const std::string kept = AlertsKept();
  // B has listed them.
  EXPECT_TRUE(Eventually(
      [&] {
        return FailuresToldOf(b_->Output()) >= 10;
      },
      60s))
      << b_->Output().substr(0, 4000);

  auto start = Clock::now();
  Status sent = FriendSends("past-the-full-queue");
  EXPECT_TRUE(sent) << sent.error().text;
  const long long after = ArrivesWithin("past-the-full-queue", start);
  EXPECT_GE(after, 0) << "the friend's message did not come";
  // Twenty more seconds of passes, each failing alert tried again.
  std::this_thread::sleep_for(20s);
  const std::string log = b_->Output();
  const size_t errors = CountLines(log, "=== Error occurred getting message");
  EXPECT_LE(errors, static_cast<size_t>(kLongAlerts + kSmallAlerts));
  std::printf(
      "[ figures  ] %d alerts of %zu-byte names and %d small ones for a refusing server (%d "
      "kept, dispatcher: %s): friend's message in %lld ms; %zu error lines, %zu \"Too many "
      "alerts waiting\" lines\n",
      kLongAlerts, name_bytes, kSmallAlerts, strangers.kept.load(), kept.c_str(), after, errors,
      CountLines(log, "Too many alerts waiting to be fetched"));
}

// Sixteen strangers' alerts name sixteen aliases, registered on the
// tracker, of one server that takes every fetch and never answers. Once B
// has started fetching them, a message from another server (the friend is
// no contact here, so that it meets the strangers' alerts on equal terms)
// still comes promptly: the holding server keeps its two download places,
// and its downloads keep no later pass from listing.
TEST_F(Strangers, ManyAliasesOfOneHoldingServerHoldUpNoOtherMessage) {
  StartServers();
  ASSERT_FALSE(HasFailure());
  StartB(/*friend_is_contact=*/false);
  ASSERT_FALSE(HasFailure());
  auto holding = HostileServer::Start(tracker_->Url(), "holding" + std::to_string(getpid()),
                                      [](HostileServer& s, HostileServer::Request& r) {
                                        if (r.Type == "XFM") s.Drip(r, 1 << 20, 10s);
                                      });
  ASSERT_TRUE(holding) << holding.error().text;
  // The tracker keeps one alias for each address: each alias is an address
  // of its own whose "TX" leads to the holding server.
  constexpr int kAliases = 16;
  for (int i = 0; i < kAliases; ++i) {
    const std::string name = "holding" + std::to_string(getpid()) + "a" + std::to_string(i);
    auto alias = tarnpost::identity::CreateIdentity();
    ASSERT_TRUE(alias);
    tarnpost::tracker::Router tracker(tracker_->Url(), *alias);
    ASSERT_TRUE(tracker.Register(
        **alias, name,
        {{"TX", {"TX", (*holding)->Key()->Address->String(), (*holding)->Alias()}}}));
    Status st = StrangerAlerts(i, kAliases, "held" + std::to_string(i),
                               name + "@" + tracker_->Url());
    ASSERT_TRUE(st) << st.error().text;
  }
  // B's downloads from the holding server are under way.
  ASSERT_TRUE(Eventually([&] { return (*holding)->Requests("XFM") >= 2; }, 60s))
      << b_->Output().substr(0, 4000);

  auto start = Clock::now();
  Status sent = FriendSends("beside-the-held");
  EXPECT_TRUE(sent) << sent.error().text;
  int most_held = 0;
  const bool came = Eventually(
      [&] {
        most_held = std::max(most_held, (*holding)->Answering());
        if (BHas("beside-the-held")) return true;
        std::this_thread::sleep_for(200ms);
        return false;
      },
      kPromptly);
  const long long after = came ? MillisSince(start) : -1;
  EXPECT_GE(after, 0) << "the friend's message did not come";
  // A figure: a download given up is counted until the server's next drip
  // finds it closed, while its retry may have begun.
  std::printf(
      "[ figures  ] %d aliases of one holding server: friend's message in %lld ms; at most %d "
      "connections held at once\n",
      kAliases, after, most_held);
  b_->Stop();
}

}  // namespace
