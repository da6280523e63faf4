/*
 * Serves the JSON API. HandleAPI refuses requests that carry a foreign Origin, then builds the
 * client tables and a fresh plugin manager for each request. It either hands "/realtime" to the
 * WebSocket handler or looks the exact path up in the route table. APIRoutes builds that table
 * once; it maps each path to a factory that makes a new controller from a RouteContext, and an
 * empty factory marks a path without one. APIView runs the controller, except for preflights, and
 * answers with two cross-origin headers that name the application URL.
 */
#include "app/api.h"

#include "app/controllers/contacts.h"
#include "app/controllers/identity.h"
#include "app/controllers/messages.h"
#include "app/controllers/plugins.h"
#include "app/controllers/realtime.h"
#include "app/controllers/server_lists.h"
#include "app/controllers/update.h"
#include "app/framework/file.h"
#include "app/packaging/packager.h"
#include "app/server.h"
#include "lib/log/diag.h"

namespace orvella::app {

// Rebuilds headers_ on every call and returns a pointer into this view, so the pointer is valid
// only while the APIView lives; the inner view's own headers are never consulted.
framework::Headers* APIView::Headers() {
  headers_ = {{"Access-Control-Allow-Origin", AppURL},
              {"Access-Control-Allow-Headers", "Content-Type"}};
  return &headers_;
}

void APIView::Handle(framework::Request& request) {
  // A preflight leaves View null, so Code, ContentLength and ContentType fall back to 200, 0 and
  // "text/plain", and the answer is just the cross-origin headers.
  if (request.method == "OPTIONS") return;
  // Handler is null only for a route with an empty factory; HandleAPI lets such a route through
  // only for OPTIONS, which returned above.
  if (Handler) View = Handler->Handle(request);
}

namespace {

// What self-update takes of the server's settings.
updater::Settings UpdateSettings(const Server& s) {
  // The three fields are copied out of the server each time a controller is built.
  return updater::Settings{s.Hosts, s.TempDirectory, s.ControllerPort};
}

// A controller that needs only the request's plugin manager.
template <typename Controller>
ControllerFactory WithPackager() {
  // The lambda captures nothing; each call makes a new controller sharing the request's packager.
  return [](const RouteContext& ctx) { return std::make_shared<Controller>(ctx.packager); };
}

// A controller built from the request's tables, settings store, account and
// plugin manager.
template <typename Controller>
ControllerFactory WithTables() {
  return [](const RouteContext& ctx) {
    return std::make_shared<Controller>(ctx.tables, ctx.store, ctx.accounts, ctx.packager);
  };
}

// Like WithTables but without the plugin manager; the contacts routes and all identity routes
// except "/identity/new" use it.
template <typename Controller>
ControllerFactory WithStore() {
  return [](const RouteContext& ctx) {
    return std::make_shared<Controller>(ctx.tables, ctx.store, ctx.accounts);
  };
}

}  // namespace

const RouteTable& APIRoutes() {
  using controllers::PluginServer;
  using controllers::ServerLists;
  // Static local initialisation runs once even under concurrent first requests; the table is
  // allocated and never freed, so the returned reference stays valid up to exit.
  static const RouteTable* table = [] {
    // url points at a string literal, so capturing the pointer by value outlives every request;
    // each ServerLists controller is told which of the two paths it serves.
    auto lists = [](const char* url) -> ControllerFactory {
      return [url](const RouteContext& ctx) {
        return std::make_shared<ServerLists>(url, ctx.packager);
      };
    };
    // Paths whose controllers are not built yet answer like "/data": a
    // preflight gets its empty 200, anything else the not-found text.
    ControllerFactory none;
    // Keys match only exactly: "/plugins/" or "/contacts/list/x" are not found, and each nested
    // path has its own entry.
    return new RouteTable{
        {"/servers", lists("/servers")},
        {"/trackers", lists("/trackers")},
        {"/plugins", WithPackager<PluginServer>()},
        {"/plugins/store", WithPackager<controllers::PluginStoreController>()},
        {"/plugins/install", WithPackager<controllers::InstallPluginController>()},
        {"/plugins/uninstall", WithPackager<controllers::UninstallPluginController>()},
        {"/plugins/updates", WithPackager<controllers::CheckForPluginUpdatesController>()},
        {"/plugins/update", WithPackager<controllers::UpdatePluginController>()},
        {"/update",
         [](const RouteContext& ctx) {
           return std::make_shared<controllers::CheckUpdateController>(
               UpdateSettings(ctx.server), ctx.server.Version, ctx.server.Platform);
         }},
        {"/update/download",
         [](const RouteContext& ctx) {
           return std::make_shared<controllers::DownloadUpdateController>(
               UpdateSettings(ctx.server));
         }},
        {"/update/download/progress",
         [](const RouteContext&) {
           return std::make_shared<controllers::UpdateProgressController>();
         }},
        {"/update/install",
         [](const RouteContext& ctx) {
           return std::make_shared<controllers::InstallUpdateController>(
               UpdateSettings(ctx.server), ctx.server.AppLocation, ctx.server.Version);
         }},
        {"/tiles/current", WithTables<controllers::CurrentTiles>()},
        {"/tiles/update", WithTables<controllers::UpdateTiles>()},
        {"/profile/current", WithTables<controllers::CurrentProfile>()},
        {"/profile/update", WithTables<controllers::UpdateProfile>()},
        {"/messages", WithTables<controllers::Messages>()},
        {"/messages/get", WithTables<controllers::GetMessage>()},
        {"/messages/at", WithTables<controllers::GetAllMessagesAt>()},
        {"/messages/new", WithTables<controllers::NewMessage>()},
        {"/messages/update", WithTables<controllers::UpdateMessage>()},
        {"/data", none},
        {"/data/set", none},
        {"/contacts", WithStore<controllers::ListContacts>()},
        {"/contacts/update", WithStore<controllers::UpdateContact>()},
        {"/contacts/remove", WithStore<controllers::RemoveContact>()},
        {"/contacts/add", WithStore<controllers::AddContact>()},
        {"/contacts/list", WithStore<controllers::GetLists>()},
        {"/contacts/list/add", WithStore<controllers::AddList>()},
        {"/contacts/list/remove", WithStore<controllers::RemoveList>()},
        {"/identity", WithStore<controllers::ListIdentity>()},
        {"/identity/new", WithTables<controllers::SaveIdentity>()},
        {"/identity/current", WithStore<controllers::CurrentIdentity>()},
        {"/identity/remove", WithStore<controllers::RemoveIdentity>()},
    };
  }();
  return *table;
}

void Server::HandleAPI(framework::ResponseWriter& w, framework::Request& r,
                       const std::shared_ptr<controllers::Accounts>& accounts) const {
  // Browsers let any page send requests here; only the application may have
  // them served. Preflights and requests without an Origin go on as usual.
  const bool realtime = r.path == "/realtime";  // its handshake has its own origin rule
  if (!realtime && r.method != "OPTIONS" && r.HasHeader("Origin") &&
      r.Header("Origin") != AppURL()) {
    framework::HTTPError refused(403, "Requests from that origin are not allowed.");
    framework::WriteView(refused, w);
    return;
  }

  // Tables are created per request from the settings store; a failure is logged and answered with
  // 500 before any controller or packager exists.
  auto tables = CreateClientTables(Settings);
  if (!tables) {
    log::Println("Error creating tables", tables.error());
    framework::WriteView(*framework::Error500(), w);
    return;
  }

  // A new plugin manager per request, configured from the server's fields; its plugin directory
  // lives under DataDirectory.
  auto packager = std::make_shared<packaging::Packager>();
  packager->API = ProductAPI;
  packager->Hosts = Hosts;
  packager->TempDirectory = TempDirectory;
  packager->Plugin = paths::JoinPath(DataDirectory, "plugins");
  packager->Debug = Debug;
  (void)packager->CreatePluginDirectory();

  // The realtime path skips the route table and APIView entirely; UpgradeConnection writes
  // whatever answer the handshake gets.
  if (realtime) {
    controllers::RealtimeSettings channel;
    channel.Store = Settings;
    channel.Accounts = accounts;
    channel.Zone = std::string(kZone);
    channel.Suffix = Suffix;
    channel.LinkPollPeriod = LinkPollPeriod;
    channel.LinkPollLimit = LinkPollLimit;
    auto handler = std::make_shared<controllers::RealtimeHandler>(channel, *tables, packager);
    handler->UpgradeConnection(w, r);
    return;
  }

  const RouteTable& routes = APIRoutes();
  auto route = routes.find(r.path);
  // GET "/nowhere" and GET "/data" both give 404 with kNoSuchRoute; OPTIONS "/data" passes and
  // becomes an empty 200.
  if (route == routes.end() || (!route->second && r.method != "OPTIONS")) {
    framework::HTTPError missing(404, kNoSuchRoute);
    framework::WriteView(missing, w);
    return;
  }
  // ctx holds references to this server and the tables; the factory is called on the next line,
  // while both are still alive.
  RouteContext ctx{*this, Settings, *tables, packager, accounts};
  // The factory runs only when it is non-empty, so an empty route reaches APIView with a null
  // handler.
  APIView view(AppURL(), route->second ? route->second(ctx) : nullptr);
  view.Handle(r);
  framework::WriteView(view, w);
}

}  // namespace orvella::app
