/*
 * Checks the wire records against the protobuf encoding through Marshal and Unmarshal. Optional
 * fields are written when present, even when empty. Fields are written in number order, with
 * repeated fields not packed. Required fields are enforced on both encode and decode, and unknown
 * fields are skipped. CountField and CountNestedField must report the same entry counts the
 * decoder builds, and they must give kUncounted wherever the decoder refuses the bytes.
 */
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
  // Setting alias to the empty string makes it present, so the encoding gains a field even though
  // its value is empty. An alias that was never set adds no bytes.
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
  // The fields were set out of order but come out by field number, and each to_addr entry carries
  // its own tag. The timestamp 300 is above 127, so its varint takes two bytes.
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
  // Bytes that do not form a record are refused the same way as a record missing a required field.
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
  // The two present but empty strings still take 4 bytes, while a Mail with nothing set encodes to
  // no bytes at all.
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
  // The unknown field is skipped whole, so it is not read as description and the known code is
  // still read.
  ASSERT_TRUE(Unmarshal(with_unknown, e));
  EXPECT_EQ(e.code(), 4u);
  EXPECT_FALSE(e.has_description());
}

// The counts agree with what the decoder builds, whatever else the record
// holds; bytes that stop being a record are past any bound.
TEST(Records, CountFieldAgreesWithTheDecoder) {
  auto with_entries = [](int n) {
    EncryptedMessage m;
    m.set_data("d");
    for (int i = 0; i < n; ++i) {
      EncryptedHeader* h = m.add_header();
      h->set_to_addr("a");
      h->set_key("k");
    }
    return *Marshal(m);
  };
  // Each entry has both its fields set, so the base record decodes; the cases below put other
  // bytes in front of it.
  const Bytes three = with_entries(3);
  // A group of unknown number 9 whose contents look like entries.
  const Bytes group = "\x4b" + Bytes("\x12\x00\x12\x00", 4) + "\x4c";
  struct Case {
    const char* name;
    Bytes record;
    size_t count;
    bool decodes;
  } cases[] = {
      {"no entries", with_entries(0), 0, true},
      {"three entries", three, 3, true},
      {"entries after unknown fields of every wire type",
       Bytes("\x48\x96\x01\x51", 4) + Bytes(8, 'x') + Bytes("\x5d\x00\x00\x00\x00", 5) +
           Bytes("\x62\x02hi") + three,
       3, true},
      {"entry-like tags inside an unknown group are not entries", group + three, 3, true},
      {"a field 2 of another wire type is no entry", Bytes("\x10\x05", 2) + three, 3, true},
      {"entries inside the data field are not entries",
       Bytes("\x0a\x04\x12\x00\x12\x00", 6) + three, 3, true},
      // The decoder keeps a five-byte tag's low 32 bits: here an unknown
      // field, after which the entries still count.
      {"a tag past 32 bits before the entries", Bytes("\xea\xb6\x9a\xe7\x51\x01x", 7) + three,
       3, true},
      {"a tag of six bytes", Bytes("\x8a\x80\x80\x80\x80\x00", 6) + three, kUncounted, false},
      {"truncated inside the last entry", three.substr(0, three.size() - 1), kUncounted, false},
      {"an end tag with no group", Bytes("\x4c", 1) + three, kUncounted, false},
      {"a length past the end", Bytes("\x12\x7f", 2), kUncounted, false},
      {"a group never closed", Bytes("\x4b\x12\x00", 3), kUncounted, false},
      {"a varint without end", Bytes(11, '\xff'), kUncounted, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For every record, the count and the decoder's result must agree: kUncounted exactly where
    // decoding fails, and otherwise the header_size that the decoder builds.
    EXPECT_EQ(CountField(c.record, EncryptedMessage::kHeaderFieldNumber), c.count);
    EncryptedMessage decoded;
    Status ok = Unmarshal(c.record, decoded);
    EXPECT_EQ(bool(ok), c.decodes);
    if (ok) {
      EXPECT_EQ(static_cast<size_t>(decoded.header_size()), c.count);
    }
  }

  // Embedded records that occur twice are merged, and so are their entries.
  Header h;
  h.set_from_addr("f");
  h.set_timestamp(1);
  for (int i = 0; i < 5; ++i) h.add_to_addr("t");
  // The single length byte holds only while the encoded header stays under 128 bytes.
  Bytes container = Bytes("\x0a") + static_cast<char>(Marshal(h)->size()) + *Marshal(h);
  container += container + Bytes("\x12\x00\x1a\x00", 4);
  // The header record appears twice, so the decoder merges the two copies. The five to_addr
  // entries of each copy add up to 10, and CountNestedField must add them across both occurrences
  // in the same way.
  EXPECT_EQ(CountNestedField(container, Container::kHeaderFieldNumber, Header::kToAddrFieldNumber),
            10u);
  Container decoded;
  ASSERT_TRUE(Unmarshal(container, decoded));
  EXPECT_EQ(decoded.header().to_addr_size(), 10);
}

}  // namespace
}  // namespace tarnpost::wire
