#include "app/messages/alert_outbox.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "app/messages/outbox_loop.h"
#include "app/models/store.h"
#include "lib/log/diag_capture.h"
#include "lib/net/tcp.h"
#include "router/router.h"
#include "tarnpost/errors/errors.h"
#include "tarnpost/wire/frame.h"
#include "testing/memory_tracker.h"

namespace orvella::messages {
namespace {

using namespace std::chrono_literals;
using tarnpost::tracker::testing::NewIdentity;
using tarnpost::tracker::testing::PutRegistration;
using tarnpost::tracker::testing::RunningTracker;

int CountLines(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<int>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

// A recipient's alert server on a port of its own, which goes down (the
// port refuses connections) and comes back on the same port. Up, it reads
// each frame and keeps it (a close), or refuses it with a protocol error.
class AlertServer {
 public:
  AlertServer() : key_(NewIdentity()) {
    auto l = net::Listener::Listen("127.0.0.1", 0);
    EXPECT_TRUE(l);
    port_ = (*l)->Port();
    Serve(std::move(*l));
  }
  ~AlertServer() { Down(); }
  std::string Location() const { return "127.0.0.1:" + std::to_string(port_); }
  void Down() {
    if (!listener_) return;
    listener_->Close();
    thread_.join();
    listener_.reset();
  }
  void Up() {
    auto l = net::Listener::Listen("127.0.0.1", port_);
    ASSERT_TRUE(l) << l.error().text;
    Serve(std::move(*l));
  }
  // 0: keep every frame.
  void Refuse(uint32_t code) { code_ = code; }
  int Frames() const { return frames_.load(); }

 private:
  void Serve(std::unique_ptr<net::Listener> l) {
    listener_ = std::move(l);
    thread_ = std::thread([this, l = listener_.get()] {
      while (auto conn = l->Accept()) {
        (void)(*conn)->SetTimeout(10s);
        if (!tarnpost::wire::ReadBytes(**conn)) continue;
        ++frames_;
        if (uint32_t code = code_.load(); code != 0) {
          (void)tarnpost::errors::CreateError(code, "Refused.", key_->Address).Send(*key_, **conn);
        }
        (*conn)->Close();
      }
    });
  }
  std::shared_ptr<tarnpost::identity::Identity> key_;
  uint16_t port_ = 0;
  std::unique_ptr<net::Listener> listener_;
  std::thread thread_;
  std::atomic<uint32_t> code_{0};
  std::atomic<int> frames_{0};
};

class AlertOutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/outbox-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    dir_ = dir;
    auto store = models::CreateStore(dir_ + "/settings.db");
    ASSERT_TRUE(store) << store.error().text;
    store_ = *store;
    auto [tables, made] = models::CreateTables(*store_);
    ASSERT_TRUE(made) << made.error().text;
    table_ = tables.at("outgoing_alert");
    sender_ = NewIdentity();
    router_ = std::make_shared<router::Router>();
    router_->Origin = sender_;
    recipient_ = NewIdentity(server_.Location());
    static std::atomic<int> n{0};
    const std::string name = "bob" + std::to_string(getpid()) + "x" + std::to_string(n++);
    PutRegistration(tracker_.Store(), *recipient_, name);
    alias_ = name + "@" + tracker_.URL();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Status Send(const std::string& name) {
    return SendOrKeepAlert(*router_, table_.get(), *store_, *sender_, name, alias_,
                           "dispatcher@example", retry_, clock_.AsClock(), lines_);
  }
  ResendPass Pass() {
    return SendKeptAlerts(*router_, *table_, *store_, *sender_, retry_, clock_.AsClock(), lines_);
  }
  size_t Kept() {
    auto rows = KeptAlerts(*table_, *store_, sender_->Address->String());
    EXPECT_TRUE(rows);
    return rows ? rows->size() : 999;
  }

  RunningTracker tracker_;
  AlertServer server_;
  std::string dir_;
  std::shared_ptr<models::Store> store_;
  std::shared_ptr<db::Table> table_;
  std::shared_ptr<tarnpost::identity::Identity> sender_, recipient_;
  std::shared_ptr<router::Router> router_;
  std::string alias_;
  AlertRetry retry_{};
  ManualClock clock_;
  FailureLines lines_{FailureLines::Options{.clock = clock_.AsClock()}};
};

// Over an outage of up to an hour no pause is longer than half a minute, so
// a kept alert goes out within a minute of its server coming back; then the
// pauses grow, and after a day the alert ends.
TEST(AlertPauses, SteadyForAnHourThenGrowingUntilADay) {
  const AlertRetry retry;
  auto pause = retry.first;
  std::chrono::milliseconds t{0}, longest_in_hour{0}, longest{0};
  int tries = 0;
  while (true) {
    t += pause;
    if (t > retry.for_) break;
    ++tries;
    if (t <= 1h) longest_in_hour = std::max(longest_in_hour, pause);
    longest = std::max(longest, pause);
    pause = NextAlertPause(retry, pause, t);
  }
  EXPECT_EQ(longest_in_hour, 30s);
  EXPECT_EQ(longest, 30min);
  // An hour of half minutes, then a day of doubling up to half an hour.
  EXPECT_GT(tries, 120);
  EXPECT_LT(tries, 120 + 60);
}

// While the server is down each pass tries it once however many alerts
// wait for it; the pass after it is back sends them all.
TEST_F(AlertOutboxTest, KeptAlertsGoOutOnThePassAfterTheirServerIsBack) {
  server_.Down();
  log::DiagnosticLines lines;
  constexpr int kAlerts = 12;
  for (int i = 0; i < kAlerts; ++i) {
    Status st = Send("m" + std::to_string(i));
    EXPECT_TRUE(st) << st.error().text;  // on its way
  }
  EXPECT_EQ(Kept(), size_t{kAlerts});
  for (int pass = 0; pass < 20; ++pass) {
    clock_.Advance(30s);
    ResendPass p = Pass();
    EXPECT_EQ(p.tried, 1u) << pass;
    ASSERT_TRUE(p.next);
    EXPECT_LE(*p.next - UnixMillis(clock_.AsClock()), 30'000);
  }
  // One server failing: a few lines, not one per alert and pass.
  auto taken = lines.Take();
  EXPECT_LE(taken.size(), 8u);
  EXPECT_GT(lines_.HeldBack(), 0u);

  server_.Up();
  clock_.Advance(30s);
  ResendPass p = Pass();
  EXPECT_EQ(p.tried, size_t{kAlerts});
  EXPECT_EQ(p.left, 0u);
  EXPECT_FALSE(p.next);
  EXPECT_EQ(server_.Frames(), kAlerts);
  EXPECT_EQ(Kept(), 0u);
  EXPECT_EQ(CountLines(lines.Take(), "The alert to " + alias_ + " was taken after"), kAlerts);
}

// What the server answers decides: a refusal that holds ends the alert at
// its first send (an error, nothing kept) or at a later one (removed, a
// line); "not now" keeps it.
TEST_F(AlertOutboxTest, RefusalsThatHoldEndTheAlertAndNotNowKeepsIt) {
  log::DiagnosticLines lines;
  server_.Refuse(6);
  Status st = Send("big");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "TPError 6: Refused.");
  EXPECT_EQ(Kept(), 0u);

  server_.Refuse(tarnpost::errors::kTryLater);
  EXPECT_TRUE(Send("busy"));
  EXPECT_EQ(Kept(), 1u);
  clock_.Advance(retry_.first);
  EXPECT_EQ(Pass().left, 1u);
  EXPECT_EQ(Kept(), 1u);

  server_.Refuse(4);
  clock_.Advance(1min);
  EXPECT_EQ(Pass().left, 0u);
  EXPECT_EQ(Kept(), 0u);
  EXPECT_EQ(CountLines(lines.Take(), "Got error sending alert TPError 4: Refused."), 1);
  EXPECT_EQ(server_.Frames(), 4);
}

TEST_F(AlertOutboxTest, AnAlertIsGivenUpAfterADayWithOneLine) {
  server_.Down();
  log::DiagnosticLines lines;
  ASSERT_TRUE(Send("patience"));
  int passes = 0;
  while (Kept() > 0 && passes < 1000) {
    clock_.Advance(30min);
    (void)Pass();
    ++passes;
  }
  EXPECT_EQ(Kept(), 0u);
  EXPECT_GE(passes, 47);  // a day of half hours
  EXPECT_LE(passes, 49);
  auto taken = lines.Take();
  EXPECT_EQ(CountLines(taken, "Giving up the alert to " + alias_), 1);
  EXPECT_EQ(CountLines(taken, "The alert to " + alias_ + " was not taken"), 1);
}

// The loop needs no browser and no fetcher: once started it looks at the
// table on its own and sends what is due.
TEST_F(AlertOutboxTest, TheLoopSendsKeptAlertsWithoutBeingAsked) {
  server_.Down();
  ASSERT_TRUE(Send("later"));
  OutboxLoop loop({.retry = retry_, .clock = clock_.AsClock(), .idle = 20ms});
  loop.Start({router_, table_, store_, sender_});
  EXPECT_TRUE(loop.Running());
  const uint64_t passes = loop.Passes();
  for (int i = 0; i < 500 && loop.Passes() < passes + 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Kept(), 1u);
  server_.Up();
  clock_.Advance(retry_.first);
  for (int i = 0; i < 500 && Kept() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Kept(), 0u);
  EXPECT_EQ(server_.Frames(), 1);
  loop.Stop();
  EXPECT_FALSE(loop.Running());
}

}  // namespace
}  // namespace orvella::messages
