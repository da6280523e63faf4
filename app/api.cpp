#include "app/api.h"

#include "app/controllers/plugins.h"
#include "app/controllers/server_lists.h"
#include "app/controllers/update.h"
#include "app/framework/diag.h"
#include "app/framework/file.h"
#include "app/packaging/packager.h"
#include "app/server.h"

namespace orvella::app {

framework::Headers* APIView::Headers() {
  headers_ = {{"Access-Control-Allow-Origin", AppURL},
              {"Access-Control-Allow-Headers", "Content-Type"}};
  return &headers_;
}

void APIView::Handle(framework::Request& request) {
  if (request.method == "OPTIONS") return;
  if (Handler) View = Handler->Handle(request);
}

std::vector<Route> BuildRoutes(const RouteContext& ctx) {
  using controllers::PluginServer;
  using controllers::ServerLists;
  // Controllers that are not built yet answer like "/data": a preflight gets
  // its empty 200, anything else the not-found text.
  std::shared_ptr<framework::Handler> none;
  return {
      {"/servers", std::make_shared<ServerLists>("/servers", ctx.packager)},
      {"/trackers", std::make_shared<ServerLists>("/trackers", ctx.packager)},
      {"/plugins", std::make_shared<PluginServer>(ctx.packager)},
      {"/plugins/store", std::make_shared<controllers::PluginStoreController>(ctx.packager)},
      {"/plugins/install", std::make_shared<controllers::InstallPluginController>(ctx.packager)},
      {"/plugins/uninstall",
       std::make_shared<controllers::UninstallPluginController>(ctx.packager)},
      {"/plugins/updates",
       std::make_shared<controllers::CheckForPluginUpdatesController>(ctx.packager)},
      {"/plugins/update", std::make_shared<controllers::UpdatePluginController>(ctx.packager)},
      {"/update", std::make_shared<controllers::CheckUpdateController>(ctx.server.Version,
                                                                       ctx.server.Platform)},
      {"/update/download", std::make_shared<controllers::DownloadUpdateController>()},
      {"/update/download/progress", std::make_shared<controllers::UpdateProgressController>()},
      {"/update/install",
       std::make_shared<controllers::InstallUpdateController>(ctx.server.AppLocation)},
      {"/tiles/current", none},
      {"/tiles/update", none},
      {"/profile/current", none},
      {"/profile/update", none},
      {"/messages", none},
      {"/messages/get", none},
      {"/messages/at", none},
      {"/messages/new", none},
      {"/messages/update", none},
      {"/data", none},
      {"/data/set", none},
      {"/contacts", none},
      {"/contacts/update", none},
      {"/contacts/remove", none},
      {"/contacts/add", none},
      {"/contacts/list", none},
      {"/contacts/list/add", none},
      {"/contacts/list/remove", none},
      {"/identity", none},
      {"/identity/new", none},
      {"/identity/current", none},
      {"/identity/remove", none},
  };
}

void Server::HandleAPI(framework::ResponseWriter& w, framework::Request& r) const {
  // Browsers let any page send requests here; only the application may have
  // them served. Preflights and requests without an Origin go on as usual.
  if (r.method != "OPTIONS" && r.HasHeader("Origin") && r.Header("Origin") != AppURL()) {
    framework::HTTPError refused(403, "Requests from that origin are not allowed.");
    framework::WriteView(refused, w);
    return;
  }

  auto tables = CreateClientTables(Settings);
  if (!tables) {
    framework::LogLine({"Error creating tables", tables.error().text});
    framework::WriteView(*framework::Error500(), w);
    return;
  }

  auto packager = std::make_shared<packaging::Packager>();
  packager->API = packaging::ProductAPI();
  packager->Plugin = framework::JoinPath(DataDirectory, "plugins");
  packager->Debug = Debug;
  (void)packager->CreatePluginDirectory();

  if (r.path == "/realtime") {
    // The live channel is not served yet.
    framework::WriteView(*framework::Error404(), w);
    return;
  }

  RouteContext ctx{*this, Settings, *tables, packager};
  for (auto& [path, controller] : BuildRoutes(ctx)) {
    if (path != r.path) continue;
    if (!controller && r.method != "OPTIONS") break;
    APIView view(AppURL(), controller);
    view.Handle(r);
    framework::WriteView(view, w);
    return;
  }
  framework::HTTPError missing(404, kNoSuchRoute);
  framework::WriteView(missing, w);
}

}  // namespace orvella::app
