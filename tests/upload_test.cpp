// The "/realtime" channel with an identity: the back end's sites served in
// this process on a free loopback port, a real tracker, a real dispatcher on
// PostgreSQL and s3rver (testing/server_programs.h), and a stand-in product
// web API that offers those two as providers. The browser is Beast's
// WebSocket client; attachments come back through the data site.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/models/json_records.h"
#include "app/models/store.h"
#include "app/controllers/realtime.h"
#include "app/controllers/realtime_upload.h"
#include "app/server.h"
#include "app/settings.h"
#include "lib/base/bytes.h"
#include "lib/base/clock.h"
#include "lib/http/http.h"
#include "lib/json/json.h"
#include "lib/net/tcp.h"
#include "router/router.h"
#include "tarnpost/crypto/crypto.h"
#include "tarnpost/identity/identity.h"
#include "testing/backend.h"
#include "testing/child_process.h"
#include "testing/http_stand_in.h"
#include "testing/provider_api.h"
#include "testing/served_sites.h"
#include "testing/server_programs.h"
#include "testing/ws_client.h"

namespace orvella::app {
namespace {

namespace fs = std::filesystem;
using json::Json;
using s3::testing::TempDir;
using namespace std::chrono_literals;

class RealtimeEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name and DispatcherOptions() go to the helper, so a subclass can change how
    // the dispatcher is started without repeating this setup.
    auto servers = e2e::StartProviderServers(dir_.path(), "rttracker", DispatcherOptions());
    ASSERT_TRUE(servers) << servers.error().text;
    tracker_ = std::move(servers->tracker);
    dispatcher_ = std::move(servers->dispatcher);
    api_ = std::move(servers->api.server);

    // The sites are reached on a free loopback port, not 7776. Call picks a site only through the
    // Host header, which carries this 7776, as in "api.orvella:7776" and "data.orvella:7776".
    auto s = std::make_shared<Server>(MakeServer(7776));
    s->ProductAPI = api_->URL();
    s->Tracker = tracker_->Url();
    s->DataDirectory = (dir_.path() / "data").string();
    // The directory must exist before OpenSettings creates settings.db inside it.
    fs::create_directories(s->DataDirectory);
    auto store = OpenSettings((dir_.path() / "data" / "settings.db").string());
    ASSERT_TRUE(store) << store.error().text;
    s->Settings = *store;
    // Kept as a handle of its own so a test can rewrite the identity table directly with SQL, as
    // the concurrency test does.
    store_ = *store;
    auto sites = testing::ServedSites::Start(s);
    ASSERT_TRUE(sites) << sites.error().text;
    sites_ = std::move(*sites);

    // An identity of the dispatcher, made as the browser makes it.
    name_ = "up" + std::to_string(getpid());
    // Expected as the "user" of uploaded files and used as a private message's recipient.
    alias_ = name_ + "@" + tracker_->Url();
    // Server and tracker ids come from the sites' own provider lists. If either lookup fails,
    // ProviderId yields "" and the status check below reports the failure.
    auto made = Call("/identity/new", Json{{"first", "Una"},
                                           {"server", ProviderId("/servers")},
                                           {"tracker", ProviderId("/trackers")},
                                           {"alias", name_}}
                                          .dump());
    ASSERT_TRUE(made) << made.error().text;
    ASSERT_EQ(made->status, 200) << made->body;
    auto current = Call("/identity/current", "", "GET");
    ASSERT_TRUE(current);
    // Tests name the uploader as an upload recipient by this value. The unknown-recipient case
    // uses a 48-character string of the same length.
    fingerprint_ = json::Parse(std::string(current->body))->value("Fingerprint", "");
    ASSERT_EQ(fingerprint_.size(), 48u);
  }

  // How the dispatcher is started.
  virtual e2e::DispatcherProgram::Options DispatcherOptions() { return {}; }

  // Upload and connection tasks finish asynchronously after the browser closes. The loop polls the
  // global counters every 1 ms for up to 60 s before the checks, so slow shutdown is not reported
  // as a leak. The checks come before sites_.reset(), so anything left running is reported, not
  // torn down silently.
  void TearDown() override {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((controllers::RealtimeConnections() > 0 || controllers::RealtimeUploads() > 0) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(controllers::RealtimeConnections(), 0u) << "a connection's tasks never ended";
    EXPECT_EQ(controllers::RealtimeUploads(), 0u) << "an upload's tasks never ended";
    sites_.reset();
  }

  // A request to one of the sites, as the browser sends it.
  Result<http::Response> Call(const std::string& path, const std::string& body = "",
                              const std::string& method = "POST",
                              const std::string& host = "api.orvella:7776") {
    // Every site listens on the same loopback port. The Host header decides which site answers, so
    // the same function reaches the API site (the default) and the data site.
    http::Request r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(sites_->Port()) + path;
    r.headers = {{"Host", host}, {"Content-Type", "application/json"}};
    r.body = body;
    r.timeout_ms = 60'000;
    r.max_reply_bytes = 0;
    return http::Do(r);
  }
  // Returns the first id in a provider list such as "/servers", or "" when there is none.
  std::string ProviderId(const std::string& list) {
    return e2e::FirstProviderId(sites_->Address(), list).value_or("");
  }
  // Posts a message through the API site. An empty recipient list makes it public. Otherwise each
  // alias becomes a recipient profile whose only non-empty field is the alias. A transport error
  // propagates through ORV_TRY. A non-200 reply becomes a failure carrying the reply body.
  Status Publish(const std::string& name, const std::vector<std::string>& to,
                 const std::string& body) {
    models::JSONMessage m;
    m.Name = name;
    m.Date = models::Time::Unix(UnixNow());
    m.Public = to.empty();
    if (!to.empty()) {
      m.To.emplace();
      for (const auto& alias : to)
        m.To->push_back(
            std::make_shared<models::JSONProfile>(models::JSONProfile{"", "", alias, ""}));
    }
    m.Components.emplace();
    (*m.Components)["body"] =
        std::make_shared<models::JSONComponent>(models::JSONComponent{{}, body});
    auto j = ORV_TRY(models::ToJSON(m));
    auto r = ORV_TRY(Call("/messages/new", j.dump()));
    if (r.status != 200) return Fail(std::string(r.body));
    return Ok();
  }

  // The frames up to and including the first one of type last (or an
  // upload event of another upload's id, which no test expects).
  static std::vector<Json> ReadUntil(testing::Browser& b, const std::string& last) {
    // Collects frames with no count limit. It stops at the first frame of type last, or at any
    // frame that is not a JSON object. Callers then check frames.back(), so an unexpected frame
    // fails an assertion instead of looping forever.
    std::vector<Json> frames;
    while (true) {
      frames.push_back(b.ReadJSON());
      if (!frames.back().is_object() || frames.back()["type"] == last) return frames;
    }
  }

  TempDir dir_;
  std::unique_ptr<e2e::TrackerProgram> tracker_;
  std::unique_ptr<e2e::DispatcherProgram> dispatcher_;
  std::unique_ptr<http::testing::StandIn> api_;
  std::unique_ptr<testing::ServedSites> sites_;
  std::shared_ptr<models::Store> store_;
  std::string name_, alias_, fingerprint_;
};

// Both messages must first appear in the HTTP listing. The WebSocket "startup" must then push
// every listed name as a "message" frame before the single "initDone" frame.
TEST_F(RealtimeEndToEnd, StartupPushesEveryKnownMessageBeforeInitDone) {
  ASSERT_TRUE(Publish("m-public", {}, "to everyone"));
  ASSERT_TRUE(Publish("m-private", {alias_}, "to myself"));
  auto listed = Call("/messages", "", "GET");
  ASSERT_TRUE(listed);
  auto known = json::Parse(std::string(listed->body));
  ASSERT_TRUE(known && known->is_array()) << std::string(listed->body);
  // Multisets tolerate duplicate names. The check is only that each listed name was pushed at
  // least once.
  std::multiset<std::string> names;
  for (const Json& m : *known) names.insert(m.value("name", ""));
  ASSERT_TRUE(names.contains("m-public") && names.contains("m-private")) << known->dump();

  auto b = testing::Browser::Connect(sites_->Port());
  b->Send("startup", nullptr);
  std::vector<Json> frames = ReadUntil(*b, "initDone");
  ASSERT_EQ(frames.back(), Json({{"data", nullptr}, {"type", "initDone"}})) << frames.back();
  std::multiset<std::string> pushed;
  // The last frame is initDone and was checked above. Every frame before it must be a message.
  for (size_t i = 0; i + 1 < frames.size(); ++i) {
    ASSERT_EQ(frames[i]["type"], "message") << frames[i];
    pushed.insert(frames[i]["data"].value("name", ""));
  }
  for (const std::string& n : names) EXPECT_TRUE(pushed.contains(n)) << n;
  b->Close();
}

// Checks the full success path. There is an "uploadingFile" frame, then non-decreasing
// "uploadProgress" frames, then one "uploadedFile" frame. That frame names the stored file, and
// the data site serves it back byte for byte with correct headers.
TEST_F(RealtimeEndToEnd, AnUploadReportsItsProgressThenItsAddressOnTheDataSite) {
  // 20 MiB of bytes that differ from block to block.
  std::string content(20u << 20, '\0');
  // A fixed-seed linear congruential generator keeps the 20,971,520 bytes (20 << 20) reproducible.
  // Taking the top byte of each state avoids the short cycles of its low bits.
  uint32_t x = 12345;
  for (char& c : content) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  // UTF-8 letters and double quotes in the name exercise both forms of Content-Disposition checked
  // below.
  const std::string file_name = "r\xc3\xa9sum\xc3\xa9 \"1\".bin";
  const fs::path file = dir_.path() / file_name;
  s3::testing::WriteFile(file, content);

  auto b = testing::Browser::Connect(sites_->Port());
  b->Send("uploadFile", {{"id", "up-1"},
                         {"filename", file.string()},
                         {"to", Json::array()},
                         {"type", "application/octet-stream"},
                         {"name", "files/big"}});
  std::vector<Json> frames = ReadUntil(*b, "uploadedFile");
  // At least the opening uploadingFile and the closing uploadedFile must be present. Zero progress
  // frames is accepted.
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames.front(), Json({{"data", {{"id", "up-1"}}}, {"type", "uploadingFile"}}));
  double last = 0;
  for (size_t i = 1; i + 1 < frames.size(); ++i) {
    ASSERT_EQ(frames[i]["type"], "uploadProgress") << frames[i];
    EXPECT_EQ(frames[i]["data"]["id"], "up-1");
    double p = frames[i]["data"]["progress"].get<double>();
    EXPECT_GE(p, last) << "progress went back";
    EXPECT_LE(p, 1.0);
    last = p;
  }
  const Json done = frames.back()["data"];
  ASSERT_EQ(frames.back()["type"], "uploadedFile") << frames.back();
  tarnpost::crypto::Sha256Stream digest;
  digest.Update(content);
  // The stored name is the requested name, a colon and the hex SHA-256 of the content. Identical
  // content under the same name therefore gets the same address.
  const std::string stored = "files/big:" + HexEncode(digest.Digest());
  EXPECT_EQ(done, Json({{"id", "up-1"},
                        {"name", stored},
                        {"user", alias_},
                        {"url", "http://data.orvella:7776/" + alias_ + "/" + stored}}));
  // Exactly one outcome: the next frame answers the next request.
  b->Send("hello", nullptr);
  // If the upload had pushed anything after uploadedFile, that frame would be read here instead of
  // the reply to "hello".
  EXPECT_EQ(b->ReadJSON(), Json({{"data", nullptr}, {"type", "gotIt"}}));

  // The data site serves it byte for byte.
  const std::string url = done.value("url", "");
  const std::string prefix = "http://data.orvella:7776";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  // The URL's host part is stripped and sent as the Host header, since the data site is reached on
  // the loopback port.
  auto got = Call(url.substr(prefix.size()), "", "GET", "data.orvella:7776");
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body.size(), content.size());
  // Compared with == instead of EXPECT_EQ, so a mismatch does not print both 20 MiB strings.
  EXPECT_TRUE(got->body == content);
  EXPECT_EQ(got->Get("Content-Length"), std::to_string(content.size()));
  // The plain filename parameter drops the accents and backslash-escapes the quotes. filename*
  // carries the exact UTF-8 name percent-encoded.
  EXPECT_EQ(got->Get("Content-Disposition"),
            "attachment; filename=\"resume \\\"1\\\".bin\"; "
            "filename*=UTF-8''r%C3%A9sum%C3%A9%20%221%22.bin");

  // A browser that goes during an upload leaves nothing of it waiting
  // (TearDown checks that its tasks end).
  b->Send("uploadFile", {{"id", "up-2"},
                         {"filename", file.string()},
                         {"to", Json::array()},
                         {"type", ""},
                         {"name", "files/again"}});
  // Closing right after uploadingFile leaves a second 20 MiB upload in flight. TearDown then
  // checks that its tasks still end.
  EXPECT_EQ(b->ReadJSON(), Json({{"data", {{"id", "up-2"}}}, {"type", "uploadingFile"}}));
  b->Close();
}

// Each case must yield exactly one uploadingFile and one uploadError for the same id, with no
// uploadedFile. The trailing hello/gotIt exchange proves nothing else was pushed. The id "f-1" is
// reused, which works only because the earlier upload with that id has already finished.
TEST_F(RealtimeEndToEnd, AFailedUploadPushesOneErrorAndNoAddress) {
  const fs::path file = dir_.path() / "small.txt";
  s3::testing::WriteFile(file, "small");
  struct Case {
    const char* name;
    Json data;
    std::string error_start;
  };
  // An empty error_start accepts any error text, because starts_with("") always holds. Only the
  // missing-file case pins a prefix.
  const Case cases[] = {
      // No tracker knows the recipient, so there is no key to encrypt for.
      {"an unknown recipient",
       {{"id", "f-1"},
        {"filename", file.string()},
        {"to", Json::array({std::string(48, '7')})},
        {"type", "text/plain"},
        {"name", "files/f"}},
       ""},
      {"no such file",
       {{"id", "f-1"},
        {"filename", (dir_.path() / "none").string()},
        {"to", Json::array()},
        {"type", "text/plain"},
        {"name", "files/f"}},
       "open "},
  };
  auto b = testing::Browser::Connect(sites_->Port());
  for (const Case& c : cases) {
    b->Send("uploadFile", c.data);
    EXPECT_EQ(b->ReadJSON(), Json({{"data", {{"id", "f-1"}}}, {"type", "uploadingFile"}}))
        << c.name;
    Json e = b->ReadJSON();
    EXPECT_EQ(e["type"], "uploadError") << c.name << e;
    EXPECT_EQ(e["data"]["id"], "f-1") << c.name;
    EXPECT_TRUE(e["data"].value("error", "").starts_with(c.error_start)) << c.name << e;
    b->Send("hello", nullptr);
    EXPECT_EQ(b->ReadJSON(), Json({{"data", nullptr}, {"type", "gotIt"}})) << c.name;
  }
  b->Close();
}

// The data site returns the plaintext, so the server-side decryption for the uploader's own key
// must succeed.
TEST_F(RealtimeEndToEnd, AnUploadForARecipientIsEncryptedForItsKey) {
  // The browser names the recipient by fingerprint only; here it is the
  // uploader itself, so the data site can open the header for it.
  const fs::path file = dir_.path() / "note.txt";
  s3::testing::WriteFile(file, "for your eyes");
  auto b = testing::Browser::Connect(sites_->Port());
  b->Send("uploadFile", {{"id", "r-1"},
                         {"filename", file.string()},
                         {"to", Json::array({fingerprint_})},
                         {"type", "text/plain"},
                         {"name", "files/note"}});
  Json outcome;
  // Progress frames are skipped. Any object that is neither outcome is skipped too. A non-object
  // frame ends the loop and fails the assertion below.
  do {
    outcome = b->ReadJSON();
  } while (outcome.is_object() && outcome["type"] != "uploadedFile" &&
           outcome["type"] != "uploadError");
  ASSERT_EQ(outcome["type"], "uploadedFile") << outcome;
  const std::string url = outcome["data"].value("url", "");
  const std::string prefix = "http://data.orvella:7776";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  auto got = Call(url.substr(prefix.size()), "", "GET", "data.orvella:7776");
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "for your eyes");
  b->Close();
}

// Fills a connection with uploads that cannot finish, then checks that one more is refused at once
// with a fixed error.
TEST_F(RealtimeEndToEnd, AConnectionRunsALimitedNumberOfUploadsAtOnce) {
  // An account server that takes connections and never answers holds
  // every upload at its end, waiting for the reply.
  auto silent = net::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(silent) << silent.error().text;
  // Points the stored identity at the silent listener. Uploads started after this line use it,
  // while the sites keep running unchanged.
  ASSERT_TRUE(store_->NamedExec(
      R"(update identity set "server" = :server)",
      {{"server", sql::Value("127.0.0.1:" + std::to_string((*silent)->Port()))}}));
  const fs::path file = dir_.path() / "small.txt";
  s3::testing::WriteFile(file, "small");
  auto b = testing::Browser::Connect(sites_->Port());
  // The next frame that is not a running upload's progress.
  auto next = [&] {
    Json f = b->ReadJSON();
    while (f.is_object() && f["type"] == "uploadProgress") f = b->ReadJSON();
    return f;
  };
  auto upload = [&](const std::string& id) {
    b->Send("uploadFile", {{"id", id},
                           {"filename", file.string()},
                           {"to", Json::array()},
                           {"type", ""},
                           {"name", "files/" + id}});
  };
  // Each upload up to the limit is accepted. The next() helper skips the progress frames of
  // uploads already running.
  for (int i = 0; i < controllers::kMaxUploadsPerConnection; ++i) {
    const std::string id = "u" + std::to_string(i);
    upload(id);
    EXPECT_EQ(next(), Json({{"data", {{"id", id}}}, {"type", "uploadingFile"}}));
  }
  upload("one-more");
  // The refusal carries the new id and comes straight after the request, without a preceding
  // uploadingFile.
  EXPECT_EQ(next(), Json({{"data", {{"id", "one-more"}, {"error", "Too many uploads at once."}}},
                          {"type", "uploadError"}}));
  b->Close();
  // Its waiting connections are reset: the uploads end (TearDown checks).
  silent->reset();
}

// A dispatcher that keeps at most 256 KiB for each account.
class UploadsOfAFullAccount : public RealtimeEndToEnd {
 protected:
  // "256K" is 262,144 bytes, the bound the error text below must quote.
  e2e::DispatcherProgram::Options DispatcherOptions() override {
    return {.flags = {"--account-bytes", "256K"}};
  }
};

TEST_F(UploadsOfAFullAccount, AnUploadPastTheAccountsBoundIsRefusedWithTheReason) {
  auto file = [&](const std::string& name, size_t size) {
    const fs::path path = dir_.path() / name;
    s3::testing::WriteFile(path, std::string(size, 'z'));
    return path.string();
  };
  auto b = testing::Browser::Connect(sites_->Port());
  // The outcome of one upload: "uploadedFile" or "uploadError".
  auto upload = [&](const std::string& id, const std::string& path) {
    b->Send("uploadFile", {{"id", id},
                           {"filename", path},
                           {"to", Json::array()},
                           {"type", "application/octet-stream"},
                           {"name", "files/" + id}});
    Json f;
    do {
      f = b->ReadJSON();
    } while (f.is_object() && f["type"] != "uploadedFile" && f["type"] != "uploadError");
    return f;
  };
  // 100,000 bytes fit under 262,144.
  Json first = upload("fits", file("a.bin", 100'000));
  ASSERT_EQ(first["type"], "uploadedFile") << first;

  // 100,000 + 200,000 = 300,000 exceeds 262,144, so the dispatcher refuses this upload with an
  // error code and a reason that names the bound.
  Json refused = upload("too-much", file("b.bin", 200'000));
  ASSERT_EQ(refused["type"], "uploadError") << refused;
  EXPECT_EQ(refused["data"]["id"], "too-much");
  const std::string why = refused["data"].value("error", "");
  EXPECT_TRUE(why.starts_with("TPError 6: The account's storage is full: it holds ")) << why;
  EXPECT_NE(why.find("of its 262144 bytes"), std::string::npos) << why;

  // Refused however long it is: past what the dispatcher reads off a
  // refused stream, the back end finds the reason when its write fails.
  Json long_refused = upload("far-too-much", file("d.bin", 24u << 20));
  ASSERT_EQ(long_refused["type"], "uploadError") << long_refused;
  EXPECT_TRUE(long_refused["data"]
                  .value("error", "")
                  .starts_with("TPError 6: The account's storage is full: it holds "))
      << long_refused;

  // The refused uploads took nothing: what still fits is stored.
  Json later = upload("still-fits", file("c.bin", 50'000));
  EXPECT_EQ(later["type"], "uploadedFile") << later;
  b->Close();
}

}  // namespace
}  // namespace orvella::app
