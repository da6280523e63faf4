// The back end's settings: every environment variable the controlling host
// application sets, read once by the program's main and handed down as
// values. Each layer takes the fields it needs.
#pragma once

#include <cstdint>
#include <string>

#include "app/notifications/desktop.h"
#include "lib/base/environment.h"
#include "lib/base/result.h"
#include "lib/hosts/hosts.h"

namespace orvella::app {

struct Config {
  // $ORVLISTEN ("host:port", an IPv6 host in brackets; the port from 1 to
  // 65535): the address the web server listens on.
  std::string listen_host = "127.0.0.1";
  uint16_t listen_port = 7776;
  std::string data;             // $ORVDATA: settings.db and the plugins
  std::string assets;           // $ORVBASE: the browser client's "client" and "lib"
  std::string controller_port;  // $ORVPORT: the controlling host on localhost
  bool debug = false;           // $ORVDEBUG set to anything
  std::string version;          // $ORVVERSION: the running release
  std::string platform;         // $ORVPLATFORM
  std::string app_location;     // $ORVAPP: the running bundle
  std::string product_api;      // $ORVAPI, else packaging::kDefaultAPI
  std::string tracker;          // $ORVTRACKER, else controllers::kDefaultTracker
  std::string avatar_host;      // $ORVAVATARHOST, else messages::kDefaultAvatarHost
  std::string temp_dir = "/tmp";  // $TMPDIR: downloads of plugins and updates
  hosts::Hosts hosts;             // $ORVGITHUB, $ORVGITHUBAPI, $ORVGITHUBRAW, $ORVUPDATES, $ORVTIMEOUT
  notifications::Notifier::Settings notifier;  // $ORVNOTIFIER, $ORVBUNDLEID (and $PATH)
};

// The settings as env gives them. Unset and empty variables take the
// defaults; only a bad $ORVLISTEN is refused.
Result<Config> ReadConfig(const Environment& env);

}  // namespace orvella::app
