/*
 * Tests reading S3 credentials, endpoint and settings from a fixed set of environment variables,
 * building path-style object URLs, and Put, Get and Delete against a local s3rver. One s3rver with
 * a single bucket is started for the whole StoreOnS3rver suite and shared through the static
 * server_. SetUp checks it on each test, and NewStore gives each test a Store pointed at it.
 * Stored looks in the server's data directory so tests can check that failed uploads leave no
 * object file.
 */
#include "lib/s3/s3.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "testing/s3rver.h"

namespace orvella::s3 {
namespace {

using namespace std::chrono_literals;

// Cases cover the fallbacks. An empty AWS_ACCESS_KEY_ID gives way to AWS_ACCESS_KEY (case 2). When
// both names of a pair are set, the first one wins (case 3). An empty secret counts as missing, so
// it fails (case 5).
TEST(CredentialsTest, ReadFromTheEnvironmentWithFallbacks) {
  struct Case {
    const char *id, *key, *secret, *secret_key, *token;
    std::string want_access, want_secret, want_token, want_error;
  } cases[] = {
      {"A1", nullptr, "S1", nullptr, nullptr, "A1", "S1", "", ""},
      {"", "A2", nullptr, "S2", nullptr, "A2", "S2", "", ""},
      {"A1", "A2", "S1", "S2", "T", "A1", "S1", "T", ""},
      {nullptr, nullptr, "S1", nullptr, nullptr, "", "", "",
       "AWS_ACCESS_KEY_ID or AWS_ACCESS_KEY not found in environment"},
      {"A1", nullptr, "", "", nullptr, "", "", "",
       "AWS_SECRET_ACCESS_KEY or AWS_SECRET_KEY not found in environment"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    for (auto [name, value] : {std::pair{"AWS_ACCESS_KEY_ID", c.id}, {"AWS_ACCESS_KEY", c.key},
                               {"AWS_SECRET_ACCESS_KEY", c.secret},
                               {"AWS_SECRET_KEY", c.secret_key}, {"AWS_SECURITY_TOKEN", c.token}}) {
      // A null field leaves the variable unset, while an empty string sets it to empty, so both
      // spellings of "missing" are exercised.
      if (value) vars[name] = value;
    }
    auto got = CredentialsFromEnvironment(FixedEnvironment(vars));
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got) << c.want_error;
      EXPECT_EQ(got.error().text, c.want_error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->access_key, c.want_access);
    EXPECT_EQ(got->secret_key, c.want_secret);
    EXPECT_EQ(got->session_token, c.want_token);
  }
}

TEST(EndpointTest, TheServiceVariableWinsOverTheGeneralOne) {
  EXPECT_EQ(EndpointFromEnvironment(FixedEnvironment(
                {{"AWS_ENDPOINT_URL_S3", "http://s3.local:1"}, {"AWS_ENDPOINT_URL", "http://all:2"}})),
            "http://s3.local:1");
  EXPECT_EQ(EndpointFromEnvironment(FixedEnvironment({{"AWS_ENDPOINT_URL", "http://all:2"}})),
            "http://all:2");
  // With neither variable set, the default AWS endpoint is used.
  EXPECT_EQ(EndpointFromEnvironment(FixedEnvironment({})), "https://s3.amazonaws.com");
}

TEST(SettingsTest, ReadTogetherAndWithoutCredentialsByDefault) {
  // A default-constructed Settings has the default endpoint and holds the kNoAccessKey error
  // rather than credentials.
  Settings none;
  EXPECT_EQ(none.endpoint, "https://s3.amazonaws.com");
  ASSERT_FALSE(none.credentials);
  EXPECT_EQ(none.credentials.error().text, kNoAccessKey);
  Settings s = SettingsFromEnvironment(FixedEnvironment(
      {{"AWS_ENDPOINT_URL", "http://all:2"}, {"AWS_ACCESS_KEY", "A"}, {"AWS_SECRET_KEY", "S"}}));
  EXPECT_EQ(s.endpoint, "http://all:2");
  ASSERT_TRUE(s.credentials);
  EXPECT_EQ(s.credentials->access_key, "A");
  EXPECT_EQ(s.credentials->secret_key, "S");
}

TEST(StoreTest, ObjectURLsArePathStyle) {
  Store s("http://127.0.0.1:9/", "us-east-1", {});
  // The endpoint's trailing slash and the key's leading slash meet as a single slash.
  EXPECT_EQ(s.ObjectURL("bucket", "/uploads/00ff"), "http://127.0.0.1:9/bucket/uploads/00ff");
  // A space and '?' are percent-encoded, while '/' stays a path separator.
  EXPECT_EQ(s.ObjectURL("bucket", "a b/c?d"), "http://127.0.0.1:9/bucket/a%20b/c%3Fd");
}

// A reader that fails after some bytes.
class FailingReader : public Reader {
 public:
  // Hands out 'x' bytes until 1000 have gone, then every further read fails instead of returning
  // 0. For example, a 7777-byte buffer gets 1000 bytes on the first read and the error on the
  // second.
  Result<size_t> Read(std::span<char> buf) override {
    if (sent_ >= 1000) return Fail("disk on fire");
    size_t n = std::min<size_t>(buf.size(), 1000 - sent_);
    std::fill_n(buf.data(), n, 'x');
    sent_ += n;
    return n;
  }

 private:
  size_t sent_ = 0;
};

class StoreOnS3rver : public ::testing::Test {
 protected:
  // Runs once before the suite's tests. release() takes the server out of its owning pointer, and
  // TearDownTestSuite deletes it.
  static void SetUpTestSuite() {
    auto s = testing::S3rver::Start({"bucket"});
    ASSERT_TRUE(s) << s.error().text;
    server_ = s->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A failed assertion in SetUpTestSuite only ends that function, so each test checks the server
  // again before using it.
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  // The secret is always the server's. Passing another access key makes requests the server
  // rejects.
  Store NewStore(const char* access = testing::S3rver::kAccessKey) {
    Store s(server_->Endpoint(), "us-east-1", {access, testing::S3rver::kSecretKey, ""});
    s.timeout = 30s;
    return s;
  }

  static const std::filesystem::path& server_path() { return server_->DataDir(); }
  bool Stored(const std::string& key);

  static testing::S3rver* server_;
};
testing::S3rver* StoreOnS3rver::server_ = nullptr;

Bytes RandomBytes(size_t n) {
  // A fixed seed makes the bytes the same for the same n on every run.
  std::mt19937 rng(42);
  Bytes b(n, '\0');
  for (auto& c : b) c = static_cast<char>(rng());
  return b;
}

TEST_F(StoreOnS3rver, PutThenGetGivesBackTheSameBytes) {
  Store store = NewStore();
  // Larger than the read-ahead, so that the download pauses and resumes.
  for (size_t size : {size_t{0}, size_t{1}, size_t{3} << 20}) {
    // Sizes 0, 1 and 3 MiB (3 << 20 = 3145728 bytes).
    Bytes body = RandomBytes(size);
    MemoryReader in(body);
    std::string key = "/uploads/size" + std::to_string(size);
    ASSERT_TRUE(store.Put("bucket", key, in, body.size(), "application/octet-stream", "private"));
    auto reader = store.Get("bucket", key);
    ASSERT_TRUE(reader) << reader.error().text;
    // Small reads, to cross buffer boundaries.
    Bytes got;
    // 7777 does not divide 3145728, so reads end at odd offsets, and the last read is short.
    char buf[7777];
    for (;;) {
      auto n = (*reader)->Read(buf);
      ASSERT_TRUE(n) << n.error().text;
      // A read that returns 0 bytes marks the end of the object.
      if (*n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body);
    (*reader)->Close();
  }
}

TEST_F(StoreOnS3rver, ClosingADownloadEarlyEndsIt) {
  Store store = NewStore();
  // 2 MiB, far more than the single 100-byte read, so most of the body is still unread when Close
  // is called.
  Bytes body = RandomBytes(2 << 20);
  MemoryReader in(body);
  ASSERT_TRUE(store.Put("bucket", "early", in, body.size(), "application/octet-stream", "private"));
  auto reader = store.Get("bucket", "early");
  ASSERT_TRUE(reader);
  char buf[100];
  ASSERT_TRUE((*reader)->Read(buf));
  (*reader)->Close();
  // After Close, Read reports the end (0 bytes) rather than an error.
  auto n = (*reader)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

// Whether the store holds a file for the key, complete or not: s3rver writes
// the body of a request into its file as it arrives.
bool StoreOnS3rver::Stored(const std::string& key) {
  // Matches by file name anywhere under the data directory. Key "short" matches a file named
  // "short._S3rver_object" in any bucket directory.
  for (const auto& e : std::filesystem::recursive_directory_iterator(server_path())) {
    if (e.path().filename() == key + "._S3rver_object") return true;
  }
  return false;
}

// s3rver keeps what arrived of a cut-off upload, and starts writing it only
// a moment later, after answering a delete that came at once: a failed
// upload must leave nothing, also once that moment has passed.
TEST_F(StoreOnS3rver, AnUploadThatEndsOrFailsEarlyFailsAndLeavesNothing) {
  Store store = NewStore();
  Bytes body = "short";
  MemoryReader in(body);
  // The declared length is 100, but the reader holds only 5 bytes. The error names both counts.
  auto st = store.Put("bucket", "short", in, 100, "application/octet-stream", "private");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "s3: the upload ended after 5 of 100 bytes");
  EXPECT_FALSE(Stored("short"));

  Bytes half = RandomBytes(50'000);
  for (int i = 0; i < 5; ++i) {
    MemoryReader part(half);
    std::string key = "half" + std::to_string(i);
    // The reader gives 50,000 bytes against 100,016 declared. This is repeated under five keys.
    st = store.Put("bucket", key, part, 100'016, "application/octet-stream", "private");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "s3: the upload ended after 50000 of 100016 bytes");
    EXPECT_FALSE(Stored(key)) << key;
  }

  FailingReader failing;
  // The reader's own error text comes back unchanged as the Put's error.
  st = store.Put("bucket", "failing", failing, 5000, "application/octet-stream", "private");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "disk on fire");
  EXPECT_FALSE(Stored("failing"));

  // Not a protocol period: the time s3rver takes to start on a request.
  std::this_thread::sleep_for(300ms);
  // The same keys are checked again once s3rver has had time to start writing.
  for (std::string key : {"short", "half0", "half4", "failing"}) EXPECT_FALSE(Stored(key)) << key;
}

TEST_F(StoreOnS3rver, DeletedAndMissingObjectsCannotBeRead) {
  Store store = NewStore();
  Bytes body = "gone soon";
  MemoryReader in(body);
  ASSERT_TRUE(store.Put("bucket", "/uploads/del", in, body.size(), "text/plain", "private"));
  ASSERT_TRUE(store.Delete("bucket", "/uploads/del"));
  auto got = store.Get("bucket", "/uploads/del");
  ASSERT_FALSE(got);
  // A Get of a deleted key fails with the server's NoSuchKey in the error text.
  EXPECT_NE(got.error().text.find("NoSuchKey"), std::string::npos) << got.error().text;
}

TEST_F(StoreOnS3rver, FailuresOfTheStoreAreReported) {
  Store wrong_key = NewStore("NOT-THE-KEY");
  Bytes body = "x";
  MemoryReader in(body);
  auto st = wrong_key.Put("bucket", "k", in, 1, "text/plain", "private");
  ASSERT_FALSE(st);
  // A wrong access key is refused with HTTP status 403.
  EXPECT_NE(st.error().text.find("status 403"), std::string::npos) << st.error().text;

  Store store = NewStore();
  // Rewinds so the second Put reads the body from its start again.
  in.Rewind();
  st = store.Put("no-such-bucket", "k", in, 1, "text/plain", "private");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text.find("NoSuchBucket"), std::string::npos) << st.error().text;

  // Both calls must fail against this endpoint. The timeout bounds how long each may wait.
  Store nobody("http://127.0.0.1:1", "us-east-1", {"a", "b", ""});
  nobody.timeout = 10s;
  EXPECT_FALSE(nobody.Get("bucket", "k"));
  EXPECT_FALSE(nobody.Delete("bucket", "k"));
}

}  // namespace
}  // namespace orvella::s3
