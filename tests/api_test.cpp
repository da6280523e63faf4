// The JSON API end to end: two real orvella back ends (one on 127.0.0.1:7776,
// one on 127.0.0.2:7776, each with its own data directory) driven over HTTP
// the way the browser client drives them, against a real tracker, a real
// dispatcher on PostgreSQL and s3rver (testing/server_programs.h), and a
// stand-in product web API that offers that dispatcher and that tracker as
// providers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/models/json_records.h"
#include "dap/client.h"
#include "lib/base/bytes.h"
#include "lib/base/clock.h"
#include "lib/http/http.h"
#include "lib/json/json.h"
#include "lib/net/tcp.h"
#include "lib/s3/s3.h"
#include "lib/sql/sql.h"
#include "router/router.h"
#include "tarnpost/crypto/crypto.h"
#include "tarnpost/identity/identity.h"
#include "tarnpost/tracker/client.h"
#include "testing/backend.h"
#include "testing/data_author.h"
#include "testing/http_stand_in.h"
#include "testing/provider_api.h"
#include "testing/s3rver.h"
#include "testing/server_programs.h"

namespace {

namespace fs = std::filesystem;
namespace models = orvella::models;
using namespace std::chrono_literals;
using orvella::e2e::Backend;
using orvella::e2e::Eventually;
using orvella::e2e::Reply;
using orvella::json::Json;
using orvella::s3::testing::TempDir;

// A message record as the browser sends it.
Json Letter(const std::string& name, const std::vector<std::string>& to,
            const std::map<std::string, std::string>& parts) {
  // The date is whole Unix seconds, so two letters built within the same second get equal dates.
  models::JSONMessage m;
  m.Name = name;
  m.Date = models::Time::Unix(orvella::UnixNow());
  // A letter is public exactly when it has no recipients. Each recipient becomes a profile with
  // only the alias, in the third place, filled.
  m.Public = to.empty();
  if (!to.empty()) {
    // To stays unset for a public letter, and is emplaced only when there is at least one alias to
    // add.
    m.To.emplace();
    for (const auto& alias : to)
      m.To->push_back(
          std::make_shared<models::JSONProfile>(models::JSONProfile{"", "", alias, ""}));
  }
  // Components is emplaced even when parts is empty. Each value goes into the component's second
  // member, which Part later reads back under "string".
  m.Components.emplace();
  for (const auto& [k, v] : parts)
    (*m.Components)[k] = std::make_shared<models::JSONComponent>(models::JSONComponent{{}, v});
  // A failed conversion is recorded as a test failure, but an empty Json is returned so the caller
  // still sends a request and the test goes on.
  auto j = models::ToJSON(m);
  EXPECT_TRUE(j);
  return j ? *j : Json();
}

// The first message of a list matching pred, or null.
template <typename P>
Json Find(const Json& list, P pred) {
  // A failed call can yield an error object or null. That gives null here instead of throwing, so
  // Eventually loops simply poll again.
  if (!list.is_array()) return nullptr;
  for (const auto& m : list)
    if (pred(m)) return m;
  return nullptr;
}

std::string Part(const Json& m, const std::string& name) {
  if (!m.is_object() || !m["components"].is_object() || !m["components"].contains(name)) return "";
  return m["components"][name].value("string", "");
}

class ApiEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both addresses are probed first. If either port is taken, the test is skipped instead of
    // failing, since every back end here needs that fixed port.
    for (const char* ip : {"127.0.0.1", "127.0.0.2"}) {
      if (!orvella::net::Listener::Listen(ip, 7776)) GTEST_SKIP() << ip << ":7776 is in use";
    }
    auto servers = orvella::e2e::StartProviderServers(dir_.path(), "apitracker");
    // A fatal failure in SetUp stops gtest from running the test body.
    ASSERT_TRUE(servers) << servers.error().text;
    // The programs are moved out of the local result so they live as long as the fixture.
    tracker_ = std::move(servers->tracker);
    tracker_url_ = tracker_->Url();
    dispatcher_ = std::move(servers->dispatcher);
    // The identity's "Server" field is later compared with this location.
    dispatcher_url_ = dispatcher_->Location();
    // The dispatcher's keys, as the product's provider list gives them.
    dispatcher_alias_ = servers->api.dispatcher_alias;
    dispatcher_address_ = servers->api.dispatcher;
    // The address's string form is the fingerprint that an identity's "ServerFingerprint" and the
    // "TX" lookup must both match.
    dispatcher_fingerprint_ = servers->api.dispatcher->String();
    api_ = std::move(servers->api.server);
  }

  // A back end of its own at ip:7776, on the provider lists and the tracker.
  Backend::Options At(const std::string& ip) const {
    return {.program = ORVELLA_BIN,
            .listen = ip + ":7776",
            .env = {{"ORVAPI", api_->URL()}, {"ORVTRACKER", tracker_url_}}};
  }

  // An identity "Bob" registered as name with the offered server and tracker.
  Reply NewBob(Backend& b, const std::string& name) {
    // Takes the first server and tracker that b's provider lists offer.
    return b.CallJSON("/identity/new", Json{{"first", "Bob"},
                                            {"server", ProviderId(b, "/servers")},
                                            {"tracker", ProviderId(b, "/trackers")},
                                            {"alias", name}});
  }

  // On failure the test is marked failed and "" is returned. A call made with that id then fails,
  // much as the bad_server case does.
  std::string ProviderId(Backend& b, const std::string& list) {
    auto id = b.FirstProviderId(list);
    EXPECT_TRUE(id) << id.error().text;
    return id.value_or("");
  }

  TempDir dir_;
  std::unique_ptr<orvella::e2e::TrackerProgram> tracker_;
  std::unique_ptr<orvella::e2e::DispatcherProgram> dispatcher_;
  std::unique_ptr<orvella::http::testing::StandIn> api_;
  std::string tracker_url_, dispatcher_url_, dispatcher_alias_, dispatcher_fingerprint_;
  std::shared_ptr<const tarnpost::identity::Address> dispatcher_address_;
};

TEST_F(ApiEndToEnd, TwoBackEndsCreateIdentitiesPublishAndExchangeMessages) {
  Backend a(At("127.0.0.1"));
  Backend b(At("127.0.0.2"));
  ASSERT_TRUE(b.Start()) << b.Output();
  ASSERT_TRUE(a.Start()) << a.Output();

  // Both ids come from b's lists. A uses the same ones, so both identities share one dispatcher
  // and one tracker.
  const std::string server_id = ProviderId(b, "/servers");
  const std::string tracker_id = ProviderId(b, "/trackers");
  ASSERT_FALSE(server_id.empty());
  ASSERT_FALSE(tracker_id.empty());
  // The process id makes names that differ between test processes.
  const std::string b_name = "bob" + std::to_string(getpid());
  const std::string a_name = "alice" + std::to_string(getpid());
  // Aliases have the form name@tracker URL, and this is how they are looked up through the
  // tracker.
  const std::string b_alias = b_name + "@" + tracker_url_;
  const std::string a_alias = a_name + "@" + tracker_url_;

  // Nothing exists yet.
  EXPECT_EQ(a.Call("/identity", "", "GET").body, "[]");
  // Before any identity exists, the current-identity route answers 422 with this fixed text.
  Reply none = a.Call("/identity/current", "", "GET");
  EXPECT_EQ(none.status, 422);
  EXPECT_EQ(none.body, "Cannot fufill current identity request before creating an identity.");
  // An unknown server id is rejected with 500 and its own text.
  Reply bad_server = a.CallJSON(
      "/identity/new", Json{{"server", "nobody"}, {"tracker", tracker_id}, {"alias", "x"}});
  EXPECT_EQ(bad_server.status, 500);
  EXPECT_EQ(bad_server.body, "Couldn't get server for id.");
  Reply bad_tracker = a.CallJSON(
      "/identity/new",
      Json{{"first", "Nobody"}, {"server", server_id}, {"tracker", "nowhere"}, {"alias", "x"}});
  EXPECT_EQ(bad_tracker.status, 500);
  EXPECT_EQ(bad_tracker.body, "Couldn't get tracker for id.");
  // Neither failed creation left an identity behind.
  EXPECT_EQ(a.Call("/identity", "", "GET").body, "[]");

  // B: an identity registered on the dispatcher and on the tracker, then its profile.
  Reply made = b.CallJSON("/identity/new", Json{{"first", "Bob"},
                                                {"last", "Bee"},
                                                {"server", server_id},
                                                {"tracker", tracker_id},
                                                {"alias", b_name},
                                                {"nickname", "bob"}});
  ASSERT_EQ(made.status, 200) << made.body << b.Output();
  EXPECT_EQ(made.body, R"({"error":false})");
  Json b_id = b.Call("/identity/current", "", "GET").json();
  const std::string b_fp = b_id.value("Fingerprint", "");
  // A fingerprint here is 48 characters long. Later checks compare fingerprints against this one.
  ASSERT_EQ(b_fp.size(), 48u) << b_id.dump();
  EXPECT_EQ(b_id.value("Server", ""), dispatcher_url_);
  EXPECT_EQ(b_id.value("ServerFingerprint", ""), dispatcher_fingerprint_);
  EXPECT_EQ(b_id.value("Nickname", ""), "bob");
  {
    // The tracker sends a "TX" lookup of B to the dispatcher.
    auto me = tarnpost::identity::CreateIdentity();
    ASSERT_TRUE(me);
    orvella::router::Router r;
    r.Origin = *me;
    r.TrackerList = {tracker_url_};
    // The lookup reads the "TX" entry of B's registration and resolves it to the dispatcher's
    // address, whose string must be the dispatcher fingerprint.
    auto tx = r.LookupAlias(b_alias, "TX");
    ASSERT_TRUE(tx) << tx.error().text;
    EXPECT_EQ((*tx)->String(), dispatcher_fingerprint_);
  }

  // A fresh identity has no published profile, so the route answers 422.
  Reply no_profile = b.Call("/profile/current", "", "GET");
  EXPECT_EQ(no_profile.status, 422);
  EXPECT_EQ(no_profile.body, "No profile to load yet.");
  Json profile = {{"name", "Bob Bee"}, {"image", "http://img.example/b.png"}, {"description", "B"}};
  Reply published = b.CallJSON("/profile/update", profile);
  EXPECT_EQ(published.status, 200) << b.Output();
  EXPECT_EQ(published.body, "Successfully updated profile.");
  // The current profile comes back equal to the JSON that was sent.
  EXPECT_EQ(b.Call("/profile/current", "", "GET").json(), profile);

  // A: its own identity, then a private message to B and a public one.
  ASSERT_EQ(a.CallJSON("/identity/new", Json{{"first", "Alice"},
                                             {"server", server_id},
                                             {"tracker", tracker_id},
                                             {"alias", a_name},
                                             {"nickname", "alice"}})
                .status,
            200)
      << a.Output();
  // Fetching the fingerprint also confirms that A's creation made A the current identity.
  const std::string a_fp = a.Call("/identity/current", "", "GET").json().value("Fingerprint", "");
  ASSERT_EQ(a_fp.size(), 48u);
  // A follows B: the contact comes back with B's published profile.
  Json contact = a.CallJSON("/contacts/add",
                            Json{{"address", b_alias}, {"follow", true}, {"list", Json::array()}})
                     .json();
  // The contact's profile uses "avatar" where the update used "image", and it carries B's
  // fingerprint.
  ASSERT_TRUE(contact["profile"].is_object()) << contact.dump() << a.Output();
  EXPECT_EQ(contact["profile"].value("name", ""), "Bob Bee");
  EXPECT_EQ(contact["profile"].value("avatar", ""), "http://img.example/b.png");
  EXPECT_EQ(contact["profile"].value("fingerprint", ""), b_fp);
  Json contacts = a.Call("/contacts", "", "GET").json();
  ASSERT_EQ(contacts.size(), 1u) << contacts.dump();
  // "subscribed" reflects the follow flag that was sent.
  EXPECT_EQ(contacts[0]["addresses"][0].value("alias", ""), b_alias);
  EXPECT_TRUE(contacts[0]["addresses"][0].value("subscribed", false));
  EXPECT_EQ(contacts[0]["profile"].value("name", ""), "Bob Bee");
  Reply sent =
      a.CallJSON("/messages/new", Letter("a-private", {b_alias}, {{"body", "private hello"}}));
  ASSERT_EQ(sent.status, 200) << sent.body << a.Output();
  EXPECT_EQ(sent.body, "Done!");
  std::this_thread::sleep_for(1100ms);  // a later date for the public message
  ASSERT_EQ(
      a.CallJSON("/messages/new", Letter("a-public", {}, {{"body", "public hello"}, {"x", "1"}}))
          .body,
      "Done!");

  // A's own sent messages, newest first.
  Json a_self = a.CallJSON("/messages", Json{{"self", true}}).json();
  ASSERT_TRUE(a_self.is_array()) << a_self.dump();
  // Only A's two letters are listed. With newest first, the public letter is in front because it
  // is dated at least one second later.
  ASSERT_EQ(a_self.size(), 2u);
  EXPECT_TRUE(a_self[0]["public"].get<bool>());
  const std::string public_name = a_self[0].value("name", "");
  EXPECT_EQ(public_name, "a-public");

  // B: B follows A and writes to A, then sees A's private and public
  // messages beside its own.
  EXPECT_EQ(b.CallJSON("/contacts/add",
                       Json{{"address", a_alias}, {"follow", true}, {"list", Json::array()}})
                .status,
            200);
  // B writes to A, so its own letter shows up in B's list with "self" set.
  ASSERT_EQ(b.CallJSON("/messages/new", Letter("b-private", {a_alias}, {{"body", "hi back"}})).body,
            "Done!");
  // Delivery from A's server to B is asynchronous, so the list is polled until it arrives. b_all
  // keeps the last answer for the failure message.
  Json b_all;
  EXPECT_TRUE(Eventually([&] {
    b_all = b.Call("/messages", "", "GET").json();
    return !Find(b_all, [&](const Json& m) {
              return Part(m, "body") == "private hello";
            }).is_null();
  })) << b_all.dump()
      << b.Output();
  EXPECT_TRUE(Eventually([&] {
    b_all = b.Call("/messages", "", "GET").json();
    return !Find(b_all, [&](const Json& m) { return Part(m, "body") == "public hello"; }).is_null();
  })) << b_all.dump();
  // The public and private letters both name A's fingerprint as sender and differ only in
  // "public".
  Json pub = Find(b_all, [&](const Json& m) { return Part(m, "body") == "public hello"; });
  EXPECT_TRUE(pub.value("public", false));
  ASSERT_TRUE(pub["from"].is_object()) << pub.dump();
  EXPECT_EQ(pub["from"].value("fingerprint", ""), a_fp);
  Json got = Find(b_all, [&](const Json& m) { return Part(m, "body") == "private hello"; });
  EXPECT_FALSE(got.value("public", true));
  ASSERT_TRUE(got["from"].is_object()) << got.dump();
  EXPECT_EQ(got["from"].value("fingerprint", ""), a_fp);
  Json own = Find(b_all, [&](const Json& m) { return Part(m, "body") == "hi back"; });
  ASSERT_FALSE(own.is_null()) << b_all.dump();
  EXPECT_TRUE(own.value("self", false));
  // Newest first.
  for (size_t i = 1; i < b_all.size(); ++i) {
    // Adjacent dates must not increase. Equal seconds are allowed, since dates are whole seconds.
    auto d0 = models::ParseRFC3339(b_all[i - 1].value("date", ""));
    auto d1 = models::ParseRFC3339(b_all[i].value("date", ""));
    ASSERT_TRUE(d0 && d1);
    EXPECT_GE(d0->seconds, d1->seconds) << b_all.dump();
  }

  // B reads A's public message straight from A's server.
  Json one = b.CallJSON("/messages/get", Json{{"alias", a_alias}, {"name", public_name}}).json();
  // /messages/get fetches one message by alias and name from the author's server, not from B's own
  // list.
  EXPECT_EQ(Part(one, "body"), "public hello") << one.dump() << b.Output();
  // With since 0, /messages/at returns the author's public messages from the beginning.
  Json at = b.CallJSON("/messages/at", Json{{"alias", a_alias}, {"since", 0}}).json();
  EXPECT_FALSE(Find(at, [&](const Json& m) { return Part(m, "body") == "public hello"; }).is_null())
      << at.dump();

  // A replaces the public message's components; exactly the new ones remain,
  // and the server serves the new version.
  Json update = Letter(public_name, {}, {{"body", "public hello, edited"}});
  // An update with an existing name replaces the whole set of components.
  Reply updated = a.CallJSON("/messages/update", update);
  EXPECT_EQ(updated.status, 200) << updated.body << a.Output();
  EXPECT_EQ(updated.body, "OK");
  Json edited = Find(a.CallJSON("/messages", Json{{"self", true}}).json(),
                     [&](const Json& m) { return m.value("name", "") == public_name; });
  ASSERT_TRUE(edited["components"].is_object()) << edited.dump();
  // Exactly one component remains, so "x" from the first version was dropped, not kept alongside
  // the new body.
  EXPECT_EQ(edited["components"].size(), 1u) << edited.dump();
  EXPECT_EQ(Part(edited, "body"), "public hello, edited");
  one = b.CallJSON("/messages/get", Json{{"alias", a_alias}, {"name", public_name}}).json();
  EXPECT_EQ(Part(one, "body"), "public hello, edited") << one.dump();
  EXPECT_EQ(Part(one, "x"), "");
  // Updating a name that A never published answers 500.
  Json missing = Letter("no-such-message", {}, {{"body", "nothing"}});
  EXPECT_EQ(a.CallJSON("/messages/update", missing).status, 500);

  // Tiles and identities.
  EXPECT_EQ(a.Call("/tiles/update", R"(["mail","news"])").body, "OK");
  // The tiles read back as the exact array text that was sent.
  EXPECT_EQ(a.Call("/tiles/current", "", "GET").body, R"(["mail","news"])");
  // POST with a fingerprint selects the current identity. The GET and POST methods are the only
  // ones this route accepts.
  EXPECT_EQ(a.CallJSON("/identity/current", Json{{"fingerprint", a_fp}}).body,
            R"({"error":false})");
  Reply put = a.Call("/identity/current", "", "PUT");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body, "Method not allowed.");
  Json ids = a.Call("/identity", "", "GET").json();
  ASSERT_EQ(ids.size(), 1u) << ids.dump();
  // The single identity carries the Current flag.
  EXPECT_TRUE(ids[0].value("Current", false));

  // After a restart everything is still there.
  a.Stop();
  // A restart on the same data directory keeps the identity, tiles, both sent letters and the
  // contact.
  ASSERT_TRUE(a.Start()) << a.Output();
  EXPECT_EQ(a.Call("/identity/current", "", "GET").json().value("Fingerprint", ""), a_fp);
  EXPECT_EQ(a.Call("/tiles/current", "", "GET").body, R"(["mail","news"])");
  EXPECT_EQ(a.CallJSON("/messages", Json{{"self", true}}).json().size(), 2u);
  EXPECT_EQ(a.Call("/contacts", "", "GET").json().size(), 1u);

  // Removing the only identity leaves the identity list empty again.
  Reply removed = a.CallJSON("/identity/remove", Json{{"fingerprint", a_fp}});
  EXPECT_EQ(removed.body, R"({"error":false})");
  EXPECT_EQ(a.Call("/identity", "", "GET").body, "[]");
}

// The answers of the routes that cannot do their work, over HTTP.
// An attachment published by another user through the DAP client's upload,
// downloaded through B's data site byte for byte.
TEST_F(ApiEndToEnd, DataSiteStreamsAnAttachmentFromItsAuthorsServer) {
  // This test needs only one back end. The author is built directly with the DAP and tracker
  // clients.
  Backend b(At("127.0.0.1"));
  ASSERT_TRUE(b.Start()) << b.Output();
  const std::string b_name = "dbob" + std::to_string(getpid());
  const std::string b_alias = b_name + "@" + tracker_url_;
  // Requests go to the back end's port with the Host set to the data site, so they reach the data
  // routes instead of the JSON API. The long timeout covers the 3 MiB body.
  auto data = [&](const std::string& target) {
    orvella::http::Request r;
    r.url = "http://127.0.0.1:7776" + target;
    r.headers = {{"Host", "data.orvella:7776"}};
    r.timeout_ms = 60'000;
    return orvella::http::Do(r);
  };
  // Before any identity exists, the data site answers 422.
  auto none = data("/x/y");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 422);

  ASSERT_EQ(NewBob(b, b_name).status, 200) << b.Output();

  // The author: a user of the same dispatcher, known to the tracker.
  const std::string author_name = "dauthor" + std::to_string(getpid());
  const std::string author_alias = author_name + "@" + tracker_url_;
  // The author lives on the same dispatcher, so its Location is the dispatcher's URL.
  auto made = tarnpost::identity::CreateIdentity();
  ASSERT_TRUE(made);
  std::shared_ptr<tarnpost::identity::Identity> author = *made;
  author->SetLocation(dispatcher_url_);
  // The address is copied before the alias is set, so the object held by the identity is replaced
  // rather than changed in place.
  auto own = std::make_shared<tarnpost::identity::Address>(*author->Address);
  own->Alias = author_alias;
  author->Address = own;
  orvella::router::Router r;
  r.Origin = author;
  r.TrackerList = {tracker_url_};
  // The dispatcher's address is looked up by its alias and then copied with that alias attached,
  // for the DAP client.
  auto server = r.LookupAlias(dispatcher_alias_, "_");
  ASSERT_TRUE(server) << server.error().text;
  auto with_alias = std::make_shared<tarnpost::identity::Address>(**server);
  with_alias->Alias = dispatcher_alias_;
  auto client = orvella::dap::CreateClient(author, with_alias, 30s);
  // The author needs an account on the dispatcher before it can publish.
  ASSERT_TRUE(client.Register({{"name", author_name}}));
  tarnpost::tracker::Router t(tracker_url_, author);
  // The author's tracker registration carries the same "TX" entry shape as B's, pointing at the
  // dispatcher fingerprint, so B's back end can find the author's server.
  ASSERT_TRUE(
      t.Register(*author, author_name, {{"TX", {"TX", (*server)->String(), dispatcher_alias_}}}));
  // B's address, resolved through the tracker, is the one reader of the upload.
  auto reader = r.LookupAlias(b_alias, "_");
  ASSERT_TRUE(reader) << reader.error().text;

  // 3 MiB and a bit, so the body passes the server's read buffer many times.
  std::string content;
  // The loop stops once the size reaches (3 << 20) + 12345 = 3158073 bytes. The last number and
  // comma can go a little past that.
  for (int i = 0; content.size() < (3u << 20) + 12345; ++i)
    content += std::to_string(i * 7919) + ",";
  orvella::dap::MemorySource source(content);
  auto up = client.PublishDataMessage(source, {*reader}, "text/csv", "files/report",
                                      "r\xc3\xa9sum\xc3\xa9 \"1\"\r\n.csv");
  ASSERT_TRUE(up.status) << up.status.error().text << dispatcher_->Output();
  // The published name is the given name followed by a colon and a suffix. The data URL is the
  // author alias and this name.
  ASSERT_TRUE(up.name.starts_with("files/report:")) << up.name;

  auto got = data("/" + author_alias + "/" + up.name);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->status, 200) << b.Output();
  EXPECT_EQ(got->body.size(), content.size());
  // The body is compared whole, and its length is checked separately so a mismatch shows clearly.
  EXPECT_TRUE(got->body == content) << b.Output();
  EXPECT_EQ(got->Get("Content-Length"), std::to_string(content.size()));
  // In the plain filename, each non-ASCII letter becomes an ASCII one, quotes are
  // backslash-escaped and CR LF becomes two underscores. filename* carries the UTF-8 bytes
  // percent-encoded.
  EXPECT_EQ(got->Get("Content-Disposition"),
            "attachment; filename=\"resume \\\"1\\\"__.csv\"; "
            "filename*=UTF-8''r%C3%A9sum%C3%A9%20%221%22__.csv");
  // With intact data, the back end logs no warning.
  EXPECT_EQ(b.Output().find("Wait! That was totally not real!"), std::string::npos);

  {
    // Stored bytes changed behind the dispatcher's back: still delivered
    // whole, and only the log says so.
    auto db = orvella::sql::Open("postgres", dispatcher_->Database());
    ASSERT_TRUE(db) << db.error().text;
    // The row's path column is the object key in the dispatcher-uploads bucket.
    auto rows = (*db)->NamedQuery(R"(select "path" from orvella_data_msg where "name" = :name)",
                                  {{"name", orvella::sql::Value(up.name)}});
    ASSERT_TRUE(rows && (*rows)->Next());
    const std::string key = (*rows)->Row()[0].str();
    orvella::s3::Store store(
        dispatcher_->S3Endpoint(), "us-east-1",
        {orvella::s3::testing::S3rver::kAccessKey, orvella::s3::testing::S3rver::kSecretKey, ""});
    store.timeout = 60s;
    auto object = store.Get("dispatcher-uploads", key);
    ASSERT_TRUE(object) << object.error().text;
    auto stored = orvella::ReadAll(**object);
    ASSERT_TRUE(stored);
    // The reader is released before the same key is written again.
    object->reset();
    // Only the lowest bit of the last byte is flipped, so the size stays the same.
    stored->back() ^= 0x01;
    orvella::MemoryReader changed(*stored);
    ASSERT_TRUE(store.Put("dispatcher-uploads", key, changed, stored->size(),
                          "application/octet-stream", "private"));
    auto bad = data("/" + author_alias + "/" + up.name);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 200);
    ASSERT_EQ(bad->body.size(), content.size());
    std::string expected = content;
    expected.back() ^= 0x01;
    EXPECT_TRUE(bad->body == expected);
    // The log may lag behind the answer, so the warning line is polled for.
    EXPECT_TRUE(Eventually([&] {
      return b.Output().find("Wait! That was totally not real!") != std::string::npos;
    })) << b.Output();
  }

  // Without a file name there is no Content-Disposition.
  const std::string four = "tiny";
  orvella::dap::MemorySource small(four);
  // Empty content type and file name. The four bytes show that even a small upload is served with
  // an exact Content-Length.
  auto bare = client.PublishDataMessage(small, {*reader}, "", "bare", "");
  ASSERT_TRUE(bare.status) << bare.status.error().text;
  auto tiny = data("/" + author_alias + "/" + bare.name);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->status, 200);
  EXPECT_EQ(tiny->body, "tiny");
  EXPECT_EQ(tiny->Get("Content-Length"), "4");
  EXPECT_FALSE(tiny->Has("Content-Disposition"));

  // The error answers: the shared 500 view with its line in the log.
  struct Case {
    std::string target;
    int status;
    std::string body;
    std::string line;  // in the back end's output, when not empty
  };
  // An author alone, or no path at all, answers 200 with an empty body. An unknown author, an
  // unknown name and an empty name answer the shared 500.
  const Case cases[] = {
      {"/" + author_alias, 200, "", ""},
      {"/", 200, "", ""},
      {"/nobody" + std::to_string(getpid()) + "@" + tracker_url_ + "/x", 500,
       "Internal service error.", "Error getting Author Information"},
      {"/" + author_alias + "/no/such/name", 500, "Internal service error.", ""},
      {"/" + author_alias + "/", 500, "Internal service error.", ""},
  };
  for (const auto& c : cases) {
    auto a = data(c.target);
    ASSERT_TRUE(a) << c.target;
    EXPECT_EQ(a->status, c.status) << c.target << b.Output();
    EXPECT_EQ(a->body, c.body) << c.target;
    EXPECT_FALSE(a->Has("Content-Disposition")) << c.target;
    // Log lines are only checked where one is given, and they are polled because output may lag.
    if (!c.line.empty()) {
      EXPECT_TRUE(Eventually([&] { return b.Output().find(c.line) != std::string::npos; }))
          << c.target << b.Output();
    }
  }
}

// A followed author's public mail dated past year 9999 has no JSON date: the
// lists leave just that one out, as the WebSocket does.
TEST_F(ApiEndToEnd, AnUndatablePublicMailIsLeftOutOfTheLists) {
  // One back end follows one author that publishes two mails to it.
  Backend b(At("127.0.0.1"));
  ASSERT_TRUE(b.Start()) << b.Output();
  const std::string b_name = "ubob" + std::to_string(getpid());
  const std::string b_alias = b_name + "@" + tracker_url_;
  ASSERT_EQ(NewBob(b, b_name).status, 200) << b.Output();
  // The author registers with the dispatcher and tracker and addresses its mail to B's alias.
  auto author = orvella::e2e::DataAuthor::Start("uauthor" + std::to_string(getpid()), tracker_url_,
                                                dispatcher_url_, dispatcher_address_,
                                                dispatcher_alias_, b_alias);
  ASSERT_TRUE(author) << author.error().text;
  struct Mail {
    const char* name;
    int64_t date;
  };
  // Both mails are published before B follows, so the follow finds both at once.
  for (Mail m : {Mail{"dated", orvella::UnixNow()}, Mail{"undatable", int64_t{253402300800}}}) {
    auto published = (*author)->PublishMail(m.name, m.date, std::string("from ") + m.name);
    ASSERT_TRUE(published) << published.error().text;
  }
  // Following the author is what brings its public mail into B's lists.
  ASSERT_EQ(
      b.CallJSON("/contacts/add",
                 Json{{"address", (*author)->Alias()}, {"follow", true}, {"list", Json::array()}})
          .status,
      200)
      << b.Output();

  Reply all;
  // The list is polled until the dated mail shows up. After that, the undatable one should have
  // been seen and skipped.
  EXPECT_TRUE(Eventually([&] {
    all = b.Call("/messages", "", "GET");
    return all.status == 200 && !Find(all.json(), [](const Json& m) {
                                   return Part(m, "body") == "from dated";
                                 }).is_null();
  })) << all.status
      << " " << all.body << b.Output();
  EXPECT_TRUE(
      Find(all.json(), [](const Json& m) { return m.value("name", "") == "undatable"; }).is_null())
      << all.body;
  Reply at = b.CallJSON("/messages/at", Json{{"alias", (*author)->Alias()}, {"since", 0}});
  EXPECT_EQ(at.status, 200) << at.body;
  // /messages/at must also hold only the dated mail, so the skip applies to both list routes.
  EXPECT_EQ(at.json().size(), 1u) << at.body;
  EXPECT_NE(b.Output().find("Skipping message undatable from the list: "), std::string::npos)
      << b.Output();
}

// A back end with no identity at all gets each malformed or premature request.
TEST_F(ApiEndToEnd, ErrorAnswersOfTheRoutes) {
  Backend a(At("127.0.0.1"));
  ASSERT_TRUE(a.Start()) << a.Output();
  const char* kNoIdentity = "Cannot fufill current identity request before creating an identity.";
  const char* kShared500 = "Internal service error.";
  struct Case {
    const char* path;
    const char* method;
    std::string body;
    int status;
    std::string text;
  };
  // Routes needing an identity answer 422. Missing or non-string fingerprints answer 400. Bad
  // JSON, deep nesting and a number beyond double range all end in the shared 500.
  const std::vector<Case> before = {
      {"/identity/current", "GET", "", 422, kNoIdentity},
      {"/profile/current", "GET", "", 422, kNoIdentity},
      {"/profile/update", "POST", R"({"name":"x"})", 422, kNoIdentity},
      {"/messages/get", "POST", R"({"alias":"x@y","name":"n"})", 422, kNoIdentity},
      {"/messages/at", "POST", R"({"alias":"x@y","since":0})", 422, kNoIdentity},
      {"/messages/update", "POST", R"({"name":"n"})", 422, kNoIdentity},
      {"/contacts", "GET", "", 422, kNoIdentity},
      {"/messages", "GET", "", 500, kShared500},
      {"/messages/new", "POST", R"({"name":"n"})", 500, kShared500},
      {"/identity/current", "POST", "{}", 400, "Fingerprint is required."},
      {"/identity/current", "POST", R"({"fingerprint":7})", 400, "Fingerprint is required."},
      {"/identity/current", "PUT", "", 405, "Method not allowed."},
      {"/contacts/list/add", "POST", R"({"name":"friends"})", 500, kShared500},
      {"/identity/new", "POST", R"({"server":"none"})", 500, "Couldn't get server for id."},
      {"/identity/new", "POST", "[", 500, kShared500},
      {"/identity/remove", "POST", "nope", 500, kShared500},
      {"/messages", "POST", R"({"self":"yes"})", 500, kShared500},
      {"/tiles/update", "POST", R"({"a":1})", 500, kShared500},
      {"/messages/new", "POST", "{" + std::string(100000, '['), 500, kShared500},
      {"/tiles/update", "POST", "[1e999999]", 500, kShared500},
  };
  for (const Case& c : before) {
    Reply r = a.Call(c.path, c.body, c.method);
    // The body is cut to 30 characters in the trace, since one case is 100001 characters long.
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 30);
    EXPECT_EQ(r.body, c.text) << c.method << " " << c.path;
  }
  // Nothing was written, and the back end still serves.
  EXPECT_EQ(a.Call("/identity", "", "GET").body, "[]");
  // With no tiles ever set, the route answers an array holding one empty string.
  EXPECT_EQ(a.Call("/tiles/current", "", "GET").body, R"([""])");
  // A current identity nobody has: the profile route finds no profile yet.
  EXPECT_EQ(a.CallJSON("/identity/current", Json{{"fingerprint", "ab"}}).status, 200);
  // With a current fingerprint set, the profile route gets past the identity check and reports the
  // missing profile instead.
  Reply no_profile = a.Call("/profile/current", "", "GET");
  EXPECT_EQ(no_profile.status, 422);
  EXPECT_EQ(no_profile.body, "No profile to load yet.");
}

}  // namespace
