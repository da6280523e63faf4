// Attachment uploads into a real S3-compatible store (s3rver on loopback).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>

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

class Uploads : public testing::OnEachDatabase {
 protected:
  static void SetUpTestSuite() {
    auto s = S3rver::Start({kUploadBucket});
    ASSERT_TRUE(s) << s.error().text;
    store_ = s->release();
  }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(store_, nullptr);
    OnEachDatabase::SetUp();
    server_->ObjectStore = {store_->Endpoint(), s3::Credentials{S3rver::kAccessKey,
                                                                 S3rver::kSecretKey, ""}};
  }

  // The objects in the bucket.
  static int Objects() {
    int n = 0;
    for (const auto& e : fs::recursive_directory_iterator(store_->DataDir())) {
      if (e.path().string().ends_with("._S3rver_object")) ++n;
    }
    return n;
  }

  // Uploads stream as the DAP handler hands it over, with the announced hash.
  Status Upload(const std::string& name, const Bytes& stream, const Bytes& hash, uint64_t length,
                const std::vector<std::string>& to = {}) {
    MemoryReader conn(stream);
    auto reader = dap::createDataReader(conn, length, hash);
    return server_->PublishDataMessage(name, to, Person(0)->Address->String(), header_, length,
                                       *reader);
  }

  static Bytes Stream(size_t n) {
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
  EncryptedMessage header_ = Sealed(*Person(0), {Person(1)->Address}, "DAT header");
  tarnpost::tracker::testing::Watchdog watchdog_{120s};
};
S3rver* Uploads::store_ = nullptr;

TEST_P(Uploads, AVerifiedUploadIsStoredAndReadBack) {
  std::string alice = Account(0), bob = Person(1)->Address->String();
  Bytes stream = Stream(300'000);
  ASSERT_TRUE(Upload("photo:abc", stream, tarnpost::crypto::HashSHA(stream), stream.size(), {bob}));
  EXPECT_EQ(Objects(), 1);

  auto row = server_->storage().GetDataMessageNamed("photo:abc", alice, bob);
  ASSERT_TRUE(row) << row.error().text;
  EXPECT_TRUE(row->Path.starts_with("/uploads/"));
  EXPECT_EQ(row->Path.size(), 9u + 32u);
  EXPECT_TRUE(HexDecode(row->Path.substr(9)));
  EXPECT_EQ(row->Length, 300'000);
  EXPECT_EQ(row->To, bob);
  EXPECT_EQ(row->Sender, alice);
  EXPECT_EQ(row->Owner, server_->storage().UserForIdentity(alice)->Id);

  auto got = server_->RetrieveDataForUser("photo:abc", Person(0)->Address, Person(1)->Address);
  ASSERT_TRUE(got.Message);
  EXPECT_EQ(*got.Message->ToBytes(), *header_.ToBytes());
  ASSERT_TRUE(got.Data);
  EXPECT_TRUE(ReadAllOf(*got.Data) == stream);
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
  log::DiagnosticLines lines;
  auto st = Upload("stranger", stream, tarnpost::crypto::HashSHA(stream), stream.size());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().IsNotFound()) << st.error().text;
  EXPECT_EQ(lines.Take(), std::vector<std::string>{"Got error getting user for identity."});
  EXPECT_EQ(Objects(), 0);
}

TEST_P(Uploads, MissingCredentialsStoreNothingAndServeNothing) {
  Account(0);
  Bytes stream = Stream(10);
  ASSERT_TRUE(Upload("kept", stream, tarnpost::crypto::HashSHA(stream), stream.size()));
  struct Case {
    const char *id, *secret;
    std::string text;
  } cases[] = {
      {nullptr, "S3RVER", "AWS_ACCESS_KEY_ID or AWS_ACCESS_KEY not found in environment"},
      {"S3RVER", nullptr, "AWS_SECRET_ACCESS_KEY or AWS_SECRET_KEY not found in environment"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars = {{"AWS_ENDPOINT_URL_S3", store_->Endpoint()}};
    if (c.id) vars["AWS_ACCESS_KEY_ID"] = c.id;
    if (c.secret) vars["AWS_SECRET_ACCESS_KEY"] = c.secret;
    server_->ObjectStore = s3::SettingsFromEnvironment(FixedEnvironment(vars));
    auto st = Upload("lost", stream, tarnpost::crypto::HashSHA(stream), stream.size());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, c.text);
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
  auto row = server_->storage().GetDataMessageNamed("gone", alice, "");
  ASSERT_TRUE(row);
  auto store = UploadStore(server_->ObjectStore);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Delete(kUploadBucket, row->Path));
  EXPECT_FALSE(server_->RetrieveDataForUser("gone", Person(0)->Address, Person(1)->Address).Data);
  EXPECT_EQ(server_->TakeErrors().at(0).first, "Getting Data Reader");

  ASSERT_TRUE(Upload("damaged", stream, tarnpost::crypto::HashSHA(stream), stream.size()));
  ASSERT_TRUE(server_->storage().Db().NamedExec(
      "update orvella_data_msg set \"message\" = :m where \"name\" = 'damaged'",
      {{"m", sql::Value::Blob("\xff\xfe")}}));
  EXPECT_FALSE(
      server_->RetrieveDataForUser("damaged", Person(0)->Address, Person(1)->Address).Data);
  EXPECT_EQ(server_->TakeErrors().at(0).first, "(RetrieveMessage) Marshalling message");
}

INSTANTIATE_TEST_SUITE_P(Postgres, Uploads, ::testing::Values("postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace orvella::dispatcher
