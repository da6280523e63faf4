/*
 * Tests SRV location lookups against a local DNS responder. They check which record wins by
 * priority and by weight, that the name comes back unchanged with a diagnostic when nothing usable
 * is found, and whether each kind of name reaches the network.
 */
#include "tarnpost/tracker/location.h"

#include <gtest/gtest.h>

#include "lib/log/diag.h"
#include "testing/dns_responder.h"

namespace tarnpost::tracker {
namespace {

using testing::DnsResponder;

class LocationTest : public ::testing::Test {
 protected:
  // Every lookup in a test asks the responder. TearDown restores the system's servers so later
  // tests are unaffected.
  void SetUp() override { SetDnsServers(dns_.Server()); }
  void TearDown() override { SetDnsServers(""); }
  DnsResponder dns_;
};

TEST_F(LocationTest, FirstRecordByPriority) {
  dns_.Set("_tptp._tcp.trackers.test",
           {0, {{"far.test", 9000, 20, 5}, {"near.test", 2048, 10, 5}}});
  // The record with priority 10 precedes the one with 20 whatever the listed order, and its target
  // gains the final dot.
  EXPECT_EQ(GetTrackingServerLocationFromURL("trackers.test"), "near.test.:2048");
  // Exactly one query goes out, under the full SRV name.
  EXPECT_EQ(dns_.Asked(), std::vector<std::string>{"_tptp._tcp.trackers.test"});
}

TEST_F(LocationTest, WeightDecidesWithinAPriority) {
  // Within priority 1, idle.test has weight 0 and sorts first. The pick drawn from 0 to 99 always
  // passes idle's zero share and lands on busy.test, so all five runs give the same order.
  dns_.Set("_tptp._tcp.w.test", {0, {{"idle.test", 1, 1, 0}, {"busy.test", 2, 1, 100}}});
  for (int i = 0; i < 5; ++i) {
    auto recs = LookupSRV("tptp", "tcp", "w.test");
    ASSERT_TRUE(recs) << recs.error().text;
    ASSERT_EQ(recs->size(), 2u);
    EXPECT_EQ((*recs)[0].target, "busy.test.");
  }
}

TEST_F(LocationTest, NameComesBackUnchangedWithoutRecords) {
  dns_.Set("_tptp._tcp.empty.test", {0, {}});
  dns_.Set("_tptp._tcp.broken.test", {2, {}});
  struct Case {
    std::string name;
    bool asks_network;
  };
  const Case cases[] = {
      {"missing.test", true},     // name error
      {"empty.test", true},       // no answers
      {"broken.test", true},      // server failure
      {"localhost:2048", false},  // a port is no DNS name
      // Address literals, with and without a port, name no zone.
      {"127.0.0.1", false},
      {"127.0.0.1:2048", false},
      {"10.1.2.3", false},
      {"::1", false},
      {"[::1]", false},
      {"[::1]:2048", false},
      {"2001:db8::7", false},
      // Numeric labels that are no address are still names.
      {"1.2.3.4.5", true},
  };
  for (const Case& tc : cases) {
    size_t asked_before = dns_.Asked().size();
    std::string out;
    orvella::log::SetDiagnosticSink([&out](std::string_view line) { out += line; });
    EXPECT_EQ(GetTrackingServerLocationFromURL(tc.name), tc.name);
    orvella::log::SetDiagnosticSink(nullptr);
    // Every case must produce a diagnostic that begins with the log text and then the failed query
    // name.
    EXPECT_EQ(out.rfind("Got error looking up server location lookup _tptp._tcp." + tc.name, 0), 0u)
        << out;
    // Names rejected by the local checks must leave the responder's query count unchanged, while
    // real names must raise it.
    EXPECT_EQ(dns_.Asked().size() > asked_before, tc.asks_network) << tc.name;
  }
}

}  // namespace
}  // namespace tarnpost::tracker
