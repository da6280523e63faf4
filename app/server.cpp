#include "app/server.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <thread>

#include "app/api.h"
#include "app/controllers/account.h"
#include "app/controllers/helpers.h"
#include "app/framework/file.h"
#include "app/framework/view.h"
#include "app/settings.h"
#include "lib/http/http.h"
#include "lib/http/server.h"
#include "lib/log/diag.h"

namespace orvella::app {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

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

struct ListenAddress {
  std::string host;
  int port = 0;
};

// "host:port" (an IPv6 host in brackets); a port from 1 to 65535.
Result<ListenAddress> ParseListen(const std::string& text) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return Fail("ORVLISTEN is not host:port: " + text);
  ListenAddress a;
  a.host = text.substr(0, colon);
  if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']')
    a.host = a.host.substr(1, a.host.size() - 2);
  std::string port = text.substr(colon + 1);
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), a.port);
  if (ec != std::errc() || end != port.data() + port.size() || port.empty() || a.port < 1 ||
      a.port > 65535)
    return Fail("ORVLISTEN has no valid port: " + text);
  return a;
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
  std::string sep = "." + std::string(kZone);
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
      accounts(std::make_shared<controllers::Accounts>(p->Settings,
                                                       controllers::ConfiguredTracker())) {}

void Router::ServeHTTP(framework::ResponseWriter& w, framework::Request& r) const {
  std::string label = HostLabel(r.host, p->Suffix);
  if (r.path == "/favicon.ico") {
    framework::WriteView(*framework::Error404(), w);
    return;
  }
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
    p->HandleAPI(w, r, accounts);
  } else if (label == "data") {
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

Status Orvella::Run(int port) {
  ListenAddress listen{"127.0.0.1", port};
  if (std::string text = Env("ORVLISTEN"); !text.empty()) listen = ORV_TRY(ParseListen(text));
  std::string data = Env("ORVDATA");
  ORV_CHECK(paths::MakeDirectories(data));
  auto store = ORV_TRY(OpenSettings(paths::JoinPath(data, "settings.db")));

  std::string controller_port = Env("ORVPORT");
  std::string debug = Env("ORVDEBUG");
  std::string version = Env("ORVVERSION");
  std::string platform = Env("ORVPLATFORM");
  std::string app_location = Env("ORVAPP");

  auto s = std::make_shared<Server>(MakeServer(7776));
  s->Settings = std::move(store);
  s->DataDirectory = data;
  s->Debug = !debug.empty();
  s->Platform = platform;
  s->Version = version;
  s->AppLocation = app_location;
  s->ControllerPort = controller_port;
  App = s;

  log::Println("Starting up.");
  std::thread([controller_port] {
    try {
      NotifyHost(controller_port);
    } catch (const std::exception& e) {
      log::Println(e.what());
    }
  }).detach();
  return App->Run(listen.host, listen.port);
}

}  // namespace orvella::app
