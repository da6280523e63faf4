/*
 * Tests ComponentList's replace-by-name table and the MAI wire round trip. The cases cover
 * encoding, decoding with a separately supplied header, an empty body, repeated component names in
 * a raw record, and malformed bodies.
 */
#include "tarnpost/message/mail.h"

#include <gtest/gtest.h>

#include "tarnpost/wire/frame.h"
#include "testing/message_fixtures.h"

namespace tarnpost::message {
namespace {

// A header from the public address with no recipients, for tests that only look at the body.
Header AnyHeader() { return CreateHeader(identity::Public(), {}); }

TEST(Components, Table) {
  ComponentList list;
  list.AddComponent({"empty", ""});
  list.AddComponent({"name", "first"});
  // The same name replaces the earlier component, so the size stays 2 and "second" is what reads
  // back.
  list.AddComponent({"name", "second"});
  EXPECT_EQ(list.size(), 2u);
  EXPECT_TRUE(list.HasComponent("empty"));
  EXPECT_FALSE(list.HasComponent("missing"));
  EXPECT_EQ(list.GetStringComponent("name"), "second");
  EXPECT_EQ(list.GetStringComponent("missing"), "");
  Component none = list.GetComponent("missing");
  // A missing component comes back default-constructed, with empty key and value.
  EXPECT_EQ(none.Key(), "");
  EXPECT_EQ(none.Value(), "");
  EXPECT_EQ(list.ToArray().size(), 2u);
}

TEST(MailRecord, WireForm) {
  const auto& a = testing::TestIdentity(0);
  // Empty name and no components. The time 1234 replaces the current time that CreateHeader
  // stamped.
  Mail m = CreateMail(a.Address, 1234, "", {identity::Public()});
  EXPECT_EQ(m.Header().Timestamp, 1234);
  EXPECT_EQ(m.Type(), "MAI");
  // ToBytes encodes only the body record; the header is not part of it.
  EXPECT_EQ(*m.ToBytes(), Bytes("\x12\x00", 2));  // only the (empty) name field

  m.Name = "profile";
  m.Components.AddComponent({"tarnpost/profile/name", "Ann"});
  m.Components.AddComponent({"blob", Bytes("\x00\xff", 2)});
  // Decoding takes the header separately. Passing m.Header() is why the timestamp 1234 is still
  // there afterwards.
  auto back = CreateMailFromBytes(*m.ToBytes(), m.Header());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Name, "profile");
  EXPECT_EQ(back->Components.size(), 2u);
  EXPECT_EQ(back->Components.GetStringComponent("tarnpost/profile/name"), "Ann");
  EXPECT_EQ(back->Components.GetComponent("blob").Data, Bytes("\x00\xff", 2));
  EXPECT_EQ(back->Header().Timestamp, 1234);

  // An empty body parses as a record with no fields, giving an empty name and no components rather
  // than an error.
  auto empty = CreateMailFromBytes("", AnyHeader());  // no name field at all
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Name, "");
  EXPECT_EQ(empty->Components.size(), 0u);
}

TEST(MailRecord, RepeatedComponentKeepsTheLater) {
  wire::Mail record;
  for (const char* data : {"old", "new"}) {
    auto* c = record.add_components();
    c->set_type("x");
    c->set_data(data);
  }
  // The record is built by hand because a ComponentList cannot hold two components with the same
  // name.
  auto m = CreateMailFromBytes(*wire::Marshal(record), AnyHeader());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Components.size(), 1u);
  EXPECT_EQ(m->Components.GetStringComponent("x"), "new");
}

TEST(MailRecord, BadBytes) {
  // Garbage, a component without its data, a truncated length.
  for (const Bytes& junk : {Bytes("\xff\xff", 2), Bytes("\x0a\x03\x0a\x01x", 5),
                            Bytes("\x12\x05"
                                  "ab",
                                  4)}) {
    // The hex form of the failing input is printed with the failure.
    EXPECT_FALSE(CreateMailFromBytes(junk, AnyHeader())) << orvella::HexEncode(junk);
  }
}

}  // namespace
}  // namespace tarnpost::message
