// A foreign page against the data site of the real orvella program: it asks
// for an attachment whose author's server drips, and gives up on each
// request after a moment. The back end must end those downloads soon after
// their clients left, keep their number small, and go on answering the
// application and API sites throughout. The author's server is the real
// dispatcher behind a relay of the test's own that, once told to, passes the
// dispatcher's answer frame and then one byte of the attachment at a time.
// The page also names endless aliases at a tracker of its own, which answers
// every one (long aliases, or short ones answered with the largest keys): the
// back end's peak memory must stay bounded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/bytes.h"
#include "lib/http/http.h"
#include "lib/json/json.h"
#include "lib/net/tcp.h"
#include "tarnpost/crypto/crypto.h"
#include "tarnpost/message/layers.h"
#include "tarnpost/tracker/records.h"
#include "tarnpost/tracker/tracker.h"
#include "tarnpost/wire/frame.h"
#include "testing/backend.h"
#include "testing/child_process.h"
#include "testing/data_author.h"
#include "testing/memory_tracker.h"
#include "testing/provider_api.h"
#include "testing/server_programs.h"

namespace {

using namespace std::chrono_literals;
using orvella::json::Json;
using orvella::s3::testing::TempDir;
namespace net = orvella::net;
namespace e2e = orvella::e2e;

// Between the dispatcher and its clients. Passes both directions through
// until Drip(true); from then on a new connection gets the dispatcher's
// first answer frame whole and the rest one byte per interval.
class DripRelay {
 public:
  static orvella::Result<std::unique_ptr<DripRelay>> Start(std::chrono::milliseconds interval) {
    auto listener = ORV_TRY(net::Listener::Listen("127.0.0.1", 0));
    std::unique_ptr<DripRelay> relay(new DripRelay(std::move(listener), interval));
    relay->acceptor_ = std::thread([r = relay.get()] { r->AcceptLoop(); });
    return relay;
  }

  ~DripRelay() {
    {
      std::lock_guard l(mu_);
      stopping_ = true;
      for (auto& c : conns_) c->Close();
    }
    cv_.notify_all();
    listener_->Close();
    acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard l(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  std::string Location() const { return "127.0.0.1:" + std::to_string(listener_->Port()); }
  void SetTarget(std::string location) {
    std::lock_guard l(mu_);
    target_ = std::move(location);
  }
  void Drip(bool on) { drip_ = on; }

 private:
  DripRelay(std::unique_ptr<net::Listener> l, std::chrono::milliseconds interval)
      : listener_(std::move(l)), interval_(interval) {}

  void AcceptLoop() {
    while (true) {
      auto client = listener_->Accept();
      if (!client) return;
      std::shared_ptr<net::Conn> c = std::move(*client);
      std::lock_guard l(mu_);
      if (stopping_) return;
      conns_.push_back(c);
      threads_.emplace_back([this, c] { Relay(c); });
    }
  }

  void Relay(std::shared_ptr<net::Conn> client) {
    std::string target;
    {
      std::lock_guard l(mu_);
      target = target_;
    }
    auto dialed = net::Dial(target, 5s);
    if (!dialed) return client->Close();
    std::shared_ptr<net::Conn> server = std::move(*dialed);
    {
      std::lock_guard l(mu_);
      if (stopping_) return;
      conns_.push_back(server);
    }
    const bool drip = drip_;
    std::thread up([client, server] {
      Copy(*client, *server);
      server->CloseWrite();
    });
    if (drip) {
      auto frame = tarnpost::wire::ReadBytes(*server);
      if (frame && client->Write(tarnpost::wire::PrefixBytes(*frame))) {
        char byte;
        while (server->Read(std::span<char>(&byte, 1)).value_or(0) == 1 &&
               client->Write(orvella::BytesView(&byte, 1))) {
          std::unique_lock l(mu_);
          if (cv_.wait_for(l, interval_, [&] { return stopping_; })) break;
        }
      }
    } else {
      Copy(*server, *client);
    }
    client->Close();
    server->Close();
    up.join();
  }

  static void Copy(net::Conn& from, net::Conn& to) {
    char buf[16 * 1024];
    while (true) {
      auto n = from.Read(std::span<char>(buf, sizeof buf));
      if (!n || *n == 0 || !to.Write(orvella::BytesView(buf, *n))) return;
    }
  }

  std::unique_ptr<net::Listener> listener_;
  const std::chrono::milliseconds interval_;
  std::atomic<bool> drip_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string target_;                            // guarded by mu_
  bool stopping_ = false;                         // guarded by mu_
  std::vector<std::shared_ptr<net::Conn>> conns_;  // guarded by mu_
  std::vector<std::thread> threads_;              // guarded by mu_
};

// The "Threads:" line of /proc/<pid>/status.
int Threads(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

// The most memory the process has held so far, in KiB.
long PeakKiB(pid_t pid) { return e2e::StatusBytes(pid, "VmHWM") / 1024; }

// A tracker of a page's own: every alias it is asked for is one identity's
// registration under that name, at a location where nobody listens, with the
// identity's RSA key or the one given.
class AnyAliasTracker {
 public:
  explicit AnyAliasTracker(orvella::Bytes key = {}) : store_(std::make_shared<Store>()) {
    if (!key.empty()) store_->key = std::move(key);
    tracker_.Key = tarnpost::tracker::testing::NewIdentity();
    tracker_.Delegate = store_;
    if (auto ok = tracker_.Listen("0"); !ok) ADD_FAILURE() << ok.error().text;
    serving_ = std::thread([this] { tracker_.Serve(); });
  }
  ~AnyAliasTracker() {
    tracker_.Close();
    serving_.join();
  }
  std::string URL() const { return "127.0.0.1:" + std::to_string(tracker_.Port()); }
  int Answered() const { return store_->answered; }

 private:
  struct Store : tarnpost::tracker::testing::MemoryStore {
    std::optional<tarnpost::message::SignedMessage> GetRecordByAlias(
        const std::string& alias) override {
      tarnpost::tracker::RegistrationMessage reg(user->Address->String(), "127.0.0.1:1", alias, {},
                                                 key);
      auto signed_reg = tarnpost::message::SignMessage(reg, *user);
      if (!signed_reg) return std::nullopt;
      ++answered;
      return *signed_reg;
    }
    std::shared_ptr<tarnpost::identity::Identity> user =
        tarnpost::tracker::testing::NewIdentity("127.0.0.1:1");
    orvella::Bytes key = tarnpost::crypto::RSAToBytes(user->EncryptionKey.Public());
    std::atomic<int> answered{0};
  };
  std::shared_ptr<Store> store_;
  tarnpost::tracker::Tracker tracker_;
  std::thread serving_;
};

orvella::Result<orvella::http::Response> Get(const std::string& host, const std::string& path,
                                             long timeout_ms) {
  orvella::http::Request q;
  q.url = "http://127.0.0.1:7776" + path;
  q.headers = {{"Host", host}};
  q.timeout_ms = timeout_ms;
  q.connect_timeout_ms = timeout_ms;
  return orvella::http::Do(q);
}

class DataSiteHostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::PortFree()) GTEST_SKIP() << "127.0.0.1:7776 is in use by another program";
    auto relay = DripRelay::Start(20s);
    ASSERT_TRUE(relay) << relay.error().text;
    relay_ = std::move(*relay);
    // The dispatcher is announced at the relay, which passes on to it.
    auto servers =
        e2e::StartProviderServers(servers_.path(), "driptracker", {.location = relay_->Location()});
    ASSERT_TRUE(servers) << servers.error().text;
    tracker_ = std::move(servers->tracker);
    dispatcher_ = std::move(servers->dispatcher);
    relay_->SetTarget(dispatcher_->Url());
    provider_ = std::move(servers->api);

    backend_ = std::make_unique<e2e::Backend>(e2e::Backend::Options{
        .program = ORVELLA_BIN,
        .data = dir_.path() / "data",
        .env = {{"ORVAPI", provider_.URL()}, {"ORVTRACKER", tracker_->Url()}}});
    auto started = backend_->Start();
    if (backend_->AddressTaken()) GTEST_SKIP() << "127.0.0.1:7776 was taken by another program";
    ASSERT_TRUE(started) << started.error().text;
  }

  // Bob, made through the API as the client makes him, and the data-site
  // path of an attachment another user of the dispatcher publishes for him.
  std::string PublishForBob(const std::string& content) {
    const std::string name = "drip" + std::to_string(getpid());
    e2e::Reply made = backend_->NewIdentity({{"first", "Bob"}, {"alias", name}});
    if (made.status != 200) {
      ADD_FAILURE() << made.body << Output();
      return "";
    }
    auto author = e2e::DataAuthor::Start("dripper" + std::to_string(getpid()), tracker_->Url(),
                                         dispatcher_->Location(), provider_.dispatcher,
                                         provider_.dispatcher_alias, name + "@" + tracker_->Url());
    if (!author) {
      ADD_FAILURE() << author.error().text;
      return "";
    }
    auto published = (*author)->Publish(content, "text/plain", "files/long", "");
    if (!published) ADD_FAILURE() << published.error().text << dispatcher_->Output();
    return published ? *published : "";
  }

  std::string Output() { return backend_ ? backend_->Output() : ""; }

  TempDir servers_, dir_;
  std::unique_ptr<DripRelay> relay_;
  std::unique_ptr<e2e::TrackerProgram> tracker_;
  std::unique_ptr<e2e::DispatcherProgram> dispatcher_;
  e2e::ProviderAPI provider_;
  std::unique_ptr<e2e::Backend> backend_;
};

TEST_F(DataSiteHostileTest, AbandonedDownloadsEndAndTheOtherSitesKeepAnswering) {
  std::string content(256 * 1024, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  const std::string path = PublishForBob(content);
  ASSERT_FALSE(path.empty());

  // Through the relay as it is, the download is whole.
  auto whole = Get("data.orvella:7776", path, 30'000);
  ASSERT_TRUE(whole) << whole.error().text;
  ASSERT_EQ(whole->status, 200) << Output();
  ASSERT_EQ(std::string(whole->body), content);

  relay_->Drip(true);
  const pid_t pid = backend_->pid();
  const int before = Threads(pid);
  ASSERT_GT(before, 0);

  // The page: 300 requests, 30 at a time, each given up after 300 ms.
  constexpr int kPages = 30, kEach = 10;
  std::atomic<int> sent{0};
  std::vector<std::thread> page;
  for (int i = 0; i < kPages; ++i) {
    page.emplace_back([&] {
      for (int j = 0; j < kEach; ++j) {
        auto c = net::Dial("127.0.0.1:7776", 5s);
        if (!c) continue;
        std::string q = "GET " + path + " HTTP/1.1\r\nHost: data.orvella:7776\r\n\r\n";
        if ((*c)->Write(orvella::BytesView(q))) ++sent;
        std::this_thread::sleep_for(300ms);
        (*c)->Close();
      }
    });
  }
  // Meanwhile, and after, the application and API sites answer in time.
  int most = before;
  int asked = 0;
  std::vector<std::string> late;
  auto ask_sites = [&] {
    for (const char* host : {"app.orvella:7776", "api.orvella:7776"}) {
      auto res = Get(host, std::string(host).starts_with("api") ? "/tiles/current" : "/", 5000);
      ++asked;
      if (!res) late.push_back(std::string(host) + ": " + res.error().text);
    }
    most = std::max(most, Threads(pid));
  };
  auto flood_end = std::chrono::steady_clock::now() + 15s;
  while (sent < kPages * kEach && std::chrono::steady_clock::now() < flood_end) {
    ask_sites();
    std::this_thread::sleep_for(100ms);
  }
  for (auto& t : page) t.join();
  const auto left = std::chrono::steady_clock::now();
  EXPECT_EQ(sent, kPages * kEach);

  // Within a few seconds of their clients leaving, the downloads are over.
  int now = Threads(pid);
  while (now > before + 4 && std::chrono::steady_clock::now() - left < 5s) {
    ask_sites();
    std::this_thread::sleep_for(100ms);
    now = Threads(pid);
  }
  EXPECT_LE(now, before + 4) << "threads before: " << before << ", most: " << most << "\n"
                             << Output();
  // And never many more of them than the data site's share of 32
  // downloads at once (a thread each), far below the server's 256.
  EXPECT_LE(most, before + 64) << "threads before: " << before;
  EXPECT_TRUE(late.empty()) << late.size() << " of " << asked << " site requests failed, first: "
                            << late.front();
  RecordProperty("threads_before", before);
  RecordProperty("threads_most", most);
  RecordProperty("threads_after", now);
  RecordProperty("ms_to_drop", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - left)
                                   .count()));

  // A download that is not given up still comes whole once the server
  // stops dripping.
  relay_->Drip(false);
  whole = Get("data.orvella:7776", path, 30'000);
  ASSERT_TRUE(whole) << whole.error().text;
  EXPECT_EQ(whole->status, 200) << Output();
  EXPECT_EQ(whole->body.size(), content.size());
}

// Thousands of images whose paths name aliases of some KiB, each a new one
// that the page's own tracker would answer: the back end's peak memory stays
// near where it was, and no such alias is even looked up.
TEST_F(DataSiteHostileTest, LongAliasesLeaveMemoryWhereItWas) {
  e2e::Reply made =
      backend_->NewIdentity({{"first", "Bob"}, {"alias", "bob" + std::to_string(getpid())}});
  ASSERT_EQ(made.status, 200) << made.body << Output();
  AnyAliasTracker theirs;
  auto path = [&](int i, size_t bytes) {
    std::string user = std::to_string(i) + "-";
    user.resize(bytes - 1 - theirs.URL().size(), 'a');
    return "/" + user + "@" + theirs.URL() + "/x";
  };
  // One alias of the longest kind there is reaches their tracker.
  auto fair = Get("data.orvella:7776", path(0, 324), 30'000);
  ASSERT_TRUE(fair) << fair.error().text;
  EXPECT_EQ(fair->status, 500) << Output();
  EXPECT_EQ(theirs.Answered(), 2);  // the author, then the author's server
  const pid_t pid = backend_->pid();
  const long before = PeakKiB(pid);
  ASSERT_GT(before, 0);

  // 3,000 requests with 7,000-byte aliases, 8 at a time.
  constexpr int kPages = 8, kEach = 375;
  std::atomic<int> not_found{0}, other{0};
  std::atomic<long> last_status{0};
  std::vector<std::thread> page;
  for (int p = 0; p < kPages; ++p) {
    page.emplace_back([&, p] {
      for (int j = 0; j < kEach; ++j) {
        auto res = Get("data.orvella:7776", path(1 + p * kEach + j, 7000), 30'000);
        long status = res ? res->status : 0;
        if (status == 404) {
          ++not_found;
        } else {
          ++other;
          last_status = status;
        }
      }
    });
  }
  for (auto& t : page) t.join();
  const long after = PeakKiB(pid);
  RecordProperty("vmhwm_kb_before", static_cast<int>(before));
  RecordProperty("vmhwm_kb_after", static_cast<int>(after));
  EXPECT_EQ(not_found, kPages * kEach) << other << " others, the last " << last_status;
  EXPECT_EQ(theirs.Answered(), 2);
  EXPECT_LE(after - before, 32 * 1024)
      << "peak before " << before << " kB, after " << after << " kB";
  // And the site still serves what it should.
  auto again = Get("data.orvella:7776", path(0, 324), 30'000);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->status, 500);
}

// Short aliases, each answered with the largest key a registration may
// carry (a 64 KiB modulus): what the lookup cache keeps of the answers stays
// within its bytes.
TEST_F(DataSiteHostileTest, LargeAnswersLeaveMemoryBounded) {
  e2e::Reply made =
      backend_->NewIdentity({{"first", "Bob"}, {"alias", "bob" + std::to_string(getpid())}});
  ASSERT_EQ(made.status, 200) << made.body << Output();
  orvella::Bytes n(64 * 1024, '\xa5');
  n.back() = '\x01';
  auto huge = tarnpost::crypto::RsaPublicKey::FromComponents(n, 65537);
  ASSERT_TRUE(huge) << huge.error().text;
  AnyAliasTracker theirs(tarnpost::crypto::RSAToBytes(*huge));
  const pid_t pid = backend_->pid();
  const long before = PeakKiB(pid);
  ASSERT_GT(before, 0);

  // 1,500 requests, 8 at a time: two lookups each, both answered.
  constexpr int kPages = 8, kEach = 188;
  std::atomic<int> failed{0};
  std::vector<std::thread> page;
  for (int p = 0; p < kPages; ++p) {
    page.emplace_back([&, p] {
      for (int j = 0; j < kEach; ++j) {
        const std::string alias = "u" + std::to_string(p * kEach + j) + "@" + theirs.URL();
        auto res = Get("data.orvella:7776", "/" + alias + "/x", 30'000);
        if (!res || res->status != 500) ++failed;  // nobody listens at the location
      }
    });
  }
  for (auto& t : page) t.join();
  const long after = PeakKiB(pid);
  RecordProperty("vmhwm_kb_before", static_cast<int>(before));
  RecordProperty("vmhwm_kb_after", static_cast<int>(after));
  EXPECT_EQ(failed, 0) << Output();
  EXPECT_EQ(theirs.Answered(), 2 * kPages * kEach);
  // The cache's 32 MiB, and room for the requests under way.
  EXPECT_LE(after - before, 64 * 1024)
      << "peak before " << before << " kB, after " << after << " kB";
}

}  // namespace

// Downloads that a page keeps open against a dripping server take the data
// site's share only: the one past it is refused at once, the application and
// API sites still answer, and a place that comes free is served again.
TEST_F(DataSiteHostileTest, DownloadsPastTheirShareAreRefusedAndTheOtherSitesAnswer) {
  const std::string path = PublishForBob(std::string(64 * 1024, 'x'));
  ASSERT_FALSE(path.empty());
  relay_->Drip(true);
  const std::string q = "GET " + path + " HTTP/1.1\r\nHost: data.orvella:7776\r\n\r\n";
  std::vector<std::unique_ptr<net::Conn>> held;
  for (int i = 0; i < 32; ++i) {
    auto c = net::Dial("127.0.0.1:7776", 5s);
    ASSERT_TRUE(c) << c.error().text;
    ASSERT_TRUE((*c)->Write(orvella::BytesView(q)));
    held.push_back(std::move(*c));
  }
  // The 33rd is refused once the others are under way (each takes its
  // place as the back end logs it; one asked before them would take one).
  const auto until = std::chrono::steady_clock::now() + 20s;
  auto logged = [&] {
    const std::string out = Output();
    size_t n = 0;
    for (size_t at = out.find(" on data.orvella:7776 data"); at != std::string::npos;
         at = out.find(" on data.orvella:7776 data", at + 1))
      ++n;
    return n;
  };
  while (logged() < held.size() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(200ms);
  std::optional<orvella::http::Response> refused;
  while (!refused && std::chrono::steady_clock::now() < until) {
    auto res = Get("data.orvella:7776", path, 2000);
    if (res && res->status == 503) refused = std::move(*res);
    else std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(refused) << Output();
  EXPECT_EQ(std::string(refused->body), "Too many downloads at once.");
  for (const char* host : {"app.orvella:7776", "api.orvella:7776"}) {
    auto res = Get(host, std::string(host).starts_with("api") ? "/tiles/current" : "/", 5000);
    EXPECT_TRUE(res) << host << ": " << res.error().text;
  }
  held.clear();  // the page leaves: their places come free
  relay_->Drip(false);
  std::optional<int> status;
  while (std::chrono::steady_clock::now() < until + 20s) {
    auto res = Get("data.orvella:7776", path, 30'000);
    status = res ? res->status : 0;
    if (status == 200) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, 200) << Output();
}
