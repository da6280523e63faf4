/*
 * Tests the tracker store on three levels: the stored encoding against a hand-built byte stream,
 * the table on a fresh PostgreSQL or SQLite database through SaveRecord and the two lookups, and
 * the whole framework serving on a loopback port. The helpers U, I, S and Msg rebuild the encoding
 * independently, so the encoder is not checked against itself. TrackerOnPostgres opens a store
 * without MakeTracker, so no registration limit applies. RunningTracker adds the framework, a
 * listener on a free port and a serving thread that TearDown closes and joins.
 */
#include "tracker/tracker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "lib/log/diag.h"
#include "lib/log/diag_capture.h"
#include "lib/net/tcp.h"
#include "tarnpost/crypto/crypto.h"
#include "tarnpost/errors/errors.h"
#include "tarnpost/message/exchange.h"
#include "tarnpost/tracker/client.h"
#include "tarnpost/tracker/records.h"
#include "tarnpost/wire/frame.h"
#include "testing/bad_frames.h"
#include "testing/memory_tracker.h"
#include "testing/message_fixtures.h"
#include "testing/pg_fixture.h"

namespace orvella::tracker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnpost::identity::Identity;
using tarnpost::message::SignedMessage;
using tarnpost::message::testing::RawMessage;
using tarnpost::tracker::testing::NewIdentity;
using tarnpost::tracker::testing::Watchdog;

// --- the object encoding, written out by hand as the oracle ---

Bytes U(uint64_t v) {
  // Unsigned integers below 128 take a single byte. Larger ones are their big-endian bytes without
  // leading zeros, preceded by one byte holding minus their count, so 300 becomes FE 01 2C.
  if (v < 128) return Bytes(1, static_cast<char>(v));
  Bytes be;
  while (v) {
    be.insert(be.begin(), static_cast<char>(v & 0xff));
    v >>= 8;
  }
  return Bytes(1, static_cast<char>(-static_cast<int>(be.size()))) + be;
}
// Signed integers fold into unsigned ones, non-negative v to 2v and negative v to -2v-1: 3 gives
// U(6), -1 gives U(1), -65 gives U(129).
Bytes I(int64_t v) { return U(v >= 0 ? 2 * static_cast<uint64_t>(v) : 2 * (-v - 1) + 1); }
// A byte string is its length followed by its bytes.
Bytes S(std::string_view s) { return U(s.size()) + std::string(s); }
// A message is its signed type followed by its body, the whole prefixed by its own length.
Bytes Msg(int64_t type, const Bytes& body) {
  Bytes m = I(type) + body;
  return U(m.size()) + m;
}
Bytes Common(std::string_view name, int64_t id) { return "\x01" + S(name) + "\x01" + I(id) + '\0'; }
Bytes FieldDef(std::string_view name, int64_t id) {
  return "\x01" + S(name) + "\x01" + I(id) + '\0';
}

// Two signatures, the second without a signing key, so both a written and an omitted key field are
// exercised; SigningFunc is one zero byte.
SignedMessage Sample() {
  SignedMessage m;
  m.Data = "container bytes";
  tarnpost::wire::Signature a;
  a.set_r("r1");
  a.set_s("s1");
  a.set_signing_key("key1");
  tarnpost::wire::Signature b;  // no signing key
  b.set_r("r2");
  b.set_s("s2");
  m.Signature = {a, b};
  m.SigningFunc = Bytes(1, '\0');
  return m;
}

TEST(StoredEncodingTest, WritesTheDefinitionsThenTheValue) {
  Bytes want;
  // Three type definitions come first, each as its own message: the signed message, the list of
  // signatures and the signature record. The value message follows them.
  want += Msg(-65, "\x03\x01" + Common("SignedMessage", 65) + "\x01" + U(3) + FieldDef("Data", 5) +
                       FieldDef("Signature", 66) + FieldDef("SigningFunc", 5) + '\0' + '\0');
  want += Msg(-66, "\x02\x01" + Common("[]Signature", 66) + "\x01" + I(67) + '\0' + '\0');
  want += Msg(-67, "\x03\x01" + Common("Signature", 67) + "\x01" + U(4) + FieldDef("R", 5) +
                       FieldDef("S", 5) + FieldDef("SigningKey", 5) +
                       FieldDef("XXX_unrecognized", 5) + '\0' + '\0');
  Bytes sig1 = "\x01" + S("r1") + "\x01" + S("s1") + "\x01" + S("key1") + '\0';
  // The second signature's key field is left out of the value because it was never set.
  Bytes sig2 = "\x01" + S("r2") + "\x01" + S("s2") + '\0';
  // U(2) is the number of signatures in the list.
  want += Msg(65, "\x01" + S("container bytes") + "\x01" + U(2) + sig1 + sig2 + "\x01" +
                      S(Bytes(1, '\0')) + '\0');

  auto got = EncodeSignedMessage(Sample());
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(HexEncode(*got), HexEncode(want));
  // Every save is a fresh stream with its own definitions.
  EXPECT_EQ(*EncodeSignedMessage(Sample()), *got);
}

TEST(StoredEncodingTest, ReadsBackWhatItWrites) {
  auto bytes = EncodeSignedMessage(Sample());
  ASSERT_TRUE(bytes);
  // Decoding the encoder's own output must give back every field, including the absent key.
  auto back = DecodeSignedMessage(*bytes);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->Data, "container bytes");
  ASSERT_EQ(back->Signature.size(), 2u);
  EXPECT_EQ(back->Signature[0].r(), "r1");
  EXPECT_EQ(back->Signature[0].signing_key(), "key1");
  // Decode sets a key only when it is non-empty, so the second signature has none.
  EXPECT_FALSE(back->Signature[1].has_signing_key());
  EXPECT_EQ(back->SigningFunc, Bytes(1, '\0'));

  // A real registration still verifies after the round trip.
  auto id = NewIdentity("127.0.0.1:1");
  tarnpost::tracker::RegistrationMessage reg(
      id->Address->String(), "127.0.0.1:1", "alice", {},
      tarnpost::crypto::RSAToBytes(id->EncryptionKey.Public()));
  // The encoding must keep Data and each signature exact, or Verify fails.
  auto signed_reg = tarnpost::message::SignMessage(reg, *id);
  ASSERT_TRUE(signed_reg);
  auto again = DecodeSignedMessage(*EncodeSignedMessage(*signed_reg));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Verify());
}

TEST(StoredEncodingTest, RefusesDamagedBytes) {
  Bytes good = *EncodeSignedMessage(Sample());
  // Empty input, a short foreign prefix, the good stream cut by three bytes and the same length of
  // 0xff bytes must all fail.
  for (const Bytes& bad : {Bytes(), Bytes("\x05garbage"), good.substr(0, good.size() - 3),
                           Bytes(good.size(), '\xff')}) {
    EXPECT_FALSE(DecodeSignedMessage(bad)) << HexEncode(bad);
  }
}

class TrackerOnPostgres : public ::testing::Test {
 protected:
  // Each test gets a fresh database, so row counts start at zero.
  void SetUp() override {
    auto dsn = sql::testing::FreshPostgresDatabase("tracker");
    ASSERT_TRUE(dsn) << dsn.error().text;
    dsn_ = *dsn;
    store_ = std::make_shared<Tracker>();
    store_->DBString = dsn_;
    auto st = store_->OpenDatabase();
    ASSERT_TRUE(st) << st.error().text;
  }

  // Counts every row of record through the store's own connection.
  int64_t Rows() {
    auto rows = store_->ex->NamedQuery("select count(*) from record", {});
    EXPECT_TRUE(rows);
    EXPECT_TRUE((*rows)->Next());
    return *sql::ToInt((*rows)->Row()[0]);
  }

  // A registration for id's address and location under alias, signed by id, as a client would send
  // it.
  SignedMessage Registration(const Identity& id, const std::string& alias) {
    tarnpost::tracker::RegistrationMessage reg(
        id.Address->String(), id.Address->Location, alias, {},
        tarnpost::crypto::RSAToBytes(id.EncryptionKey.Public()));
    auto s = tarnpost::message::SignMessage(reg, id);
    EXPECT_TRUE(s);
    return *s;
  }

  Watchdog watchdog_{120s};
  std::string dsn_;
  std::shared_ptr<Tracker> store_;
};

TEST_F(TrackerOnPostgres, TheTableIsMadeFromTheRecordType) {
  // The columns follow Record's fields in order, with types chosen by the PostgreSQL dialect.
  auto cols = store_->ex->NamedQuery(
      "select column_name, data_type from information_schema.columns where table_name = "
      "'record' order by ordinal_position",
      {});
  ASSERT_TRUE(cols);
  std::vector<std::string> got;
  while ((*cols)->Next()) got.push_back((*cols)->Row()[0].str() + " " + (*cols)->Row()[1].str());
  EXPECT_EQ(
      got, (std::vector<std::string>{"id integer", "address text", "alias text", "message bytea"}));
  // Opening again leaves the table and its rows as they are.
  auto id = NewIdentity("127.0.0.1:1");
  // The second OpenDatabase creates nothing and keeps the row written before it.
  store_->SaveRecord(id->Address, Registration(*id, "a"), "a");
  ASSERT_TRUE(store_->OpenDatabase());
  EXPECT_EQ(Rows(), 1);
}

TEST_F(TrackerOnPostgres, ASecondRegistrationReplacesTheFirstInPlace) {
  log::DiagnosticLines lines;
  auto id = NewIdentity("127.0.0.1:1");
  store_->SaveRecord(id->Address, Registration(*id, "first"), "first");
  EXPECT_EQ(Rows(), 1);
  // Same address again, so SaveRecord takes the update branch and the count stays one.
  store_->SaveRecord(id->Address, Registration(*id, "second"), "second");
  EXPECT_EQ(Rows(), 1);

  // The alias moved with the row, so the old one no longer matches.
  EXPECT_FALSE(store_->GetRecordByAlias("first"));
  auto by_alias = store_->GetRecordByAlias("second");
  ASSERT_TRUE(by_alias);
  auto verified = by_alias->Verify();
  ASSERT_TRUE(verified);
  auto body = verified->ReconstructMessage();
  ASSERT_TRUE(body);
  // The stored bytes carry the newer signed registration, not only the new alias column.
  EXPECT_EQ(tarnpost::tracker::RegistrationMessageFromBytes(body->Data)->Alias, "second");

  auto by_address = store_->GetRecordByAddress(*id->Address);
  ASSERT_TRUE(by_address);
  EXPECT_EQ(by_address->Data, by_alias->Data);
  // Each lookup hands out a record of its own, for the framework to countersign.
  by_address->Signature.clear();
  // Still one signature: the clear above changed only that decoded copy.
  EXPECT_EQ(store_->GetRecordByAddress(*id->Address)->Signature.size(), 1u);
  lines.Take();
}

TEST_F(TrackerOnPostgres, MissingAndDamagedRecordsAnswerNothing) {
  log::DiagnosticLines lines;
  EXPECT_FALSE(store_->GetRecordByAlias("nobody"));
  // A missing row is a successful query with an empty Address, so the second line is the plain
  // one.
  EXPECT_EQ(lines.Take(), (std::vector<std::string>{"Getting alias nobody", "Cannot get address"}));

  auto id = NewIdentity("127.0.0.1:1");
  // Writes an undecodable message straight into the table, bypassing SaveRecord's encoder.
  ASSERT_TRUE(store_->ex->NamedExec(
      "insert into record (address, alias, message) values (:a, 'broken', :m)",
      {{"a", id->Address->String()}, {"m", sql::Value::Blob("\x03not a stream")}}));
  EXPECT_FALSE(store_->GetRecordByAddress(*id->Address));
  auto got = lines.Take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "Getting address " + id->Address->String());
  // The row is found, and the failure comes from DecodeSignedMessage.
  EXPECT_TRUE(got[1].starts_with("Cannot decode SignedMessage ")) << got[1];
}

TEST_F(TrackerOnPostgres, StorageFailuresArePrintedAndLeaveTheOldRegistration) {
  log::DiagnosticLines lines;
  auto id = NewIdentity("127.0.0.1:1");
  store_->SaveRecord(id->Address, Registration(*id, "kept"), "kept");
  // The table is gone: the save fails and says so.
  ASSERT_TRUE(store_->ex->NamedExec("alter table record rename to record_away", {}));
  store_->SaveRecord(id->Address, Registration(*id, "lost"), "lost");
  auto got = lines.Take();
  ASSERT_FALSE(got.empty());
  // The rename makes the read inside the transaction fail before either branch, so the label is
  // still the insert one.
  EXPECT_TRUE(got.back().starts_with("Error inserting ")) << got.back();
  ASSERT_TRUE(store_->ex->NamedExec("alter table record_away rename to record", {}));
  // The failed save changed nothing, so the earlier registration is found once the name is
  // restored.
  EXPECT_TRUE(store_->GetRecordByAlias("kept"));
}

// Sixteen first registrations of one address at once leave one row, and
// lookups find it.
TEST_F(TrackerOnPostgres, ConcurrentFirstRegistrationsLeaveOneRow) {
  log::DiagnosticLines lines;
  auto id = NewIdentity("127.0.0.1:1");
  std::vector<SignedMessage> regs;
  // Each thread has its own alias, so whichever save ran last decides the alias; only the row
  // count and the absence of errors are checked.
  for (int t = 0; t < 16; ++t) regs.push_back(Registration(*id, "alias" + std::to_string(t)));
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back(
        [&, t] { store_->SaveRecord(id->Address, regs[t], "alias" + std::to_string(t)); });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(Rows(), 1);
  // No save may fail, neither on the unique index nor in its transaction.
  for (const auto& line : lines.Take()) EXPECT_FALSE(line.starts_with("Error")) << line;
  EXPECT_TRUE(store_->GetRecordByAddress(*id->Address));
  lines.Take();
}

// A table written before the unique index, with two rows for one address,
// opens without the index and keeps both; a registration replaces both.
TEST_F(TrackerOnPostgres, ATableWithDuplicatesStillOpensAndWorks) {
  log::DiagnosticLines lines;
  auto id = NewIdentity("127.0.0.1:1");
  store_->SaveRecord(id->Address, Registration(*id, "old"), "old");
  // Dropping the index lets the insert-select below copy the row, as in a table made before the
  // index existed.
  ASSERT_TRUE(store_->ex->NamedExec("DROP INDEX record_address_unique", {}));
  ASSERT_TRUE(store_->ex->NamedExec(
      "insert into record (address, alias, message) select address, alias, message from record",
      {}));
  // CreateTables must not fail here, even though a unique index cannot cover the duplicates.
  ASSERT_TRUE(store_->OpenDatabase());
  EXPECT_EQ(Rows(), 2);
  // Both rows match the address in the update, so neither keeps the alias "old".
  store_->SaveRecord(id->Address, Registration(*id, "new"), "new");
  EXPECT_EQ(Rows(), 2);
  EXPECT_FALSE(store_->GetRecordByAlias("old"));
  EXPECT_TRUE(store_->GetRecordByAlias("new"));
  EXPECT_TRUE(store_->GetRecordByAddress(*id->Address));
  lines.Take();
}

TEST(TrackerKeysTest, KeyFilesAreLoadedMadeOrRefused) {
  tarnpost::tracker::testing::Watchdog dog(120s);
  fs::path dir = fs::temp_directory_path() / ("tracker-keys-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // LoadIdentity reads only KeyFile, so one Tracker serves every case below.
  Tracker t;

  // No key file: a new address at every start.
  auto a = t.LoadIdentity(), b = t.LoadIdentity();
  ASSERT_TRUE(a && b);
  // With KeyFile empty nothing is saved, so two loads give two different addresses.
  EXPECT_NE((*a)->Address->String(), (*b)->Address->String());

  // A missing file gets a new identity; the next start loads it.
  t.KeyFile = (dir / "tracker.key").string();
  auto made = t.LoadIdentity();
  ASSERT_TRUE(made) << made.error().text;
  auto loaded = t.LoadIdentity();
  ASSERT_TRUE(loaded);
  // The second load reads the file the first one wrote.
  EXPECT_EQ((*loaded)->Address->String(), (*made)->Address->String());

  // A file that holds no key is refused and left as it is.
  t.KeyFile = (dir / "not-a-key").string();
  std::ofstream(t.KeyFile) << "this is not a key record";
  auto refused = t.LoadIdentity();
  ASSERT_FALSE(refused);
  // The error names the file, and the check below shows it was not overwritten.
  EXPECT_NE(refused.error().text.find(t.KeyFile), std::string::npos) << refused.error().text;
  std::ifstream in(t.KeyFile);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "this is not a key record");
  fs::remove_all(dir);
}

// The same store on an SQLite file: one row per address, replaced in place,
// and kept across a restart.
TEST(TrackerOnSqlite, ARegistrationIsKeptAndReplacedInPlace) {
  // mkdtemp replaces the trailing XXXXXX in place, so base then names the new directory.
  std::string base = std::filesystem::temp_directory_path().string() + "/orvella-tracker-XXXXXX";
  ASSERT_NE(mkdtemp(base.data()), nullptr);
  const std::string file = base + "/tracker.db";
  // Each call opens a new Tracker on the same file, so the second scope below stands for a
  // restart.
  auto open = [&] {
    auto t = std::make_shared<Tracker>();
    t->DBType = "sqlite";
    t->DBString = file;
    auto st = t->OpenDatabase();
    EXPECT_TRUE(st) << st.error().text;
    return t;
  };
  auto rows = [](Tracker& t) {
    auto r = t.ex->NamedQuery("select count(*) from record", {});
    EXPECT_TRUE(r);
    EXPECT_TRUE((*r)->Next());
    return *sql::ToInt((*r)->Row()[0]);
  };
  auto id = NewIdentity("127.0.0.1:1");
  auto registration = [&](const std::string& alias) {
    tarnpost::tracker::RegistrationMessage reg(
        id->Address->String(), id->Address->Location, alias, {},
        tarnpost::crypto::RSAToBytes(id->EncryptionKey.Public()));
    return *tarnpost::message::SignMessage(reg, *id);
  };
  {
    // Two saves of one address must leave one row, as on PostgreSQL.
    log::DiagnosticLines lines;
    auto t = open();
    ASSERT_TRUE(t->ex);
    t->SaveRecord(id->Address, registration("first"), "first");
    t->SaveRecord(id->Address, registration("second"), "second");
    EXPECT_EQ(rows(*t), 1);
    EXPECT_FALSE(t->GetRecordByAlias("first"));
    lines.Take();
  }
  {
    log::DiagnosticLines lines;
    auto t = open();
    ASSERT_TRUE(t->ex);
    // The new Tracker reads what the first one wrote, and the decoded registration still verifies.
    auto found = t->GetRecordByAddress(*id->Address);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->Verify());
    EXPECT_TRUE(t->GetRecordByAlias("second"));
    lines.Take();
  }
  // Another name is no dialect.
  auto other = std::make_shared<Tracker>();
  // Only the exact names postgres and sqlite are accepted, so this one fails before the file is
  // opened.
  other->DBType = "sqlite3";
  other->DBString = file;
  auto st = other->OpenDatabase();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "Unable to determine DB dialect.");
  std::filesystem::remove_all(base);
}

TEST(TrackerRunTest, StartUpFailuresEndRun) {
  tarnpost::tracker::testing::Watchdog dog(120s);
  auto dsn = sql::testing::FreshPostgresDatabase("trackerrun");
  ASSERT_TRUE(dsn);
  // A port that is taken.
  auto taken = net::Listener::Listen("0.0.0.0", 0);
  // Port 0 lets the system choose a free port, which this listener then holds for Run to collide
  // with.
  ASSERT_TRUE(taken);
  auto t = std::make_shared<Tracker>();
  t->DBString = *dsn;
  // Run fails at StartServer, after OpenDatabase has already set the table.
  auto st = t->Run((*taken)->Port());
  ASSERT_FALSE(st);
  // The database was prepared before the start failed.
  EXPECT_TRUE(t->table);

  // A database that cannot be reached.
  auto u = std::make_shared<Tracker>();
  // Nothing listens on port 1, so Run ends at OpenDatabase, with the connect timeout as a bound.
  u->DBString = "host=127.0.0.1 port=1 user=nobody dbname=none connect_timeout=5";
  EXPECT_FALSE(u->Run(0));
}

// The whole tracker on a loopback port, with the table behind it.
class RunningTracker : public TrackerOnPostgres {
 protected:
  void SetUp() override {
    TrackerOnPostgres::SetUp();
    // A failed base SetUp leaves store_ without a database, so nothing is started.
    if (HasFatalFailure()) return;
    key_ = NewIdentity();
    // The store becomes the framework's delegate here, which also sets its registration limiter.
    framework_ = store_->MakeTracker(key_);
    // Listening on "0" picks a free port, read back to build url_.
    ASSERT_TRUE(framework_->Listen("0"));
    url_ = "127.0.0.1:" + std::to_string(framework_->Port());
    serving_ = std::thread([this] { framework_->Serve(); });
  }
  void TearDown() override {
    if (framework_) framework_->Close();
    if (serving_.joinable()) serving_.join();
  }

  // Writes raw bytes, closes the sending side, and reads all that comes back.
  Result<Bytes> Send(const Bytes& raw) {
    auto conn = ORV_TRY(net::Dial(url_));
    ORV_CHECK(conn->SetTimeout(10s));
    ORV_CHECK(conn->Write(raw));
    // Closing the sending side marks the end of raw, so the tracker sees no further input on this
    // connection.
    conn->CloseWrite();
    return ReadAll(*conn);
  }

  // The error code of a reply, 0 for none (the tracker closed the connection).
  int ReplyCode(const Bytes& reply) {
    if (reply.empty()) return 0;
    MemoryReader r(reply);
    // The reply is read as a framed message, taken unencrypted, verified and reconstructed; any
    // step that fails yields -1 along with a failed expectation.
    auto msg = tarnpost::message::ReadMessageFromConnection(r);
    EXPECT_TRUE(msg);
    if (!msg) return -1;
    auto plain = msg->UnencryptedMessage();
    EXPECT_TRUE(plain);
    if (!plain) return -1;
    auto verified = plain->Verify();
    EXPECT_TRUE(verified);
    if (!verified) return -1;
    auto body = verified->ReconstructMessage();
    EXPECT_TRUE(body && body->Type == "ERR");
    if (!body || body->Type != "ERR") return -1;
    return static_cast<int>(tarnpost::errors::CreateErrorFromBytes(body->Data, body->Header).Code);
  }

  std::shared_ptr<Identity> key_;
  std::unique_ptr<tarnpost::tracker::Tracker> framework_;
  std::string url_;
  std::thread serving_;
};

TEST_F(RunningTracker, RegistersAndAnswersLookups) {
  log::DiagnosticLines lines;
  auto alice = NewIdentity("127.0.0.1:4000");
  auto asker = NewIdentity();
  tarnpost::tracker::Router client(url_, asker);
  // Registration goes through the framework into SaveRecord, and both lookups read back through
  // the store.
  ASSERT_TRUE(client.Register(*alice, "alice", {}));
  auto found = client.LookupAlias("alice", "MAIL");
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ((*found)->String(), alice->Address->String());
  EXPECT_EQ((*found)->Location, "127.0.0.1:4000");
  auto by_address = client.Lookup(alice->Address->String(), "_");
  ASSERT_TRUE(by_address) << by_address.error().text;
  auto missing = client.LookupAlias("bob", "MAIL");
  ASSERT_FALSE(missing);
  // An unknown alias comes back as an error reply, not as an empty result.
  EXPECT_EQ(missing.error().code, 4);
  lines.Take();
}

TEST_F(RunningTracker, BadInputIsAnsweredOrClosedAndLosesNothing) {
  log::DiagnosticLines lines;
  auto alice = NewIdentity("127.0.0.1:4000");
  tarnpost::tracker::Router client(url_, NewIdentity());
  // Alice's row is the one the bad input below must leave untouched.
  ASSERT_TRUE(client.Register(*alice, "alice", {}));

  auto framed = [](const Bytes& payload) { return tarnpost::wire::PrefixBytes(payload); };
  auto signed_frame = [&](const tarnpost::message::Message& m, const Identity& by) {
    auto s = tarnpost::message::SignMessage(m, by);
    EXPECT_TRUE(s);
    auto plain = s->UnencryptedMessage();
    EXPECT_TRUE(plain);
    return framed(*plain->ToBytes());
  };
  auto mallory = NewIdentity();
  auto from_mallory = [&](Bytes body, std::string type) {
    return RawMessage(tarnpost::message::CreateHeader(mallory->Address, {}), std::move(body),
                      std::move(type));
  };
  // A registration of alice's address and alias that carries mallory's encryption key and is
  // signed by mallory.
  tarnpost::tracker::RegistrationMessage wrong_owner(
      alice->Address->String(), "127.0.0.1:6666", "alice", {},
      tarnpost::crypto::RSAToBytes(mallory->EncryptionKey.Public()));
  wrong_owner.header.From = mallory->Address;  // signed by its sender, for another address
  struct Case {
    const char* what;
    Bytes raw;
    int code;  // 0: closed without a reply
  } cases[] = {
      {"not an encrypted message", framed("\xff\xff\xff"), 6},
      {"registration that does not decode", signed_frame(from_mallory("\x0a\xff", "TRG"), *mallory),
       6},
      {"query that does not decode", signed_frame(from_mallory("\x0a\xff", "TQE"), *mallory), 6},
      {"someone else's registration", signed_frame(wrong_owner, *mallory), 1},
      {"unknown type", signed_frame(from_mallory("x", "ZZZ"), *mallory), 0},
  };
  // Every malformed frame in the shared list must get the same error code.
  for (const auto& bad : tarnpost::wire::testing::BadFrames()) {
    auto reply = Send(bad.raw);
    ASSERT_TRUE(reply) << bad.what << ": " << reply.error().text;
    EXPECT_EQ(ReplyCode(*reply), 6) << bad.what;
  }
  // Undecodable bodies get the same code as bad frames, the wrong owner gets its own code, and an
  // unknown type is closed without a reply.
  for (const auto& c : cases) {
    auto reply = Send(c.raw);
    ASSERT_TRUE(reply) << c.what << ": " << reply.error().text;
    EXPECT_EQ(ReplyCode(*reply), c.code) << c.what;
  }
  // Still serving, and alice's registration is as it was.
  EXPECT_EQ(Rows(), 1);
  // Alice's location is unchanged, so the wrong-owner registration was not saved.
  auto found = client.LookupAlias("alice", "MAIL");
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ((*found)->Location, "127.0.0.1:4000");
  lines.Take();
}

}  // namespace
}  // namespace orvella::tracker
