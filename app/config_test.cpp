#include "app/config.h"

#include <gtest/gtest.h>


namespace orvella::app {
namespace {

TEST(ConfigTest, Defaults) {
  auto c = ReadConfig(FixedEnvironment({{"PATH", "/nonexistent"}}));
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->listen_host, "127.0.0.1");
  EXPECT_EQ(c->listen_port, 7776);
  EXPECT_EQ(c->data, "");
  EXPECT_EQ(c->assets, "");
  EXPECT_EQ(c->controller_port, "");
  EXPECT_FALSE(c->debug);
  EXPECT_EQ(c->version, "");
  EXPECT_EQ(c->platform, "");
  EXPECT_EQ(c->app_location, "");
  EXPECT_EQ(c->product_api, "http://www.orvella.app/api");
  EXPECT_EQ(c->tracker, "localhost:2048");
  EXPECT_EQ(c->avatar_host, "robohash.org");
  EXPECT_EQ(c->temp_dir, "/tmp");
  EXPECT_EQ(c->hosts.github_web, "http://github.com");
  EXPECT_EQ(c->hosts.github_api, "https://api.github.com");
  EXPECT_EQ(c->hosts.github_raw, "https://raw.githubusercontent.com");
  EXPECT_EQ(c->hosts.update_feed, "http://www.orvella.app");
  EXPECT_EQ(c->hosts.request_timeout_ms, 30'000);
  EXPECT_EQ(c->notifier.program, "");
  EXPECT_EQ(c->notifier.bundle_id, "app.orvella.Orvella");
}

TEST(ConfigTest, EachVariableOverridesItsDefault) {
  auto c = ReadConfig(FixedEnvironment({
      {"ORVLISTEN", "[::1]:8080"},
      {"ORVDATA", "/data"},
      {"ORVBASE", "/assets"},
      {"ORVPORT", "9000"},
      {"ORVDEBUG", "1"},
      {"ORVVERSION", "1.2.0"},
      {"ORVPLATFORM", "linux"},
      {"ORVAPP", "/Applications/Orvella.app"},
      {"ORVAPI", "http://127.0.0.1:9/api"},
      {"ORVTRACKER", "127.0.0.1:4000"},
      {"ORVAVATARHOST", "avatars.example"},
      {"TMPDIR", "/var/tmp"},
      {"ORVGITHUB", "http://127.0.0.1:1"},
      {"ORVGITHUBAPI", "http://127.0.0.1:2"},
      {"ORVGITHUBRAW", "http://127.0.0.1:3"},
      {"ORVTIMEOUT", "7"},
      {"ORVNOTIFIER", "/bin/true"},
      {"ORVBUNDLEID", "com.example.Test"},
  }));
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->listen_host, "::1");
  EXPECT_EQ(c->listen_port, 8080);
  EXPECT_EQ(c->data, "/data");
  EXPECT_EQ(c->assets, "/assets");
  EXPECT_EQ(c->controller_port, "9000");
  EXPECT_TRUE(c->debug);
  EXPECT_EQ(c->version, "1.2.0");
  EXPECT_EQ(c->platform, "linux");
  EXPECT_EQ(c->app_location, "/Applications/Orvella.app");
  EXPECT_EQ(c->product_api, "http://127.0.0.1:9/api");
  EXPECT_EQ(c->tracker, "127.0.0.1:4000");
  EXPECT_EQ(c->avatar_host, "avatars.example");
  EXPECT_EQ(c->temp_dir, "/var/tmp");
  EXPECT_EQ(c->hosts.github_web, "http://127.0.0.1:1");
  EXPECT_EQ(c->hosts.github_api, "http://127.0.0.1:2");
  EXPECT_EQ(c->hosts.github_raw, "http://127.0.0.1:3");
  // Without $ORVUPDATES the feed is the product web API's host.
  EXPECT_EQ(c->hosts.update_feed, "http://127.0.0.1:9");
  EXPECT_EQ(c->hosts.request_timeout_ms, 7'000);
  EXPECT_EQ(c->notifier.program, "/bin/true");
  EXPECT_EQ(c->notifier.bundle_id, "com.example.Test");

  auto feed = ReadConfig(FixedEnvironment({{"ORVUPDATES", "http://127.0.0.1:5/"}}));
  ASSERT_TRUE(feed);
  EXPECT_EQ(feed->hosts.update_feed, "http://127.0.0.1:5");
}

TEST(ConfigTest, ListenAddresses) {
  struct Case {
    const char* text;
    std::string host;
    uint16_t port;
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
