// The fetcher's own life: its loop without credentials, stopping and
// invalidating, watchers whose consumer has gone, and a server that never
// answers. Conversations with real servers are in tests/messages_test.cpp.
#include "app/messages/fetcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "lib/log/diag_capture.h"
#include "lib/net/tcp.h"
#include "tarnpost/message/exchange.h"

namespace orvella::messages {
namespace {

using namespace std::chrono_literals;

int Count(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const auto& l : lines) n += l.starts_with(prefix);
  return n;
}

MessagePtr Letter(const std::string& name) {
  auto m = std::make_shared<models::JSONMessage>();
  m->Name = name;
  m->Date = models::Time::Unix(UnixNow());
  m->From = std::make_shared<models::JSONProfile>(models::JSONProfile{"A", "", "a@t", "aa"});
  return m;
}

Fetcher::Options Periods(std::chrono::nanoseconds pub, std::chrono::nanoseconds priv,
                         MessageStore& store) {
  Fetcher::Options o;
  o.public_period = pub;
  o.private_period = priv;
  o.store = &store;
  return o;
}

std::shared_ptr<const Identity> NewIdentity() {
  auto id = tarnpost::identity::CreateIdentity();
  EXPECT_TRUE(id);
  return *id;
}

// Accepts connections and never answers them.
class SilentServer {
 public:
  SilentServer() {
    auto l = net::Listener::Listen("127.0.0.1", 0);
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    thread_ = std::thread([this] {
      while (auto c = listener_->Accept()) {
        ++accepted;
        held_.push_back(std::move(*c));
      }
    });
  }
  ~SilentServer() {
    listener_->Close();
    thread_.join();
  }
  std::string Location() const { return "127.0.0.1:" + std::to_string(listener_->Port()); }
  std::atomic<int> accepted{0};

 private:
  std::unique_ptr<net::Listener> listener_;
  std::vector<std::unique_ptr<net::Conn>> held_;
  std::thread thread_;
};

TEST(FetcherTest, TicksWithoutCredentialsStartNoFetch) {
  log::DiagnosticLines lines;
  MessageStore store({.refresh_period = std::chrono::nanoseconds(0)});
  {
    Fetcher f(Periods(2ms, 2ms, store));
    EXPECT_TRUE(f.NeedsCredentials());
    EXPECT_TRUE(f.LoopRunning());
    std::this_thread::sleep_for(50ms);
    f.ForceFetch(0);  // nothing to fetch with: returns at once
  }
  EXPECT_EQ(Count(lines.Take(), "Fetching"), 0);
}

TEST(FetcherTest, StopAndInvalidateReturnWhenNoLoopRuns) {
  log::DiagnosticLines lines;
  MessageStore store({.refresh_period = std::chrono::nanoseconds(0)});
  Fetcher f(Periods(1h, 1h, store));
  Credentials creds;
  creds.Client = std::make_shared<dap::Client>();
  f.LoadCredentials(creds);
  EXPECT_FALSE(f.NeedsCredentials());
  store.AddMessage(Letter("x"), nullptr);

  f.Invalidate();
  f.Invalidate();  // finds no loop
  f.Stop();
  EXPECT_EQ(Count(lines.Take(), "Invalidating Caches"), 2);
  EXPECT_TRUE(f.NeedsCredentials());
  EXPECT_FALSE(f.LoopRunning());
  EXPECT_TRUE(store.RetrieveAll().empty());

  f.LoadCredentials(creds);  // the loop starts again, once
  f.LoadCredentials(creds);
  EXPECT_TRUE(f.LoopRunning());
  f.Stop();
  EXPECT_FALSE(f.LoopRunning());
}

// A hand-over never waits: a watcher that has fallen behind (its queue is
// full) is closed with a line, one whose consumer closed it is retired, and
// the others get every message.
TEST(FetcherTest, AWatcherThatFallsBehindIsClosedAndStallsNothing) {
  MessageStore store({.refresh_period = std::chrono::nanoseconds(0)});
  Fetcher f(Periods(1h, 1h, store));
  MessageQueue never_read(2), closed(kWatcherQueueCapacity), reader(kWatcherQueueCapacity);
  f.addWatcher(never_read);
  f.addWatcher(closed);
  f.addWatcher(reader);
  closed.Close();  // its consumer has ended
  log::DiagnosticLines lines;
  for (const char* name : {"one", "two", "three"}) {
    auto sent = std::async(std::launch::async, [&] { f.sendToWatchers(Letter(name)); });
    ASSERT_EQ(sent.wait_for(10s), std::future_status::ready) << name;
  }
  EXPECT_TRUE(never_read.IsClosed());
  EXPECT_EQ(f.WatcherCount(), 1u);
  std::vector<std::string> names;
  while (auto m = reader.TryRecv()) names.push_back((*m)->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(Count(lines.Take(), "Closing a message watcher that has fallen behind: 2 messages are waiting"), 1);
}

// Connections that come and go while no message arrives leave no watchers
// behind: each new one retires those already closed.
TEST(FetcherTest, ClosedWatchersDoNotPileUpWithoutMessages) {
  MessageStore store({.refresh_period = std::chrono::nanoseconds(0)});
  Fetcher f(Periods(1h, 1h, store));
  for (int i = 0; i < 1000; ++i) {
    MessageQueue q(kWatcherQueueCapacity);
    f.addWatcher(q);
    q.Close();  // the connection ended
  }
  MessageQueue open(kWatcherQueueCapacity);
  f.addWatcher(open);
  EXPECT_EQ(f.WatcherCount(), 1u);
}

// A server that accepts and never answers costs one failed fetch after the
// client deadline; the cache answers meanwhile.
TEST(FetcherTest, ASilentServerFailsTheFetchAfterTheDeadline) {
  struct Restore {
    ~Restore() { tarnpost::message::SetClientDeadline(30s); }
  } restore;
  tarnpost::message::SetClientDeadline(300ms);
  SilentServer silent;
  auto me = NewIdentity();
  auto server = std::make_shared<tarnpost::identity::Address>(*NewIdentity()->Address);
  server->Location = silent.Location();

  log::DiagnosticLines lines;
  MessageStore store({.refresh_period = std::chrono::nanoseconds(0)});
  store.AddMessage(Letter("cached"), nullptr);
  Fetcher f(Periods(1h, 1h, store));
  Credentials creds;
  creds.Client = std::make_shared<dap::Client>(dap::CreateClient(me, server));
  f.LoadCredentials(creds);

  auto start = std::chrono::steady_clock::now();
  auto fetch = std::async(std::launch::async, [&] { f.fetchPrivate(0); });
  while (silent.accepted == 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(store.RetrieveAll().size(), 1u);
  store.AddMessage(Letter("added"), nullptr);
  ASSERT_EQ(fetch.wait_for(20s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(Count(lines.Take(), "Got an error downloading messages"), 1);
  EXPECT_EQ(f.LastPrivate(), 0u);  // the next fetch asks for the same alerts again
  EXPECT_EQ(store.RetrieveAll().size(), 2u);

  auto mail = downloadMessageFromServer("m", *me, me->Address, server);
  EXPECT_FALSE(mail);
}

TEST(FetcherTest, MajorFetcherIsOne) { EXPECT_EQ(&majorFetcher(), &majorFetcher()); }

}  // namespace
}  // namespace orvella::messages
