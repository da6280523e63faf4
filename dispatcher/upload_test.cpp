// Attachment uploads into a real S3-compatible store (s3rver on loopback).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <thread>

#include "dap/handler.h"
#include "tarnpost/crypto/crypto.h"
#include "testing/dispatcher_fixtures.h"
#include "testing/memory_tracker.h"
#include "testing/s3rver.h"

namespace orvella::dispatcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using s3::testing::S3rver;
using testing::Person;
using testing::Sealed;

// Fixture for tests parameterised by a database name: one s3rver process serves every test in the
// suite, and each test's server is pointed at it through the ObjectStore settings.
class Uploads : public testing::OnEachDatabase {
 protected:
  static void SetUpTestSuite() {
    // The server starts with the upload bucket already made; an ASSERT failure here only leaves
    // this function, so store_ stays null and SetUp stops each test.
    auto s = S3rver::Start({kUploadBucket});
    ASSERT_TRUE(s) << s.error().text;
    // store_ takes ownership of the started server; TearDownTestSuite deletes it and resets the
    // pointer.
    store_ = s->release();
  }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(store_, nullptr);
    OnEachDatabase::SetUp();
    // The fixture's own access and secret keys, with an empty third field, are the credentials
    // that UploadStore turns into a store for both upload and retrieval.
    server_->ObjectStore = {store_->Endpoint(),
                            s3::Credentials{S3rver::kAccessKey, S3rver::kSecretKey, ""}};
  }

  // The objects in the bucket.
  static int Objects() {
    int n = 0;
    // Counts object files in the s3rver data directory on disk, so the count reflects what the
    // store actually holds regardless of database rows.
    for (const auto& e : fs::recursive_directory_iterator(store_->DataDir())) {
      if (e.path().string().ends_with("._S3rver_object")) ++n;
    }
    return n;
  }

  // Uploads stream as the DAP handler hands it over, with the announced hash.
  Status Upload(const std::string& name, const Bytes& stream, const Bytes& hash, uint64_t length,
                const std::vector<std::string>& to = {}) {
    // The reader is given the announced length and hash; PublishDataMessage wraps it in a
    // DeadlineReader and calls its Verify only after the put has finished.
    MemoryReader conn(stream);
    auto reader = dap::createDataReader(conn, length, hash);
    // The author is always Person(0), and every upload carries the same sealed header_.
    return server_->PublishDataMessage(name, to, Person(0)->Address->String(), header_, length,
                                       *reader);
  }

  static Bytes Stream(size_t n) {
    // The fixed seed makes Stream(n) return the same bytes on each call, so a hash computed once
    // matches every later stream of that length.
    std::mt19937 rng(7);
    Bytes b(n, '\0');
    for (auto& c : b) c = static_cast<char>(rng());
    return b;
  }

  static Bytes ReadAllOf(tarnpost::server::DataStream& s) {
    auto all = ReadAll(s);
    EXPECT_TRUE(all) << all.error().text;
    return all ? *all : Bytes();
  }

  static S3rver* store_;
  // The header is sealed by Person(0) for Person(1), and the retrieval test compares against its
  // bytes.
  EncryptedMessage header_ = Sealed(*Person(0), {Person(1)->Address}, "DAT header");
  tarnpost::tracker::testing::Watchdog watchdog_{120s};
};
S3rver* Uploads::store_ = nullptr;

TEST_P(Uploads, AVerifiedUploadIsStoredAndReadBack) {
  std::string alice = Account(0), bob = Person(1)->Address->String();
  Bytes stream = Stream(300'000);
  ASSERT_TRUE(Upload("photo:abc", stream, tarnpost::crypto::HashSHA(stream), stream.size(), {bob}));
  EXPECT_EQ(Objects(), 1);

  auto row = server_->storage().uploads().GetDataMessageNamed("photo:abc", alice, bob);
  ASSERT_TRUE(row) << row.error().text;
  EXPECT_TRUE(row->Path.starts_with("/uploads/"));
  // NewUploadKey gives "/uploads/" (9 characters) followed by 16 random uuid bytes in hex (32
  // characters), so 41 characters in total.
  EXPECT_EQ(row->Path.size(), 9u + 32u);
  EXPECT_TRUE(HexDecode(row->Path.substr(9)));
  EXPECT_EQ(row->Length, 300'000);
  EXPECT_EQ(row->To, bob);
  EXPECT_EQ(row->Sender, alice);
  // The owner stored on the row is the numeric id of the author's account, not the address text.
  EXPECT_EQ(row->Owner, server_->storage().accounts().UserForIdentity(alice)->Id);

  // The requester's address is matched against the row's To column, and only finished
  // (non-pending) rows are found.
  auto got = server_->RetrieveDataForUser("photo:abc", Person(0)->Address, Person(1)->Address);
  ASSERT_TRUE(got.Message);
  EXPECT_EQ(*got.Message->ToBytes(), *header_.ToBytes());
  ASSERT_TRUE(got.Data);
  EXPECT_TRUE(ReadAllOf(*got.Data) == stream);
  // Closing releases the s3 object reader behind the stream.
  got.Data->Close();

  // Only the named recipients may fetch it.
  auto other = server_->RetrieveDataForUser("photo:abc", Person(0)->Address, Person(2)->Address);
  EXPECT_FALSE(other.Message);
  EXPECT_FALSE(other.Data);
  auto errors = server_->TakeErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, "Getting Data Message");
}

TEST_P(Uploads, AStreamThatDoesNotMatchItsHashLeavesNothing) {
  Account(0);
  Bytes stream = Stream(50'000);
  // The put stores the whole stream, Verify then fails, and the object is deleted and the row
  // abandoned, so nothing remains.
  auto st = Upload("bad", stream, tarnpost::crypto::HashSHA("something else"), stream.size());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "Couldn't verify the hash of the uploaded data file.");
  EXPECT_EQ(Objects(), 0);
  EXPECT_EQ(Count("orvella_data_msg"), 0);

  // A stream that ends before its announced length fails the upload and
  // leaves neither an object nor a row.
  for (uint64_t announced : {stream.size() + 10, uint64_t{100'016}}) {
    st = Upload("short", stream, tarnpost::crypto::HashSHA(stream), announced);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text,
              "s3: the upload ended after 50000 of " + std::to_string(announced) + " bytes");
    EXPECT_EQ(Objects(), 0);
    EXPECT_EQ(Count("orvella_data_msg"), 0);
  }
}

TEST_P(Uploads, OnlyAnAccountCanUpload) {
  Bytes stream = Stream(1000);
  // Captures the lines written through the log while it is in scope, so that Take returns the one
  // line PublishDataMessage printed.
  log::DiagnosticLines lines;
  // This test never calls Account(0), so the author has no account; the upload fails with
  // not-found before any row is written.
  auto st = Upload("stranger", stream, tarnpost::crypto::HashSHA(stream), stream.size());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().IsNotFound()) << st.error().text;
  EXPECT_EQ(lines.Take(), std::vector<std::string>{"Got error getting user for identity."});
  EXPECT_EQ(Objects(), 0);
}

TEST_P(Uploads, MissingCredentialsStoreNothingAndServeNothing) {
  Account(0);
  Bytes stream = Stream(10);
  // One upload made with the fixture's credentials, which the cases below must leave untouched.
  ASSERT_TRUE(Upload("kept", stream, tarnpost::crypto::HashSHA(stream), stream.size()));
  struct Case {
    const char *id, *secret;
    std::string text;
  } cases[] = {
      {nullptr, "S3RVER", "AWS_ACCESS_KEY_ID or AWS_ACCESS_KEY not found in environment"},
      {"S3RVER", nullptr, "AWS_SECRET_ACCESS_KEY or AWS_SECRET_KEY not found in environment"},
  };
  for (const auto& c : cases) {
    // The endpoint always comes from the environment; each case leaves out exactly one of the two
    // keys.
    std::map<std::string, std::string> vars = {{"AWS_ENDPOINT_URL_S3", store_->Endpoint()}};
    if (c.id) vars["AWS_ACCESS_KEY_ID"] = c.id;
    if (c.secret) vars["AWS_SECRET_ACCESS_KEY"] = c.secret;
    // The settings keep the credential error, and UploadStore returns it before any row is
    // written.
    server_->ObjectStore = s3::SettingsFromEnvironment(FixedEnvironment(vars));
    auto st = Upload("lost", stream, tarnpost::crypto::HashSHA(stream), stream.size());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, c.text);
    // Without credentials, retrieval returns empty before reading the row, so nothing is reported.
    auto got = server_->RetrieveDataForUser("kept", Person(0)->Address, Person(1)->Address);
    EXPECT_FALSE(got.Message);
    EXPECT_TRUE(server_->TakeErrors().empty());
  }
  EXPECT_EQ(Objects(), 1);
  EXPECT_EQ(Count("orvella_data_msg"), 1);
}

TEST_P(Uploads, RowsWithoutObjectOrReadableHeaderServeNothing) {
  std::string alice = Account(0);
  Bytes stream = Stream(10);
  ASSERT_TRUE(Upload("gone", stream, tarnpost::crypto::HashSHA(stream), stream.size()));
  // An empty reader still finds the row because it was stored with no recipients, and To = ''
  // matches any reader.
  auto row = server_->storage().uploads().GetDataMessageNamed("gone", alice, "");
  ASSERT_TRUE(row);
  // The object is deleted directly, leaving its finished row behind.
  auto store = UploadStore(server_->ObjectStore);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Delete(kUploadBucket, row->Path));
  EXPECT_FALSE(server_->RetrieveDataForUser("gone", Person(0)->Address, Person(1)->Address).Data);
  EXPECT_EQ(server_->TakeErrors().at(0).first, "Getting Data Reader");

  ASSERT_TRUE(Upload("damaged", stream, tarnpost::crypto::HashSHA(stream), stream.size()));
  // Replaces the stored header with bytes that ToDispatch rejects, while the object stays intact.
  ASSERT_TRUE(server_->storage().Db().NamedExec(
      "update orvella_data_msg set \"message\" = :m where \"name\" = 'damaged'",
      {{"m", sql::Value::Blob("\xff\xfe")}}));
  EXPECT_FALSE(
      server_->RetrieveDataForUser("damaged", Person(0)->Address, Person(1)->Address).Data);
  EXPECT_EQ(server_->TakeErrors().at(0).first, "(RetrieveMessage) Marshalling message");
}

// What the account is counted as storing, as a later start counts it again.
int64_t Stored(Server& server, const std::string& user) {
  // Reads the account's counter; returns -1 on failure so that the following equality check also
  // fails.
  auto account = server.storage().accounts().UserForIdentity(user);
  EXPECT_TRUE(account);
  auto stored = server.storage().accounts().StoredBytes(account->Id);
  EXPECT_TRUE(stored) << stored.error().text;
  return stored ? *stored : -1;
}

// Code 6 is also used for a full server, so the text prefix separates a full account from a full
// server.
bool IsAccountFull(const Status& st) {
  return !st && st.error().kind == ErrorKind::kProtocol && st.error().code == 6 &&
         st.error().text.starts_with("The account's storage is full: it holds ");
}

TEST_P(Uploads, AnAccountStoresNoMoreThanItsBound) {
  std::string alice = Account(0), bob = Person(1)->Address->String();
  constexpr uint64_t kBound = 150'000;
  server_->storage().accounts().SetMaxAccountBytes(kBound);
  const auto& a = *Person(0);
  Bytes body = Stream(60'000);
  // UploadBytes is the body length plus RowBytes(name, recipients, header size); with no
  // recipients that is 60,000 plus the row overhead.
  auto upload = [&](const std::string& name) {
    return static_cast<int64_t>(UploadBytes(name, {}, header_.ToBytes()->size(), body.size()));
  };
  const auto mail = Sealed(a, {Person(1)->Address}, "a letter");
  // The figure a published mail is expected to add: its sealed size, plus the recipient text, plus
  // 6.
  const int64_t letter = static_cast<int64_t>(mail.ToBytes()->size() + bob.size() + 6);
  const auto longer = Sealed(a, {Person(1)->Address}, std::string(2000, 'x'));
  // An update is expected to add only the difference between the old and new sealed sizes.
  const int64_t growth = static_cast<int64_t>(longer.ToBytes()->size() - mail.ToBytes()->size());

  // Each kind of write is counted; a refused one changes nothing.
  struct Case {
    const char* what;
    std::function<Status()> write;
    // 0 marks a write that must be refused as account-full and leave the count unchanged.
    int64_t counted;  // 0: refused
  } cases[] = {
      {"an upload", [&] { return Upload("u", body, tarnpost::crypto::HashSHA(body), body.size()); },
       upload("u")},
      {"a published mail",
       [&] { return server_->PublishMessage("letter", {bob}, alice, mail, true); }, letter},
      {"an update that grows it", [&] { return server_->UpdateMessage("letter", alice, longer); },
       growth},
      {"a named value", [&] { return server_->SetData(alice, "k", Bytes(1000, 'v')); }, 1001},
      {"the value made smaller", [&] { return server_->SetData(alice, "k", "v"); }, -999},
      {"a second upload",
       [&] { return Upload("u2", body, tarnpost::crypto::HashSHA(body), body.size()); },
       upload("u2")},
      {"an upload past the bound",
       [&] { return Upload("u3", body, tarnpost::crypto::HashSHA(body), body.size()); }, 0},
      {"an upload announcing more than any bound",
       [&] {
         // UploadBytes saturates at the uint64 maximum and BeginUpload clamps it to the int64
         // maximum, which is beyond any bound.
         return Upload("huge", body, tarnpost::crypto::HashSHA(body),
                       std::numeric_limits<uint64_t>::max());
       },
       0},
      {"a mail past the bound",
       [&] {
         return server_->PublishMessage("big", {}, alice, Sealed(a, {}, std::string(100'000, 'b')),
                                        false);
       },
       0},
      {"a value past the bound",
       [&] { return server_->SetData(alice, "big", Bytes(100'000, 'v')); }, 0},
  };
  // Starts from whatever the account already counts rather than from zero.
  int64_t expected = Stored(*server_, alice);
  // Trace: the two uploads add about 120,000 plus their rows, and the mail, growth and value add
  // only a few thousand, so a third 60,000-byte upload passes 150,000 and is refused.
  for (const Case& c : cases) {
    Status st = c.write();
    if (c.counted == 0) {
      EXPECT_TRUE(IsAccountFull(st)) << c.what << ": " << (st ? "stored" : st.error().text);
    } else {
      EXPECT_TRUE(st) << c.what << ": " << st.error().text;
      expected += c.counted;
    }
    EXPECT_EQ(Stored(*server_, alice), expected) << c.what;
    EXPECT_LE(Stored(*server_, alice), static_cast<int64_t>(kBound)) << c.what;
  }
  // Only u and u2 reached the store; every refused upload left neither an object nor a row.
  EXPECT_EQ(Objects(), 2);
  EXPECT_EQ(Count("orvella_data_msg"), 2);

  // A failed upload gives its bytes back.
  Bytes small = Stream(10'000);
  // The upload is charged in BeginUpload, then AbandonUpload charges the same row size back when
  // the hash check fails.
  auto st = Upload("bad", small, tarnpost::crypto::HashSHA("other"), small.size());
  EXPECT_FALSE(st);
  EXPECT_FALSE(IsAccountFull(st));
  EXPECT_EQ(Stored(*server_, alice), expected);

  // A new start counts the account from its rows, to the same figure.
  ASSERT_TRUE(server_->OpenDatabase());
  server_->storage().accounts().SetMaxAccountBytes(kBound);
  EXPECT_EQ(Stored(*server_, alice), expected);
  // Bytes held by an upload when the server stopped are not counted then.
  ASSERT_TRUE(server_->storage().accounts().Reserve(
      server_->storage().accounts().UserForIdentity(alice)->Id, 10'000));
  ASSERT_TRUE(server_->OpenDatabase());
  EXPECT_EQ(Stored(*server_, alice), expected);
}

TEST_P(Uploads, ConcurrentUploadsOfOneAccountDoNotPassItsBoundTogether) {
  std::string alice = Account(0);
  Bytes body = Stream(30'000);
  // The names c0 to c7 all have the same length, so each upload costs this same amount.
  const uint64_t one = UploadBytes("c0", {}, header_.ToBytes()->size(), body.size());
  // Room for three, not four.
  const uint64_t bound = 3 * one + one / 2;
  server_->storage().accounts().SetMaxAccountBytes(bound);
  const Bytes hash = tarnpost::crypto::HashSHA(body);
  std::atomic<int> stored{0}, refused{0};
  std::vector<std::thread> uploads;
  for (int i = 0; i < 8; ++i) {
    // Each thread runs the whole upload; the charge and bound check in BeginUpload share one
    // transaction, so the refusals do not depend on how the threads are scheduled.
    uploads.emplace_back([&, i] {
      Status st = Upload("c" + std::to_string(i), body, hash, body.size());
      if (st) {
        ++stored;
      } else if (IsAccountFull(st)) {
        ++refused;
      }
    });
  }
  for (auto& t : uploads) t.join();
  // Every upload is either stored or refused as account-full; any other failure would make these
  // two counts add up to less than 8.
  EXPECT_EQ(stored, 3);
  EXPECT_EQ(refused, 5);
  EXPECT_EQ(Objects(), 3);
  EXPECT_EQ(Count("orvella_data_msg"), 3);
  // Refused uploads leave no charge behind, so the total is exactly three uploads.
  EXPECT_EQ(Stored(*server_, alice), static_cast<int64_t>(3 * one));
}

// Only a Postgres database is run; the test name suffix is the parameter itself.
INSTANTIATE_TEST_SUITE_P(Postgres, Uploads, ::testing::Values("postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace orvella::dispatcher
