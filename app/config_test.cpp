/*
 * Tests ReadConfig through fixed environments. A table gives each setting's variable, a reader,
 * its default, an override and what the record holds for that override. Each row is checked for
 * its default, its override and an empty value that counts as unset. Two more tests cover the
 * update feed following ORVAPI and a table of listen addresses that are either accepted or refused
 * with their exact error text.
 */
#include "app/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>


namespace orvella::app {
namespace {

// Each setting: its variable, its default, and a value that overrides it.
struct Setting {
  const char* variable;
  // Each reader renders its field as text, so booleans and numbers compare like the strings.
  std::function<std::string(const Config&)> read;
  std::string fallback;
  std::string value;
  std::string read_back;  // what the record holds for value
};

std::vector<Setting> Settings() {
  // Makes a reader from a pointer to a string member of Config.
  auto text = [](std::string Config::*field) {
    return [field](const Config& c) { return c.*field; };
  };
  // read_back differs from value where the record transforms it: ORVDEBUG "0" reads "on" because
  // any non-empty value counts, the trailing slash of ORVGITHUB and ORVUPDATES is dropped, and
  // ORVTIMEOUT "7" is held as 7000 milliseconds.
  return {
      {"ORVDATA", text(&Config::data), "", "/data", "/data"},
      {"ORVBASE", text(&Config::assets), "", "/assets", "/assets"},
      {"ORVPORT", text(&Config::controller_port), "", "9000", "9000"},
      {"ORVDEBUG", [](const Config& c) { return c.debug ? "on" : "off"; }, "off", "0", "on"},
      {"ORVVERSION", text(&Config::version), "", "1.2.0", "1.2.0"},
      {"ORVPLATFORM", text(&Config::platform), "", "linux", "linux"},
      {"ORVAPP", text(&Config::app_location), "", "/Apps/Orvella.app", "/Apps/Orvella.app"},
      {"ORVAPI", text(&Config::product_api), "http://www.orvella.app/api",
       "http://127.0.0.1:9/api", "http://127.0.0.1:9/api"},
      {"ORVTRACKER", text(&Config::tracker), "localhost:2048", "127.0.0.1:4000",
       "127.0.0.1:4000"},
      {"ORVAVATARHOST", text(&Config::avatar_host), "robohash.org", "avatars.example",
       "avatars.example"},
      {"TMPDIR", text(&Config::temp_dir), "/tmp", "/var/tmp", "/var/tmp"},
      {"ORVGITHUB", [](const Config& c) { return c.hosts.github_web; }, "http://github.com",
       "http://127.0.0.1:1/", "http://127.0.0.1:1"},
      {"ORVGITHUBAPI", [](const Config& c) { return c.hosts.github_api; },
       "https://api.github.com", "http://127.0.0.1:2", "http://127.0.0.1:2"},
      {"ORVGITHUBRAW", [](const Config& c) { return c.hosts.github_raw; },
       "https://raw.githubusercontent.com", "http://127.0.0.1:3", "http://127.0.0.1:3"},
      {"ORVUPDATES", [](const Config& c) { return c.hosts.update_feed; },
       "http://www.orvella.app", "http://127.0.0.1:5/", "http://127.0.0.1:5"},
      {"ORVTIMEOUT", [](const Config& c) { return std::to_string(c.hosts.request_timeout_ms); },
       "30000", "7", "7000"},
      {"ORVNOTIFIER", [](const Config& c) { return c.notifier.program; }, "", "/bin/true",
       "/bin/true"},
      {"ORVBUNDLEID", [](const Config& c) { return c.notifier.bundle_id; },
       "app.orvella.Orvella", "com.example.Test", "com.example.Test"},
  };
}

TEST(ConfigTest, DefaultsAndEachOverride) {
  // No notify-send on this PATH: without $ORVNOTIFIER there is no notifier.
  auto defaults = ReadConfig(FixedEnvironment({{"PATH", "/nonexistent"}}));
  // ASSERT stops the test here, so the loop never dereferences a failed Result.
  ASSERT_TRUE(defaults) << defaults.error().text;
  EXPECT_EQ(defaults->listen_host, "127.0.0.1");
  EXPECT_EQ(defaults->listen_port, 7776);
  // Three reads per setting: the default from the empty environment, the override alone, and the
  // variable set to "".
  for (const Setting& s : Settings()) {
    SCOPED_TRACE(s.variable);
    EXPECT_EQ(s.read(*defaults), s.fallback);
    // PATH is kept in every environment so the notifier's program stays empty unless ORVNOTIFIER
    // sets it.
    auto set = ReadConfig(FixedEnvironment({{"PATH", "/nonexistent"}, {s.variable, s.value}}));
    ASSERT_TRUE(set) << set.error().text;
    EXPECT_EQ(s.read(*set), s.read_back);
    // An empty variable counts as unset.
    auto empty = ReadConfig(FixedEnvironment({{"PATH", "/nonexistent"}, {s.variable, ""}}));
    ASSERT_TRUE(empty) << empty.error().text;
    EXPECT_EQ(s.read(*empty), s.fallback);
  }
}

TEST(ConfigTest, TheUpdateFeedFollowsTheProductAPIUnlessSet) {
  auto c = ReadConfig(FixedEnvironment({{"ORVAPI", "http://127.0.0.1:9/api"}}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->hosts.update_feed, "http://127.0.0.1:9");
  c = ReadConfig(
      FixedEnvironment({{"ORVAPI", "http://127.0.0.1:9/api"}, {"ORVUPDATES", "http://u:1"}}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->hosts.update_feed, "http://u:1");
}

TEST(ConfigTest, ListenAddresses) {
  struct Case {
    const char* text;
    std::string host;
    uint16_t port;
    // An empty error marks an address that must be accepted with exactly host and port.
    std::string error;  // empty: taken
  } cases[] = {
      {"127.0.0.2:7776", "127.0.0.2", 7776, ""},
      {"localhost:1", "localhost", 1, ""},
      {"[::1]:65535", "::1", 65535, ""},
      {"0.0.0.0:80", "0.0.0.0", 80, ""},
      {"127.0.0.1", "", 0, "ORVLISTEN is not host:port: 127.0.0.1"},
      {":7776", "", 0, "ORVLISTEN is not host:port: :7776"},
      {"::1:7776", "", 0, "ORVLISTEN is not host:port: ::1:7776"},
      {"[]:7776", "", 0, "ORVLISTEN is not host:port: []:7776"},
      {"127.0.0.1:", "", 0, "ORVLISTEN has no valid port: 127.0.0.1:"},
      {"127.0.0.1:0", "", 0, "ORVLISTEN has no valid port: 127.0.0.1:0"},
      {"127.0.0.1:65536", "", 0, "ORVLISTEN has no valid port: 127.0.0.1:65536"},
      {"127.0.0.1:-1", "", 0, "ORVLISTEN has no valid port: 127.0.0.1:-1"},
      {"127.0.0.1:80x", "", 0, "ORVLISTEN has no valid port: 127.0.0.1:80x"},
      {"[::1]:", "", 0, "ORVLISTEN has no valid port: [::1]:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ReadConfig(FixedEnvironment({{"ORVLISTEN", c.text}}));
    // Refused cases check the full message, then skip the host and port checks.
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->listen_host, c.host);
    EXPECT_EQ(got->listen_port, c.port);
  }
}

}  // namespace
}  // namespace orvella::app
