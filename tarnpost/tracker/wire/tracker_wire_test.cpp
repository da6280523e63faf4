/*
 * Checks the generated tracker records directly: a registration with a redirect survives encoding,
 * and unset optional fields stay absent. A redirect needs more than its type, and an empty query
 * is valid and encodes to no bytes.
 */
#include <gtest/gtest.h>

#include "tarnpost/tracker/wire/tracker.pb.h"

namespace tarnpost::tracker::wire {
namespace {

TEST(TrackerRecords, RegistrationRoundTripWithRedirects) {
  TrackerRegister reg;
  reg.set_address("abc");
  reg.set_encryption_key(std::string("\x00\x01", 2));
  reg.set_location("host:1");
  reg.set_expires(7);
  auto* r = reg.add_redirect();
  r->set_types("TX");
  r->set_alias("server");
  ASSERT_TRUE(reg.IsInitialized());
  TrackerRegister back;
  ASSERT_TRUE(back.ParseFromString(reg.SerializeAsString()));
  EXPECT_EQ(back.redirect(0).types(), "TX");
  // Neither the redirect's address nor the record's username was set, and both read back as
  // absent.
  EXPECT_FALSE(back.redirect(0).has_address());
  EXPECT_FALSE(back.has_username());

  Redirect incomplete;
  incomplete.set_types("TX");
  EXPECT_FALSE(incomplete.IsInitialized());
}

TEST(TrackerRecords, QueryHasNoRequiredFields) {
  TrackerQuery q;
  EXPECT_TRUE(q.IsInitialized());
  EXPECT_EQ(q.SerializeAsString(), "");
  q.set_need_key(true);
  EXPECT_EQ(q.SerializeAsString(), "\x18\x01");
}

}  // namespace
}  // namespace tarnpost::tracker::wire
