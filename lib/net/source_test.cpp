/*
 * Checks SourceKey on a table: IPv4 with and without a port, a v4-mapped address, IPv6 hosts in
 * one /64 sharing a key while the next /64 differs, a bare IPv6 host, and plain text kept as its
 * own key.
 */
#include "lib/net/source.h"

#include <gtest/gtest.h>

namespace orvella::net {
namespace {

TEST(SourceKeyTest, OneKeyPerAddressOrSlash64) {
  struct Case {
    const char* remote;
    const char* key;
  } cases[] = {
      {"127.0.0.1:5000", "4/127.0.0.1"},
      {"127.0.0.2:5000", "4/127.0.0.2"},
      {"10.1.2.3", "4/10.1.2.3"},
      {"[::ffff:192.0.2.7]:80", "4/192.0.2.7"},
      {"[2001:db8:1:2:aaaa::1]:443", "6/2001:db8:1:2"},
      {"[2001:db8:1:2:bbbb:cccc:dddd:eeee]:9", "6/2001:db8:1:2"},
      {"[2001:db8:1:3::1]:443", "6/2001:db8:1:3"},
      {"2001:db8:1:2::5", "6/2001:db8:1:2"},
      {"[::1]:7776", "6/0:0:0:0"},
      {"memory", "memory"},
  };
  for (const auto& c : cases) EXPECT_EQ(SourceKey(c.remote), c.key) << c.remote;
}

}  // namespace
}  // namespace orvella::net
