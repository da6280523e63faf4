/*
 * Builds a Hosts record from the environment. Each setting falls back to its default when unset,
 * and the timeout also falls back when its text is invalid.
 */
#include "lib/hosts/hosts.h"

#include <charconv>

namespace orvella::hosts {

namespace {

// An empty variable counts as unset, and trailing slashes are removed from whichever string is
// kept.
std::string Setting(const Environment& env, const char* name, std::string fallback) {
  std::string s = env(name);
  if (s.empty()) s = std::move(fallback);
  while (s.ends_with('/')) s.pop_back();
  return s;
}

// The whole text must be one integer of seconds from 1 to 86400. "5" gives 5000, while "5s", "0"
// and "90000" keep the fallback.
long TimeoutMs(const std::string& text, long fallback) {
  if (text.empty()) return fallback;
  long seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || seconds <= 0 ||
      seconds > 24 * 3600) {
    return fallback;
  }
  return seconds * 1000;
}

}  // namespace

Hosts HostsFrom(const Environment& env, std::string_view product_api) {
  Hosts h;
  h.github_web = Setting(env, "ORVGITHUB", h.github_web);
  h.github_api = Setting(env, "ORVGITHUBAPI", h.github_api);
  h.github_raw = Setting(env, "ORVGITHUBRAW", h.github_raw);
  // The default feed is product_api cut at the first '/' after "://". With no such '/', find
  // returns npos and substr keeps the whole string.
  size_t scheme = product_api.find("://");
  size_t path = product_api.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  h.update_feed = Setting(env, "ORVUPDATES", std::string(product_api.substr(0, path)));
  h.request_timeout_ms = TimeoutMs(env("ORVTIMEOUT"), h.request_timeout_ms);
  return h;
}

}  // namespace orvella::hosts
