#include "app/server.h"

#include <thread>

#include "app/api.h"
#include "app/controllers/account.h"
#include "app/framework/file.h"
#include "app/framework/view.h"
#include "app/messages/retrieval.h"
#include "app/packaging/packager.h"
#include "app/settings.h"
#include "lib/http/http.h"
#include "lib/http/server.h"
#include "lib/log/diag.h"
#include "updater/update.h"

namespace orvella::app {

namespace {

// Tells the controlling host that the back end is starting.
void NotifyHost(std::string port) {
  if (port.empty()) return;
  auto res = http::Get("http://localhost:" + port + "/startup");
  if (res && res->status == 200) return;
  if (!res) {
    log::Println("Got error getting startup...", res.error());
  } else {
    log::Println("Got error getting startup...", res->status);
  }
}

}  // namespace

Server MakeServer(int port) {
  Server s;
  s.Suffix = ":" + std::to_string(port);
  std::string zone(kZone);
  s.Common = "common." + zone;
  s.Plugins = "*.plugins." + zone;
  s.App = "app." + zone;
  s.API = "api." + zone;
  return s;
}

std::string HostLabel(std::string_view host, std::string_view suffix) {
  static const std::string sep = "." + std::string(kZone);
  size_t last = host.rfind(sep);
  if (last == std::string_view::npos) return std::string(host);
  std::string_view rest = host.substr(last + sep.size());
  if (!rest.empty() && rest != suffix) return std::string(host);
  // Splitting at every occurrence and joining all but the last piece again
  // leaves everything before the last one.
  size_t first = host.find(sep);
  if (first == last) return std::string(host.substr(0, first));
  return std::string(host.substr(0, last));
}

Router::Router(std::shared_ptr<const Server> server)
    : p(std::move(server)),
      accounts(std::make_shared<controllers::Accounts>(p->Settings, p->Tracker)) {}

void Router::ServeHTTP(framework::ResponseWriter& w, framework::Request& r) const {
  std::string label = HostLabel(r.host, p->Suffix);
  if (r.path == "/favicon.ico") {
    framework::WriteView(*framework::Error404(), w);
    return;
  }
  // The request's line and those of the file it opens go out in one write;
  // the static sites write them before they answer, the others at once.
  log::HoldLines hold;
  log::Println(r.method, r.path, "on", r.host, label);
  // Without the zone the label is the whole Host ("app", "x.plugins"), which
  // names no site either.
  if (label.size() == r.host.size()) return;
  if (label.ends_with("plugins")) {
    p->HandlePlugins(label, w, r);
  } else if (label == "common") {
    p->HandleCommon(w, r);
  } else if (label == "app") {
    p->HandleApp(w, r);
  } else if (label == "api") {
    log::WriteHeldLines();
    p->HandleAPI(w, r, accounts);
  } else if (label == "data") {
    log::WriteHeldLines();
    p->HandleData(w, r, *accounts);
  }
  // Any other host: nothing written, an empty 200.
}

uint64_t Router::BodyLimit(std::string_view host) const {
  constexpr uint64_t kAPIBodyLimit = 64ull << 20;
  std::string label = HostLabel(host, p->Suffix);
  return label == "api" && label.size() != host.size() ? kAPIBodyLimit : 0;
}

http::HttpSettings SiteSettings(const Router& router) {
  http::HttpSettings settings;
  settings.body_limit = [&router](std::string_view host) { return router.BodyLimit(host); };
  // The sites hold the user's keys, messages and files: other users'
  // processes on this machine are no clients of theirs.
  settings.own_user_only = true;
  return settings;
}

Status Server::Run(const std::string& host, int port) const {
  auto self = std::make_shared<const Server>(*this);
  Router router(self);
  http::HttpServer http(
      [&router](framework::ResponseWriter& w, framework::Request& r) { router.ServeHTTP(w, r); },
      SiteSettings(router));
  (void)APIRoutes();  // built now, not by the first request
  ORV_CHECK(http.Listen(host, static_cast<uint16_t>(port)));
  log::Println("Running HTTP Server");
  return http.Serve();
}

Status Orvella::Run(const Config& config) {
  ORV_CHECK(paths::MakeDirectories(config.data));
  auto store = ORV_TRY(OpenSettings(paths::JoinPath(config.data, "settings.db")));
  messages::UseAvatarHost(config.avatar_host);

  auto s = std::make_shared<Server>(MakeServer(7776));
  s->Settings = std::move(store);
  s->DataDirectory = config.data;
  s->AssetDirectory = config.assets;
  s->Debug = config.debug;
  s->Platform = config.platform;
  s->Version = config.version;
  s->AppLocation = config.app_location;
  s->ControllerPort = config.controller_port;
  s->ProductAPI = config.product_api;
  s->Tracker = config.tracker;
  s->Hosts = config.hosts;
  s->TempDirectory = config.temp_dir;
  App = s;

  // What an install or update cut short by a crash left behind.
  packaging::Packager plugins;
  plugins.Plugin = paths::JoinPath(config.data, "plugins");
  plugins.TempDirectory = config.temp_dir;
  if (auto st = plugins.RemoveLeftovers(); !st) log::Println("Couldn't clean up plugins", st.error());
  updater::RemoveLeftovers(updater::Settings{config.hosts, config.temp_dir, ""}, config.app_location);

  log::Println("Starting up.");
  std::thread([controller_port = config.controller_port] {
    try {
      NotifyHost(controller_port);
    } catch (const std::exception& e) {
      log::Println(e.what());
    }
  }).detach();
  return App->Run(config.listen_host, config.listen_port);
}

}  // namespace orvella::app
