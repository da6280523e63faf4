// The address-book routes driven over loopback through the back end's own
// HTTP server, on a real settings file, with a real tracker and a stand-in
// account server that keeps the contacts' profile mails.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "app/controllers/helpers.h"
#include "app/messages/retrieval.h"
#include "app/models/rows.h"
#include "app/models/store.h"
#include "app/server.h"
#include "app/settings.h"
#include "lib/channel/channel.h"
#include "lib/json/json.h"
#include "lib/log/diag_capture.h"
#include "tarnpost/message/layers.h"
#include "tarnpost/message/mail.h"
#include "tarnpost/server/server.h"
#include "tarnpost/tracker/location.h"
#include "testing/dns_responder.h"
#include "testing/memory_tracker.h"
#include "testing/raw_http_client.h"
#include "testing/served_sites.h"

namespace orvella::controllers {
namespace {

namespace fs = std::filesystem;
namespace ident = tarnpost::identity;
namespace msg = tarnpost::message;
using app::testing::Answer;
using app::testing::RawClient;
using json::Json;
using tarnpost::routing::Redirect;
using tarnpost::tracker::testing::NewIdentity;
using tarnpost::tracker::testing::PutRegistration;
using tarnpost::tracker::testing::RunningTracker;

// Bounds each wait on the profile server's start and quit channels, so a server that never answers
// fails the wait instead of hanging the test.
constexpr auto kDeadline = std::chrono::seconds(10);
// The exact body every route answers with on its shared 500; the tests compare whole bodies
// against it.
const char* kInternal = "Internal service error.";

// An account server that answers transfer requests from stored mails and
// has nothing else.
class ProfileServer {
 public:
  // Only message retrieval is answered; server errors and log lines are dropped.
  class Delegate : public tarnpost::server::BasicServer {
   public:
    // Looks mails up under the key "<author address>/<name>", the key PutProfile writes. For
    // example, bob's profile is under bob's address string followed by "/profile". A null author
    // or an unknown key gives nullopt. The third address is ignored, so every requester is handed
    // the same sealed mail.
    std::optional<msg::EncryptedMessage> RetrieveMessageForUser(const std::string& name,
                                                                const ident::AddressPtr& author,
                                                                const ident::AddressPtr&) override {
      // Needed because PutProfile writes the map from the test thread while the server thread
      // reads it.
      std::lock_guard lock(mu);
      if (!author) return std::nullopt;
      auto it = mails.find(author->String() + "/" + name);
      if (it == mails.end()) return std::nullopt;
      return it->second;
    }
    void HandleError(const tarnpost::server::ServerError&) override {}
    void LogMessage(const std::vector<std::string>&) override {}
    std::mutex mu;
    std::map<std::string, msg::EncryptedMessage> mails;
  };

  // The server runs on its own thread. Both channels are made with capacity 0. `started` stays
  // false unless the server sends true on Start within kDeadline.
  ProfileServer() : key(NewIdentity()), delegate(std::make_shared<Delegate>()) {
    server_.Key = key;
    server_.Delegate = delegate;
    server_.Start = channel::Channel<bool>::Make(0);
    server_.Quit = channel::Channel<bool>::Make(0);
    // Port "0" lets the system pick a free port; Port() reports it once the server is up.
    thread_ = std::thread([this] { (void)server_.StartServer("0"); });
    started = server_.Start.RecvFor(kDeadline).value_or(false);
    // The key's location needs the port actually bound, so it can only be set after Start has
    // answered.
    key->SetLocation("127.0.0.1:" + std::to_string(server_.Port()));
  }
  // Only a started server is sent Quit. The thread is joined either way.
  ~ProfileServer() {
    if (started) (void)server_.Quit.SendFor(true, kDeadline);
    thread_.join();
  }

  // The author's "profile" mail with a display name, readable by reader.
  void PutProfile(const ident::Identity& author, const std::string& name,
                  const ident::Identity& reader) {
    // The mail is of kind "profile" and is addressed to the reader. It carries the display name as
    // its "tarnpost/profile/name" component, is signed by the author, and is then encrypted for
    // the reader's address.
    msg::Mail m = msg::CreateMail(author.Address, UnixNow(), "profile", {reader.Address});
    m.Components.AddComponent({"tarnpost/profile/name", Bytes(name)});
    auto signed_mail = msg::SignMessage(m, author);
    // An ASSERT inside this void helper only returns from the helper, with the failure recorded;
    // the calling test keeps running.
    ASSERT_TRUE(signed_mail) << signed_mail.error().text;
    auto sealed = signed_mail->EncryptWithKey(reader.Address);
    ASSERT_TRUE(sealed) << sealed.error().text;
    // The lock is held only for the map write, after the slow signing and sealing are done.
    std::lock_guard lock(delegate->mu);
    delegate->mails[author.Address->String() + "/profile"] = std::move(*sealed);
  }

  std::shared_ptr<ident::Identity> key;
  std::shared_ptr<Delegate> delegate;
  bool started = false;

 private:
  tarnpost::server::Server server_;
  std::thread thread_;
};

// Each test gets a fresh temporary directory holding its own settings file. It also gets a DNS
// responder, a tracker, a profile server, and the app's sites, all on loopback.
class ContactsAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so every test gets a directory no other test uses.
    char tmpl[] = "/tmp/orvella-contacts-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // account_ starts its server in its constructor, before SetUp; without it no profile or
    // registration below would work.
    ASSERT_TRUE(account_.started);
    // Tracker names are looked up in DNS first: on loopback, never outside.
    tarnpost::tracker::SetDnsServers(dns_.Server());
    // The account server, registered under "server" on the tracker.
    PutRegistration(tracker_.Store(), *account_.key, "server");

    // Port 7776 matches the Host and Origin that Call sends, and the CORS header the tests expect
    // back.
    auto s = std::make_shared<app::Server>(app::MakeServer(7776));
    s->DataDirectory = root_.string();
    s->Tracker = tracker_.URL();
    auto store = app::OpenSettings((root_ / "settings.db").string());
    ASSERT_TRUE(store) << store.error().text;
    store_ = *store;
    s->Settings = store_;
    // The same tables the routes use; tests write and read rows through them directly, bypassing
    // the API.
    auto tables = app::CreateClientTables(store_);
    ASSERT_TRUE(tables) << tables.error().text;
    tables_ = *tables;
    // Starts serving the API. Call connects to the port this reports.
    auto sites = app::testing::ServedSites::Start(s);
    ASSERT_TRUE(sites) << sites.error().text;
    sites_ = std::move(*sites);
  }
  void TearDown() override {
    // Serving stops first, so no request is still being handled while the settings directory is
    // removed.
    sites_.reset();
    tarnpost::tracker::SetDnsServers("");
    // Removes the settings file and everything else under this test's directory.
    fs::remove_all(root_);
  }

  // Builds an alias in the form the routes look up on the tracker. For example, "bob" becomes
  // "bob@" followed by the tracker's URL.
  std::string At(const std::string& user) const { return user + "@" + tracker_.URL(); }

  // The browser's request: its Host and Origin, a JSON body.
  Answer Call(const std::string& path, const std::string& body = "",
              const std::string& method = "POST") {
    // A default Answer is returned when the connection fails, so the caller's code check fails
    // instead of crashing.
    Answer a;
    auto c = RawClient::Connect(sites_->Port());
    if (!c) return a;
    // Host names the API site and Origin names the app site. Content-Length is body.size(), so an
    // empty body still sends a header with 0.
    std::string req = method + " " + path +
                      " HTTP/1.1\r\nHost: api.orvella:7776\r\n"
                      "Origin: http://app.orvella:7776\r\nContent-Type: application/json\r\n"
                      "Content-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    // The answer is only read if the whole request was sent.
    if (c->Send(req)) c->Read(a);
    return a;
  }
  // A body that is not JSON records a failure and yields a null Json, so the comparisons that
  // follow fail instead of throwing.
  static Json Parsed(const Answer& a) {
    auto j = json::Parse(a.body);
    EXPECT_TRUE(j) << a.body;
    return j ? *j : Json();
  }

  // A current identity whose first alias is "me" on the tracker.
  std::shared_ptr<ident::Identity> MakeIdentity() {
    // The identity is located at the account server. This is the same location stored as the row's
    // Server just below.
    auto id = NewIdentity(account_.key->Address->Location);
    auto row = models::CreateIdentityFromDispatch(*id, "");
    EXPECT_TRUE(row);
    row->Server = id->Address->Location;
    // The identity row is inserted before the alias is built, so the alias's foreign key refers to
    // the id this insert assigns.
    EXPECT_TRUE(T("identity").Insert(db::RowRef(&*row)).Exec(*store_));
    models::Alias alias;
    alias.Identity = db::ForeignKey(db::RowRef(&*row));
    alias.Location = tracker_.URL();
    alias.Username = "me";
    EXPECT_TRUE(T("alias").Insert(db::RowRef(&alias)).Exec(*store_));
    // current_identity holds the address string, which is the key CurrentIdentityOrError resolves
    // to this row.
    EXPECT_TRUE(store_->Set("current_identity", id->Address->String()));
    return id;
  }
  // A user registered on the tracker, with the account server for "TX".
  std::shared_ptr<ident::Identity> Registered(const std::string& user) {
    // The "TX" redirect names the account server by its address and by its alias At("server").
    // This is the same shape SaveIdentity registers for a new identity.
    auto id = NewIdentity(account_.key->Address->Location);
    PutRegistration(tracker_.Store(), *id, user,
                    {{"TX", Redirect{"TX", account_.key->Address->String(), At("server")}}});
    return id;
  }

  // at() throws on a table name that does not exist, so a typo fails the test loudly.
  db::Table& T(const std::string& name) { return *tables_->at(name); }
  template <typename R>
  std::vector<R> Rows(const std::string& table) {
    // Rows come back in read order; tests index into them, e.g. contacts[6] is the seventh contact
    // inserted.
    std::vector<R> rows;
    EXPECT_TRUE(T(table).Get().All(*store_, &rows));
    return rows;
  }
  // Returns the id the insert assigned. In a fresh table the first id is 1, which the update test
  // relies on to reach id 7.
  int64_t InsertContact(const std::string& name, const std::string& image) {
    models::Contact c;
    c.Name = name;
    c.Image = image;
    EXPECT_TRUE(T("contact").Insert(db::RowRef(&c)).Exec(*store_));
    return c.Id;
  }
  int64_t InsertAddress(int64_t contact, const std::string& alias, bool subscribed = false) {
    models::Address a;
    // Takes a raw id, so a test can point an address at any contact id without loading that
    // contact.
    a.Contact = std::make_shared<db::HasOne>(contact);
    a.Alias = alias;
    // A non-empty key, so the update test can see it cleared.
    a.EncryptionKey = Bytes("key");
    a.Subscribed = subscribed;
    EXPECT_TRUE(T("address").Insert(db::RowRef(&a)).Exec(*store_));
    return a.Id;
  }
  int64_t InsertList(const std::string& name) {
    models::List l;
    l.Name = name;
    EXPECT_TRUE(T("list").Insert(db::RowRef(&l)).Exec(*store_));
    return l.Id;
  }
  // Every row of the address-book tables, as JSON, to see that nothing changed.
  Json Snapshot() {
    // Address rows get their contact id (-1 when unset) and key added by hand, so a change to
    // either one shows up in the comparison.
    Json out = Json::object();
    for (auto& c : Rows<models::Contact>("contact")) out["contact"].push_back(db::RowToJSON(&c));
    for (auto& a : Rows<models::Address>("address")) {
      Json j = db::RowToJSON(&a);
      j["contact"] = a.Contact ? a.Contact->Value : -1;
      j["key"] = std::string(a.EncryptionKey);
      out["address"].push_back(j);
    }
    for (auto& l : Rows<models::List>("list")) out["list"].push_back(db::RowToJSON(&l));
    for (auto& m : Rows<models::ContactMembership>("contact_membership")) {
      // Each membership is recorded as a [contact, list] pair, with -1 for a null side.
      out["membership"].push_back({m.Contact ? m.Contact->Value : -1, m.List ? m.List->Value : -1});
    }
    return out;
  }

  fs::path root_;
  // These members are built in declaration order before SetUp runs and destroyed in reverse. The
  // DNS responder and tracker therefore outlive the profile server that depends on them.
  tarnpost::tracker::testing::DnsResponder dns_;
  RunningTracker tracker_;
  ProfileServer account_;
  std::shared_ptr<models::Store> store_;
  app::TablesPtr tables_;
  std::unique_ptr<app::testing::ServedSites> sites_;
};

// Both bodies on "/contacts" get the same 422, so that route answers it whatever the body. Every
// case also carries the CORS header echoing Call's Origin.
TEST_F(ContactsAPI, RoutesThatNeedAnIdentityAnswer422BeforeOne) {
  struct Case {
    const char* path;
    const char* body;
  } cases[] = {
      {"/contacts", ""},
      {"/contacts", "{}"},
      {"/contacts/add", R"({"address": "bob@example.test:1", "follow": true, "list": []})"},
  };
  for (const auto& c : cases) {
    Answer a = Call(c.path, c.body);
    EXPECT_EQ(a.code, 422) << c.path;
    EXPECT_EQ(a.body, kNoIdentity) << c.path;
    EXPECT_EQ(a.Get("Content-Type"), "text/plain") << c.path;
    EXPECT_EQ(a.Get("Access-Control-Allow-Origin"), "http://app.orvella:7776") << c.path;
  }
  // The lists need no identity.
  Answer lists = Call("/contacts/list", "", "GET");
  EXPECT_EQ(lists.code, 200);
  EXPECT_EQ(lists.body, "[]");
}

TEST_F(ContactsAPI, AddingAListAlwaysFails) {
  // The same sequence is run first without an identity and then with one. Every method gets the
  // 500, and no list row is ever made.
  for (bool with_identity : {false, true}) {
    // The identity is made only on the second pass and is kept for all three methods.
    if (with_identity) MakeIdentity();
    for (const char* method : {"GET", "POST", "PUT"}) {
      Answer a = Call("/contacts/list/add", R"({"name": "friends"})", method);
      EXPECT_EQ(a.code, 500) << method;
      EXPECT_EQ(a.body, kInternal) << method;
    }
  }
  EXPECT_TRUE(Rows<models::List>("list").empty());
}

TEST_F(ContactsAPI, AnEmptyBookListsAsAnEmptyArray) {
  MakeIdentity();
  Answer a = Call("/contacts", "", "GET");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.Get("Content-Type"), "application/json");
  EXPECT_EQ(a.body, "[]");
}

// Bob has a profile mail readable by me, and list "friends" (id 1) exists. The request names lists
// 2 and 5, and the memberships keep those ids exactly as sent.
TEST_F(ContactsAPI, AddFollowsAContactAndAnswersItWithItsPublishedProfile) {
  auto me = MakeIdentity();
  auto bob = Registered("bob");
  account_.PutProfile(*bob, "Bob Example", *me);
  InsertList("friends");

  log::DiagnosticLines diag;
  // Captures the diagnostic lines logged during the call; the route's line "<address> true [2 5]"
  // is looked for below.
  Answer a = Call("/contacts/add",
                  Json{{"address", At("bob")}, {"follow", true}, {"list", {2, 5}}}.dump());
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_EQ(a.Get("Content-Type"), "application/json");
  // The new contact is id 1 with empty name and image, and "follow" becomes the address's
  // subscribed flag. The profile's name comes from the mail, and its avatar is the default image
  // derived from bob's address.
  Json want = {
      {"id", 1},
      {"name", ""},
      {"image", ""},
      {"favorite", false},
      {"addresses",
       {{{"id", 1},
         {"alias", At("bob")},
         {"fingerprint", ""},
         {"location", ""},
         {"subscribed", true}}}},
      {"profile",
       {{"name", "Bob Example"},
        {"avatar", messages::defaultProfileImage(*bob->Address)},
        {"alias", At("bob")},
        {"fingerprint", bob->Address->String()}}},
      {"lists", nullptr},
  };
  EXPECT_EQ(Parsed(a), want);
  EXPECT_NE(diag.TakeText().find(At("bob") + " true [2 5]\n"), std::string::npos);

  auto contacts = Rows<models::Contact>("contact");
  ASSERT_EQ(contacts.size(), 1u);
  auto memberships = Rows<models::ContactMembership>("contact_membership");
  ASSERT_EQ(memberships.size(), 2u);
  EXPECT_EQ(memberships[0].Contact->Value, 1);
  EXPECT_EQ(memberships[0].List->Value, 2);
  EXPECT_EQ(memberships[1].List->Value, 5);
  auto addresses = Rows<models::Address>("address");
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(addresses[0].Contact->Value, 1);
  EXPECT_TRUE(addresses[0].Subscribed);

  // The book lists it with the same profile.
  Answer list = Call("/contacts", "", "GET");
  ASSERT_EQ(list.code, 200) << list.body;
  EXPECT_EQ(Parsed(list), Json::array({want}));
}

// Here "follow" and "list" are present but of the wrong type. They are read as false and as no
// lists, whereas a missing key fails in the bad-bodies test.
TEST_F(ContactsAPI, AddTakesPresentValuesOfOtherTypesAsEmpty) {
  MakeIdentity();
  auto carol = Registered("carol");  // has published no profile
  Answer a = Call("/contacts/add",
                  Json{{"address", At("carol")}, {"follow", "yes"}, {"list", "x"}}.dump());
  ASSERT_EQ(a.code, 200) << a.body;
  Json got = Parsed(a);
  EXPECT_EQ(got["addresses"][0]["subscribed"], false);
  // Without a profile mail the profile is named after the alias.
  EXPECT_EQ(got["profile"], (Json{{"name", At("carol")},
                                  {"avatar", messages::defaultProfileImage(*carol->Address)},
                                  {"alias", At("carol")},
                                  {"fingerprint", carol->Address->String()}}));
  EXPECT_TRUE(Rows<models::ContactMembership>("contact_membership").empty());

  // A list that is not all whole numbers makes no memberships either.
  a = Call("/contacts/add",
           Json{{"address", At("carol")}, {"follow", false}, {"list", {1, "2", 2.5}}}.dump());
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_TRUE(Rows<models::ContactMembership>("contact_membership").empty());
}

// "nobody" is not an alias on the tracker, so the profile lookup fails after the rows are written.
// The answer is the shared 500, but the contact, address and membership all stay.
TEST_F(ContactsAPI, AddKeepsItsRowsWhenTheProfileCannotBeHad) {
  MakeIdentity();
  log::DiagnosticLines diag;
  Answer a = Call("/contacts/add", R"({"address": "nobody", "follow": true, "list": [3]})");
  EXPECT_EQ(a.code, 500);
  EXPECT_EQ(a.body, kInternal);
  EXPECT_NE(diag.TakeText().find("Unable to load profile "), std::string::npos);
  EXPECT_EQ(Rows<models::Contact>("contact").size(), 1u);
  EXPECT_EQ(Rows<models::Address>("address").size(), 1u);
  EXPECT_EQ(Rows<models::ContactMembership>("contact_membership").size(), 1u);
}

// The contacts are listed in insertion order. One has no address, so its addresses are [] and its
// profile is null. One has an alias the tracker cannot find, so its profile is null. Bob is
// registered but has no mail, so he still gets a profile.
TEST_F(ContactsAPI, ListKeepsContactsWhoseAddressesOrProfilesAreMissing) {
  MakeIdentity();
  auto bob = Registered("bob");
  int64_t lonely = InsertContact("Lonely", "l.png");
  int64_t lost = InsertContact("Lost", "");
  InsertAddress(lost, "nobody");
  int64_t known = InsertContact("Bob", "");
  InsertAddress(known, At("bob"), true);

  log::DiagnosticLines diag;
  Answer a = Call("/contacts", "", "GET");
  ASSERT_EQ(a.code, 200) << a.body;
  Json got = Parsed(a);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["id"], lonely);
  EXPECT_EQ(got[0]["addresses"], Json::array());
  EXPECT_TRUE(got[0]["profile"].is_null());
  EXPECT_EQ(got[1]["addresses"].size(), 1u);
  EXPECT_TRUE(got[1]["profile"].is_null());
  EXPECT_EQ(got[2]["profile"]["fingerprint"], bob->Address->String());
  EXPECT_EQ(got[2]["addresses"][0]["subscribed"], true);
  for (const auto& c : got) EXPECT_TRUE(c["lists"].is_null());
  // The failed lookup for "nobody" is only logged; the answer is still 200.
  EXPECT_NE(diag.TakeText().find("Couldn't get profile, got error "), std::string::npos);
}

// No identity is made here, since update needs none. The capitalised "Id" and "Name" are still
// read. "favorite" becomes Notify, "subscribed" is applied to both addresses, and both are
// inserted, including the one with id 0.
TEST_F(ContactsAPI, UpdateInsertsANewContactWithItsAddresses) {
  Answer a = Call("/contacts/update", R"({"Id": -1, "Name": "Dana", "favorite": true,
      "subscribed": true, "addresses": [{"alias": "dana@t:1"}, {"id": 0, "alias": "d@t:2"}]})");
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_EQ(a.body, "Done!");
  EXPECT_EQ(a.Get("Content-Type"), "text/plain");
  auto contacts = Rows<models::Contact>("contact");
  ASSERT_EQ(contacts.size(), 1u);
  EXPECT_EQ(contacts[0].Name, "Dana");
  EXPECT_TRUE(contacts[0].Notify);
  auto addresses = Rows<models::Address>("address");
  ASSERT_EQ(addresses.size(), 2u);
  for (const auto& ad : addresses) {
    EXPECT_EQ(ad.Contact->Value, contacts[0].Id);
    EXPECT_TRUE(ad.Subscribed);
  }
  EXPECT_EQ(addresses[1].Alias, "d@t:2");
}

TEST_F(ContactsAPI, UpdateRewritesAContactAndItsAddresses) {
  // Six contacts come first, so the one being updated gets id 7. Its address comes next, and then
  // an address of contact 1 that the request never names.
  for (int i = 0; i < 6; ++i) InsertContact("c" + std::to_string(i), "");
  int64_t seven = InsertContact("Old", "old.png");
  ASSERT_EQ(seven, 7);
  int64_t first = InsertAddress(seven, "old@t:1", true);
  int64_t other = InsertAddress(1, "other@t:1", true);

  // The listed address with id `first` is rewritten from its JSON alone. The unlisted one gets
  // contact 7, and "subscribed": false reaches both listed addresses. The absence of an image
  // empties the contact's image.
  Answer a =
      Call("/contacts/update", Json{{"id", 7},
                                    {"name", "New"},
                                    {"favorite", true},
                                    {"subscribed", false},
                                    {"addresses",
                                     {{{"id", first}, {"alias", "new@t:1"}, {"fingerprint", "ab"}},
                                      {{"alias", "added@t:1"}}}}}
                                   .dump());
  ASSERT_EQ(a.code, 200) << a.body;
  auto contacts = Rows<models::Contact>("contact");
  EXPECT_EQ(contacts[6].Name, "New");
  EXPECT_EQ(contacts[6].Image, "");  // the request carries no image
  EXPECT_TRUE(contacts[6].Notify);
  auto addresses = Rows<models::Address>("address");
  ASSERT_EQ(addresses.size(), 3u);
  EXPECT_EQ(addresses[0].Id, first);
  EXPECT_EQ(addresses[0].Alias, "new@t:1");
  EXPECT_EQ(addresses[0].Fingerprint, "ab");
  EXPECT_FALSE(addresses[0].Subscribed);
  EXPECT_TRUE(addresses[0].EncryptionKey.empty());  // not in the JSON, so cleared
  EXPECT_EQ(addresses[1].Id, other);
  EXPECT_TRUE(addresses[1].Subscribed);  // not listed, not touched
  EXPECT_EQ(addresses[2].Alias, "added@t:1");
  EXPECT_EQ(addresses[2].Contact->Value, 7);
  EXPECT_FALSE(addresses[2].Subscribed);

  // A contact that is not there is no failure.
  a = Call("/contacts/update", R"({"id": 99, "name": "Ghost"})");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(Rows<models::Contact>("contact").size(), 7u);
}

TEST_F(ContactsAPI, RemoveDeletesOnlyTheRowItNames) {
  for (int i = 0; i < 3; ++i) InsertContact("c" + std::to_string(i), "");
  // Contact 3 gets an address and a membership in "friends", so the test can show that neither is
  // removed along with its owner.
  InsertAddress(3, "three@t:1");
  int64_t friends = InsertList("friends");
  InsertList("family");
  models::ContactMembership m;
  m.Contact = std::make_shared<db::HasOne>(3);
  m.List = std::make_shared<db::HasOne>(friends);
  ASSERT_TRUE(T("contact_membership").Insert(db::RowRef(&m)).Exec(*store_));

  // Any method; the body is read all the same.
  Answer a = Call("/contacts/remove", R"({"id": 3})", "GET");
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_EQ(a.Get("Content-Type"), "application/json");
  EXPECT_EQ(a.body, R"({"error":false})");
  auto contacts = Rows<models::Contact>("contact");
  ASSERT_EQ(contacts.size(), 2u);
  EXPECT_EQ(contacts[1].Id, 2);
  EXPECT_EQ(Rows<models::Address>("address").size(), 1u);

  Answer lists = Call("/contacts/list", "", "GET");
  EXPECT_EQ(Parsed(lists), Json::parse(R"([{"id":1,"name":"friends"},{"id":2,"name":"family"}])"));
  // "ID" in capitals is still matched. Removing list 1 leaves its membership row in place.
  a = Call("/contacts/list/remove", R"({"ID": 1})");
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_EQ(a.body, R"({"error":false})");
  lists = Call("/contacts/list", "", "GET");
  EXPECT_EQ(Parsed(lists), Json::parse(R"([{"id":2,"name":"family"}])"));
  EXPECT_EQ(Rows<models::ContactMembership>("contact_membership").size(), 1u);
}

// Bodies that are not what a route reads: the shared 500 after the route's
// diagnostic, and no row written or deleted.
TEST_F(ContactsAPI, BadBodiesAnswerTheSharedErrorAndWriteNothing) {
  // One row is put in each table first, so that Snapshot has content that a stray write or delete
  // would change.
  MakeIdentity();
  InsertContact("one", "one.png");
  InsertAddress(1, "one@t:1");
  InsertList("one");
  // 100000 nested arrays, deeper than the parser accepts.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // 10 << 20 is 10,485,760 bytes of 'a'. In a valid body it is read without trouble (see the list
  // case); after a lone quote it makes an unterminated string.
  const std::string huge_text = std::string(10 << 20, 'a');
  struct Case {
    std::string path;
    std::string body;
    std::string line;  // the diagnostic's start
  };
  std::vector<Case> cases;
  // Six bodies that none of the routes can decode: an empty body, plain text, a truncated object,
  // 1e400 (too large for a double), the deep nesting, and an unterminated 10 MiB string.
  auto bad_json = [&](const std::string& path, const std::string& line) {
    for (std::string body : {std::string(""), std::string("not json"), std::string("{\"id\": 1"),
                             std::string("{\"id\": 1e400}"), deep, "\"" + huge_text}) {
      cases.push_back({path, body, line});
    }
  };
  bad_json("/contacts/add", "Unable to decode body");
  bad_json("/contacts/update", "Error decoding JSON body");
  bad_json("/contacts/remove", "Unable to deserialize contact removal");
  bad_json("/contacts/list/remove", "Unable to deserialize list removal");
  // These bodies parse but have the wrong shape. Add needs an object with the exact lowercase keys
  // address, follow and list present. Update's id must be a whole number that fits int64:
  // 9223372036854775808 is one past its maximum and is refused, as is 2^64-1. For remove, a string
  // id, 2^64+1, an array body and an extra "name" key all fail.
  std::vector<Case> shaped = {
      {"/contacts/add", "[1]", "Unable to decode body"},
      {"/contacts/add", "42", "Unable to decode body"},
      {"/contacts/add", "[" + deep + "]", "Unable to decode body"},
      {"/contacts/add", R"({"follow": true, "list": [1]})", "Unable to decode address"},
      {"/contacts/add", R"({"Address": "x@t:1", "follow": true, "list": [1]})",
       "Unable to decode address"},
      {"/contacts/add", R"({"address": "x@t:1", "list": [1]})", "Unable to decode follow"},
      {"/contacts/add", R"({"address": "x@t:1", "follow": true})", "Unable to decode list"},
      {"/contacts/add", Json{{"address", huge_text}, {"follow", true}}.dump(),
       "Unable to decode list"},
      // Too deep to be parsed at all.
      {"/contacts/add", R"({"x": )" + deep + "}", "Unable to decode body"},
      {"/contacts/update", R"([])", "Error decoding JSON body"},
      {"/contacts/update", R"({"id": "1", "name": "x"})", "Error decoding JSON body"},
      {"/contacts/update", R"({"id": 1.5})", "Error decoding JSON body"},
      {"/contacts/update", R"({"id": 9223372036854775808})", "Error decoding JSON body"},
      {"/contacts/update", R"({"id": 18446744073709551615})", "Error decoding JSON body"},
      {"/contacts/update", R"({"id": -1, "name": 5})", "Error decoding JSON body"},
      {"/contacts/update", R"({"id": -1, "favorite": "yes"})", "Error decoding JSON body"},
      {"/contacts/update", R"({"id": -1, "addresses": {}})", "Error decoding JSON body"},
      {"/contacts/update", R"({"id": -1, "addresses": [{"alias": "a"}, {"id": "x"}]})",
       "Error decoding JSON body"},
      {"/contacts/update", R"({"id": -1, "addresses": )" + deep + "}", "Error decoding JSON body"},
      {"/contacts/update", Json{{"id", huge_text}}.dump(), "Error decoding JSON body"},
      {"/contacts/remove", R"({"id": "1"})", "Unable to deserialize contact removal"},
      {"/contacts/remove", R"({"id": 18446744073709551617})",
       "Unable to deserialize contact removal"},
      {"/contacts/remove", R"([{"id": 1}])", "Unable to deserialize contact removal"},
      {"/contacts/remove", Json{{"id", 1}, {"name", 2}}.dump(),
       "Unable to deserialize contact removal"},
      {"/contacts/list/remove", R"({"id": true})", "Unable to deserialize list removal"},
      {"/contacts/list/remove", Json{{"id", huge_text}}.dump(),
       "Unable to deserialize list removal"},
  };
  cases.insert(cases.end(), shaped.begin(), shaped.end());

  // Taken once; every case is compared against it, so a write by any single case shows up.
  const Json before = Snapshot();
  log::DiagnosticLines diag;
  for (const auto& c : cases) {
    // Only the first 60 characters of the body are shown, so the 10 MiB cases don't flood a
    // failure message.
    std::string shown = c.path + " " + c.body.substr(0, 60);
    Answer a = Call(c.path, c.body);
    EXPECT_EQ(a.code, 500) << shown;
    EXPECT_EQ(a.body, kInternal) << shown;
    // Take drains the captured lines, so each case sees only its own. The route's diagnostic must
    // be the last line.
    auto lines = diag.Take();
    ASSERT_FALSE(lines.empty()) << shown;
    EXPECT_EQ(lines.back().substr(0, c.line.size()), c.line) << shown;
    EXPECT_EQ(Snapshot(), before) << shown;
  }
}

}  // namespace
}  // namespace orvella::controllers
