// The tracker and the account server as real programs, on PostgreSQL and an
// S3-compatible store (s3rver), driven from outside through the protocol
// library and the DAP client only.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <thread>

#include "dap/client.h"
#include "dap/wire/dap.pb.h"
#include "lib/net/tcp.h"
#include "tarnpost/errors/errors.h"
#include "tarnpost/message/data.h"
#include "tarnpost/message/exchange.h"
#include "tarnpost/message/mail.h"
#include "tarnpost/server/records.h"
#include "tarnpost/tracker/client.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/memory_tracker.h"
#include "testing/pg_fixture.h"
#include "testing/server_programs.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvella::Bytes;
using orvella::Result;
using orvella::Status;
using orvella::s3::testing::Child;
using orvella::s3::testing::TempDir;
using tarnpost::identity::AddressPtr;
using tarnpost::identity::Identity;
namespace message = tarnpost::message;
namespace dap = orvella::dap;

using orvella::e2e::DispatcherProgram;
using orvella::e2e::FreePort;
using orvella::e2e::kProgramStartDeadline;
using orvella::e2e::TrackerProgram;

// Follows a tracker's redirect by asking the same tracker for its alias.
class SameTracker : public tarnpost::tracker::RedirectHandler {
 public:
  SameTracker(std::string url, std::shared_ptr<const Identity> origin)
      : url_(std::move(url)), origin_(std::move(origin)) {}
  Result<AddressPtr> HandleRedirect(const tarnpost::routing::LookupType& type,
                                    const tarnpost::routing::Redirect& r) override {
    if (++count_ > 10) return orvella::Fail("Too many redirects.");
    tarnpost::tracker::Router t(url_, origin_, this);
    return t.LookupAlias(r.Alias, type);
  }

 private:
  std::string url_;
  std::shared_ptr<const Identity> origin_;
  int count_ = 0;
};

// The tracker and the dispatcher, each a program of its own.
class Servers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = TrackerProgram::Start({.dir = dir_.path(), .database_prefix = "e2etracker"});
    ASSERT_TRUE(t) << t.error().text;
    tracker_ = std::move(*t);
    tracker_url_ = tracker_->Url();
    dispatcher_port_ = FreePort();
  }

  // Starts orvella-dispatcher on the given database and waits until it serves.
  void StartDispatcher(const std::string& dbtype, const std::string& db) {
    auto d = DispatcherProgram::Start({.dir = dir_.path(),
                                       .tracker = tracker_url_,
                                       .port = dispatcher_port_,
                                       .dbtype = dbtype,
                                       .db = db});
    ASSERT_TRUE(d) << d.error().text;
    dispatcher_ = std::move(*d);
  }

  // Stops the dispatcher and starts it again with the same key file, database and store.
  void RestartDispatcher() {
    auto st = dispatcher_->Restart();
    ASSERT_TRUE(st) << st.error().text;
  }

  std::shared_ptr<Identity> NewUser() {
    auto id = tarnpost::identity::CreateIdentity();
    EXPECT_TRUE(id);
    // Messages for the user are delivered to its account server.
    (*id)->SetLocation("127.0.0.1:" + std::to_string(dispatcher_port_));
    return *id;
  }

  Result<AddressPtr> Lookup(const std::shared_ptr<Identity>& asker, const std::string& alias,
                            const std::string& type) {
    SameTracker follow(tracker_url_, asker);
    tarnpost::tracker::Router t(tracker_url_, asker, &follow);
    return t.LookupAlias(alias, type);
  }

  // Registers the user with the dispatcher and with the tracker, "TX" to the dispatcher.
  void Enrol(const std::shared_ptr<Identity>& user, const std::string& alias) {
    auto server = Lookup(user, "dispatcher", "_");
    ASSERT_TRUE(server) << server.error().text;
    dap::Client client = dap::CreateClient(user, *server, 30s);
    ASSERT_TRUE(client.Register({{"name", alias}}));
    tarnpost::tracker::Router t(tracker_url_, user);
    auto st = t.Register(*user, alias, {{"TX", {"TX", (*server)->String(), "dispatcher"}}});
    ASSERT_TRUE(st) << st.error().text;
  }

  dap::Client ClientOf(const std::shared_ptr<Identity>& user) {
    auto server = Lookup(user, "dispatcher", "_");
    EXPECT_TRUE(server) << server.error().text;
    return dap::CreateClient(user, *server, 30s);
  }

  // B's view of everything A made, checked after each start of the dispatcher.
  void CheckWhatBobSees(const std::shared_ptr<Identity>& a, const std::shared_ptr<Identity>& b,
                        const std::string& upload, const Bytes& attachment);

  TempDir dir_;
  std::unique_ptr<TrackerProgram> tracker_;
  std::unique_ptr<DispatcherProgram> dispatcher_;
  uint16_t dispatcher_port_ = 0;
  std::string tracker_url_;
  tarnpost::tracker::testing::Watchdog watchdog_{240s};
};

Result<message::Reconstructed> Fetch(const Identity& reader, const AddressPtr& server,
                                     const AddressPtr& author, const std::string& name) {
  auto xfm = tarnpost::server::CreateTransferMessage(name, reader.Address, server, author);
  auto conn = ORV_TRY(message::ConnectToServer(server->Location));
  ORV_CHECK(conn->SetTimeout(30s));
  ORV_CHECK(message::SignAndSendToConnection(xfm, reader, server, *conn));
  auto reply = ORV_TRY(message::ReadMessageFromConnection(*conn));
  return reply.Reconstruct(reader, message::TimeWindow::kIgnore);
}

// "DAP-MSG" with since alone, as a client that knows no places asks: the
// entries with their contexts as the server sent them.
Result<dap::ResponseMessageList> PlainListing(const dap::Client& c, uint64_t since) {
  orvella::dap::wire::DownloadMessages record;
  record.set_since(since);
  auto request = c.newRequest(std::move(record), dap::kDownloadMessagesType);
  auto sealed = ORV_TRY(message::SignAndEncrypt(request, *c.Key, c.Server));
  auto conn = ORV_TRY(c.connect());
  ORV_CHECK(conn->SetTimeout(30s));
  ORV_CHECK(sealed.SendMessageToConnection(*conn));
  auto head = ORV_TRY(c.decryptAndVerify(ORV_TRY(message::ReadMessageFromConnection(*conn)),
                                         message::TimeWindow::kCheck));
  if (head.Type != "DAP-RES") return orvella::Fail("expected DAP-RES, got " + head.Type);
  auto response = ORV_TRY(dap::CreateResponseFromBytes(head.Data, head.Header));
  dap::ResponseMessageList out;
  for (uint64_t i = 0; i < response.Length; ++i) {
    auto reply = ORV_TRY(c.decryptAndVerify(ORV_TRY(message::ReadMessageFromConnection(*conn)),
                                            message::TimeWindow::kCheck));
    out.emplace_back(ORV_TRY(dap::CreateResponseMessageFromBytes(reply.Data, reply.Header)));
  }
  return out;
}

// "XFL": the list, then each stored message.
Result<std::vector<message::Reconstructed>> ListPublic(const Identity& reader,
                                                       const AddressPtr& server,
                                                       const AddressPtr& author) {
  auto xfl = tarnpost::server::CreateTransferMessageList(0, reader.Address, server, author);
  auto conn = ORV_TRY(message::ConnectToServer(server->Location));
  ORV_CHECK(conn->SetTimeout(30s));
  ORV_CHECK(message::SignAndSendToConnection(xfl, reader, server, *conn));
  auto first = ORV_TRY(ORV_TRY(message::ReadMessageFromConnection(*conn))
                           .Reconstruct(reader, message::TimeWindow::kCheck));
  if (first.Type != "MLI") return orvella::Fail("expected MLI, got " + first.Type);
  auto list = ORV_TRY(tarnpost::server::CreateMessageListFromBytes(first.Data, first.Header));
  std::vector<message::Reconstructed> out;
  for (uint64_t i = 0; i < list.Length; ++i) {
    auto m = ORV_TRY(message::ReadMessageFromConnection(*conn));
    out.push_back(ORV_TRY(m.Reconstruct(reader, message::TimeWindow::kIgnore)));
  }
  return out;
}

// "XFM" with the data flag: the "DAT" header, then the encrypted stream.
Result<Bytes> Download(const Identity& reader, const AddressPtr& server, const AddressPtr& author,
                       const std::string& name) {
  auto xfm = tarnpost::server::CreateTransferMessage(name, reader.Address, server, author);
  xfm.Data = true;
  auto conn = ORV_TRY(message::ConnectToServer(server->Location));
  ORV_CHECK(conn->SetTimeout(30s));
  ORV_CHECK(message::SignAndSendToConnection(xfm, reader, server, *conn));
  auto head = ORV_TRY(ORV_TRY(message::ReadMessageFromConnection(*conn))
                          .Reconstruct(reader, message::TimeWindow::kIgnore));
  if (head.Type != "DAT") return orvella::Fail("expected DAT, got " + head.Type);
  auto dat = ORV_TRY(message::CreateDataMessageFromBytes(head.Data, head.Header));
  auto plain = ORV_TRY(dat.DecryptReader(*conn));
  Bytes body = ORV_TRY(orvella::ReadAll(*plain));
  if (!dat.VerifyPayload()) return orvella::Fail("the download does not match its hash");
  return body;
}

message::Mail Letter(const Identity& from, const std::vector<AddressPtr>& to,
                     const std::string& name, const std::string& text) {
  auto mail = message::CreateMail(from.Address, message::UnixNow(), name, to);
  mail.Components.AddComponent({"body", text});
  return mail;
}

void Servers::CheckWhatBobSees(const std::shared_ptr<Identity>& a,
                               const std::shared_ptr<Identity>& b, const std::string& upload,
                               const Bytes& attachment) {
  // The alert.
  dap::Client bob = ClientOf(b);
  auto alerts = bob.DownloadMessages(0, false);
  ASSERT_TRUE(alerts) << alerts.error().text;
  ASSERT_EQ(alerts->size(), 1u);
  auto alert = (*alerts)[0]->Message.Reconstruct(*b, message::TimeWindow::kIgnore);
  ASSERT_TRUE(alert) << alert.error().text;
  ASSERT_EQ(alert->Type, "MDE");
  auto mde = tarnpost::server::CreateMessageDescriptionFromBytes(alert->Data, alert->Header);
  ASSERT_TRUE(mde);
  EXPECT_EQ(mde->Name, "letter");

  // The private mail, from A's server as the tracker names it.
  auto server = Lookup(b, "alice", "TX");
  ASSERT_TRUE(server) << server.error().text;
  EXPECT_EQ((*server)->Location, mde->Location);
  auto letter = Fetch(*b, *server, a->Address, mde->Name);
  ASSERT_TRUE(letter) << letter.error().text;
  ASSERT_EQ(letter->Type, "MAI");
  auto mail = message::CreateMailFromBytes(letter->Data, letter->Header);
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->Components.GetStringComponent("body"), "for bob only");
  EXPECT_EQ(letter->Header.From->String(), a->Address->String());

  // The public mail.
  auto listed = ListPublic(*b, *server, a->Address);
  ASSERT_TRUE(listed) << listed.error().text;
  ASSERT_EQ(listed->size(), 1u);
  auto notice = message::CreateMailFromBytes((*listed)[0].Data, (*listed)[0].Header);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->Name, "notice");
  EXPECT_EQ(notice->Components.GetStringComponent("body"), "for everyone");

  // The attachment, byte for byte.
  if (!upload.empty()) {
    auto got = Download(*b, *server, a->Address, upload);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->size(), attachment.size());
    EXPECT_TRUE(*got == attachment);
  }
}

TEST_F(Servers, AConversationOnPostgresSurvivesARestart) {
  auto ddb = orvella::sql::testing::FreshPostgresDatabase("e2edispatcher");
  ASSERT_TRUE(ddb) << ddb.error().text;
  StartDispatcher("postgres", *ddb);
  ASSERT_FALSE(HasFatalFailure());
  auto a = NewUser(), b = NewUser();
  Enrol(a, "alice");
  Enrol(b, "bob");
  ASSERT_FALSE(HasFatalFailure());
  auto server = Lookup(a, "dispatcher", "_");
  ASSERT_TRUE(server);
  std::string server_address = (*server)->String();

  // A publishes a private mail to B and alerts B's alert address.
  dap::Client alice = ClientOf(a);
  auto bob_ale = Lookup(a, "bob", "ALE");
  ASSERT_TRUE(bob_ale) << bob_ale.error().text;
  auto pub = alice.PublishMessage(Letter(*a, {*bob_ale}, "letter", "for bob only"), {*bob_ale},
                                  "letter", true);
  ASSERT_TRUE(pub.status) << pub.status.error().text;
  auto mde = tarnpost::server::CreateMessageDescription("letter", (*server)->Location, a->Address,
                                                        *bob_ale);
  ASSERT_TRUE(message::SignAndSend(mde, *a, *bob_ale));

  // A publishes a public mail, signed and readable by anyone.
  auto signed_notice = message::SignMessage(Letter(*a, {}, "notice", "for everyone"), *a);
  ASSERT_TRUE(signed_notice);
  auto open =
      alice.PublishEncryptedMessage(*signed_notice->UnencryptedMessage(), {}, "notice", false);
  ASSERT_TRUE(open.status) << open.status.error().text;

  // A uploads 5 MiB for B.
  Bytes attachment(5 << 20, '\0');
  std::mt19937 rng(5);
  for (auto& c : attachment) c = static_cast<char>(rng());
  dap::MemorySource source(attachment);
  auto up = alice.PublishDataMessage(source, {b->Address}, "application/octet-stream", "video",
                                     "video.bin");
  ASSERT_TRUE(up.status) << up.status.error().text;
  EXPECT_TRUE(up.name.starts_with("video:"));

  // The alert is stored once the dispatcher has read it.
  dap::Client bob = ClientOf(b);
  for (int i = 0; i < 200; ++i) {
    auto alerts = bob.DownloadMessages(0, false);
    if (alerts && !alerts->empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  CheckWhatBobSees(a, b, up.name, attachment);
  ASSERT_FALSE(HasFatalFailure());

  // Restarted with the same key file: the same address, and everything is still there.
  RestartDispatcher();
  ASSERT_FALSE(HasFatalFailure());
  auto again = Lookup(a, "dispatcher", "_");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->String(), server_address);
  CheckWhatBobSees(a, b, up.name, attachment);
  // Registering again keeps the one account: lookups of it still work.
  EXPECT_TRUE(ClientOf(a).Register({{"name", "alice"}}));
  EXPECT_TRUE(ClientOf(a).SetData("k", "v"));
  EXPECT_EQ(*ClientOf(a).GetData("k"), "v");
}

TEST_F(Servers, TheDispatcherRunsOnAnSQLiteFile) {
  std::string db = (dir_.path() / "dispatcher.db").string();
  StartDispatcher("sqlite", db);
  ASSERT_FALSE(HasFatalFailure());
  auto a = NewUser(), b = NewUser();
  Enrol(a, "alice");
  Enrol(b, "bob");
  ASSERT_FALSE(HasFatalFailure());
  auto server = Lookup(a, "dispatcher", "_");
  ASSERT_TRUE(server);
  dap::Client alice = ClientOf(a);
  auto bob_ale = Lookup(a, "bob", "ALE");
  ASSERT_TRUE(bob_ale);
  ASSERT_TRUE(alice
                  .PublishMessage(Letter(*a, {*bob_ale}, "letter", "for bob only"), {*bob_ale},
                                  "letter", true)
                  .status);
  auto mde = tarnpost::server::CreateMessageDescription("letter", (*server)->Location, a->Address,
                                                        *bob_ale);
  ASSERT_TRUE(message::SignAndSend(mde, *a, *bob_ale));
  auto signed_notice = message::SignMessage(Letter(*a, {}, "notice", "for everyone"), *a);
  ASSERT_TRUE(
      alice.PublishEncryptedMessage(*signed_notice->UnencryptedMessage(), {}, "notice", false)
          .status);
  dap::Client bob = ClientOf(b);
  for (int i = 0; i < 200; ++i) {
    auto alerts = bob.DownloadMessages(0, false);
    if (alerts && !alerts->empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  CheckWhatBobSees(a, b, "", {});
  ASSERT_FALSE(HasFatalFailure());
  RestartDispatcher();
  ASSERT_FALSE(HasFatalFailure());
  CheckWhatBobSees(a, b, "", {});
}

// The name a listed message carries: an alert's message description, or a
// sent mail's own name.
std::string NameIn(const message::EncryptedMessage& m, const Identity& reader) {
  auto opened = m.Reconstruct(reader, message::TimeWindow::kIgnore);
  if (!opened) return "unreadable: " + opened.error().text;
  if (opened->Type == "MDE") {
    auto mde = tarnpost::server::CreateMessageDescriptionFromBytes(opened->Data, opened->Header);
    return mde ? mde->Name : "bad MDE";
  }
  auto mail = message::CreateMailFromBytes(opened->Data, opened->Header);
  return mail ? mail->Name : "bad mail";
}

// Alerts are listed oldest first, a page at a time, each page going on from
// the last entry of the one before, also inside one second that holds more
// than a page; sent messages are listed newest first, cut at the client's
// bound.
TEST_F(Servers, AlertListingsAreReadWholeAndSentListingsKeepTheNewest) {
  auto ddb = orvella::sql::testing::FreshPostgresDatabase("e2elisting");
  ASSERT_TRUE(ddb) << ddb.error().text;
  StartDispatcher("postgres", *ddb);
  ASSERT_FALSE(HasFatalFailure());
  auto a = NewUser(), b = NewUser();
  Enrol(a, "alice");
  Enrol(b, "bob");
  ASSERT_FALSE(HasFatalFailure());
  auto server = Lookup(a, "dispatcher", "_");
  ASSERT_TRUE(server);
  auto db = orvella::sql::Open("postgres", *ddb);
  ASSERT_TRUE(db);
  auto alice_id = (*db)->NamedQuery("select id from orvella_user where receiving = :a",
                                    {{"a", a->Address->String()}});
  ASSERT_TRUE(alice_id && (*alice_id)->Next());
  const int64_t alice_account = *orvella::sql::ToInt((*alice_id)->Row()[0]);
  (*alice_id)->Close();

  // Years of history, older than the day whose alerts the server counts:
  // more rows than the client's bound and than a page, two to a second
  // and, for the oldest, more than a page in one second, written in no
  // order of time, as a restored or merged database may hold them.
  constexpr size_t kBound = 150, kOld = 700, kSameSecond = 300;
  const int64_t now = message::UnixNow();
  struct Row {
    int64_t received;
    size_t written;  // its place among the inserts: the id order
    std::string name;
  };
  std::vector<Row> alerts, sent;
  std::vector<size_t> order(kOld);
  for (size_t i = 0; i < kOld; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(29));
  for (size_t w = 0; w < kOld; ++w) {
    const size_t k = order[w];
    const int64_t received =
        now - 3 * 86400 -
        (k < kSameSecond ? 400 * 3600 : static_cast<int64_t>((k - kSameSecond) / 2) * 3600);
    const std::string alert_name = "old-alert-" + std::to_string(k);
    const std::string sent_name = "old-sent-" + std::to_string(k);
    auto mde = tarnpost::server::CreateMessageDescription(alert_name, (*server)->Location,
                                                          a->Address, b->Address);
    auto alert = message::SignMessage(mde, *a)->EncryptWithKey(b->Address);
    ASSERT_TRUE(alert);
    auto mail = message::SignMessage(Letter(*a, {b->Address}, sent_name, "x"), *a)
                    ->EncryptWithKey(b->Address);
    ASSERT_TRUE(mail);
    ASSERT_TRUE(mail->AddRecipient(a->Address));
    const char* insert =
        "insert into orvella_message (\"to\", sender, owner, name, data, type, received) "
        "values (:to, :sender, :owner, :name, :data, :type, :received)";
    ASSERT_TRUE((*db)->NamedExec(insert, {{"to", b->Address->String()},
                                          {"sender", ""},
                                          {"owner", int64_t{-1}},
                                          {"name", ""},
                                          {"data", orvella::sql::Value::Blob(*alert->ToBytes())},
                                          {"type", int64_t{2}},
                                          {"received", received}}));
    // Its recipient's hold, as a row kept from before there were holds
    // gets at start.
    ASSERT_TRUE((*db)->NamedExec(
        "insert into orvella_alert_hold (alertid, recipient, source, size, listed, received) "
        "values ((select max(id) from orvella_message), :to, :source, 0, 2, :received)",
        {{"to", b->Address->String()},
         {"source", orvella::sql::Value::Blob("")},
         {"received", received}}));
    ASSERT_TRUE((*db)->NamedExec(insert, {{"to", b->Address->String()},
                                          {"sender", a->Address->String()},
                                          {"owner", alice_account},
                                          {"name", sent_name},
                                          {"data", orvella::sql::Value::Blob(*mail->ToBytes())},
                                          {"type", int64_t{1}},
                                          {"received", received}}));
    alerts.push_back({received, w, alert_name});
    sent.push_back({received, w, sent_name});
  }

  // The latest come through the program: alerts from outside, mail
  // published. Each alert is stored before the next is sent.
  auto stored_alerts = [&] {
    auto n = (*db)->NamedQuery("select count(*) from orvella_message where type = 2", {});
    if (!n || !(*n)->Next()) return int64_t{-1};
    int64_t count = *orvella::sql::ToInt((*n)->Row()[0]);
    (*n)->Close();
    return count;
  };
  dap::Client alice = ClientOf(a);
  std::vector<std::string> new_alerts, new_sent;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "new-" + std::to_string(i);
    auto mde = tarnpost::server::CreateMessageDescription(name, (*server)->Location, a->Address,
                                                          b->Address);
    ASSERT_TRUE(message::SignAndSend(mde, *a, b->Address));
    ASSERT_TRUE(orvella::e2e::Eventually(
        [&] { return stored_alerts() == static_cast<int64_t>(kOld) + i + 1; }));
    new_alerts.insert(new_alerts.begin(), name);
    ASSERT_TRUE(
        alice.PublishMessage(Letter(*a, {b->Address}, name, "x"), {b->Address}, name, true).status);
    new_sent.insert(new_sent.begin(), name);
  }

  // Newest first: by time, then by the order they were written.
  auto expected = [&](std::vector<Row> rows, std::vector<std::string> newest) {
    std::sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) {
      return x.received != y.received ? x.received > y.received : x.written > y.written;
    });
    for (const Row& r : rows) newest.push_back(r.name);
    newest.resize(kBound);
    return newest;
  };
  // Oldest first, and every one of them.
  auto all_oldest_first = [&](std::vector<Row> rows, std::vector<std::string> newest) {
    std::sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) {
      return x.received != y.received ? x.received < y.received : x.written < y.written;
    });
    std::vector<std::string> out;
    for (const Row& r : rows) out.push_back(r.name);
    out.insert(out.end(), newest.rbegin(), newest.rend());
    return out;
  };
  dap::Client bob = ClientOf(b);
  alice.Lists.max_entries = kBound;
  // From plain seconds, one page as large as a client that knows no marks
  // reads of one listing, every context empty.
  auto plain = PlainListing(bob, 0);
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_EQ(plain->size(), alerts.size() + new_alerts.size());
  for (const auto& m : *plain) {
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->Context.empty());
  }
  // Our client asks from a place from its first page on.
  dap::ListingCut first_cut;
  auto first = bob.DownloadMessages(0, false, &first_cut);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->size(), dap::kListingPageEntries);
  EXPECT_TRUE(first_cut.next);
  // From a position, pages of their own size, going on inside a second.
  std::vector<std::string> got_alerts;
  uint64_t from = dap::EncodeListingCursor({0, 0});
  size_t pages = 0;
  for (; pages < 100; ++pages) {
    dap::ListingCut cut;
    auto page = bob.DownloadMessages(from, false, &cut);
    ASSERT_TRUE(page) << page.error().text;
    EXPECT_LE(page->size(), dap::kListingPageEntries);
    for (const auto& m : *page) {
      got_alerts.push_back(m ? NameIn(m->Message, *b) : "empty");
      if (m) {
        EXPECT_TRUE(m->Context.empty());  // the listing's own names are taken out
      }
    }
    if (!cut.next) break;
    from = *cut.next;
  }
  EXPECT_GT(pages, 1u);
  EXPECT_EQ(got_alerts, all_oldest_first(alerts, new_alerts));
  auto listed_sent = alice.DownloadSentMessages(0, false);
  ASSERT_TRUE(listed_sent) << listed_sent.error().text;
  std::vector<std::string> got_sent;
  for (const auto& m : *listed_sent) got_sent.push_back(m ? NameIn(m->Message, *a) : "empty");
  EXPECT_EQ(got_sent, expected(sent, new_sent));
}

TEST_F(Servers, StartUpFailuresEndTheProgramsBeforeTheyListen) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"--dbtype", "Postgres", "--db", "x"}, "Unable to determine DB dialect."},
      {{"--dbtype", "mysql", "--db", "x"}, "driver is not available"},
      {{"--dbtype", "sqlite", "--db", (dir_.path() / "x.db").string(), "--tracker",
        "127.0.0.1:" + std::to_string(FreePort())},
       "orvella-dispatcher:"},
  };
  for (const auto& c : cases) {
    uint16_t port = FreePort();
    std::vector<std::string> args{"--port", std::to_string(port)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto d = Child::Start(ORVELLA_DISPATCHER_BIN, args, {}, dir_.path() / "failing.log");
    ASSERT_TRUE(d);
    auto code = (*d)->Wait(kProgramStartDeadline);
    ASSERT_TRUE(code) << c.text;
    EXPECT_EQ(*code, 1) << (*d)->Output();
    EXPECT_NE((*d)->Output().find(c.text), std::string::npos) << (*d)->Output();
    EXPECT_FALSE(orvella::net::Dial("127.0.0.1:" + std::to_string(port)));
  }
  auto t = Child::Start(ORVELLA_TRACKER_BIN,
                        {"--port", std::to_string(FreePort()), "--db",
                         "host=127.0.0.1 port=1 user=nobody connect_timeout=5"},
                        {}, dir_.path() / "tracker-failing.log");
  ASSERT_TRUE(t);
  auto code = (*t)->Wait(kProgramStartDeadline);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1) << (*t)->Output();

  for (const char* program : {ORVELLA_DISPATCHER_BIN, ORVELLA_TRACKER_BIN}) {
    auto h = Child::Start(program, {"--help"}, {}, dir_.path() / "help.log");
    ASSERT_TRUE(h);
    auto rc = (*h)->Wait(10s);
    ASSERT_TRUE(rc);
    EXPECT_EQ(*rc, 0);
    EXPECT_NE((*h)->Output().find("--port"), std::string::npos);
  }
  auto h = Child::Start(ORVELLA_DISPATCHER_BIN, {"--help"}, {}, dir_.path() / "help.log");
  ASSERT_TRUE(h);
  ASSERT_TRUE((*h)->Wait(10s));
  EXPECT_NE((*h)->Output().find("--account-bytes N"), std::string::npos) << (*h)->Output();

  // A bound that is no number of bytes is a usage error.
  for (const char* bytes : {"", "0", "lots", "4X", "-1", "99999999999T"}) {
    auto d = Child::Start(ORVELLA_DISPATCHER_BIN,
                          {"--port", std::to_string(FreePort()), "--account-bytes", bytes}, {},
                          dir_.path() / "bytes.log");
    ASSERT_TRUE(d);
    auto code = (*d)->Wait(kProgramStartDeadline);
    ASSERT_TRUE(code) << bytes;
    EXPECT_EQ(*code, 2) << bytes << (*d)->Output();
    EXPECT_NE((*d)->Output().find("--account-bytes"), std::string::npos) << (*d)->Output();
  }
}

}  // namespace

namespace {

// The host programs as an operator starts them without any database server:
// the tracker on SQLite, a dispatcher registered with it, each saying at
// start where its object store is and whether it has keys for it.
TEST(ServerPrograms, RunOnSqliteAndNameTheirObjectStore) {
  TempDir dir;
  const uint16_t tport = FreePort();
  auto tracker = Child::Start(ORVELLA_TRACKER_BIN,
                              {"--port", std::to_string(tport), "--dbtype", "sqlite", "--db",
                               (dir.path() / "tracker.db").string()},
                              {}, dir.path() / "tracker.log");
  ASSERT_TRUE(tracker) << tracker.error().text;
  ASSERT_TRUE(orvella::e2e::WaitUntilListening(tport, **tracker)) << (*tracker)->Output();
  EXPECT_TRUE(fs::exists(dir.path() / "tracker.db"));

  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> env;
    std::string line;
  } cases[] = {
      {"no keys",
       {{"AWS_ACCESS_KEY_ID", ""},
        {"AWS_ACCESS_KEY", ""},
        {"AWS_ENDPOINT_URL_S3", ""},
        {"AWS_ENDPOINT_URL", ""}},
       "Object store https://s3.amazonaws.com bucket dispatcher-uploads AWS_ACCESS_KEY_ID or "
       "AWS_ACCESS_KEY not found in environment\n"},
      {"keys and an endpoint",
       {{"AWS_ACCESS_KEY_ID", "k"},
        {"AWS_SECRET_ACCESS_KEY", "s"},
        {"AWS_ENDPOINT_URL_S3", "http://127.0.0.1:9"}},
       "Object store http://127.0.0.1:9 bucket dispatcher-uploads with its keys\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint16_t dport = FreePort();
    auto d = Child::Start(
        ORVELLA_DISPATCHER_BIN,
        {"--port", std::to_string(dport), "--tracker", "127.0.0.1:" + std::to_string(tport),
         "--dbtype", "sqlite", "--db", (dir.path() / (std::string(c.what) + ".db")).string()},
        c.env, dir.path() / "dispatcher.log");
    ASSERT_TRUE(d) << d.error().text;
    // Listening means the tracker took its registration.
    ASSERT_TRUE(orvella::e2e::WaitUntilListening(dport, **d)) << (*d)->Output();
    std::string out = (*d)->Output();
    EXPECT_EQ(out.rfind(c.line, 0), 0u) << out;
  }

  auto h = Child::Start(ORVELLA_DISPATCHER_BIN, {"--help"}, {}, dir.path() / "help.log");
  ASSERT_TRUE(h);
  ASSERT_TRUE((*h)->Wait(10s));
  for (const char* setting : {"dispatcher-uploads", "AWS_ENDPOINT_URL_S3", "AWS_ACCESS_KEY_ID",
                              "AWS_SECRET_ACCESS_KEY", "AWS_SECURITY_TOKEN"}) {
    EXPECT_NE((*h)->Output().find(setting), std::string::npos) << setting;
  }
}

}  // namespace
