// The outside hosts the client reaches besides the product web API, each a
// base URL from the environment with the public default, and the time-out
// of every request to them. Read on every call, so that tests can point
// them at stand-ins.
#pragma once

#include <string>

namespace orvella::packaging {

// GitHub's web host: the prefix of every repository URL ($ORVGITHUB,
// default "http://github.com").
std::string GitHubWeb();
// GitHub's REST API, version 3 ($ORVGITHUBAPI, default "https://api.github.com").
std::string GitHubAPI();
// GitHub's raw-file host ($ORVGITHUBRAW, default "https://raw.githubusercontent.com").
std::string GitHubRaw();
// The update feed's base ($ORVUPDATES; default the product web API's scheme
// and host).
std::string UpdateFeed();

// Milliseconds allowed for each request to these hosts: $ORVTIMEOUT in
// seconds, default 30.
long RequestTimeoutMs();

}  // namespace orvella::packaging
