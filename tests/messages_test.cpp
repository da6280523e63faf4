// Two users talking through real servers: orvella-tracker and
// orvella-dispatcher as programs on PostgreSQL and s3rver, each user with an
// identity, a dispatcher account, a tracker registration and a settings store
// of its own, and the client's message manager and fetcher on top.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "app/messages/fetcher.h"
#include "app/messages/manager.h"
#include "app/models/rows.h"
#include "app/models/store.h"
#include "dap/client.h"
#include "lib/log/diag_capture.h"
#include "lib/net/tcp.h"
#include "router/router.h"
#include "tarnpost/errors/errors.h"
#include "tarnpost/wire/frame.h"
#include "tarnpost/tracker/client.h"
#include "testing/child_process.h"
#include "testing/dns_responder.h"
#include "testing/memory_tracker.h"
#include "testing/server_programs.h"
#include "testing/stand_in_notifier.h"

namespace {

namespace fs = std::filesystem;
namespace models = orvella::models;
namespace messages = orvella::messages;
namespace dap = orvella::dap;
namespace db = orvella::db;
using namespace std::chrono_literals;
using messages::MessagePtr;
using messages::MessageQueue;
using orvella::e2e::DispatcherProgram;
using orvella::e2e::Eventually;
using orvella::e2e::TrackerProgram;
using orvella::s3::testing::TempDir;
using tarnpost::identity::AddressPtr;
using tarnpost::identity::Identity;

constexpr auto kDeadline = 30s;

// Forwards every connection to the dispatcher and counts them: the
// dispatcher announces this port as its location. While held it stands for
// a server that has stalled: it takes connections and answers none, until
// Release closes them.
class CountingProxy {
 public:
  CountingProxy() {
    auto l = orvella::net::Listener::Listen("127.0.0.1", 0);
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
  }
  ~CountingProxy() {
    listener_->Close();
    if (accept_.joinable()) accept_.join();
    std::lock_guard lock(mu_);
    for (auto& c : conns_) c->Close();
    for (auto& c : held_) c->Close();
    for (auto& t : pumps_) t.join();
  }
  void Hold() { holding_ = true; }
  void Release() {
    holding_ = false;
    std::lock_guard lock(mu_);
    for (auto& c : held_) c->Close();
    held_.clear();
  }
  // Connections taken while held.
  int Held() const { return held_count_.load(); }
  void Start(std::string target) {
    target_ = std::move(target);
    accept_ = std::thread([this] { Loop(); });
  }
  uint16_t Port() const { return listener_->Port(); }
  int Accepted() const { return accepted_.load(); }

 private:
  void Loop() {
    while (true) {
      auto in = listener_->Accept();
      if (!in) return;
      ++accepted_;
      if (holding_) {
        std::lock_guard lock(mu_);
        held_.push_back(std::move(*in));
        ++held_count_;
        continue;
      }
      auto out = orvella::net::Dial(target_);
      if (!out) continue;
      std::shared_ptr<orvella::net::Conn> a = std::move(*in), b = std::move(*out);
      std::lock_guard lock(mu_);
      conns_.push_back(a);
      conns_.push_back(b);
      pumps_.emplace_back([a, b] { Pump(*a, *b); });
      pumps_.emplace_back([a, b] { Pump(*b, *a); });
    }
  }
  static void Pump(orvella::net::Conn& from, orvella::net::Conn& to) {
    char buf[16384];
    while (true) {
      auto n = from.Read(buf);
      if (!n || *n == 0) break;
      if (!to.Write(orvella::BytesView(buf, *n))) break;
    }
    to.CloseWrite();
  }

  std::unique_ptr<orvella::net::Listener> listener_;
  std::string target_;
  std::atomic<int> accepted_{0};
  std::atomic<bool> holding_{false};
  std::atomic<int> held_count_{0};
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::shared_ptr<orvella::net::Conn>> conns_;
  std::vector<std::unique_ptr<orvella::net::Conn>> held_;
  std::vector<std::thread> pumps_;
};

// An alert server that reads each frame sent to it and refuses it with the
// protocol error it is told to answer, signed with a key of its own.
class Refuser {
 public:
  Refuser() {
    auto l = orvella::net::Listener::Listen("127.0.0.1", 0);
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    auto id = tarnpost::identity::CreateIdentity();
    EXPECT_TRUE(id);
    key_ = *id;
    key_->SetLocation(Location());
    thread_ = std::thread([this] { Loop(); });
  }
  ~Refuser() {
    listener_->Close();
    thread_.join();
  }
  void Answer(uint32_t code, std::string text) {
    std::lock_guard lock(mu_);
    code_ = code;
    text_ = std::move(text);
  }
  std::string Location() const { return "127.0.0.1:" + std::to_string(listener_->Port()); }
  int Frames() const { return frames_.load(); }

 private:
  void Loop() {
    while (auto conn = listener_->Accept()) {
      (void)(*conn)->SetTimeout(kDeadline);
      if (!tarnpost::wire::ReadBytes(**conn)) continue;
      ++frames_;
      uint32_t code;
      std::string text;
      {
        std::lock_guard lock(mu_);
        code = code_;
        text = text_;
      }
      (void)tarnpost::errors::CreateError(code, text, key_->Address).Send(*key_, **conn);
      (*conn)->Close();
    }
  }
  std::unique_ptr<orvella::net::Listener> listener_;
  std::shared_ptr<Identity> key_;
  std::mutex mu_;
  uint32_t code_ = 6;
  std::string text_ = "Unable to handle message type.";
  std::atomic<int> frames_{0};
  std::thread thread_;
};

// A consumer of a watcher queue that keeps what it takes (or takes nothing
// until told to).
class Collector {
 public:
  explicit Collector(bool reading = true) {
    if (reading) thread_ = std::thread([this] { Loop(); });
  }
  ~Collector() { Close(); }
  void Close() {
    queue.Close();
    if (thread_.joinable()) thread_.join();
  }
  MessagePtr WaitFor(const std::string& name, std::chrono::milliseconds deadline = kDeadline) {
    std::unique_lock lock(mu_);
    MessagePtr found;
    cv_.wait_for(lock, deadline, [&] {
      for (const auto& m : got_) {
        if (m->Name == name) found = m;
      }
      return found != nullptr;
    });
    return found;
  }
  std::vector<MessagePtr> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  MessageQueue queue{messages::kWatcherQueueCapacity};

 private:
  void Loop() {
    while (auto m = queue.Recv()) {
      std::lock_guard lock(mu_);
      got_.push_back(*m);
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<MessagePtr> got_;
  std::thread thread_;
};

// One user of the client: identity, tracker registration, account, settings
// store with its tables and identity rows, router and plugin directory.
struct User {
  std::shared_ptr<Identity> id;
  std::string name;   // the tracker's name for the user
  std::string alias;  // name@tracker
  TempDir dir;
  std::shared_ptr<models::Store> store;
  db::TableMap tables;
  models::Identity row;
  std::shared_ptr<dap::Client> client;
  std::shared_ptr<orvella::router::Router> router;
  std::shared_ptr<orvella::packaging::Packager> packager;

  db::Table& T(const std::string& t) { return *tables.at(t); }

  messages::MessageManager Manager(messages::Fetcher& f, messages::MessageStore& cache) {
    messages::MessageManager m;
    m.Tables = tables;
    m.Store = store;
    m.Client = client;
    m.Router = router;
    m.Identity = row;
    m.Packager = packager;
    m.Fetcher = &f;
    m.Cache = &cache;
    return m;
  }
  messages::Credentials Creds() { return {client, router, tables, store, packager}; }

  std::vector<models::Message> MessageRows() {
    std::vector<models::Message> rows;
    EXPECT_TRUE(T("message").Get().All(*store, &rows));
    return rows;
  }
  std::vector<models::Component> ComponentRows() {
    std::vector<models::Component> rows;
    EXPECT_TRUE(T("component").Get().All(*store, &rows));
    return rows;
  }
};

messages::Fetcher::Options Periods(std::chrono::nanoseconds pub, std::chrono::nanoseconds priv,
                                   messages::MessageStore& store) {
  messages::Fetcher::Options o;
  o.public_period = pub;
  o.private_period = priv;
  o.store = &store;
  return o;
}

messages::MessageStore::Options NoRefresh() {
  messages::MessageStore::Options o;
  o.refresh_period = std::chrono::nanoseconds(0);
  return o;
}

models::JSONMessage Letter(const std::string& name, const std::string& body,
                           std::vector<std::string> to) {
  models::JSONMessage m;
  m.Name = name;
  m.Date = models::Time::Unix(orvella::UnixNow());
  m.Public = to.empty();
  if (!to.empty()) {
    m.To.emplace();
    for (const auto& alias : to) {
      m.To->push_back(
          std::make_shared<models::JSONProfile>(models::JSONProfile{"", "", alias, ""}));
    }
  }
  m.Components.emplace();
  (*m.Components)["body"] =
      std::make_shared<models::JSONComponent>(models::JSONComponent{orvella::Bytes(body), body});
  return m;
}

class Messaging : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new Env;
    env_->Start();
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(env_->ready) << "the servers did not start"; }

  struct Env {
    void Start() {
      tarnpost::tracker::SetDnsServers(dns.Server());
      auto t = TrackerProgram::Start({.dir = dir.path(), .database_prefix = "msgtracker"});
      ASSERT_TRUE(t) << t.error().text;
      tracker = std::move(*t);
      tracker_url = tracker->Url();
      uint16_t dport = orvella::e2e::FreePort();
      proxy.Start("127.0.0.1:" + std::to_string(dport));
      auto d = DispatcherProgram::Start(
          {.dir = dir.path(), .tracker = tracker_url, .port = dport, .location = Location()});
      ASSERT_TRUE(d) << d.error().text;
      dispatcher = std::move(*d);
      ready = true;
    }
    ~Env() { tarnpost::tracker::SetDnsServers(""); }
    // Where the dispatcher says it is: the counting proxy.
    std::string Location() const { return "127.0.0.1:" + std::to_string(proxy.Port()); }

    tarnpost::tracker::testing::DnsResponder dns;
    TempDir dir;
    std::unique_ptr<TrackerProgram> tracker;
    std::unique_ptr<DispatcherProgram> dispatcher;
    std::string tracker_url;
    CountingProxy proxy;
    bool ready = false;
  };

  // A new user named base plus a number, enrolled everywhere, with its
  // account on the dispatcher registered as `server`; extra redirects go
  // into its tracker registration.
  std::unique_ptr<User> NewUser(const std::string& base, const std::string& profile_name = "",
                                std::map<std::string, tarnpost::routing::Redirect> extra = {},
                                const std::string& server_name = "dispatcher") {
    static std::atomic<int> counter{0};
    auto u = std::make_unique<User>();
    u->name = base + std::to_string(getpid()) + "x" + std::to_string(counter++);
    u->alias = u->name + "@" + env_->tracker_url;
    auto id = tarnpost::identity::CreateIdentity();
    EXPECT_TRUE(id);
    u->id = *id;
    u->id->SetLocation(env_->Location());
    // As the client's identity carries its first alias into every header.
    auto address = std::make_shared<tarnpost::identity::Address>(*u->id->Address);
    address->Alias = u->alias;
    u->id->Address = address;

    u->router = std::make_shared<orvella::router::Router>();
    u->router->Origin = u->id;
    u->router->TrackerList = {env_->tracker_url};
    const std::string server_alias = server_name + "@" + env_->tracker_url;
    auto server = u->router->LookupAlias(server_alias, "_");
    EXPECT_TRUE(server) << server.error().text;
    if (!server) return u;
    auto with_alias = std::make_shared<tarnpost::identity::Address>(**server);
    with_alias->Alias = server_alias;
    u->client = std::make_shared<dap::Client>(dap::CreateClient(u->id, with_alias, kDeadline));
    EXPECT_TRUE(u->client->Register({{"name", u->name}}));
    std::map<std::string, tarnpost::routing::Redirect> redirects = {
        {"TX", {"TX", (*server)->String(), server_alias}}};
    redirects.insert(extra.begin(), extra.end());
    tarnpost::tracker::Router t(env_->tracker_url, u->id);
    auto st = t.Register(*u->id, u->name, redirects);
    EXPECT_TRUE(st) << st.error().text;

    auto store = models::CreateStore((u->dir.path() / "settings.db").string());
    EXPECT_TRUE(store) << store.error().text;
    u->store = *store;
    auto [tables, made] = models::CreateTables(*u->store);
    EXPECT_TRUE(made);
    u->tables = tables;
    auto row = models::CreateIdentityFromDispatch(*u->id, "");
    EXPECT_TRUE(row);
    u->row = *row;
    if (!profile_name.empty()) {
      models::Profile p;
      p.Name = profile_name;
      p.Image = "http://images.example/" + u->name + ".png";
      EXPECT_TRUE(u->T("profile").Insert(db::RowRef(&p)).Exec(*u->store));
      u->row.Profile = db::ForeignKey(db::RowRef(&p));
    }
    EXPECT_TRUE(u->T("identity").Insert(db::RowRef(&u->row)).Exec(*u->store));
    models::Alias alias{0, db::ForeignKey(db::RowRef(&u->row)), env_->tracker_url, u->name};
    EXPECT_TRUE(u->T("alias").Insert(db::RowRef(&alias)).Exec(*u->store));
    EXPECT_TRUE(u->T("identity").Get().Where("id", u->row.Id).One(*u->store, db::RowRef(&u->row)));
    u->packager = std::make_shared<orvella::packaging::Packager>();
    u->packager->Plugin = (u->dir.path() / "plugins").string();
    fs::create_directories(u->packager->Plugin);
    return u;
  }

  // The user's profile, published as its public "profile" message.
  static void PublishProfile(User& u, const std::string& display_name) {
    auto mail = tarnpost::message::CreateMail(u.id->Address, orvella::UnixNow(), "profile", {});
    mail.Components.AddComponent({"tarnpost/profile/name", display_name});
    auto published = u.client->PublishMessage(mail, {}, "profile", false);
    ASSERT_TRUE(published.status) << published.status.error().text;
  }

  static models::Address Subscribe(User& reader, const User& author) {
    models::Contact c;
    c.Name = author.name;
    EXPECT_TRUE(reader.T("contact").Insert(db::RowRef(&c)).Exec(*reader.store));
    models::Address a;
    a.Contact = db::ForeignKey(db::RowRef(&c));
    a.Alias = author.alias;
    a.Subscribed = true;
    EXPECT_TRUE(reader.T("address").Insert(db::RowRef(&a)).Exec(*reader.store));
    return a;
  }

  // A name no other second server of this run has.
  static std::string FreshServerName() {
    static std::atomic<int> counter{0};
    return "authors" + std::to_string(getpid()) + "x" + std::to_string(counter++);
  }
  // A second account server, for authors whose server goes down while the
  // reader's stays up; it shares the suite's object store.
  static std::unique_ptr<DispatcherProgram> SecondServer(const std::string& name) {
    auto d = DispatcherProgram::Start({.dir = env_->dir.path(),
                                       .tracker = env_->tracker_url,
                                       .alias = name,
                                       .s3_endpoint = env_->dispatcher->S3Endpoint()});
    EXPECT_TRUE(d) << d.error().text;
    return d ? std::move(*d) : nullptr;
  }

  static void InstallNotifyingPlugin(User& u) {
    fs::path dir = fs::path(u.packager->Plugin) / "com.github.test.chat";
    fs::create_directories(dir);
    orvella::json::Json manifest = {
        {"id", "com.github.test.chat"},
        {"name", "Chat"},
        {"version", "1.0.0"},
        {"notifications",
         {{"body", {{"title", "{{from}} wrote"}, {"body", R"({{component "body"}})"}}}}}};
    std::ofstream(dir / "package.json") << manifest.dump();
  }

  static bool AlertWaits(User& u, size_t n) {
    auto alerts = u.client->DownloadMessages(0, false);
    return alerts && alerts->size() >= n;
  }

  static Env* env_;
};

Messaging::Env* Messaging::env_ = nullptr;

TEST_F(Messaging, APrivateAndAPublicMessageReachB) {
  auto a = NewUser("alice", "Alice Row");
  auto b = NewUser("bob");
  ASSERT_FALSE(HasFailure());
  PublishProfile(*a, "Alice");
  Subscribe(*b, *a);
  InstallNotifyingPlugin(*b);
  orvella::notifications::testing::StandInNotifier stand_in;
  orvella::notifications::Notifier notifier({stand_in.Program(), "app.orvella.Test", kDeadline});

  messages::MessageStore cache_a(NoRefresh()), cache_b(NoRefresh());
  messages::Fetcher fetcher_a(Periods(1h, 1h, cache_a));
  auto options = Periods(300ms, 200ms, cache_b);
  options.show = [&](const orvella::notifications::activeNotification& n) {
    return n.Display(notifier);
  };
  messages::Fetcher fetcher_b(options);
  Collector watch_a, watch_b;
  fetcher_a.addWatcher(watch_a.queue);
  fetcher_b.addWatcher(watch_b.queue);
  auto manager_a = a->Manager(fetcher_a, cache_a);
  auto manager_b = b->Manager(fetcher_b, cache_b);

  // Before B's client has started: one private and one public message.
  ASSERT_TRUE(manager_a.PublishMessage(Letter("early", "first", {b->alias})));
  ASSERT_TRUE(manager_a.PublishMessage(Letter("notice", "for all", {})));
  ASSERT_TRUE(Eventually([&] { return AlertWaits(*b, 1); }));

  // B's browser starts: the forced fetch hands both over and notifies nobody.
  {
    orvella::log::DiagnosticLines lines;
    manager_b.GetAllMessages(watch_b.queue);
    auto taken = lines.Take();
    EXPECT_NE(std::find(taken.begin(), taken.end(), "Loading Credentials through Force Fetch"),
              taken.end());
  }
  auto early = watch_b.WaitFor("early");
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->Public);
  EXPECT_EQ(early->From->Name, "Alice");
  EXPECT_EQ(early->From->Fingerprint, a->id->Address->String());
  EXPECT_EQ((*early->Components)["body"]->String, "first");
  auto notice = watch_b.WaitFor("notice");
  ASSERT_TRUE(notice);
  EXPECT_TRUE(notice->Public);
  EXPECT_FALSE(stand_in.Ran());
  EXPECT_FALSE(fetcher_b.NeedsCredentials());

  // A's manager stores and publishes a private message; B's loop fetches it.
  auto fetched_before = std::chrono::steady_clock::now();
  ASSERT_TRUE(manager_a.PublishMessage(Letter("hello", "hi bob", {b->alias})));
  auto rows = a->MessageRows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].Name, "hello");
  EXPECT_EQ(rows[2].To, b->alias);
  EXPECT_EQ(rows[2].From, a->id->Address->String());
  EXPECT_TRUE(rows[2].Alert);
  auto components = a->ComponentRows();
  ASSERT_EQ(components.size(), 3u);
  EXPECT_EQ(components[2].Name, "body");
  EXPECT_EQ(components[2].Data, "hi bob");
  EXPECT_EQ(components[2].Message->Value, rows[2].Id);

  auto hello = watch_b.WaitFor("hello");
  ASSERT_TRUE(hello);
  EXPECT_LT(std::chrono::steady_clock::now() - fetched_before, 10s);  // the standard period
  auto cached = cache_b.RetrieveMessage(a->id->Address->String(), "hello");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached, hello);
  ASSERT_TRUE(Eventually([&] { return stand_in.Ran(); }));
  auto args = stand_in.Args();
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[args.size() - 2], "Alice wrote");
  EXPECT_EQ(args.back(), "hi bob");

  // A sees its own message as sent by itself.
  auto echo = watch_a.WaitFor("hello");
  ASSERT_TRUE(echo);
  EXPECT_TRUE(echo->Self);
  EXPECT_EQ(echo->From->Name, "Alice Row");
  EXPECT_EQ(echo->From->Alias, a->alias);

  // A later public message reaches B through the public fetch.
  ASSERT_TRUE(manager_a.PublishMessage(Letter("later", "news", {})));
  auto later = watch_b.WaitFor("later");
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->Public);

  // A's profile again: from the cache, with no connection to any server.
  fetcher_b.Stop();  // no fetch of B's loop either
  int connections = env_->proxy.Accepted();
  auto profile =
      messages::translateProfile(b->router, b->id, a->id->Address->String(), a->alias, cache_b);
  ASSERT_TRUE(profile) << profile.error().text;
  EXPECT_EQ(profile->Name, "Alice");
  EXPECT_EQ(env_->proxy.Accepted(), connections);

  // B answers; everything B knows is handed over oldest first.
  ASSERT_TRUE(manager_b.PublishMessage(Letter("reply", "hi alice", {a->alias})));
  ASSERT_TRUE(watch_b.WaitFor("reply"));  // the echo
  Collector all;
  {
    orvella::log::DiagnosticLines lines;
    manager_b.GetAllMessages(all.queue);
    auto taken = lines.Take();
    EXPECT_NE(std::find(taken.begin(), taken.end(), "Credentials already loaded."), taken.end());
  }
  ASSERT_TRUE(all.WaitFor("reply", 5s));
  auto got = all.Got();
  std::vector<std::string> names;
  for (size_t i = 0; i < got.size(); ++i) {
    names.push_back(got[i]->Name);
    if (i > 0) {
      EXPECT_FALSE(got[i - 1]->Date.After(got[i]->Date)) << i;
    }
  }
  for (const char* n : {"early", "notice", "hello", "later", "reply"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  }
  auto sent = std::find_if(got.begin(), got.end(), [](auto& m) { return m->Name == "reply"; });
  EXPECT_TRUE((*sent)->Self);
  ASSERT_TRUE((*sent)->To);
  ASSERT_EQ((*sent)->To->size(), 1u);
  EXPECT_EQ((*sent)->To->front()->Name, "Alice");
  // B has no profile row: the alias is its name.
  EXPECT_EQ((*sent)->From->Name, b->alias);
}

// The servers list what arrived strictly after "since", in whole seconds. A
// message stored in the second a fetch started, after it asked, comes with
// the next fetch (which asks from the second before); a message listed again
// that is already cached is not handed over a second time. The steps of an
// attempt must fall in one second of the clock the dispatcher shares with us;
// an attempt that crosses into the next one is made again.
TEST_F(Messaging, TheNextFetchTakesWhatCameInTheSecondThePreviousOneStarted) {
  auto a = NewUser("alice");
  ASSERT_FALSE(HasFailure());
  messages::MessageStore cache_a(NoRefresh());
  messages::Fetcher fetcher_a(Periods(1h, 1h, cache_a));
  auto manager_a = a->Manager(fetcher_a, cache_a);
  for (bool is_public : {false, true}) {
    SCOPED_TRACE(is_public ? "public" : "private");
    bool checked = false;
    for (int attempt = 0; attempt < 5 && !checked; ++attempt) {
      auto b = NewUser("bob");
      ASSERT_TRUE(b->client);
      if (is_public) Subscribe(*b, *a);
      messages::MessageStore cache_b(NoRefresh());
      messages::Fetcher fetcher_b(Periods(1h, 1h, cache_b));
      Collector watch;
      fetcher_b.addWatcher(watch.queue);
      fetcher_b.LoadCredentials(b->Creds());
      // As the loop fetches: from where the last fetch said.
      auto fetch = [&] {
        if (is_public) {
          fetcher_b.fetchPublic(fetcher_b.LastPublic());
        } else {
          fetcher_b.fetchPrivate(fetcher_b.LastPrivate());
        }
      };
      auto publish = [&](const std::string& name, size_t alerts) {
        ASSERT_TRUE(manager_a.PublishMessage(
            Letter(name, "x",
                   is_public ? std::vector<std::string>{} : std::vector<std::string>{b->alias})));
        if (!is_public) {
          ASSERT_TRUE(Eventually([&] { return AlertWaits(*b, alerts); }));
        }
      };
      const std::string before = "before" + std::to_string(attempt);
      const std::string same = "same" + std::to_string(attempt);

      std::this_thread::sleep_until(
          std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now()) + 5ms);
      const int64_t second = orvella::UnixNow();
      publish(before, 1);
      ASSERT_FALSE(HasFatalFailure());
      fetch();
      ASSERT_TRUE(watch.WaitFor(before));
      publish(same, 2);
      ASSERT_FALSE(HasFatalFailure());
      if (orvella::UnixNow() != second) continue;
      fetch();
      EXPECT_TRUE(watch.WaitFor(same, 5s));
      fetcher_b.Stop();
      watch.Close();
      std::vector<std::string> names;
      for (const auto& m : watch.Got()) names.push_back(m->Name);
      EXPECT_EQ(std::count(names.begin(), names.end(), before), 1);
      EXPECT_EQ(std::count(names.begin(), names.end(), same), 1);
      checked = true;
    }
    EXPECT_TRUE(checked) << "no attempt kept within one second";
  }
}

TEST_F(Messaging, AFailedAlertStillAlertsTheOthers) {
  auto a = NewUser("alice");
  auto b = NewUser("bob");
  // C's alerts go to an alias that nobody has.
  auto c = NewUser("carol", "", {{"ALE", {"ALE", "00", "ghost@" + env_->tracker_url}}});
  ASSERT_FALSE(HasFailure());
  messages::MessageStore cache(NoRefresh());
  messages::Fetcher fetcher(Periods(1h, 1h, cache));
  Collector watch;
  fetcher.addWatcher(watch.queue);
  auto manager = a->Manager(fetcher, cache);

  auto st = manager.PublishMessage(Letter("both", "x", {c->alias, b->alias}));
  EXPECT_FALSE(st);
  // No such recipient: nothing to send again.
  auto kept = messages::KeptAlerts(a->T("outgoing_alert"), *a->store, a->id->Address->String());
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->empty());
  EXPECT_TRUE(Eventually([&] { return AlertWaits(*b, 1); }));
  EXPECT_EQ(a->MessageRows().size(), 1u);  // stored all the same
  EXPECT_FALSE(watch.WaitFor("both", 300ms));
}

TEST_F(Messaging, AWatcherThatStoppedReadingDoesNotStallEchoes) {
  auto a = NewUser("alice");
  ASSERT_FALSE(HasFailure());
  messages::MessageStore cache(NoRefresh());
  messages::Fetcher fetcher(Periods(1h, 1h, cache));
  Collector stalled(/*reading=*/false), reader;
  fetcher.addWatcher(stalled.queue);
  fetcher.addWatcher(reader.queue);
  auto manager = a->Manager(fetcher, cache);

  ASSERT_TRUE(manager.PublishMessage(Letter("one", "x", {})));
  ASSERT_TRUE(reader.WaitFor("one", 5s));  // the echo did not wait on the first watcher
  stalled.Close();                         // its connection ends
  ASSERT_TRUE(manager.PublishMessage(Letter("two", "x", {})));
  ASSERT_TRUE(reader.WaitFor("two", 5s));
  // The closed watcher goes once a hand-over to it has failed, which may end
  // just after the reader has its message.
  EXPECT_TRUE(Eventually([&] { return fetcher.WatcherCount() == 1u; }, 5s));
}

TEST_F(Messaging, TranslationsOfProfilesNamesAndRecipients) {
  auto a = NewUser("alice", "Alice Row");
  auto b = NewUser("bob");
  auto d = NewUser("dora");  // publishes nothing
  auto e = NewUser("eve");
  ASSERT_FALSE(HasFailure());
  messages::MessageStore cache(NoRefresh());
  const std::string a_fp = a->id->Address->String(), d_fp = d->id->Address->String();

  // No profile message: named after the alias, with the generated avatar.
  auto none = messages::translateProfile(b->router, b->id, d_fp, d->alias, cache);
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_EQ(none->Name, d->alias);
  EXPECT_EQ(none->Avatar, "http://robohash.org/" + d_fp + ".png?bgset=bg2");
  EXPECT_EQ(none->Alias, d->alias);

  // An avatar naming an attachment points at the data site; a URL stays.
  struct Case {
    User* user;
    std::string avatar, want;
  } cases[] = {{a.get(), "alice@t/pic.png", "http://data.orvella:7776/alice@t/pic.png"},
               {e.get(), "http://images.example/e.png", "http://images.example/e.png"}};
  for (const auto& c : cases) {
    auto mail =
        tarnpost::message::CreateMail(c.user->id->Address, orvella::UnixNow(), "profile", {});
    mail.Components.AddComponent({"tarnpost/profile/name", "Named"});
    mail.Components.AddComponent({"tarnpost/profile/avatar", c.avatar});
    ASSERT_TRUE(c.user->client->PublishMessage(mail, {}, "profile", false).status);
    auto p = messages::translateProfile(b->router, b->id, c.user->id->Address->String(),
                                        c.user->alias, cache);
    ASSERT_TRUE(p) << p.error().text;
    EXPECT_EQ(p->Name, "Named");
    EXPECT_EQ(p->Avatar, c.want);
  }

  // Without a fingerprint: a warning, kept under the alias, fetched every time.
  {
    orvella::log::DiagnosticLines lines;
    int before = env_->proxy.Accepted();
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(messages::translateProfile(b->router, b->id, "", e->alias, cache));
    }
    EXPECT_GE(env_->proxy.Accepted(), before + 2);
    auto taken = lines.Take();
    EXPECT_EQ(std::count(taken.begin(), taken.end(),
                         "Image won't be correct for no fp lookup with alias " + e->alias),
              2);
    EXPECT_TRUE(cache.RetrieveProfile(e->alias));
  }

  // A mail whose own name differs is refused; one without a name is accepted.
  auto server = b->router->LookupAlias(a->alias, "TX");
  ASSERT_TRUE(server);
  auto inner = tarnpost::message::CreateMail(a->id->Address, orvella::UnixNow(), "inner", {});
  ASSERT_TRUE(a->client->PublishMessage(inner, {}, "outer", false).status);
  auto refused = messages::downloadMessageFromServer("outer", *b->id, a->id->Address, *server);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text,
            "Name enumerated in the message (inner) is different than retrieved (outer).");
  auto unnamed = tarnpost::message::CreateMail(a->id->Address, orvella::UnixNow(), "", {});
  ASSERT_TRUE(a->client->PublishMessage(unnamed, {}, "anon", false).status);
  auto anon = messages::downloadMessageFromServer("anon", *b->id, a->id->Address, *server);
  ASSERT_TRUE(anon) << anon.error().text;
  int64_t at = orvella::UnixNow();
  auto named = messages::translateMessage(b->router, b->id, true, {*anon}, cache);
  ASSERT_EQ(named.size(), 1u);
  EXPECT_TRUE(named[0]->Name.starts_with("__"));
  EXPECT_GE(std::stoll(named[0]->Name.substr(2)), at);

  // Nothing public: an empty list.
  messages::Fetcher fetcher(Periods(1h, 1h, cache));
  auto manager = b->Manager(fetcher, cache);
  models::Address dora;
  dora.Alias = d->alias;
  auto listed = manager.GetPublic(0, dora);
  ASSERT_TRUE(listed) << listed.error().text;
  EXPECT_TRUE(listed->empty());

  // A sent message's recipients: empty pieces skipped, the unknown left out.
  models::Message row;
  row.Name = "sent";
  row.To = b->alias + ",," + d->alias + ",ghost@" + env_->tracker_url;
  row.From = a_fp;
  row.Alert = true;
  row.Date = orvella::UnixNow();
  ASSERT_TRUE(a->T("message").Insert(db::RowRef(&row)).Exec(*a->store));
  auto own = a->Manager(fetcher, cache).currentProfile();
  ASSERT_TRUE(own) << own.error().text;
  auto m = messages::translateModel(a->router, a->T("component"), *a->store, row, *a->client,
                                    own->first, own->second, cache);
  ASSERT_TRUE(m) << m.error().text;
  ASSERT_TRUE((*m)->To);
  std::vector<std::string> to;
  for (const auto& p : *(*m)->To) to.push_back(p->Alias);
  EXPECT_EQ(to, (std::vector<std::string>{b->alias, d->alias}));
  EXPECT_FALSE((*m)->Public);
  EXPECT_TRUE((*m)->Self);
  EXPECT_EQ((*m)->From->Name, "Alice Row");
}

// One line of what a case shows beside its checks: how long after `since`.
void PrintFigures(const std::string& what, std::chrono::steady_clock::time_point since) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  since);
  std::printf("[ figures  ] %s in %lld ms\n", what.c_str(), static_cast<long long>(ms.count()));
}

int CountLines(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<int>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

// The user's account server stalls, past the listing deadline, just after a
// message was alerted: passes every 1.1 s, each waiting 2.5 s, overlap and
// fail for several seconds of the server's clock. None of them may move the
// since point past the alert, so the first pass after the stall lists it.
TEST_F(Messaging, AnAlertStoredBeforeTheAccountServerStallsIsListedOnceItAnswers) {
  auto a = NewUser("alice");
  auto b = NewUser("bob");
  ASSERT_FALSE(HasFailure());
  CountingProxy stall;
  stall.Start(env_->dispatcher->Url());
  auto through_stall = std::make_shared<tarnpost::identity::Address>(*b->client->Server);
  through_stall->Location = "127.0.0.1:" + std::to_string(stall.Port());
  auto client = std::make_shared<dap::Client>(*b->client);
  client->Server = through_stall;
  client->Lists.deadline = 2500ms;
  auto creds = b->Creds();
  creds.Client = client;

  messages::MessageStore cache_a(NoRefresh()), cache_b(NoRefresh());
  messages::Fetcher fetcher_a(Periods(1h, 1h, cache_a));
  messages::Fetcher fetcher_b(Periods(1h, 1100ms, cache_b));
  Collector watch;
  fetcher_b.addWatcher(watch.queue);
  fetcher_b.LoadCredentials(creds);
  ASSERT_TRUE(Eventually([&] { return fetcher_b.LastPrivate() > 0; }));  // a pass went through

  stall.Hold();
  auto manager_a = a->Manager(fetcher_a, cache_a);
  ASSERT_TRUE(manager_a.PublishMessage(Letter("held", "x", {b->alias})));
  const int64_t alerted = orvella::UnixNow();
  ASSERT_TRUE(Eventually([&] { return AlertWaits(*b, 1); }));
  // Several passes, the later ones starting seconds after the alert.
  ASSERT_TRUE(
      Eventually([&] { return stall.Held() >= 4 && orvella::UnixNow() >= alerted + 3; }, 60s));
  // Only passes that started before the alert went through.
  EXPECT_LT(fetcher_b.LastPrivate(), static_cast<uint64_t>(alerted));
  EXPECT_FALSE(watch.WaitFor("held", 0ms));
  stall.Release();
  auto back = std::chrono::steady_clock::now();
  EXPECT_TRUE(watch.WaitFor("held"));
  PrintFigures("listed after the stall", back);
  EXPECT_TRUE(
      Eventually([&] { return fetcher_b.LastPrivate() >= static_cast<uint64_t>(alerted); }));
}

// The author's account server refuses every connection for a while (its
// program is stopped): the alerted message is tried again with growing
// pauses, past any fixed number of tries, and listed once the server is back.
// Only the server's own "no such message" ends an alert, with one line.
TEST_F(Messaging, AMessageWhoseAuthorsServerIsDownForAWhileComesWhenItIsBack) {
  const std::string authors = FreshServerName();
  auto second = SecondServer(authors);
  ASSERT_TRUE(second);
  auto a = NewUser("alice", "", {}, authors);
  auto b = NewUser("bob");
  ASSERT_FALSE(HasFailure());
  messages::MessageStore cache_a(NoRefresh()), cache_b(NoRefresh());
  messages::Fetcher fetcher_a(Periods(1h, 1h, cache_a));
  auto options = Periods(1h, 200ms, cache_b);
  options.retry_first = 100ms;
  options.retry_most = 400ms;
  messages::Fetcher fetcher_b(options);
  Collector watch;
  fetcher_b.addWatcher(watch.queue);

  auto manager_a = a->Manager(fetcher_a, cache_a);
  ASSERT_TRUE(manager_a.PublishMessage(Letter("patience", "x", {b->alias})));
  // An alert for a message its author's server never had.
  ASSERT_TRUE(messages::SendAlert(*a->router, "ghost", *a->id, b->alias,
                                  "dispatcher@" + env_->tracker_url));
  ASSERT_TRUE(Eventually([&] { return AlertWaits(*b, 2); }));
  const int64_t alerted = orvella::UnixNow();
  second->Stop();

  orvella::log::DiagnosticLines lines;
  std::vector<std::string> taken;
  fetcher_b.LoadCredentials(b->Creds());
  ASSERT_TRUE(Eventually(
      [&] {
        auto more = lines.Take();
        taken.insert(taken.end(), more.begin(), more.end());
        return CountLines(taken, "Dropping the alerted message ghost") >= 1 &&
               orvella::UnixNow() >= alerted + 3;
      },
      60s));
  // Tried many times, with one line at each alert's first failure only.
  EXPECT_EQ(CountLines(taken, "=== Error occurred getting message"), 2);
  EXPECT_EQ(
      CountLines(taken, "Dropping the alerted message ghost from " + a->id->Address->String() +
                            " that its server says does not exist"),
      1);
  EXPECT_EQ(CountLines(taken, "Dropping the alerted message patience"), 0);
  EXPECT_EQ(fetcher_b.AlertsWaiting(), 1u);
  EXPECT_FALSE(watch.WaitFor("patience", 0ms));

  // Past its retry period an alert is given up, with one line.
  {
    messages::MessageStore cache_c(NoRefresh());
    auto brief = options;
    brief.store = &cache_c;
    brief.retry_for = 300ms;
    messages::Fetcher fetcher_c(brief);
    fetcher_c.LoadCredentials(b->Creds());
    EXPECT_TRUE(Eventually([&] {
      auto more = lines.Take();
      taken.insert(taken.end(), more.begin(), more.end());
      return CountLines(taken, "Dropping the alerted message patience from " +
                                   a->id->Address->String() + " after trying it for") > 0 &&
             fetcher_c.AlertsWaiting() == 0;
    }));
    fetcher_c.Stop();
  }
  EXPECT_EQ(CountLines(taken, "Dropping the alerted message patience"), 1);

  ASSERT_TRUE(second->Restart());
  auto back = std::chrono::steady_clock::now();
  EXPECT_TRUE(watch.WaitFor("patience"));
  PrintFigures("fetched after the author's server came back", back);
  EXPECT_TRUE(Eventually([&] { return fetcher_b.AlertsWaiting() == 0; }));
  EXPECT_FALSE(watch.WaitFor("ghost", 0ms));
}

// Forty alerts name one author's server that is down: each is tried again
// and again, and the lines about them are a few for the server, not two
// for each alert, the last saying how many more it stands for.
TEST_F(Messaging, AlertsNamingOneDeadServerWriteAFewLinesForIt) {
  const std::string authors = FreshServerName();
  auto second = SecondServer(authors);
  ASSERT_TRUE(second);
  auto a = NewUser("alice");
  auto b = NewUser("bob");
  ASSERT_FALSE(HasFailure());
  second->Stop();
  constexpr int kAlerts = 40;
  for (int i = 0; i < kAlerts; ++i) {
    ASSERT_TRUE(messages::SendAlert(*a->router, "flood" + std::to_string(i), *a->id, b->alias,
                                    authors + "@" + env_->tracker_url));
  }
  ASSERT_TRUE(Eventually([&] { return AlertWaits(*b, kAlerts); }));
  messages::MessageStore cache(NoRefresh());
  auto options = Periods(1h, 200ms, cache);
  options.retry_first = 100ms;
  options.retry_most = 200ms;
  options.failure_lines.every = 1s;
  orvella::log::DiagnosticLines lines;
  std::vector<std::string> taken;
  const std::string error = "=== Error occurred getting message";
  // The first failures each line written or counted stands for.
  auto stood_for = [&] {
    int n = 0;
    for (const std::string& l : taken) {
      if (l.starts_with("Held back ")) n += std::atoi(&l[10]);
      if (!l.starts_with(error)) continue;
      ++n;
      if (size_t at = l.rfind("(and "); at != std::string::npos) n += std::atoi(&l[at + 5]);
    }
    return n;
  };
  const auto start = std::chrono::steady_clock::now();
  {
    messages::Fetcher fetcher(options);
    fetcher.LoadCredentials(b->Creds());
    // Each alert's first failure is written or counted, at the latest once
    // the server's budget allows a line.
    EXPECT_TRUE(Eventually([&] {
      auto more = lines.Take();
      taken.insert(taken.end(), more.begin(), more.end());
      return stood_for() >= kAlerts;
    })) << stood_for();
    fetcher.Stop();
    auto more = lines.Take();
    taken.insert(taken.end(), more.begin(), more.end());
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  const int written = CountLines(taken, error);
  std::printf("[ figures  ] %d alerts for one dead server: %d error lines standing for %d\n",
              kAlerts, written, stood_for());
  EXPECT_EQ(stood_for(), kAlerts);
  // The burst, then about one a second, with the lines that tell of those
  // held back.
  EXPECT_LE(written + CountLines(taken, "Held back "),
            4 + 2 * (static_cast<int>(seconds.count()) + 1));
  EXPECT_LT(written, kAlerts / 2);
}

// Carol's registration has no redirect to her account server, so looking
// her server up gives her own address. Bob gets three messages from her
// over several passes: her profile is asked for at most once, and no
// request of his is sent to her own key (her dispatcher would keep it as a
// message for her).
TEST_F(Messaging, APeerAtAWrongLocationIsAskedAtMostOnceAndGetsNoRequest) {
  auto b = NewUser("bob");
  auto c = NewUser("carol");
  ASSERT_FALSE(HasFailure());
  {
    tarnpost::tracker::Router t(env_->tracker_url, c->id);
    ASSERT_TRUE(t.Register(*c->id, c->name, {}));
  }
  messages::MessageStore cache_b(NoRefresh()), cache_c(NoRefresh());
  messages::Fetcher fetcher_c(Periods(1h, 1h, cache_c));
  auto manager_c = c->Manager(fetcher_c, cache_c);
  messages::Fetcher fetcher_b(Periods(1h, 200ms, cache_b));
  Collector watch;
  fetcher_b.addWatcher(watch.queue);
  orvella::log::DiagnosticLines lines;
  fetcher_b.LoadCredentials(b->Creds());
  for (int i = 0; i < 3; ++i) {
    const std::string name = "wrong" + std::to_string(i);
    ASSERT_TRUE(manager_c.PublishMessage(Letter(name, "x", {b->alias})));
    MessagePtr got = watch.WaitFor(name);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->From->Fingerprint, c->id->Address->String());  // a default profile
  }
  std::this_thread::sleep_for(1s);  // more passes
  fetcher_b.Stop();
  auto taken = lines.Take();
  // One try, remembered; each message then says why it has no profile.
  EXPECT_EQ(CountLines(taken, "Couldn't get profile"), 3);
  auto at_carol = c->client->DownloadMessages(0, false);
  ASSERT_TRUE(at_carol) << at_carol.error().text;
  EXPECT_EQ(at_carol->size(), 0u) << "requests reached carol's own key";
}

// The recipient's server is down when the message is sent: the alert is not
// taken, and the send is still done, with one line; the alert is kept in
// the sender's settings file and sent again by the private passes, with no
// line per try, also by the fetcher of a back end started again on the same
// file, and arrives once the server is back.
TEST_F(Messaging, AnAlertItsServerDidNotTakeIsSentAgainWhenItIsBack) {
  const std::string bobs = FreshServerName();
  auto second = SecondServer(bobs);
  ASSERT_TRUE(second);
  auto a = NewUser("alice");
  auto b = NewUser("bob", "", {}, bobs);
  ASSERT_FALSE(HasFailure());
  {
    // Bob's alerts go to his own server.
    auto moved = std::make_shared<tarnpost::identity::Address>(*b->id->Address);
    moved->Location = second->Location();
    b->id->Address = moved;
    tarnpost::tracker::Router t(env_->tracker_url, b->id);
    const auto& server = b->client->Server;
    ASSERT_TRUE(t.Register(*b->id, b->name, {{"TX", {"TX", server->String(), server->Alias}}}));
  }
  auto kept = [&] {
    auto rows = messages::KeptAlerts(a->T("outgoing_alert"), *a->store, a->id->Address->String());
    return rows ? rows->size() : size_t{999};
  };
  second->Stop();

  messages::MessageStore cache_a(NoRefresh()), cache_b(NoRefresh());
  auto options = Periods(1h, 100ms, cache_a);
  options.alert_retry = {50ms, 200ms, std::chrono::hours(1)};
  orvella::log::DiagnosticLines lines;
  std::vector<std::string> taken;
  auto take = [&] {
    auto more = lines.Take();
    taken.insert(taken.end(), more.begin(), more.end());
  };
  {
    messages::Fetcher fetcher_a(options);
    auto manager_a = a->Manager(fetcher_a, cache_a);
    orvella::Status sent = manager_a.PublishMessage(Letter("later", "x", {b->alias}));
    EXPECT_TRUE(sent) << sent.error().text;  // on its way
    EXPECT_EQ(kept(), 1u);
    fetcher_a.LoadCredentials(a->Creds());
    // Tried again and again while the server is down.
    std::this_thread::sleep_for(1500ms);
    fetcher_a.Stop();
  }
  take();
  EXPECT_EQ(CountLines(taken, "The alert to " + b->alias + " was not taken"), 1);
  EXPECT_EQ(CountLines(taken, "The alert to " + b->alias), 1);
  EXPECT_EQ(kept(), 1u);

  ASSERT_TRUE(second->Restart());
  auto back = std::chrono::steady_clock::now();
  messages::Fetcher again(options);  // the sender's back end, started anew
  again.LoadCredentials(a->Creds());
  EXPECT_TRUE(Eventually([&] { return kept() == 0; }));
  PrintFigures("the kept alert was taken after its recipient's server came back", back);
  again.Stop();
  take();
  EXPECT_EQ(CountLines(taken, "The alert to " + b->alias + " was taken after"), 1);

  auto bob_options = Periods(1h, 100ms, cache_b);
  messages::Fetcher fetcher_b(bob_options);
  Collector watch;
  fetcher_b.addWatcher(watch.queue);
  fetcher_b.LoadCredentials(b->Creds());
  EXPECT_TRUE(watch.WaitFor("later"));
}

// One followed address's server is down during a public pass: the other's
// messages come, and the failed address keeps its since point, so the pass
// after its server is back gets what it missed.
TEST_F(Messaging, AFailedPublicFetchOfOneAddressLeavesItsSincePoint) {
  const std::string authors = FreshServerName();
  auto second = SecondServer(authors);
  ASSERT_TRUE(second);
  auto down = NewUser("dora", "", {}, authors);
  auto up = NewUser("uma");
  auto b = NewUser("bob");
  ASSERT_FALSE(HasFailure());
  const models::Address down_address = Subscribe(*b, *down);
  const models::Address up_address = Subscribe(*b, *up);
  ASSERT_FALSE(HasFailure());
  messages::MessageStore cache(NoRefresh()), cache_b(NoRefresh());
  messages::Fetcher fetcher(Periods(1h, 1h, cache));
  ASSERT_TRUE(down->Manager(fetcher, cache).PublishMessage(Letter("missed", "x", {})));
  ASSERT_TRUE(up->Manager(fetcher, cache).PublishMessage(Letter("seen", "x", {})));
  const int64_t published = orvella::UnixNow();
  second->Stop();
  // Passes that start seconds after the messages were stored.
  ASSERT_TRUE(Eventually([&] { return orvella::UnixNow() >= published + 2; }));

  messages::Fetcher fetcher_b(Periods(300ms, 1h, cache_b));
  Collector watch;
  fetcher_b.addWatcher(watch.queue);
  orvella::log::DiagnosticLines lines;
  std::vector<std::string> taken;
  fetcher_b.LoadCredentials(b->Creds());
  ASSERT_TRUE(watch.WaitFor("seen"));
  ASSERT_TRUE(Eventually([&] {
    auto more = lines.Take();
    taken.insert(taken.end(), more.begin(), more.end());
    return CountLines(taken, "Couldn't get specific public messages") >= 2;
  }));
  EXPECT_GT(fetcher_b.PublicSince(up_address), static_cast<uint64_t>(published));
  EXPECT_EQ(fetcher_b.PublicSince(down_address), 0u);
  EXPECT_EQ(fetcher_b.LastPublic(), 0u);

  ASSERT_TRUE(second->Restart());
  auto back = std::chrono::steady_clock::now();
  EXPECT_TRUE(watch.WaitFor("missed"));
  PrintFigures("public message fetched after its server came back", back);
  EXPECT_TRUE(Eventually([&] { return fetcher_b.PublicSince(down_address) > 0; }));
  watch.Close();
  int seen = 0;
  for (const auto& m : watch.Got()) seen += m->Name == "seen";
  EXPECT_EQ(seen, 1);
}

// Every fetch task is taken (passes stalled on slow servers): the echo of a
// sent message still reaches the watchers.
TEST_F(Messaging, TheEchoComesWhenEveryFetchTaskIsTaken) {
  auto a = NewUser("alice");
  ASSERT_FALSE(HasFailure());
  messages::MessageStore cache(NoRefresh());
  messages::Fetcher fetcher(Periods(1h, 1h, cache));
  Collector watch;
  fetcher.addWatcher(watch.queue);
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  struct Open {
    std::promise<void>& go;
    ~Open() { go.set_value(); }
  } open{go};
  for (size_t i = 0; i < messages::kMaxFetchTasks; ++i) {
    ASSERT_TRUE(fetcher.Spawn([gate] { gate.wait(); }));
  }
  orvella::log::DiagnosticLines lines;
  ASSERT_FALSE(fetcher.Spawn([] {}));
  auto manager = a->Manager(fetcher, cache);
  ASSERT_TRUE(manager.PublishMessage(Letter("crowded", "x", {})));
  auto echo = watch.WaitFor("crowded", 5s);
  ASSERT_TRUE(echo);
  EXPECT_TRUE(echo->Self);
}

// A listing cut at its entry bound keeps the entries read and says how many
// it left out.
TEST_F(Messaging, ACutListingSaysHowManyEntriesItLeftOut) {
  auto a = NewUser("alice");
  auto b = NewUser("bob");
  ASSERT_FALSE(HasFailure());
  messages::MessageStore cache(NoRefresh());
  messages::Fetcher fetcher(Periods(1h, 1h, cache));
  auto manager = a->Manager(fetcher, cache);
  for (const char* name : {"one", "two", "three"}) {
    ASSERT_TRUE(manager.PublishMessage(Letter(name, "x", {b->alias})));
  }
  ASSERT_TRUE(Eventually([&] { return AlertWaits(*b, 3); }));
  dap::Client small = *b->client;
  small.Lists.max_entries = 2;
  orvella::log::DiagnosticLines lines;
  dap::ListingCut cut;
  auto listed = small.DownloadMessages(0, false, &cut);
  ASSERT_TRUE(listed) << listed.error().text;
  EXPECT_EQ(listed->size(), 2u);
  EXPECT_EQ(cut.left_out, 1u);
  EXPECT_FALSE(cut.expired);
  auto taken = lines.Take();
  EXPECT_EQ(CountLines(taken, "Stopped reading the list from " + small.Server->Location +
                                  " after 2 of 3 entries: 1 left out"),
            1);
}

// Whether a refused alert may pass later is the refusal's own word: a
// refusal that holds fails the send with its text, keeps nothing and echoes
// nothing; "not now" (and only that) is kept and the send is done.
TEST_F(Messaging, ARefusedAlertFailsTheSendUnlessItMayPassLater) {
  Refuser refuser;
  auto a = NewUser("alice");
  auto b = NewUser("bob");
  ASSERT_FALSE(HasFailure());
  {
    // Bob's alerts go to the refusing server.
    auto moved = std::make_shared<tarnpost::identity::Address>(*b->id->Address);
    moved->Location = refuser.Location();
    b->id->Address = moved;
    tarnpost::tracker::Router t(env_->tracker_url, b->id);
    const auto& server = b->client->Server;
    ASSERT_TRUE(t.Register(*b->id, b->name, {{"TX", {"TX", server->String(), server->Alias}}}));
  }
  // Carol's alerts are redirected to herself, for ever.
  auto c = NewUser("carol");
  ASSERT_FALSE(HasFailure());
  {
    tarnpost::tracker::Router t(env_->tracker_url, c->id);
    const auto& server = c->client->Server;
    ASSERT_TRUE(t.Register(*c->id, c->name,
                           {{"TX", {"TX", server->String(), server->Alias}},
                            {"ALE", {"ALE", c->id->Address->String(), c->alias}}}));
  }
  struct Case {
    const char* name;
    std::string to;
    uint32_t code;
    std::string refusal;
    std::string failure;  // empty: kept and done
  };
  const std::vector<Case> cases = {
      {"toolarge", b->alias, 6, "An alert is at most 8192 bytes.",
       "TPError 6: An alert is at most 8192 bytes."},
      {"nobody", b->alias, 4, "Nobody here receives alerts for the alert's recipients.",
       "TPError 4: Nobody here receives alerts for the alert's recipients."},
      {"notnow", b->alias, tarnpost::errors::kTryLater, "Too many alerts wait for bob.", ""},
      {"loop", c->alias, 0, "", "Too many redirects."},
  };
  messages::MessageStore cache(NoRefresh());
  messages::Fetcher fetcher(Periods(1h, 1h, cache));
  Collector watch;
  fetcher.addWatcher(watch.queue);
  auto manager = a->Manager(fetcher, cache);
  size_t kept = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    refuser.Answer(k.code, k.refusal);
    const int frames = refuser.Frames();
    orvella::Status st = manager.PublishMessage(Letter(k.name, "x", {k.to}));
    auto rows = messages::KeptAlerts(a->T("outgoing_alert"), *a->store, a->id->Address->String());
    ASSERT_TRUE(rows);
    if (k.failure.empty()) {
      EXPECT_TRUE(st) << st.error().text;
      EXPECT_EQ(rows->size(), ++kept);
      EXPECT_TRUE(watch.WaitFor(k.name));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text, k.failure);
      EXPECT_EQ(rows->size(), kept);
      EXPECT_FALSE(watch.WaitFor(k.name, 300ms));
    }
    if (k.to == b->alias) {
      EXPECT_EQ(refuser.Frames(), frames + 1);
    }
  }
}

}  // namespace
