// The back end's spine: the program record, the local web server record and
// the host dispatch that picks a site by the label in front of the zone.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/config.h"
#include "app/controllers/helpers.h"
#include "app/framework/request.h"
#include "app/packaging/packager.h"
#include "lib/base/result.h"
#include "lib/hosts/hosts.h"
#include "lib/http/server.h"

namespace orvella::models {
class Store;
}
namespace orvella::controllers {
class Accounts;
}

namespace orvella::app {

// Every site's host name is a role label in front of this zone.
inline constexpr std::string_view kZone = "orvella";

// Written once during start-up, only read afterwards.
struct Server {
  std::string Suffix;   // ":7776"
  std::string Common;   // "common.orvella"
  std::string Plugins;  // "*.plugins.orvella", only for the app's policy
  std::string App;      // "app.orvella"
  std::string API;      // "api.orvella"
  std::shared_ptr<models::Store> Settings;
  std::string DataDirectory;
  std::string AssetDirectory;  // empty: assets are found below the working directory
  bool Debug = false;
  std::string Platform;
  std::string Version;
  std::string AppLocation;
  std::string ControllerPort;
  std::string ProductAPI = packaging::kDefaultAPI;
  std::string Tracker = controllers::kDefaultTracker;  // the routers' tracker
  hosts::Hosts Hosts;                  // plugin installs and self-update
  std::string TempDirectory = "/tmp";  // their downloads
  // Device linking over "/realtime": how often the new device asks for its
  // identity, and for how long either side waits for the other.
  std::chrono::milliseconds LinkPollPeriod{std::chrono::seconds(5)};
  std::chrono::milliseconds LinkPollLimit{std::chrono::seconds(300)};

  // Listens on 127.0.0.1:port and serves until the listener fails.
  Status Run(int port) const { return Run("127.0.0.1", port); }
  Status Run(const std::string& host, int port) const;

  std::string CommonURL() const { return "http://" + Common + Suffix; }
  std::string PluginURL() const { return "http://" + Plugins + Suffix; }
  std::string APIURL() const { return "http://" + API + Suffix; }
  std::string AppURL() const { return "http://" + App + Suffix; }
  std::string APIRealtimeURL() const { return "ws://" + API + Suffix; }

  // The sites; each writes the whole answer. The API and data sites work for
  // the current identity's account.
  void HandleApp(framework::ResponseWriter& w, framework::Request& r) const;
  void HandlePlugins(std::string_view label, framework::ResponseWriter& w,
                     framework::Request& r) const;
  void HandleCommon(framework::ResponseWriter& w, framework::Request& r) const;
  void HandleAPI(framework::ResponseWriter& w, framework::Request& r,
                 const std::shared_ptr<controllers::Accounts>& accounts) const;
  void HandleData(framework::ResponseWriter& w, framework::Request& r,
                  controllers::Accounts& accounts) const;
};

// A Server with the host names of the zone and the port suffix filled in.
Server MakeServer(int port);

// The content-security policies of the application and plugin sites.
std::string AppPolicy(const Server& s);
std::string PluginPolicy(const Server& s);

// The part of a Host value in front of the last ".orvella". Only the exact
// site names count: after the zone may come nothing or the port suffix
// (":7776"); for any other value (no zone, or a name such as
// "app.orvella.evil.example" that anyone can register and point here) the
// label is the whole value, which names no site.
std::string HostLabel(std::string_view host, std::string_view suffix);

// The listener's handler: dispatches every request by its host label. It
// makes the one account object of its server's settings store, which asks
// the configured tracker.
class Router {
 public:
  explicit Router(std::shared_ptr<const Server> p);
  void ServeHTTP(framework::ResponseWriter& w, framework::Request& r) const;
  // The largest request body the site of this Host takes: only the API
  // site takes one.
  uint64_t BodyLimit(std::string_view host) const;

  std::shared_ptr<const Server> p;
  std::shared_ptr<controllers::Accounts> accounts;
};

// The listener's settings for a router's sites: default deadlines and bound,
// and the body limit of each request's site. The router must outlive them.
http::HttpSettings SiteSettings(const Router& router);

// The program object.
struct Orvella {
  std::shared_ptr<Server> App;

  // Start-up with the program's settings; returns only on failure.
  Status Run(const Config& config);
};

}  // namespace orvella::app
