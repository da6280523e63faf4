// The client against other people's servers that flood, drip or fail: the
// tracker and the dispatcher run as the real programs, a stranger's account
// server (and, in one case, the user's own) is a hostile server in this
// process, and the user's side is the fetcher and message cache, as the
// back end runs them. What the hostile server can make the client spend is
// read from /proc/self: memory and threads stay bounded, and an ordinary
// message sent at the same time still arrives.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "app/messages/fetcher.h"
#include "app/models/rows.h"
#include "app/models/store.h"
#include "dap/client.h"
#include "dap/messages.h"
#include "lib/log/diag_capture.h"
#include "lib/net/tcp.h"
#include "router/router.h"
#include "tarnpost/message/exchange.h"
#include "tarnpost/server/records.h"
#include "tarnpost/tracker/client.h"
#include "tarnpost/wire/frame.h"
#include "testing/child_process.h"
#include "testing/dns_responder.h"
#include "testing/loopback_source.h"
#include "testing/padded_description.h"
#include "testing/server_programs.h"
#include "tests/hostile_server.h"

namespace {

namespace models = orvella::models;
namespace messages = orvella::messages;
namespace dap = orvella::dap;
namespace db = orvella::db;
namespace msg = tarnpost::message;
using namespace std::chrono_literals;
using orvella::Bytes;
using orvella::e2e::DispatcherProgram;
using orvella::e2e::Eventually;
using orvella::e2e::HostileServer;
using orvella::e2e::TrackerProgram;
using orvella::s3::testing::TempDir;
using tarnpost::identity::AddressPtr;
using tarnpost::identity::Identity;

// How soon the ordinary message sent beside the hostile traffic must arrive.
constexpr auto kArrives = 20s;
constexpr uint64_t kMiB = 1 << 20;

// This process's resident memory and threads, as /proc/self/status has them,
// and the bytes its allocations hold.
struct Usage {
  uint64_t rss = 0;
  uint64_t held = 0;
  int threads = 0;
};
// What live allocations hold, without the memory the allocator keeps for
// reuse after a free: how much of that stays resident depends on which
// threads happened to free what, not on what the program holds.
uint64_t HeldBytes() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}
Usage Now() {
  Usage u;
  u.held = HeldBytes();
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> u.rss;
      u.rss *= 1024;
    } else if (key == "Threads:") {
      status >> u.threads;
    }
  }
  return u;
}

// The highest memory and thread count above where they stood at its start,
// sampled every 20 ms until it is destroyed.
class Peak {
 public:
  Peak() : base_(Now()), thread_([this] { Loop(); }) {}
  ~Peak() {
    done_ = true;
    thread_.join();
  }
  uint64_t GrowthMiB() const {
    return (peak_rss_.load() - std::min(peak_rss_.load(), base_.rss)) / kMiB;
  }
  // The peak of what allocations held, above where it stood at the start.
  uint64_t HeldGrowthMiB() const {
    return (peak_held_.load() - std::min(peak_held_.load(), base_.held)) / kMiB;
  }
  int MoreThreads() const { return peak_threads_.load() - base_.threads; }

 private:
  void Loop() {
    while (!done_) {
      Usage u = Now();
      peak_rss_ = std::max(peak_rss_.load(), u.rss);
      peak_held_ = std::max(peak_held_.load(), u.held);
      peak_threads_ = std::max(peak_threads_.load(), u.threads);
      std::this_thread::sleep_for(20ms);
    }
  }
  Usage base_;
  std::atomic<bool> done_{false};
  std::atomic<uint64_t> peak_rss_{0};
  std::atomic<uint64_t> peak_held_{0};
  std::atomic<int> peak_threads_{0};
  std::thread thread_;
};

// Whether the fetch returns within the deadline; it is given up on sooner
// when it has taken more than 1 GiB, so that a fault cannot fill the machine.
bool Returns(std::future<void>& fetch, std::chrono::milliseconds deadline, const Peak& peak) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end && peak.GrowthMiB() < 1024) {
    if (fetch.wait_for(50ms) == std::future_status::ready) return true;
  }
  return false;
}

// The one line that says a list was cut short; the lines are shown when it
// is missing or repeated.
void ExpectOneStopLine(orvella::log::DiagnosticLines& lines) {
  auto taken = lines.Take();
  std::string all;
  for (const auto& l : taken) all += l.substr(0, 300) + "\n";
  EXPECT_EQ(std::count_if(taken.begin(), taken.end(),
                          [](const std::string& l) {
                            return l.starts_with("Stopped reading the list from");
                          }),
            1)
      << all;
}

long long MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// One line of the figures a case shows beside its checks.
void PrintFigures(const std::string& what, const Peak& peak,
                  std::chrono::steady_clock::time_point start) {
  std::printf("[ figures  ] %s, peak growth %llu MiB resident, %llu MiB held, %lld ms\n",
              what.c_str(), static_cast<unsigned long long>(peak.GrowthMiB()),
              static_cast<unsigned long long>(peak.HeldGrowthMiB()), MillisSince(start));
}

// Takes what a watcher queue gets; a late one starts reading only when told,
// as a browser busy for a while would.
class Watcher {
 public:
  enum class Start { kNow, kLate };
  explicit Watcher(Start start = Start::kNow) {
    if (start == Start::kNow) StartReading();
  }
  ~Watcher() {
    queue.Close();
    if (thread_.joinable()) thread_.join();
  }
  void StartReading() {
    thread_ = std::thread([this] {
      while (auto m = queue.Recv()) {
        std::lock_guard lock(mu_);
        names_.push_back((*m)->Name);
        cv_.notify_all();
      }
    });
  }
  bool WaitFor(const std::string& name, std::chrono::milliseconds deadline = kArrives) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline, [&] {
      return std::find(names_.begin(), names_.end(), name) != names_.end();
    });
  }
  messages::MessageQueue queue{messages::kWatcherQueueCapacity};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> names_;
  std::thread thread_;
};

using orvella::testing::PaddedDescription;

// Sends a stranger's alert for `to` from the loopback address `source`
// (127.0.0.x, not the friend's 127.0.0.1), as the stranger's own program
// would, and waits for the server's answer (it closes once it kept it).
orvella::Status AlertFrom(const std::string& source, const Identity& stranger, const AddressPtr& to,
                          const std::string& name, const std::string& location,
                          size_t padding = 0) {
  auto mde = tarnpost::server::CreateMessageDescription(name, location, stranger.Address, to);
  PaddedDescription padded(std::move(mde), padding);
  msg::SignedMessage signed_alert = ORV_TRY(msg::SignMessage(padded, stranger));
  msg::EncryptedMessage alert = ORV_TRY(signed_alert.EncryptWithKey(to));
  Bytes frame = tarnpost::wire::PrefixBytes(ORV_TRY(alert.ToBytes()));
  auto [host, port] = ORV_TRY(orvella::net::SplitHostPort(to->Location));
  auto dialled = ORV_TRY(orvella::testing::DialFrom(source, port, 30s));
  orvella::net::Conn& conn = *dialled;
  ORV_CHECK(conn.Write(frame));
  char answer[256];
  while (true) {
    auto got = conn.Read(answer);
    if (!got || *got == 0) break;
  }
  return orvella::Ok();
}

// A stranger's source address: one of 50 loopback addresses other than the
// friend's.
std::string StrangerSource(int i) { return "127.0.0." + std::to_string(2 + i % 50); }

// CPU seconds this process has spent.
double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Someone with a tracker registration (and, unless a stranger, an account on
// the dispatcher); the reader also has a settings store with its tables.
struct Person {
  std::shared_ptr<Identity> id;
  std::string alias;
  std::shared_ptr<orvella::router::Router> router;
  std::shared_ptr<dap::Client> client;
  TempDir dir;
  std::shared_ptr<models::Store> store;
  db::TableMap tables;

  messages::Credentials Creds() const { return {client, router, tables, store, nullptr}; }
};

class HostilePeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tarnpost::tracker::SetDnsServers(dns_.Server());
    auto t = TrackerProgram::Start({.dir = dir_.path(), .database_prefix = "hostiletracker"});
    ASSERT_TRUE(t) << t.error().text;
    tracker_ = std::move(*t).release();
    auto d = DispatcherProgram::Start({.dir = dir_.path(), .tracker = tracker_->Url()});
    ASSERT_TRUE(d) << d.error().text;
    dispatcher_ = std::move(*d).release();
  }
  static void TearDownTestSuite() {
    delete dispatcher_;
    delete tracker_;
    tarnpost::tracker::SetDnsServers("");
  }
  void SetUp() override { ASSERT_TRUE(dispatcher_) << "the servers did not start"; }

  static std::string Tracker() { return tracker_->Url(); }
  static std::string DispatcherAlias() { return "dispatcher@" + Tracker(); }

  // A new person; a stranger's "TX" points at server and it has no account.
  std::unique_ptr<Person> Enrol(const std::string& base, const HostileServer* server = nullptr) {
    static std::atomic<int> counter{0};
    auto p = std::make_unique<Person>();
    std::string name = base + std::to_string(getpid()) + "n" + std::to_string(counter++);
    p->alias = name + "@" + Tracker();
    p->id = *tarnpost::identity::CreateIdentity();
    p->id->SetLocation(dispatcher_->Location());
    auto address = std::make_shared<tarnpost::identity::Address>(*p->id->Address);
    address->Alias = p->alias;
    p->id->Address = address;
    p->router = std::make_shared<orvella::router::Router>();
    p->router->Origin = p->id;
    p->router->TrackerList = {Tracker()};
    auto home = p->router->LookupAlias(DispatcherAlias(), "_");
    EXPECT_TRUE(home) << home.error().text;
    if (!home) return p;
    std::map<std::string, tarnpost::routing::Redirect> redirects;
    if (server) {
      redirects["TX"] = {"TX", server->Key()->Address->String(), server->Alias()};
    } else {
      redirects["TX"] = {"TX", (*home)->String(), DispatcherAlias()};
      auto with_alias = std::make_shared<tarnpost::identity::Address>(**home);
      with_alias->Alias = DispatcherAlias();
      p->client = std::make_shared<dap::Client>(dap::CreateClient(p->id, with_alias, 30s));
      EXPECT_TRUE(p->client->Register({{"name", name}}));
    }
    tarnpost::tracker::Router t(Tracker(), p->id);
    auto registered = t.Register(*p->id, name, redirects);
    EXPECT_TRUE(registered) << registered.error().text;
    auto store = models::CreateStore((p->dir.path() / "settings.db").string());
    EXPECT_TRUE(store) << store.error().text;
    p->store = *store;
    p->tables = models::CreateTables(*p->store).first;
    return p;
  }

  static void Follow(Person& reader, const Person& author) {
    models::Contact contact;
    contact.Name = author.alias;
    ASSERT_TRUE(reader.tables.at("contact")->Insert(db::RowRef(&contact)).Exec(*reader.store));
    models::Address row;
    row.Contact = db::ForeignKey(db::RowRef(&contact));
    row.Alias = author.alias;
    row.Subscribed = true;
    ASSERT_TRUE(reader.tables.at("address")->Insert(db::RowRef(&row)).Exec(*reader.store));
  }

  // A small private mail from `from` on the dispatcher, alerted to `to`.
  static void SendPrivate(const Person& from, const Person& to, const std::string& name) {
    auto mail = msg::CreateMail(from.id->Address, orvella::UnixNow(), name, {to.id->Address});
    mail.Components.AddComponent({"body", "an ordinary message"});
    auto published = from.client->PublishMessage(mail, {to.id->Address}, name, true);
    ASSERT_TRUE(published.status) << published.status.error().text;
    ASSERT_TRUE(
        messages::SendAlert(*from.router, published.name, *from.id, to.alias, DispatcherAlias()));
  }

  // The stranger's alert that `name` waits on its own (hostile) server.
  static void Alert(const Person& stranger, const HostileServer& server, const Person& to,
                    const std::string& name) {
    auto sent = messages::SendAlert(*stranger.router, name, *stranger.id, to.alias, server.Alias());
    ASSERT_TRUE(sent) << sent.error().text;
  }

  static bool AlertsWait(const Person& p, size_t n) {
    auto alerts = p.client->DownloadMessages(0, false);
    return alerts && alerts->size() >= n;
  }

  static messages::Fetcher::Options Options(messages::MessageStore& cache,
                                            std::chrono::milliseconds deadline) {
    messages::Fetcher::Options o;
    o.public_period = 1h;
    o.private_period = 200ms;
    o.store = &cache;
    o.limits.deadline = deadline;
    o.limits.list.deadline = deadline;
    return o;
  }

  static messages::MessageStore::Options NoRefresh() {
    messages::MessageStore::Options o;
    o.refresh_period = std::chrono::nanoseconds(0);
    return o;
  }

  static tarnpost::tracker::testing::DnsResponder dns_;
  static TempDir dir_;
  static TrackerProgram* tracker_;
  static DispatcherProgram* dispatcher_;
};

tarnpost::tracker::testing::DnsResponder HostilePeers::dns_;
TempDir HostilePeers::dir_;
TrackerProgram* HostilePeers::tracker_ = nullptr;
DispatcherProgram* HostilePeers::dispatcher_ = nullptr;

// A followed stranger's server announces 2^63 public mails and sends them
// without end, or drips the first. The list stops at its frame, byte or
// entry bound or its deadline, keeps the mails read before, and the next
// followed address is still asked. The watcher reads only once the pass is
// over, and the whole list still fits in its queue: the hostile list must not
// close it and so hide the next address's mail.
TEST_F(HostilePeers, AFollowedServersEndlessListIsCutShort) {
  struct Case {
    const char* what;
    size_t mail_bytes;  // 0: the first mail drips
    size_t kept_at_most;
  } cases[] = {
      {"8 MiB mails, past the bound of one frame", 8 * kMiB, 0},
      {"1 MiB mails, until the list's byte bound", kMiB, 32},
      {"small mails, until the list's entry bound", 100, 10000},
      {"a mail that drips, until the list's deadline", 0, 0},
  };
  auto alice = Enrol("alice");
  ASSERT_FALSE(HasFailure());
  msg::Mail notice = msg::CreateMail(alice->id->Address, orvella::UnixNow(), "notice", {});
  ASSERT_TRUE(alice->client->PublishMessage(notice, {}, "notice", false).status);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes frame;
    auto server = HostileServer::Start(
        Tracker(), "lists" + std::to_string(getpid()) + std::to_string(c.mail_bytes),
        [&](HostileServer& s, HostileServer::Request& r) {
          if (r.Type == "XFM") {
            (void)s.NoSuchMessage(r);  // the profile
            return;
          }
          tarnpost::server::MessageList list(msg::CreateHeader(s.Key()->Address, {r.From}));
          list.Length = uint64_t{1} << 63;
          if (!s.Reply(r, list)) return;
          if (c.mail_bytes == 0) {
            s.Drip(r, 1 << 20, 100ms);
          } else {
            s.Flood(r, frame);
          }
        });
    ASSERT_TRUE(server) << server.error().text;
    auto stranger = Enrol("stranger", server->get());
    auto bob = Enrol("bob");
    ASSERT_FALSE(HasFailure());
    if (c.mail_bytes > 0) {
      auto made = HostileServer::MailFrame(*stranger->id, nullptr, c.mail_bytes);
      ASSERT_TRUE(made) << made.error().text;
      frame = std::move(*made);
    }
    Follow(*bob, *stranger);
    Follow(*bob, *alice);

    messages::MessageStore cache(NoRefresh());
    messages::Fetcher fetcher(Options(cache, 5s));
    Watcher watch(Watcher::Start::kLate);
    fetcher.addWatcher(watch.queue);
    fetcher.LoadCredentials(bob->Creds());
    fetcher.Stop();  // only the fetch below
    orvella::log::DiagnosticLines lines;
    Peak peak;
    auto start = std::chrono::steady_clock::now();
    auto fetch = std::async(std::launch::async, [&] { fetcher.fetchPublic(0); });
    bool returned = Returns(fetch, 30s, peak);
    if (!returned) server->reset();  // ends the stream, so the fetch can return
    fetch.wait();
    EXPECT_TRUE(returned) << "the list was still being read after 30 s";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    watch.StartReading();
    EXPECT_TRUE(watch.WaitFor("notice", 1s));
    size_t kept = cache.RetrievePublic(stranger->id->Address->String()).size();
    EXPECT_LE(kept, c.kept_at_most);
    // Kept mails are held as the list and then in the cache, each once.
    EXPECT_LT(peak.GrowthMiB(), 160u);
    ExpectOneStopLine(lines);
    PrintFigures(std::string(c.what) + ": " + std::to_string(kept) + " kept", peak, start);
  }
}

// The user's own account server answers the alert listing with 2^63
// entries: one true alert, then 1 MiB entries without end. The listing stops
// at its byte bound, and the message of the alert it read arrives.
TEST_F(HostilePeers, TheOwnServersEndlessAlertListIsCutShort) {
  auto alice = Enrol("alice");
  auto bob = Enrol("bob");
  ASSERT_FALSE(HasFailure());
  auto mail =
      msg::CreateMail(alice->id->Address, orvella::UnixNow(), "ordinary", {bob->id->Address});
  ASSERT_TRUE(alice->client->PublishMessage(mail, {bob->id->Address}, "ordinary", true).status);

  auto server = HostileServer::Start(
      Tracker(), "own" + std::to_string(getpid()),
      [&](HostileServer& s, HostileServer::Request& r) {
        if (r.Type != "DAP-MSG") return;
        auto head = dap::CreateResponse(0, "", s.Key()->Address, r.From);
        static_cast<dap::Response&>(*head.front()).Length = uint64_t{1} << 63;
        if (!s.Reply(r, *head.front())) return;
        auto alert = tarnpost::server::CreateMessageDescription(
            "ordinary", DispatcherAlias(), alice->id->Address, bob->id->Address);
        auto signed_alert = msg::SignMessage(alert, *alice->id);
        auto sealed = signed_alert->EncryptWithKey(bob->id->Address);
        if (!s.Reply(r, dap::CreateResponseMessage(*sealed, s.Key()->Address, r.From))) return;
        msg::EncryptedMessage junk;
        junk.Data = Bytes(kMiB, 'j');
        auto entry = dap::CreateResponseMessage(junk, s.Key()->Address, r.From);
        auto signed_entry = msg::SignMessage(entry, *s.Key());
        auto sealed_entry = signed_entry->EncryptWithKey(r.From);
        auto bytes = sealed_entry->ToBytes();
        s.Flood(r, tarnpost::wire::PrefixBytes(*bytes));
      });
  ASSERT_TRUE(server) << server.error().text;
  auto own = std::make_shared<tarnpost::identity::Address>(*(*server)->Key()->Address);
  auto client = std::make_shared<dap::Client>(dap::CreateClient(bob->id, own, 30s));
  client->Lists.deadline = 10s;
  auto creds = bob->Creds();
  creds.Client = client;

  messages::MessageStore cache(NoRefresh());
  messages::Fetcher fetcher(Options(cache, 10s));
  Watcher watch;
  fetcher.addWatcher(watch.queue);
  fetcher.LoadCredentials(creds);
  fetcher.Stop();
  orvella::log::DiagnosticLines lines;
  Peak peak;
  auto start = std::chrono::steady_clock::now();
  auto fetch = std::async(std::launch::async, [&] { fetcher.fetchPrivate(0); });
  bool returned = Returns(fetch, kArrives, peak);
  if (!returned) server->reset();
  fetch.wait();
  EXPECT_TRUE(returned) << "the listing was still being read";
  EXPECT_TRUE(watch.WaitFor("ordinary", 1s));
  // 32 MiB of entries, each held once while the list is read.
  EXPECT_LT(peak.GrowthMiB(), 160u);
  ExpectOneStopLine(lines);
  PrintFigures("own server's endless list", peak, start);
}

// A stranger alerts many large messages held on its own server: each is
// refused past the bound of one mail, or cached until the cache's byte bound
// pushes the stranger's own out; the ordinary message alerted after them
// arrives and stays. What is bounded is what the cache and the fetches hold
// (live allocations): the resident size also counts what the allocator
// keeps after frees on many threads, which moves with the machine's load
// (twice the held peak on a busy one).
TEST_F(HostilePeers, AStrangersLargeMessagesDoNotFillTheCache) {
  struct Case {
    const char* what;
    int alerts;
    size_t mail_bytes;
    uint64_t held_mib;  // the peak growth of what is held, allowed
  } cases[] = {
      // A frame is cut at the bound of one mail (about 4 MiB).
      {"20 alerts naming 50 MiB messages", 20, 50 * kMiB, 120},
      // The cache's 128 MiB and one mail past it, four downloads at once each
      // holding a frame and two copies of it (about 50 MiB), 16 MiB beside.
      {"100 alerts naming 3 MiB messages", 100, 3 * kMiB, 200},
  };
  auto alice = Enrol("alice");
  ASSERT_FALSE(HasFailure());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto bob = Enrol("bob");
    ASSERT_FALSE(HasFailure());
    Bytes frame;
    auto server =
        HostileServer::Start(Tracker(), "big" + std::to_string(getpid()) + std::to_string(c.alerts),
                             [&](HostileServer& s, HostileServer::Request& r) {
                               if (r.Type != "XFM") return;
                               if (r.Name == "profile") {
                                 (void)s.NoSuchMessage(r);
                               } else {
                                 (void)r.Conn.Write(frame);
                               }
                             });
    ASSERT_TRUE(server) << server.error().text;
    auto stranger = Enrol("stranger", server->get());
    ASSERT_FALSE(HasFailure());
    auto made = HostileServer::MailFrame(*stranger->id, bob->id->Address, c.mail_bytes);
    ASSERT_TRUE(made) << made.error().text;
    frame = std::move(*made);
    for (int i = 0; i < c.alerts; ++i) Alert(*stranger, **server, *bob, "big" + std::to_string(i));
    SendPrivate(*alice, *bob, "ordinary");
    ASSERT_TRUE(Eventually([&] { return AlertsWait(*bob, c.alerts + 1); }));

    messages::MessageStore cache(NoRefresh());
    Watcher watch;
    Peak peak;
    auto start = std::chrono::steady_clock::now();
    {
      messages::Fetcher fetcher(Options(cache, 10s));
      fetcher.addWatcher(watch.queue);
      fetcher.LoadCredentials(bob->Creds());
      EXPECT_TRUE(watch.WaitFor("ordinary"));
      // Every alert tried at least once.
      EXPECT_TRUE(Eventually([&] { return (*server)->Requests("XFM") >= c.alerts + 1; }, 60s));
      fetcher.Stop();
    }
    EXPECT_LT(peak.HeldGrowthMiB(), c.held_mib);
    EXPECT_TRUE(cache.RetrieveMessage(alice->id->Address->String(), "ordinary"));
    size_t cached = cache.RetrieveAllPrivate().size();
    EXPECT_LE(cached * c.mail_bytes, messages::MessageStore::Options{}.max_bytes + c.mail_bytes);
    PrintFigures(std::string(c.what) + ": " + std::to_string(cached) + " cached", peak, start);
  }
}

// A stranger alerts messages whose frames announce 1 MiB and then drip, six
// before the user starts and one more every 500 ms after, and one message
// whose first fetch is cut off. The ordinary message alerted among them
// arrives at the first start; the cut-off one on a later pass; every
// dripping download ends at its deadline and is tried at most three times;
// the threads stay few.
TEST_F(HostilePeers, DrippingMessagesHoldUpNoOtherAndFailedOnesAreTriedAgain) {
  auto alice = Enrol("alice");
  auto bob = Enrol("bob");
  ASSERT_FALSE(HasFailure());
  auto server = HostileServer::Start(Tracker(), "drip" + std::to_string(getpid()),
                                     [&](HostileServer& s, HostileServer::Request& r) {
                                       if (r.Type != "XFM") return;
                                       if (r.Name == "profile") {
                                         (void)s.NoSuchMessage(r);
                                       } else {
                                         s.Drip(r, 1 << 20, 200ms);
                                       }
                                     });
  ASSERT_TRUE(server) << server.error().text;
  Bytes flaky_frame;
  std::atomic<int> flaky_tries{0};
  auto flaky =
      HostileServer::Start(Tracker(), "flaky" + std::to_string(getpid()),
                           [&](HostileServer&, HostileServer::Request& r) {
                             if (r.Type == "XFM" && r.Name == "flaky" && flaky_tries++ > 0) {
                               (void)r.Conn.Write(flaky_frame);  // the first try is cut off
                             }
                           });
  ASSERT_TRUE(flaky) << flaky.error().text;
  auto stranger = Enrol("stranger", server->get());
  ASSERT_FALSE(HasFailure());
  auto made = HostileServer::MailFrame(*stranger->id, bob->id->Address, 100);
  ASSERT_TRUE(made);
  flaky_frame = std::move(*made);
  for (int i = 0; i < 6; ++i) Alert(*stranger, **server, *bob, "drip" + std::to_string(i));
  Alert(*stranger, **flaky, *bob, "flaky");
  SendPrivate(*alice, *bob, "ordinary");
  ASSERT_TRUE(Eventually([&] { return AlertsWait(*bob, 8); }));

  messages::MessageStore cache(NoRefresh());
  Watcher watch;
  Peak peak;
  auto start = std::chrono::steady_clock::now();
  {
    messages::Fetcher fetcher(Options(cache, 2s));
    fetcher.addWatcher(watch.queue);
    fetcher.LoadCredentials(bob->Creds());
    std::thread more([&] {
      for (int i = 6; i < 22; ++i) {
        Alert(*stranger, **server, *bob, "drip" + std::to_string(i));
        std::this_thread::sleep_for(500ms);
      }
    });
    EXPECT_TRUE(watch.WaitFor("ordinary"));
    long long ordinary_after = MillisSince(start);
    EXPECT_TRUE(watch.WaitFor("flaky"));
    more.join();
    // Every dripping download ends at its deadline and is tried again.
    EXPECT_TRUE(Eventually(
        [&] {
          for (int i = 0; i < 6; ++i) {
            if ((*server)->Requests("drip" + std::to_string(i)) < 2) return false;
          }
          return true;
        },
        60s));
    // With the loop stopped, the downloads under way end at their deadline.
    fetcher.Stop();
    EXPECT_TRUE(Eventually([&] { return (*server)->Answering() == 0; }, 8s));
    if (HasFailure()) server->reset();  // lets whatever is stuck go
    std::printf(
        "[ figures  ] dripping alerts: ordinary after %lld ms, %d more threads at the peak\n",
        ordinary_after, peak.MoreThreads());
  }
  EXPECT_EQ(flaky_tries.load(), 2);
  for (int i = 0; *server && i < 22; ++i) {
    EXPECT_LE((*server)->Requests("drip" + std::to_string(i)), 3) << i;
  }
  // Two downloads from that server at a time, a few passes; the old way
  // kept one stuck task (and its server's) per dripping alert.
  EXPECT_LT(peak.MoreThreads(), 16);
}

// The back end is stopped while a friend's message is alerted and then some
// 35 MiB of strangers' padded alerts arrive, more than one listing holds:
// started again, it reads the listing whole, page after page from the
// oldest, and the friend's message comes.
TEST_F(HostilePeers, AFriendsAlertBehindMoreStrangersBytesThanAListingHoldsArrives) {
  auto alice = Enrol("alice");
  auto bob = Enrol("bob");
  ASSERT_FALSE(HasFailure());
  auto server = HostileServer::Start(Tracker(), "padded" + std::to_string(getpid()),
                                     [](HostileServer& s, HostileServer::Request& r) {
                                       if (r.Type == "XFM") (void)s.NoSuchMessage(r);
                                     });
  ASSERT_TRUE(server) << server.error().text;
  auto stranger = Enrol("stranger", server->get());
  ASSERT_FALSE(HasFailure());
  SendPrivate(*alice, *bob, "friendly");
  constexpr int kPadded = 560;
  for (int i = 0; i < kPadded; ++i) {
    ASSERT_TRUE(AlertFrom(StrangerSource(i), *stranger->id, bob->id->Address,
                          "padded" + std::to_string(i), (*server)->Alias(), 63 << 10));
  }

  messages::MessageStore cache(NoRefresh());
  Watcher watch;
  auto start = std::chrono::steady_clock::now();
  messages::Fetcher fetcher(Options(cache, 20s));
  fetcher.addWatcher(watch.queue);
  fetcher.LoadCredentials(bob->Creds());
  EXPECT_TRUE(watch.WaitFor("friendly", 60s));
  std::printf("[ figures  ] friend's message behind %d padded alerts: %lld ms\n", kPadded,
              MillisSince(start));
  fetcher.Stop();
}

// Strangers fill the waiting queue: alerts with 60,000-byte names and a
// location that refuses connections, then small ones. A friend's message
// still comes at once; the passes after it do not list and decrypt the
// strangers' alerts again each time, and the failing ones are not written
// about at every try.
TEST_F(HostilePeers, StrangersWhoFillTheWaitingQueueKeepNoFriendsMessageOut) {
  auto alice = Enrol("alice");
  auto bob = Enrol("bob");
  ASSERT_FALSE(HasFailure());
  Follow(*bob, *alice);
  auto refusing = HostileServer::Start(Tracker(), "refusing" + std::to_string(getpid()),
                                       [](HostileServer&, HostileServer::Request&) {});
  ASSERT_TRUE(refusing) << refusing.error().text;
  const std::string refusing_alias = (*refusing)->Alias();
  auto stranger = Enrol("stranger", refusing->get());
  refusing->reset();  // its port now refuses connections
  ASSERT_FALSE(HasFailure());
  int sent = 0;
  for (int i = 0; i < 290; ++i, ++sent) {
    ASSERT_TRUE(AlertFrom(StrangerSource(sent), *stranger->id, bob->id->Address,
                          std::string(60000, 'a' + i % 26) + std::to_string(i), refusing_alias));
  }
  for (int i = 0; i < 400; ++i, ++sent) {
    ASSERT_TRUE(AlertFrom(StrangerSource(sent), *stranger->id, bob->id->Address,
                          "small" + std::to_string(i), refusing_alias));
  }
  // An alert whose location no lookup can find is dropped at once.
  ASSERT_TRUE(AlertFrom(StrangerSource(sent), *stranger->id, bob->id->Address, "nowhere",
                        std::string(400, 'x') + "@" + Tracker()));

  messages::MessageStore cache(NoRefresh());
  Watcher watch;
  auto options = Options(cache, 5s);
  options.retry_first = 200ms;
  options.retry_most = 2s;
  orvella::log::DiagnosticLines lines;
  messages::Fetcher fetcher(options);
  fetcher.addWatcher(watch.queue);
  fetcher.LoadCredentials(bob->Creds());
  ASSERT_TRUE(Eventually([&] { return fetcher.AlertsWaiting() > 0; }, 60s));
  auto start = std::chrono::steady_clock::now();
  SendPrivate(*alice, *bob, "friendly");
  EXPECT_TRUE(watch.WaitFor("friendly"));
  const long long friend_after = MillisSince(start);

  // Ten seconds of passes with the queue full.
  {
    auto before = lines.Take();
    EXPECT_EQ(std::count_if(before.begin(), before.end(),
                            [](const std::string& l) {
                              return l.starts_with("Dropping an alert from") &&
                                     l.find("can never be looked up") != std::string::npos;
                            }),
              1);
  }
  const double cpu_before = CpuSeconds();
  std::this_thread::sleep_for(10s);
  const double cpu = CpuSeconds() - cpu_before;
  auto taken = lines.Take();
  fetcher.Stop();
  std::printf(
      "[ figures  ] full queue: friend's message in %lld ms; over 10 s of passes %.2f CPU-s and "
      "%zu lines\n",
      friend_after, cpu, taken.size());
  std::map<std::string, int> kinds;
  for (const auto& l : taken) ++kinds[l.substr(0, 40)];
  for (const auto& [k, n] : kinds) std::printf("[ figures  ]   %d x %s\n", n, k.c_str());
  EXPECT_LE(fetcher.AlertsWaiting(), dap::ListLimits{}.max_entries);
  // Each failing alert writes at its first failure, not at every try (each
  // is tried every two seconds here), and the alert that can never be
  // fetched is written about once.
  const auto count = [&](const std::string& prefix) {
    return std::count_if(taken.begin(), taken.end(),
                         [&](const std::string& l) { return l.starts_with(prefix); });
  };
  EXPECT_LE(static_cast<size_t>(count("=== Error occurred getting message")),
            fetcher.AlertsWaiting());
  EXPECT_EQ(count("Dropping an alert from"), 0);  // written before, once
}

// Sixteen strangers' alerts name sixteen aliases of one server, which takes
// every fetch and never answers: they share that server's two download
// places, and a stranger's message from elsewhere (the friend is no contact
// here) still comes at once.
TEST_F(HostilePeers, ManyAliasesOfOneHoldingServerShareItsPlaces) {
  auto alice = Enrol("alice");
  auto bob = Enrol("bob");
  ASSERT_FALSE(HasFailure());
  auto server = HostileServer::Start(Tracker(), "holding" + std::to_string(getpid()),
                                     [](HostileServer& s, HostileServer::Request& r) {
                                       if (r.Type == "XFM") s.Drip(r, 1 << 20, 10s);
                                     });
  ASSERT_TRUE(server) << server.error().text;
  auto stranger = Enrol("stranger", server->get());
  ASSERT_FALSE(HasFailure());
  tarnpost::tracker::Router tracker(Tracker(), (*server)->Key());
  for (int i = 0; i < 16; ++i) {
    const std::string name = "holding" + std::to_string(getpid()) + "a" + std::to_string(i);
    ASSERT_TRUE(tracker.Register(*(*server)->Key(), name, {}));
    ASSERT_TRUE(AlertFrom(StrangerSource(i), *stranger->id, bob->id->Address,
                          "held" + std::to_string(i), name + "@" + Tracker()));
  }
  SendPrivate(*alice, *bob, "friendly");
  ASSERT_TRUE(Eventually([&] { return AlertsWait(*bob, 17); }));

  messages::MessageStore cache(NoRefresh());
  Watcher watch;
  auto start = std::chrono::steady_clock::now();
  messages::Fetcher fetcher(Options(cache, 20s));
  fetcher.addWatcher(watch.queue);
  fetcher.LoadCredentials(bob->Creds());
  // Well before one held download's 20 s deadline.
  EXPECT_TRUE(watch.WaitFor("friendly", 12s));
  std::printf("[ figures  ] 16 aliases of one holding server: friend's message in %lld ms\n",
              MillisSince(start));
  fetcher.Stop();
  server->reset();
}

// Strangers whose messages wait on four servers of their own, and whose
// profiles all sit on one server that never answers: translating their
// messages asks that server for their profiles, and it holds no more
// connections than its places, however many fetches run. The old way each
// fetch held one profile download there, past the server's places.
TEST_F(HostilePeers, AServerHoldingProfilesTakesNoMoreThanItsPlaces) {
  auto alice = Enrol("alice");
  auto bob = Enrol("bob");
  ASSERT_FALSE(HasFailure());
  auto profiles = HostileServer::Start(Tracker(), "profiles" + std::to_string(getpid()),
                                       [](HostileServer& s, HostileServer::Request& r) {
                                         if (r.Type == "XFM") s.Drip(r, 1 << 20, 10s);
                                       });
  ASSERT_TRUE(profiles) << profiles.error().text;
  // Each message server answers every request with the mail its name maps to.
  std::map<std::string, Bytes> mails;
  std::vector<std::unique_ptr<HostileServer>> senders;
  for (int i = 0; i < 4; ++i) {
    auto s = HostileServer::Start(Tracker(),
                                  "mails" + std::to_string(getpid()) + "s" + std::to_string(i),
                                  [&mails](HostileServer&, HostileServer::Request& r) {
                                    auto it = mails.find(r.Name);
                                    if (r.Type == "XFM" && it != mails.end()) {
                                      (void)r.Conn.Write(it->second);
                                    }
                                  });
    ASSERT_TRUE(s) << s.error().text;
    senders.push_back(std::move(*s));
  }
  std::vector<std::unique_ptr<Person>> strangers;
  for (int i = 0; i < 8; ++i) strangers.push_back(Enrol("stranger", profiles->get()));
  ASSERT_FALSE(HasFailure());
  for (int i = 0; i < 8; ++i) {
    const std::string name = "profiled" + std::to_string(i);
    auto frame = HostileServer::MailFrame(*strangers[i]->id, bob->id->Address, 100);
    ASSERT_TRUE(frame);
    mails[name] = std::move(*frame);
  }
  for (int i = 0; i < 8; ++i) {
    Alert(*strangers[i], *senders[i % 4], *bob, "profiled" + std::to_string(i));
  }
  SendPrivate(*alice, *bob, "friendly");
  ASSERT_TRUE(Eventually([&] { return AlertsWait(*bob, 9); }));

  messages::MessageStore cache(NoRefresh());
  Watcher watch;
  std::atomic<bool> done{false};
  std::atomic<int> most{0};
  std::thread sample([&] {
    while (!done) {
      most = std::max(most.load(), (*profiles)->Answering());
      std::this_thread::sleep_for(5ms);
    }
  });
  {
    messages::Fetcher fetcher(Options(cache, 3s));
    fetcher.addWatcher(watch.queue);
    fetcher.LoadCredentials(bob->Creds());
    EXPECT_TRUE(watch.WaitFor("friendly"));
    // Every message comes, those whose profile was not had with a default one.
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(watch.WaitFor("profiled" + std::to_string(i))) << i;
    fetcher.Stop();
  }
  done = true;
  sample.join();
  std::printf("[ figures  ] profiles on one holding server: %d connections held at most\n",
              most.load());
  EXPECT_GE((*profiles)->Requests("profile"), 1);
  EXPECT_LE(most.load(), 2);
  profiles->reset();
}

}  // namespace
