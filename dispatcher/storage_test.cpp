// The account server's tables and queries, on PostgreSQL and on SQLite.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <thread>

#include "dap/listing.h"
#include "tarnpost/errors/errors.h"
#include "testing/dispatcher_fixtures.h"
#include "testing/eventually.h"
#include "testing/memory_tracker.h"

namespace orvella::dispatcher {
namespace {

using namespace std::chrono_literals;
using testing::OnEachDatabase;
using testing::Person;
using testing::Sealed;

class Storage : public OnEachDatabase {
 protected:
  tarnpost::tracker::testing::Watchdog watchdog_{120s};
};

std::vector<std::string> Names(const std::vector<Message>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Name);
  return out;
}

TEST_P(Storage, TablesAreCreatedOnceWithTheirColumns) {
  for (const char* t : {"orvella_user", "orvella_identity", "orvella_message", "orvella_data_msg",
                        "orvella_storage"}) {
    EXPECT_EQ(Count(t), 0) << t;
  }
  Account(0);
  // A second start finds the tables and leaves their rows alone.
  ASSERT_TRUE(server_->OpenDatabase());
  EXPECT_EQ(Count("orvella_user"), 1);
  if (GetParam() != "postgres") return;
  auto cols = server_->storage().Db().NamedQuery(
      "select column_name, data_type from information_schema.columns where table_name = "
      "'orvella_message' order by ordinal_position",
      {});
  ASSERT_TRUE(cols);
  std::vector<std::string> got;
  while ((*cols)->Next()) got.push_back((*cols)->Row()[0].str() + " " + (*cols)->Row()[1].str());
  EXPECT_EQ(got, (std::vector<std::string>{"id integer", "to text", "sender text", "owner integer",
                                           "name text", "data bytea", "type integer",
                                           "received bigint", "source bytea"}));
}

TEST_P(Storage, RegisteringMakesOneAccountPerAddress) {
  std::string alice = Account(0, "Alice");
  auto user = server_->storage().accounts().UserForIdentity(alice);
  ASSERT_TRUE(user) << user.error().text;
  EXPECT_EQ(user->Name, "Alice");
  EXPECT_EQ(user->Receiving, alice);
  EXPECT_NEAR(static_cast<double>(user->RegisteredOn),
              static_cast<double>(tarnpost::message::UnixNow()), 5);

  // Registering again keeps the account, so that lookups of it still work.
  EXPECT_TRUE(server_->Register(alice, {{"name", "Other"}}));
  EXPECT_EQ(Count("orvella_user"), 1);
  EXPECT_EQ(Count("orvella_identity"), 1);
  auto again = server_->storage().accounts().UserForIdentity(alice);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->Id, user->Id);

  auto nobody = server_->storage().accounts().UserForIdentity(Person(1)->Address->String());
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(nobody.error().IsNotFound());
  EXPECT_EQ(nobody.error().text, "sql: no rows in result set");
  EXPECT_TRUE(server_->Unregister(alice, {}));
  EXPECT_TRUE(server_->storage().accounts().UserForIdentity(alice));
}

TEST_P(Storage, PublishingNeedsAnAccount) {
  log::DiagnosticLines lines;
  std::string stranger = Person(2)->Address->String();
  auto st = server_->PublishMessage("m", {}, stranger, Sealed(*Person(2), {}), false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().IsNotFound());
  EXPECT_EQ(lines.Take(), std::vector<std::string>{"Got error getting user for identity."});
  EXPECT_EQ(Count("orvella_message"), 0);
}

TEST_P(Storage, VisibilityOfPublishedMessages) {
  std::string alice = Account(0), bob = Person(1)->Address->String(),
              carol = Person(2)->Address->String();
  auto& a = *Person(0);
  ASSERT_TRUE(server_->PublishMessage("open", {}, alice, Sealed(a, {}), false));
  ASSERT_TRUE(
      server_->PublishMessage("for-bob", {bob}, alice, Sealed(a, {Person(1)->Address}), false));
  ASSERT_TRUE(
      server_->PublishMessage("private", {bob}, alice, Sealed(a, {Person(1)->Address}), true));
  // Types 0 and 1 by the alert flag; listed newest first.
  auto sent = server_->storage().published().GetOutgoingMessagesFor(0, alice);
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->size(), 3u);
  EXPECT_EQ((*sent)[0].Type, kPrivate);
  EXPECT_EQ((*sent)[2].Type, kPublic);
  EXPECT_EQ((*sent)[1].To, bob);
  EXPECT_EQ((*sent)[1].Sender, alice);

  struct Case {
    std::string reader;
    std::vector<std::string> listed;
    std::vector<std::string> by_name_found;
  } cases[] = {
      {bob, {"for-bob", "open"}, {"open", "private"}},
      {carol, {"open"}, {"open"}},
  };
  for (const auto& c : cases) {
    auto listed = server_->storage().published().GetOutgoingPublicMessagesFor(0, alice, c.reader);
    ASSERT_TRUE(listed) << listed.error().text;
    EXPECT_EQ(Names(*listed), c.listed) << c.reader;
    std::vector<std::string> found;
    for (const char* name : {"open", "for-bob", "private"}) {
      auto m = server_->storage().published().GetOutgoingMessageWithName(name, alice, c.reader);
      if (m) {
        found.push_back(m->Name);
      } else {
        EXPECT_TRUE(m.error().IsNotFound()) << m.error().text;
      }
    }
    EXPECT_EQ(found, c.by_name_found) << c.reader;
  }
  // The author's account is looked up first: an unknown author has no messages.
  EXPECT_FALSE(server_->storage().published().GetOutgoingPublicMessagesFor(0, carol, bob));
  EXPECT_FALSE(server_->storage().published().GetAnyMessageWithName("open", carol));
}

TEST_P(Storage, AlertsAreListedForEveryRecipientNewerThanSince) {
  std::string bob = Person(1)->Address->String(), carol = Person(2)->Address->String();
  EncryptedMessage alert = Sealed(*Person(0), {Person(1)->Address, Person(2)->Address});
  ASSERT_TRUE(server_->storage().SaveIncomingMessage(alert, "4/127.0.0.1"));
  ASSERT_TRUE(server_->storage().SaveIncomingMessage(Sealed(*Person(0), {Person(2)->Address}),
                                                     "4/127.0.0.1"));

  auto for_bob = server_->storage().GetIncomingMessagesSince(0, bob);
  ASSERT_TRUE(for_bob);
  ASSERT_EQ(for_bob->size(), 1u);
  const Message& row = (*for_bob)[0];
  EXPECT_EQ(row.Owner, -1);
  EXPECT_EQ(row.Sender, "");
  EXPECT_EQ(row.Name, "");
  EXPECT_EQ(row.Type, kIncoming);
  EXPECT_NE(row.To.find(bob), std::string::npos);
  EXPECT_NE(row.To.find(carol), std::string::npos);
  EXPECT_EQ(row.Data, *alert.ToBytes());
  EXPECT_EQ(server_->storage().GetIncomingMessagesSince(0, carol)->size(), 2u);

  // Strictly greater: a since equal to the row's time leaves it out.
  EXPECT_EQ(server_->storage().GetIncomingMessagesSince(row.Received, bob)->size(), 0u);
  EXPECT_EQ(server_->storage().GetIncomingMessagesSince(row.Received - 1, bob)->size(), 1u);
  EXPECT_EQ(server_->storage().GetIncomingMessagesSince(UINT64_MAX, bob)->size(), 0u);
  // Alerts are not among anybody's published messages.
  std::string alice = Account(0);
  EXPECT_EQ(server_->storage().published().GetOutgoingMessagesFor(0, alice)->size(), 0u);
}

// What the sender of an alert is answered: 0 when it is kept, else the
// protocol error's code, with its text.
struct Answer {
  int code = 0;
  std::string text;
  bool operator==(const Answer&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << a.code << " \"" << a.text << "\"";
}

class AlertIntake : public Storage {
 protected:
  Answer Alert(const std::string& remote, std::vector<AddressPtr> to,
               const std::string& name = "m") {
    Status st = server_->SaveMessageDescription(Sealed(*Person(0), to, name), remote);
    if (st) return {};
    EXPECT_EQ(st.error().kind, ErrorKind::kProtocol) << st.error().text;
    return {st.error().code, st.error().text};
  }
  // Alerts kept for the recipient, by source.
  std::map<std::string, int64_t> BySource(const std::string& recipient) {
    auto rows = server_->storage().GetIncomingMessagesSince(0, recipient);
    EXPECT_TRUE(rows) << rows.error().text;
    std::map<std::string, int64_t> out;
    if (rows) {
      for (const Message& r : *rows) ++out[r.Source];
    }
    return out;
  }
  static Answer SourceFull(const std::string& recipient, int64_t count, int64_t bytes) {
    return {tarnpost::errors::kTryLater,
            "Too many alerts from this source are waiting for " + recipient +
                ": one source may leave " + std::to_string(count) + " alerts of " +
                std::to_string(bytes) +
                " bytes unlisted at one recipient; they free as it lists "
                "them."};
  }
  static Answer RecipientFull(const std::string& recipient) {
    return {tarnpost::errors::kTryLater,
            "Too many alerts are waiting for " + recipient + "; they free as it lists them."};
  }
  static Answer KeptFull(const std::string& recipient, int64_t bytes, bool for_good) {
    return {for_good ? 6 : static_cast<int>(tarnpost::errors::kTryLater),
            "The alerts kept for " + recipient + " fill its " + std::to_string(bytes) + " bytes."};
  }
  // The recipient lists its alerts, as its client does.
  void Lists(const std::string& recipient) {
    auto listed = server_->GetMessages(0, recipient, true);
    ASSERT_TRUE(listed) << listed.error().text;
  }
};

// One source fills only its own share of a recipient's day (an IPv4
// address, or an IPv6 /64 whatever its host part and port), other sources
// and other recipients go on, and the recipient's whole stops every source
// only when it is full.
TEST_P(AlertIntake, EachSourceHasItsOwnShareOfARecipient) {
  const std::string bob = Account(1), carol = Account(2);
  server_->MaxAlertsPerSource = 3;
  server_->MaxAlertsPerRecipient = 8;
  const int64_t bytes = server_->MaxAlertBytesPerSource;
  const AddressPtr to_bob = Person(1)->Address, to_carol = Person(2)->Address;
  struct Case {
    const char* remote;
    AddressPtr to;
    Answer answer;
  } cases[] = {
      {"127.0.0.2:4000", to_bob, {}},
      {"127.0.0.2:4001", to_bob, {}},
      {"127.0.0.2:4002", to_bob, {}},
      {"127.0.0.2:4003", to_bob, SourceFull(bob, 3, bytes)},
      {"127.0.0.2:4004", to_carol, {}},  // a share is one recipient's
      {"[2001:db8:0:1::1]:80", to_bob, {}},
      {"[2001:db8:0:1::2]:81", to_bob, {}},
      {"[2001:db8:0:1:ffff:ffff:ffff:ffff]:82", to_bob, {}},
      {"[2001:db8:0:1:1:2:3:4]:83", to_bob, SourceFull(bob, 3, bytes)},
      {"[::ffff:127.0.0.2]:84", to_bob, SourceFull(bob, 3, bytes)},  // mapped IPv4
      {"[2001:db8:0:2::1]:80", to_bob, {}},
      {"127.0.0.3:4000", to_bob, {}},  // the eighth
      {"127.0.0.4:4000", to_bob, RecipientFull(bob)},
      {"127.0.0.4:4001", to_carol, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Alert(c.remote, {c.to}), c.answer) << c.remote;
  EXPECT_EQ(
      BySource(bob),
      (std::map<std::string, int64_t>{
          {"4/127.0.0.2", 3}, {"6/2001:db8:0:1", 3}, {"6/2001:db8:0:2", 1}, {"4/127.0.0.3", 1}}));
  EXPECT_EQ(BySource(carol),
            (std::map<std::string, int64_t>{{"4/127.0.0.2", 1}, {"4/127.0.0.4", 1}}));

  // An alert for two recipients is refused when either is full for it.
  EXPECT_EQ(Alert("127.0.0.2:4005", {to_carol, to_bob}), SourceFull(bob, 3, bytes));
  // Time alone frees nothing: the alerts wait for their recipient.
  ASSERT_TRUE(server_->storage().Db().NamedExec(
      "update orvella_message set received = received - :age", {{"age", int64_t{3 * 86400}}}));
  EXPECT_EQ(Alert("127.0.0.2:4006", {to_bob}), SourceFull(bob, 3, bytes));
  // The recipient lists: those alerts no longer count, and are still kept.
  Lists(bob);
  EXPECT_EQ(Alert("127.0.0.2:4006", {to_bob}), Answer{});
  EXPECT_EQ(Alert("127.0.0.4:4002", {to_bob}), Answer{});
  EXPECT_EQ(server_->storage().GetIncomingMessagesSince(0, bob)->size(), 10u);
}

// Bytes are bounded as counts are: a source's share, then the whole.
TEST_P(AlertIntake, BytesAreBoundedPerSourceAndInAll) {
  const std::string bob = Account(1);
  const AddressPtr to_bob = Person(1)->Address;
  const std::string padding(2000, 'p');
  const int64_t one = AlertRowBytes(Sealed(*Person(0), {to_bob}, padding).ToBytes()->size(), {bob});
  server_->MaxAlertBytesPerSource = 2 * one + one / 2;
  server_->MaxAlertBytesPerRecipient = 5 * one + one / 2;
  const int64_t count = server_->MaxAlertsPerSource, bytes = server_->MaxAlertBytesPerSource;
  struct Case {
    const char* remote;
    Answer answer;
  } cases[] = {
      {"127.0.0.2:1", {}},
      {"127.0.0.2:2", {}},
      {"127.0.0.2:3", SourceFull(bob, count, bytes)},
      {"127.0.0.3:1", {}},
      {"127.0.0.3:2", {}},
      {"127.0.0.4:1", {}},
      {"127.0.0.5:1", RecipientFull(bob)},
  };
  for (const Case& c : cases) EXPECT_EQ(Alert(c.remote, {to_bob}, padding), c.answer) << c.remote;
  // A small one still fits where a large one did not.
  EXPECT_EQ(Alert("127.0.0.5:2", {to_bob}, "m"), Answer{});

  // All the recipient keeps, listed or not, is bounded too: listed alerts
  // leave only after their lifetime, and kept for good never.
  const int64_t small = AlertRowBytes(Sealed(*Person(0), {to_bob}, "m").ToBytes()->size(), {bob});
  server_->MaxKeptAlertBytesPerRecipient = 6 * one + small;
  Lists(bob);
  EXPECT_EQ(Alert("127.0.0.6:1", {to_bob}, padding), Answer{});
  EXPECT_EQ(Alert("127.0.0.6:2", {to_bob}, padding),
            KeptFull(bob, server_->MaxKeptAlertBytesPerRecipient, false));
  server_->AlertLifetime = std::chrono::seconds(0);
  EXPECT_EQ(Alert("127.0.0.6:2", {to_bob}, padding),
            KeptFull(bob, server_->MaxKeptAlertBytesPerRecipient, true));
}

// An alert is removed only once its recipient has listed it and it is past
// its lifetime, at start and while alerts come in; a lifetime of 0 keeps
// every alert, and published messages stay.
TEST_P(AlertIntake, OnlyListedAlertsPastTheirLifetimeAreRemoved) {
  const std::string alice = Account(0), bob = Account(1);
  const AddressPtr to_bob = Person(1)->Address;
  server_->AlertLifetime = std::chrono::hours(24 * 10);
  server_->AlertSweepInterval = std::chrono::seconds(0);
  for (const char* name : {"old", "old too", "new"}) {
    ASSERT_EQ(Alert("127.0.0.2:1", {to_bob}, name), Answer{});
  }
  ASSERT_TRUE(server_->PublishMessage("kept", {bob}, alice, Sealed(*Person(0), {to_bob}), true));
  auto age = [&](const std::string& where) {
    ASSERT_TRUE(server_->storage().Db().NamedExec(
        "update orvella_message set received = received - :age where " + where,
        {{"age", static_cast<int64_t>(11 * 86400)}}));
  };
  auto kept = [&] {
    auto rows = server_->storage().GetIncomingMessagesSince(0, bob);
    EXPECT_TRUE(rows) << rows.error().text;
    std::vector<int64_t> ids;
    if (rows) {
      for (const Message& m : *rows) ids.push_back(m.Id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  const std::vector<int64_t> all = kept();
  ASSERT_EQ(all.size(), 3u);
  const int64_t newest = all.back();
  age("id <> " + std::to_string(newest));
  // Unlisted: kept however old.
  ASSERT_TRUE(server_->OpenDatabase());
  EXPECT_EQ(kept(), all);
  // Listed: the two past their lifetime go.
  Lists(bob);
  ASSERT_TRUE(server_->OpenDatabase());
  EXPECT_EQ(kept(), std::vector<int64_t>{newest});
  EXPECT_EQ(server_->storage().published().GetOutgoingMessagesFor(0, alice)->size(), 1u);

  // A lifetime of 0 keeps every alert, listed and old.
  age("id = " + std::to_string(newest));
  server_->AlertLifetime = std::chrono::seconds(0);
  ASSERT_TRUE(server_->OpenDatabase());
  ASSERT_EQ(Alert("127.0.0.2:1", {to_bob}, "newer"), Answer{});
  auto left = kept();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left.front(), newest);

  // While alerts come in.
  server_->AlertLifetime = std::chrono::hours(24 * 10);
  ASSERT_EQ(Alert("127.0.0.2:1", {to_bob}, "newest"), Answer{});
  left = kept();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_NE(left.front(), newest);
  EXPECT_EQ(server_->storage().published().GetOutgoingMessagesFor(0, alice)->size(), 1u);
}

// A database made before alerts had a source opens, its alerts are listed
// with no source, and new ones are kept with theirs.
TEST_P(AlertIntake, ADatabaseWithoutTheSourceColumnOpens) {
  const std::string bob = Account(1);
  ASSERT_TRUE(
      server_->storage().Db().NamedExec("alter table orvella_message drop column source", {}));
  auto old = Sealed(*Person(0), {Person(1)->Address}, "old");
  ASSERT_TRUE(server_->storage().Db().NamedExec(
      "insert into orvella_message (\"to\", \"sender\", \"owner\", \"name\", \"data\", \"type\", "
      "\"received\") values (:to, '', -1, '', :data, 2, :time)",
      {{"to", bob},
       {"data", sql::Value::Blob(*old.ToBytes())},
       {"time", tarnpost::message::UnixNow() - 5}}));
  ASSERT_TRUE(server_->OpenDatabase());
  ASSERT_TRUE(server_->OpenDatabase());  // and again, with the column there
  EXPECT_EQ(Alert("127.0.0.9:1", {Person(1)->Address}), Answer{});
  EXPECT_EQ(BySource(bob), (std::map<std::string, int64_t>{{"", 1}, {"4/127.0.0.9", 1}}));
}

// Alerts kept before there were holds are listed through holds given at
// start, once, to each recipient of theirs with an account here; those
// holds count against no bound, and the sweep leaves their alerts.
TEST_P(AlertIntake, AlertsKeptBeforeHoldsAreListedAfterAStart) {
  const std::string bob = Account(1), carol = Person(2)->Address->String();
  const AddressPtr to_bob = Person(1)->Address;
  const int64_t old_time = tarnpost::message::UnixNow() - 30 * 86400;
  struct Old {
    std::string to;
    std::string name;
  } const olds[] = {{bob, "for bob"}, {carol + "," + bob, "for both"}, {carol, "for carol"}};
  for (const Old& o : olds) {
    ASSERT_TRUE(server_->storage().Db().NamedExec(
        "insert into orvella_message (\"to\", \"sender\", \"owner\", \"name\", \"data\", "
        "\"type\", \"received\") values (:to, '', -1, '', :data, 2, :time)",
        {{"to", o.to},
         {"data", sql::Value::Blob(*Sealed(*Person(0), {to_bob}, o.name).ToBytes())},
         {"time", old_time}}));
  }
  // Not listed before the start that holds them...
  EXPECT_EQ(server_->storage().GetIncomingMessagesSince(0, bob)->size(), 0u);
  server_->AlertLifetime = std::chrono::hours(24);
  server_->AlertSweepInterval = std::chrono::seconds(0);
  ASSERT_TRUE(server_->OpenDatabase());
  ASSERT_TRUE(server_->OpenDatabase());
  // ...and after it, each once, with the size an admission counts.
  auto listed = server_->storage().GetIncomingMessagesSince(0, bob);
  ASSERT_TRUE(listed) << listed.error().text;
  ASSERT_EQ(listed->size(), 2u);
  for (const Message& m : *listed) {
    auto size = server_->storage().Db().NamedQuery(
        "select h.size, h.recipient from orvella_alert_hold h where h.alertid = :id",
        {{"id", m.Id}});
    ASSERT_TRUE(size);
    ASSERT_TRUE((*size)->Next());
    EXPECT_EQ((*size)->Row()[0], sql::Value(static_cast<int64_t>(m.Data.size() + m.To.size())));
    EXPECT_EQ((*size)->Row()[1].str(), bob);
    EXPECT_FALSE((*size)->Next());
  }
  EXPECT_EQ(Count("orvella_alert_hold"), 2);
  // They hold no room: one unlisted alert at a time still lets one in.
  server_->MaxAlertsPerRecipient = 1;
  EXPECT_EQ(Alert("127.0.0.9:1", {to_bob}), Answer{});
  // Listed and old, they stay through the sweep, as they did before.
  Lists(bob);
  ASSERT_TRUE(server_->RemoveExpiredAlerts());
  EXPECT_EQ(Count("orvella_message"), 4);
  EXPECT_EQ(server_->storage().GetIncomingMessagesSince(0, bob)->size(), 3u);
}

// A sender that did not hear that its alert was kept (its answer got lost)
// sends the very same frame again: it is taken and kept once, also when the
// source's share has filled since; the same message alerted afresh is
// another alert. Digests go with their alerts, and a database made before
// them opens and gets their table.
TEST_P(AlertIntake, TheSameFrameAgainIsTakenAndKeptOnce) {
  const std::string bob = Account(1);
  const AddressPtr to_bob = Person(1)->Address;
  server_->MaxAlertsPerSource = 2;
  const EncryptedMessage first = Sealed(*Person(0), {to_bob}, "once");
  const Answer full = SourceFull(bob, 2, server_->MaxAlertBytesPerSource);
  struct Case {
    const char* what;
    EncryptedMessage frame;
    Answer answer;
    int64_t kept;
  } cases[] = {
      {"the first", first, {}, 1},
      {"the same again", first, {}, 1},
      {"the same message alerted afresh", Sealed(*Person(0), {to_bob}, "once"), {}, 2},
      {"another, past the share", Sealed(*Person(0), {to_bob}, "more"), full, 2},
      {"the first again, past the share", first, {}, 2},
  };
  for (const Case& c : cases) {
    Status st = server_->SaveMessageDescription(c.frame, "127.0.0.2:1");
    const Answer got = st ? Answer{} : Answer{st.error().code, st.error().text};
    EXPECT_EQ(got, c.answer) << c.what;
    EXPECT_EQ(Count("orvella_message"), c.kept) << c.what;
  }
  EXPECT_EQ(Count("orvella_alert_digest"), 2);

  // The digests leave with their alerts, once listed.
  Lists(bob);
  server_->AlertSweepInterval = std::chrono::seconds(0);
  ASSERT_TRUE(server_->storage().Db().NamedExec(
      "update orvella_message set received = received - :age",
      {{"age", static_cast<int64_t>(server_->AlertLifetime.count() + 60)}}));
  ASSERT_TRUE(server_->storage().Db().NamedExec(
      "update orvella_alert_digest set received = received - :age",
      {{"age", static_cast<int64_t>(server_->AlertLifetime.count() + 60)}}));
  ASSERT_TRUE(server_->RemoveExpiredAlerts());
  EXPECT_EQ(Count("orvella_message"), 0);
  EXPECT_EQ(Count("orvella_alert_digest"), 0);

  // A database from before the digests: its table is made at start.
  ASSERT_TRUE(server_->storage().Db().NamedExec("drop table orvella_alert_digest", {}));
  ASSERT_TRUE(server_->OpenDatabase());
  EXPECT_TRUE(server_->SaveMessageDescription(first, "127.0.0.2:1"));
  EXPECT_TRUE(server_->SaveMessageDescription(first, "127.0.0.2:1"));
  EXPECT_EQ(Count("orvella_message"), 1);
  EXPECT_EQ(Count("orvella_alert_digest"), 1);
}

// Whether a recipient has an account is remembered only once it has one:
// an alert refused for nobody here is taken once the recipient registers,
// here or on another server on the same database, also beside a recipient
// already known; what is taken is held for each recipient with an account.
TEST_P(AlertIntake, ARecipientRegisteredAfterARefusalIsTakenAtOnce) {
  const AddressPtr to_bob = Person(1)->Address, to_carol = Person(2)->Address;
  const std::string bob = to_bob->String(), carol = to_carol->String();
  auto other = std::make_shared<testing::RecordingServer>();
  other->DBType = server_->DBType;
  other->DBConn = server_->DBConn;
  ASSERT_TRUE(other->OpenDatabase());
  const Answer nobody{4, "Nobody here receives alerts for the alert's recipients."};
  struct Case {
    const char* what;
    std::function<void()> before;
    std::vector<AddressPtr> to;
    Answer answer;
  } cases[] = {
      {"bob without an account", [] {}, {to_bob}, nobody},
      {"bob without an account, again", [] {}, {to_bob}, nobody},
      {"bob registered here", [&] { Account(1); }, {to_bob}, {}},
      {"bob, known", [] {}, {to_bob}, {}},
      {"carol without one, beside bob", [] {}, {to_carol, to_bob}, {}},
      {"carol alone", [] {}, {to_carol}, nobody},
      {"carol registered on the other server",
       [&] { EXPECT_TRUE(other->storage().accounts().Register(carol, "")); },
       {to_carol},
       {}},
      {"both, known", [] {}, {to_bob, to_carol}, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    c.before();
    EXPECT_EQ(Alert("127.0.0.2:1", c.to, "m" + std::to_string(n++)), c.answer) << c.what;
  }
  EXPECT_EQ(server_->storage().GetIncomingMessagesSince(0, bob)->size(), 4u);
  EXPECT_EQ(server_->storage().GetIncomingMessagesSince(0, carol)->size(), 2u);
}

// The addresses known to have an account are bounded: past the bound the
// set starts over, and what it still says is true.
TEST(KnownAccounts, StartsOverPastItsBound) {
  KnownAccounts known;
  auto address = [](size_t i) { return "address-" + std::to_string(i); };
  for (size_t i = 0; i < KnownAccounts::kMaxEntries; ++i) known.Add(address(i));
  EXPECT_TRUE(known.Has(address(0)));
  EXPECT_TRUE(known.Has(address(KnownAccounts::kMaxEntries - 1)));
  known.Add(address(KnownAccounts::kMaxEntries));
  EXPECT_FALSE(known.Has(address(0)));
  EXPECT_TRUE(known.Has(address(KnownAccounts::kMaxEntries)));
  EXPECT_FALSE(known.Has(address(KnownAccounts::kMaxEntries + 1)));
  // In bytes as well: a few long addresses fill it.
  const std::string longer(1 << 20, 'x');
  for (char c = 'a'; c < 'a' + 16; ++c) known.Add(longer + c);
  EXPECT_FALSE(known.Has(address(KnownAccounts::kMaxEntries)));
  EXPECT_FALSE(known.Has(longer + 'a'));
  EXPECT_TRUE(known.Has(longer + 'p'));
}

// Two servers on one database take alerts for one recipient from many
// threads at once: the share and the recipient's bound hold in all, each
// alert taken is kept, and listing frees them for both servers.
TEST_P(AlertIntake, TwoServersOnOneDatabaseKeepTheBoundsTogether) {
  const std::string bob = Account(1);
  const AddressPtr to_bob = Person(1)->Address;
  auto other = std::make_shared<testing::RecordingServer>();
  other->DBType = server_->DBType;
  other->DBConn = server_->DBConn;
  ASSERT_TRUE(other->OpenDatabase());
  other->Key = server_->Key;
  for (auto* s : {server_.get(), other.get()}) {
    s->MaxAlertsPerSource = 5;
    s->MaxAlertsPerRecipient = 12;
  }
  constexpr int kThreads = 8, kEach = 6;
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Server& s = t % 2 ? static_cast<Server&>(*other) : *server_;
      // Four sources, two threads each.
      const std::string remote = "127.0.1." + std::to_string(t % 4) + ":1";
      for (int i = 0; i < kEach; ++i) {
        Status st = s.SaveMessageDescription(
            Sealed(*Person(0), {to_bob}, "m" + std::to_string(t) + "-" + std::to_string(i)),
            remote);
        if (st) {
          ++taken;
        } else {
          EXPECT_EQ(st.error().code, tarnpost::errors::kTryLater) << st.error().text;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), 12);
  EXPECT_EQ(Count("orvella_message"), 12);
  for (const auto& [source, n] : BySource(bob)) EXPECT_LE(n, 5) << source;
  Lists(bob);
  EXPECT_TRUE(other->SaveMessageDescription(Sealed(*Person(0), {to_bob}, "after"), "127.0.1.0:2"));
}

INSTANTIATE_TEST_SUITE_P(Dialects, AlertIntake, ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

TEST_P(Storage, WhatAnAccountStoresIsCountedTheSameAfterAStart) {
  std::string alice = Account(0), bob = Person(1)->Address->String();
  const int64_t account = server_->storage().accounts().UserForIdentity(alice)->Id;
  auto stored = [&] {
    auto n = server_->storage().accounts().StoredBytes(account);
    EXPECT_TRUE(n) << n.error().text;
    return n ? *n : -1;
  };
  EXPECT_EQ(stored(), 0);
  auto mail = Sealed(*Person(0), {Person(1)->Address}, "letter");
  ASSERT_TRUE(server_->PublishMessage("letter", {bob}, alice, mail, true));
  int64_t expected = static_cast<int64_t>(mail.ToBytes()->size() + 6 + bob.size());
  EXPECT_EQ(stored(), expected);
  auto longer = Sealed(*Person(0), {Person(1)->Address}, std::string(500, 'l'));
  ASSERT_TRUE(server_->UpdateMessage("letter", alice, longer));
  expected += static_cast<int64_t>(longer.ToBytes()->size() - mail.ToBytes()->size());
  ASSERT_TRUE(server_->SetData(alice, "key", "value"));
  ASSERT_TRUE(server_->SetData(alice, "key", "v"));
  expected += 4;
  // Alerts are the recipient's, not counted against anyone.
  ASSERT_TRUE(server_->SaveMessageDescription(Sealed(*Person(2), {Person(0)->Address}), "[::1]:9"));
  EXPECT_EQ(stored(), expected);
  ASSERT_TRUE(server_->OpenDatabase());
  EXPECT_EQ(stored(), expected);
}

TEST_P(Storage, SetTwiceGetOnce) {
  std::string alice = Account(0), bob = Account(1);
  ASSERT_TRUE(server_->SetData(alice, "k", "first"));
  ASSERT_TRUE(server_->SetData(alice, "k", Bytes("sec\0nd", 6)));
  ASSERT_TRUE(server_->SetData(bob, "k", "bob's"));
  EXPECT_EQ(Count("orvella_storage"), 2);
  EXPECT_EQ(*server_->GetData(alice, "k"), Bytes("sec\0nd", 6));
  EXPECT_EQ(*server_->GetData(bob, "k"), "bob's");

  auto missing = server_->GetData(alice, "never set");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_EQ(missing.error().text, "sql: no rows in result set");
  std::string carol = Person(2)->Address->String();
  EXPECT_FALSE(server_->SetData(carol, "k", "x"));
  EXPECT_FALSE(server_->GetData(carol, "k"));
}

TEST_P(Storage, UpdatingKeepsEverythingButTheData) {
  std::string alice = Account(0), bob = Person(1)->Address->String();
  ASSERT_TRUE(server_->PublishMessage("profile", {bob}, alice, Sealed(*Person(0), {}), true));
  auto before = server_->storage().published().GetAnyMessageWithName("profile", alice);
  ASSERT_TRUE(before);

  EncryptedMessage fresh = Sealed(*Person(0), {}, "newer");
  ASSERT_TRUE(server_->UpdateMessage("profile", alice, fresh));
  auto after = server_->storage().published().GetAnyMessageWithName("profile", alice);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Data, *fresh.ToBytes());
  EXPECT_EQ(after->Id, before->Id);
  EXPECT_EQ(after->To, before->To);
  EXPECT_EQ(after->Type, before->Type);
  EXPECT_EQ(after->Received, before->Received);
  // Not listed again as new.
  EXPECT_EQ(server_->storage().published().GetOutgoingMessagesFor(before->Received, alice)->size(),
            0u);

  auto missing = server_->UpdateMessage("never published", alice, fresh);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
}

// A name published again (as a newly linked device publishes "profile"):
// the newer row is what readers get and what an update changes; the older
// one stays as it was.
TEST_P(Storage, ANamePublishedAgainIsReadAndUpdatedInItsNewestRow) {
  std::string alice = Account(0), bob = Person(1)->Address->String();
  const EncryptedMessage first = Sealed(*Person(0), {}, "first"),
                         second = Sealed(*Person(0), {}, "second"),
                         third = Sealed(*Person(0), {}, "third");
  ASSERT_TRUE(server_->PublishMessage("profile", {}, alice, first, false));
  ASSERT_TRUE(server_->PublishMessage("profile", {}, alice, second, false));
  auto read = [&] {
    auto any = server_->storage().published().GetAnyMessageWithName("profile", alice);
    auto seen = server_->storage().published().GetOutgoingMessageWithName("profile", alice, bob);
    EXPECT_TRUE(any && seen);
    if (!any || !seen) return std::make_pair(Bytes(), Bytes());
    return std::make_pair(any->Data, seen->Data);
  };
  EXPECT_EQ(read(), std::make_pair(*second.ToBytes(), *second.ToBytes()));

  ASSERT_TRUE(server_->UpdateMessage("profile", alice, third));
  EXPECT_EQ(read(), std::make_pair(*third.ToBytes(), *third.ToBytes()));
  auto rows = server_->storage().published().GetOutgoingMessagesFor(0, alice);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_TRUE((*rows)[0].Data == *first.ToBytes() || (*rows)[1].Data == *first.ToBytes());
}

TEST_P(Storage, DownloadsLeaveOutDamagedRows) {
  std::string bob = Account(1);
  ASSERT_TRUE(
      server_->storage().SaveIncomingMessage(Sealed(*Person(0), {Person(1)->Address}, "one"), ""));
  ASSERT_TRUE(server_->storage().Db().NamedExec(
      "insert into orvella_message (\"to\", \"sender\", \"owner\", \"name\", \"data\", \"type\", "
      "\"received\") values (:to, '', -1, '', :data, 2, :time)",
      {{"to", bob},
       {"data", sql::Value::Blob("\xff\xff not a message")},
       {"time", tarnpost::message::UnixNow()}}));
  ASSERT_TRUE(server_->storage().Db().NamedExec(
      "insert into orvella_alert_hold (alertid, recipient, source, size, listed, received) "
      "values ((select max(id) from orvella_message), :to, :source, 0, 0, 0)",
      {{"to", bob}, {"source", sql::Value::Blob("")}}));
  ASSERT_TRUE(server_->storage().SaveIncomingMessage(
      Sealed(*Person(0), {Person(1)->Address, Person(2)->Address}, "two"), ""));

  for (bool context : {false, true}) {
    auto got = server_->GetMessages(0, bob, context);
    ASSERT_TRUE(got) << got.error().text;
    ASSERT_EQ(got->size(), 2u);
    for (const auto& r : *got) {
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->Context.empty());
      EXPECT_EQ(r->Head.From->String(), server_->Key->Address->String());
    }
    // One recipient is named when To holds one address; several are not one.
    int one = 0, none = 0;
    for (const auto& r : *got) {
      if (r->Head.To.size() == 1 && r->Head.To[0]->String() == bob) ++one;
      if (r->Head.To.empty()) ++none;
    }
    EXPECT_EQ(one, 1);
    EXPECT_EQ(none, 1);
    auto errors = server_->TakeErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, "(GetMessages:DAP) Marshalling message");
  }

  // The same for sent messages.
  std::string alice = Account(0);
  ASSERT_TRUE(server_->PublishMessage("kept", {}, alice, Sealed(*Person(0), {}), false));
  auto owner = server_->storage().accounts().UserForIdentity(alice)->Id;
  ASSERT_TRUE(server_->storage().Db().NamedExec(
      "insert into orvella_message (\"to\", \"sender\", \"owner\", \"name\", \"data\", \"type\", "
      "\"received\") values ('', :s, :o, 'broken', :data, 0, :time)",
      {{"s", alice},
       {"o", owner},
       {"data", sql::Value::Blob("junk")},
       {"time", tarnpost::message::UnixNow()}}));
  auto sent = server_->GetSentMessages(0, alice, false);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->size(), 1u);
  auto errors = server_->TakeErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, "(GetSentMessages:DAP) Marshalling message");
  EXPECT_FALSE(server_->GetSentMessages(0, Person(2)->Address->String(), false));
}

// A listing asked from plain seconds, as any client asks, carries empty
// contexts; only one asked from a place says where it goes on.
TEST_P(Storage, OnlyAListingFromAPlaceIsMarked) {
  std::string bob = Account(1);
  for (const char* name : {"one", "two", "three"}) {
    ASSERT_TRUE(
        server_->storage().SaveIncomingMessage(Sealed(*Person(0), {Person(1)->Address}, name), ""));
  }
  struct Case {
    const char* what;
    bool from_place;
    uint64_t at;
    size_t listed;
  } cases[] = {
      {"plain seconds", false, 0, 3},
      {"a place", true, dap::EncodeListingCursor({0, 0}), 3},
      {"plain seconds as a place", true, 0, 3},
      {"past every alert", true, dap::EncodeListingCursor({UINT32_MAX, 0}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = c.from_place ? server_->GetMessagesFrom(c.at, bob, true)
                            : server_->GetMessages(c.at, bob, true);
    ASSERT_TRUE(got) << got.error().text;
    ASSERT_EQ(got->size(), c.listed);
    for (const auto& r : *got) {
      ASSERT_TRUE(r);
      if (c.from_place) {
        EXPECT_EQ(r->Context.size(), 1u);
        EXPECT_TRUE(r->Context.contains(std::string(dap::kListedAfterKey)));
      } else {
        EXPECT_TRUE(r->Context.empty());
      }
    }
  }
}

TEST_P(Storage, TransfersReportWhatTheyCannotFind) {
  std::string alice = Account(0);
  auto bob = Person(1)->Address;
  ASSERT_TRUE(server_->PublishMessage("open", {}, alice, Sealed(*Person(0), {}), false));
  EXPECT_TRUE(server_->RetrieveMessageForUser("open", Person(0)->Address, bob));
  EXPECT_FALSE(server_->RetrieveMessageForUser("absent", Person(0)->Address, bob));
  EXPECT_FALSE(server_->RetrieveMessageForUser("open", nullptr, bob));
  auto errors = server_->TakeErrors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].first, "Getting message from DB.");

  auto list = server_->RetrieveMessageListForUser(0, Person(0)->Address, bob);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
  // An author without account: nothing, which differs from an empty list.
  EXPECT_FALSE(server_->RetrieveMessageListForUser(0, Person(2)->Address, bob));
  EXPECT_EQ(server_->TakeErrors()[0].first, "Getting messages from DB.");
  auto empty = server_->RetrieveMessageListForUser(UINT64_MAX, Person(0)->Address, bob);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Sixteen registrations of one address at once leave one account, and
// every lookup of it works; sixteen first values of one key leave one row.
TEST_P(Storage, ConcurrentWritersLeaveOneRowWhereOneIsMeant) {
  constexpr int kThreads = 16;
  std::string alice = Person(0)->Address->String();
  std::atomic<int> failures{0};
  std::mutex mu;
  std::string first_error;
  auto run = [&](const std::function<Status(int)>& fn) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        if (auto st = fn(t); !st) {
          std::lock_guard lock(mu);
          if (failures++ == 0) first_error = st.error().text;
        }
      });
    }
    for (auto& th : threads) th.join();
  };
  run([&](int) { return server_->Register(alice, {}); });
  EXPECT_EQ(failures.load(), 0) << first_error;
  EXPECT_EQ(Count("orvella_user"), 1);
  EXPECT_EQ(Count("orvella_identity"), 1);
  ASSERT_TRUE(server_->storage().accounts().UserForIdentity(alice));

  run([&](int t) { return server_->SetData(alice, "k", "v" + std::to_string(t)); });
  EXPECT_EQ(failures.load(), 0) << first_error;
  EXPECT_EQ(Count("orvella_storage"), 1);
  auto got = server_->GetData(alice, "k");
  ASSERT_TRUE(got) << got.error().text;
  ASSERT_TRUE(got->starts_with("v")) << *got;
  EXPECT_LT(std::stoi(got->substr(1)), kThreads);
  ASSERT_TRUE(server_->PublishMessage("m", {}, alice, Sealed(*Person(0), {}), false));
}

// A database written before the unique indexes, holding two accounts for
// one address and two values for one key, opens without those indexes and
// loses no row: lookups take the lowest Id, SetData writes both values.
TEST_P(Storage, ADatabaseWithDuplicatesStillOpensAndWorks) {
  std::string alice = Account(0, "first");
  ASSERT_TRUE(server_->SetData(alice, "k", "old"));
  auto& db = server_->storage().Db();
  for (const char* index : {"orvella_user_receiving_unique", "orvella_identity_signing_unique",
                            "orvella_storage_owner_key_unique"}) {
    ASSERT_TRUE(db.NamedExec(std::string("DROP INDEX ") + index, {})) << index;
  }
  int64_t first = server_->storage().accounts().UserForIdentity(alice)->Id;
  ASSERT_TRUE(
      db.NamedExec("insert into orvella_user (\"name\", \"receiving\", \"registeredon\") "
                   "values ('second', :a, 0)",
                   {{"a", alice}}));
  ASSERT_TRUE(
      db.NamedExec("insert into orvella_identity (\"owner\", \"signing\", \"encrypting\") "
                   "values (:o, :a, :e)",
                   {{"o", first + 1}, {"a", alice}, {"e", sql::Value::Blob("")}}));
  ASSERT_TRUE(
      db.NamedExec("insert into orvella_storage (\"key\", \"value\", \"owner\") "
                   "values ('k', :v, :o)",
                   {{"v", sql::Value::Blob("old")}, {"o", first}}));

  auto reopened = AccountStore::Open(GetParam(), server_->DBConn);
  ASSERT_TRUE(reopened) << reopened.error().text;
  AccountStore& store = **reopened;
  EXPECT_EQ(Count("orvella_user"), 2);
  EXPECT_EQ(Count("orvella_identity"), 2);
  EXPECT_EQ(Count("orvella_storage"), 2);
  auto user = store.accounts().UserForIdentity(alice);
  ASSERT_TRUE(user) << user.error().text;
  EXPECT_EQ(user->Id, first);
  EXPECT_EQ(user->Name, "first");
  ASSERT_TRUE(store.accounts().Register(alice, "third"));
  EXPECT_EQ(Count("orvella_user"), 2);
  ASSERT_TRUE(store.accounts().SetData(alice, "k", "new"));
  EXPECT_EQ(*store.accounts().GetData(alice, "k"), "new");
  EXPECT_EQ(Count("orvella_storage"), 2);
  // Everything else still has its one row per address and key.
  ASSERT_TRUE(store.accounts().Register(Person(1)->Address->String(), ""));
  ASSERT_TRUE(store.accounts().Register(Person(1)->Address->String(), ""));
  EXPECT_EQ(Count("orvella_user"), 3);
}

// A table of uploads made before uploads were written in two steps has no
// pending column: it opens, gains the column, and its rows are finished
// uploads, readable as before. Pending rows are read by nobody and counted
// until they are abandoned.
TEST_P(Storage, AnOlderUploadsTableOpensAndPendingRowsAreNotRead) {
  std::string alice = Account(0), bob = Person(1)->Address->String();
  auto& db = server_->storage().Db();
  ASSERT_TRUE(db.NamedExec("drop table orvella_data_msg", {}));
  ASSERT_TRUE(db.NamedExec(
      GetParam() == "postgres"
          ? "create table orvella_data_msg (\"id\" serial primary key, \"owner\" integer, "
            "\"to\" text, \"sender\" text, \"name\" text, \"path\" text, \"length\" bigint, "
            "\"message\" bytea, \"received\" bigint)"
          : "create table orvella_data_msg (\"id\" integer primary key autoincrement, \"owner\" "
            "integer, \"to\" text, \"sender\" text, \"name\" text, \"path\" text, "
            "\"length\" bigint, \"message\" blob, \"received\" bigint)",
      {}));
  EncryptedMessage header = Sealed(*Person(0), {Person(1)->Address}, "DAT header");
  const int64_t owner = server_->storage().accounts().UserForIdentity(alice)->Id;
  ASSERT_TRUE(db.NamedExec(
      "insert into orvella_data_msg (\"owner\", \"to\", \"sender\", \"name\", \"path\", "
      "\"length\", \"message\", \"received\") values (:o, :t, :s, 'old', '/uploads/1', 10, :m, 1)",
      {{"o", owner}, {"t", bob}, {"s", alice}, {"m", sql::Value::Blob(*header.ToBytes())}}));

  ASSERT_TRUE(server_->OpenDatabase());
  AccountStore& store = server_->storage();
  auto old = store.uploads().GetDataMessageNamed("old", alice, bob);
  ASSERT_TRUE(old) << old.error().text;
  EXPECT_EQ(old->Path, "/uploads/1");
  const int64_t before = *store.accounts().StoredBytes(owner);
  EXPECT_EQ(before, *store.accounts().TotalStoredBytes());

  auto id = store.uploads().BeginUpload("new", {bob}, alice, header, "/uploads/2", 1000);
  ASSERT_TRUE(id) << id.error().text;
  const int64_t pending = *store.accounts().StoredBytes(owner);
  EXPECT_EQ(pending - before,
            static_cast<int64_t>(UploadBytes("new", {bob}, header.ToBytes()->size(), 1000)));
  EXPECT_TRUE(store.uploads().GetDataMessageNamed("new", alice, bob).error().IsNotFound());
  auto listed = store.uploads().PendingUploadsBefore(tarnpost::message::UnixNow() + 1);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).Path, "/uploads/2");
  EXPECT_TRUE(store.uploads().PendingUploadsBefore(tarnpost::message::UnixNow() - 60)->empty());
  // A start counts the pending row as its account's.
  ASSERT_TRUE(server_->OpenDatabase());
  EXPECT_EQ(*server_->storage().accounts().StoredBytes(owner), pending);
  ASSERT_TRUE(server_->storage().uploads().AbandonUpload(*id));
  EXPECT_EQ(*server_->storage().accounts().StoredBytes(owner), before);
  EXPECT_EQ(Count("orvella_data_msg"), 1);

  id = server_->storage().uploads().BeginUpload("new", {bob}, alice, header, "/uploads/3", 1000);
  ASSERT_TRUE(id);
  ASSERT_TRUE(server_->storage().uploads().FinishUpload(*id));
  EXPECT_TRUE(server_->storage().uploads().GetDataMessageNamed("new", alice, bob));
  EXPECT_EQ(*server_->storage().accounts().StoredBytes(owner), pending);
}

// Past the server's total, an upload of any account is refused, with the
// reason, and nothing is written.
TEST_P(Storage, TheTotalBoundRefusesUploadsOfEveryAccount) {
  std::string alice = Account(0), bob = Account(1);
  EncryptedMessage header = Sealed(*Person(0), {Person(1)->Address}, "DAT header");
  AccountStore& store = server_->storage();
  const uint64_t one = UploadBytes("a", {}, header.ToBytes()->size(), 10'000);
  store.uploads().SetMaxTotalBytes(one + one / 2);
  ASSERT_TRUE(store.uploads().BeginUpload("a", {}, alice, header, "/uploads/a", 10'000));
  auto refused = store.uploads().BeginUpload("a", {}, bob, header, "/uploads/b", 10'000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::kProtocol);
  EXPECT_TRUE(refused.error().text.starts_with("The server's storage is full: it holds "))
      << refused.error().text;
  EXPECT_EQ(Count("orvella_data_msg"), 1);
  EXPECT_EQ(*store.accounts().StoredBytes(store.accounts().UserForIdentity(bob)->Id), 0);
  store.uploads().SetMaxTotalBytes(0);
  EXPECT_TRUE(store.uploads().BeginUpload("a", {}, bob, header, "/uploads/b", 10'000));
}

// Sixteen accounts beginning uploads at once, with room for five in the
// server's total: five are begun and the rest refused for the total, and
// what is counted is what was begun.
TEST_P(Storage, ConcurrentUploadsOfManyAccountsDoNotPassTheTotalTogether) {
  constexpr int kAccounts = 16;
  constexpr int kRoom = 5;
  EncryptedMessage header = Sealed(*Person(0), {Person(1)->Address}, "DAT header");
  AccountStore& store = server_->storage();
  for (int i = 0; i < kAccounts; ++i) {
    ASSERT_TRUE(store.accounts().Register("account-" + std::to_string(i), ""));
  }
  const uint64_t one = UploadBytes("u", {}, header.ToBytes()->size(), 10'000);
  store.uploads().SetMaxTotalBytes(kRoom * one + one / 2);
  std::atomic<int> begun{0}, refused{0};
  std::mutex mu;
  std::vector<std::string> other_errors;
  std::vector<std::thread> threads;
  for (int i = 0; i < kAccounts; ++i) {
    threads.emplace_back([&, i] {
      auto id = store.uploads().BeginUpload("u", {}, "account-" + std::to_string(i), header,
                                            "/uploads/" + std::to_string(i), 10'000);
      if (id) {
        ++begun;
      } else if (id.error().text.starts_with("The server's storage is full: it holds ")) {
        ++refused;
      } else {
        std::lock_guard lock(mu);
        other_errors.push_back(id.error().text);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(other_errors.empty()) << other_errors.front();
  EXPECT_EQ(begun, kRoom);
  EXPECT_EQ(refused, kAccounts - kRoom);
  EXPECT_EQ(Count("orvella_data_msg"), kRoom);
  EXPECT_EQ(*store.accounts().TotalStoredBytes(), static_cast<int64_t>(kRoom * one));
}

// While one account's upload waits on its account's row (held here by a
// transaction of the test's own), another account's upload is begun: the
// two have nothing in common to wait for, with a total bound or without.
// On SQLite every writer takes turns on the file, so this is PostgreSQL's.
TEST_P(Storage, UploadsOfTwoAccountsDoNotWaitOnEachOther) {
  if (GetParam() != "postgres") GTEST_SKIP() << "SQLite's writers take turns on the file";
  std::string alice = Account(0), bob = Account(1);
  EncryptedMessage header = Sealed(*Person(0), {Person(1)->Address}, "DAT header");
  AccountStore& store = server_->storage();
  const int64_t owner = store.accounts().UserForIdentity(alice)->Id;
  ASSERT_TRUE(store.accounts().StoredBytes(owner));  // makes the account's row
  auto waiting = [&]() -> int64_t {
    auto rows = store.Db().NamedQuery(
        "select count(*) from pg_stat_activity where datname = current_database() and "
        "wait_event_type = 'Lock'",
        {});
    if (!rows || !(*rows)->Next()) return -1;
    return *sql::ToInt((*rows)->Row()[0]);
  };
  for (const uint64_t total : {uint64_t{0}, uint64_t{1} << 40}) {
    SCOPED_TRACE(total);
    store.uploads().SetMaxTotalBytes(total);
    std::mutex mu;
    std::condition_variable cv;
    bool locked = false, released = false;
    std::thread holder([&] {
      Status st = store.Db().Transaction([&](sql::Executor& ex) -> Status {
        auto rows = ORV_TRY(ex.NamedQuery(
            "select * from orvella_usage u where u.Owner = :owner for update", {{"owner", owner}}));
        while (rows->Next()) {
        }
        rows->Close();
        std::unique_lock lock(mu);
        locked = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
        return Ok();
      });
      EXPECT_TRUE(st) << st.error().text;
    });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return locked; });
    }
    const std::string n = std::to_string(total);
    std::atomic<bool> alice_done{false}, bob_done{false};
    std::thread alice_upload([&] {
      auto id = store.uploads().BeginUpload("a" + n, {}, alice, header, "/uploads/a" + n, 10);
      EXPECT_TRUE(id) << id.error().text;
      alice_done = true;
    });
    EXPECT_TRUE(e2e::Eventually([&] { return waiting() >= 1; })) << "alice's upload never waited";
    std::thread bob_upload([&] {
      auto id = store.uploads().BeginUpload("b" + n, {}, bob, header, "/uploads/b" + n, 10);
      EXPECT_TRUE(id) << id.error().text;
      bob_done = true;
    });
    EXPECT_TRUE(e2e::Eventually([&] { return bob_done.load(); }, 20s))
        << "bob's upload waited for alice's";
    EXPECT_FALSE(alice_done);
    {
      std::lock_guard lock(mu);
      released = true;
      cv.notify_all();
    }
    holder.join();
    alice_upload.join();
    bob_upload.join();
  }
  EXPECT_EQ(Count("orvella_data_msg"), 4);
}

INSTANTIATE_TEST_SUITE_P(Dialects, Storage, ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace orvella::dispatcher
