/*
 * Reads each outside host's base URL from its environment variable or a default, and the request
 * time-out from $ORVTIMEOUT in seconds.
 */
#include "app/packaging/hosts.h"

#include <charconv>
#include <cstdlib>

#include "app/packaging/packager.h"

namespace orvella::packaging {

namespace {

std::string Setting(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  std::string s = v && *v ? v : fallback;
  while (s.ends_with('/')) s.pop_back();
  return s;
}

}  // namespace

std::string GitHubWeb() { return Setting("ORVGITHUB", "http://github.com"); }
std::string GitHubAPI() { return Setting("ORVGITHUBAPI", "https://api.github.com"); }
std::string GitHubRaw() { return Setting("ORVGITHUBRAW", "https://raw.githubusercontent.com"); }

std::string UpdateFeed() {
  std::string api = ProductAPI();
  size_t scheme = api.find("://");
  size_t path = api.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return Setting("ORVUPDATES", api.substr(0, path));
}

long RequestTimeoutMs() {
  constexpr long kDefault = 30'000;
  const char* v = std::getenv("ORVTIMEOUT");
  if (!v || !*v) return kDefault;
  std::string_view text(v);
  long seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // Only a whole positive number of seconds up to a day counts; "30s", "0" or "-5" give 30000 ms.
  if (ec != std::errc() || end != text.data() + text.size() || seconds <= 0 ||
      seconds > 24 * 3600) {
    return kDefault;
  }
  return seconds * 1000;
}

}  // namespace orvella::packaging
