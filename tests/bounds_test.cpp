// What one party can make the dispatcher and the tracker keep, and what a
// crash of the dispatcher during uploads and alerts leaves: the real programs on
// PostgreSQL and s3rver, driven through the DAP client and the tracker
// client, some of them from other loopback addresses.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "app/messages/alert_outbox.h"
#include "dap/client.h"
#include "lib/net/tcp.h"
#include "lib/sql/sql.h"
#include "tarnpost/message/exchange.h"
#include "tarnpost/server/records.h"
#include "tarnpost/tracker/client.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/s3rver.h"
#include "testing/server_programs.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvella::Bytes;
using orvella::Result;
using orvella::Status;
using orvella::e2e::DispatcherProgram;
using orvella::e2e::Eventually;
using orvella::e2e::FreePort;
using orvella::e2e::TrackerProgram;
using orvella::s3::testing::S3rver;
using orvella::s3::testing::TempDir;
using tarnpost::identity::AddressPtr;
using tarnpost::identity::Identity;
namespace dap = orvella::dap;
namespace msg = tarnpost::message;

// Every later connection of this process comes from ip, for the scope.
class FromAddress {
 public:
  explicit FromAddress(const std::string& ip) { orvella::net::SetDialSourceForTesting(ip); }
  ~FromAddress() { orvella::net::SetDialSourceForTesting(""); }
};

Bytes Random(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n, '\0');
  for (auto& c : b) c = static_cast<char>(rng());
  return b;
}

class Bounds : public ::testing::Test {
 protected:
  void StartTracker(std::vector<std::string> flags = {}) {
    auto t = TrackerProgram::Start(
        {.dir = dir_.path(), .database_prefix = "boundstracker", .flags = std::move(flags)});
    ASSERT_TRUE(t) << t.error().text;
    tracker_ = std::move(*t);
  }
  void StartDispatcher(DispatcherProgram::Options o) {
    ASSERT_TRUE(tracker_);
    o.dir = dir_.path();
    o.tracker = tracker_->Url();
    auto d = DispatcherProgram::Start(std::move(o));
    ASSERT_TRUE(d) << d.error().text;
    dispatcher_ = std::move(*d);
  }

  std::shared_ptr<Identity> NewUser() {
    auto id = tarnpost::identity::CreateIdentity();
    EXPECT_TRUE(id);
    (*id)->SetLocation(dispatcher_ ? dispatcher_->Location() : "127.0.0.1:1");
    return *id;
  }
  dap::Client ClientOf(const std::shared_ptr<Identity>& user) {
    tarnpost::tracker::Router t(tracker_->Url(), user);
    auto server = t.LookupAlias("dispatcher", "_");
    EXPECT_TRUE(server) << server.error().text;
    return dap::CreateClient(user, server ? *server : nullptr, 30s);
  }

  TempDir dir_;
  std::unique_ptr<TrackerProgram> tracker_;
  std::unique_ptr<DispatcherProgram> dispatcher_;
};

// Past its bound one address gets the reason at once, while another address
// is served, and an account registering again (a linked device does) is no
// new account.
TEST_F(Bounds, NewAccountsAndRegistrationsArePerSourceAddress) {
  // The dispatcher registers itself from 127.0.0.1; the tests below come
  // from other addresses.
  StartTracker({"--registrations-per-source", "4"});
  StartDispatcher({.flags = {"--accounts-per-source", "3"}});
  ASSERT_FALSE(HasFatalFailure());

  std::vector<std::shared_ptr<Identity>> users;
  for (int i = 0; i < 5; ++i) users.push_back(NewUser());
  {
    FromAddress from("127.0.0.2");
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      Status st = ClientOf(users[i]).Register({{"name", "u" + std::to_string(i)}});
      EXPECT_TRUE(st) << st.error().text;
    }
    Status st = ClientOf(users[3]).Register({{"name", "u3"}});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text,
              "TPError 6: Too many new accounts from this address: at most 3 in 3600 seconds.");
    // Already an account: served.
    st = ClientOf(users[0]).Register({{"name", "u0"}});
    EXPECT_TRUE(st) << st.error().text;
  }
  {
    FromAddress from("127.0.0.3");
    Status st = ClientOf(users[3]).Register({{"name", "u3"}});
    EXPECT_TRUE(st) << st.error().text;
  }

  {
    FromAddress from("127.0.0.2");
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      tarnpost::tracker::Router t(tracker_->Url(), users[4]);
      Status st = t.Register(*users[4], "five", {});
      EXPECT_TRUE(st) << st.error().text;
    }
    tarnpost::tracker::Router t(tracker_->Url(), users[4]);
    Status st = t.Register(*users[4], "five", {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text,
              "TPError 6: Too many registrations from this address: at most 4 in 60 seconds.");
  }
  {
    FromAddress from("127.0.0.3");
    tarnpost::tracker::Router t(tracker_->Url(), users[2]);
    Status st = t.Register(*users[2], "two", {});
    EXPECT_TRUE(st) << st.error().text;
    auto found = t.LookupAlias("two", "_");
    EXPECT_TRUE(found) << found.error().text;
  }
  // The bounds are in the programs' help, with their defaults.
  for (const auto& [program, flag] :
       {std::pair{ORVELLA_DISPATCHER_BIN, "--accounts-per-source N"},
        {ORVELLA_DISPATCHER_BIN, "--total-bytes N"},
        {ORVELLA_TRACKER_BIN, "--registrations-per-source N"}}) {
    auto help = orvella::s3::testing::Child::Start(program, {"--help"}, {},
                                                   dir_.path() / "help.txt");
    ASSERT_TRUE(help);
    ASSERT_TRUE((*help)->Wait(20s));
    EXPECT_NE((*help)->Output().find(flag), std::string::npos) << (*help)->Output();
  }
}

TEST_F(Bounds, UploadsPastTheServersTotalAreRefused) {
  StartTracker();
  StartDispatcher({.flags = {"--total-bytes", "1M"}});
  ASSERT_FALSE(HasFatalFailure());
  auto alice = NewUser(), bob = NewUser();
  ASSERT_TRUE(ClientOf(alice).Register({{"name", "alice"}}));
  ASSERT_TRUE(ClientOf(bob).Register({{"name", "bob"}}));

  Bytes big = Random(600 << 10, 1);
  dap::MemorySource first(big);
  auto up = ClientOf(alice).PublishDataMessage(first, {bob->Address}, "application/octet-stream",
                                               "a", "a.bin");
  ASSERT_TRUE(up.status) << up.status.error().text;
  // Bob's account has room, the server has not.
  dap::MemorySource second(big);
  up = ClientOf(bob).PublishDataMessage(second, {alice->Address}, "application/octet-stream", "b",
                                        "b.bin");
  ASSERT_FALSE(up.status);
  EXPECT_TRUE(up.status.error().text.starts_with("TPError 6: The server's storage is full: it "
                                                 "holds "))
      << up.status.error().text;
  Bytes small = Random(100 << 10, 2);
  dap::MemorySource third(small);
  up = ClientOf(bob).PublishDataMessage(third, {alice->Address}, "application/octet-stream", "c",
                                        "c.bin");
  EXPECT_TRUE(up.status) << up.status.error().text;
}

// A source that hands out its first bytes and then waits until released.
class StallingSource : public dap::RewindableReader {
 public:
  StallingSource(Bytes data, size_t stall_at) : data_(std::move(data)), stall_at_(stall_at) {}
  Result<size_t> Read(std::span<char> buf) override {
    // The client reads its source for two digests, then a third time to send.
    if (rewinds_ > 1 && pos_ >= stall_at_) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return released_; });
      return orvella::Fail("released");
    }
    const size_t end = rewinds_ > 1 ? std::min(data_.size(), stall_at_) : data_.size();
    size_t n = std::min(buf.size(), end - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  Status Rewind() override {
    pos_ = 0;
    ++rewinds_;
    return orvella::Ok();
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  Bytes data_;
  size_t stall_at_;
  size_t pos_ = 0;
  int rewinds_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// The dispatcher killed at each step of an upload, each reached on purpose,
// then started again: within the upload deadline no object is without its
// row, no row is left unfinished, and the account is counted as its rows say.
TEST_F(Bounds, ADispatcherKilledDuringUploadsLeavesNoObjectWithoutItsRow) {
  auto store = S3rver::Start({"dispatcher-uploads"});
  ASSERT_TRUE(store) << store.error().text;
  StartTracker();
  ASSERT_FALSE(HasFatalFailure());
  const uint16_t port = FreePort();
  DispatcherProgram::Options options{.port = port,
                                     .s3_endpoint = (*store)->Endpoint(),
                                     .flags = {"--upload-deadline", "2s"}};
  StartDispatcher(options);
  ASSERT_FALSE(HasFatalFailure());
  options.db = dispatcher_->Database();
  auto alice = NewUser(), bob = NewUser();
  ASSERT_TRUE(ClientOf(alice).Register({{"name", "alice"}}));
  auto sql = orvella::sql::Open("postgres", options.db);
  ASSERT_TRUE(sql) << sql.error().text;
  auto count = [&](const std::string& query) -> int64_t {
    auto rows = (*sql)->NamedQuery(query, {});
    if (!rows || !(*rows)->Next()) return -1;
    auto n = orvella::sql::ToInt((*rows)->Row()[0]);
    (*rows)->Close();
    return n ? *n : -1;
  };
  auto objects = [&] {
    int n = 0;
    for (const auto& e : fs::recursive_directory_iterator((*store)->DataDir()))
      n += e.path().string().ends_with("._S3rver_object");
    return n;
  };
  const Bytes body = Random(4 << 20, 3);

  struct Case {
    const char* what;
    const char* step;  // where the dispatcher stops; none: the client stalls
  } cases[] = {
      {"after the row is written", "upload-begun"},
      {"with half the stream sent", nullptr},
      {"with the whole object stored", "upload-stored"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.step) options.env = {{"ORVELLA_TEST_STOP_AT", c.step}};
    dispatcher_.reset();
    StartDispatcher(options);
    ASSERT_FALSE(HasFatalFailure());
    StallingSource source(body, c.step ? body.size() + 1 : body.size() / 2);
    dap::Client client = ClientOf(alice);
    std::thread upload([&] {
      (void)client.PublishDataMessage(source, {bob->Address}, "application/octet-stream",
                                      "u" + std::to_string(++n), "u.bin");
    });
    bool reached = Eventually(
        [&] {
          if (c.step) {
            return dispatcher_->Output().find(std::string("Stopped at ") + c.step) !=
                   std::string::npos;
          }
          return count("select count(*) from orvella_data_msg where \"pending\" = 1") == 1;
        },
        60s);
    ASSERT_EQ(kill(dispatcher_->Process().pid(), SIGKILL), 0);
    source.Release();
    upload.join();
    ASSERT_TRUE(reached) << dispatcher_->Output();

    options.env = {};
    dispatcher_.reset();
    StartDispatcher(options);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(Eventually(
        [&] {
          return count("select count(*) from orvella_data_msg where \"pending\" <> 0") == 0 &&
                 count("select count(*) from orvella_data_msg") == objects();
        },
        60s))
        << "rows " << count("select count(*) from orvella_data_msg") << ", objects " << objects();
  }
  // A finished upload stays, and the account is counted as its rows say.
  dap::MemorySource whole(body);
  auto up = ClientOf(alice).PublishDataMessage(whole, {bob->Address}, "application/octet-stream",
                                               "kept", "kept.bin");
  ASSERT_TRUE(up.status) << up.status.error().text;
  dispatcher_.reset();
  StartDispatcher(options);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(objects(), 1);
  EXPECT_EQ(count("select count(*) from orvella_data_msg"), 1);
  EXPECT_EQ(count("select cast(coalesce(sum(\"stored\"), 0) as bigint) from orvella_usage"),
            count("select cast(coalesce(sum(f.Length + length(f.Message) + length(f.Name) + "
                  "length(f.To)), 0) as bigint) from orvella_data_msg f"));
}

// Holds the dispatcher's alert table locked, in a transaction of its own,
// until released: every alert's store waits, before anything is committed.
class HeldStore {
 public:
  explicit HeldStore(orvella::sql::Database& db) {
    holder_ = std::thread([this, &db] {
      Status held = db.Transaction([this](orvella::sql::Executor& ex) -> Status {
        ORV_CHECK(ex.NamedExec("lock table orvella_message in access exclusive mode", {}));
        std::unique_lock lock(mu_);
        locked_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
        return orvella::Ok();
      });
      std::lock_guard lock(mu_);
      failed_ = !held;
      if (!held) failure_ = held.error().text;
      cv_.notify_all();
    });
  }
  ~HeldStore() { Release(); }
  // Waits until the lock is taken; false when taking it failed.
  bool WaitLocked() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 60s, [&] { return locked_ || failed_; });
    return locked_;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
      cv_.notify_all();
    }
    if (holder_.joinable()) holder_.join();
  }
  std::string Failure() {
    std::lock_guard lock(mu_);
    return failure_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool locked_ = false, released_ = false, failed_ = false;
  std::string failure_;
  std::thread holder_;
};

class AlertsAndKills : public Bounds {
 protected:
  void SetUp() override {
    StartTracker();
    ASSERT_FALSE(HasFatalFailure());
    StartDispatcher({});  // its own port, kept across restarts
    ASSERT_FALSE(HasFatalFailure());
    bob_ = NewUser();
    ASSERT_TRUE(ClientOf(bob_).Register({{"name", "bob"}}));
    auto sql = orvella::sql::Open("postgres", dispatcher_->Database());
    ASSERT_TRUE(sql) << sql.error().text;
    sql_ = std::move(*sql);
  }

  // An alert of message `name` for a user here, sealed as a back end seals it.
  msg::EncryptedMessage AlertTo(const Identity& from, const Identity& user,
                                const std::string& name) {
    auto to = std::make_shared<tarnpost::identity::Address>(*user.Address);
    to->Location = dispatcher_->Location();
    auto description =
        tarnpost::server::CreateMessageDescription(name, "dispatcher", from.Address, to);
    auto sealed = msg::SignMessage(description, from);
    EXPECT_TRUE(sealed);
    auto encrypted = sealed->EncryptWithKey(to);
    EXPECT_TRUE(encrypted);
    return *encrypted;
  }

  // The alerts the dispatcher has stored, as their frames.
  std::set<Bytes> Stored() {
    std::set<Bytes> out;
    auto rows = sql_->NamedQuery("select data from orvella_message where type = 2", {});
    EXPECT_TRUE(rows) << rows.error().text;
    if (!rows) return out;
    while ((*rows)->Next()) out.insert((*rows)->Row()[0].str());
    (*rows)->Close();
    return out;
  }

  // Whether a store of the dispatcher waits for the held lock.
  bool AStoreWaits() {
    auto rows = sql_->NamedQuery(
        "select count(*) from pg_stat_activity where datname = current_database() and "
        "wait_event_type = 'Lock'",
        {});
    if (!rows || !(*rows)->Next()) return false;
    auto n = orvella::sql::ToInt((*rows)->Row()[0]);
    (*rows)->Close();
    return n && *n > 0;
  }

  void KillDispatcher() {
    ASSERT_EQ(kill(dispatcher_->Process().pid(), SIGKILL), 0);
    ASSERT_TRUE(Eventually([&] { return !dispatcher_->Process().Running(); }, 30s));
  }

  std::shared_ptr<Identity> bob_;
  std::shared_ptr<orvella::sql::Database> sql_;
};

// An alert whose store is held up when the dispatcher is killed is not
// taken, as its sender hears it (a reset, which a back end keeps and sends
// again); sent again to the restarted dispatcher, it is stored and taken.
TEST_F(AlertsAndKills, AnAlertNotYetStoredWhenTheDispatcherIsKilledIsNotTaken) {
  auto alice = NewUser();
  const msg::EncryptedMessage alert = AlertTo(*alice, *bob_, "held");
  const Bytes frame = *alert.ToBytes();
  {
    HeldStore held(*sql_);
    ASSERT_TRUE(held.WaitLocked()) << held.Failure();
    auto sent = std::async(std::launch::async, [&] { return alert.Send(); });
    ASSERT_TRUE(Eventually([&] { return AStoreWaits(); }, 60s));
    EXPECT_NE(sent.wait_for(0s), std::future_status::ready) << "answered before it was stored";
    KillDispatcher();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(sent.wait_for(60s), std::future_status::ready);
    Status result = sent.get();
    ASSERT_FALSE(result) << "taken, and never stored";
    EXPECT_NE(result.error().text.find("reset"), std::string::npos) << result.error().text;
    EXPECT_TRUE(result.error().MayPassLater()) << "a reset is sent again later";
  }
  EXPECT_EQ(Stored().count(frame), 0u);

  ASSERT_TRUE(dispatcher_->Restart());
  Status again = alert.Send();
  EXPECT_TRUE(again) << again.error().text;
  EXPECT_EQ(Stored().count(frame), 1u);
}

// Several senders stream alerts while the dispatcher is killed again and
// again, at moments when stores are held up and at any moment: every alert
// whose sender heard it taken is stored.
TEST_F(AlertsAndKills, EveryAlertTakenAcrossKillsIsStored) {
  constexpr int kSenders = 8, kKills = 6;
  // Each sender alerts a recipient of its own, well within what one source
  // may send one recipient.
  std::vector<std::shared_ptr<Identity>> senders, recipients;
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(NewUser());
    recipients.push_back(i == 0 ? bob_ : NewUser());
    if (i > 0) {
      ASSERT_TRUE(ClientOf(recipients.back()).Register({{"name", "r"}}));
    }
  }
  std::mutex mu;
  std::vector<Bytes> taken;
  std::atomic<int> not_taken{0};
  std::atomic<bool> kills_done{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kSenders; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; !kills_done; ++n) {
        const msg::EncryptedMessage alert =
            AlertTo(*senders[i], *recipients[i], "s" + std::to_string(n));
        if (alert.Send()) {
          std::lock_guard lock(mu);
          taken.push_back(*alert.ToBytes());
        } else {
          ++not_taken;
        }
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  auto kills = [&] {
    std::mt19937 rng(43);
    for (int k = 0; k < kKills; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 300));
      if (k % 2 == 0) {
        // Stores held up: the kill lands between the read and the commit.
        HeldStore held(*sql_);
        ASSERT_TRUE(held.WaitLocked()) << held.Failure();
        ASSERT_TRUE(Eventually([&] { return AStoreWaits(); }, 60s));
        KillDispatcher();
      } else {
        KillDispatcher();
      }
      ASSERT_FALSE(HasFatalFailure());
      ASSERT_TRUE(dispatcher_->Restart());
    }
    std::this_thread::sleep_for(300ms);  // taken again after the last start
  };
  kills();
  kills_done = true;
  for (auto& t : threads) t.join();
  ASSERT_FALSE(HasFatalFailure());

  const std::set<Bytes> stored = Stored();
  int lost = 0;
  for (const Bytes& frame : taken) lost += stored.count(frame) == 0;
  std::printf("%zu alerts taken, %d not taken, %zu stored, %d kills\n", taken.size(),
              not_taken.load(), stored.size(), kKills);
  EXPECT_EQ(lost, 0) << "alerts answered as taken and never stored";
  EXPECT_GT(not_taken.load(), 0);
  EXPECT_GT(taken.size(), static_cast<size_t>(kSenders));
}

}  // namespace
