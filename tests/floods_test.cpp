// Floods a hostile peer can send to the real orvella-dispatcher, built with
// the project's own protocol code: frames of millions of recipients, device
// link payloads and windows, alerts for one recipient, and uploads and
// mail of one account. The program's
// memory is read from /proc; it must keep answering ordinary requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "dap/client.h"
#include "dap/link.h"
#include "dap/wire/dap.pb.h"
#include "dispatcher/server.h"
#include "lib/net/tcp.h"
#include "lib/sql/sql.h"
#include "tarnpost/crypto/crypto.h"
#include "tarnpost/errors/errors.h"
#include "tarnpost/message/exchange.h"
#include "tarnpost/message/mail.h"
#include "tarnpost/server/records.h"
#include "tarnpost/tracker/client.h"
#include "tarnpost/wire/frame.h"
#include "testing/child_process.h"
#include "testing/in_parallel.h"
#include "testing/loopback_source.h"
#include "testing/memory_tracker.h"
#include "testing/message_fixtures.h"
#include "testing/server_programs.h"

namespace {

using namespace std::chrono_literals;
using orvella::Bytes;
using orvella::Result;
using orvella::Status;
using orvella::e2e::DispatcherProgram;
using orvella::e2e::StatusBytes;
using orvella::e2e::TrackerProgram;
using orvella::s3::testing::TempDir;
using tarnpost::identity::AddressPtr;
using tarnpost::identity::Identity;
namespace dap = orvella::dap;
namespace msg = tarnpost::message;

constexpr long kMiB = 1 << 20;

using orvella::testing::InParallel;

class Floods : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = TrackerProgram::Start({.dir = dir_.path(), .database_prefix = "floodstracker"});
    ASSERT_TRUE(t) << t.error().text;
    tracker_ = std::move(*t);
    auto d = DispatcherProgram::Start({.dir = dir_.path(), .tracker = tracker_->Url()});
    ASSERT_TRUE(d) << d.error().text;
    dispatcher_ = std::move(*d);
    auto rsa = tarnpost::crypto::GenerateRsaKey();
    ASSERT_TRUE(rsa);
    rsa_ = std::move(*rsa);
    auto me = NewIdentity();
    ASSERT_TRUE(me);
    tarnpost::tracker::Router router(tracker_->Url(), *me);
    auto server = router.LookupAlias("dispatcher", "_");
    ASSERT_TRUE(server) << server.error().text;
    server_ = *server;
  }

  pid_t Pid() { return dispatcher_->Process().pid(); }

  // A fresh identity; all of them share one RSA key, which costs a
  // flood's sender nothing: the address comes from the signing key alone.
  Result<std::shared_ptr<Identity>> NewIdentity() {
    auto id = std::make_shared<Identity>();
    id->EncryptionKey = rsa_;
    id->SigningKey = ORV_TRY(tarnpost::crypto::GenerateEcKey());
    id->PopulateAddress();
    return id;
  }

  dap::Client ClientFor(std::shared_ptr<const Identity> id) {
    return dap::CreateClient(std::move(id), server_, 30s);
  }

  // A registration the dispatcher accepts.
  bool DispatcherServes() {
    auto user = NewIdentity();
    return user && ClientFor(*user).Register({{"name", "ordinary"}});
  }

  // Writes one frame and waits for the program's answer: the "ERR" it sends
  // as an error, or nothing until it closes.
  Status SendFrame(const Bytes& payload) { return SendFrameTo(dispatcher_->Url(), payload); }
  static Status SendFrameTo(const std::string& url, const Bytes& payload) {
    auto conn = ORV_TRY(orvella::net::Dial(url));
    ORV_CHECK(conn->SetTimeout(120s));
    ORV_CHECK(conn->Write(tarnpost::wire::PrefixBytes(payload)));
    return tarnpost::errors::CheckConnectionForError(*conn);
  }

  // One alert from `from` to `to`, as a sender's back end makes it, sent
  // from a loopback address to the dispatcher at port; the answer.
  Status AlertFrom(const std::shared_ptr<Identity>& from, const AddressPtr& to,
                   const std::string& source, const std::string& name, uint16_t port = 0) {
    auto description =
        tarnpost::server::CreateMessageDescription(name, "dispatcher", from->Address, to);
    auto sealed = ORV_TRY(ORV_TRY(msg::SignMessage(description, *from)).EncryptWithKey(to));
    auto conn = ORV_TRY(
        orvella::testing::DialFrom(source, port ? port : dispatcher_->Port(), 120s));
    ORV_CHECK(conn->Write(tarnpost::wire::PrefixBytes(ORV_TRY(sealed.ToBytes()))));
    return tarnpost::errors::CheckConnectionForError(*conn);
  }

  TempDir dir_;
  std::unique_ptr<TrackerProgram> tracker_;
  std::unique_ptr<DispatcherProgram> dispatcher_;
  tarnpost::crypto::RsaPrivateKey rsa_;
  AddressPtr server_;
  tarnpost::tracker::testing::Watchdog watchdog_{400s};
};

// Three million distinct 3-byte recipient entries (25.7 MiB, addressed to
// nobody) for the dispatcher and the tracker, and two million recipients in
// the signed header of a request for the dispatcher: each refused before an
// entry is built, so the peak memory stays near the frame's own size.
TEST_F(Floods, MillionsOfRecipientsAreRefusedUnbuilt) {
  Bytes entries = "\x0a\x01" "d";
  for (uint32_t i = 0; i < 3'000'000; ++i) {
    entries += Bytes("\x12\x07\x0a\x03", 4);
    entries += static_cast<char>(i >> 16);
    entries += static_cast<char>(i >> 8);
    entries += static_cast<char>(i);
    entries += Bytes("\x12\x00", 2);
  }
  auto sender = NewIdentity();
  ASSERT_TRUE(sender);
  msg::Header header = msg::CreateHeader((*sender)->Address, {});
  header.To.assign(2'000'000, tarnpost::identity::Public());
  auto request = msg::SignMessage(msg::testing::RawMessage(header, "x", "DAP-REG"), **sender);
  ASSERT_TRUE(request);
  auto sealed = request->EncryptWithKey(server_);
  ASSERT_TRUE(sealed);
  auto crowded_header = sealed->ToBytes();
  ASSERT_TRUE(crowded_header);

  struct Case {
    const char* program;
    pid_t pid;
    std::string url;
    std::vector<const Bytes*> frames;
  } cases[] = {
      {"dispatcher", Pid(), dispatcher_->Url(), {&entries, &*crowded_header}},
      {"tracker", tracker_->Process().pid(), tracker_->Url(), {&entries}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const long peak_before = StatusBytes(c.pid, "VmHWM");
    ASSERT_GT(peak_before, 0);
    for (const Bytes* payload : c.frames) {
      Status answered = SendFrameTo(c.url, *payload);
      ASSERT_FALSE(answered) << payload->size();
      EXPECT_EQ(answered.error().code, 6);
    }
    const long grown = StatusBytes(c.pid, "VmHWM") - peak_before;
    EXPECT_LT(grown, 200 * kMiB) << grown / kMiB << " MiB";
  }
  for (const std::string& log : {dispatcher_->Output(), tracker_->Output()}) {
    EXPECT_NE(log.find("Message has too many recipients."), std::string::npos) << log;
  }
  EXPECT_TRUE(DispatcherServes());
  auto asker = NewIdentity();
  ASSERT_TRUE(asker);
  tarnpost::tracker::Router router(tracker_->Url(), *asker);
  EXPECT_TRUE(router.LookupAlias("dispatcher", "_"));
}

// Key transfers past their bound are refused, and many of them held no
// memory; windows past the bound of the whole are refused too.
TEST_F(Floods, LinkPayloadsAndWindowsAreBounded) {
  auto lkk = [&](const dap::Client& c, const std::string& device, size_t size) {
    dap::wire::LinkData record;
    record.set_payload(Bytes(size, 'k'));
    record.set_for_(device);
    return c.sendAndCheck(c.newRequest(std::move(record), dap::kLinkKeyType));
  };
  auto stranger = NewIdentity();
  ASSERT_TRUE(stranger);
  const dap::Client c = ClientFor(*stranger);
  auto device = NewIdentity();
  ASSERT_TRUE(device);
  const std::string device_text = (*device)->Address->String();
  EXPECT_TRUE(lkk(c, device_text, dap::kMaxLinkPayload));
  Status over = lkk(c, device_text, dap::kMaxLinkPayload + 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, 6);

  // A megabyte each under two hundred names.
  const long before = StatusBytes(Pid(), "VmRSS");
  std::atomic<int> refused{0};
  InParallel(200, [&](int) {
    auto name = NewIdentity();
    if (name && !lkk(c, (*name)->Address->String(), 1 << 20)) ++refused;
  });
  EXPECT_EQ(refused.load(), 200);
  const long grown = StatusBytes(Pid(), "VmRSS") - before;
  EXPECT_LT(grown, 96 * kMiB) << grown / kMiB << " MiB";

  // One window each for more identities than the state holds (the one key
  // transfer above holds a place too).
  const int extra = 100;
  const long windows_before = StatusBytes(Pid(), "VmRSS");
  std::atomic<int> enabled{0}, full{0};
  InParallel(static_cast<int>(dap::kMaxLinkEntries) + extra, [&](int) {
    auto owner = NewIdentity();
    if (!owner) return;
    Status st = ClientFor(*owner).EnableLink();
    if (st) {
      ++enabled;
    } else if (st.error().code == 6) {
      ++full;
    }
  });
  EXPECT_EQ(enabled.load(), static_cast<int>(dap::kMaxLinkEntries) - 1);
  EXPECT_EQ(full.load(), extra + 1);
  const long windows_grown = StatusBytes(Pid(), "VmRSS") - windows_before;
  EXPECT_LT(windows_grown, 32 * kMiB) << windows_grown / kMiB << " MiB";
  const std::string log = dispatcher_->Output();
  EXPECT_NE(log.find("Too many device links are in progress."), std::string::npos);
  EXPECT_NE(log.find("A key transfer is too large."), std::string::npos);
  EXPECT_TRUE(DispatcherServes());
}

// Ten strangers, each from a loopback address of its own and with
// throw-away identities, flood a user with small and padded alerts. Each
// source keeps only its share for the user, every refusal says why, and a
// friend's alert from another address is still kept.
TEST_F(Floods, StrangersFloodingFromTenSourcesLeaveRoomForAFriend) {
  auto bob = NewIdentity(), pal = NewIdentity();
  ASSERT_TRUE(bob && pal);
  ASSERT_TRUE(ClientFor(*bob).Register({}));
  // One alert, as a sender's back end makes it, from a loopback address.
  auto alert = [&](const std::shared_ptr<Identity>& from, const std::string& source,
                   const std::string& name) -> Status {
    auto description = tarnpost::server::CreateMessageDescription(name, "dispatcher",
                                                                  from->Address, (*bob)->Address);
    auto sealed =
        ORV_TRY(ORV_TRY(msg::SignMessage(description, *from)).EncryptWithKey((*bob)->Address));
    auto conn = ORV_TRY(orvella::testing::DialFrom(source, dispatcher_->Port(), 120s));
    ORV_CHECK(conn->Write(tarnpost::wire::PrefixBytes(ORV_TRY(sealed.ToBytes()))));
    return tarnpost::errors::CheckConnectionForError(*conn);
  };
  constexpr int kSources = 10, kPerSource = 200, kIdentities = 5;
  std::vector<std::shared_ptr<Identity>> strangers;
  for (int i = 0; i < kSources * kIdentities; ++i) {
    auto id = NewIdentity();
    ASSERT_TRUE(id);
    strangers.push_back(*id);
  }
  std::atomic<int> kept{0}, refused{0};
  std::mutex texts_mu;
  std::set<std::string> texts;
  InParallel(kSources * kPerSource, [&](int i) {
    const int source = i % kSources;
    // Every other one padded to near the largest frame kept.
    const std::string name = "m" + std::to_string(i) + (i % 4 < 2 ? "" : std::string(6500, 'p'));
    Status st = alert(strangers[static_cast<size_t>(source * kIdentities + i % kIdentities)],
                      "127.0.0." + std::to_string(2 + source), name);
    if (st) {
      ++kept;
      return;
    }
    ++refused;
    std::lock_guard lock(texts_mu);
    std::string text = st.error().text;
    texts.insert(text.substr(0, text.find(" waiting for ")));
  });
  EXPECT_GT(kept.load(), 0);
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(texts, (std::set<std::string>{"TPError 8: Too many alerts from this source are"}));

  // The friend's alert, from the usual address.
  Status friendly = alert(*pal, "127.0.0.1", "from-a-friend");
  EXPECT_TRUE(friendly) << friendly.error().text;

  // What each source made the dispatcher keep for bob.
  auto db = orvella::sql::Open("postgres", dispatcher_->Database());
  ASSERT_TRUE(db);
  auto held = (*db)->NamedQuery(
      "select source, count(*), cast(sum(length(data) + length(\"to\")) as bigint) from "
      "orvella_message where type = 2 group by source",
      {});
  ASSERT_TRUE(held) << held.error().text;
  std::map<std::string, std::pair<int64_t, int64_t>> by_source;
  while ((*held)->Next()) {
    by_source[(*held)->Row()[0].str()] = {*orvella::sql::ToInt((*held)->Row()[1]),
                                          *orvella::sql::ToInt((*held)->Row()[2])};
  }
  ASSERT_EQ(by_source.size(), static_cast<size_t>(kSources + 1));
  EXPECT_EQ(by_source["4/127.0.0.1"].first, 1);
  for (int i = 0; i < kSources; ++i) {
    const auto [count, bytes] = by_source["4/127.0.0." + std::to_string(2 + i)];
    EXPECT_LE(count, orvella::dispatcher::kMaxAlertsPerSource) << i;
    EXPECT_LE(bytes, orvella::dispatcher::kMaxAlertBytesPerSource) << i;
    std::printf("source 127.0.0.%d keeps %lld alerts, %lld bytes for one recipient\n", 2 + i,
                static_cast<long long>(count), static_cast<long long>(bytes));
  }
  EXPECT_TRUE(DispatcherServes());
}

// An abuser behind one address fills its share of a friend with alerts
// from throw-away identities; a neighbour at that address waits (told to
// try later) only until the friend lists what is waiting: then its first
// alert is taken, while the abuser still holds no more than the share.
TEST_F(Floods, ANeighbourOfAnAbuserIsTakenOnceTheRecipientLists) {
  auto pal = NewIdentity(), neighbour = NewIdentity();
  ASSERT_TRUE(pal && neighbour);
  ASSERT_TRUE(ClientFor(*pal).Register({}));
  const AddressPtr to = (*pal)->Address;
  const std::string shared = "127.0.0.9";
  auto flood = [&](const std::string& prefix) {
    int taken = 0;
    for (int i = 0; i < 2 * orvella::dispatcher::kMaxAlertsPerSource; ++i) {
      auto abuser = NewIdentity();
      if (!abuser) return -1;
      Status st = AlertFrom(*abuser, to, shared, prefix + std::to_string(i));
      if (!st) {
        EXPECT_EQ(st.error().code, tarnpost::errors::kTryLater) << st.error().text;
        break;
      }
      ++taken;
    }
    return taken;
  };
  EXPECT_EQ(flood("flood-"), orvella::dispatcher::kMaxAlertsPerSource);
  Status waits = AlertFrom(*neighbour, to, shared, "hello");
  ASSERT_FALSE(waits);
  EXPECT_EQ(waits.error().code, tarnpost::errors::kTryLater) << waits.error().text;

  auto listed = ClientFor(*pal).DownloadMessages(0, true);
  ASSERT_TRUE(listed) << listed.error().text;
  EXPECT_EQ(listed->size(), static_cast<size_t>(orvella::dispatcher::kMaxAlertsPerSource));
  Status first = AlertFrom(*neighbour, to, shared, "hello");
  EXPECT_TRUE(first) << first.error().text;
  // The abuser tops it up again: no more than the share, the neighbour's
  // alert among it.
  EXPECT_EQ(flood("again-"), orvella::dispatcher::kMaxAlertsPerSource - 1);
}

// Nobody may lose an alert they have not read: an unlisted alert older than
// --alert-days is kept across starts; once listed it may go.
TEST_F(Floods, AnUnlistedAlertOutlivesTheAlertDays) {
  auto d = DispatcherProgram::Start({.dir = dir_.path(),
                                     .tracker = tracker_->Url(),
                                     .alias = "aging",
                                     .flags = {"--alert-days", "1"}});
  ASSERT_TRUE(d) << d.error().text;
  auto bob = NewIdentity(), alice = NewIdentity();
  ASSERT_TRUE(bob && alice);
  tarnpost::tracker::Router router(tracker_->Url(), *bob);
  auto server = router.LookupAlias("aging", "_");
  ASSERT_TRUE(server) << server.error().text;
  auto client = dap::CreateClient(*bob, *server, 30s);
  ASSERT_TRUE(client.Register({}));
  ASSERT_TRUE(AlertFrom(*alice, (*bob)->Address, "127.0.0.5", "while away", (*d)->Port()));
  auto db = orvella::sql::Open("postgres", (*d)->Database());
  ASSERT_TRUE(db);
  auto age = [&] {
    ASSERT_TRUE((*db)->NamedExec("update orvella_message set received = received - 3 * 86400 "
                                 "where type = 2",
                                 {}));
  };
  age();
  ASSERT_TRUE((*d)->Restart());
  auto listed = client.DownloadMessages(0, true);
  ASSERT_TRUE(listed) << listed.error().text;
  EXPECT_EQ(listed->size(), 1u);
  // Listed now, and past its days: the next start removes it.
  ASSERT_TRUE((*d)->Restart());
  listed = client.DownloadMessages(0, true);
  ASSERT_TRUE(listed) << listed.error().text;
  EXPECT_EQ(listed->size(), 0u);
}

TEST_F(Floods, UploadsAndMailOfOneAccountStopAtItsBound) {
  // A dispatcher of its own that keeps 3 MiB for an account.
  auto small = DispatcherProgram::Start({.dir = dir_.path(),
                                         .tracker = tracker_->Url(),
                                         .alias = "small",
                                         .flags = {"--account-bytes", "3M"}});
  ASSERT_TRUE(small) << small.error().text;
  auto me = NewIdentity();
  ASSERT_TRUE(me);
  tarnpost::tracker::Router router(tracker_->Url(), *me);
  auto server = router.LookupAlias("small", "_");
  ASSERT_TRUE(server) << server.error().text;
  dap::Client peer = dap::CreateClient(*me, *server, 30s);
  ASSERT_TRUE(peer.Register({}));

  // Eight 1 MiB uploads at once, then mail: what fits is stored, the rest
  // is refused with the reason.
  const Bytes body(1 << 20, 'u');
  std::atomic<int> stored{0};
  std::mutex texts_mu;
  std::set<std::string> texts;
  auto outcome = [&](const Status& st) {
    if (st) {
      ++stored;
      return;
    }
    std::lock_guard lock(texts_mu);
    texts.insert(st.error().text.substr(0, st.error().text.find(": it holds")));
  };
  InParallel(8, [&](int i) {
    dap::MemorySource source(body);
    outcome(peer.PublishDataMessage(source, {}, "", "u" + std::to_string(i), "u.bin").status);
  });
  EXPECT_EQ(stored.load(), 2);
  for (int i = 0; i < 4; ++i) {
    auto mail = msg::CreateMail((*me)->Address, msg::UnixNow(), "m", {});
    mail.Components.AddComponent({"body", std::string(400'000, 'm')});
    outcome(peer.PublishMessage(mail, {}, "m" + std::to_string(i), false).status);
  }
  EXPECT_EQ(stored.load(), 4);
  EXPECT_EQ(texts, (std::set<std::string>{"TPError 6: The account's storage is full"}));

  auto db = orvella::sql::Open("postgres", (*small)->Database());
  ASSERT_TRUE(db);
  auto held = (*db)->NamedQuery(
      "select cast((select coalesce(sum(f.Length + length(f.Message)), 0) from orvella_data_msg "
      "f) + (select coalesce(sum(length(o.Data)), 0) from orvella_message o) as bigint)",
      {});
  ASSERT_TRUE(held && (*held)->Next());
  EXPECT_LE(*orvella::sql::ToInt((*held)->Row()[0]), 3 * kMiB);
  (*held)->Close();
}

}  // namespace
