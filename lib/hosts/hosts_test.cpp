/*
 * Checks how HostsFrom builds a Hosts from an environment and the product API URL. With an empty
 * environment each host takes its default, and the update feed comes from the API URL. Each ORV
 * variable overrides one field, with trailing slashes removed. ORVTIMEOUT is read as whole
 * seconds; a value it cannot take leaves the 30-second default.
 */
#include "lib/hosts/hosts.h"

#include <gtest/gtest.h>


namespace orvella::hosts {
namespace {

TEST(HostsTest, DefaultsAndOverrides) {
  Hosts d = HostsFrom(FixedEnvironment({}), "http://www.orvella.app/api");
  EXPECT_EQ(d.github_web, "http://github.com");
  EXPECT_EQ(d.github_api, "https://api.github.com");
  EXPECT_EQ(d.github_raw, "https://raw.githubusercontent.com");
  EXPECT_EQ(d.update_feed, "http://www.orvella.app");
  EXPECT_EQ(d.request_timeout_ms, 30'000);

  // Overrides lose their trailing slashes, as the defaults have none.
  Hosts o = HostsFrom(FixedEnvironment({{"ORVGITHUB", "http://127.0.0.1:1/"},
                             {"ORVGITHUBAPI", "http://127.0.0.1:2//"},
                             {"ORVGITHUBRAW", "http://127.0.0.1:3"},
                             {"ORVUPDATES", "http://127.0.0.1:4/feed/"},
                             {"ORVTIMEOUT", "5"}}),
                      "http://www.orvella.app/api");
  EXPECT_EQ(o.github_web, "http://127.0.0.1:1");
  EXPECT_EQ(o.github_api, "http://127.0.0.1:2");
  EXPECT_EQ(o.github_raw, "http://127.0.0.1:3");
  // Only the trailing slash goes; the "/feed" path is kept, unlike the derived default.
  EXPECT_EQ(o.update_feed, "http://127.0.0.1:4/feed");
  // "5" means seconds: 5 × 1000 gives 5'000 ms.
  EXPECT_EQ(o.request_timeout_ms, 5'000);
}

// The path of the API URL is dropped, and so is a bare trailing slash; a URL with no path passes
// through unchanged.
TEST(HostsTest, TheUpdateFeedDefaultsToTheProductAPIsHost) {
  struct Case {
    const char* api;
    const char* feed;
  } cases[] = {
      {"http://127.0.0.1:9/api", "http://127.0.0.1:9"},
      {"https://example.org", "https://example.org"},
      {"https://example.org/", "https://example.org"},
  };
  for (const auto& c : cases) EXPECT_EQ(HostsFrom(FixedEnvironment({}), c.api).update_feed, c.feed) << c.api;
}

TEST(HostsTest, ABadTimeOutKeepsTheDefault) {
  // The texts cover zero, a negative, a non-number, a unit suffix, a leading space, one second
  // over a day, and a number too large for 64 bits.
  for (const char* text : {"0", "-1", "x", "5s", " 5", "86401", "99999999999999999999"}) {
    EXPECT_EQ(HostsFrom(FixedEnvironment({{"ORVTIMEOUT", text}}), "http://a/api").request_timeout_ms, 30'000)
        << text;
  }
  // 86400 seconds, exactly one day, is the largest value accepted: 86'400 × 1000 ms.
  EXPECT_EQ(HostsFrom(FixedEnvironment({{"ORVTIMEOUT", "86400"}}), "http://a/api").request_timeout_ms,
            86'400'000);
}

}  // namespace
}  // namespace orvella::hosts
