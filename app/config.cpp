/*
 * Turns the environment into a Config. Each variable is read once, and an empty value takes its
 * default through Or. Only ORVLISTEN is checked, and a bad one makes ReadConfig fail. The hosts
 * and the notifier settings are read by their own libraries from the same environment.
 */
#include "app/config.h"

#include "app/controllers/helpers.h"
#include "app/messages/retrieval.h"
#include "app/packaging/packager.h"
#include "lib/net/tcp.h"

namespace orvella::app {

namespace {

// An empty variable and an unset one both take the fallback.
std::string Or(std::string value, const char* fallback) {
  return value.empty() ? std::string(fallback) : value;
}

// The port must be a number from 1 to 65535, and the host one that
// net::SplitHostPort takes (an IPv6 host in brackets).
Status ParseListen(const std::string& text, Config& c) {
  // The last colon is taken so "[::1]:7776" splits before the port; colon 0, as in ":7776", leaves
  // no host.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return Fail("ORVLISTEN is not host:port: " + text);
  auto port = net::ParsePort(std::string_view(text).substr(colon + 1));
  if (!port || *port == 0) return Fail("ORVLISTEN has no valid port: " + text);
  // SplitHostPort then refuses an unbracketed IPv6 host such as "::1:7776", and an empty host,
  // such as "[]:7776", is refused here.
  auto split = net::SplitHostPort(text);
  if (!split || split->first.empty()) return Fail("ORVLISTEN is not host:port: " + text);
  c.listen_host = split->first;
  c.listen_port = split->second;
  return Ok();
}

}  // namespace

Result<Config> ReadConfig(const Environment& env) {
  Config c;
  // ORV_CHECK returns ParseListen's failure from ReadConfig, so no partial Config is returned.
  if (std::string listen = env("ORVLISTEN"); !listen.empty()) ORV_CHECK(ParseListen(listen, c));
  c.data = env("ORVDATA");
  c.assets = env("ORVBASE");
  c.controller_port = env("ORVPORT");
  c.debug = !env("ORVDEBUG").empty();
  c.version = env("ORVVERSION");
  c.platform = env("ORVPLATFORM");
  c.app_location = env("ORVAPP");
  c.product_api = Or(env("ORVAPI"), packaging::kDefaultAPI);
  c.tracker = Or(env("ORVTRACKER"), controllers::kDefaultTracker);
  c.avatar_host = Or(env("ORVAVATARHOST"), messages::kDefaultAvatarHost);
  c.temp_dir = Or(env("TMPDIR"), "/tmp");
  // Read after product_api because the update feed follows ORVAPI's origin unless ORVUPDATES is
  // set.
  c.hosts = hosts::HostsFrom(env, c.product_api);
  c.notifier = notifications::Notifier::FromEnvironment(env);
  return c;
}

}  // namespace orvella::app
