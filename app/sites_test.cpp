/*
 * Drives the local sites end to end over a loopback port with raw HTTP requests. SetUp builds a
 * temporary tree of assets, links, a FIFO and plugins, and starts StandIn as the product web API.
 * Start then builds a Server on that tree and serves it through ServedSites. Start can run again
 * inside a test to rebuild the sites with debug on or with an unopened store; it calls Stop first,
 * so the old listener is gone before the new one. Tests check codes, bodies and headers, the
 * diagnostic lines captured by DiagnosticLines, and the requests StandIn recorded, which show
 * whether the product API was reached.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/api.h"
#include "app/models/store.h"
#include "app/server.h"
#include "app/settings.h"
#include "lib/json/json.h"
#include "lib/log/diag_capture.h"
#include "testing/http_stand_in.h"
#include "testing/raw_http_client.h"
#include "testing/served_sites.h"

namespace orvella::app {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::Exchange;
using WebAnswer = http::testing::Answer;
using http::testing::SeenRequest;
using http::testing::StandIn;

// These Host values carry the ":7776" suffix of MakeServer(7776), while requests go to the free
// port of sites_, so the router matches sites by name alone.
const char* kAppHost = "app.orvella:7776";
const char* kApiHost = "api.orvella:7776";
const char* kCommonHost = "common.orvella:7776";
const char* kAppOrigin = "http://app.orvella:7776";

// The exact Content-Security-Policy text the app site must send for a server made by
// MakeServer(7776); any change to its wording or order fails the comparisons.
const char* kAppPolicy =
    "default-src 'self' http://common.orvella:7776;img-src *;"
    "script-src 'self' http://common.orvella:7776 'unsafe-eval';"
    "frame-src 'self' http://*.plugins.orvella:7776;"
    "style-src 'self' http://common.orvella:7776 localhost:7776 'unsafe-inline';"
    "connect-src 'self' http://common.orvella:7776 http://api.orvella:7776 ws://api.orvella:7776 "
    "ws://api.orvella.127.0.0.1.nip.io:7776;"
    "font-src 'self' http://common.orvella:7776 localhost:7776;";
const char* kPluginPolicy =
    "default-src 'self';img-src *;font-src 'self' http://common.orvella:7776;"
    "script-src 'self' 'unsafe-eval' http://common.orvella:7776;"
    "style-src 'self' 'unsafe-inline' http://common.orvella:7776";

// Assets in the asset directory, a data directory with one plugin, a stand-in product
// web API, and the router on a free loopback port.
class SitesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvella-sites-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // base is the asset directory and client below it is the app site's root, so "/index.html" on
    // the app host answers client/index.html.
    fs::path base = root_ / "base", client = base / "client";
    Put(client / "index.html", "<html>app</html>");
    // client2 starts with the same letters as client, so the climbing case checks that the app
    // site is bounded by the directory itself and not by a text prefix.
    Put(base / "client2" / "secret.txt", "secret");
    Put(base / "outside.txt", "outside");
    fs::create_symlink(base / "outside.txt", client / "escape");
    // A relative link named "loop" inside client points at itself; the case list expects 500 for
    // it, not 404.
    fs::create_symlink("loop", client / "loop");
    // The FIFO is expected to answer 404, so a pipe is never served as a file.
    ASSERT_EQ(::mkfifo((client / "pipe.html").c_str(), 0644), 0);
    // The common site maps "/js/jquery/2.1.0" to lib/jquery/2.1.0.js and "/main/theme" to
    // lib/bootswatch-yeti/3.1.1.css.
    Put(base / "lib" / "jquery" / "2.1.0.js", "jQuery");
    Put(base / "lib" / "bootswatch-yeti" / "3.1.1.css", "body{}");
    // The directory name is the plugin's host label, so
    // "com.github.alice.notes.plugins.orvella:7776" serves this page.
    Put(root_ / "data" / "plugins" / "com.github.alice.notes" / "index.html", "<p>notes</p>");
    Put(root_ / "data" / "plugins" / "com.github.alice.notes" / "package.json",
        R"({"id":"com.github.alice.notes","name":"Notes","version":"1.0.0"})");
    // A plugin directory that is a link to a directory elsewhere.
    Put(root_ / "elsewhere" / "index.html", "<p>elsewhere</p>");
    // A plugin directory that is only a link is expected to answer 404.
    fs::create_symlink(root_ / "elsewhere", root_ / "data" / "plugins" / "com.github.eve.link");
    assets_ = base.string();

    // Targets starting "/api/servers", query included, get an empty JSON list; everything else
    // gets a 502 whose body is not JSON, which makes "/trackers" fail.
    auto web = StandIn::Start([](const SeenRequest& r) {
      if (r.target.starts_with("/api/servers")) return WebAnswer{200, {}, "[]"};
      return WebAnswer{502, {}, "not json"};
    });
    ASSERT_TRUE(web);
    web_ = std::move(*web);
    Start(false);
  }

  // open_store false: a store whose database was never opened, so that
  // creating the client tables fails.
  void Start(bool debug, bool open_store = true) {
    // Dropping the previous sites first means a restart inside a test never leaves two listeners.
    Stop();
    auto s = std::make_shared<Server>(MakeServer(7776));
    s->DataDirectory = (root_ / "data").string();
    s->AssetDirectory = assets_;
    // With "/api" appended, StandIn records targets such as "/api/servers".
    s->ProductAPI = web_->URL() + "/api";
    s->Debug = debug;
    std::string db = (root_ / "data" / "settings.db").string();
    if (open_store) {
      auto store = OpenSettings(db);
      ASSERT_TRUE(store) << store.error().text;
      s->Settings = *store;
    } else {
      // The store is built without opening its database, so creating the client tables fails with
      // "The settings database is not open."
      s->Settings = std::make_shared<models::Store>(db);
    }
    server_ = s;
    auto sites = testing::ServedSites::Start(s);
    ASSERT_TRUE(sites) << sites.error().text;
    sites_ = std::move(*sites);
  }
  void Stop() { sites_.reset(); }
  void TearDown() override {
    Stop();
    fs::remove_all(root_);
  }

  static void Put(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    // Parent directories are made first; an existing file is overwritten.
    std::ofstream(p) << s;
  }
  // extra holds raw header lines, each ending in "\r\n".
  Answer Get(const std::string& host, const std::string& target, const std::string& method = "GET",
             const std::string& extra = "") {
    return Exchange(sites_->Port(), method, target, host, extra);
  }

  fs::path root_;
  std::string assets_;
  std::unique_ptr<StandIn> web_;
  std::shared_ptr<Server> server_;
  std::unique_ptr<testing::ServedSites> sites_;
};

TEST_F(SitesTest, AppSiteServesFilesWithItsPolicyOnEveryAnswer) {
  log::DiagnosticLines lines;
  struct Case {
    std::string target;
    int code;
    std::string body;
  };
  std::vector<Case> cases = {
      {"/index.html", 200, "<html>app</html>"},
      {"/", 404, "Resource not found."},
      {"/../client2/secret.txt", 404, "Resource not found."},      // sibling named like the base
      {"/%2e%2e/%2e%2e/outside.txt", 404, "Resource not found."},  // climbing, escaped
      {"/escape", 404, "Resource not found."},                     // link to outside
      {"/index.html/more", 404, "Resource not found."},            // below a regular file
      {"/loop", 500, "Internal service error."},
      {"/pipe.html", 404, "Resource not found."},  // a FIFO: nobody writes, nothing served
  };
  // Error answers must carry the same security headers as the file, and Content-Length must match
  // the body in every case.
  for (const auto& c : cases) {
    Answer a = Get(kAppHost, c.target);
    EXPECT_EQ(a.code, c.code) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
    EXPECT_EQ(a.Get("Content-Security-Policy"), kAppPolicy) << c.target;
    EXPECT_EQ(a.Get("X-Frame-Options"), "SAMEORIGIN") << c.target;
    EXPECT_EQ(a.Get("X-Content-Type-Options"), "nosniff") << c.target;
    EXPECT_EQ(a.Get("Content-Length"), std::to_string(c.body.size())) << c.target;
    // Only a served file keeps the connection alive with an HTML type; error texts are plain text
    // with no Connection header.
    if (c.code == 200) {
      EXPECT_EQ(a.Get("Connection"), "keep-alive");
      EXPECT_EQ(a.Get("Content-Type"), "text/html; charset=utf-8");
    } else {
      EXPECT_FALSE(a.Has("Connection")) << c.target;
      EXPECT_EQ(a.Get("Content-Type"), "text/plain") << c.target;
    }
  }
  // Without the port the label is the same.
  EXPECT_EQ(Get("app.orvella", "/index.html").code, 200);
  std::string out = lines.TakeText();
  // Router logs method, path, "on", the Host and its label, here "app".
  EXPECT_NE(out.find("GET /index.html on app.orvella:7776 app"), std::string::npos) << out;
  // Expected from the "/" case, which answers 404.
  EXPECT_NE(out.find("Turns out it's a directory!"), std::string::npos);
}

TEST_F(SitesTest, SharedLibrariesAreAddressedByExtensionNameAndVersion) {
  log::DiagnosticLines lines;
  // The path has the form "/js/<name>/<version>" and maps to lib/<name>/<version>.js, with open
  // CORS headers and no policy.
  Answer js = Get(kCommonHost, "/js/jquery/2.1.0");
  EXPECT_EQ(js.code, 200);
  EXPECT_EQ(js.body, "jQuery");
  EXPECT_EQ(js.Get("Content-Type"), "application/x-javascript");
  EXPECT_EQ(js.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(js.Get("Access-Control-Allow-Headers"), "Content-Type");
  EXPECT_FALSE(js.Has("Content-Security-Policy"));

  // A version that doesn't exist is still 404 with the CORS header.
  Answer missing = Get(kCommonHost, "/js/jquery/9.9.9");
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.Get("Access-Control-Allow-Origin"), "*");
  // Paths without exactly a name and a version answer 404 without the CORS header, unlike the
  // missing version above.
  for (std::string target : {"/js/jquery", "/js/jquery/2.1.0/x", "/js"}) {
    Answer a = Get(kCommonHost, target);
    EXPECT_EQ(a.code, 404) << target;
    EXPECT_FALSE(a.Has("Access-Control-Allow-Origin")) << target;
  }
  Answer theme = Get(kCommonHost, "/main/theme");
  EXPECT_EQ(theme.code, 200);
  EXPECT_EQ(theme.body, "body{}");
  EXPECT_FALSE(theme.Has("Access-Control-Allow-Origin"));
}

TEST_F(SitesTest, PluginSitesServeTheirOwnDirectoryOnly) {
  log::DiagnosticLines lines;
  Answer page = Get("com.github.alice.notes.plugins.orvella:7776", "/index.html");
  EXPECT_EQ(page.code, 200);
  EXPECT_EQ(page.body, "<p>notes</p>");
  EXPECT_EQ(page.Get("Content-Security-Policy"), kPluginPolicy);
  // The application frames plugin pages, so no X-Frame-Options is sent.
  EXPECT_FALSE(page.Has("X-Frame-Options"));  // the application frames it
  EXPECT_EQ(page.Get("X-Content-Type-Options"), "nosniff");

  // A linked plugin directory answers 404 but still carries the plugin policy.
  Answer linked = Get("com.github.eve.link.plugins.orvella:7776", "/index.html");
  EXPECT_EQ(linked.code, 404);
  EXPECT_EQ(linked.body, "Resource not found.");
  EXPECT_EQ(linked.Get("Content-Security-Policy"), kPluginPolicy);

  // "..": refused before anything is read; "plugins" alone is an ordinary id.
  for (std::string host : {"...plugins.orvella:7776", "..plugins.orvella:7776"}) {
    // The path names the real plugin, so an id of "." or ".." reaching the file system would open
    // its page again or a path under data; the log checks below show neither happened.
    Answer a = Get(host, "/com.github.alice.notes/index.html");
    EXPECT_EQ(a.code, 404) << host;
    EXPECT_FALSE(a.Has("Content-Security-Policy")) << host;
  }
  // The label "plugins" is taken as the id "plugins", so the lookup goes to
  // data/plugins/plugins/index.html, as the log line shows.
  Answer bare = Get("plugins.orvella:7776", "/index.html");
  EXPECT_EQ(bare.code, 404);
  EXPECT_EQ(bare.Get("Content-Security-Policy"), kPluginPolicy);
  std::string out = lines.TakeText();
  EXPECT_NE(out.find("/data/plugins/plugins/index.html"), std::string::npos) << out;
  // Only the plugin's own request opened its page; the refused ids read nothing.
  std::string page_path =
      (root_ / "data" / "plugins" / "com.github.alice.notes" / "index.html").string();
  // The plugin's page path must appear in the log exactly once, from its own request.
  size_t first = out.find(page_path);
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(out.find(page_path, first + 1), std::string::npos) << out;
  EXPECT_EQ(out.find((root_ / "data" / "com.github.alice.notes").string()), std::string::npos)
      << out;
}

TEST_F(SitesTest, HostsThatNameNoSiteGetAnEmpty200AndFaviconIsNeverLogged) {
  log::DiagnosticLines lines;
  // Names anyone can register and point at this machine (DNS rebinding)
  // name no site, like any other that is not exactly a site's.
  for (std::string host :
       {"localhost:7776", "127.0.0.1:7776", "APP.orvella:7776", "x.orvella.orvella:7776", "",
        "api.orvella-rebind.example:7776", "app.orvella.evil.example",
        "app.orvella.evil.example:7776", "api.orvella:7777", "app.orvella.",
        "api.orvella:7776.evil.example", "app", "api", "x.plugins", "x.plugins:7776"}) {
    // Each of these Host values either lacks the exact zone and suffix, so its label is the whole
    // value, or has a label that matches no site; letter case counts ("APP"), and ":7777" isn't
    // the suffix. Router writes nothing, giving an empty 200.
    Answer a = Get(host, "/index.html");
    EXPECT_EQ(a.code, 200) << host;
    EXPECT_EQ(a.body, "") << host;
    EXPECT_EQ(a.Get("Content-Length"), "0") << host;
  }
  for (std::string host : {kAppHost, kApiHost, "localhost:7776"}) {
    // "/favicon.ico" answers 404 on any host, before the request line is logged.
    Answer a = Get(host, "/favicon.ico");
    EXPECT_EQ(a.code, 404) << host;
    EXPECT_EQ(a.body, "Resource not found.");
    EXPECT_FALSE(a.Has("Content-Security-Policy"));
  }
  std::string out = lines.TakeText();
  // For "localhost:7776" the label is the whole Host; for "x.orvella.orvella:7776" it is
  // "x.orvella", the part before the last ".orvella".
  EXPECT_NE(out.find("GET /index.html on localhost:7776 localhost:7776"), std::string::npos) << out;
  EXPECT_NE(out.find("GET /index.html on x.orvella.orvella:7776 x.orvella"), std::string::npos);
  EXPECT_EQ(out.find("favicon"), std::string::npos) << out;
  EXPECT_NE(out.find("GET /index.html on api.orvella-rebind.example:7776 "
                     "api.orvella-rebind.example:7776"),
            std::string::npos)
      << out;
  // A rebinding name reaching "/servers" gets the empty 200, no CORS header, and no request to the
  // product API.
  Answer rebound = Get("api.orvella-rebind.example:7776", "/servers");
  EXPECT_EQ(rebound.code, 200);
  EXPECT_EQ(rebound.body, "");
  EXPECT_FALSE(rebound.Has("Access-Control-Allow-Origin"));
  EXPECT_TRUE(web_->Requests().empty());
}

// Only the API takes a request body; the other sites refuse one at once.
TEST_F(SitesTest, OnlyTheApiSiteTakesABody) {
  log::DiagnosticLines lines;
  // BodyLimit is 0 for every site but the API, so a 5-byte body is refused with 413.
  EXPECT_EQ(Get(kAppHost, "/index.html", "POST", "Content-Length: 5\r\n").code, 413);
  // A host without the zone also gets limit 0.
  EXPECT_EQ(Get("nowhere:7776", "/", "POST", "Content-Length: 5\r\n").code, 413);
  auto c = testing::RawClient::Connect(sites_->Port());
  ASSERT_TRUE(c);
  // 100000 bytes fit under the API's 64 MiB limit; the body isn't valid JSON, yet "/servers"
  // answers 200 all the same.
  ASSERT_TRUE(c->Send(std::string("POST /servers HTTP/1.1\r\nHost: ") + kApiHost +
                      "\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, '{')));
  Answer a;
  ASSERT_TRUE(c->Read(a));
  EXPECT_EQ(a.code, 200);
}

TEST_F(SitesTest, ApiPreflightAnswersEmptyWithoutRunningTheController) {
  log::DiagnosticLines lines;
  for (std::string path : {"/contacts", "/servers", "/data"}) {
    // The allowed origin is always the app site's, never the Origin the request sent.
    Answer a = Get(kApiHost, path, "OPTIONS", "Origin: http://elsewhere.example\r\n");
    EXPECT_EQ(a.code, 200) << path;
    EXPECT_EQ(a.Get("Content-Type"), "text/plain") << path;
    EXPECT_EQ(a.Get("Content-Length"), "0") << path;
    EXPECT_EQ(a.Get("Access-Control-Allow-Origin"), kAppOrigin) << path;
    EXPECT_EQ(a.Get("Access-Control-Allow-Headers"), "Content-Type") << path;
    EXPECT_EQ(a.body, "");
  }
  // Preflight answers come without running a controller.
  EXPECT_TRUE(web_->Requests().empty());  // "/servers" did not ask the web API

  struct Case {
    std::string method, target;
  };
  // These are near misses of table paths by trailing slash, method, sub-path or letter case, and
  // each gets the API's not-found text without CORS.
  for (const Case& c : std::vector<Case>{{"GET", "/contacts/"},
                                         {"POST", "/data"},
                                         {"GET", "/data/set"},
                                         {"GET", "/nothing"},
                                         {"GET", "/Servers"}}) {
    Answer a = Get(kApiHost, c.target, c.method);
    EXPECT_EQ(a.code, 404) << c.target;
    EXPECT_EQ(a.body, "Couldn't get that page for you. Sorry.") << c.target;
    EXPECT_FALSE(a.Has("Access-Control-Allow-Origin")) << c.target;
  }
  // "/realtime" is the live channel; a plain request is not a handshake.
  Answer realtime =
      Get(kApiHost, "/realtime", "GET", std::string("Origin: ") + kAppOrigin + "\r\n");
  // Without the upgrade headers "/realtime" answers 400, not the not-found text.
  EXPECT_EQ(realtime.code, 400);
  EXPECT_EQ(realtime.body, "Websocket upgrade failed.");
}

// Every path of the table is found, with or without a controller: its
// preflight answers, and a controller's answer carries the API's headers;
// a path outside the table is the not-found text.
TEST_F(SitesTest, EveryTablePathIsServedAndOthersAreNotFound) {
  log::DiagnosticLines lines;
  // The route table is pinned at 34 entries; adding or removing a route means updating this count.
  ASSERT_EQ(APIRoutes().size(), 34u);
  for (const auto& [path, controller] : APIRoutes()) {
    Answer preflight = Get(kApiHost, path, "OPTIONS");
    EXPECT_EQ(preflight.code, 200) << path;
    EXPECT_EQ(preflight.Get("Access-Control-Allow-Origin"), kAppOrigin) << path;
    // Entries without a controller are checked by preflight only.
    if (!controller) continue;
    Answer a = Get(kApiHost, path);
    EXPECT_NE(a.body, kNoSuchRoute) << path;
    EXPECT_EQ(a.Get("Access-Control-Allow-Origin"), kAppOrigin) << path;
  }
  // Preflight answers only paths in the table.
  Answer unknown = Get(kApiHost, "/servers/unknown", "OPTIONS");
  EXPECT_EQ(unknown.code, 404);
  EXPECT_EQ(unknown.body, kNoSuchRoute);
}

TEST_F(SitesTest, ProviderListsComeFromTheProductWebApi) {
  log::DiagnosticLines lines;
  // The query string isn't passed on: StandIn sees plain "/api/servers".
  Answer servers = Get(kApiHost, "/servers?whatever=1");
  EXPECT_EQ(servers.code, 200);
  EXPECT_EQ(servers.body, "[]");
  EXPECT_EQ(servers.Get("Content-Type"), "application/json");
  EXPECT_EQ(servers.Get("Access-Control-Allow-Origin"), kAppOrigin);
  EXPECT_EQ(servers.Get("Connection"), "keep-alive");

  // StandIn's non-JSON 502 becomes a 500 that still carries the CORS header.
  Answer trackers = Get(kApiHost, "/trackers");  // the stand-in answers no JSON
  EXPECT_EQ(trackers.code, 500);
  EXPECT_EQ(trackers.body, "Internal service error.");
  EXPECT_EQ(trackers.Get("Access-Control-Allow-Origin"), kAppOrigin);

  // With debug on, the request gains "?debug=true".
  Start(true);
  EXPECT_EQ(Get(kApiHost, "/servers").code, 200);
  auto seen = web_->Requests();
  // web_ survives the restart, so it holds all three requests in order.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/api/servers");
  EXPECT_EQ(seen[1].target, "/api/trackers");
  EXPECT_EQ(seen[2].target, "/api/servers?debug=true");
}

TEST_F(SitesTest, PluginsListsTheInstalledManifests) {
  log::DiagnosticLines lines;
  Answer a = Get(kApiHost, "/plugins");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.Get("Content-Type"), "application/json");
  auto list = json::Parse(a.body);
  ASSERT_TRUE(list) << a.body;
  // Only alice's plugin is listed; the linked directory is not.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["id"], "com.github.alice.notes");
  EXPECT_TRUE((*list)[0]["viewers"].is_null());
}

TEST_F(SitesTest, UnreadablePluginDirectoryAnswers500) {
  // "plugins" becomes a regular file, so listing its entries fails.
  fs::remove_all(root_ / "data" / "plugins");
  Put(root_ / "data" / "plugins", "not a directory");
  log::DiagnosticLines lines;
  Answer a = Get(kApiHost, "/plugins");
  EXPECT_EQ(a.code, 500);
  EXPECT_EQ(a.body, "Internal service error.");
  EXPECT_EQ(a.Get("Access-Control-Allow-Origin"), kAppOrigin);
  EXPECT_NE(lines.TakeText().find("Error getting all plugins"), std::string::npos);
}

TEST_F(SitesTest, ForeignOriginIsRefusedBeforeTheController) {
  log::DiagnosticLines lines;
  // A foreign Origin is refused with 403 before the controller runs, so the product API is never
  // asked.
  Answer foreign =
      Get(kApiHost, "/servers", "POST", "Origin: http://evil.example\r\nContent-Length: 0\r\n");
  EXPECT_EQ(foreign.code, 403);
  EXPECT_FALSE(foreign.Has("Access-Control-Allow-Origin"));
  // "Origin: null" is refused too.
  Answer sandboxed = Get(kApiHost, "/plugins", "GET", "Origin: null\r\n");
  EXPECT_EQ(sandboxed.code, 403);
  EXPECT_TRUE(web_->Requests().empty());

  EXPECT_EQ(Get(kApiHost, "/servers", "GET", std::string("Origin: ") + kAppOrigin + "\r\n").code,
            200);
  // A request with no Origin header is served.
  EXPECT_EQ(Get(kApiHost, "/servers").code, 200);  // no Origin: served as before
  EXPECT_EQ(web_->Requests().size(), 2u);
}

// Opens the database read-only and returns its table names in name order, or an empty list if it
// can't be opened.
std::vector<std::string> TablesIn(const std::string& file) {
  std::vector<std::string> names;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", -1,
                       &st, nullptr);
    // A failed prepare leaves st null, so the loop is skipped.
    while (st && sqlite3_step(st) == SQLITE_ROW)
      names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
  }
  // Runs even when opening failed, since SQLite may still hand back a handle to free.
  sqlite3_close(db);
  return names;
}

TEST_F(SitesTest, EveryApiRequestMakesSureTheClientTablesExist) {
  log::DiagnosticLines lines;
  // Even an unknown API path creates all eleven client tables first.
  EXPECT_EQ(Get(kApiHost, "/nothing").code, 404);
  EXPECT_EQ(
      TablesIn((root_ / "data" / "settings.db").string()),
      (std::vector<std::string>{"address", "alias", "component", "contact", "contact_membership",
                                "identity", "list", "message", "outgoing_alert", "profile",
                                "records"}));
  EXPECT_TRUE(fs::is_directory(root_ / "data" / "plugins"));
}

TEST_F(SitesTest, TablesThatCannotBeCreatedAnswer500BeforeAnything) {
  Start(false, /*open_store=*/false);
  log::DiagnosticLines lines;
  // Any API path, the live channel and unknown paths included, answers 500 before routing, without
  // CORS and without asking the product API.
  for (std::string path : {"/servers", "/realtime", "/nothing"}) {
    Answer a = Get(kApiHost, path);
    EXPECT_EQ(a.code, 500) << path;
    EXPECT_EQ(a.body, "Internal service error.") << path;
    EXPECT_FALSE(a.Has("Access-Control-Allow-Origin")) << path;
  }
  std::string out = lines.TakeText();
  // The store's error text is appended to "Error creating tables".
  EXPECT_NE(out.find("Error creating tables The settings database is not open."), std::string::npos)
      << out;
  EXPECT_TRUE(web_->Requests().empty());
}

}  // namespace
}  // namespace orvella::app
