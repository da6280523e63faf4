// Device linking over "/realtime" end to end: two back ends served in this
// process, the owner on 127.0.0.1 and the new device on 127.0.0.2, each with
// its own settings database, driven by the tests' WebSocket client as the browser,
// against a real tracker and a real dispatcher (testing/server_programs.h) and a
// stand-in product web API that offers them as providers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/controllers/helpers.h"
#include "app/models/json_records.h"
#include "app/models/rows.h"
#include "app/models/store.h"
#include "app/controllers/realtime.h"
#include "app/server.h"
#include "app/settings.h"
#include "lib/base/bytes.h"
#include "lib/base/clock.h"
#include "lib/json/json.h"
#include "lib/log/diag_capture.h"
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

namespace {

namespace app = orvella::app;
namespace controllers = orvella::controllers;
namespace models = orvella::models;
using namespace std::chrono_literals;
using orvella::app::testing::Browser;
using orvella::e2e::Eventually;
using orvella::e2e::Reply;
using orvella::json::Json;
using orvella::s3::testing::TempDir;

// How often the new device asks, in every test: short, so nothing waits long.
constexpr auto kPoll = 50ms;

// The next frame that is not a fetched message; nothing when none comes
// in time (a read left waiting goes on at the next call).
std::optional<Json> Next(Browser& b, std::chrono::milliseconds timeout = 60s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    auto text = b.ReadWithin(std::max(left, std::chrono::milliseconds(0)));
    if (!text) return std::nullopt;
    EXPECT_EQ(text->back(), '\n') << *text;
    auto j = orvella::json::Parse(*text);
    EXPECT_TRUE(j) << *text;
    if (!j) return std::nullopt;
    if ((*j)["type"] == "message") continue;
    return *j;
  }
}

// The next frame, which must be of this type; its data.
Json Expect(Browser& b, const std::string& type, std::chrono::milliseconds timeout = 60s) {
  auto frame = Next(b, timeout);
  EXPECT_TRUE(frame) << "no \"" << type << "\" frame came";
  if (!frame) return nullptr;
  EXPECT_EQ((*frame)["type"], type) << frame->dump();
  return (*frame)["type"] == type ? (*frame)["data"] : Json("<" + frame->dump() + ">");
}

// Goes away as a closed tab does: the connection just ends.
void Close(Browser& b) {
  boost::beast::error_code ignored;
  b.ws.next_layer().close(ignored);
}

// One back end: the local sites of a Server record with its own data
// directory and settings database, served on ip at a free port.
class Backend {
 public:
  Backend(const std::string& ip, const std::string& product_api, const std::string& tracker,
          std::chrono::milliseconds limit) {
    auto server = std::make_shared<app::Server>(app::MakeServer(7776));
    server->ProductAPI = product_api;
    server->Tracker = tracker;
    server->DataDirectory = (dir_.path() / "data").string();
    std::filesystem::create_directories(server->DataDirectory);
    server->LinkPollPeriod = kPoll;
    server->LinkPollLimit = limit;
    auto store = app::OpenSettings((dir_.path() / "data" / "settings.db").string());
    EXPECT_TRUE(store) << store.error().text;
    if (!store) return;
    store_ = *store;
    server->Settings = store_;
    auto sites = app::testing::ServedSites::Start(server, 0, ip);
    EXPECT_TRUE(sites) << sites.error().text;
    if (!sites) return;
    sites_ = std::move(*sites);
    ip_ = ip;
  }

  bool Serving() const { return sites_ != nullptr; }
  std::string Address() const { return sites_->Address(); }
  std::unique_ptr<Browser> Connect() { return Browser::Connect(sites_->Port(), ip_); }

  // A request as the application's pages send it.
  Reply Call(const std::string& path, const std::string& body = "",
             const std::string& method = "POST") {
    return orvella::e2e::CallApi(Address(), path, body, method);
  }
  Reply CallJSON(const std::string& path, const Json& body) { return Call(path, body.dump()); }

  // The identity rows, read through the client tables.
  std::vector<models::Identity> Identities() {
    std::vector<models::Identity> rows;
    auto tables = app::CreateClientTables(store_);
    EXPECT_TRUE(tables);
    if (!tables) return rows;
    auto* identities = orvella::controllers::TableNamed(**tables, "identity");
    EXPECT_TRUE(identities->Get().All(*store_, &rows));
    return rows;
  }
  // The first alias row of the identity with that fingerprint.
  std::optional<models::Alias> AliasOf(const std::string& fingerprint) {
    auto tables = app::CreateClientTables(store_);
    EXPECT_TRUE(tables);
    if (!tables) return std::nullopt;
    auto* identities = orvella::controllers::TableNamed(**tables, "identity");
    models::Identity row;
    EXPECT_TRUE(identities->Get()
                    .Where("fingerprint", fingerprint)
                    .One(*store_, orvella::db::RowRef(&row)));
    models::Alias alias;
    if (!row.Aliases || !row.Aliases->One(*store_, &alias)) return std::nullopt;
    return alias;
  }
  models::Store& Store() { return *store_; }

 private:
  TempDir dir_;
  std::shared_ptr<models::Store> store_;
  std::unique_ptr<app::testing::ServedSites> sites_;
  std::string ip_;
};

// A public message as the browser sends it.
Json PublicLetter(const std::string& name, const std::string& body) {
  models::JSONMessage m;
  m.Name = name;
  m.Date = models::Time::Unix(orvella::UnixNow());
  m.Public = true;
  m.Components.emplace();
  (*m.Components)["body"] =
      std::make_shared<models::JSONComponent>(models::JSONComponent{{}, body});
  auto j = models::ToJSON(m);
  EXPECT_TRUE(j);
  return j ? *j : Json();
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// 36 characters: lower-case hexadecimal groups of 8, 4, 4, 4 and 12, version
// 4 and the standard variant.
bool IsUUID4(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !IsHex(text[i])) return false;
  }
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

bool IsSixDigits(const std::string& text) {
  return text.size() == 6 && text.find_first_not_of("0123456789") == std::string::npos;
}

// "Imported 3:04PM Jan 2, 2006": no leading zeros but the minutes'.
bool IsImportedNickname(const std::string& text) {
  int hour = 0, minute = 0, day = 0, year = 0;
  char half[2] = {}, month[4] = {};
  if (std::sscanf(text.c_str(), "Imported %d:%d%1[AP]M %3s %d, %d", &hour, &minute, half, month,
                  &day, &year) != 6) {
    return false;
  }
  const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  if (hour < 1 || hour > 12 || minute < 0 || minute > 59 || day < 1 || day > 31 || year < 1000 ||
      year > 9999 || std::string(month).size() != 3 || months.find(month) == std::string::npos ||
      months.find(month) % 3 != 0) {
    return false;
  }
  char again[64];
  std::snprintf(again, sizeof again, "Imported %d:%02d%sM %s %d, %d", hour, minute, half, month,
                day, year);
  return text == again;
}

Json Data(const std::string& key, const std::string& value) {
  Json data = Json::object();
  data[key] = value;
  return data;
}

class DeviceLinking : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* ip : {"127.0.0.1", "127.0.0.2"}) {
      if (!orvella::net::Listener::Listen(ip, 0)) GTEST_SKIP() << "cannot listen on " << ip;
    }
    auto servers = orvella::e2e::StartProviderServers(dir_.path(), "linktracker");
    ASSERT_TRUE(servers) << servers.error().text;
    tracker_ = std::move(servers->tracker);
    tracker_url_ = tracker_->Url();
    dispatcher_ = std::move(servers->dispatcher);
    // The dispatcher's keys, as the product's provider list gives them.
    dispatcher_alias_ = servers->api.dispatcher_alias;
    dispatcher_fingerprint_ = servers->api.dispatcher->String();
    dispatcher_key_ = servers->api.DispatcherKey();
    api_ = std::move(servers->api.server);
  }

  void TearDown() override {
    // Closed connections and their link tasks end on their own, and soon.
    EXPECT_TRUE(Eventually([] { return controllers::RealtimeLinkTasks() == 0; }, 20s))
        << "a link task never ended";
    EXPECT_TRUE(Eventually([] { return controllers::RealtimeConnections() == 0; }, 20s))
        << "a connection's tasks never ended";
  }

  // Both back ends; each side waits for the other at most limit.
  void StartBackends(std::chrono::milliseconds limit) {
    owner_ = std::make_unique<Backend>("127.0.0.1", api_->URL(), tracker_url_, limit);
    device_ = std::make_unique<Backend>("127.0.0.2", api_->URL(), tracker_url_, limit);
    ASSERT_TRUE(owner_->Serving() && device_->Serving());
  }

  // The owner's account, registered on the dispatcher and the tracker
  // through the owner's API; its fingerprint.
  std::string CreateOwnerAccount() {
    owner_name_ = "owner" + std::to_string(getpid());
    owner_alias_ = owner_name_ + "@" + tracker_url_;
    Reply made = orvella::e2e::NewIdentity(
        owner_->Address(), {{"first", "Olive"}, {"alias", owner_name_}, {"nickname", "mine"}});
    EXPECT_EQ(made.body, R"({"error":false})") << dispatcher_->Output();
    return owner_->Call("/identity/current", "", "GET").json().value("Fingerprint", "");
  }

  // "startLink" for fingerprint on the owner, answered as waiting.
  void StartLink(Browser& owner, const std::string& fingerprint) {
    owner.Send("startLink", Data("fingerprint", fingerprint));
    EXPECT_EQ(Expect(owner, "waitingForLinkRequest"), Json::object());
  }

  // "requestLink" for address on the new device: its code, shown before the
  // request's own reply.
  std::string RequestLink(Browser& device, const std::string& address) {
    device.Send("requestLink", Data("address", address));
    Json shown = Expect(device, "linkVerification");
    EXPECT_EQ(Expect(device, "requestedLink"), Json::object());
    return shown.is_object() ? shown.value("code", "") : "";
  }

  // The whole exchange for address, up to the owner's acceptance.
  void Link(Browser& owner, Browser& device, const std::string& fingerprint,
            const std::string& address) {
    StartLink(owner, fingerprint);
    const std::string code = RequestLink(device, address);
    Json started = Expect(owner, "startedLink");
    EXPECT_EQ(started.value("code", ""), code);
    owner.Send("acceptLink", Data("uuid", started.value("uuid", "")));
    EXPECT_EQ(Expect(owner, "acceptedLink"), Json::object());
  }

  TempDir dir_;
  std::unique_ptr<orvella::e2e::TrackerProgram> tracker_;
  std::unique_ptr<orvella::e2e::DispatcherProgram> dispatcher_;
  std::unique_ptr<orvella::http::testing::StandIn> api_;
  std::unique_ptr<Backend> owner_, device_;
  std::string tracker_url_, dispatcher_alias_, dispatcher_fingerprint_, dispatcher_key_;
  std::string owner_name_, owner_alias_;
};

TEST_F(DeviceLinking, TheNewDeviceReceivesTheAccountAndSendsAsIt) {
  StartBackends(60s);
  const std::string fingerprint = CreateOwnerAccount();
  ASSERT_EQ(fingerprint.size(), 48u);
  auto owner = owner_->Connect();
  auto device = device_->Connect();

  StartLink(*owner, fingerprint);
  const std::string code = RequestLink(*device, owner_alias_);
  EXPECT_TRUE(IsSixDigits(code)) << code;

  Json started = Expect(*owner, "startedLink");
  EXPECT_EQ(started.value("code", ""), code);
  const std::string uuid = started.value("uuid", "");
  EXPECT_TRUE(IsUUID4(uuid)) << uuid;
  // Accepting again sends the key transfer again.
  for (int i = 0; i < 2; ++i) {
    owner->Send("acceptLink", Data("uuid", uuid));
    EXPECT_EQ(Expect(*owner, "acceptedLink"), Json::object()) << i;
  }

  EXPECT_EQ(Expect(*device, "linkedIdentity"), Data("fingerprint", fingerprint));

  // Stored with the account server's details and its alias row; the private
  // key is the owner's own.
  auto rows = device_->Identities();
  ASSERT_EQ(rows.size(), 1u);
  models::Identity& row = rows[0];
  EXPECT_EQ(row.Fingerprint, fingerprint);
  EXPECT_EQ(row.Server, dispatcher_->Location());
  EXPECT_EQ(row.ServerFingerprint, dispatcher_fingerprint_);
  EXPECT_EQ(row.ServerKey, dispatcher_key_);
  EXPECT_EQ(row.ServerAlias, dispatcher_alias_);
  EXPECT_FALSE(row.Protected);
  EXPECT_TRUE(IsImportedNickname(row.Nickname)) << row.Nickname;
  auto owned = owner_->Identities();
  ASSERT_EQ(owned.size(), 1u);
  EXPECT_TRUE(row.Data == owned[0].Data);
  auto alias = device_->AliasOf(fingerprint);
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->Username, owner_name_);
  EXPECT_EQ(alias->Location, tracker_url_);

  // Not made current: the new device's user picks it.
  EXPECT_EQ(device_->Call("/identity/current", "", "GET").status, 422);
  EXPECT_EQ(device_->CallJSON("/identity/current", Data("fingerprint", fingerprint)).body,
            R"({"error":false})");
  Reply sent = device_->CallJSON("/messages/new", PublicLetter("from-the-new-device", "linked"));
  EXPECT_EQ(sent.body, "Done!") << dispatcher_->Output();
  // The account's server holds it, signed by the account.
  Json read = owner_
                  ->CallJSON("/messages/get",
                             Json{{"alias", owner_alias_}, {"name", "from-the-new-device"}})
                  .json();
  ASSERT_TRUE(read["components"].is_object()) << read.dump();
  EXPECT_EQ(read["components"]["body"].value("string", ""), "linked") << read.dump();
  ASSERT_TRUE(read["from"].is_object()) << read.dump();
  EXPECT_EQ(read["from"].value("fingerprint", ""), fingerprint);

  Close(*owner);
  Close(*device);
}

TEST_F(DeviceLinking, RequestsThatCannotBeDoneAreAnsweredWithTheirError) {
  // Short: the new device's last poll outlives its page until the limit.
  StartBackends(10s);
  const std::string fingerprint = CreateOwnerAccount();
  ASSERT_EQ(fingerprint.size(), 48u);
  // What building a client for a row that does not exist fails with.
  models::Identity nobody;
  auto unbuilt = orvella::controllers::DAPClientFromID(nobody, owner_->Store());
  ASSERT_FALSE(unbuilt);

  struct Case {
    const char* type;
    Json data;
    const char* reply;
    std::string error;  // empty: any text
    const char* line;   // in the diagnostics, when given
  };
  const std::string nobody_alias = "nobody" + std::to_string(getpid()) + "@" + tracker_url_;
  const std::vector<Case> cases = {
      {"requestLink", "an address", "requestedLink", "malformed request, requires map", nullptr},
      {"requestLink", nullptr, "requestedLink", "malformed request, requires map", nullptr},
      {"requestLink", Json::object(), "requestedLink", "malformed request, need address", nullptr},
      {"requestLink", Json{{"address", 7}}, "requestedLink",
       "malformed request, address must be string", nullptr},
      {"requestLink", Data("address", nobody_alias), "requestedLink", "",
       "Error looking up server"},
      {"startLink", Json::array(), "startedLink", "malformed request, requires map", nullptr},
      {"startLink", Json::object(), "startedLink", "malformed request, requires fingerprint",
       nullptr},
      {"startLink", Json{{"fingerprint", false}}, "startedLink",
       "malformed request, fingerprint must be string", nullptr},
      {"startLink", Data("fingerprint", std::string(48, 'a')), "startedLink", unbuilt.error().text,
       "Got error getting DAP Client"},
      {"acceptLink", 1, "acceptedLink", "malformed request, must send map", nullptr},
      {"acceptLink", Json::object(), "acceptedLink", "malformed request, requires uuid", nullptr},
      {"acceptLink", Json{{"uuid", Json::array()}}, "acceptedLink",
       "malformed request, uuid must be string", nullptr},
      {"acceptLink", Data("uuid", "00000000-0000-4000-8000-000000000000"), "acceptedLink",
       "malformed request, that id does not exist", nullptr},
  };
  auto owner = owner_->Connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.data.dump());
    orvella::log::DiagnosticLines lines;
    owner->Send(c.type, c.data);
    Json data = Expect(*owner, c.reply);
    ASSERT_TRUE(data.is_object());
    ASSERT_EQ(data.size(), 1u) << data.dump();
    ASSERT_TRUE(data["error"].is_string()) << data.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(data["error"], c.error);
    }
    EXPECT_FALSE(data["error"].get<std::string>().empty());
    if (c.line) {
      EXPECT_NE(lines.TakeText().find(c.line), std::string::npos);
    }
  }

  // The account has opened no link window: the code is shown, and then the
  // account server's refusal is the reply.
  auto device = device_->Connect();
  orvella::log::DiagnosticLines lines;
  device->Send("requestLink", Data("address", owner_alias_));
  Json shown = Expect(*device, "linkVerification");
  EXPECT_EQ(shown.value("code", "").size(), 6u) << shown.dump();
  Json refused = Expect(*device, "requestedLink");
  EXPECT_FALSE(refused.value("error", "").empty()) << refused.dump();
  EXPECT_NE(lines.TakeText().find("Error sending link request"), std::string::npos);
  EXPECT_EQ(Next(*device, 300ms), std::nullopt) << "no task was started";

  // The account server goes away after a request has been announced.
  StartLink(*owner, fingerprint);
  RequestLink(*device, owner_alias_);
  const std::string uuid = Expect(*owner, "startedLink").value("uuid", "");
  dispatcher_->Stop();
  owner->Send("acceptLink", Data("uuid", uuid));
  EXPECT_FALSE(Expect(*owner, "acceptedLink").value("error", "").empty());
  EXPECT_NE(lines.TakeText().find("Error accepting request"), std::string::npos);
  owner->Send("startLink", Data("fingerprint", fingerprint));
  EXPECT_FALSE(Expect(*owner, "startedLink").value("error", "").empty());
  EXPECT_NE(lines.TakeText().find("Got error enabling link"), std::string::npos);

  Close(*owner);
  Close(*device);
  EXPECT_TRUE(Eventually([] { return controllers::RealtimeLinkTasks() == 0; }, 60s));
}

TEST_F(DeviceLinking, EachSideGivesUpAtTheLimit) {
  StartBackends(1500ms);
  const std::string fingerprint = CreateOwnerAccount();
  ASSERT_EQ(fingerprint.size(), 48u);
  auto owner = owner_->Connect();
  auto device = device_->Connect();
  orvella::log::DiagnosticLines lines;

  // No device asks: the owner's wait ends with an error.
  StartLink(*owner, fingerprint);
  Json waited = Expect(*owner, "startedLink", 30s);
  EXPECT_FALSE(waited.value("error", "").empty()) << waited.dump();
  EXPECT_FALSE(waited.contains("uuid"));
  EXPECT_NE(lines.TakeText().find("Got error waiting for request"), std::string::npos);

  // The account's window is still open, but nobody accepts: the new device
  // stops asking at the limit.
  RequestLink(*device, owner_alias_);
  EXPECT_EQ(Expect(*device, "linkedIdentity", 30s), Data("error", "Timed out waiting to get ID."));
  EXPECT_NE(lines.TakeText().find("Timed out of Receive Identity"), std::string::npos);
  EXPECT_TRUE(Eventually([] { return controllers::RealtimeLinkTasks() == 0; }));
  EXPECT_EQ(Next(*device, 300ms), std::nullopt);
  EXPECT_TRUE(device_->Identities().empty());

  Close(*owner);
  Close(*device);
}

TEST_F(DeviceLinking, AnAddressByFingerprintAndAFailedStore) {
  StartBackends(60s);
  const std::string fingerprint = CreateOwnerAccount();
  ASSERT_EQ(fingerprint.size(), 48u);
  auto owner = owner_->Connect();
  auto device = device_->Connect();
  auto link = [&](const std::string& address) { Link(*owner, *device, fingerprint, address); };

  // Typed as "/" and the fingerprint: stored, with an empty alias row.
  {
    orvella::log::DiagnosticLines lines;
    link("/" + fingerprint);
    EXPECT_EQ(Expect(*device, "linkedIdentity"), Data("fingerprint", fingerprint));
    EXPECT_NE(lines.TakeText().find("/" + fingerprint + " isn't in the correct form for linking."),
              std::string::npos);
    auto rows = device_->Identities();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Fingerprint, fingerprint);
    auto alias = device_->AliasOf(fingerprint);
    ASSERT_TRUE(alias);
    EXPECT_NE(alias->Id, 0);
    EXPECT_EQ(alias->Username, "");
    EXPECT_EQ(alias->Location, "");
  }

  // The alias table has gone from under the device: one error event, no
  // fingerprint.
  ASSERT_TRUE(device_->Store().NamedExec("ALTER TABLE alias RENAME TO alias_gone", {}));
  orvella::log::DiagnosticLines lines;
  link(owner_alias_);
  Json failed = Expect(*device, "linkedIdentity");
  EXPECT_FALSE(failed.value("error", "").empty()) << failed.dump();
  EXPECT_FALSE(failed.contains("fingerprint"));
  EXPECT_NE(lines.TakeText().find("Got error saving alias"), std::string::npos);
  EXPECT_TRUE(Eventually([] { return controllers::RealtimeLinkTasks() == 0; }));
  EXPECT_EQ(Next(*device, 300ms), std::nullopt);

  Close(*owner);
  Close(*device);
}

// The new device has no profile row of its own, so its first edit publishes
// the account's profile once more; a follower then sees that edit, and the
// first device's next edit after it.
TEST_F(DeviceLinking, ALinkedDevicesProfileEditIsSeenByAFollower) {
  StartBackends(60s);
  const std::string fingerprint = CreateOwnerAccount();
  ASSERT_EQ(fingerprint.size(), 48u);
  auto edit = [&](Backend& on, const std::string& name) {
    Reply r = on.CallJSON("/profile/update",
                          Json{{"name", name}, {"image", ""}, {"description", "by " + name}});
    EXPECT_EQ(r.body, "Successfully updated profile.") << dispatcher_->Output();
  };
  edit(*owner_, "Olive");

  auto owner = owner_->Connect();
  auto device = device_->Connect();
  Link(*owner, *device, fingerprint, owner_alias_);
  EXPECT_EQ(Expect(*device, "linkedIdentity"), Data("fingerprint", fingerprint));
  ASSERT_EQ(device_->CallJSON("/identity/current", Data("fingerprint", fingerprint)).body,
            R"({"error":false})");
  edit(*device_, "Olive on the new device");

  // A second account on the owner's back end follows the first; choosing an
  // identity empties the profile cache, so each look goes to the server.
  const std::string fan = "fan" + std::to_string(getpid());
  Json servers = owner_->Call("/servers", "", "GET").json();
  Json trackers = owner_->Call("/trackers", "", "GET").json();
  ASSERT_TRUE(servers.is_array() && !servers.empty() && trackers.is_array() && !trackers.empty());
  ASSERT_EQ(owner_
                ->CallJSON("/identity/new", Json{{"first", "Fan"},
                                                 {"server", servers[0].value("id", "")},
                                                 {"tracker", trackers[0].value("id", "")},
                                                 {"alias", fan},
                                                 {"nickname", "fan"}})
                .body,
            R"({"error":false})");
  const std::string fan_fingerprint =
      owner_->Call("/identity/current", "", "GET").json().value("Fingerprint", "");
  const Json follow{{"address", owner_alias_}, {"follow", true}, {"list", Json::array()}};
  Json followed = owner_->CallJSON("/contacts/add", follow).json();
  ASSERT_TRUE(followed["profile"].is_object()) << followed.dump();
  EXPECT_EQ(followed["profile"].value("name", ""), "Olive on the new device");
  EXPECT_EQ(followed["profile"].value("fingerprint", ""), fingerprint);

  ASSERT_EQ(owner_->CallJSON("/identity/current", Data("fingerprint", fingerprint)).body,
            R"({"error":false})");
  edit(*owner_, "Olive again");
  ASSERT_EQ(owner_->CallJSON("/identity/current", Data("fingerprint", fan_fingerprint)).body,
            R"({"error":false})");
  Json contacts = owner_->Call("/contacts").json();
  ASSERT_TRUE(contacts.is_array() && contacts.size() == 1u) << contacts.dump();
  ASSERT_TRUE(contacts[0]["profile"].is_object()) << contacts.dump();
  EXPECT_EQ(contacts[0]["profile"].value("name", ""), "Olive again");

  Close(*owner);
  Close(*device);
}

// A closed page ends the owner's waits long before the limit (nobody is
// left to accept what they would find), but not the new device's poll; and
// there are never more than 32 link tasks at once.
TEST_F(DeviceLinking, ClosedConnectionsEndTheOwnersWaitsButNotTheNewDevicesPoll) {
  StartBackends(600s);
  const std::string fingerprint = CreateOwnerAccount();
  ASSERT_EQ(fingerprint.size(), 48u);
  auto owner = owner_->Connect();
  auto device = device_->Connect();
  auto waiting = owner_->Connect();

  StartLink(*owner, fingerprint);
  RequestLink(*device, owner_alias_);
  const std::string uuid = Expect(*owner, "startedLink").value("uuid", "");
  EXPECT_FALSE(uuid.empty());
  // Only the new device's poll is left; then waits that no request will end.
  EXPECT_TRUE(Eventually([] { return controllers::RealtimeLinkTasks() == 1; }));
  for (int i = 1; i < 32; ++i) StartLink(*waiting, fingerprint);
  EXPECT_EQ(controllers::RealtimeLinkTasks(), 32u);
  waiting->Send("startLink", Data("fingerprint", fingerprint));
  EXPECT_EQ(Expect(*waiting, "startedLink"), Data("error", "too many links are waiting already"));
  device->Send("requestLink", Data("address", owner_alias_));
  EXPECT_EQ(Expect(*device, "requestedLink"), Data("error", "too many links are waiting already"));

  Close(*device);
  Close(*waiting);
  EXPECT_TRUE(Eventually([] { return controllers::RealtimeConnections() == 1; }, 10s));
  EXPECT_TRUE(Eventually([] { return controllers::RealtimeLinkTasks() == 1; }, 10s))
      << controllers::RealtimeLinkTasks() << " link tasks";
  // The poll, still asking, takes the identity once it is accepted.
  owner->Send("acceptLink", Data("uuid", uuid));
  EXPECT_EQ(Expect(*owner, "acceptedLink"), Json::object());
  EXPECT_TRUE(Eventually([] { return controllers::RealtimeLinkTasks() == 0; }, 10s));
  auto rows = device_->Identities();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Fingerprint, fingerprint);

  Close(*owner);
}

// The new device's page is reloaded before the owner accepts: its back end
// still takes the identity and stores it, and the next page finds it.
TEST_F(DeviceLinking, AnIdentityAcceptedAfterTheNewDevicesPageWasReloadedIsStored) {
  StartBackends(60s);
  const std::string fingerprint = CreateOwnerAccount();
  ASSERT_EQ(fingerprint.size(), 48u);
  auto owner = owner_->Connect();
  auto device = device_->Connect();

  StartLink(*owner, fingerprint);
  const std::string code = RequestLink(*device, owner_alias_);
  Close(*device);
  ASSERT_TRUE(Eventually([] { return controllers::RealtimeConnections() == 1; }, 20s))
      << "the new device's connection never ended";
  Json started = Expect(*owner, "startedLink");
  EXPECT_EQ(started.value("code", ""), code);
  orvella::log::DiagnosticLines lines;
  owner->Send("acceptLink", Data("uuid", started.value("uuid", "")));
  EXPECT_EQ(Expect(*owner, "acceptedLink"), Json::object());

  ASSERT_TRUE(Eventually([&] { return !device_->Identities().empty(); }, 20s))
      << "the accepted identity was never stored";
  EXPECT_TRUE(Eventually([] { return controllers::RealtimeLinkTasks() == 0; }));
  EXPECT_NE(lines.TakeText().find("Got id " + fingerprint + " for addr " + owner_alias_),
            std::string::npos);
  auto rows = device_->Identities();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Fingerprint, fingerprint);
  EXPECT_EQ(rows[0].Server, dispatcher_->Location());
  EXPECT_TRUE(IsImportedNickname(rows[0].Nickname)) << rows[0].Nickname;
  auto alias = device_->AliasOf(fingerprint);
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->Username, owner_name_);

  // The reloaded page asks for its setup, is offered the identity, and once
  // it is chosen the channel starts with it.
  auto reloaded = device_->Connect();
  reloaded->Send("startup", nullptr);
  EXPECT_EQ(Expect(*reloaded, "waitingForSetup"), nullptr);
  Json listed = device_->Call("/identity", "", "GET").json();
  ASSERT_TRUE(listed.is_array() && listed.size() == 1u) << listed.dump();
  EXPECT_EQ(listed[0].value("Fingerprint", ""), fingerprint) << listed.dump();
  ASSERT_EQ(device_->CallJSON("/identity/current", Data("fingerprint", fingerprint)).body,
            R"({"error":false})");
  reloaded->Send("startup", nullptr);
  EXPECT_EQ(Expect(*reloaded, "initDone"), nullptr);

  Close(*owner);
  Close(*reloaded);
}

}  // namespace
