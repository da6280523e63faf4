#include <gtest/gtest.h>

#include "tarnpost/wire/frame.h"
#include "tarnpost/wire/wire.pb.h"

namespace tarnpost::wire {
namespace {

TEST(Records, AliasPresentButEmptyIsWritten) {
  Header h;
  h.set_from_addr("a");
  h.set_timestamp(1);
  auto without = Marshal(h);
  ASSERT_TRUE(without);
  EXPECT_EQ(orvella::HexEncode(*without), "0a01611801");
  h.set_alias("");
  auto with = Marshal(h);
  ASSERT_TRUE(with);
  EXPECT_EQ(orvella::HexEncode(*with), "0a016118012200");
}

TEST(Records, FieldsInNumberOrderRepeatedNotPacked) {
  Header h;
  h.set_encryption_key("k");
  h.set_timestamp(300);
  h.add_to_addr("x");
  h.add_to_addr("y");
  h.set_from_addr("f");
  auto b = Marshal(h);
  ASSERT_TRUE(b);
  EXPECT_EQ(orvella::HexEncode(*b), "0a016612017812017918ac022a016b");
}

TEST(Records, RequiredFieldsOnEncodeAndDecode) {
  Signature missing_s;
  missing_s.set_r("r");
  EXPECT_FALSE(Marshal(missing_s));

  Container c;
  c.set_data("d");
  c.set_type("MAI");
  EXPECT_FALSE(Marshal(c));  // header absent

  // r only, as a peer could send it.
  Signature decoded;
  EXPECT_FALSE(Unmarshal(orvella::Bytes("\x0a\x01r", 3), decoded));
  EXPECT_FALSE(Unmarshal("\xff\xff\xff", decoded));
}

TEST(Records, OptionalFieldsDecodeEmpty) {
  Signature sig;
  sig.set_r("r");
  sig.set_s("s");
  Signature back;
  ASSERT_TRUE(Unmarshal(*Marshal(sig), back));
  EXPECT_FALSE(back.has_signing_key());
  EXPECT_EQ(back.signing_key(), "");

  SignedMessage sm;
  sm.set_data("");
  SignedMessage sm_back;
  ASSERT_TRUE(Unmarshal(*Marshal(sm), sm_back));
  EXPECT_EQ(sm_back.signing_func(), "");
  EXPECT_EQ(sm_back.signature_size(), 0);
}

TEST(Records, EmptyRecordEncodesToNothing) {
  MessageList none;  // required length absent: refused
  EXPECT_FALSE(Marshal(none));
  TransferMessage empty_optional;
  empty_optional.set_author("");
  empty_optional.set_name("");
  EXPECT_EQ(Marshal(empty_optional)->size(), 4u);
  Mail mail;
  auto b = Marshal(mail);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->empty());
}

TEST(Records, UnknownFieldsAreIgnored) {
  Bytes with_unknown = *Marshal([] {
    Error e;
    e.set_code(4);
    return e;
  }());
  with_unknown += "\x4a\x02hi";  // field 9, length-delimited
  Error e;
  ASSERT_TRUE(Unmarshal(with_unknown, e));
  EXPECT_EQ(e.code(), 4u);
  EXPECT_FALSE(e.has_description());
}

}  // namespace
}  // namespace tarnpost::wire
