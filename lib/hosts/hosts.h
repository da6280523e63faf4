// The outside hosts the client reaches besides the product web API, each a
// base URL with the public default that an environment variable overrides,
// and the time-out of every request to them. The program reads them once at
// start-up; tests fill the record with the addresses of stand-ins.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/environment.h"

namespace orvella::hosts {

// Base URLs have no "/" at their end.
struct Hosts {
  // GitHub's web host: the prefix of every repository URL ($ORVGITHUB).
  std::string github_web = "http://github.com";
  // GitHub's REST API, version 3 ($ORVGITHUBAPI).
  std::string github_api = "https://api.github.com";
  // GitHub's raw-file host ($ORVGITHUBRAW).
  std::string github_raw = "https://raw.githubusercontent.com";
  // The update feed's base ($ORVUPDATES; default the product web API's
  // scheme and host).
  std::string update_feed;
  // Milliseconds allowed for each request to these hosts ($ORVTIMEOUT in
  // seconds, from 1 to a day; anything else keeps the default of 30).
  long request_timeout_ms = 30'000;
};

// The hosts as env sets them; product_api is the product web API's base URL.
Hosts HostsFrom(const Environment& env, std::string_view product_api);

}  // namespace orvella::hosts
